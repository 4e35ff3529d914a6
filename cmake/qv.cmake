# Shared helpers for every target of the project.

# Our own code builds warning-free; third-party code keeps its own flags.
function(qv_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

macro(qv_add_subdirectories)
  foreach(dir ${ARGN})
    if(EXISTS ${PROJECT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${PROJECT_SOURCE_DIR}/${dir} ${PROJECT_BINARY_DIR}/${dir})
    endif()
  endforeach()
endmacro()

# GoogleTest from the distribution's source package, so host and armhf share one version.
macro(qv_add_googletest)
  set(QV_GTEST_SRC /usr/src/googletest CACHE PATH "GoogleTest sources")
  if(NOT EXISTS ${QV_GTEST_SRC}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${QV_GTEST_SRC}: run scripts/setup")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${QV_GTEST_SRC} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  include(GoogleTest)
endmacro()

# One GoogleTest executable per folder of the tree; every test case runs in a process of its own
# (ctest runs them one by one), so the library's process-wide state starts fresh for each.
function(qv_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  qv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 300)
endfunction()

# A fuzz target NAME_fuzz. Under QV_FUZZ it is a libFuzzer program, and its test runs libFuzzer
# for RUNS inputs from the seeds it writes into build/.../corpus/NAME; otherwise the driver of
# tests/fuzz/fuzz_driver.cpp runs the seeds and RUNS generated inputs.
function(qv_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "RUNS" "SOURCES;LIBS;DEFINES" ${ARGN})
  set(target ${name}_fuzz)
  if(QV_FUZZ)
    add_executable(${target} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/fuzz_libfuzzer.cpp)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${target} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/fuzz_driver.cpp)
  endif()
  qv_target_defaults(${target})
  target_compile_definitions(${target} PRIVATE ${ARG_DEFINES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  if(QV_FUZZ)
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/corpus/${name})
    add_test(NAME fuzz.${name} COMMAND ${target} -runs=${ARG_RUNS} -seed=1 ${corpus})
    set_tests_properties(fuzz.${name} PROPERTIES ENVIRONMENT "QV_FUZZ_SEED_DIR=${corpus}")
  else()
    add_test(NAME fuzz.${name} COMMAND ${target} --runs ${ARG_RUNS})
  endif()
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 600)
endfunction()
