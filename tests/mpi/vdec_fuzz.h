// The decoder's fuzz target, callable from a test driver as well as from libFuzzer.
#pragma once

#include <cstddef>
#include <cstdint>

// The first byte picks the codec (bits 0-1), the input mode (bit 2) and user data (bit 3), the
// second seeds the piece lengths; the rest is the stream.
int vdec_fuzz_one(const uint8_t* data, size_t size);
