#include "sim/media/test_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace sim::media {
namespace {

struct Yuv {
  uint8_t y, u, v;
};

// Studio-range colour bars: white, yellow, cyan, green, magenta, red, blue, black.
constexpr Yuv kBars[8] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                          {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};
constexpr uint8_t kWhite = 235, kBlack = 16, kNeutral = 128;

// 3x5 digits, one row per 3-bit group, most significant bit on the left.
constexpr uint8_t kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};

// Bands of the picture, as fractions of its height.
uint32_t ramp_top(uint32_t h) { return h * 2 / 3; }
uint32_t strip_top(uint32_t h) { return h * 3 / 4; }

// The texture is a tile that drifts across the picture; the noise is a long seeded run of values
// read from a new place every row and frame, so that no two frames share it.
constexpr uint32_t kTile = 256;
constexpr uint32_t kNoiseLen = 1u << 18;
constexpr int kTextureAmplitude = 18;
constexpr int kNoiseAmplitude = 6;

uint32_t mix(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7FEB352Du;
  v ^= v >> 15;
  v *= 0x846CA68Bu;
  return v ^ (v >> 16);
}

uint32_t bounce(uint32_t pos, uint32_t range) {
  if (range == 0) return 0;
  uint32_t p = pos % (2 * range);
  return p < range ? p : 2 * range - p;
}

void fill_rect(uint8_t* plane, uint32_t stride, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
               uint8_t value) {
  for (uint32_t row = y; row < y + h; ++row)
    std::memset(plane + size_t{row} * stride + x, value, w);
}

void draw_number(const Planes& p, uint32_t index) {
  const uint32_t scale = std::max(1u, p.height / 60);
  char text[12];
  int n = std::snprintf(text, sizeof text, "%u", index);
  const uint32_t margin = scale * 2;
  const uint32_t glyph = scale * 4;  // 3 columns and a gap
  const uint32_t w = std::min(p.width, margin * 2 + glyph * static_cast<uint32_t>(n));
  const uint32_t h = std::min(p.height, margin * 2 + scale * 5);
  fill_rect(p.y, p.y_stride, 0, 0, w, h, kBlack);
  for (int i = 0; i < n; ++i) {
    const uint8_t* rows = kDigits[text[i] - '0'];
    for (uint32_t r = 0; r < 5; ++r) {
      for (uint32_t c = 0; c < 3; ++c) {
        if ((rows[r] >> (2 - c) & 1) == 0) continue;
        uint32_t x = margin + glyph * static_cast<uint32_t>(i) + c * scale;
        uint32_t y = margin + r * scale;
        if (x + scale <= w && y + scale <= h)
          fill_rect(p.y, p.y_stride, x, y, scale, scale, kWhite);
      }
    }
  }
}

}  // namespace

BoxPlace box_place(uint32_t width, uint32_t height, uint32_t index) {
  uint32_t size = std::max(2u, std::min(width, height) / 6) & ~1u;
  uint32_t area_h = ramp_top(height);
  uint32_t x = bounce(index * 8, width > size ? width - size : 0) & ~1u;
  uint32_t y = bounce(index * 4, area_h > size ? area_h - size : 0) & ~1u;
  return {x, y, std::min({size, width, area_h})};
}

void TestPicture::prepare(uint32_t width) {
  if (noise_.empty()) {
    noise_.resize(kNoiseLen);
    uint32_t state = 0x51564E53u;
    for (int8_t& n : noise_) {
      state = mix(state + 0x9E3779B9u);
      // The sum of three uniform values: close to the bell shape of sensor noise.
      const int sum = int(state & 0xFF) + int(state >> 8 & 0xFF) + int(state >> 16 & 0xFF) - 382;
      n = static_cast<int8_t>(sum * kNoiseAmplitude / 128);
    }
  }
  if (width == width_) return;
  width_ = width;
  // Each tile row repeated along a picture row and one tile more, so that a drifted row is a
  // plain run of values.
  texture_.resize(size_t{kTile} * (width + kTile));
  for (uint32_t y = 0; y < kTile; ++y) {
    for (uint32_t x = 0; x < width + kTile; ++x) {
      // Coarse diagonal waves with a fine weave over them, as foliage or fabric would give.
      const uint32_t tx = x % kTile;
      const double a = 2 * 3.14159265358979 * (tx + y) / 64.0;
      const double b = 2 * 3.14159265358979 * (tx * 3.0 - y * 2.0) / 32.0;
      const double fine = ((tx / 2 + y / 2) % 2 == 0) ? 0.35 : -0.35;
      texture_[size_t{y} * (width + kTile) + x] =
          static_cast<int8_t>(kTextureAmplitude * (0.45 * std::sin(a) + 0.3 * std::cos(b) + fine));
    }
  }
  const uint32_t cw = (width + 1) / 2;
  bars_y_.resize(width);
  ramp_y_.resize(width);
  strip_y_.resize(width);
  bars_u_.resize(cw);
  bars_v_.resize(cw);
  grey_c_.assign(cw, kNeutral);
  for (uint32_t x = 0; x < width; ++x) {
    bars_y_[x] = kBars[x * 8 / width].y;
    ramp_y_[x] = static_cast<uint8_t>(kBlack + (x * (kWhite - kBlack)) / std::max(1u, width - 1));
  }
  for (uint32_t x = 0; x < cw; ++x) {
    const Yuv& bar = kBars[std::min(7u, x * 2 * 8 / width)];
    bars_u_[x] = bar.u;
    bars_v_[x] = bar.v;
  }
}

void TestPicture::draw(const Planes& p, uint32_t index) {
  prepare(p.width);
  const uint32_t w = p.width, h = p.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  for (uint32_t x = 0; x < w; ++x) {
    uint32_t bit = kCounterCells - 1 - x * kCounterCells / w;
    strip_y_[x] = (index >> bit & 1) ? kWhite : kBlack;
  }
  for (uint32_t row = 0; row < h; ++row) {
    const uint8_t* src = row < ramp_top(h)    ? bars_y_.data()
                         : row < strip_top(h) ? ramp_y_.data()
                                              : strip_y_.data();
    std::memcpy(p.y + size_t{row} * p.y_stride, src, w);
  }
  for (uint32_t row = 0; row < ch; ++row) {
    bool bars = row * 2 < ramp_top(h);
    std::memcpy(p.u + size_t{row} * p.c_stride, bars ? bars_u_.data() : grey_c_.data(), cw);
    std::memcpy(p.v + size_t{row} * p.c_stride, bars ? bars_v_.data() : grey_c_.data(), cw);
  }
  add_detail(p, ramp_top(h), index);
  BoxPlace box = box_place(w, h, index);
  fill_rect(p.y, p.y_stride, box.x, box.y, box.size, box.size, kWhite);
  uint32_t inner = box.size / 4;
  fill_rect(p.y, p.y_stride, box.x + inner, box.y + inner, box.size - 2 * inner,
            box.size - 2 * inner, kBlack);
  fill_rect(p.u, p.c_stride, box.x / 2, box.y / 2, box.size / 2, box.size / 2, kNeutral);
  fill_rect(p.v, p.c_stride, box.x / 2, box.y / 2, box.size / 2, box.size / 2, kNeutral);
  draw_number(p, index);
}

void TestPicture::add_detail(const Planes& p, uint32_t rows, uint32_t index) {
  // The white and the black bar stay as they are: a sensor clips there, and their levels are
  // the picture's fixed references.
  const uint32_t w = std::min<uint32_t>(p.width, kNoiseLen);
  const uint32_t first = (w + 7) / 8, end = (7 * w + 7) / 8;
  for (uint32_t row = 0; row < rows; ++row) {
    uint8_t* y = p.y + size_t{row} * p.y_stride;
    const int8_t* tex =
        texture_.data() + size_t{(row + index) % kTile} * (width_ + kTile) + (index * 3) % kTile;
    const int8_t* noise = noise_.data() + mix(index * 0x10001u + row) % (kNoiseLen - w + 1);
    for (uint32_t x = first; x < end; ++x) {
      const int v = y[x] + tex[x] + noise[x];
      y[x] = static_cast<uint8_t>(std::clamp(v, int(kBlack), int(kWhite)));
    }
  }
}

uint32_t read_counter(const uint8_t* y, uint32_t stride, uint32_t width, uint32_t height) {
  const uint32_t row = (strip_top(height) + height) / 2;
  uint32_t value = 0;
  for (int cell = 0; cell < TestPicture::kCounterCells; ++cell) {
    uint32_t x = (2 * static_cast<uint32_t>(cell) + 1) * width / (2 * TestPicture::kCounterCells);
    value = value << 1 | (y[size_t{row} * stride + x] >= kNeutral ? 1u : 0u);
  }
  return value;
}

}  // namespace sim::media
