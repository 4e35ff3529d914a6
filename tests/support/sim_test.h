// Fixture of every test that drives the simulated chip: the chip starts at power-on with its
// command trace on. ctest runs each test case in a process of its own, so the library's
// process-wide state (descriptor slots, module flags) is fresh as well.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/control.h"

namespace qvtest {

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::control::reset();
    sim::control::trace(true);
  }
  void TearDown() override { sim::control::shutdown(); }
};

template <class T>
std::vector<uint8_t> bytes_of(const T& value) {
  std::vector<uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

// The commands a node received, as their command words.
inline std::vector<uint32_t> command_words(const std::string& node) {
  std::vector<uint32_t> out;
  for (auto& e : sim::control::commands_of(node)) out.push_back(e.cmd);
  return out;
}

}  // namespace qvtest
