// The audio decoder's stream input through the public interface, over outside bytes: the first
// byte picks the codec (every built-in one, and AAC in each transport), the second the mode and
// the number of frame nodes, then come sends, each a 16-bit length and that many bytes. Every
// frame must lie inside its frame node, carry a time stamp no older than the frame before it
// (the sends' stamps rise), and, for the voice codecs, hold exactly what the voice library
// decodes from the same bytes: one frame per send in pack mode, the frames of the concatenated
// sends in stream mode.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "audio/voice/voice_codec.h"
#include "qv_aac.h"
#include "qv_adec.h"
#include "qv_sys.h"
#include "tests/audio/aac/aac_test_support.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using qvfuzz::Input;
using qvfuzz::Reader;
using qvfuzz::require;
using qvfuzz::Writer;

struct Codec {
  int32_t payload;
  uint32_t attr;        // g726bps, adpcm_type or the AAC transport
  uint32_t voice_type;  // 0: not a voice codec
  int16_t samples;      // per voice frame of the seeds
};

constexpr Codec kCodecs[] = {
    {QV_PT_LPCM, 0, 0, 0},
    {QV_PT_G711A, 0, VOICE_G711A, 160},
    {QV_PT_G711U, 0, VOICE_G711U, 160},
    {QV_PT_ADPCMA, QV_ADPCM_TYPE_DVI4, VOICE_ADPCM_DVI4, 160},
    {QV_PT_ADPCMA, QV_ADPCM_TYPE_IMA, VOICE_ADPCM_IMA, 161},
    {QV_PT_ADPCMA, QV_ADPCM_TYPE_ORG_DVI4, VOICE_ADPCM_DVI4_ORG, 160},
    {QV_PT_G726, QV_G726_16K, VOICE_G726_16K, 160},
    {QV_PT_G726, QV_G726_24K, VOICE_G726_24K, 160},
    {QV_PT_G726, QV_G726_32K, VOICE_G726_32K, 160},
    {QV_PT_G726, QV_G726_40K, VOICE_G726_40K, 160},
    {QV_PT_G726, QV_MEDIA_G726_16K, VOICE_G726_ASF_16K, 160},
    {QV_PT_G726, QV_MEDIA_G726_24K, VOICE_G726_ASF_24K, 160},
    {QV_PT_G726, QV_MEDIA_G726_32K, VOICE_G726_ASF_32K, 160},
    {QV_PT_G726, QV_MEDIA_G726_40K, VOICE_G726_ASF_40K, 160},
    {QV_PT_AAC, QV_AAC_TRANSPORT_TYPE_ADTS, 0, 0},
    {QV_PT_AAC, QV_AAC_TRANSPORT_TYPE_LOAS, 0, 0},
    {QV_PT_AAC, QV_AAC_TRANSPORT_TYPE_LATM, 0, 0},
};
constexpr size_t kCodecCount = sizeof kCodecs / sizeof kCodecs[0];

constexpr qv_err_code kIllegal = static_cast<qv_err_code>(0xA0188007u);
constexpr qv_err_code kBufEmpty = static_cast<qv_err_code>(0xA0188016u);
constexpr int32_t kChn = 0;
constexpr size_t kMaxSend = 2048;
// Below the stream buffer's size, so that no send waits for room and no buffer is dropped; and
// small, since every frame the decode thread cannot decode costs it a 10 ms sleep.
constexpr size_t kMaxStreamBytes = 2048;
// Up to a send per byte: far more chunks than the time-stamp list has nodes.
constexpr size_t kMaxSends = kMaxStreamBytes;
constexpr uint64_t kStampStep = 1000;
constexpr uint32_t kBlockBytes = QV_ADEC_MAX_FRAME_SAMPLES * sizeof(int16_t);
constexpr uint32_t kNodeBytes = 2 * kBlockBytes;  // a left and a right block

void bring_up() {
  static const bool up = [] {
    require(qv_mpi_sys_init() == 0, "the media system starts");
    require(wz_mpi_adec_aac_init() == 0, "AAC registers with the decoder");
    std::atexit([] { qv_mpi_sys_exit(); });
    return true;
  }();
  (void)up;
}

// The voice library on its own, cutting frames as a decoder channel's adapter does.
class VoiceReference {
 public:
  explicit VoiceReference(uint32_t type) {
    voice_dec_reset(reinterpret_cast<voice_codec_state*>(state_), type);
  }
  struct Cut {
    size_t used;
    bool decoded;
    Input pcm;
  };
  // The frame at the front of n bytes; none while fewer bytes than a whole frame are there.
  std::optional<Cut> next(const uint8_t* p, size_t n) {
    if (n < 4 || n < (p[2] + 2u) * 2u) return std::nullopt;
    const size_t frame_bytes = (p[2] + 2u) * 2u;
    Input frame(frame_bytes + 2);  // u16-aligned by the allocator
    std::memcpy(frame.data(), p, frame_bytes);
    Input pcm(kBlockBytes);
    int16_t samples = 0;
    const int32_t ret =
        voice_decode_frame(reinterpret_cast<voice_codec_state*>(state_),
                           reinterpret_cast<uint16_t*>(frame.data()),
                           reinterpret_cast<int16_t*>(pcm.data()), &samples);
    Cut cut{frame_bytes, ret == 0 && samples > 0, {}};
    if (cut.decoded) cut.pcm.assign(pcm.begin(), pcm.begin() + samples * 2);
    return cut;
  }

 private:
  alignas(8) uint8_t state_[VOICE_G726_STATE_BYTES] = {};
};

// What every frame of one channel must hold, in the order they are taken.
class FrameRules {
 public:
  void check(const qv_audio_frame& f, uint64_t last_sent) {
    require(f.bit_width == QV_AUDIO_BIT_WIDTH_16, "a frame is not 16-bit");
    require(f.snd_mode == 0 || f.snd_mode == 1, "a frame has neither one nor two channels");
    require(f.len > 0 && f.len <= kBlockBytes, "a frame is larger than its block");
    const auto* left = static_cast<const uint8_t*>(f.virt_addr[0]);
    if (first_node_ == nullptr) first_node_ = left;
    const auto apart = left > first_node_ ? left - first_node_ : first_node_ - left;
    require(apart % kNodeBytes == 0, "a frame does not start at its node");
    if (f.snd_mode == 1) {
      require(f.virt_addr[1] == left + f.len, "the right block is not where the decoder wrote it");
    }
    // Reading every byte lets the sanitizers see a block that leaves its node.
    std::memcpy(scratch_, left, f.len);
    if (f.snd_mode == 1) std::memcpy(scratch_ + kBlockBytes, f.virt_addr[1], f.len);
    require(f.seq == next_seq_++, "frames are numbered out of order");
    require(f.time_stamp >= kStampStep && f.time_stamp <= last_sent,
            "a frame carries a time stamp that was never sent");
    require(f.time_stamp >= last_stamp_, "time stamps went backwards");
    last_stamp_ = f.time_stamp;
  }

 private:
  const uint8_t* first_node_ = nullptr;
  uint32_t next_seq_ = 0;
  uint64_t last_stamp_ = 0;
  uint8_t scratch_[kNodeBytes];
};

qv_err_code send(const Input& bytes, uint64_t stamp, uint32_t block) {
  static uint8_t none = 0;
  qv_audio_stream s{};
  s.stream = bytes.empty() ? &none : const_cast<uint8_t*>(bytes.data());
  s.len = static_cast<uint32_t>(bytes.size());
  s.time_stamp = stamp;
  return qv_mpi_adec_send_stream(kChn, &s, block);
}

// The next send's bytes: as many as its length says and the input still has.
Input next_send(Reader& in) {
  const size_t len = in.u16() % (kMaxSend + 1);
  return in.bytes(std::min(len, in.left()));
}

void run_pack(const Codec& c, Reader& in, FrameRules& rules) {
  std::optional<VoiceReference> ref;
  if (c.voice_type != 0) ref.emplace(c.voice_type);
  uint64_t stamp = 0;
  for (size_t k = 0; k < kMaxSends && !in.empty(); ++k) {
    const Input bytes = next_send(in);
    stamp += kStampStep;
    const qv_err_code ret = send(bytes, stamp, 0);
    if (bytes.empty()) {
      require(ret == kIllegal, "an empty send is accepted");
      continue;
    }
    Input expected = bytes;  // LPCM: the bytes themselves
    bool decoded = true;
    if (ref) {
      const auto cut = ref->next(bytes.data(), bytes.size());
      decoded = cut && cut->decoded;
      if (decoded) expected = cut->pcm;
    }
    require((ret == 0) == decoded, "a pack-mode send's answer differs from the library's decode");
    qv_audio_frame_info info{};
    const qv_err_code got = qv_mpi_adec_get_frame(kChn, &info, 0);
    if (!decoded) {
      require(got == kBufEmpty, "a refused send left a frame");
      continue;
    }
    require(got == 0, "a decoded send left no frame");
    const qv_audio_frame& f = *info.audio_frame;
    rules.check(f, stamp);
    require(f.time_stamp == stamp, "a pack-mode frame does not carry its send's time stamp");
    require(f.snd_mode == 0 && f.len == expected.size() &&
                std::memcmp(f.virt_addr[0], expected.data(), expected.size()) == 0,
            "a pack-mode frame differs from the voice library's decode");
    require(qv_mpi_adec_release_frame(kChn, &info) == 0, "a frame cannot be given back");
  }
}

void take_ready(FrameRules& rules, uint64_t last_sent, std::vector<Input>* frames) {
  qv_audio_frame_info info{};
  while (qv_mpi_adec_get_frame(kChn, &info, 0) == 0) {
    const qv_audio_frame& f = *info.audio_frame;
    rules.check(f, last_sent);
    const auto* left = static_cast<const uint8_t*>(f.virt_addr[0]);
    frames->emplace_back(left, left + f.len);
    require(qv_mpi_adec_release_frame(kChn, &info) == 0, "a frame cannot be given back");
  }
}

void run_stream(const Codec& c, Reader& in, FrameRules& rules) {
  Input all;
  std::vector<Input> frames;
  uint64_t stamp = 0;
  for (size_t k = 0; k < kMaxSends && !in.empty(); ++k) {
    const Input bytes = next_send(in);
    if (all.size() + bytes.size() > kMaxStreamBytes) break;
    stamp += kStampStep;
    const qv_err_code ret = send(bytes, stamp, k % 2);
    require(bytes.empty() ? ret == kIllegal : ret == 0, "a stream-mode send's answer is wrong");
    all.insert(all.end(), bytes.begin(), bytes.end());
    take_ready(rules, stamp, &frames);
  }
  // The decode thread finishes the buffered bytes, then reports the end of the stream.
  require(qv_mpi_adec_send_end_of_stream(kChn, 0) == 0, "the end of the stream is refused");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    qv_adec_chn_state st{};
    require(qv_mpi_adec_query_chn_status(kChn, &st) == 0, "the channel status is refused");
    take_ready(rules, stamp, &frames);
    if (st.end_of_stream == 1) break;
    require(std::chrono::steady_clock::now() < deadline, "the stream never ends");
    usleep(1000);
  }
  take_ready(rules, stamp, &frames);
  if (c.voice_type == 0) return;
  VoiceReference ref(c.voice_type);
  size_t at = 0, k = 0;
  while (auto cut = ref.next(all.data() + at, all.size() - at)) {
    at += cut->used;
    if (!cut->decoded) continue;
    require(k < frames.size(), "a frame the voice library decodes is missing");
    require(frames[k++] == cut->pcm, "a stream-mode frame differs from the voice library's decode");
  }
  require(k == frames.size(), "a frame the voice library does not decode was delivered");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bring_up();
  Reader in(data, size);
  const Codec& c = kCodecs[in.byte() % kCodecCount];
  const uint8_t shape = in.byte();
  const auto mode = static_cast<qv_adec_mode>(shape & 1);
  const uint32_t buf_size = 2 + (shape >> 1) % 15;
  uint32_t attr = c.attr;
  qv_adec_chn_attr chn_attr{c.payload, buf_size, mode, &attr};
  const qv_err_code created = qv_mpi_adec_create_chn(kChn, &chn_attr);
  const bool refused = (mode == QV_ADEC_MODE_PACK && c.payload == QV_PT_AAC) ||
                       (mode == QV_ADEC_MODE_STREAM && c.payload == QV_PT_LPCM);
  require(created == (refused ? kIllegal : 0), "a channel's creation answer is wrong");
  if (refused) return 0;
  FrameRules rules;
  if (mode == QV_ADEC_MODE_PACK) {
    run_pack(c, in, rules);
  } else {
    run_stream(c, in, rules);
  }
  require(qv_mpi_adec_destroy_chn(kChn) == 0, "the channel cannot be destroyed");
  return 0;
}

namespace qvfuzz {

namespace {

Writer header(size_t codec, qv_adec_mode mode, uint32_t buf_size) {
  Writer w;
  w.byte(static_cast<uint8_t>(codec)).byte(static_cast<uint8_t>(mode | (buf_size - 2) << 1));
  return w;
}

void add_send(Writer& w, const uint8_t* p, size_t n) {
  w.u16(static_cast<uint16_t>(n)).bytes(p, n);
}

std::vector<Input> voice_frames(const Codec& c, int count, int16_t samples) {
  alignas(8) uint8_t state[VOICE_G726_STATE_BYTES] = {};
  auto* st = reinterpret_cast<voice_codec_state*>(state);
  voice_enc_reset(st, c.voice_type);
  std::vector<Input> frames;
  for (int k = 0; k < count; ++k) {
    int16_t pcm[481];
    for (int i = 0; i < samples; ++i) {
      pcm[i] = static_cast<int16_t>(((k * samples + i) * 797) % 20000 - 10000);
    }
    uint16_t out[VOICE_FRAME_MAX_WORDS] = {};
    voice_encode_frame(st, pcm, out, samples);
    const auto* b = reinterpret_cast<const uint8_t*>(out);
    frames.emplace_back(b, b + (b[2] + 2) * 2);
  }
  return frames;
}

}  // namespace

// For every codec in each mode it allows: frames one per send, and the same bytes in pieces;
// one stream of the longest G.711 frames a byte per send, more sends than the time-stamp list
// holds nodes while a frame is still incomplete.
std::vector<Input> seeds() {
  std::vector<Input> out;
  for (size_t i = 0; i < kCodecCount; ++i) {
    const Codec& c = kCodecs[i];
    std::vector<Input> frames;
    if (c.voice_type != 0) {
      frames = voice_frames(c, 6, c.samples);
    } else if (c.payload == QV_PT_LPCM) {
      for (int k = 0; k < 3; ++k) frames.emplace_back(320, static_cast<uint8_t>(17 * k + 3));
    } else {
      for (int16_t channels : {int16_t{2}, int16_t{1}}) {
        const int rate = channels == 2 ? 48000 : 16000;
        const auto pcm = aactest::tones(rate, channels, 1024 * 6, {440.0, 1000.0});
        const auto s = aactest::encode_with_wrapper(
            aactest::enc_config(QV_AACLC, rate, channels, 32000 * channels,
                                static_cast<int32_t>(c.attr)),
            pcm);
        Writer w = header(i, QV_ADEC_MODE_STREAM, 4);
        size_t at = 0;
        for (size_t n : s.frames) {
          add_send(w, s.bytes.data() + at, n);
          at += n;
        }
        out.push_back(w.input());
      }
      continue;
    }
    Writer pack = header(i, QV_ADEC_MODE_PACK, 3);
    for (const Input& f : frames) add_send(pack, f.data(), f.size());
    out.push_back(pack.input());
    if (c.payload == QV_PT_LPCM) continue;
    Input all;
    for (const Input& f : frames) all.insert(all.end(), f.begin(), f.end());
    Writer pieces = header(i, QV_ADEC_MODE_STREAM, 2);
    for (size_t at = 0, n = 1; at < all.size(); at += n, n = n * 3 % 401 + 1) {
      n = std::min(n, all.size() - at);
      add_send(pieces, all.data() + at, n);
    }
    out.push_back(pieces.input());
  }
  Writer many = header(1, QV_ADEC_MODE_STREAM, 2);
  for (const Input& f : voice_frames(kCodecs[1], 4, 480)) {
    for (uint8_t b : f) add_send(many, &b, 1);
  }
  out.push_back(many.input());
  return out;
}

}  // namespace qvfuzz
