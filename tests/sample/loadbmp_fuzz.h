// The bitmap loader's fuzz target, callable from a test driver as well as from libFuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

int loadbmp_fuzz_one(const uint8_t* data, size_t size);
void loadbmp_fuzz_cleanup();
// Valid files of every depth the loader reads, made by the tests' BMP writer.
std::vector<std::vector<uint8_t>> loadbmp_fuzz_seeds();
