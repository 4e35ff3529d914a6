// The AAC formats' sample rates and bit-rate ranges, one table for every check of an encoder
// configuration (the adapter's and the encoder wrapper's).
#pragma once

#include <cstdint>
#include <optional>

#include "qv_aac.h"

namespace aac {

struct BitRateRange {
  int32_t min = 0;
  int32_t max = 0;
  int32_t recommended = 0;
  bool allowed() const { return max != 0; }
};

struct RateRow {
  qv_aac_type type;
  int32_t sample_rate;
  BitRateRange mono;  // empty where the format is stereo only
  BitRateRange stereo;
};

// Binding cells: AAC-LC 22050 Hz recommends 64000 mono but 48000 stereo; AAC-LD 44100 Hz stereo
// starts at 44000 while mono starts at 64000.
inline constexpr RateRow kRateTable[] = {
    {QV_AACLC, 8000, {16000, 48000, 24000}, {16000, 96000, 32000}},
    {QV_AACLC, 16000, {24000, 96000, 48000}, {24000, 192000, 48000}},
    {QV_AACLC, 22050, {32000, 132000, 64000}, {32000, 265000, 48000}},
    {QV_AACLC, 24000, {32000, 144000, 48000}, {32000, 288000, 48000}},
    {QV_AACLC, 32000, {32000, 192000, 48000}, {32000, 320000, 128000}},
    {QV_AACLC, 44100, {48000, 265000, 64000}, {48000, 320000, 128000}},
    {QV_AACLC, 48000, {48000, 288000, 64000}, {48000, 320000, 128000}},
    {QV_EAAC, 16000, {24000, 48000, 32000}, {24000, 96000, 32000}},
    {QV_EAAC, 22050, {32000, 64000, 48000}, {32000, 128000, 64000}},
    {QV_EAAC, 24000, {32000, 64000, 48000}, {32000, 128000, 64000}},
    {QV_EAAC, 32000, {32000, 64000, 48000}, {32000, 128000, 64000}},
    {QV_EAAC, 44100, {32000, 64000, 48000}, {32000, 128000, 64000}},
    {QV_EAAC, 48000, {32000, 64000, 48000}, {32000, 128000, 64000}},
    {QV_EAACPLUS, 16000, {}, {16000, 48000, 32000}},
    {QV_EAACPLUS, 22050, {}, {16000, 64000, 32000}},
    {QV_EAACPLUS, 24000, {}, {16000, 64000, 32000}},
    {QV_EAACPLUS, 32000, {}, {16000, 64000, 32000}},
    {QV_EAACPLUS, 44100, {}, {16000, 64000, 48000}},
    {QV_EAACPLUS, 48000, {}, {16000, 64000, 48000}},
    {QV_AACLD, 8000, {16000, 96000, 24000}, {16000, 192000, 48000}},
    {QV_AACLD, 16000, {24000, 192000, 48000}, {32000, 320000, 96000}},
    {QV_AACLD, 22050, {32000, 256000, 48000}, {48000, 320000, 96000}},
    {QV_AACLD, 24000, {32000, 256000, 64000}, {48000, 320000, 128000}},
    {QV_AACLD, 32000, {48000, 320000, 64000}, {64000, 320000, 128000}},
    {QV_AACLD, 44100, {64000, 320000, 128000}, {44000, 320000, 256000}},
    {QV_AACLD, 48000, {64000, 320000, 128000}, {64000, 320000, 256000}},
    {QV_AACELD, 8000, {32000, 96000, 32000}, {64000, 192000, 64000}},
    {QV_AACELD, 16000, {16000, 256000, 48000}, {32000, 320000, 96000}},
    {QV_AACELD, 22050, {24000, 256000, 48000}, {32000, 320000, 96000}},
    {QV_AACELD, 24000, {24000, 256000, 64000}, {32000, 320000, 128000}},
    {QV_AACELD, 32000, {32000, 320000, 64000}, {64000, 320000, 128000}},
    {QV_AACELD, 44100, {96000, 320000, 128000}, {192000, 320000, 256000}},
    {QV_AACELD, 48000, {96000, 320000, 128000}, {192000, 320000, 256000}},
};

inline std::optional<RateRow> rate_row(int32_t type, int32_t sample_rate) {
  for (const auto& row : kRateTable) {
    if (row.type == type && row.sample_rate == sample_rate) return row;
  }
  return std::nullopt;
}

// The range for a channel count (1 mono, otherwise stereo).
inline BitRateRange bit_rate_range(const RateRow& row, int channels) {
  return channels == 1 ? row.mono : row.stereo;
}

// Samples per channel in one frame of a format.
inline constexpr int32_t frame_samples(int32_t type) {
  switch (type) {
    case QV_AACLC:
      return 1024;
    case QV_EAAC:
    case QV_EAACPLUS:
      return 2048;
    case QV_AACLD:
    case QV_AACELD:
      return 512;
    default:
      return 0;
  }
}

}  // namespace aac
