#include "audio/voice/g726.h"

#include <algorithm>
#include <bit>

#include "audio/voice/g711_adpcm.h"

namespace voice {
namespace {

// The recommendation's quantiser, inverse quantiser and adaptation tables for one rate, indexed
// by the whole code word (the tables are symmetric about the sign bit).
struct RateTables {
  int bits;
  const int16_t* levels;  // ascending DLN decision levels
  int level_count;
  bool avoid_zero_code;  // a small positive difference takes the all-ones code
  const int16_t* dqln;
  const int16_t* wi;  // in 1/16
  const int8_t* fi;
};

constexpr int16_t kLevels16[] = {261};
constexpr int16_t kDqln16[] = {116, 365, 365, 116};
constexpr int16_t kWi16[] = {-22, 439, 439, -22};
constexpr int8_t kFi16[] = {0, 7, 7, 0};

constexpr int16_t kLevels24[] = {8, 218, 331};
constexpr int16_t kDqln24[] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
constexpr int16_t kWi24[] = {-4, 30, 137, 582, 582, 137, 30, -4};
constexpr int8_t kFi24[] = {0, 1, 2, 7, 7, 2, 1, 0};

constexpr int16_t kLevels32[] = {-124, 80, 178, 246, 300, 349, 400};
constexpr int16_t kDqln32[] = {-2048, 4,   135, 213, 273, 323, 373, 425,
                               425,   373, 323, 273, 213, 135, 4,   -2048};
constexpr int16_t kWi32[] = {-12,  18,  41,  64,  112, 198, 355, 1122,
                             1122, 355, 198, 112, 64,  41,  18,  -12};
constexpr int8_t kFi32[] = {0, 0, 0, 1, 1, 1, 3, 7, 7, 3, 1, 1, 1, 0, 0, 0};

constexpr int16_t kLevels40[] = {-122, -16, 68,  139, 198, 250, 298, 339,
                                 378,  413, 445, 475, 502, 528, 553};
constexpr int16_t kDqln40[] = {-2048, -66, 28,  104, 169, 224, 274, 318, 358, 395,  429,
                               459,   488, 514, 539, 566, 566, 539, 514, 488, 459,  429,
                               395,   358, 318, 274, 224, 169, 104, 28,  -66, -2048};
constexpr int16_t kWi40[] = {14,  14,  24,  39,  40,  41,  58,  100, 141, 179, 219,
                             280, 358, 440, 529, 696, 696, 529, 440, 358, 280, 219,
                             179, 141, 100, 58,  41,  40,  39,  24,  14,  14};
constexpr int8_t kFi40[] = {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 3, 4, 5, 6, 6,
                            6, 6, 5, 4, 3, 2, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};

constexpr RateTables kRates[] = {
    {2, kLevels16, 1, false, kDqln16, kWi16, kFi16},
    {3, kLevels24, 3, true, kDqln24, kWi24, kFi24},
    {4, kLevels32, 7, true, kDqln32, kWi32, kFi32},
    {5, kLevels40, 15, true, kDqln40, kWi40, kFi40},
};

const RateTables& rate_tables(int bits) { return kRates[std::clamp(bits, 2, 5) - 2]; }

int wrap16(int v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
int bit_count(int mag) { return std::bit_width(static_cast<unsigned>(mag)); }

// FLOATA / FLOATB: sign, 4-bit exponent and 6-bit mantissa (32 for a zero magnitude).
int16_t to_float(bool negative, int mag) {
  int exp = bit_count(mag);
  int mant = mag == 0 ? 32 : (mag << 6) >> exp;
  return static_cast<int16_t>((negative ? 1 << 10 : 0) + (exp << 6) + mant);
}

// FMULT: a 16-bit coefficient times a value in float format.
int fmult(int an, int srn) {
  bool an_negative = an < 0;
  int anmag = an_negative ? (-(an >> 2)) & 8191 : an >> 2;
  int anexp = bit_count(anmag);
  int anmant = anmag == 0 ? 32 : (anmag << 6) >> anexp;
  int wanexp = ((srn >> 6) & 15) + anexp;
  int wanmant = ((srn & 63) * anmant + 48) >> 4;
  int wanmag =
      wanexp <= 26 ? (wanmant << 7) >> (26 - wanexp) : ((wanmant << 7) << (wanexp - 26)) & 32767;
  return (((srn >> 10) & 1) != an_negative) ? -wanmag : wanmag;
}

struct Estimate {
  int se;   // signal estimate, 15 bits
  int sez;  // its zero-section part
  int y;    // quantiser scale factor
};

// ACCUM and MIX.
Estimate adaptative_predictor_and_reconstructed_signal_calculator1(const G726State& s) {
  int sezi = 0;
  for (int i = 0; i < 6; ++i) sezi += fmult(s.b[i], s.dq[i]);
  sezi = wrap16(sezi);
  int sei = wrap16(sezi + fmult(s.a[1], s.sr[1]) + fmult(s.a[0], s.sr[0]));
  int al = s.ap >= 256 ? 64 : s.ap >> 2;
  int yl6 = s.yl >> 6;
  int dif = s.yu - yl6;
  int prod = (std::abs(dif) * al) >> 6;
  int y = (yl6 + (dif < 0 ? -prod : prod)) & 8191;
  return {sei >> 1, sezi >> 1, y};
}

int input_pcm_format_conversion(const G726State& s, int sample) {
  switch (s.format) {
    case G726Format::alaw:
      return g_a2l_table[sample & 0xFF] >> 2;
    case G726Format::ulaw:
      return g_u2l_table[sample & 0xFF] >> 2;
    default:
      return static_cast<int16_t>(sample) >> 2;
  }
}

int difference_signal_computation(int sl, int se) { return wrap16(sl - se); }

// LOG, SUBTB and QUAN.
int adaptive_quantizer(int d, int y, const RateTables& t) {
  int dqm = std::abs(d);
  int exp = dqm == 0 ? 0 : bit_count(dqm) - 1;
  int dl = (exp << 7) + (((dqm << 7) >> exp) & 127);
  int dln = dl - (y >> 2);
  int i = 0;
  while (i < t.level_count && dln >= t.levels[i]) ++i;
  int all_ones = (1 << t.bits) - 1;
  if (d < 0) return all_ones - i;
  if (i == 0 && t.avoid_zero_code) return all_ones;
  return i;
}

struct Difference {
  bool negative;
  int mag;  // 15 bits
  int value() const { return negative ? -mag : mag; }
};

// RECONST, ADDA and ANTILOG.
Difference inverse_adaptive_quantizer(int code, int y, const RateTables& t) {
  bool negative = (code >> (t.bits - 1)) & 1;
  int dql = t.dqln[code] + (y >> 2);
  if (dql < 0) return {negative, 0};
  int dex = (dql >> 7) & 15;
  int dqt = 128 + (dql & 127);
  return {negative, (dqt << 7) >> (14 - dex)};
}

// TRANS: a large difference while a tone is detected marks a transition.
bool tone_and_transition_detector1(const G726State& s, int dqmag) {
  int ylint = s.yl >> 15;
  int ylfrac = (s.yl >> 10) & 31;
  int thr1 = (ylfrac + 32) << ylint;
  int thr2 = ylint > 9 ? 31 << 10 : thr1;
  int dqthr = (thr2 + (thr2 >> 1)) >> 1;
  return s.td == 1 && dqmag > dqthr;
}

// TONE and TRIGB's share of it.
void tone_and_transition_detector2(G726State& s, int a2p, bool tr) { s.td = !tr && a2p < -11776; }

// FUNCTW, FILTD, LIMB and FILTE.
void quantizer_scale_factor_adaptation2(G726State& s, int code, int y, const RateTables& t) {
  int yut = y + (((t.wi[code] << 5) - y) >> 5);
  int yu = std::clamp(yut, 544, 5120);
  int dif = yu + ((-s.yl) >> 6);
  s.yl = (s.yl + dif) & 524287;
  s.yu = static_cast<int16_t>(yu);
}

// FUNCTF, FILTA, FILTB, SUBTC, FILTC and TRIGA.
void adaptation_speed_control2(G726State& s, int code, int y, bool tdp, bool tr,
                               const RateTables& t) {
  int fi = t.fi[code];
  int dms = s.dms + (((fi << 9) - s.dms) >> 5);
  int dml = s.dml + (((fi << 11) - s.dml) >> 7);
  bool ax = y < 1536 || tdp || std::abs((dms << 2) - dml) >= (dml >> 3);
  int app = s.ap + (((ax ? 1 << 9 : 0) - s.ap) >> 4);
  s.dms = static_cast<int16_t>(dms);
  s.dml = static_cast<int16_t>(dml);
  s.ap = static_cast<int16_t>(tr ? 256 : app);
}

// UPA2 and LIMC.
int calc2_proc(const G726State& s, bool pk0, bool sigpk) {
  int a1 = s.a[0];
  int a2 = s.a[1];
  int uga2 = 0;
  if (!sigpk) {
    int fa1 = std::clamp(a1, -8191, 8191) << 2;
    int fa = (pk0 != s.pk[0]) ? fa1 : -fa1;
    int uga2a = (pk0 != s.pk[1]) ? -16384 : 16384;
    uga2 = (uga2a + fa) >> 7;
  }
  int a2t = wrap16(a2 + uga2 - (a2 >> 7));
  return std::clamp(a2t, -12288, 12288);
}

// UPA1 and LIMD.
int calculator2_proc(const G726State& s, bool pk0, bool sigpk, int a2p) {
  int a1 = s.a[0];
  int uga1 = sigpk ? 0 : (pk0 != s.pk[0]) ? -192 : 192;
  int a1t = wrap16(a1 + uga1 - (a1 >> 8));
  int a1ul = 15360 - a2p;
  return std::clamp(a1t, -a1ul, a1ul);
}

// UPB: the zero coefficients follow the sign agreement of the new and the old differences.
void calculator2_basic_proc(G726State& s, const Difference& dq) {
  int leak = s.bits == 5 ? 9 : 8;
  for (int i = 0; i < 6; ++i) {
    int ugb = 0;
    if (dq.mag != 0) ugb = (dq.negative != (((s.dq[i] >> 10) & 1) != 0)) ? -128 : 128;
    s.b[i] = static_cast<int16_t>(wrap16(s.b[i] + ugb - (s.b[i] >> leak)));
  }
}

// The delay line: FLOATA, FLOATB and the sign history.
void calc2_delay(G726State& s, const Difference& dq, int sr, bool pk0) {
  std::copy_backward(s.dq, s.dq + 5, s.dq + 6);
  s.dq[0] = to_float(dq.negative, dq.mag);
  s.sr[1] = s.sr[0];
  s.sr[0] = to_float(sr < 0, sr < 0 ? (-sr) & 32767 : sr);
  s.pk[1] = s.pk[0];
  s.pk[0] = pk0;
}

// ADDB, ADDC and the whole state update; returns the reconstructed signal.
int adaptative_predictor_and_reconstructed_signal_calculator2(G726State& s, int code,
                                                              const Estimate& e,
                                                              const RateTables& t) {
  Difference dq = inverse_adaptive_quantizer(code, e.y, t);
  int sr = wrap16(e.se + dq.value());
  int dqsez = wrap16(e.sez + dq.value());
  bool pk0 = dqsez < 0;
  bool sigpk = dqsez == 0;
  bool tr = tone_and_transition_detector1(s, dq.mag);
  quantizer_scale_factor_adaptation2(s, code, e.y, t);
  int a2p = calc2_proc(s, pk0, sigpk);
  int a1p = calculator2_proc(s, pk0, sigpk, a2p);
  calculator2_basic_proc(s, dq);
  if (tr) {
    std::fill(s.b, s.b + 6, int16_t{0});
    a1p = 0;
  }
  s.a[0] = static_cast<int16_t>(a1p);
  s.a[1] = static_cast<int16_t>(tr ? 0 : a2p);
  calc2_delay(s, dq, sr, pk0);
  bool tdp = a2p < -11776;
  tone_and_transition_detector2(s, a2p, tr);
  adaptation_speed_control2(s, code, e.y, tdp, tr, t);
  return sr;
}

int output_limiting(int sr) { return std::clamp(sr, -8192, 8191); }

int16_t expand_law(G726Format format, int code) {
  return static_cast<int16_t>(
      (format == G726Format::alaw ? g_a2l_table[code] : g_u2l_table[code]) >> 2);
}

// One step of the A-law or mu-law code towards lower (down) or higher values.
int next_pcm_code(G726Format format, int sp, bool down) {
  if (format == G726Format::alaw) {
    bool positive = sp & 0x80;
    if (down) {
      if (positive) return sp == 0xD5 ? 0x55 : ((sp ^ 0x55) - 1) ^ 0x55;
      return sp == 0x2A ? 0x2A : ((sp ^ 0x55) + 1) ^ 0x55;
    }
    if (positive) return sp == 0xAA ? 0xAA : ((sp ^ 0x55) + 1) ^ 0x55;
    return sp == 0x55 ? 0xD5 : ((sp ^ 0x55) - 1) ^ 0x55;
  }
  bool positive = sp & 0x80;
  if (down) {
    if (positive) return sp == 0xFF ? 0x7E : sp + 1;
    return sp == 0x00 ? 0x00 : sp - 1;
  }
  if (positive) return sp == 0x80 ? 0x80 : sp - 1;
  return sp == 0x7F ? 0xFE : sp + 1;
}

// COMPRESS and SYNC: the PCM code is nudged by one step when re-encoding it would not give the
// received code word back, so that tandem codings do not drift.
int output_pcmformat_conversion_and_synchronous_coding_adjustment(const G726State& s, int sr,
                                                                  const Estimate& e, int code,
                                                                  const RateTables& t) {
  // The recommendation reads the reconstructed signal as sign and 15-bit magnitude, so -32768
  // is a negative zero: the smallest negative A-law value, or mu-law zero.
  int limited = sr == -32768 ? (s.format == G726Format::alaw ? -1 : 0) : output_limiting(sr);
  int sp = s.format == G726Format::alaw ? alaw_encode(static_cast<int16_t>((limited >> 1) << 3))
                                        : ulaw_encode(static_cast<int16_t>(limited << 2));
  int dx = difference_signal_computation(expand_law(s.format, sp), e.se);
  int id = adaptive_quantizer(dx, e.y, t);
  if (id == code) return sp;
  int sign = 1 << (t.bits - 1);
  return next_pcm_code(s.format, sp, (id ^ sign) > (code ^ sign));
}

// One sample through the codec: a PCM sample in when encoding (the code word comes back), a code
// word in when decoding (the PCM sample comes back).
int encode_decode(G726State& s, int input, bool encoding) {
  const RateTables& t = rate_tables(s.bits);
  Estimate e = adaptative_predictor_and_reconstructed_signal_calculator1(s);
  int code;
  if (encoding) {
    int d = difference_signal_computation(input_pcm_format_conversion(s, input), e.se);
    code = adaptive_quantizer(d, e.y, t);
  } else {
    code = input & ((1 << t.bits) - 1);
  }
  int sr = adaptative_predictor_and_reconstructed_signal_calculator2(s, code, e, t);
  if (encoding) return code;
  if (s.format == G726Format::uniform) return output_limiting(sr) << 2;
  return output_pcmformat_conversion_and_synchronous_coding_adjustment(s, sr, e, code, t);
}

// Bit streams over a payload: LSB-first (RTP) or MSB-first (ASF). The writer never passes the
// reader, so one stream can be rewritten over itself.
class BitReader {
 public:
  BitReader(const uint8_t* buf, bool msb_first) : buf_(buf), msb_first_(msb_first) {}
  int read(int bits) {
    while (count_ < bits) {
      acc_ = msb_first_ ? acc_ << 8 | *buf_++ : acc_ | static_cast<uint32_t>(*buf_++) << count_;
      count_ += 8;
    }
    uint32_t mask = (1u << bits) - 1;
    count_ -= bits;
    if (msb_first_) {
      int code = static_cast<int>((acc_ >> count_) & mask);
      acc_ &= (1u << count_) - 1;
      return code;
    }
    int code = static_cast<int>(acc_ & mask);
    acc_ >>= bits;
    return code;
  }

 private:
  const uint8_t* buf_;
  bool msb_first_;
  uint32_t acc_ = 0;
  int count_ = 0;
};

class BitWriter {
 public:
  BitWriter(uint8_t* buf, bool msb_first) : buf_(buf), msb_first_(msb_first) {}
  void write(int code, int bits) {
    uint32_t value = static_cast<uint32_t>(code) & ((1u << bits) - 1);
    acc_ = msb_first_ ? acc_ << bits | value : acc_ | value << count_;
    count_ += bits;
    while (count_ >= 8) {
      count_ -= 8;
      if (msb_first_) {
        *buf_++ = static_cast<uint8_t>(acc_ >> count_);
      } else {
        *buf_++ = static_cast<uint8_t>(acc_);
        acc_ >>= 8;
      }
    }
    if (msb_first_) acc_ &= (1u << count_) - 1;
  }
  // Pads the last partial byte with zero bits.
  void flush() {
    if (count_ > 0) write(0, 8 - count_);
  }

 private:
  uint8_t* buf_;
  bool msb_first_;
  uint32_t acc_ = 0;
  int count_ = 0;
};

int repack(uint8_t* buf, int bits, int bytes, bool to_msb_first) {
  if (buf == nullptr || bits < 1 || bits > 8 || bytes < 0 || bytes * 8 % bits != 0) return -1;
  BitReader reader(buf, !to_msb_first);
  BitWriter writer(buf, to_msb_first);
  for (int k = 0; k < bytes * 8 / bits; ++k) writer.write(reader.read(bits), bits);
  return 0;
}

}  // namespace

void g726_reset(G726State& state, int bits) {
  state = {};
  state.yl = 34816;
  state.yu = 544;
  std::fill(state.dq, state.dq + 6, int16_t{32});
  state.sr[0] = state.sr[1] = 32;
  state.bits = static_cast<int16_t>(std::clamp(bits, 2, 5));
  state.format = G726Format::uniform;
}

void g726_select_format(G726State& state, G726Format format) { state.format = format; }

int encode_one(G726State& state, int sample) { return encode_decode(state, sample, true); }
int decode_one(G726State& state, int code) { return encode_decode(state, code, false); }

void g726_encode(G726State& state, const int16_t* pcm, uint8_t* payload_out, int n) {
  BitWriter writer(payload_out, false);
  int bits = rate_tables(state.bits).bits;
  for (int i = 0; i < n / 2 * 2; ++i) writer.write(encode_one(state, pcm[i]), bits);
  writer.flush();
}

void g726_decode(G726State& state, const uint8_t* payload, int16_t* pcm_out, int bytes) {
  BitReader reader(payload, false);
  int bits = rate_tables(state.bits).bits;
  for (int i = 0; i < bytes * 8 / bits; ++i) {
    pcm_out[i] = static_cast<int16_t>(decode_one(state, reader.read(bits)));
  }
}

int g726_rtp_to_asf_format(uint8_t* buf, int bits, int bytes) {
  return repack(buf, bits, bytes, true);
}

int g726_asf_to_rtp_format(uint8_t* buf, int bits, int bytes) {
  return repack(buf, bits, bytes, false);
}

}  // namespace voice
