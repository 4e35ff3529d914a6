// The bitmap loader and the region layer over an outside BMP file: the target of
// tests/sample/loadbmp_fuzz.cpp, over files of every depth made by the tests' BMP writer.
#include "tests/fuzz/fuzz_target.h"
#include "tests/sample/loadbmp_fuzz.h"

std::vector<qvfuzz::Input> qvfuzz::seeds() { return loadbmp_fuzz_seeds(); }
