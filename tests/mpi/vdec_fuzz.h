// The decoder's fuzz target, callable from a test driver as well as from libFuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The first byte picks the codec (bits 0-1), the input mode (bit 2) and user data (bit 3), the
// second seeds the piece lengths; the rest is the stream.
int vdec_fuzz_one(const uint8_t* data, size_t size);
// Streams of each codec made by the project's encoders, in both input modes, with user data.
std::vector<std::vector<uint8_t>> vdec_fuzz_seeds();
