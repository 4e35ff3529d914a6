// AAC as a row of the audio encoder and decoder registries. The rows reach the AAC wrappers only
// through two process-wide function tables, filled when AAC is installed and cleared when it is
// removed, so a row outliving its install reports the missing function instead of calling it.
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "audio/aac/aac_adapter.h"
#include "audio/aac/aac_config_table.h"
#include "audio/aac/qv_aacdec.h"
#include "audio/aac/qv_aacenc.h"
#include "mpi/export.h"
#include "platform/safe_mem.h"
#include "qv_adec.h"
#include "qv_aenc.h"

extern "C" {

// The entries stay null until wz_mpi_aenc_aac_init fills them, and null is what call_entry takes
// for a missing function. Zeroing the whole struct is therefore all that removal needs.
struct aac_enc_lib {
  int32_t use_count;
  void* lib;
  int32_t (*get_version)(char*);
  int32_t (*init_default_config)(qv_aacenc_config*);
  int32_t (*open)(HANDLE_AACENCODER*, const qv_aacenc_config*);
  int32_t (*frame)(HANDLE_AACENCODER, const int16_t*, uint8_t*, int32_t*);
  int32_t (*close)(HANDLE_AACENCODER);
};

// Works like the encoder table, except that free_decoder returns nothing and set_raw_mode takes no
// arguments, so neither fits the common forwarding macro further down.
struct aac_dec_lib {
  int32_t use_count;
  void* lib;
  int32_t (*get_version)(char*);
  aacdec_context* (*init_decoder)(int32_t);
  void (*free_decoder)(aacdec_context*);
  int32_t (*set_raw_mode)(void);
  int32_t (*find_sync_header)(aacdec_context*, uint8_t**, int32_t*);
  int32_t (*frame)(aacdec_context*, uint8_t**, int32_t*, int16_t*);
  int32_t (*get_last_frame_info)(aacdec_context*, qv_aacdec_frame_info*);
  int32_t (*set_eos_flag)(aacdec_context*, int32_t);
  int32_t (*flush_codec)(aacdec_context*);
};

// Static storage starts both tables zeroed, so a call made before any install finds null entries
// and is reported instead of jumping through garbage.
aac_enc_lib aac_enc_lib_table;
aac_dec_lib aac_dec_lib_table;

}  // extern "C"

namespace {

constexpr int32_t kAacPayload = 37;
constexpr qv_err_code kEncIllegal = QV_DEF_ERR(QV_MOD_ID_AENC, QV_ERR_ILLEGAL_PARAM);
constexpr qv_err_code kEncNull = QV_DEF_ERR(QV_MOD_ID_AENC, QV_ERR_NULL_PTR);
// The answer given when a table entry is null; kDecMissing does the same on the decoder side.
constexpr qv_err_code kEncMissing = QV_DEF_ERR(QV_MOD_ID_AENC, QV_ERR_NOT_SUPPORT);
constexpr qv_err_code kEncMemFail = QV_DEF_ERR(QV_MOD_ID_AENC, QV_ERR_NOT_PERM);
constexpr qv_err_code kEncNoMem = QV_DEF_ERR(QV_MOD_ID_AENC, QV_ERR_NOMEM);
constexpr qv_err_code kDecMissing = QV_DEF_ERR(QV_MOD_ID_ADEC, QV_ERR_NOT_SUPPORT);
constexpr qv_err_code kDecMemFail = QV_DEF_ERR(QV_MOD_ID_ADEC, QV_ERR_NOT_PERM);
constexpr qv_err_code kDecNoMem = QV_DEF_ERR(QV_MOD_ID_ADEC, QV_ERR_NOMEM);
// Covers more than a failed creation: decoding also returns it when the last frame's info cannot
// be read or gives an unexpected sample count.
constexpr qv_err_code kDecNoDecoder = QV_DEF_ERR(QV_MOD_ID_ADEC, QV_ERR_AUDIO_HANDLE);
constexpr qv_err_code kDecNeedMore = QV_DEF_ERR(QV_MOD_ID_ADEC, QV_ERR_AUDIO_PROCESS);
// What the encoder channel takes for "this frame produced no output".
constexpr int32_t kEncNoOutput = static_cast<int32_t>(0xFCFCFCFCu);
// The largest value aac::frame_samples returns. It sizes the stack buffer in encode_aac_frm, so a
// format with longer frames needs this raised too.
constexpr int32_t kMaxFrameSamples = 2048;

// Each handle stays -1 until its registration succeeds, and deinit hands it back to the registry
// to unregister the row.
int32_t aac_aenc_handle = -1;
int32_t aac_adec_handle = -1;
// Set to 1 once the SBR module has been registered with the codec. Deinit leaves the flags alone,
// so a second install in the same process skips that registration.
int32_t aac_sbr_enc_registered = 0;
int32_t aac_sbr_dec_registered = 0;

void info(const char* func, int line, const char* text) {
  std::printf("[func]:%s [line]:%d [info]:%s\n", func, line, text);
}
#define AAC_INFO(text) info(__func__, __LINE__, text)

// The attribute lets the compiler check each format string against its arguments. It sits on a
// separate declaration because GCC does not accept it in this position on a definition.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::vprintf(fmt, args);
  va_end(args);
}

void ret_line(const char* func, int line, int32_t ret) {
  std::printf("[func]:%s [line]:%d ret:0x%x.#########\n", func, line, static_cast<unsigned>(ret));
}

// Calls a table entry, or reports it missing and answers `missing`.
template <class Fn, class... Args>
auto call_entry(Fn fn, const char* func, int line, decltype(fn(std::declval<Args>()...)) missing,
                Args... args) {
  // The type of `missing` is taken from the entry's own return type, so both return paths agree.
  // An entry returning void cannot go through here, since a parameter cannot be void.
  if (fn == nullptr) {
    info(func, line, "call aac function fail!\n");
    return missing;
  }
  return fn(args...);
}

// Indexes the array with no range check, so type must be one of the five formats.
// aenc_aac_check_config refuses other values before check_channels or check_rates can reach this.
const char* type_name(int32_t type) {
  static const char* const names[] = {"QV_AACLC", "QV_EAAC", "QV_EAACPLUS", "QV_AACLD",
                                      "QV_AACELD"};
  return names[type];
}

// Catches what the later configuration check cannot see. A QV_EAACPLUS request with sound mode 0
// would be turned into two channels by open_check_and_init, and the transport check there tests
// only the range, not the pairing with the low-delay formats.
int32_t check_attr(const qv_aenc_attr_aac& attr) {
  const char* func = "aenc_check_aac_attr";
  if (attr.bit_width != QV_AUDIO_BIT_WIDTH_16) {
    info(func, __LINE__, "invalid bitwidth for AAC encoder");
    return kEncIllegal;
  }
  // The unsigned cast turns a negative sound mode into a huge number, so one comparison leaves
  // only 0 and 1.
  if (static_cast<uint32_t>(attr.sound_mode) > 1 ||
      (attr.type == QV_EAACPLUS && attr.sound_mode == 0)) {
    info(func, __LINE__, "invalid sound mode for AAC encoder");
    return kEncIllegal;
  }
  if ((attr.type == QV_AACLD || attr.type == QV_AACELD) &&
      attr.trans_type == QV_AAC_TRANSPORT_TYPE_ADTS) {
    info(func, __LINE__, "QV_AACLD or QV_AACELD not support QV_AAC_TRANSPORT_TYPE_ADTS");
    return kEncIllegal;
  }
  return 0;
}

// Needs a valid coderFormat, because the failure message looks up its name. QV_EAACPLUS must have
// two channels on both sides; the other formats only need equal counts.
int32_t check_channels(const qv_aacenc_config& c) {
  if (c.coderFormat == QV_EAACPLUS) {
    if (c.nChannelsIn == 2 && c.nChannelsOut == 2) return 0;
    say("QV_EAACPLUS num_channels_out(%d) and num_channels_in(%d) should be 2\n", c.nChannelsOut,
        c.nChannelsIn);
    return kEncIllegal;
  }
  if (c.nChannelsOut == c.nChannelsIn) return 0;
  const char* verb = c.coderFormat == QV_EAAC ? "is" : "in";
  say("%s num_channels_out(%d) %s not equal to num_channels_in(%d)\n", type_name(c.coderFormat),
      c.nChannelsOut, verb, c.nChannelsIn);
  return kEncIllegal;
}

// Finds the table row for the exact format and sample rate, then the bit-rate range for the input
// channel count. QV_AACLC at 44100 Hz accepts 300000 in stereo (48000 to 320000) but refuses it in
// mono, where the limit is 265000. Both ends of a range are accepted.
int32_t check_rates(const qv_aacenc_config& c) {
  auto row = aac::rate_row(c.coderFormat, c.sampleRate);
  if (!row) {
    say("%s invalid samplerate(%d)\n", type_name(c.coderFormat), c.sampleRate);
    return kEncIllegal;
  }
  aac::BitRateRange range = aac::bit_rate_range(*row, c.nChannelsIn);
  // allowed() is tested first because an empty range is 0 to 0 and would otherwise let a bit rate
  // of 0 through.
  if (range.allowed() && c.bitRate >= range.min && c.bitRate <= range.max) return 0;
  const char* prefix = c.coderFormat == QV_AACELD ? "AACELD" : type_name(c.coderFormat);
  say("%s %d Hz bit_rate(%d) should be %d ~ %d, recommed %d\n", prefix, c.sampleRate, c.bitRate,
      range.min, range.max, range.recommended);
  return kEncIllegal;
}

// Turns the caller's attributes into an encoder configuration in four steps: check the attributes,
// load the codec's defaults, overwrite them with the requested values, then check the result as a
// whole.
int32_t open_check_and_init(const qv_aenc_attr_aac& attr, qv_aacenc_config& config) {
  if (int32_t ret = check_attr(attr); ret != 0) return ret;
  const char* func = "open_aac_encoder_check_and_init";
  // Must come before the assignments below, so that the requested values win over the defaults.
  int32_t ret = call_entry(aac_enc_lib_table.init_default_config, func, __LINE__,
                           static_cast<int32_t>(kEncMissing), &config);
  if (ret != 0) {
    ret_line(func, __LINE__, ret);
    return ret;
  }
  // Fixed here rather than taken from the attributes; the configuration check accepts 0 to 3.
  config.quality = 1;
  config.coderFormat = attr.type;
  // The width is an enumeration value, not a bit count: a value of 1 gives 8 << 1 = 16, the only
  // result the configuration check accepts.
  config.bitsPerSample = static_cast<int16_t>(8 << attr.bit_width);
  config.sampleRate = attr.sample_rate;
  config.bitRate = attr.bit_rate;
  // Input and output get the same count, which check_channels requires. QV_EAACPLUS is two
  // channels by definition here, and check_attr has already refused sound mode 0 for it.
  int16_t channels = (attr.sound_mode == 1 || attr.type == QV_EAACPLUS) ? 2 : 1;
  config.nChannelsIn = config.nChannelsOut = channels;
  config.bandWidth = attr.band_width;
  config.trans_type = attr.trans_type;
  // The precise reason has been printed by the check itself; the caller sees kEncIllegal whichever
  // rule failed.
  if (aenc_aac_check_config(&config) != 0) {
    ret_line(func, __LINE__, kEncIllegal);
    return kEncIllegal;
  }
  return 0;
}

// Keeps its own copy of the attributes, so each frame is checked against the settings the encoder
// was opened with and the caller's struct need not outlive the open call.
struct aenc_aac_context {
  HANDLE_AACENCODER handle;
  qv_aenc_attr_aac attr;
};

// trans_type is remembered so that a reset can create a new decoder for the same transport.
// decoder is null after a failed reset, which the users of this struct have to expect.
struct adec_aac_context {
  aacdec_context* decoder;
  int32_t trans_type;
};

// On success the caller owns the context and gives it back through close_aac_encoder. encoder_out
// is written only as the last step, so a failed open leaves it untouched.
int32_t open_aac_encoder(const void* attr_in, void** encoder_out, uint32_t /*kernel_encoding*/) {
  if (attr_in == nullptr || encoder_out == nullptr) return -1;
  const auto& attr = *static_cast<const qv_aenc_attr_aac*>(attr_in);
  qv_aacenc_config config{};
  // Checking before allocating means a refused configuration has nothing to release.
  if (int32_t ret = open_check_and_init(attr, config); ret != 0) return ret;
  auto* ctx = static_cast<aenc_aac_context*>(std::malloc(sizeof(aenc_aac_context)));
  if (ctx == nullptr) {
    AAC_INFO("no memory");
    return kEncNoMem;
  }
  if (errno_t e = memset_s(ctx, sizeof *ctx, 0, sizeof *ctx); e != QV_EOK) {
    std::free(ctx);
    std::printf("[func]:%s [line]:%d memset_s fail, ret:0x%x.#########\n", __func__, __LINE__,
                static_cast<unsigned>(e));
    return kEncMemFail;
  }
  int32_t ret =
      call_entry(aac_enc_lib_table.open, __func__, __LINE__, static_cast<int32_t>(kEncMissing),
                 &ctx->handle, static_cast<const qv_aacenc_config*>(&config));
  // Also reached when the open entry is missing. No encoder was handed over, so only the context
  // is freed and close is not called.
  if (ret != 0) {
    std::free(ctx);
    ret_line(__func__, __LINE__, ret);
    return ret;
  }
  // The encoder is already open at this point, so a failed copy must close it before the context
  // holding its handle is freed.
  if (errno_t e = memcpy_s(&ctx->attr, sizeof ctx->attr, &attr, sizeof attr); e != QV_EOK) {
    call_entry(aac_enc_lib_table.close, __func__, __LINE__, 0, ctx->handle);
    std::free(ctx);
    std::printf("[func]:%s [line]:%d memcpy_s ret:0x%x.#########\n", __func__, __LINE__,
                static_cast<unsigned>(e));
    return kEncMemFail;
  }
  *encoder_out = ctx;
  return 0;
}

// Refuses what the frame cannot safely give: only 16-bit samples are copied, and every block the
// sound mode uses must be there.
int32_t check_frame(const aenc_aac_context& ctx, const qv_audio_frame& frame) {
  const char* func = "encode_frm_check_and_init";
  // Only one direction is refused: a stereo encoder needs a stereo frame, while a mono encoder may
  // be given a stereo one and then reads just its first block.
  if (ctx.attr.sound_mode == QV_AUDIO_SOUND_MODE_STEREO &&
      frame.snd_mode != QV_AUDIO_SOUND_MODE_STEREO) {
    info(func, __LINE__, "AAC encode receive a frame which not match its soundmode");
    return kEncIllegal;
  }
  // Zero is how frame_samples answers for a format it does not know.
  int32_t samples = aac::frame_samples(ctx.attr.type);
  if (samples == 0) {
    info(func, __LINE__, "invalid AAC coder type");
    return kEncIllegal;
  }
  if (frame.bit_width != QV_AUDIO_BIT_WIDTH_16) {
    info(func, __LINE__, "invalid bitwidth for AAC encoder");
    return kEncIllegal;
  }
  // len counts the bytes of one channel block, and bit_width + 1 is the size of a sample. With
  // 16-bit samples a len of 2048 gives 2048 / 2 = 1024, the count a QV_AACLC frame must have. A
  // short or long frame is refused, not padded or split.
  auto pt_nums = static_cast<int32_t>(frame.len / static_cast<uint32_t>(frame.bit_width + 1));
  if (pt_nums != samples) {
    std::printf("[func]:%s [line]:%d [info]:invalid pt_nums%d for aac_type:%d\n", func, __LINE__,
                pt_nums, ctx.attr.type);
    return kEncIllegal;
  }
  // The second block is looked at only for a stereo encoder, since a mono encode never reads it.
  if (frame.virt_addr[0] == nullptr ||
      (ctx.attr.sound_mode == QV_AUDIO_SOUND_MODE_STEREO && frame.virt_addr[1] == nullptr)) {
    info(func, __LINE__, "frame block is null");
    return kEncNull;
  }
  return 0;
}

// Checks the frame, gathers its samples into one buffer in the order the encoder reads them, and
// encodes. No capacity is passed for out; the row announces the largest frame as max_frame_len,
// and the caller has to size the buffer by it.
int32_t encode_aac_frm(void* encoder, const qv_audio_frame* frame, uint8_t* out,
                       uint32_t* out_len) {
  if (encoder == nullptr || frame == nullptr || out == nullptr || out_len == nullptr) return -1;
  auto& ctx = *static_cast<aenc_aac_context*>(encoder);
  if (int32_t ret = check_frame(ctx, *frame); ret != 0) return ret;
  auto samples = static_cast<size_t>(aac::frame_samples(ctx.attr.type));
  // Room for two channels of the longest frame, 4096 samples. check_frame has already held the
  // frame to its format's length, so the loop below cannot run past the end.
  int16_t pcm[kMaxFrameSamples * 2];
  const auto* left = static_cast<const int16_t*>(frame->virt_addr[0]);
  if (ctx.attr.sound_mode == QV_AUDIO_SOUND_MODE_STEREO) {
    const auto* right = static_cast<const int16_t*>(frame->virt_addr[1]);
    // The frame keeps each channel in its own block, while the encoder is given them interleaved:
    // left[0], right[0], left[1], right[1]. For 1024 samples per channel this fills pcm[0] to
    // pcm[2047].
    for (size_t i = 0; i < samples; ++i) {
      pcm[2 * i] = left[i];
      pcm[2 * i + 1] = right[i];
    }
  } else {
    memcpy_s(pcm, sizeof pcm, left, samples * sizeof(int16_t));
  }
  int32_t len = 0;
  int32_t ret =
      call_entry(aac_enc_lib_table.frame, __func__, __LINE__, static_cast<int32_t>(kEncMissing),
                 ctx.handle, static_cast<const int16_t*>(pcm), out, &len);
  // The encoder's own code is passed on, and out_len keeps its previous value.
  if (ret != 0) {
    AAC_INFO("AAC encode failed");
    return ret;
  }
  *out_len = static_cast<uint32_t>(len);
  // A successful call that yields no bytes is told apart from a finished frame by a non-zero code,
  // so a caller must not treat this one as a failure. out_len has been set to 0 by then.
  return len == 0 ? kEncNoOutput : 0;
}

// The context is freed whatever the table's close answers, so the pointer must not be used again
// after this call.
int32_t close_aac_encoder(void* encoder) {
  if (encoder == nullptr) return -1;
  auto* ctx = static_cast<aenc_aac_context*>(encoder);
  call_entry(aac_enc_lib_table.close, __func__, __LINE__, 0, ctx->handle);
  std::free(ctx);
  return 0;
}

// Mirrors the encoder's open: decoder_out is written only on success, and the context then belongs
// to the caller until close_aac_decoder.
int32_t open_aac_decoder(const void* attr, void** decoder_out) {
  if (attr == nullptr || decoder_out == nullptr) return -1;
  auto* ctx = static_cast<adec_aac_context*>(std::malloc(sizeof(adec_aac_context)));
  if (ctx == nullptr) {
    AAC_INFO("no memory");
    return kDecNoMem;
  }
  if (memset_s(ctx, sizeof *ctx, 0, sizeof *ctx) != QV_EOK) {
    std::free(ctx);
    AAC_INFO("memset_s fail");
    return kDecMemFail;
  }
  const auto& aac_attr = *static_cast<const qv_adec_attr_aac*>(attr);
  // A missing entry and a codec that refuses to create a decoder both come back as null, so one
  // test below handles the two cases.
  ctx->decoder = call_entry(aac_dec_lib_table.init_decoder, __func__, __LINE__,
                            static_cast<aacdec_context*>(nullptr), aac_attr.trans_type);
  if (ctx->decoder == nullptr) {
    std::free(ctx);
    AAC_INFO("aac_init_decoder failed");
    return kDecNoDecoder;
  }
  // The decoder exists by now, so a failure here has to release it first and the context second.
  if (memcpy_s(&ctx->trans_type, sizeof ctx->trans_type, &aac_attr.trans_type,
               sizeof aac_attr.trans_type) != QV_EOK) {
    aac_free_decoder_adp(ctx->decoder);
    std::free(ctx);
    AAC_INFO("memcpy_s failed");
    return kDecMemFail;
  }
  *decoder_out = ctx;
  return 0;
}

// Finds the next sync header, decodes one frame, then asks the codec what it produced to work out
// the length and channel count. in and left are handed on by address, so the codec can move them
// past what it has used. chn_cnt is set to 1 before any decoding, while chn_len is written only on
// success.
int32_t decode_aac_frm(void* decoder, uint8_t** in, int32_t* left, int16_t* out, uint32_t* chn_len,
                       uint32_t* chn_cnt) {
  if (decoder == nullptr || in == nullptr || left == nullptr || out == nullptr ||
      chn_len == nullptr || chn_cnt == nullptr)
    return -1;
  *chn_cnt = 1;
  auto& ctx = *static_cast<adec_aac_context*>(decoder);
  // A decoder lost to a failed reset must not pass for a stream still waiting for input.
  if (ctx.decoder == nullptr) {
    AAC_INFO("aac decoder not created");
    return kDecNoDecoder;
  }
  int32_t ret = call_entry(aac_dec_lib_table.find_sync_header, __func__, __LINE__,
                           static_cast<int32_t>(-1), ctx.decoder, in, left);
  // Kept apart from real decoding errors: kDecNeedMore tells the caller that the input so far
  // holds no frame start.
  if (ret < 0) {
    AAC_INFO("AAC decoder can't find sync header");
    return kDecNeedMore;
  }
  ret = call_entry(aac_dec_lib_table.frame, __func__, __LINE__, static_cast<int32_t>(kDecMissing),
                   ctx.decoder, in, left, out);
  if (ret != 0) {
    std::printf("aac decoder failed!, ret:0x%x\n", static_cast<unsigned>(ret));
    return ret;
  }
  qv_aacdec_frame_info frame_info{};
  if (call_entry(aac_dec_lib_table.get_last_frame_info, __func__, __LINE__,
                 static_cast<int32_t>(kDecMissing), ctx.decoder, &frame_info) != 0) {
    AAC_INFO("aac get last frame info failed!");
    return kDecNoDecoder;
  }
  // A reported channel count of 0 is taken as mono, which also keeps the division below from
  // dividing by zero.
  int32_t channels = frame_info.chn_num == 0 ? 1 : frame_info.chn_num;
  // The codec reports samples summed over the channels, and the caller is given bytes per channel.
  // A stereo frame reporting 2048 samples gives 2048 / 2 = 1024, hence a chn_len of 1024 * 2 =
  // 2048 bytes.
  int32_t samples = frame_info.samples / channels;
  // These are the three frame lengths aac::frame_samples knows; another length means the reported
  // info does not describe a usable frame.
  if (samples != 2048 && samples != 1024 && samples != 512) {
    AAC_INFO("aac decoder failed!");
    return kDecNoDecoder;
  }
  *chn_cnt = static_cast<uint32_t>(channels);
  *chn_len = static_cast<uint32_t>(samples) * 2;
  return 0;
}

// info_out must point to a qv_aac_frame_info, which the untyped registry signature cannot enforce.
// The channel count is passed on as reported, without the 0-to-1 correction that decoding applies.
int32_t get_aac_frm_info(void* decoder, void* info_out) {
  if (decoder == nullptr || info_out == nullptr) return -1;
  auto& ctx = *static_cast<adec_aac_context*>(decoder);
  qv_aacdec_frame_info frame_info{};
  int32_t ret = call_entry(aac_dec_lib_table.get_last_frame_info, __func__, __LINE__,
                           static_cast<int32_t>(kDecMissing), ctx.decoder, &frame_info);
  // A missing function keeps its own code, while the codec's failures are all turned into
  // kDecNoDecoder.
  if (ret == static_cast<int32_t>(kDecMissing)) return ret;
  if (ret != 0) {
    std::printf("aac_get_last_frame_info failed with ret = %d!\n", ret);
    return kDecNoDecoder;
  }
  auto& out = *static_cast<qv_aac_frame_info*>(info_out);
  out.sample_rate = frame_info.sample_rate;
  out.bit_rate = frame_info.bit_rate;
  out.profile = frame_info.profile;
  out.reserved[0] = frame_info.reserved[0];
  out.reserved[1] = frame_info.reserved[1];
  out.chn_num = frame_info.chn_num;
  return 0;
}

int32_t close_aac_decoder(void* decoder) {
  if (decoder == nullptr) return -1;
  auto* ctx = static_cast<adec_aac_context*>(decoder);
  // Null after a failed reset, in which case only the context is left to free.
  if (ctx->decoder != nullptr) {
    aac_free_decoder_adp(ctx->decoder);
  }
  std::free(ctx);
  return 0;
}

// Replaces the decoder with a new one for the remembered transport, so no stream state carries
// over. The context pointer the caller holds stays valid.
int32_t reset_aac_decoder(void* decoder) {
  if (decoder == nullptr) return -1;
  auto& ctx = *static_cast<adec_aac_context*>(decoder);
  if (ctx.decoder != nullptr) {
    aac_free_decoder_adp(ctx.decoder);
  }
  // Assigned even when creation fails, so the pointer just freed never remains in the context. The
  // context is then without a decoder: decoding reports that, another reset may try again, and
  // close still works.
  ctx.decoder = call_entry(aac_dec_lib_table.init_decoder, __func__, __LINE__,
                           static_cast<aacdec_context*>(nullptr), ctx.trans_type);
  if (ctx.decoder == nullptr) {
    AAC_INFO("aac_reset_decoder failed");
    return kDecNoDecoder;
  }
  return 0;
}

template <class Table>
void deinit_lib(Table& table, const char* fail_text) {
  // The guard keeps the count from going below zero. A count of 2 drops to 1 and the entries stay
  // in place; a count of 1 or 0 goes on to clear the table.
  if (table.use_count != 0) --table.use_count;
  if (table.use_count != 0) return;
  if (memset_s(&table, sizeof table, 0, sizeof table) != QV_EOK) std::printf("%s", fail_text);
}

}  // namespace

namespace aac {

// The result is that of writing the name, so a negative value means the row must not be
// registered.
int fill_encoder_row(qv_aenc_encoder& row) {
  row.type = kAacPayload;
  row.max_frame_len = QV_AACENC_MAX_OUT_BYTES;
  row.open_encoder = open_aac_encoder;
  row.encode_frm = encode_aac_frm;
  row.close_encoder = close_aac_encoder;
  // The count leaves one byte of the name field for the terminating zero.
  return snprintf_s(row.name, sizeof row.name, sizeof row.name - 1, "%s", "aac");
}

// Unlike the encoder's row, this one also offers frame information and a reset.
int fill_decoder_row(qv_adec_decoder& row) {
  row.type = kAacPayload;
  row.open_decoder = open_aac_decoder;
  row.decode_frm = decode_aac_frm;
  row.get_frame_info = get_aac_frm_info;
  row.close_decoder = close_aac_decoder;
  row.reset_decoder = reset_aac_decoder;
  return snprintf_s(row.name, sizeof row.name, sizeof row.name - 1, "%s", "aac");
}

}  // namespace aac

extern "C" {

// Prints the first broken rule and stops there. The order matters: the format is checked before
// anything that looks up its name or its row in the rate table.
int32_t aenc_aac_check_config(const qv_aacenc_config* config) {
  if (config == nullptr) {
    AAC_INFO("config is null");
    return kEncNull;
  }
  const qv_aacenc_config& c = *config;
  // The unsigned cast also rejects negative values; quality and trans_type below are tested the
  // same way.
  if (static_cast<uint32_t>(c.coderFormat) > QV_AACELD) {
    say("aacenc coder_format(%d) invalid\n", c.coderFormat);
    return kEncIllegal;
  }
  if (static_cast<uint32_t>(c.quality) > 3) {
    say("aacenc quality(%d) invalid\n", c.quality);
    return kEncIllegal;
  }
  if (c.bitsPerSample != 16) {
    say("aacenc bits_per_sample(%d) should be 16\n", c.bitsPerSample);
    return kEncIllegal;
  }
  if (static_cast<uint32_t>(c.trans_type) > QV_AAC_TRANSPORT_TYPE_LATM) {
    say("invalid trans_type(%d), not in [0, 2]\n", c.trans_type);
    return kEncIllegal;
  }
  // 0 is accepted as it stands; any other value must lie between 1000 and half the sample rate, so
  // 44100 Hz allows up to 22050.
  if (c.bandWidth != 0 && (c.bandWidth < 1000 || c.bandWidth > c.sampleRate / 2)) {
    say("AAC band_width(%d) should be 0, or 1000 ~ %d\n", c.bandWidth, c.sampleRate / 2);
    return kEncIllegal;
  }
  // Channels come before rates because the bit-rate range is chosen by channel count. A mono
  // QV_EAACPLUS request is thus refused for its channels, not for a rate range that is empty.
  if (int32_t ret = check_channels(c); ret != 0) return ret;
  return check_rates(c);
}

void aac_deinit_enc_lib(void) { deinit_lib(aac_enc_lib_table, "memset_s aenc fun fail!\n"); }
void aac_deinit_dec_lib(void) { deinit_lib(aac_dec_lib_table, "memset_s adec lib fail!\n"); }

// Defines an exported function that passes its arguments to one table entry. `params` keeps its
// parentheses, so the commas inside do not split it, and #name makes the log show the exported
// function's name.
#define AAC_FORWARD(ret_type, name, table, entry, missing, params, args) \
  ret_type name params { return call_entry(table.entry, #name, __LINE__, missing, args); }
// Lets several call arguments travel as one macro argument; without it the commas in a list such
// as handle, config would be read as extra arguments to AAC_FORWARD.
#define AAC_ARGS(...) __VA_ARGS__

AAC_FORWARD(int32_t, aacenc_get_version_adp, aac_enc_lib_table, get_version,
            static_cast<int32_t>(kEncMissing), (char* buf), buf)
AAC_FORWARD(int32_t, aac_init_default_config_adp, aac_enc_lib_table, init_default_config,
            static_cast<int32_t>(kEncMissing), (qv_aacenc_config * config), config)
AAC_FORWARD(int32_t, aac_encoder_open_adp, aac_enc_lib_table, open,
            static_cast<int32_t>(kEncMissing),
            (HANDLE_AACENCODER * handle, const qv_aacenc_config* config), AAC_ARGS(handle, config))
AAC_FORWARD(int32_t, aac_encoder_frame_adp, aac_enc_lib_table, frame,
            static_cast<int32_t>(kEncMissing),
            (HANDLE_AACENCODER handle, const int16_t* pcm, uint8_t* out, int32_t* len),
            AAC_ARGS(handle, pcm, out, len))
void aac_encoder_close_adp(HANDLE_AACENCODER handle) {
  call_entry(aac_enc_lib_table.close, __func__, __LINE__, 0, handle);
}
AAC_FORWARD(int32_t, aacdec_get_version_adp, aac_dec_lib_table, get_version,
            static_cast<int32_t>(kDecMissing), (char* buf), buf)
AAC_FORWARD(aacdec_context*, aac_init_decoder_adp, aac_dec_lib_table, init_decoder,
            static_cast<aacdec_context*>(nullptr), (int32_t trans_type), trans_type)
void aac_free_decoder_adp(aacdec_context* ctx) {
  // Written out by hand because the entry returns void, so call_entry could not be given a
  // fallback value. With no entry the decoder is left as it is.
  if (aac_dec_lib_table.free_decoder == nullptr) {
    info(__func__, __LINE__, "call aac function fail!\n");
    return;
  }
  aac_dec_lib_table.free_decoder(ctx);
}
int32_t aac_set_raw_mode_adp(void) {
  // Also by hand: with no arguments to forward, AAC_FORWARD would leave a stray comma at the end
  // of the call.
  if (aac_dec_lib_table.set_raw_mode == nullptr) {
    info(__func__, __LINE__, "call aac function fail!\n");
    return kDecMissing;
  }
  return aac_dec_lib_table.set_raw_mode();
}
AAC_FORWARD(int32_t, aac_decode_find_sync_header_adp, aac_dec_lib_table, find_sync_header,
            static_cast<int32_t>(kDecMissing), (aacdec_context * ctx, uint8_t** in, int32_t* left),
            AAC_ARGS(ctx, in, left))
AAC_FORWARD(int32_t, aac_decode_frame_adp, aac_dec_lib_table, frame,
            static_cast<int32_t>(kDecMissing),
            (aacdec_context * ctx, uint8_t** in, int32_t* left, int16_t* out),
            AAC_ARGS(ctx, in, left, out))
AAC_FORWARD(int32_t, aac_get_last_frame_info_adp, aac_dec_lib_table, get_last_frame_info,
            static_cast<int32_t>(kDecMissing), (aacdec_context * ctx, qv_aacdec_frame_info* fi),
            AAC_ARGS(ctx, fi))
AAC_FORWARD(int32_t, aac_decoder_set_eos_flag_adp, aac_dec_lib_table, set_eos_flag,
            static_cast<int32_t>(kDecMissing), (aacdec_context * ctx, int32_t flag),
            AAC_ARGS(ctx, flag))
AAC_FORWARD(int32_t, aac_flush_codec_adp, aac_dec_lib_table, flush_codec,
            static_cast<int32_t>(kDecMissing), (aacdec_context * ctx), ctx)

int32_t audio_dlpath(void) { return 0; }

// lib_out is overwritten even when loading fails, and then holds null.
int32_t audio_dlopen(void** lib_out, const char* path) {
  if (lib_out == nullptr || path == nullptr) return -1;
  *lib_out = dlopen(path, RTLD_LAZY);
  if (*lib_out == nullptr) {
    std::printf("dlopen %s failed!\n", path);
    return -1;
  }
  return 0;
}

int32_t audio_dlsym(void** sym_out, void* lib, const char* name) {
  if (lib == nullptr) {
    std::printf("LibHandle is empty!");
    return -1;
  }
  if (sym_out == nullptr || name == nullptr) return -1;
  *sym_out = dlsym(lib, name);
  // A symbol whose value is null counts as a failure. dlerror can return null in that case, so an
  // empty text is printed in its place.
  if (*sym_out == nullptr) {
    const char* why = dlerror();
    std::printf("dlsym %s fail, error msg is %s!\n", name, why != nullptr ? why : "");
    return -1;
  }
  return 0;
}

int32_t audio_dlclose(void* lib) {
  if (lib == nullptr) {
    std::printf("LibHandle is empty!");
    return -1;
  }
  dlclose(lib);
  return 0;
}

// Fills the table before registering the row, because the registry may call the row's functions as
// soon as it has them. Each step that fails returns at once, so the row is registered only after
// the SBR module is in place.
qv_err_code wz_mpi_aenc_aac_init(void) {
  aac_enc_lib_table.get_version = qv_aacenc_get_version;
  aac_enc_lib_table.init_default_config = qv_aacenc_init_default_config;
  aac_enc_lib_table.open = qv_aacenc_open;
  aac_enc_lib_table.frame = qv_aacenc_frame;
  aac_enc_lib_table.close = qv_aacenc_close;
  if (aac_sbr_enc_registered != 1) {
    if (qv_aacenc_register_mod(qv_aac_sbrenc_get_handle()) != 0) {
      info("aac_init_sbr_enc_lib", __LINE__, "init sbr_enc lib fail!\n");
      return QV_DEF_ERR(QV_MOD_ID_AENC, QV_ERR_NOT_SUPPORT);
    }
    aac_sbr_enc_registered = 1;
  }
  qv_aenc_encoder row{};
  if (int n = aac::fill_encoder_row(row); n < 0) {
    AAC_INFO("get encoder name failed");
    return n;
  }
  // A local handle is used so that a failed registration leaves the stored one from an earlier
  // install unchanged.
  int32_t handle = -1;
  qv_err_code ret = qv_mpi_aenc_register_encoder(&handle, &row);
  if (ret == QV_SUCCESS) aac_aenc_handle = handle;
  return ret;
}

// Follows the same order as the encoder's install, with its own table, SBR flag and handle.
qv_err_code wz_mpi_adec_aac_init(void) {
  aac_dec_lib_table.get_version = qv_aacdec_get_version;
  aac_dec_lib_table.init_decoder = qv_aacdec_init_decoder;
  aac_dec_lib_table.free_decoder = qv_aacdec_free_decoder;
  aac_dec_lib_table.set_raw_mode = qv_aacdec_set_raw_mode;
  aac_dec_lib_table.find_sync_header = qv_aacdec_find_sync_header;
  aac_dec_lib_table.frame = qv_aacdec_frame;
  aac_dec_lib_table.get_last_frame_info = qv_aacdec_get_last_frame_info;
  aac_dec_lib_table.set_eos_flag = qv_aacdec_set_eos_flag;
  aac_dec_lib_table.flush_codec = qv_aacdec_flush_codec;
  if (aac_sbr_dec_registered != 1) {
    if (qv_aacdec_register_mod(qv_aac_sbrdec_get_handle()) != 0) {
      info("aac_init_sbr_dec_lib", __LINE__, "init sbr_dec lib fail!\n");
      return QV_DEF_ERR(QV_MOD_ID_ADEC, QV_ERR_NOT_SUPPORT);
    }
    aac_sbr_dec_registered = 1;
  }
  qv_adec_decoder row{};
  if (int n = aac::fill_decoder_row(row); n < 0) {
    AAC_INFO("get decoder name failed");
    return n;
  }
  int32_t handle = -1;
  qv_err_code ret = qv_mpi_adec_register_decoder(&handle, &row);
  if (ret == QV_SUCCESS) aac_adec_handle = handle;
  return ret;
}

// Unregisters first and clears the table only if that succeeded. While the registry still holds
// the row, its functions keep their entries.
qv_err_code wz_mpi_aenc_aac_deinit(void) {
  qv_err_code ret = qv_mpi_aenc_unregister_encoder(aac_aenc_handle);
  if (ret == QV_SUCCESS) aac_deinit_enc_lib();
  return ret;
}

// The same order holds for the decoder: a refused unregister leaves the table filled and returns
// the registry's code.
qv_err_code wz_mpi_adec_aac_deinit(void) {
  qv_err_code ret = qv_mpi_adec_unregister_decoder(aac_adec_handle);
  if (ret == QV_SUCCESS) aac_deinit_dec_lib();
  return ret;
}

}  // extern "C"
