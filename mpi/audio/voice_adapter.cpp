/*
 * Supplies five built-in codecs to the encoder and decoder registries and adapts their callbacks
 * to the voice library. An open checks its attribute, maps it to a library codec type and
 * allocates one block with a small header and the library state; encode, decode, reset and close
 * find the state behind that header. LPCM has no instance, and its frames are bounded copies. The
 * two init functions register the rows in order and stop at the first refusal.
 */
#include "mpi/audio/voice_adapter.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/voice/voice_codec.h"
#include "mpi/node.h"
#include "platform/safe_mem.h"

namespace mpi {
namespace {

constexpr qv_err_code kAencIllegalParam = err(QV_MOD_ID_AENC, QV_ERR_ILLEGAL_PARAM);
constexpr qv_err_code kAencNoMem = err(QV_MOD_ID_AENC, QV_ERR_NOMEM);
constexpr qv_err_code kAdecIllegalParam = err(QV_MOD_ID_ADEC, QV_ERR_ILLEGAL_PARAM);
constexpr qv_err_code kAdecNoMem = err(QV_MOD_ID_ADEC, QV_ERR_NOMEM);
// Returned when the input holds less than one whole frame: a request for more bytes, not a report
// of broken data.
constexpr qv_err_code kAdecNeedMore = err(QV_MOD_ID_ADEC, QV_ERR_AUDIO_PROCESS);
// Serves both as the LPCM row's largest frame and as the copy limit in encode_lpcm_frm, so the two
// cannot drift apart.
constexpr uint32_t kLpcmMaxFrameLen = 8192;
// Byte 2 of a frame holds the number of 16-bit words after the header, so these four bytes must be
// present before a frame can be sized.
constexpr int32_t kVoiceHeaderBytes = 4;
// The largest frame a header can announce: a word count byte of 255.
constexpr int kVoiceFrameMaxBytes = (255 + 2) * 2;

// The adapters report on standard output: "<function>, <line>, <text>".
void voice_note(const char* func, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Formats into one fixed buffer, so a long message is cut short; if the prefix alone would fill
// it, nothing is printed. The newline is added here, so the callers' texts carry none.
void voice_note(const char* func, int line, const char* fmt, ...) {
  char text[256];
  int used = std::snprintf(text, sizeof text, "%s, %d, ", func, line);
  if (used < 0 || static_cast<size_t>(used) >= sizeof text) return;
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text + used, sizeof text - static_cast<size_t>(used), fmt, args);
  va_end(args);
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
}
// A macro, so that __func__ and __LINE__ are those of the caller.
#define VOICE_NOTE(...) voice_note(__func__, __LINE__, __VA_ARGS__)

// Every voice instance: the codec type, the ADPCM layout (ADPCM only), then the library's state
// area of the codec's size.
struct voice_inst {
  // Kept so that close and reset can pass the library the same codec type as the open did.
  uint32_t type;
  // The caller's attribute value, not the library's type; encode_adpcm_frm chooses the permitted
  // frame sizes by it.
  uint32_t adpcm_type;
};

// The state begins right after the two 32-bit header fields, 8 bytes into the block. inst must
// come from open_voice and must not be null, so the codec callbacks test it first.
voice_codec_state* state_of(void* inst) {
  return reinterpret_cast<voice_codec_state*>(static_cast<char*>(inst) + sizeof(voice_inst));
}

// What differs between the two sides of an open: which reset to call, which module's out-of-memory
// code to return and what to print with it.
struct VoiceKind {
  bool encoder;
  qv_err_code no_mem;
  const char* malloc_text;
};

// Allocates, types and resets an instance; the instance is stored only when the reset took it.
int32_t open_voice(void** out, const VoiceKind& kind, uint32_t type, uint32_t adpcm_type,
                   size_t state_bytes) {
  // One zeroed block holds header and state, so a single free releases the instance.
  auto* inst = static_cast<voice_inst*>(std::calloc(1, sizeof(voice_inst) + state_bytes));
  if (inst == nullptr) {
    VOICE_NOTE("%s", kind.malloc_text);
    return kind.no_mem;
  }
  inst->type = type;
  inst->adpcm_type = adpcm_type;
  // The library's own error code goes back to the caller unchanged; the openers have already set
  // *out to null, so a failed open leaves no dangling pointer.
  int32_t ret =
      kind.encoder ? voice_enc_reset(state_of(inst), type) : voice_dec_reset(state_of(inst), type);
  if (ret != 0) {
    std::free(inst);
    return ret;
  }
  *out = inst;
  return 0;
}

constexpr VoiceKind kG711aEnc{true, kAencNoMem, "malloc G711A encoder context failed!"};
constexpr VoiceKind kG711uEnc{true, kAencNoMem, "malloc G711U encoder context failed!"};
constexpr VoiceKind kAdpcmEnc{true, kAencNoMem, "malloc ADPCM encoder context failed!"};
constexpr VoiceKind kG726Enc{true, kAencNoMem, "malloc G726 encoder context failed!"};
constexpr VoiceKind kG711aDec{false, kAdecNoMem, "malloc G711A decoder context failed!"};
constexpr VoiceKind kG711uDec{false, kAdecNoMem, "malloc G711U decoder context failed!"};
constexpr VoiceKind kAdpcmDec{false, kAdecNoMem, "malloc ADPCM decoder context failed!"};
constexpr VoiceKind kG726Dec{false, kAdecNoMem, "malloc G726 decoder context failed!"};

// The value indexes the table directly, so it must be 0 to 2; open_adpcm turns away larger types
// before it calls this.
uint32_t adpcm_voice_type(uint32_t adpcm_type) {
  constexpr uint32_t types[] = {VOICE_ADPCM_DVI4, VOICE_ADPCM_IMA, VOICE_ADPCM_DVI4_ORG};
  return types[adpcm_type];
}

// The rates form two runs: 0 to 3 count up from VOICE_G726_16K, and from 4 on the count starts
// again at VOICE_G726_ASF_16K. So 2 gives VOICE_G726_16K + 2 and 5 gives VOICE_G726_ASF_16K + 1.
uint32_t g726_voice_type(uint32_t bps) {
  return bps < 4 ? VOICE_G726_16K + bps : VOICE_G726_ASF_16K + (bps - 4);
}

// Takes no attribute, unlike the other voice openers, so an A-law channel opens even when its
// attribute pointer is null.
int32_t open_g711a(void** out, const VoiceKind& kind) {
  if (out == nullptr) return -1;
  *out = nullptr;
  return open_voice(out, kind, VOICE_G711A, 0, VOICE_G711_STATE_BYTES);
}

// The attribute must be present, but its contents are not read.
int32_t open_g711u(const void* attr, void** out, const VoiceKind& kind) {
  if (attr == nullptr || out == nullptr) return -1;
  *out = nullptr;
  return open_voice(out, kind, VOICE_G711U, 0, VOICE_G711_STATE_BYTES);
}

int32_t open_adpcm(const void* attr, void** out, const VoiceKind& kind, qv_err_code illegal) {
  if (attr == nullptr || out == nullptr) return -1;
  *out = nullptr;
  uint32_t adpcm_type;
  // The type is the attribute's first word; copying it out makes no demand on the pointer's
  // alignment.
  std::memcpy(&adpcm_type, attr, sizeof adpcm_type);
  // The value is unsigned, so a negative type from the caller reads as a very large one and is
  // refused here too.
  if (adpcm_type > QV_ADPCM_TYPE_ORG_DVI4) {
    VOICE_NOTE("type:%u of ADPCM %s is illegal!", adpcm_type, kind.encoder ? "encoder" : "decoder");
    return illegal;
  }
  return open_voice(out, kind, adpcm_voice_type(adpcm_type), adpcm_type, VOICE_ADPCM_STATE_BYTES);
}

// Works as open_adpcm does, with the rate as the attribute's first word. The caller passes the
// illegal-parameter code of its own module, because encoder and decoder share this function.
int32_t open_g726(const void* attr, void** out, const VoiceKind& kind, qv_err_code illegal) {
  if (attr == nullptr || out == nullptr) return -1;
  *out = nullptr;
  uint32_t bps;
  std::memcpy(&bps, attr, sizeof bps);
  if (bps > QV_MEDIA_G726_40K) {
    VOICE_NOTE("bps:%u of G726 %s is illegal!", bps, kind.encoder ? "encoder" : "decoder");
    return illegal;
  }
  return open_voice(out, kind, g726_voice_type(bps), 0, VOICE_G726_STATE_BYTES);
}

// Succeeds without writing the instance pointer; the LPCM frame functions ignore the instance they
// are given.
int32_t noop_open_encoder(const void*, void**, uint32_t) { return 0; }
int32_t noop_open_decoder(const void*, void**) { return 0; }
int32_t noop_close(void*) { return 0; }
int32_t noop_frame_info(void*, void*) { return 0; }

// ---- encoders ----

int32_t open_g711a_encoder(const void*, void** out, uint32_t) { return open_g711a(out, kG711aEnc); }
int32_t open_g711u_encoder(const void* attr, void** out, uint32_t) {
  return open_g711u(attr, out, kG711uEnc);
}
int32_t open_adpcm_encoder(const void* attr, void** out, uint32_t) {
  return open_adpcm(attr, out, kAdpcmEnc, kAencIllegalParam);
}
int32_t open_g726_encoder(const void* attr, void** out, uint32_t) {
  return open_g726(attr, out, kG726Enc, kAencIllegalParam);
}

// Accepts five frame lengths, each raised by offset. With offset 1, 161 samples pass and 160 fail;
// with offset 0 it is the other way round.
bool voice_points_ok(uint32_t points, uint32_t offset) {
  for (uint32_t allowed : {80u, 160u, 240u, 320u, 480u}) {
    if (points == allowed + offset) return true;
  }
  return false;
}

// Samples per sound channel, or -1 for a bit width no frame has (it would divide by zero).
int64_t frame_points(const qv_audio_frame* frame) {
  if (frame->bit_width < QV_AUDIO_BIT_WIDTH_8 || frame->bit_width > QV_AUDIO_BIT_WIDTH_24)
    return -1;
  // The bit width value plus one is the bytes per sample: with a value of 1, 320 bytes give 320 /
  // 2 = 160 samples.
  return frame->len / static_cast<uint32_t>(frame->bit_width + 1);
}

// Encodes block 0 only: a stereo frame's right block is left out.
int32_t encode_voice(void* inst, const qv_audio_frame* frame, uint8_t* out, uint32_t* out_len) {
  int32_t ret =
      voice_encode_frame(state_of(inst), static_cast<const int16_t*>(frame->virt_addr[0]),
                         reinterpret_cast<uint16_t*>(out), static_cast<int16_t>(frame->len / 2));
  // The length comes from the header the library has just written: bytes 2 and 3 hold the payload
  // size in 16-bit words, low byte first, and the header adds two words. A count of 80 gives (80 +
  // 2) * 2 = 164 bytes. After a failure *out_len is left as it was.
  if (ret == 0) *out_len = (static_cast<uint32_t>(out[2] | out[3] << 8) + 2) * 2;
  return ret;
}

// The shared path of three codecs that differ only in their message text. The frame size is
// checked before the library sees the frame; a bit width out of range arrives as -1 points and is
// printed as such.
int32_t encode_g711_g726(void* inst, const qv_audio_frame* frame, uint8_t* out, uint32_t* out_len,
                         const char* illegal_fmt) {
  if (inst == nullptr || frame == nullptr || out == nullptr || out_len == nullptr) return -1;
  int64_t points = frame_points(frame);
  if (points < 0 || !voice_points_ok(static_cast<uint32_t>(points), 0)) {
    voice_note("encode_voice", __LINE__, illegal_fmt, static_cast<int>(points));
    return kAencIllegalParam;
  }
  return encode_voice(inst, frame, out, out_len);
}

int32_t encode_g711a_frm(void* inst, const qv_audio_frame* frame, uint8_t* out, uint32_t* len) {
  return encode_g711_g726(inst, frame, out, len, "points:%d of each frame is illegal");
}
int32_t encode_g711u_frm(void* inst, const qv_audio_frame* frame, uint8_t* out, uint32_t* len) {
  return encode_g711_g726(inst, frame, out, len, "points:%d of each frame is illegal.");
}
int32_t encode_g726_frm(void* inst, const qv_audio_frame* frame, uint8_t* out, uint32_t* len) {
  return encode_g711_g726(inst, frame, out, len, "points:%d of each frame is illegal!");
}

int32_t encode_adpcm_frm(void* inst, const qv_audio_frame* frame, uint8_t* out, uint32_t* len) {
  if (inst == nullptr || frame == nullptr || out == nullptr || len == nullptr) return -1;
  int64_t points = frame_points(frame);
  uint32_t type = static_cast<voice_inst*>(inst)->adpcm_type;
  if (type > QV_ADPCM_TYPE_ORG_DVI4) {
    VOICE_NOTE("type:%u of ADPCM encoder is illegal!", type);
    return kAencIllegalParam;
  }
  bool ima = type == QV_ADPCM_TYPE_IMA;
  // IMA frames carry one sample more than the listed sizes, so 161 or 321 points pass where the
  // other types need 160 or 320.
  if (points < 0 || !voice_points_ok(static_cast<uint32_t>(points), ima ? 1 : 0)) {
    VOICE_NOTE("[func]:%s [line]:%d [info]:the point_num_per_frame%d is illegal for %s", __func__,
               __LINE__, static_cast<int>(points),
               ima ? "QV_ADPCM_TYPE_IMA" : "QV_ADPCM_TYPE_DVI4");
    return kAencIllegalParam;
  }
  return encode_voice(inst, frame, out, len);
}

// The copy is bounded by the row's largest frame: the registry gives no output size.
int32_t encode_lpcm_frm(void*, const qv_audio_frame* frame, uint8_t* out, uint32_t* out_len) {
  if (frame == nullptr || out == nullptr || out_len == nullptr) return -1;
  errno_t ret = memcpy_s(out, kLpcmMaxFrameLen, frame->virt_addr[0], frame->len);
  // A frame longer than kLpcmMaxFrameLen ends here, with *out_len not written.
  if (ret != QV_EOK) {
    VOICE_NOTE("outbuf memcpy_s fail, ret:0x%x", static_cast<unsigned>(ret));
    return kAencIllegalParam;
  }
  *out_len = frame->len;
  return 0;
}

int32_t close_voice_encoder(void* inst) {
  if (inst == nullptr) return -1;
  // The result is ignored, since the block is freed either way.
  voice_enc_reset(state_of(inst), static_cast<voice_inst*>(inst)->type);
  std::free(inst);
  return 0;
}

// ---- decoders ----

int32_t open_g711a_decoder(const void*, void** out) { return open_g711a(out, kG711aDec); }
int32_t open_g711u_decoder(const void* attr, void** out) {
  return open_g711u(attr, out, kG711uDec);
}
int32_t open_adpcm_decoder(const void* attr, void** out) {
  return open_adpcm(attr, out, kAdpcmDec, kAdecIllegalParam);
}
int32_t open_g726_decoder(const void* attr, void** out) {
  return open_g726(attr, out, kG726Dec, kAdecIllegalParam);
}

// One frame per call. The frame is decoded from a copy, because the library rewrites some
// packings in place and the bytes belong to the caller (pack mode) or the stream buffer.
int32_t decode_voice_frm(void* inst, uint8_t** in, int32_t* left, int16_t* out, uint32_t* out_len,
                         uint32_t* chns) {
  if (inst == nullptr || in == nullptr || *in == nullptr || left == nullptr || out == nullptr ||
      out_len == nullptr || chns == nullptr) {
    return -1;
  }
  *chns = 1;
  // This check and the next consume nothing: *in and *left stay put, so the caller can try again
  // with the same bytes once more have arrived.
  if (*left < kVoiceHeaderBytes) return kAdecNeedMore;
  // The frame announces its own size: a count of 80 words gives (80 + 2) * 2 = 164 bytes. Only
  // byte 2 is read, so the result is at most 514, exactly the size of the local copy.
  int32_t frame_bytes = ((*in)[2] + 2) * 2;
  if (*left < frame_bytes) return kAdecNeedMore;
  // The library works on 16-bit words while the input may start at an odd address, so the copy is
  // aligned for them.
  alignas(uint16_t) uint8_t frame[kVoiceFrameMaxBytes];
  std::memcpy(frame, *in, static_cast<size_t>(frame_bytes));
  int16_t samples = 0;
  // The frame counts as consumed whatever the library returns, so a bad one is skipped and not met
  // again on the next call. A negative sample count is reported as length 0.
  int32_t ret =
      voice_decode_frame(state_of(inst), reinterpret_cast<uint16_t*>(frame), out, &samples);
  *left -= frame_bytes;
  *in += frame_bytes;
  *out_len = static_cast<uint32_t>(samples > 0 ? samples : 0) * 2;
  return ret;
}

int32_t decode_lpcm_frm(void*, uint8_t** in, int32_t* left, int16_t* out, uint32_t* out_len,
                        uint32_t* chns) {
  if (in == nullptr || left == nullptr || out == nullptr || out_len == nullptr || chns == nullptr) {
    return -1;
  }
  *chns = 1;
  // The output area holds one block; a pack-mode send carries at most that much.
  errno_t ret = memcpy_s(out, QV_ADEC_MAX_FRAME_SAMPLES * sizeof(int16_t), *in,
                         static_cast<size_t>(*left));
  // On a failed copy *left is unchanged, so nothing counts as consumed.
  if (ret != QV_EOK) {
    VOICE_NOTE("outbuf memcpy_s failed, ret = 0x%x!", static_cast<unsigned>(ret));
    return kAdecIllegalParam;
  }
  *out_len = static_cast<uint32_t>(*left);
  *left = 0;
  return 0;
}

int32_t close_voice_decoder(void* inst) {
  if (inst == nullptr) return -1;
  voice_dec_reset(state_of(inst), static_cast<voice_inst*>(inst)->type);
  std::free(inst);
  return 0;
}

// Returns a live instance to its starting state in place, so the caller's pointer stays valid. The
// library's result is not passed on.
int32_t reset_voice_decoder(void* inst) {
  if (inst == nullptr) return -1;
  voice_dec_reset(state_of(inst), static_cast<voice_inst*>(inst)->type);
  return 0;
}

// Returns at the first error and leaves the rows before it registered. The handles are dropped, so
// nothing here can unregister a row later.
template <class Row, size_t N>
qv_err_code register_rows(const std::array<Row, N>& rows,
                          qv_err_code (*register_fn)(int32_t*, const Row*)) {
  for (const Row& row : rows) {
    int32_t handle = -1;
    qv_err_code ret = register_fn(&handle, &row);
    if (ret != QV_SUCCESS) return ret;
  }
  return QV_SUCCESS;
}

}  // namespace

// The number in each row is the largest encoded frame in bytes. The table is built on the first
// call and then stays, so references to its rows remain valid.
const std::array<qv_aenc_encoder, kVoiceRows>& voice_encoders() {
  static const std::array<qv_aenc_encoder, kVoiceRows> rows{{
      {QV_PT_LPCM, kLpcmMaxFrameLen, "lpcm", noop_open_encoder, encode_lpcm_frm, noop_close},
      {QV_PT_G711A, 960, "g711a", open_g711a_encoder, encode_g711a_frm, close_voice_encoder},
      {QV_PT_G711U, 960, "g711u", open_g711u_encoder, encode_g711u_frm, close_voice_encoder},
      {QV_PT_ADPCMA, 480, "adpcm", open_adpcm_encoder, encode_adpcm_frm, close_voice_encoder},
      {QV_PT_G726, 960, "G726", open_g726_encoder, encode_g726_frm, close_voice_encoder},
  }};
  return rows;
}

// The voice rows share one decode, close and reset function, because the instance remembers its
// codec type; only the open differs. LPCM has no state to reset, so its last entry is null.
const std::array<qv_adec_decoder, kVoiceRows>& voice_decoders() {
  static const std::array<qv_adec_decoder, kVoiceRows> rows{{
      {QV_PT_LPCM, "lpcm", noop_open_decoder, decode_lpcm_frm, noop_frame_info, noop_close,
       nullptr},
      {QV_PT_G711A, "g711a", open_g711a_decoder, decode_voice_frm, noop_frame_info,
       close_voice_decoder, reset_voice_decoder},
      {QV_PT_G711U, "g711u", open_g711u_decoder, decode_voice_frm, noop_frame_info,
       close_voice_decoder, reset_voice_decoder},
      {QV_PT_ADPCMA, "adpcm", open_adpcm_decoder, decode_voice_frm, noop_frame_info,
       close_voice_decoder, reset_voice_decoder},
      {QV_PT_G726, "G726", open_g726_decoder, decode_voice_frm, noop_frame_info,
       close_voice_decoder, reset_voice_decoder},
  }};
  return rows;
}

}  // namespace mpi

extern "C" {

// Encoder and decoder rows are registered separately, so a program can set up one side without the
// other.
qv_err_code qv_mpi_aenc_voice_init(void) {
  return mpi::register_rows(mpi::voice_encoders(), qv_mpi_aenc_register_encoder);
}

qv_err_code qv_mpi_adec_voice_init(void) {
  return mpi::register_rows(mpi::voice_decoders(), qv_mpi_adec_register_decoder);
}

}  // extern "C"
