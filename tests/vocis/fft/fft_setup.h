// A transform's set-up of one order in a 32-byte aligned block as large as an owner reserves
// (16 + 24 + 14N bytes, rounded up, with room to spare).
#pragma once

#include <cstddef>
#include <cstdlib>

#include "vocis/fft/src_lib/inc/vocis_fft.h"

struct FftSetup {
  explicit FftSetup(int order)
      : block(static_cast<unsigned char*>(
            std::aligned_alloc(32, (16 + 24 + 14 * (size_t{1} << order) + 63) / 32 * 32 + 32))),
        setup(reinterpret_cast<vocis_fft_spec_c_sc32*>(block)) {
    vocis_fft_init_c_sc32(setup, order);
  }
  ~FftSetup() { std::free(block); }
  FftSetup(const FftSetup&) = delete;
  FftSetup& operator=(const FftSetup&) = delete;

  const vocis_fft_sc32* twiddles() const {
    return reinterpret_cast<const vocis_fft_sc32*>(reinterpret_cast<const unsigned char*>(setup) +
                                                   setup->twiddle);
  }

  unsigned char* block;
  vocis_fft_spec_c_sc32* setup;
};
