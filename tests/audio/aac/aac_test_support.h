// Signals, streams and an independent decoder for the AAC tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "audio/aac/aac_lib.h"
#include "audio/aac/qv_aacdec.h"
#include "audio/aac/qv_aacenc.h"

namespace aactest {

// Interleaved 16-bit tones, one frequency per channel.
inline std::vector<int16_t> tones(int rate, int channels, int samples_per_channel,
                                  const std::vector<double>& freqs, double amplitude = 8000.0) {
  std::vector<int16_t> pcm(static_cast<size_t>(samples_per_channel) * channels);
  for (int i = 0; i < samples_per_channel; ++i) {
    for (int c = 0; c < channels; ++c) {
      const double f = freqs[static_cast<size_t>(c) % freqs.size()];
      pcm[static_cast<size_t>(i) * channels + c] =
          static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * f * i / rate)));
    }
  }
  return pcm;
}

// Interleaved linear sweeps from f0 to f1 over the whole length, one pair per channel: unlike a
// steady tone it lines up with its decoded copy at one delay only.
inline std::vector<int16_t> sweeps(int rate, int channels, int samples_per_channel,
                                   const std::vector<std::pair<double, double>>& ranges,
                                   double amplitude = 8000.0) {
  std::vector<int16_t> pcm(static_cast<size_t>(samples_per_channel) * channels);
  const double length = static_cast<double>(samples_per_channel) / rate;
  for (int i = 0; i < samples_per_channel; ++i) {
    const double t = static_cast<double>(i) / rate;
    for (int c = 0; c < channels; ++c) {
      const auto [f0, f1] = ranges[static_cast<size_t>(c) % ranges.size()];
      const double phase = 2.0 * M_PI * (f0 * t + (f1 - f0) * t * t / (2.0 * length));
      pcm[static_cast<size_t>(i) * channels + c] =
          static_cast<int16_t>(std::lround(amplitude * std::sin(phase)));
    }
  }
  return pcm;
}

struct Stream {
  std::vector<uint8_t> bytes;
  std::vector<size_t> frames;  // size of every encoded frame, in order
  int frame_length = 0;        // samples per channel per frame
};

inline std::vector<uint8_t> frame_bytes(const Stream& s, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) start += s.frames[i];
  return {s.bytes.begin() + static_cast<long>(start),
          s.bytes.begin() + static_cast<long>(start + s.frames[index])};
}

// Encodes whole frames with the library directly (object type, bit rate, rate, channel mode,
// transport), the way the encoder wrapper drives it. Returns an empty stream when it refuses.
inline Stream encode_with_library(const aacenc_open_param& param, AUDIO_OBJECT_TYPE aot,
                                  TRANSPORT_TYPE transport, const std::vector<int16_t>& pcm,
                                  AACENC_ERROR* open_error = nullptr) {
  Stream out;
  HANDLE_AACENCODER enc = nullptr;
  AACENC_ERROR err = aaclib::aacEncOpen(&enc, 0, static_cast<UINT>(param.chn_num), &param);
  if (err == AACENC_OK) err = aacEncoder_SetParam(enc, AACENC_AOT, aot);
  if (err == AACENC_OK) err = aacEncoder_SetParam(enc, AACENC_BITRATE, param.bit_rate);
  if (err == AACENC_OK) err = aacEncoder_SetParam(enc, AACENC_SAMPLERATE, param.sample_rate);
  if (err == AACENC_OK) {
    err = aacEncoder_SetParam(enc, AACENC_CHANNELMODE, param.chn_num == 2 ? MODE_2 : MODE_1);
  }
  if (err == AACENC_OK) err = aacEncoder_SetParam(enc, AACENC_TRANSMUX, transport);
  if (err == AACENC_OK) err = aacEncEncode(enc, nullptr, nullptr, nullptr, nullptr);
  AACENC_InfoStruct info{};
  if (err == AACENC_OK) err = aacEncInfo(enc, &info);
  if (open_error != nullptr) *open_error = err;
  if (err != AACENC_OK) {
    if (enc != nullptr) aaclib::aacEncClose(&enc);
    return out;
  }
  out.frame_length = static_cast<int>(info.frameLength);
  const size_t per_frame = info.frameLength * static_cast<size_t>(param.chn_num);
  for (size_t at = 0; at + per_frame <= pcm.size(); at += per_frame) {
    void* in_ptr = const_cast<int16_t*>(pcm.data() + at);
    INT in_id = IN_AUDIO_DATA, in_size = static_cast<INT>(per_frame * 2), in_el = 2;
    uint8_t buf[8192];
    void* out_ptr = buf;
    INT out_id = OUT_BITSTREAM_DATA, out_size = sizeof buf, out_el = 1;
    AACENC_BufDesc in_desc{1, &in_ptr, &in_id, &in_size, &in_el};
    AACENC_BufDesc out_desc{1, &out_ptr, &out_id, &out_size, &out_el};
    AACENC_InArgs in_args{static_cast<INT>(per_frame), 0};
    AACENC_OutArgs out_args{};
    if (aacEncEncode(enc, &in_desc, &out_desc, &in_args, &out_args) != AACENC_OK) break;
    if (out_args.numOutBytes > 0) {
      out.bytes.insert(out.bytes.end(), buf, buf + out_args.numOutBytes);
      out.frames.push_back(static_cast<size_t>(out_args.numOutBytes));
    }
  }
  aaclib::aacEncClose(&enc);
  return out;
}

struct LibraryDecoded {
  int sample_rate = 0;
  int channels = 0;
  int frame_size = 0;
  size_t samples_per_channel = 0;
  int frames_ok = 0;
};

// Decodes a stream frame by frame with the library's decoder, opened through the changed open.
inline LibraryDecoded decode_with_library(const Stream& s, TRANSPORT_TYPE transport) {
  LibraryDecoded d;
  HANDLE_AACDECODER dec = aaclib::aacDecoder_Open(transport, 1);
  if (dec == nullptr) return d;
  std::vector<INT_PCM> pcm(8192);
  for (size_t i = 0; i < s.frames.size(); ++i) {
    std::vector<uint8_t> frame = frame_bytes(s, i);
    UCHAR* buf = frame.data();
    const UINT size = static_cast<UINT>(frame.size());
    UINT valid = size;
    aacDecoder_Fill(dec, &buf, &size, &valid);
    if (aacDecoder_DecodeFrame(dec, pcm.data(), static_cast<INT>(pcm.size()), 0) != AAC_DEC_OK) {
      continue;
    }
    const CStreamInfo* info = aacDecoder_GetStreamInfo(dec);
    d.sample_rate = info->sampleRate;
    d.channels = info->numChannels;
    d.frame_size = info->frameSize;
    d.samples_per_channel += static_cast<size_t>(info->frameSize);
    ++d.frames_ok;
  }
  aaclib::aacDecoder_Close(dec);
  return d;
}

inline qv_aacenc_config enc_config(int32_t format, int32_t rate, int16_t channels, int32_t bit_rate,
                                   int32_t transport = QV_AAC_TRANSPORT_TYPE_ADTS) {
  qv_aacenc_config c{};
  qv_aacenc_init_default_config(&c);
  c.coderFormat = format;
  c.sampleRate = rate;
  c.nChannelsIn = c.nChannelsOut = channels;
  c.bitRate = bit_rate;
  c.bandWidth = 0;
  c.trans_type = transport;
  return c;
}

// Encodes whole frames with the encoder wrapper; every call's result must be 0.
inline Stream encode_with_wrapper(const qv_aacenc_config& c, const std::vector<int16_t>& pcm) {
  Stream out;
  HANDLE_AACENCODER enc = nullptr;
  if (qv_aacenc_open(&enc, &c) != 0) return out;
  AACENC_InfoStruct info{};
  aacEncInfo(enc, &info);
  out.frame_length = static_cast<int>(info.frameLength);
  const size_t per_frame = info.frameLength * static_cast<size_t>(c.nChannelsIn);
  for (size_t at = 0; at + per_frame <= pcm.size(); at += per_frame) {
    uint8_t buf[QV_AACENC_MAX_OUT_BYTES];
    int32_t len = 0;
    if (qv_aacenc_frame(enc, pcm.data() + at, buf, &len) != 0) break;
    if (len > 0) {
      out.bytes.insert(out.bytes.end(), buf, buf + len);
      out.frames.push_back(static_cast<size_t>(len));
    }
  }
  qv_aacenc_close(enc);
  return out;
}

struct WrapperDecoded {
  std::vector<int32_t> results;           // one per frame call
  std::vector<std::vector<int16_t>> pcm;  // per channel, the frames that decoded
  qv_aacdec_frame_info last{};
};

// Runs the decoder wrapper over a whole buffer the way a decoder channel does: search, decode,
// until no header is left.
inline WrapperDecoded decode_with_wrapper(std::vector<uint8_t> bytes, int32_t trans_type) {
  WrapperDecoded d;
  aacdec_context* ctx = qv_aacdec_init_decoder(trans_type);
  if (ctx == nullptr) return d;
  uint8_t* p = bytes.data();
  int32_t n = static_cast<int32_t>(bytes.size());
  std::vector<int16_t> out(QV_AACDEC_OUT_SAMPLES);
  for (int guard = 0; guard < 10000 && qv_aacdec_find_sync_header(ctx, &p, &n) > 0; ++guard) {
    const int32_t r = qv_aacdec_frame(ctx, &p, &n, out.data());
    d.results.push_back(r);
    if (r != 0) continue;
    qv_aacdec_get_last_frame_info(ctx, &d.last);
    const int channels = d.last.chn_num > 0 ? d.last.chn_num : 1;
    const size_t per_channel = static_cast<size_t>(d.last.samples / channels);
    d.pcm.resize(static_cast<size_t>(channels));
    for (int c = 0; c < channels; ++c) {
      const int16_t* block = out.data() + per_channel * static_cast<size_t>(c);
      d.pcm[static_cast<size_t>(c)].insert(d.pcm[static_cast<size_t>(c)].end(), block,
                                           block + per_channel);
    }
  }
  qv_aacdec_free_decoder(ctx);
  return d;
}

}  // namespace aactest

namespace aactest {

struct StreamModeResult {
  int frames_decoded = 0;
  std::vector<int32_t> failures;  // results of the frame calls that failed
  bool cursor_in_buffer = true;   // every call left the cursor inside the buffered bytes
};

// Feeds bytes to the decoder wrapper the way a stream-mode decoder channel does: a linear buffer
// that the sender appends to in pieces of `chunk` bytes, and after every piece as many
// search-and-decode rounds as succeed; an answer that is not a decoded frame waits for the next
// piece. After the last piece, the rounds go on while they make progress.
inline StreamModeResult decode_in_stream_mode(const std::vector<uint8_t>& stream,
                                              int32_t trans_type, size_t chunk) {
  StreamModeResult r;
  aacdec_context* ctx = qv_aacdec_init_decoder(trans_type);
  if (ctx == nullptr) return r;
  std::vector<uint8_t> buf(stream.size());
  size_t read = 0, filled = 0;
  std::vector<int16_t> out(QV_AACDEC_OUT_SAMPLES);
  auto rounds = [&] {
    bool progress = false;
    for (;;) {
      uint8_t* p = buf.data() + read;
      int32_t n = static_cast<int32_t>(filled - read);
      if (qv_aacdec_find_sync_header(ctx, &p, &n) <= 0) {
        read = static_cast<size_t>(p - buf.data());
        return progress;
      }
      const int32_t ret = qv_aacdec_frame(ctx, &p, &n, out.data());
      const long at = p - buf.data();
      if (at < static_cast<long>(read) || at > static_cast<long>(filled) ||
          static_cast<long>(filled) - at != n) {
        r.cursor_in_buffer = false;
        return false;
      }
      progress = progress || static_cast<size_t>(at) != read;
      read = static_cast<size_t>(at);
      if (ret != 0) {
        r.failures.push_back(ret);
        return progress;
      }
      ++r.frames_decoded;
    }
  };
  while (filled < stream.size()) {
    const size_t piece = std::min(chunk, stream.size() - filled);
    std::memcpy(buf.data() + filled, stream.data() + filled, piece);
    filled += piece;
    rounds();
    if (!r.cursor_in_buffer) break;
  }
  for (int guard = 0; guard < 64 && r.cursor_in_buffer && rounds(); ++guard) {
  }
  qv_aacdec_free_decoder(ctx);
  return r;
}

}  // namespace aactest
