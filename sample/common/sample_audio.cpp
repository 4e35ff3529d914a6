// The application's audio entry points: the registration of the enhancement modules, the audio
// road of demonstration 0 (capture, AAC encoding, UDP and playback through the decoder) with
// its stop, and the further audio scenarios of the sample library.
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "qv_resample.h"
#include "qv_vqe_hpf.h"
#include "sample/common/sample_comm_audio.h"
#include "vocis/aec/vqe_aec.h"
#include "vocis/agc/vqe_agc.h"
#include "vocis/anr/vqe_anr.h"
#include "vocis/eq/vqe_eq.h"
#include "vocis/record/vqe_record.h"

extern "C" {

// Handed to the output start together with the resample flag. sample_audio_ai_hdmi_ao sets it to
// 16000, and sample_audio_ai_aenc puts 96001 back.
int32_t g_sample_ao_resample_rate = 96001;
int32_t g_sample_ext_resample_rate = 96001;
// The capture and encoding road reads this at its start and again at its stop, so it has to keep
// its value in between.
int32_t g_sample_ao_resample_flag = 0;
// 1 makes connect_ai_aenc use a thread for each channel, and other values use the bind. Connecting
// and disconnecting each read it anew, so a change in between would undo the wrong kind of
// connection.
int32_t g_sample_ai_aenc_by_thread = 0;
// The external resampler's functions, filled before the resample thread is created and emptied
// after it is destroyed.
sample_audio_res_fun g_sample_res_fun = {};
// Filled by sample_audio_ai_vqe_process_ao, which passes its address on in the input's start
// configuration; being global, it outlives that call.
qv_ai_talk_vqe_attr g_ai_vqe_talk_attr = {};
qv_ai_record_vqe_attr g_ai_vqe_record_attr = {};

}  // extern "C"

namespace {

constexpr size_t kFileNameLen = 128;
constexpr int32_t kAiDev = 0;
constexpr int32_t kAoDev = 0;

// What the demonstration's audio road left running, for its stop.
struct AiAencRoad {
  // Set only once every stage has started, so the stop never works on a half-built road.
  bool running = false;
  // Channels of the audio devices. chns below counts the encoder and decoder channels, which is
  // this number shifted right by the sound mode.
  uint32_t chn_cnt = 0;
  uint32_t chns = 0;
  qv_aio_attr attr{};
};
AiAencRoad g_road;

// Results are printed as unsigned hex, so -1 appears as 0xffffffff. The caller supplies step and
// line, which lets a shared helper report under the name of the operation it serves.
void report(int32_t ret, const char* step, int line) {
  std::printf("ret = %#x, fuc:%s, line:%d\n", static_cast<unsigned>(ret), step, line);
  std::fflush(stdout);
}

void print_info(const char* func, int line, const char* info) {
  std::printf("[func]:%s [line]:%d [info]:%s\n", func, line, info);
  std::fflush(stdout);
}

// Settings shared by the scenarios are fixed here: 16-bit samples, work mode 0 and a shared clock.
// Rate and points together give the length of a frame: 1024 points last 64 ms at 16000 Hz and
// about 21.3 ms at 48000 Hz.
qv_aio_attr device_attr(int32_t rate, int32_t snd_mode, uint32_t points, uint32_t chn_cnt,
                        uint32_t i2s_type, uint32_t frame_num) {
  qv_aio_attr attr{};
  attr.sample_rate = rate;
  attr.bit_width = QV_AUDIO_BIT_WIDTH_16;
  attr.work_mode = 0;
  attr.snd_mode = snd_mode;
  attr.expand_flag = 0;
  attr.frame_num = frame_num;
  attr.point_num_per_frame = points;
  attr.chn_cnt = chn_cnt;
  attr.clk_share = 1;
  attr.i2s_type = i2s_type;
  return attr;
}

// Formats "audio_chn%d.%s" style names; null (with its line) when the name is empty or does
// not fit.
bool file_name(char (&name)[kFileNameLen], const char* func, const char* kind, const char* fmt,
               int32_t chn, const char* suffix) {
  char text[64];
  // The suffix is passed only when there is one. The format must agree: "audio_chn%d.%s" needs it,
  // "res_chn%d.pcm" takes the channel alone.
  const int n = suffix != nullptr ? std::snprintf(name, sizeof name, fmt, chn, suffix)
                                  : std::snprintf(name, sizeof name, fmt, chn);
  // The negative case has to come first, because the cast to size_t further down would turn -1
  // into a huge length and report the wrong reason.
  if (n < 0) {
    std::snprintf(text, sizeof text, "get %s file name failed", kind);
  } else if (n == 0) {
    // snprintf returns the length the whole name needs, without its terminator. 127 characters
    // therefore still fit in the 128 bytes, while a result of 128 means the name was cut.
    std::snprintf(text, sizeof text, "%s file name is NULL", kind);
  } else if (static_cast<size_t>(n) >= sizeof name) {
    std::snprintf(text, sizeof text, "%s file name extra long", kind);
  } else {
    return true;
  }
  print_info(func, __LINE__, text);
  return false;
}

// "w+" in the working directory, without following a link someone left under that name.
FILE* create_file(const char* name) {
  // O_TRUNC empties a file left by an earlier run. O_NOFOLLOW makes the open fail when the name is
  // a symbolic link, and O_CLOEXEC keeps the descriptor out of programs started later.
  const int fd = open(name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "w+");
  // fdopen takes over the descriptor only when it succeeds; after a failure it would leak unless
  // closed here.
  if (file == nullptr) close(fd);
  return file;
}

// kind_line serves as the printf format with the name as its only argument, so it must contain
// exactly one %s. The caller owns the returned file.
FILE* open_created(const char* func, const char* name, const char* kind_line) {
  FILE* file = create_file(name);
  if (file == nullptr) {
    SAMPLE_PRT_AS(func, "%s: open file %s failed\n", func, name);
    return nullptr;
  }
  std::printf(kind_line, name);
  std::fflush(stdout);
  return file;
}

// Reads two characters, not two lines: a letter followed by ENTER is already enough. At end of
// input getchar returns at once, so the scenario then goes straight on to its stop.
void wait_for_enter() {
  std::printf("\nplease press twice ENTER to exit this sample");
  std::fflush(stdout);
  std::getchar();
  std::getchar();
}

// vqe is 1 when the input was started with enhancement attributes and 0 otherwise. The result is
// both printed and returned, so that callers can weigh it against an earlier failure.
int32_t stop_ai_reported(uint32_t chn_cnt, int32_t vqe) {
  const int32_t ret = sample_comm_audio_stop_ai(kAiDev, chn_cnt, g_sample_ao_resample_flag, vqe);
  if (ret != 0) report(ret, "sample_audio_ai_aenc", 1013);
  return ret;
}

// After a failed step the input is stopped; the answer is the stop's failure, or else the
// step's own (a stopped input does not make the failed road a success).
int32_t stop_ai_after(int32_t failure, uint32_t chn_cnt) {
  const int32_t ret = stop_ai_reported(chn_cnt, 0);
  return ret != 0 ? ret : failure;
}

// A channel that fails to stop is reported and the loop goes on, so the later channels still get
// their stop.
void destroy_adecs(uint32_t chns) {
  for (uint32_t i = 0; i < chns; ++i) {
    const int32_t ret = sample_comm_audio_stop_adec(static_cast<int32_t>(i));
    if (ret != 0) report(ret, "sample_audio_ai_aenc_inner", 945);
  }
}

// The output stops before the decoders bound to it. Failures are only printed, because callers are
// already undoing a road and keep their own result.
void stop_ao_and_adecs(uint32_t chn_cnt, uint32_t chns) {
  const int32_t ret = sample_comm_audio_stop_ao(kAoDev, chn_cnt, g_sample_ao_resample_flag);
  if (ret != 0) report(ret, "sample_audio_ai_aenc_inner", 937);
  destroy_adecs(chns);
}

// Input channel i to encoder channel i, by the kernel bind or by an input thread.
int32_t connect_ai_aenc(int32_t i, bool on) {
  if (g_sample_ai_aenc_by_thread == 1) {
    return on ? sample_comm_audio_creat_trd_ai_aenc(kAiDev, i, i)
              : sample_comm_audio_destory_trd_ai(kAiDev, i);
  }
  return on ? sample_comm_audio_aenc_bind_ai(kAiDev, i, i)
            : sample_comm_audio_aenc_unbind_ai(kAiDev, i, i);
}

// All channels get connected or none stay so: if channel 2 fails, channels 0 and 1 are
// disconnected again and the failed call's code is returned.
int32_t sample_audio_aenc_bind_ai(uint32_t chns) {
  for (uint32_t i = 0; i < chns; ++i) {
    const auto chn = static_cast<int32_t>(i);
    const int32_t ret = connect_ai_aenc(chn, true);
    if (ret != 0) {
      report(ret, __func__, 747);
      for (int32_t j = 0; j < chn; ++j) connect_ai_aenc(j, false);
      return ret;
    }
    std::printf("ai(%d,%d) bind to aenc_chn:%d ok!\n", kAiDev, chn, chn);
    std::fflush(stdout);
  }
  return 0;
}

// A null step silences the reports. Undo paths use this when the failure that brought them here
// has already been printed.
void destroy_aenc_threads(uint32_t count, const char* step, int line) {
  for (uint32_t j = 0; j < count; ++j) {
    const int32_t ret = sample_comm_audio_destory_trd_aenc_adec(static_cast<int32_t>(j));
    if (ret != 0 && step != nullptr) report(ret, step, line);
  }
}

// The encoder file and encoder-output thread of every channel.
int32_t sample_audio_adec_bind_aenc(uint32_t chns) {
  for (uint32_t i = 0; i < chns; ++i) {
    const auto chn = static_cast<int32_t>(i);
    FILE* file = sample_audio_open_aenc_file(chn, sample_audio_payload_suffix(QV_PT_AAC));
    if (file == nullptr) {
      report(-1, __func__, 807);
      // Channel i has no thread yet, so exactly the i threads before it are destroyed.
      destroy_aenc_threads(i, nullptr, 0);
      return -1;
    }
    const int32_t ret = sample_comm_audio_creat_trd_aenc_adec(chn, chn, file);
    if (ret != 0) {
      report(ret, __func__, 816);
      // No thread took the file, so it is closed here. Once a thread has been created, this
      // function no longer touches its file.
      std::fclose(file);
      destroy_aenc_threads(i, nullptr, 0);
      return ret;
    }
  }
  return 0;
}

// Undoes more than its own work. A failure unbinds the earlier channels and also destroys the
// encoder-output threads that sample_audio_adec_bind_aenc created for all channels, which leaves
// the caller only the output and the decoders to stop.
int32_t sample_audio_ao_bind_adec(uint32_t chns) {
  for (uint32_t i = 0; i < chns; ++i) {
    const auto chn = static_cast<int32_t>(i);
    const int32_t ret = sample_comm_audio_ao_bind_adec(kAoDev, chn, chn);
    if (ret != 0) {
      report(ret, __func__, 856);
      for (int32_t j = 0; j < chn; ++j) sample_comm_audio_ao_unbind_adec(kAoDev, j, j);
      destroy_aenc_threads(chns, "sample_audio_adec_unbind_aenc", 839);
      return ret;
    }
    std::printf("bind adec:%d to ao(%d,%d) ok \n", chn, kAoDev, chn);
    std::fflush(stdout);
  }
  return 0;
}

// Decoder, output, the encoder-output threads and the decoder-to-output binds; a failure stops
// what this stage started.
int32_t sample_audio_ai_aenc_inner(uint32_t chn_cnt, uint32_t chns, qv_aio_attr* attr) {
  // Decoders and output come up first, so that the threads and binds made afterwards find both
  // ends in place.
  int32_t ret = sample_comm_audio_start_adec(chns, QV_PT_AAC);
  if (ret != 0) {
    report(ret, __func__, 899);
    return ret;
  }
  ret = sample_comm_audio_start_ao(kAoDev, chn_cnt, attr, g_sample_ao_resample_rate,
                                   g_sample_ao_resample_flag);
  if (ret != 0) {
    report(ret, __func__, 906);
    destroy_adecs(chns);
    return ret;
  }
  ret = sample_audio_adec_bind_aenc(chns);
  if (ret == 0) ret = sample_audio_ao_bind_adec(chns);
  // Whichever of the two steps failed, it has already removed the threads and binds, so what
  // remains is the output and the decoders.
  if (ret != 0) stop_ao_and_adecs(chn_cnt, chns);
  return ret;
}

// Encoder channels and the input-to-encoder connections, undone after a failure of the stage
// that follows them.
void stop_aenc_stage(uint32_t chns) {
  // The inputs are disconnected before the encoder channels they feed are stopped.
  for (uint32_t i = 0; i < chns; ++i) connect_ai_aenc(static_cast<int32_t>(i), false);
  const int32_t ret = sample_comm_audio_stop_aenc(chns);
  if (ret != 0) report(ret, "sample_audio_ai_aenc", 1007);
}

// Input device 0 and an output device, the codec chip set up for the input's attributes; the
// output takes the input's attributes unless it is given its own.
int32_t start_ai_ao(const char* func, qv_aio_attr& attr, const sample_ai_start_cfg& cfg,
                    int32_t ao_dev = kAoDev, qv_aio_attr* ao_attr = nullptr) {
  // Only the HDMI scenario passes attributes of its own; elsewhere input and output share one set.
  qv_aio_attr& out_attr = ao_attr != nullptr ? *ao_attr : attr;
  int32_t ret = sample_comm_audio_start_ai(kAiDev, attr.chn_cnt, &attr, &cfg, ao_dev);
  if (ret != 0) {
    report(ret, func, __LINE__);
    return ret;
  }
  ret = sample_comm_audio_start_ao(ao_dev, out_attr.chn_cnt, &out_attr, g_sample_ao_resample_rate,
                                   g_sample_ao_resample_flag);
  // The codec is set up last. If that fails, the output is stopped here and control falls through
  // to the report and the input stop, which also serve a failed output start.
  if (ret == 0) {
    ret = sample_comm_audio_cfg_acodec(&attr);
    if (ret == 0) return 0;
    sample_comm_audio_stop_ao(ao_dev, out_attr.chn_cnt, g_sample_ao_resample_flag);
  }
  report(ret, func, __LINE__);
  // The last argument repeats whether the input was started with enhancement attributes, so that
  // start and stop agree.
  sample_comm_audio_stop_ai(kAiDev, attr.chn_cnt, 0, cfg.vqe_attr != nullptr ? 1 : 0);
  return ret;
}

// Works on kAoDev only, which is why the HDMI scenario stops its output itself. vqe must be 1 if
// the start configuration carried enhancement attributes.
void stop_ai_ao(const qv_aio_attr& attr, int32_t vqe) {
  sample_comm_audio_stop_ao(kAoDev, attr.chn_cnt, g_sample_ao_resample_flag);
  sample_comm_audio_stop_ai(kAiDev, attr.chn_cnt, 0, vqe);
}

}  // namespace

extern "C" {

// The strings are literals and must not be freed. An unlisted payload gets "data", so the result
// is never null and file_name takes its form with a suffix.
const char* sample_audio_payload_suffix(int32_t payload) {
  switch (payload) {
    case QV_PT_G711A:
      return "g711a";
    case QV_PT_G711U:
      return "g711u";
    case QV_PT_G726:
      return "g726";
    case QV_PT_LPCM:
      return "pcm";
    case QV_PT_AAC:
      return "aac";
    case QV_PT_ADPCMA:
      return "adpcm";
    default:
      return "data";
  }
}

// The handles go in through one structure, zeroed first so that a field not set here stays zero.
// Any failure comes back as -1, and the actual code is only printed.
int32_t sample_audio_register_vqe_module(void) {
  qv_audio_vqe_register_cfg cfg{};
  cfg.record = qv_vqe_record_get_handle();
  cfg.resample = qv_vqe_resample_get_handle();
  cfg.hpf = qv_vqe_hpf_get_handle();
  cfg.aec = qv_vqe_aec_get_handle();
  cfg.agc = qv_vqe_agc_get_handle();
  cfg.anr = qv_vqe_anr_get_handle();
  cfg.eq = qv_vqe_eq_get_handle();
  const qv_err_code ret = wz_mpi_audio_register_vqe_mod(&cfg);
  if (ret != 0) {
    SAMPLE_PRT("%s: register vqe module fail with ret = %d!\n", __func__, ret);
    return -1;
  }
  return 0;
}

// Channel 0 with suffix "aac" gives audio_chn0.aac, replacing an earlier recording of that name.
// The caller owns the file, and null covers both a bad name and a failed open.
FILE* sample_audio_open_aenc_file(int32_t aenc_chn, const char* suffix) {
  char name[kFileNameLen];
  if (!file_name(name, __func__, "aenc", "audio_chn%d.%s", aenc_chn, suffix)) return nullptr;
  return open_created(__func__, name, "open stream file:\"%s\" for aenc ok\n");
}

// Builds the same name as sample_audio_open_aenc_file, so for AAC on channel 0 it opens the
// audio_chn0.aac that the encoding road writes.
FILE* sample_audio_open_adec_file(int32_t adec_chn, int32_t payload) {
  char name[kFileNameLen];
  if (!file_name(name, __func__, "adec", "audio_chn%d.%s", adec_chn,
                 sample_audio_payload_suffix(payload))) {
    return nullptr;
  }
  char path[PATH_MAX];
  // realpath needs a buffer of PATH_MAX bytes and fails for a name that does not exist, so a
  // missing recording already ends here and not at fopen.
  if (realpath(name, path) == nullptr) {
    print_info(__func__, __LINE__, "adec file name realpath fail");
    return nullptr;
  }
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) {
    SAMPLE_PRT("%s: open file %s failed\n", __func__, path);
    return nullptr;
  }
  std::printf("open stream file:\"%s\" for adec ok\n", path);
  std::fflush(stdout);
  return file;
}

// Builds the road in stages: input, codec, encoder, input-to-encoder connections, then decoder and
// output. Each failure undoes the stages before it, the input last. On success everything keeps
// running after the return, until sample_audio_ai_aenc_stop.
int32_t sample_audio_ai_aenc(void) {
  // Other scenarios leave their own values in these globals, such as the rate 16000 and flag 1 of
  // the HDMI one, so they are reset before the first stage reads them.
  g_sample_ao_resample_rate = 96001;
  g_sample_ext_resample_rate = 96001;
  g_sample_ao_resample_flag = 0;
  qv_aio_attr attr = device_attr(48000, QV_AUDIO_SOUND_MODE_STEREO, 1024, 2, 2, 3);
  sample_ai_start_cfg cfg{96001, 0, nullptr, SAMPLE_AUDIO_VQE_NONE};
  const uint32_t chn_cnt = attr.chn_cnt;

  int32_t ret = sample_comm_audio_start_ai(kAiDev, chn_cnt, &attr, &cfg, -1);
  if (ret != 0) {
    report(ret, __func__, 973);
    return ret;
  }
  ret = sample_comm_audio_cfg_acodec(&attr);
  if (ret != 0) {
    report(ret, __func__, 980);
    return stop_ai_after(ret, chn_cnt);
  }
  // The shift makes the channel count depend on the sound mode's numeric value: with 2 device
  // channels, a mode value of 1 gives one encoder channel and a value of 0 gives two.
  const uint32_t chns = chn_cnt >> attr.snd_mode;
  ret = sample_comm_audio_start_aenc(chns, &attr, QV_PT_AAC);
  if (ret != 0) {
    report(ret, __func__, 988);
    return stop_ai_after(ret, chn_cnt);
  }
  ret = sample_audio_aenc_bind_ai(chns);
  if (ret != 0) {
    // sample_audio_aenc_bind_ai has already disconnected its channels, so only the encoder is
    // stopped here. stop_aenc_stage would disconnect them a second time.
    const int32_t destroyed = sample_comm_audio_stop_aenc(chns);
    if (destroyed != 0) report(destroyed, __func__, 1007);
    return stop_ai_after(ret, chn_cnt);
  }
  ret = sample_audio_ai_aenc_inner(chn_cnt, chns, &attr);
  if (ret != 0) {
    // Nothing of the road may keep running when it reports a failure.
    stop_aenc_stage(chns);
    return stop_ai_after(ret, chn_cnt);
  }
  // Recorded last, when nothing can fail any more. The stop takes its channel counts from here.
  g_road = {true, chn_cnt, chns, attr};
  return 0;
}

// Takes the road down from its far end back to the input. Calling it without a running road is
// harmless and returns 0.
int32_t sample_audio_ai_aenc_stop(void) {
  if (!g_road.running) return 0;
  // Cleared before the stops, so a second call does nothing even if one of them fails.
  g_road.running = false;
  // The threads between encoder and decoder go first, while both of their ends still exist.
  destroy_aenc_threads(g_road.chns, "sample_audio_adec_unbind_aenc", 839);
  for (uint32_t i = 0; i < g_road.chns; ++i) {
    const auto chn = static_cast<int32_t>(i);
    sample_comm_audio_ao_unbind_adec(kAoDev, chn, chn);
  }
  stop_ao_and_adecs(g_road.chn_cnt, g_road.chns);
  stop_aenc_stage(g_road.chns);
  // Only the input's stop decides the result; failures of the output, decoder and encoder stops
  // before it are just printed.
  return stop_ai_reported(g_road.chn_cnt, 0);
}

// The AAC encoder and decoder are initialised before the road starts, because it opens its encoder
// and decoder channels with the AAC payload.
int32_t audio_init(void) {
  wz_mpi_aenc_aac_init();
  wz_mpi_adec_aac_init();
  return sample_audio_ai_aenc();
}

// Ends only the AAC encoder and decoder and returns the decoder's result. A running road is ended
// separately, by sample_audio_ai_aenc_stop.
int32_t audio_uninit(void) {
  wz_mpi_aenc_aac_deinit();
  return wz_mpi_adec_aac_deinit();
}

// Binds the decoder to the output before the file thread starts feeding it. Each failure removes
// the bind again; on success the thread and the bind stay, and the caller must remove both.
int32_t sample_audio_adec_ao_inner(int32_t ao_dev, int32_t ao_chn, int32_t adec_chn) {
  int32_t ret = sample_comm_audio_ao_bind_adec(ao_dev, ao_chn, adec_chn);
  if (ret != 0) {
    report(ret, __func__, __LINE__);
    return ret;
  }
  FILE* file = sample_audio_open_adec_file(adec_chn, QV_PT_AAC);
  if (file == nullptr) {
    report(-1, __func__, __LINE__);
    sample_comm_audio_ao_unbind_adec(ao_dev, ao_chn, adec_chn);
    return -1;
  }
  ret = sample_comm_audio_creat_trd_file_adec(adec_chn, file);
  if (ret != 0) {
    report(ret, __func__, __LINE__);
    // The thread was not created, so the file still belongs to this function.
    std::fclose(file);
    sample_comm_audio_ao_unbind_adec(ao_dev, ao_chn, adec_chn);
    return ret;
  }
  std::printf("bind adec:%d to ao(%d,%d) ok \n", adec_chn, ao_dev, ao_chn);
  std::fflush(stdout);
  return 0;
}

int32_t sample_audio_adec_ao(void) {
  qv_aio_attr attr = device_attr(16000, QV_AUDIO_SOUND_MODE_MONO, 1024, 1, 2, 30);
  int32_t ret = sample_comm_audio_start_adec(1, QV_PT_AAC);
  if (ret != 0) {
    report(ret, __func__, __LINE__);
    return ret;
  }
  ret = sample_comm_audio_start_ao(kAoDev, attr.chn_cnt, &attr, g_sample_ao_resample_rate,
                                   g_sample_ao_resample_flag);
  if (ret == 0) ret = sample_comm_audio_cfg_acodec(&attr);
  // Each step runs only if the one before it succeeded, so ret holds the first failure.
  if (ret == 0) ret = sample_audio_adec_ao_inner(kAoDev, 0, 0);
  if (ret != 0) {
    report(ret, __func__, __LINE__);
  } else {
    wait_for_enter();
    // The thread feeding the decoder ends before the decoder is unbound from the output and
    // stopped.
    sample_comm_audio_destory_trd_file_adec(0);
    sample_comm_audio_ao_unbind_adec(kAoDev, 0, 0);
  }
  // Success and failure both pass through these stops. Their results are not stored, so ret still
  // tells how the scenario itself went.
  sample_comm_audio_stop_ao(kAoDev, attr.chn_cnt, g_sample_ao_resample_flag);
  sample_comm_audio_stop_adec(0);
  return ret;
}

int32_t sample_audio_deinit_ext_res_fun(void) {
  g_sample_res_fun = {};
  return 0;
}

// Captures at 16000 Hz and has a thread resample to 24000 Hz into res_chn0.pcm. A frame of 480
// points lasts 30 ms, which corresponds to 720 points at the higher rate.
int32_t sample_audio_ai_to_ext_resample(void) {
  g_sample_ext_resample_rate = 24000;
  qv_aio_attr attr = device_attr(16000, QV_AUDIO_SOUND_MODE_MONO, 480, 1, 2, 30);
  sample_ai_start_cfg cfg{24000, 0, nullptr, SAMPLE_AUDIO_VQE_NONE};
  int32_t ret = sample_comm_audio_start_ai(kAiDev, attr.chn_cnt, &attr, &cfg, -1);
  if (ret != 0) {
    report(ret, __func__, __LINE__);
    return ret;
  }
  ret = sample_comm_audio_cfg_acodec(&attr);
  FILE* file = nullptr;
  if (ret == 0) {
    // The table is filled before the resample thread is created, so the thread never starts with
    // an empty one.
    g_sample_res_fun = {nullptr, qv_resample_create, qv_resample_process, qv_resample_destroy,
                        qv_resample_get_max_output_num};
    char name[kFileNameLen];
    if (file_name(name, __func__, "res", "res_chn%d.pcm", 0, nullptr)) {
      file = open_created(__func__, name, "open stream file:\"%s\" for resample ok\n");
    }
    // A name that does not fit and a file that does not open both leave file null and become -1
    // here.
    ret = file != nullptr ? 0 : -1;
  }
  if (ret == 0) {
    ret =
        sample_comm_audio_creat_trd_ai_ext_res(&attr, kAiDev, 0, g_sample_ext_resample_rate, file);
    // The file is closed here only when no thread was created for it.
    if (ret != 0) std::fclose(file);
  }
  if (ret != 0) {
    report(ret, __func__, __LINE__);
  } else {
    std::printf("ai(%d,%d) extern resample ok!\n", kAiDev, 0);
    std::fflush(stdout);
    wait_for_enter();
    sample_comm_audio_destroy_trd_ai_ext_res(kAiDev, 0);
  }
  // By now the thread is destroyed or was never created, so the function table can be emptied.
  sample_audio_deinit_ext_res_fun();
  sample_comm_audio_stop_ai(kAiDev, attr.chn_cnt, 0, 0);
  return ret;
}

// Connects input channel 0 to output channel 0 until the user ends it. start_ai_ao cleans up after
// its own failure, so the early return has nothing to stop.
int32_t sample_audio_ai_ao(void) {
  g_sample_ai_aenc_by_thread = 0;
  qv_aio_attr attr = device_attr(16000, QV_AUDIO_SOUND_MODE_STEREO, 1024, 2, 2, 30);
  const sample_ai_start_cfg cfg{96001, 0, nullptr, SAMPLE_AUDIO_VQE_NONE};
  int32_t ret = start_ai_ao(__func__, attr, cfg);
  if (ret != 0) return ret;
  const bool by_thread = g_sample_ai_aenc_by_thread == 1;
  ret = by_thread ? sample_comm_audio_creat_trd_ai_ao(kAiDev, 0, kAoDev, 0)
                  : sample_comm_audio_ao_bind_ai(kAiDev, 0, kAoDev, 0);
  if (ret != 0) {
    report(ret, __func__, __LINE__);
  } else {
    std::printf("ai(%d,%d) bind to ao(%d,%d) ok\n", kAiDev, 0, kAoDev, 0);
    std::fflush(stdout);
    wait_for_enter();
    if (by_thread) {
      sample_comm_audio_destory_trd_ai(kAiDev, 0);
    } else {
      sample_comm_audio_ao_unbind_ai(kAiDev, 0, kAoDev, 0);
    }
  }
  stop_ai_ao(attr, 0);
  return ret;
}

// Like sample_audio_ai_ao, but in mono and with SAMPLE_AUDIO_AO_SYS_CHN as the target channel. It
// goes through a thread, so ending it means destroying that thread, not removing a bind.
int32_t sample_audio_ai_to_ao_sys_chn(void) {
  qv_aio_attr attr = device_attr(16000, QV_AUDIO_SOUND_MODE_MONO, 1024, 1, 2, 30);
  const sample_ai_start_cfg cfg{96001, 0, nullptr, SAMPLE_AUDIO_VQE_NONE};
  int32_t ret = start_ai_ao(__func__, attr, cfg);
  if (ret != 0) return ret;
  ret = sample_comm_audio_creat_trd_ai_ao(kAiDev, 0, kAoDev, SAMPLE_AUDIO_AO_SYS_CHN);
  if (ret != 0) {
    report(ret, __func__, __LINE__);
  } else {
    std::printf("ai(%d,%d) bind to ao(%d,%d) ok\n", kAiDev, 0, kAoDev, SAMPLE_AUDIO_AO_SYS_CHN);
    std::fflush(stdout);
    wait_for_enter();
    sample_comm_audio_destory_trd_ai(kAiDev, 0);
  }
  stop_ai_ao(attr, 0);
  return ret;
}

int32_t sample_audio_ai_vqe_process_ao(void) {
  g_ai_vqe_talk_attr.open_mask = 41;
  // Work rate and frame size repeat the 16000 Hz and 1024 points given to device_attr below;
  // change them together.
  g_ai_vqe_talk_attr.work_sample_rate = 16000;
  g_ai_vqe_talk_attr.frame_sample = 1024;
  g_ai_vqe_talk_attr.work_mode = 0;
  g_ai_vqe_talk_attr.hpf_cfg.usr_mode = 1;
  g_ai_vqe_talk_attr.hpf_cfg.hpf_freq = 150;
  g_ai_vqe_talk_attr.aec_cfg.usr_mode = 0;
  g_ai_vqe_talk_attr.anr_cfg.usr_mode = 0;
  g_ai_vqe_talk_attr.agc_cfg.usr_mode = 0;
  qv_aio_attr attr = device_attr(16000, QV_AUDIO_SOUND_MODE_MONO, 1024, 1, 2, 30);
  const sample_ai_start_cfg cfg{96001, 0, &g_ai_vqe_talk_attr, SAMPLE_AUDIO_VQE_TALK};
  int32_t ret = start_ai_ao(__func__, attr, cfg);
  if (ret != 0) return ret;
  ret = sample_audio_ao_bind_ai_multi_chn(kAiDev, 1, kAoDev);
  if (ret != 0) {
    report(ret, __func__, __LINE__);
  } else {
    wait_for_enter();
    sample_audio_ao_unbind_ai_multi_chn(kAiDev, 1);
  }
  // The 1 matches the enhancement attributes in cfg, with which the input was started.
  stop_ai_ao(attr, 1);
  return ret;
}

int32_t sample_audio_ai_hdmi_ao(void) {
  // The HDMI output plays at 48 kHz what is captured at 16 kHz: its channels resample.
  g_sample_ao_resample_rate = 16000;
  g_sample_ao_resample_flag = 1;
  g_sample_ai_aenc_by_thread = 1;
  qv_aio_attr attr = device_attr(16000, QV_AUDIO_SOUND_MODE_MONO, 1024, 2, 2, 30);
  qv_aio_attr hdmi_attr = device_attr(48000, QV_AUDIO_SOUND_MODE_MONO, 1024, 2, 1, 30);
  const sample_ai_start_cfg cfg{96001, 0, nullptr, SAMPLE_AUDIO_VQE_NONE};
  // The input keeps attr while the output gets hdmi_attr. The codec is set up from attr, because
  // start_ai_ao uses the input's attributes for it.
  int32_t ret = start_ai_ao(__func__, attr, cfg, SAMPLE_AUDIO_HDMI_AO_DEV, &hdmi_attr);
  if (ret != 0) return ret;
  ret = sample_audio_ao_bind_ai_multi_chn(kAiDev, attr.chn_cnt, SAMPLE_AUDIO_HDMI_AO_DEV);
  if (ret != 0) {
    report(ret, __func__, __LINE__);
  } else {
    wait_for_enter();
    sample_audio_ao_unbind_ai_multi_chn(kAiDev, attr.chn_cnt);
  }
  // The output device here is not the kAoDev that stop_ai_ao works on, so both stops are spelled
  // out.
  sample_comm_audio_stop_ao(SAMPLE_AUDIO_HDMI_AO_DEV, hdmi_attr.chn_cnt, 0);
  sample_comm_audio_stop_ai(kAiDev, attr.chn_cnt, 0, 0);
  return ret;
}

// Despite its name it creates one thread per channel, carrying input channel i to output channel
// i. If channel 1 fails, the thread of channel 0 is destroyed and the answer is -1, whatever code
// the failed call gave.
int32_t sample_audio_ao_bind_ai_multi_chn(int32_t ai_dev, uint32_t chn_cnt, int32_t ao_dev) {
  for (uint32_t i = 0; i < chn_cnt; ++i) {
    const auto chn = static_cast<int32_t>(i);
    const int32_t ret = sample_comm_audio_creat_trd_ai_ao(ai_dev, chn, ao_dev, chn);
    if (ret != 0) {
      report(ret, __func__, __LINE__);
      for (int32_t j = 0; j < chn; ++j) sample_comm_audio_destory_trd_ai(ai_dev, j);
      return -1;
    }
    std::printf("bind ai(%d,%d) to ao(%d,%d) ok \n", ai_dev, chn, ao_dev, chn);
    std::fflush(stdout);
  }
  return 0;
}

// chn_cnt must be the count given when the threads were created. A failure is printed and the loop
// continues, and the result is 0 in either case.
int32_t sample_audio_ao_unbind_ai_multi_chn(int32_t ai_dev, uint32_t chn_cnt) {
  for (uint32_t i = 0; i < chn_cnt; ++i) {
    const int32_t ret = sample_comm_audio_destory_trd_ai(ai_dev, static_cast<int32_t>(i));
    if (ret != 0) report(ret, __func__, __LINE__);
  }
  return 0;
}

// Only prints the list; the index itself is not read here.
void sample_audio_usage(void) {
  std::puts("\n\n/usage:./sample_audio <index>/");
  std::puts("\tindex and its function list below");
  std::puts("\t0:  start AI to AO loop");
  std::puts("\t1:  send audio frame to AENC channel from AI, save them");
  std::puts("\t2:  read audio stream from file, decode and send AO");
  std::puts("\t3:  start AI(VQE process), then send to AO");
  std::puts("\t4:  start AI to AO(HDMI) loop");
  std::puts("\t5:  start AI to AO(sys_chn) loop");
  std::puts("\t6:  start AI, then send to resample, save it");
}

}  // extern "C"
