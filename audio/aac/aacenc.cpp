/*
 * Checks a small encoder configuration, translates it into library parameters and encodes 16-bit
 * PCM one frame at a time. Opening runs the general checks, then those of the chosen format, and
 * only then takes the lock and creates an encoder; the handle is given out after a trial call has
 * made the library take the settings. Each frame call asks the library again how many samples it
 * wants before encoding. Callers open, feed frames and close, in that order. The lock is the only
 * mutable state kept here; the rest lives behind the handle.
 */
#include "audio/aac/qv_aacenc.h"

#include <array>
#include <mutex>

#include "audio/aac/aac_config_table.h"
#include "audio/aac/aac_lib.h"
#include "mpi/diag.h"
#include "platform/safe_mem.h"

namespace {

constexpr const char kVersion[] = "SDK_AUDIO_VERSION_V3.0.7.34 Build Time:[Apr 18 2022, 15:02:53]";

// Every call into the library's encoder, of every channel, runs under this one lock.
std::mutex g_aacenc_mutex;

struct FormatNames {
  const char* name;
  const char* channels_line;  // nChannelsOut, nChannelsIn
  AUDIO_OBJECT_TYPE aot;
};

// Indexed directly by coderFormat, so the rows must stay in the order of qv_aac_type: value 2,
// QV_EAACPLUS, picks the AOT_PS row. A new format needs its row here and a higher upper bound in
// check_common_config_coder_format.
const std::array<FormatNames, 5> kFormats = {{
    {"AACLC", "AACLC nChannelsOut(%d) in not equal to nChannelsIn(%d)\n", AOT_AAC_LC},
    {"EAAC", "EAAC nChannelsOut(%d) is not equal to nChannelsIn(%d)\n", AOT_SBR},
    {"EAACPLUS", "EAACPLUS nChannelsOut(%d) and nChannelsIn(%d) should be 2\n", AOT_PS},
    {"AACLD", "AACLD nChannelsOut(%d) in not equal to nChannelsIn(%d)\n", AOT_ER_AAC_LD},
    {"AACELD", "AACELD nChannelsOut(%d) in not equal to nChannelsIn(%d)\n", AOT_ER_AAC_ELD},
}};

// Indexed by trans_type in the order ADTS, LOAS, LATM; check_common_config keeps the index within
// 0 to 2.
constexpr std::array<TRANSPORT_TYPE, 3> kTransports = {TT_MP4_ADTS, TT_MP4_LOAS, TT_MP4_LATM_MCP1};

int32_t check_common_config_coder_format(const qv_aacenc_config& c) {
  // The unsigned cast turns a negative value into a huge one, so one comparison rejects both ends
  // of the range.
  if (static_cast<uint32_t>(c.coderFormat) > QV_AACELD) {
    QV_DIAG("aacenc coderFormat(%d) invalid\n", c.coderFormat);
    return QV_AACENC_INVALID_CONFIG;
  }
  return QV_AACENC_OK;
}

// Tests the limits that hold for every format and stops at the first failure. It must pass before
// check_format_config and aacenc_set_param, which use coderFormat and trans_type as array indexes
// without testing them.
int32_t check_common_config(const qv_aacenc_config& c) {
  if (static_cast<uint32_t>(c.quality) > 3) {
    QV_DIAG("aacenc quality(%d) invalid\n", c.quality);
    return QV_AACENC_INVALID_CONFIG;
  }
  if (c.bitsPerSample != 16) {
    QV_DIAG("aacenc bitsPerSample(%d) should be 16\n", c.bitsPerSample);
    return QV_AACENC_INVALID_CONFIG;
  }
  if (static_cast<uint32_t>(c.trans_type) > QV_AAC_TRANSPORT_TYPE_LATM) {
    QV_DIAG("invalid trans_type(%d), not in [0, 2]\n", c.trans_type);
    return QV_AACENC_INVALID_CONFIG;
  }
  // The upper limit is half the sample rate, so the two fields have to change together: the
  // default 18000 fits 48000 Hz (limit 24000) but is refused at 32000 Hz (limit 16000).
  if (c.bandWidth != 0 && (c.bandWidth < 1000 || c.bandWidth > c.sampleRate / 2)) {
    QV_DIAG("AAC bandWidth(%d) should be 0, or 1000 ~ %d\n", c.bandWidth, c.sampleRate / 2);
    return QV_AACENC_INVALID_CONFIG;
  }
  if (c.nChannelsIn != 1 && c.nChannelsIn != 2) {
    QV_DIAG("invalid nChannelsIn(%d)\n", c.nChannelsIn);
    return QV_AACENC_INVALID_CONFIG;
  }
  if (c.sampleRate < 8000 || c.sampleRate > 96000) {
    QV_DIAG("invalid sampleRate(%d)\n", c.sampleRate);
    return QV_AACENC_INVALID_CONFIG;
  }
  return check_common_config_coder_format(c);
}

int32_t check_format_config(const qv_aacenc_config& c) {
  const FormatNames& f = kFormats[static_cast<size_t>(c.coderFormat)];
  // AOT_PS input has to be stereo, so equal mono counts are refused for it, while the other
  // formats accept 1/1 as well as 2/2.
  const bool channels_ok = c.coderFormat == QV_EAACPLUS ? c.nChannelsIn == 2 && c.nChannelsOut == 2
                                                        : c.nChannelsOut == c.nChannelsIn;
  if (!channels_ok) {
    // The table's message takes the output count first, then the input count.
    mpi::diag(__func__, __LINE__, f.channels_line, c.nChannelsOut, c.nChannelsIn);
    return QV_AACENC_INVALID_CONFIG;
  }
  // An empty result means that this format has no entry for the rate, even though the rate passed
  // the general 8000 to 96000 check.
  const auto row = aac::rate_row(c.coderFormat, c.sampleRate);
  if (!row) {
    QV_DIAG("%s invalid samplerate(%d)\n", f.name, c.sampleRate);
    return QV_AACENC_INVALID_CONFIG;
  }
  const aac::BitRateRange range = aac::bit_rate_range(*row, c.nChannelsIn);
  if (c.bitRate < range.min || c.bitRate > range.max) {
    QV_DIAG("%s %d Hz bitRate(%d) should be %d ~ %d, recommend %d\n", f.name, c.sampleRate,
            c.bitRate, range.min, range.max, range.recommended);
    return QV_AACENC_INVALID_CONFIG;
  }
  return QV_AACENC_OK;
}

// Hands the settings to the library one by one and stops at the first refusal, which leaves the
// encoder half configured; open_locked therefore closes it on failure.
int32_t aacenc_set_param(HANDLE_AACENCODER enc, const qv_aacenc_config& c) {
  const std::array<std::pair<AACENC_PARAM, UINT>, 6> params = {{
      {AACENC_AOT, static_cast<UINT>(kFormats[static_cast<size_t>(c.coderFormat)].aot)},
      {AACENC_BITRATE, static_cast<UINT>(c.bitRate)},
      {AACENC_SAMPLERATE, static_cast<UINT>(c.sampleRate)},
      {AACENC_CHANNELMODE, c.nChannelsIn == 2 ? MODE_2 : MODE_1},
      {AACENC_TRANSMUX, static_cast<UINT>(kTransports[static_cast<size_t>(c.trans_type)])},
      {AACENC_BANDWIDTH, static_cast<UINT>(c.bandWidth)},
  }};
  for (const auto& [param, value] : params) {
    const AACENC_ERROR err = aacEncoder_SetParam(enc, param, value);
    if (err != AACENC_OK) {
      QV_DIAG("open encoder fail, invalid parameter (0x%x)\n", err);
      return QV_AACENC_INVALID_CONFIG;
    }
  }
  return QV_AACENC_OK;
}

// Runs with the lock already held. The caller's handle is written only after every step has
// succeeded, so a failed open leaves it untouched, and each failure after creation closes the
// encoder so that it does not leak.
int32_t open_locked(HANDLE_AACENCODER* handle_out, const qv_aacenc_config& c) {
  const aacenc_open_param param{c.coderFormat, c.nChannelsIn, c.sampleRate, c.bitRate};
  HANDLE_AACENCODER enc = nullptr;
  AACENC_ERROR err = aaclib::aacEncOpen(&enc, 0, static_cast<UINT>(c.nChannelsIn), &param);
  if (err != AACENC_OK) {
    QV_DIAG("open encoder(0x%x) fail\n", err);
    // The library's own code goes only to the diagnostic; the caller sees the fixed open error.
    return QV_AACENC_OPEN_FAILED;
  }
  if (aacenc_set_param(enc, c) != QV_AACENC_OK) {
    aaclib::aacEncClose(&enc);
    return QV_AACENC_INVALID_CONFIG;
  }
  // With null buffers and arguments the library encodes nothing but initialises itself from the
  // parameters set above. Conflicts between settings that were accepted singly show up here, and
  // aacEncInfo below depends on this step.
  err = aacEncEncode(enc, nullptr, nullptr, nullptr, nullptr);
  if (err != AACENC_OK) {
    aaclib::aacEncClose(&enc);
    QV_DIAG("open encoder(0x%x) fail, try encode error\n", err);
    return err;
  }
  AACENC_InfoStruct info{};
  err = aacEncInfo(enc, &info);
  if (err != AACENC_OK) {
    aaclib::aacEncClose(&enc);
    QV_DIAG("open encoder fail,aacEncInfo (0x%x) fail\n", err);
    return QV_AACENC_INVALID_CONFIG;
  }
  *handle_out = enc;
  return QV_AACENC_OK;
}

// Encodes exactly one frame. No buffer lengths are passed in, so pcm must hold inputChannels x
// frameLength samples and out_buf must have room for QV_AACENC_MAX_OUT_BYTES.
int32_t aacenc_frame_proc(HANDLE_AACENCODER enc, const int16_t* pcm, uint8_t* out_buf,
                          int32_t* out_len, const AACENC_InfoStruct& info) {
  const INT num_in = static_cast<INT>(info.inputChannels * info.frameLength);
  void* in_ptr = const_cast<int16_t*>(pcm);
  // Sizes are in bytes and sample counts are not: 2 channels of 1024 give num_in 2048 and in_size
  // 4096, with 2 bytes per element.
  INT in_id = IN_AUDIO_DATA, in_size = 2 * num_in, in_el = 2;
  void* out_ptr = out_buf;
  INT out_id = OUT_BITSTREAM_DATA, out_size = QV_AACENC_MAX_OUT_BYTES, out_el = 1;
  AACENC_BufDesc in_desc{1, &in_ptr, &in_id, &in_size, &in_el};
  AACENC_BufDesc out_desc{1, &out_ptr, &out_id, &out_size, &out_el};
  AACENC_InArgs in_args{num_in, 0};
  AACENC_OutArgs out_args{};
  const AACENC_ERROR err = aacEncEncode(enc, &in_desc, &out_desc, &in_args, &out_args);
  if (err != AACENC_OK) {
    QV_DIAG("aacEncEncode (0x%x) fail\n", err);
    return err;
  }
  if (out_args.numInSamples != num_in) {
    // The library left samples of this frame untaken: they would be lost behind a success.
    QV_DIAG(
        "numInSamples(0x%x) should be 0x(%x), aacEncInfo inputChannels/frameLength(0x%x/0x%x)\n",
        out_args.numInSamples, num_in, info.inputChannels, info.frameLength);
    return QV_AACENC_INVALID_CONFIG;
  }
  *out_len = out_args.numOutBytes;
  return QV_AACENC_OK;
}

}  // namespace

extern "C" {

int32_t qv_aacenc_get_version(char* buf) {
  if (buf == nullptr) return -1;
  // buf must have room for QV_AAC_VERSION_LEN bytes. The text is 62 characters, so it fits with
  // its terminator; anything beyond 63 would be cut.
  strncpy_s(buf, QV_AAC_VERSION_LEN, kVersion, QV_AAC_VERSION_LEN - 1);
  return 0;
}

// Clearing the whole structure first also zeroes the reserved fields. Null gives -1 here, not
// QV_AACENC_NULL_ARG.
int32_t qv_aacenc_init_default_config(qv_aacenc_config* config) {
  if (config == nullptr) return -1;
  memset_s(config, sizeof *config, 0, sizeof *config);
  config->quality = 1;
  config->coderFormat = QV_AACLC;
  config->bitsPerSample = 16;
  config->sampleRate = 48000;
  config->bitRate = 128000;
  config->nChannelsIn = 2;
  config->nChannelsOut = 2;
  config->bandWidth = 18000;
  config->trans_type = QV_AAC_TRANSPORT_TYPE_ADTS;
  return 0;
}

int32_t qv_aacenc_open(HANDLE_AACENCODER* handle_out, const qv_aacenc_config* config) {
  if (handle_out == nullptr || config == nullptr) return QV_AACENC_NULL_ARG;
  int32_t ret = check_common_config(*config);
  // Runs only after the general checks, because it indexes kFormats with coderFormat.
  if (ret == QV_AACENC_OK) ret = check_format_config(*config);
  if (ret != QV_AACENC_OK) return ret;
  std::lock_guard lock(g_aacenc_mutex);
  return open_locked(handle_out, *config);
}

// Once the arguments pass, *out_len is set to the buffer limit and replaced by the real byte count
// only on success, so after an error it does not describe any output.
int32_t qv_aacenc_frame(HANDLE_AACENCODER handle, const int16_t* pcm, uint8_t* out_buf,
                        int32_t* out_len) {
  if (handle == nullptr || pcm == nullptr || out_buf == nullptr || out_len == nullptr) {
    return QV_AACENC_NULL_ARG;
  }
  *out_len = QV_AACENC_MAX_OUT_BYTES;
  // Held across both the query and the encode, so the frame size read still applies when the
  // samples are handed over. The mutex is not recursive, so the helpers below must not lock it
  // again.
  std::lock_guard lock(g_aacenc_mutex);
  AACENC_InfoStruct info{};
  const AACENC_ERROR err = aacEncInfo(handle, &info);
  if (err != AACENC_OK) {
    QV_DIAG("encoder get aacEncInfo (0x%x) fail\n", err);
    return QV_AACENC_INVALID_CONFIG;
  }
  return aacenc_frame_proc(handle, pcm, out_buf, out_len, info);
}

// The handle arrives by value, so the caller's own copy keeps its old value and must not be used
// again. Null counts as already closed.
int32_t qv_aacenc_close(HANDLE_AACENCODER handle) {
  if (handle == nullptr) return 0;
  std::lock_guard lock(g_aacenc_mutex);
  aaclib::aacEncClose(&handle);
  return 0;
}

int32_t qv_aacenc_register_mod(const sbrenc_module_handle* record) {
  if (record == nullptr) return QV_AACENC_NULL_ARG;
  std::lock_guard lock(g_aacenc_mutex);
  return aacRegisterSbrEncLib(record) == 0 ? QV_AACENC_OK : QV_AACENC_SBR_REFUSED;
}

}  // extern "C"
