// The bitmap loader's fuzz target, callable from a test driver as well as from libFuzzer.
#pragma once

#include <cstddef>
#include <cstdint>

int loadbmp_fuzz_one(const uint8_t* data, size_t size);
void loadbmp_fuzz_cleanup();
