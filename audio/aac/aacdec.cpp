#include "audio/aac/qv_aacdec.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "audio/aac/aac_lib.h"
#include "mpi/diag.h"
#include "platform/safe_mem.h"

namespace {

constexpr const char kVersion[] = "SDK_AUDIO_VERSION_V3.0.7.34 Build Time:[Apr 18 2022, 15:02:53]";
constexpr int32_t kNoHeader = -1;
constexpr int32_t kNoDecoder = -2;
constexpr int32_t kSbrRefused = -16;
constexpr int32_t kMinFrameBytes = 7;
constexpr int32_t kMaxFrameBytes = 1536;
constexpr int32_t kFlushOutSamples = 4096;
// A sync error is worth another try only while more than a header's worth of input is left.
constexpr int32_t kRetryBytes = 6;
// LATM has no sync layer to find an element again: an element that fails on fewer bytes than the
// longest one (with its configuration) may only lack its end, and is presented again whole.
constexpr int32_t kLatmWholeBytes = 2 * kMaxFrameBytes;

// After such a failure the search remembers the bytes it failed on (as a sync length below -1):
// until more arrive there is no element to decode, which the caller takes as a wait for input.
constexpr int32_t latm_partial_mark(int32_t bytes) { return -2 - bytes; }

// Every call that touches a decoder, of every channel, runs under this one lock.
std::mutex g_aacdec_mutex;

bool aacdec_get_transport_type(int32_t trans_type, TRANSPORT_TYPE* out) {
  switch (trans_type) {
    case QV_AAC_TRANSPORT_TYPE_ADTS:
      *out = TT_MP4_ADTS;
      return true;
    case QV_AAC_TRANSPORT_TYPE_LOAS:
      *out = TT_MP4_LOAS;
      return true;
    case QV_AAC_TRANSPORT_TYPE_LATM:
      *out = TT_MP4_LATM_MCP1;
      return true;
    default:
      QV_DIAG("Enter enTranType err(%d)!\n", trans_type);
      return false;
  }
}

bool is_frame_header(const uint8_t* b) {
  const bool adts = b[0] == 0xFF && (b[1] & 0xF0) == 0xF0;
  const bool loas = b[0] == 0x56 && (b[1] & 0xE0) == 0xE0;
  return adts || loas;
}

// The frame length as the decoder's transport reads it, whichever sync word was found.
int32_t frame_length_at(const uint8_t* h, int32_t transport) {
  if (transport == TT_MP4_LOAS) return (((h[1] & 0x1F) << 8) | h[2]) + 3;
  return ((h[3] & 0x03) << 11) | (h[4] << 3) | (h[5] >> 5);
}

int32_t search_header(uint8_t*& p, int32_t& n, int32_t transport) {
  if (p == nullptr || n <= 0) return kNoHeader;
  if (transport == TT_MP4_LATM_MCP1) return n;
  if (n <= 6) return kNoHeader;
  for (;;) {
    int32_t i = 0;
    while (i < n - 1 && !is_frame_header(p + i)) ++i;
    if (i >= n - 1) {
      p += n - 1;
      n = 1;
      return kNoHeader;
    }
    p += i;
    n -= i;
    if (n <= 6) return kNoHeader;
    const int32_t length = frame_length_at(p, transport);
    // A frame that is not all buffered yet is no header for now: the position stays on it, so
    // that it is decoded whole once the rest has arrived.
    if (length >= kMinFrameBytes && length <= kMaxFrameBytes)
      return length <= n ? length : kNoHeader;
    if (n - 1 == 6) return kNoHeader;
    ++p;
    --n;
  }
}

void make_planar(aacdec_context* ctx, int16_t* out, int32_t frame_size) {
  const int32_t n = std::min(frame_size, QV_AACDEC_SCRATCH_SAMPLES);
  for (int32_t k = 0; k < n; ++k) {
    ctx->scratch[k] = out[2 * k + 1];
    out[k] = out[2 * k];
  }
  const errno_t err =
      memcpy_s(out + n, sizeof(int16_t) * static_cast<size_t>(QV_AACDEC_OUT_SAMPLES - n),
               ctx->scratch, sizeof(int16_t) * static_cast<size_t>(n));
  if (err != QV_EOK) QV_DIAG("memcpy_s fail, ret:0x%x.\n", err);
}

void clear_transport_buffer(HANDLE_AACDECODER dec) {
  aacDecoder_SetParam(dec, AAC_TPDEC_CLEAR_BUFFER, 1);
}

// A LATM element that did not decode cleanly from fewer bytes than the longest element takes, or
// whose reading ran past the chunk's end, may only lack its end.
bool latm_element_cut(HANDLE_AACDECODER dec, AAC_DECODER_ERROR err, UINT chunk) {
  if (aaclib::unread_input_bits(dec) < 0) return true;
  return err != AAC_DEC_OK && chunk < static_cast<UINT>(kLatmWholeBytes);
}

// Decodes the frame just filled from `chunk` bytes. `valid` is what the fill did not take; it
// becomes what the caller must present again. Returns 0 only when out holds this frame's PCM.
int32_t decode_filled(aacdec_context* ctx, int16_t* out, UINT chunk, UINT& valid) {
  HANDLE_AACDECODER dec = ctx->decoder;
  AAC_DECODER_ERROR err = aacDecoder_DecodeFrame(dec, out, QV_AACDEC_OUT_SAMPLES, 0);
  while (err == AAC_DEC_TRANSPORT_SYNC_ERROR &&
         aaclib::aacDecoder_GetBytesLeft(dec) > kRetryBytes) {
    err = aacDecoder_DecodeFrame(dec, out, QV_AACDEC_OUT_SAMPLES, 0);
  }
  if (ctx->transport == TT_MP4_LATM_MCP1 && latm_element_cut(dec, err, chunk)) {
    // Without a sync layer the element's start is the only place to decode it from.
    valid = chunk;
    ctx->sync_len = latm_partial_mark(static_cast<int32_t>(chunk));
    return err != AAC_DEC_OK ? err : AAC_DEC_NOT_ENOUGH_BITS;
  }
  if (ctx->transport == TT_MP4_LATM_MCP1) {
    // A packet transport drops its buffer at every fill: what it did not decode is presented
    // again next time.
    UINT left = 0;
    const int32_t ret = aaclib::aacDecoder_TransportBufferLeftBytes(dec, &left);
    if (ret != 0) {
      QV_DIAG("aacDecoder_TransportBufferLeftBytes failed!\n");
      return ret;
    }
    if (left != 0) valid = left;
  } else if (err != AAC_DEC_OK && err != AAC_DEC_NOT_ENOUGH_BITS) {
    clear_transport_buffer(dec);
    valid = 0;
  }
  if (ctx->eos_flag == 1) {
    const AAC_DECODER_ERROR flush =
        aacDecoder_DecodeFrame(dec, out, kFlushOutSamples, AACDEC_FLUSH);
    if (flush != AAC_DEC_OK) {
      QV_DIAG("aacDecoder_DecodeFrame(AACDEC_FLUSH) failed!\n");
      return flush;
    }
    valid = 0;
    clear_transport_buffer(dec);
    ctx->eos_flag = 0;
    err = AAC_DEC_OK;
  }
  // Without a decoded (or concealed) frame, out holds nothing of this frame.
  if (!IS_OUTPUT_VALID(err)) return err;
  const CStreamInfo* info = aacDecoder_GetStreamInfo(dec);
  if (info == nullptr) {
    QV_DIAG("aac_stream_info is null!\n");
    return 0;
  }
  if (info->numChannels == 2) make_planar(ctx, out, info->frameSize);
  return 0;
}

}  // namespace

extern "C" {

int32_t qv_aacdec_get_version(char* buf) {
  if (buf == nullptr) return kNoDecoder;
  strncpy_s(buf, 64, kVersion, 63);
  return 0;
}

aacdec_context* qv_aacdec_init_decoder(int32_t trans_type) {
  TRANSPORT_TYPE transport = TT_UNKNOWN;
  if (!aacdec_get_transport_type(trans_type, &transport)) return nullptr;
  std::lock_guard lock(g_aacdec_mutex);
  auto* ctx = static_cast<aacdec_context*>(std::calloc(1, sizeof(aacdec_context)));
  if (ctx == nullptr) return nullptr;
  ctx->decoder = aaclib::aacDecoder_Open(transport, 1);
  if (ctx->decoder == nullptr) {
    std::free(ctx);
    return nullptr;
  }
  aacDecoder_SetParam(ctx->decoder, AAC_PCM_OUTPUT_CHANNEL_MAPPING, 1);
  aacDecoder_SetParam(ctx->decoder, AAC_PCM_LIMITER_ENABLE, 0);
  aacDecoder_SetParam(ctx->decoder, AAC_PCM_MAX_OUTPUT_CHANNELS, 2);
  ctx->transport = transport;
  ctx->eos_flag = 0;
  ctx->sync_len = 0;
  return ctx;
}

void qv_aacdec_free_decoder(aacdec_context* ctx) {
  if (ctx == nullptr) return;
  std::lock_guard lock(g_aacdec_mutex);
  aaclib::aacDecoder_Close(ctx->decoder);
  std::free(ctx);
}

int32_t qv_aacdec_set_raw_mode(void) {
  QV_DIAG("Reserved API, unused now.\n");
  return -1;
}

int32_t qv_aacdec_find_sync_header(aacdec_context* ctx, uint8_t** in_cursor, int32_t* left_bytes) {
  if (ctx == nullptr || in_cursor == nullptr || left_bytes == nullptr) return kNoDecoder;
  std::lock_guard lock(g_aacdec_mutex);
  if (ctx->transport != TT_MP4_ADTS && ctx->transport != TT_MP4_LATM_MCP1 &&
      ctx->transport != TT_MP4_LOAS) {
    QV_DIAG("Enter enTransportType err(%d)!\n", ctx->transport);
    return kNoHeader;
  }
  uint8_t* p = *in_cursor;
  int32_t n = *left_bytes;
  if (ctx->transport == TT_MP4_LATM_MCP1 && ctx->sync_len == latm_partial_mark(n)) return kNoHeader;
  const int32_t result = search_header(p, n, ctx->transport);
  *in_cursor = p;
  *left_bytes = n;
  ctx->sync_len = result;
  return result;
}

int32_t qv_aacdec_frame(aacdec_context* ctx, uint8_t** in_cursor, int32_t* left_bytes,
                        int16_t* out) {
  if (ctx == nullptr || in_cursor == nullptr || left_bytes == nullptr || out == nullptr) {
    return kNoDecoder;
  }
  if (*in_cursor == nullptr || *left_bytes <= 0) return kNoHeader;
  if (ctx->decoder == nullptr) return kNoDecoder;
  std::lock_guard lock(g_aacdec_mutex);
  if (ctx->sync_len < 0) return kNoHeader;
  const int32_t chunk = std::min(ctx->sync_len, *left_bytes);
  const int32_t rest = *left_bytes - chunk;
  UCHAR* buf = *in_cursor;
  const UINT size = static_cast<UINT>(chunk);
  UINT valid = size;
  int32_t result = aacDecoder_Fill(ctx->decoder, &buf, &size, &valid);
  if (result == AAC_DEC_OK) result = decode_filled(ctx, out, size, valid);
  // What is presented again lies within the chunk, whatever the library's counts say.
  valid = std::min(valid, size);
  *in_cursor += chunk - static_cast<int32_t>(valid);
  *left_bytes = static_cast<int32_t>(valid) + rest;
  return result;
}

int32_t qv_aacdec_set_eos_flag(aacdec_context* ctx, int32_t flag) {
  if (ctx == nullptr) return kNoDecoder;
  std::lock_guard lock(g_aacdec_mutex);
  ctx->eos_flag = flag;
  return 0;
}

int32_t qv_aacdec_get_last_frame_info(aacdec_context* ctx, qv_aacdec_frame_info* info) {
  if (ctx == nullptr || info == nullptr) return kNoDecoder;
  std::lock_guard lock(g_aacdec_mutex);
  memset_s(info, sizeof *info, 0, sizeof *info);
  if (ctx->decoder == nullptr) return kNoDecoder;
  const CStreamInfo* stream = aacDecoder_GetStreamInfo(ctx->decoder);
  if (stream == nullptr) return kNoDecoder;
  info->chn_num = stream->numChannels;
  info->samples = stream->numChannels * stream->frameSize;
  info->sample_rate = stream->sampleRate;
  info->aac_sample_rate = stream->aacSampleRate;
  info->profile = stream->profile;
  info->bit_rate = stream->bitRate;
  info->bits_per_sample = 16;
  return 0;
}

int32_t qv_aacdec_flush_codec(aacdec_context* ctx) {
  if (ctx == nullptr) return kNoDecoder;
  std::lock_guard lock(g_aacdec_mutex);
  if (ctx->decoder == nullptr) return kNoDecoder;
  // A flush that did not happen is reported: the caller would otherwise feed a stale buffer.
  return aacDecoder_SetParam(ctx->decoder, AAC_TPDEC_CLEAR_BUFFER, 1);
}

int32_t qv_aacdec_register_mod(const sbrdec_module_handle* record) {
  if (record == nullptr) return kNoDecoder;
  std::lock_guard lock(g_aacdec_mutex);
  return aacRegisterSbrDecLib(record) == 0 ? 0 : kSbrRefused;
}

}  // extern "C"
