// Runs a capture enhancement chain over WAV files, as an audio input channel runs it: the
// program's modules registered, the chain built at the device's rate with its work rate and
// 10 ms frames, one frame written (with the far end beside it) and read back at a time.
//
//   vqe_file [-r] [-m MODULES] MIC.wav FAR.wav OUT.wav RATE
//
// FAR.wav is the echo canceller's far end ("-" for none: the canceller then hears silence).
// Without -r it is a talk chain (mono) with MODULES from hpf,aec,anr,agc,eq, all by default;
// with -r a record chain (mono or two microphones) with MODULES from hpf,rnr,hdr,drc,eq,agc,
// all by default. Every module runs with its presets. The WAV files are 16-bit PCM at RATE.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "audio_vqe.h"
#include "sample/common/sample_comm_audio.h"

namespace {

struct Wav {
  uint32_t rate = 0;
  int channels = 1;
  std::vector<int16_t> samples;  // interleaved
};

uint32_t le(const std::vector<uint8_t>& b, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<size_t>(i)];
  return v;
}

// The fmt and data chunks of a 16-bit PCM WAV file; false for anything else.
bool read_wav(const std::string& path, Wav& wav) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), {});
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
      std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    return false;
  }
  bool fmt = false;
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t size = le(b, at + 4, 4);
    const size_t body = at + 8;
    if (size > b.size() - body) return false;
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && size >= 16) {
      if (le(b, body, 2) != 1 || le(b, body + 14, 2) != 16) return false;
      wav.channels = static_cast<int>(le(b, body + 2, 2));
      wav.rate = le(b, body + 4, 4);
      fmt = wav.channels == 1 || wav.channels == 2;
    } else if (std::memcmp(b.data() + at, "data", 4) == 0 && fmt) {
      wav.samples.resize(size / 2);
      std::memcpy(wav.samples.data(), b.data() + body, wav.samples.size() * 2);
      return true;
    }
    at = body + size + (size & 1);
  }
  return false;
}

void put(std::FILE* f, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) std::fputc(static_cast<int>(v >> (8 * i) & 0xFF), f);
}

bool write_wav(const std::string& path, const Wav& wav) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const auto bytes = static_cast<uint32_t>(wav.samples.size() * 2);
  const auto channels = static_cast<uint32_t>(wav.channels);
  std::fputs("RIFF", f);
  put(f, 36 + bytes, 4);
  std::fputs("WAVEfmt ", f);
  put(f, 16, 4);
  put(f, 1, 2);
  put(f, channels, 2);
  put(f, wav.rate, 4);
  put(f, wav.rate * channels * 2, 4);
  put(f, channels * 2, 2);
  put(f, 16, 2);
  std::fputs("data", f);
  put(f, bytes, 4);
  for (int16_t s : wav.samples) put(f, static_cast<uint16_t>(s), 2);
  return std::fclose(f) == 0;
}

struct Module {
  const char* name;
  int32_t upvqe_config::*flag;
};
constexpr Module kTalk[] = {{"hpf", &upvqe_config::hpf_open},
                            {"aec", &upvqe_config::aec_open},
                            {"anr", &upvqe_config::anr_open},
                            {"agc", &upvqe_config::agc_open},
                            {"eq", &upvqe_config::eq_open}};
constexpr Module kRecord[] = {{"hpf", &upvqe_config::hpf_open}, {"rnr", &upvqe_config::rnr_open},
                              {"hdr", &upvqe_config::hdr_open}, {"drc", &upvqe_config::drc_open},
                              {"eq", &upvqe_config::eq_open},   {"agc", &upvqe_config::agc_open}};

template <size_t N>
bool open_modules(const Module (&table)[N], const std::string& list, upvqe_config& cfg) {
  if (list.empty()) {
    for (const Module& m : table) cfg.*m.flag = 1;
    return true;
  }
  std::stringstream names(list);
  for (std::string name; std::getline(names, name, ',');) {
    bool known = false;
    for (const Module& m : table) {
      if (name == m.name) cfg.*m.flag = known = true;
    }
    if (!known) {
      std::fprintf(stderr, "vqe_file: unknown module %s\n", name.c_str());
      return false;
    }
  }
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: vqe_file [-r] [-m MODULES] MIC.wav FAR.wav OUT.wav RATE\n");
  return 2;
}

// The chain over the whole file, 10 ms at a time; what the chain hands back, interleaved.
bool run_chain(const upvqe_config& cfg, const Wav& mic, const std::vector<int16_t>& far,
               std::vector<int16_t>& out) {
  void* chain = nullptr;
  if (int32_t ret = audio_upvqe_create(&chain, const_cast<upvqe_config*>(&cfg)); ret != 0) {
    std::fprintf(stderr, "vqe_file: the chain refused its configuration (%#x)\n",
                 static_cast<unsigned>(ret));
    return false;
  }
  const auto step = static_cast<size_t>(cfg.in_sample_rate / 100);
  const size_t frames = mic.samples.size() / static_cast<size_t>(mic.channels);
  std::vector<int16_t> main(step), second(step), got_main(step), got_second(step);
  bool ok = true;
  for (size_t at = 0; ok && at + step <= frames; at += step) {
    for (size_t i = 0; i < step; ++i) {
      main[i] = mic.samples[(at + i) * static_cast<size_t>(mic.channels)];
      second[i] = mic.channels == 2 ? mic.samples[(at + i) * 2 + 1]
                                    : (at + i < far.size() ? far[at + i] : 0);
    }
    upvqe_io_frame in{static_cast<int32_t>(step), main.data(), second.data()};
    upvqe_io_frame back{static_cast<int32_t>(step), got_main.data(), got_second.data()};
    ok = audio_upvqe_write_frame(chain, &in) == 0;
    const int32_t n = ok ? audio_upvqe_read_frame(chain, &back, 1) : -1;
    ok = n >= 0;
    for (int32_t i = 0; ok && i < n; ++i) {
      out.push_back(got_main[static_cast<size_t>(i)]);
      if (mic.channels == 2) out.push_back(got_second[static_cast<size_t>(i)]);
    }
  }
  audio_upvqe_destroy(chain);
  if (!ok) std::fprintf(stderr, "vqe_file: a processing step failed\n");
  return ok;
}

}  // namespace

int main(int argc, char* argv[]) {
  bool record = false;
  std::string modules;
  for (int opt; (opt = getopt(argc, argv, "rm:")) != -1;) {
    if (opt == 'r') {
      record = true;
    } else if (opt == 'm') {
      modules = optarg;
    } else {
      return usage();
    }
  }
  if (argc - optind != 4) return usage();
  const std::string mic_path = argv[optind], far_path = argv[optind + 1];
  const std::string out_path = argv[optind + 2];
  const long rate_arg = std::strtol(argv[optind + 3], nullptr, 10);
  if (rate_arg != 8000 && rate_arg != 16000 && rate_arg != 48000) {
    std::fprintf(stderr, "vqe_file: RATE is 8000, 16000 or 48000\n");
    return 2;
  }
  const auto rate = static_cast<uint32_t>(rate_arg);

  Wav mic, far;
  if (!read_wav(mic_path, mic) || (far_path != "-" && !read_wav(far_path, far))) {
    std::fprintf(stderr, "vqe_file: cannot read %s as 16-bit PCM WAV\n",
                 far_path != "-" && !mic.samples.empty() ? far_path.c_str() : mic_path.c_str());
    return 1;
  }
  if (mic.rate != rate || (!far.samples.empty() && (far.rate != rate || far.channels != 1))) {
    std::fprintf(stderr, "vqe_file: the files must be at %u Hz, the far end mono\n",
                 static_cast<unsigned>(rate));
    return 1;
  }
  if (!record && mic.channels != 1) {
    std::fprintf(stderr, "vqe_file: a talk chain takes one microphone\n");
    return 1;
  }

  upvqe_config cfg{};
  if (!(record ? open_modules(kRecord, modules, cfg) : open_modules(kTalk, modules, cfg))) {
    return 1;
  }
  cfg.in_sample_rate = cfg.out_sample_rate = static_cast<int32_t>(rate);
  cfg.work_sample_rate = record ? 48000 : (rate == 8000 ? 8000 : 16000);
  cfg.frame_sample = cfg.work_sample_rate / 100;
  cfg.in_chn = cfg.out_chn = mic.channels;
  cfg.vqe_type = record ? UPVQE_TYPE_RECORD : UPVQE_TYPE_TALK;

  if (sample_audio_register_vqe_module() != 0) return 1;
  Wav out{rate, mic.channels, {}};
  if (!run_chain(cfg, mic, far.samples, out.samples)) return 1;
  if (!write_wav(out_path, out)) {
    std::fprintf(stderr, "vqe_file: cannot write %s\n", out_path.c_str());
    return 1;
  }
  return 0;
}
