// The second G.726 core: 16 kbit/s on the 16-bit sample scale, with the org packing.
#include <algorithm>
#include <bit>

#include "audio/voice/g726.h"
#include "audio/voice/voice_frame.h"

namespace voice {
namespace {

// Log-domain step for each code word, 128 units to a doubling. It is indexed by the raw code, so
// it reads the same from both ends: 0 and 3 are the small steps, 1 and 2 the large ones, and 2 and
// 3 are negative.
constexpr int16_t g_dequant_tab[4] = {116, 365, 365, 116};
constexpr int16_t g_fik_tab[2] = {0, 7};
constexpr int16_t g_wik_tab[2] = {-22, 439};

int bit_count(int mag) { return std::bit_width(static_cast<unsigned>(mag)); }
int magnitude_of(int code) { return (code == 1 || code == 2) ? 1 : 0; }

// Float format: sign in bit 11, a 5-bit exponent, a 6-bit mantissa (32 for zero).
int16_t to_float(bool negative, int mag) {
  // The shift normalises the mantissa to 32..63. For example, 100 has 7 significant bits, so exp
  // is 7, mant is 6400 >> 7 = 50 and the result is 7 * 64 + 50 = 498.
  int exp = bit_count(mag);
  int mant = mag == 0 ? 32 : (mag << 6) >> exp;
  return static_cast<int16_t>((negative ? 1 << 11 : 0) + (exp << 6) + mant);
}

bool float_negative(int value) { return (value >> 11) & 1; }

// Multiplies a coefficient by a value in the float format, adding exponents and multiplying the
// short mantissas with rounding. The result is at twice the signal's scale: 16384 times the float
// of 100 gives 206, which is why estimate() halves its sums.
int fmult(int an, int srn) {
  bool an_negative = an < 0;
  int anmag = an_negative ? (-(an >> 2)) & 8191 : an >> 2;
  int anexp = bit_count(anmag);
  int anmant = anmag == 0 ? 32 : (anmag << 6) >> anexp;
  int wanexp = ((srn >> 6) & 31) + anexp;
  int wanmant = ((srn & 63) * anmant + 48) >> 4;
  int wanmag = wanexp <= 26 ? (wanmant << 7) >> (26 - wanexp) : (wanmant << 7) << (wanexp - 26);
  return float_negative(srn) != an_negative ? -wanmag : wanmag;
}

int saturate16(int v) { return std::clamp(v, -32768, 32767); }

// Log2 of a magnitude: exponent in the high bits, 7 bits of mantissa.
int adpcm_log(int mag) {
  // With 7 fraction bits, 100 becomes 6 * 128 + 72 = 840. Zero is given exponent 0 and so maps to
  // 0, the same as 1.
  int exp = mag == 0 ? 0 : bit_count(mag) - 1;
  return (exp << 7) + (((mag << 7) >> exp) & 127);
}

int adpcm_quant(int d, int y) {
  // Subtracting the scale factor in the log domain stands for a division. With y at 544, a
  // difference of 100 gives 840 - 136 = 704, above 260, so the large code is chosen.
  bool large = adpcm_log(std::abs(d)) - (y >> 2) > 260;
  if (d < 0) return large ? 2 : 3;
  return large ? 1 : 0;
}

// Inverse of adpcm_log, truncating. Code 0 at y = 544 gives 116 + 136 = 252, so dex is 1 and the
// magnitude is 32256 >> 13 = 3.
int adpcm_antilog(int dql) {
  if (dql < 0) return 0;
  int dex = (dql >> 7) & 15;
  return ((128 + (dql & 127)) << 7) >> (14 - dex);
}

int adpcm_get_dequant(int code) { return g_dequant_tab[code & 3]; }
int adpcm_findfi(int code) { return g_fik_tab[magnitude_of(code)]; }
int adpcm_findwi(int code) { return g_wik_tab[magnitude_of(code)]; }

struct Estimate {
  int se, sez, y;
};

Estimate estimate(const G726OrgState& s) {
  int sezi = 0;
  for (int i = 0; i < 6; ++i) sezi += fmult(s.b[i], s.dq[i]);
  int sei = sezi + fmult(s.a[1], s.sr[1]) + fmult(s.a[0], s.sr[0]);
  // al weighs the fast scale factor against the slow one: at ap 0 the result is yl >> 6 alone,
  // from 256 upwards it is yu alone.
  int al = s.ap >= 256 ? 64 : s.ap >> 2;
  int yl6 = s.yl >> 6;
  int dif = s.yu - yl6;
  int prod = (std::abs(dif) * al) >> 6;
  return {saturate16(sei >> 1), saturate16(sezi >> 1), yl6 + (dif < 0 ? -prod : prod)};
}

// The predictor's coefficient update from the sign history of the partial reconstruction.
void adpcm_upda2(G726OrgState& s, bool dq_negative, int dqmag, int dqsez, bool tr) {
  bool pk0 = dqsez < 0;
  bool sigpk = dqsez == 0;
  int a1 = s.a[0];
  int a2 = s.a[1];
  int uga2 = 0;
  int uga1 = 0;
  if (!sigpk) {
    // Limiting a1 before the shift keeps fa1 within 16 bits, at most 32764 either way.
    int fa1 = std::clamp(a1, -8191, 8191) << 2;
    int fa = (pk0 != s.pk[0]) ? fa1 : -fa1;
    uga2 = (((pk0 != s.pk[1]) ? -16384 : 16384) + fa) >> 7;
    uga1 = (pk0 != s.pk[0]) ? -192 : 192;
  }
  // a2 has to be settled first, because the bound on a1 is derived from it: a2p = 12288 leaves a1
  // only 3072 either way. The two limits together keep the pole section stable.
  int a2p = std::clamp(a2 + uga2 - (a2 >> 7), -12288, 12288);
  int a1ul = 15360 - a2p;
  int a1p = std::clamp(a1 + uga1 - (a1 >> 8), -a1ul, a1ul);
  for (int i = 0; i < 6; ++i) {
    int ugb = 0;
    // The signs compared are those of the earlier differences, so s.dq must not be shifted until
    // this loop has run. A zero difference gives no push, only the decay.
    if (dqmag != 0) ugb = dq_negative != float_negative(s.dq[i]) ? -128 : 128;
    s.b[i] = tr ? 0 : static_cast<int16_t>(std::clamp(s.b[i] + ugb - (s.b[i] >> 8), -32768, 32767));
  }
  s.a[0] = static_cast<int16_t>(tr ? 0 : a1p);
  s.a[1] = static_cast<int16_t>(tr ? 0 : a2p);
  s.pk[1] = s.pk[0];
  s.pk[0] = pk0;
  s.td = !tr && a2p < -11776;
}

// Reconstructs the sample of one code word and adapts the state; returns the sample.
int reconstruct_and_update(G726OrgState& s, int code, const Estimate& e) {
  bool negative = code >= 2;
  int dqmag = adpcm_antilog(adpcm_get_dequant(code) + (e.y >> 2));
  int dq = negative ? -dqmag : dqmag;
  int sr = saturate16(e.se + dq);
  int dqsez = e.sez + dq;

  int ylint = s.yl >> 15;
  int thr = ylint > 9 ? 31 << 10 : (((s.yl >> 10) & 31) + 32) << ylint;
  // The threshold is three quarters of thr, and td is still the previous sample's flag. Starting
  // from the reset yl of 34816, thr is 34 << 1 = 68 and the limit is 51.
  bool tr = s.td == 1 && dqmag > (thr + (thr >> 1)) >> 1;

  int yu = std::clamp(e.y + (((adpcm_findwi(code) << 5) - e.y) >> 5), 544, 5120);
  // yl is kept at 64 times the scale of yu, so it settles where yl / 64 equals yu.
  s.yl += yu + ((-s.yl) >> 6);
  s.yu = static_cast<int16_t>(yu);

  // This runs before the histories move, since it needs the old dq signs, and before ax below,
  // which reads the td it sets.
  adpcm_upda2(s, negative, dqmag, dqsez, tr);
  std::copy_backward(s.dq, s.dq + 5, s.dq + 6);
  s.dq[0] = to_float(negative, dqmag);
  s.sr[1] = s.sr[0];
  s.sr[0] = to_float(sr < 0, std::abs(sr));

  int fi = adpcm_findfi(code);
  s.dms = static_cast<int16_t>(s.dms + (((fi << 9) - s.dms) >> 5));
  s.dml = static_cast<int16_t>(s.dml + (((fi << 11) - s.dml) >> 7));
  // Fast adaptation is wanted when the scale is low, a tone is present, or the short and long
  // averages differ by an eighth or more. dms is shifted by 2 because dml is held at four times
  // its scale.
  bool ax = e.y < 1536 || s.td || std::abs((s.dms << 2) - s.dml) >= (s.dml >> 3);
  s.ap = static_cast<int16_t>(tr ? 256 : s.ap + (((ax ? 512 : 0) - s.ap) >> 4));
  return sr;
}

int g726_encode_core(G726OrgState& s, int16_t sample) {
  Estimate e = estimate(s);
  int code = adpcm_quant(sample - e.se, e.y);
  // The encoder runs the decoder's own reconstruction on its code, so both ends adapt from the
  // same values and stay in step.
  reconstruct_and_update(s, code, e);
  return code;
}

int16_t g726_decode_core(G726OrgState& s, int code) {
  Estimate e = estimate(s);
  return static_cast<int16_t>(reconstruct_and_update(s, code & 3, e));
}

// Eight codes per little-endian word, the first in bits 15 and 14.
void g726_encoder_pack(const uint8_t* codes, uint8_t* words, int word_count) {
  for (int w = 0; w < word_count; ++w) {
    int word = 0;
    for (int k = 0; k < 8; ++k) word |= codes[w * 8 + k] << (14 - 2 * k);
    put_le16(words + 2 * w, word);
  }
}

void g726_decoder_unpack(const uint8_t* words, uint8_t* codes, int word_count) {
  for (int w = 0; w < word_count; ++w) {
    int word = static_cast<uint16_t>(get_le16(words + 2 * w));
    for (int k = 0; k < 8; ++k) codes[w * 8 + k] = static_cast<uint8_t>((word >> (14 - 2 * k)) & 3);
  }
}

}  // namespace

void g726_state_reset(G726OrgState& state) {
  state = {};
  state.yu = 544;
  // 64 times the initial yu, so both scale factors start out equal.
  state.yl = 34816;
  std::fill(state.dq, state.dq + 6, int16_t{32});
  state.sr[0] = state.sr[1] = 16;
}

void g726_encode_org(G726OrgState& state, const int16_t* pcm, uint8_t* frame_out, int n) {
  uint8_t codes[8];
  // Samples beyond the last multiple of 8 are not encoded; 80 samples make 10 words.
  int words = n / 8;
  put_header(frame_out, words);
  for (int w = 0; w < words; ++w) {
    for (int k = 0; k < 8; ++k)
      codes[k] = static_cast<uint8_t>(g726_encode_core(state, pcm[w * 8 + k]));
    g726_encoder_pack(codes, payload(frame_out) + 2 * w, 1);
  }
}

// The count comes from the frame's header alone, so pcm_out needs room for 8 samples per payload
// word.
void g726_decode_org(G726OrgState& state, const uint8_t* frame, int16_t* pcm_out) {
  uint8_t codes[8];
  int words = payload_words(frame);
  for (int w = 0; w < words; ++w) {
    g726_decoder_unpack(payload(frame) + 2 * w, codes, 1);
    for (int k = 0; k < 8; ++k) pcm_out[w * 8 + k] = g726_decode_core(state, codes[k]);
  }
}

}  // namespace voice
