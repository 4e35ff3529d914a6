// Runs a capture enhancement chain over WAV files, as an audio input channel runs it: the
// program's modules registered, the chain built at the device's rate with its work rate and
// 10 ms frames, one frame written (with the far end beside it) and read back at a time.
//
//   vqe_file [-r] [-m MODULES] MIC.wav FAR.wav OUT.wav RATE
//
// FAR.wav is the echo canceller's far end ("-" for none: the canceller then hears silence).
// Without -r it is a talk chain (mono) with MODULES from hpf,aec,anr,agc,eq, all by default;
// with -r a record chain (mono or two microphones) with MODULES from hpf,rnr,hdr,drc,eq,agc,
// all by default. Every module runs with its presets. The WAV files are 16-bit PCM at RATE (the
// plain or the extensible format); OUT.wav is as long as MIC.wav.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "audio_vqe.h"
#include "sample/common/sample_comm_audio.h"
#include "tools/wav_file.h"

namespace {

using tools::Wav;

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

// Channel `lane` of `channels` interleaved samples from frame `at` on, silence past their end.
// (Copied in blocks: the program's own per-sample work would count as the chain's cost.)
void gather(const std::vector<int16_t>& samples, size_t channels, size_t lane, size_t at,
            std::vector<int16_t>& to) {
  const size_t frames = samples.size() / channels;
  const size_t have = at < frames ? std::min(to.size(), frames - at) : 0;
  // Past the end no iterator may point into the samples, even for an empty copy.
  if (channels == 1 && have > 0) {
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), have, to.begin());
  } else {
    for (size_t i = 0; i < have; ++i) to[i] = samples[(at + i) * channels + lane];
  }
  std::fill(to.begin() + static_cast<std::ptrdiff_t>(have), to.end(), int16_t{0});
}

// The first n samples handed back, interleaved when there are two channels.
void scatter(const std::vector<int16_t>& main, const std::vector<int16_t>& second, size_t n,
             size_t channels, std::vector<int16_t>& out) {
  if (channels == 1) {
    out.insert(out.end(), main.begin(), main.begin() + static_cast<std::ptrdiff_t>(n));
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    out.push_back(main[i]);
    out.push_back(second[i]);
  }
}

// The chain over the whole file, 10 ms at a time, the last frame filled up with silence, then
// silence for as long as the chain's latency holds samples back, so that what the chain hands
// back (interleaved) is as long as the input.
bool run_chain(const upvqe_config& cfg, const Wav& mic, const std::vector<int16_t>& far,
               std::vector<int16_t>& out) {
  void* chain = nullptr;
  if (int32_t ret = audio_upvqe_create(&chain, const_cast<upvqe_config*>(&cfg)); ret != 0) {
    std::fprintf(stderr, "vqe_file: the chain refused its configuration (%#x)\n",
                 static_cast<unsigned>(ret));
    return false;
  }
  const auto channels = static_cast<size_t>(mic.channels);
  const auto step = static_cast<size_t>(cfg.in_sample_rate / 100);
  const size_t frames = mic.samples.size() / channels;
  // Far more than any chain's latency: a chain that never answers is a failure, not a hang.
  const size_t last = frames + 100 * step;
  std::vector<int16_t> main(step), second(step), got_main(step), got_second(step);
  bool ok = true;
  for (size_t at = 0; ok && out.size() < frames * channels; at += step) {
    if (at >= last) {
      std::fprintf(stderr, "vqe_file: the chain held back more than one second\n");
      ok = false;
      break;
    }
    gather(mic.samples, channels, 0, at, main);
    if (channels == 2)
      gather(mic.samples, 2, 1, at, second);
    else
      gather(far, 1, 0, at, second);
    upvqe_io_frame in{static_cast<int32_t>(step), main.data(), second.data()};
    upvqe_io_frame back{static_cast<int32_t>(step), got_main.data(), got_second.data()};
    ok = audio_upvqe_write_frame(chain, &in) == 0;
    const int32_t n = ok ? audio_upvqe_read_frame(chain, &back, 1) : -1;
    ok = n >= 0;
    if (!ok) std::fprintf(stderr, "vqe_file: a processing step failed\n");
    if (ok) scatter(got_main, got_second, static_cast<size_t>(n), channels, out);
  }
  audio_upvqe_destroy(chain);
  if (out.size() > frames * channels) out.resize(frames * channels);
  return ok;
}

// Reads a WAV file the chain can take, or says what is wrong with it.
bool load(const std::string& path, Wav& wav) {
  if (std::string problem = tools::read_wav(path, wav); !problem.empty()) {
    std::fprintf(stderr, "vqe_file: cannot read %s: %s\n", path.c_str(), problem.c_str());
    return false;
  }
  if (wav.truncated) {
    std::fprintf(stderr, "vqe_file: %s is cut short: reading the %zu frames it holds\n",
                 path.c_str(), wav.samples.size() / static_cast<size_t>(wav.channels));
  }
  return true;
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
  if (!load(mic_path, mic) || (far_path != "-" && !load(far_path, far))) return 1;
  if (mic.rate != rate || (far_path != "-" && (far.rate != rate || far.channels != 1))) {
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
  if (!tools::write_wav(out_path, out)) {
    std::fprintf(stderr, "vqe_file: cannot write %s\n", out_path.c_str());
    return 1;
  }
  return 0;
}
