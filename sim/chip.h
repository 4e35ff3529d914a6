// The one simulated chip: physical memory, the clock, the node table (path -> driver), the
// handle table (descriptor -> handle), the trace of commands and the fault plan of the tests.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/driver.h"
#include "sim/handle.h"
#include "sim/media/pcm.h"
#include "sim/phys_mem.h"

namespace sim {

enum class Event { open, close, ioctl, mmap, munmap, read };

struct TraceEntry {
  Event event;
  std::string node;
  int fd;
  uint32_t cmd;              // ioctl only
  std::vector<uint8_t> in;   // record bytes the library passed (W, RW)
  std::vector<uint8_t> out;  // record bytes after the driver answered (R, RW)
  int64_t answer;            // the call's result (for mmap and munmap: 0 or -1)
  uint64_t offset;           // mmap and munmap: the offset the mapping was made at
};

struct Injection {
  std::string node;
  uint32_t cmd;
  int answer;
  int err;  // errno when answer is -1
  int remaining;
  std::vector<uint8_t> fill;  // copied into the record before answering
};

class Chip {
 public:
  static Chip& get();

  int open(const char* path, int flags);
  int close(int fd);
  int ioctl(int fd, uint32_t cmd, void* arg);
  ssize_t read(int fd, void* buf, size_t len);
  void* mmap(void* addr, size_t len, int prot, int flags, int fd, uint64_t offset);
  // Only a whole mapping made through a node goes away; anything else is refused (EINVAL), as
  // a library that unmaps half of what it mapped has lost track of its mappings.
  int munmap(void* addr, size_t len);

  PhysMem& phys() { return *phys_; }
  Clock& clock() { return clock_; }
  // The analogue side of audio device dev (input and output devices are numbered alike).
  static constexpr int kAudioDevices = 2;
  media::PcmSource& audio_source(int dev) { return audio_sources_.at(static_cast<size_t>(dev)); }
  media::PcmSink& audio_sink(int dev) { return audio_sinks_.at(static_cast<size_t>(dev)); }
  Driver* driver(const std::string& path);
  std::shared_ptr<Handle> handle(int fd);
  std::vector<std::shared_ptr<Handle>> handles_of(const std::string& path);

  // What every unit lost since power-on, one line per channel that lost frames.
  void report_drops(std::FILE* out);

  // Test switches.
  void reset();
  void shutdown();
  void remove_node(const std::string& path, bool removed);
  void fail_next_close(const std::string& path, int count);
  void fail_next_mmap(const std::string& path, int count);
  void inject(Injection injection);
  void set_trace(bool on);
  std::vector<TraceEntry> trace();
  void clear_trace();

  // The system driver's exit reaches every unit.
  void system_exit();
  // Kernel log text that the log node hands out.
  void log(const std::string& text);

 private:
  Chip();
  void add(std::unique_ptr<Driver> driver);
  // A person may let capture device 0 hear a WAV file: its path in QV_SIM_MIC_WAV.
  void hear_wav_from_environment();
  void record(TraceEntry entry);
  bool take_fault(std::map<std::string, int>& plan, const std::string& path);
  bool take_injection(const std::string& node, uint32_t cmd, void* arg, int* answer);

  std::unique_ptr<PhysMem> phys_;
  Clock clock_;
  std::array<media::PcmSource, kAudioDevices> audio_sources_;
  std::array<media::PcmSink, kAudioDevices> audio_sinks_;
  std::map<std::string, std::unique_ptr<Driver>> nodes_;

  std::mutex mutex_;
  std::map<int, std::shared_ptr<Handle>> handles_;
  std::map<std::string, bool> removed_;
  std::map<std::string, int> close_failures_;
  std::map<std::string, int> mmap_failures_;
  struct Mapping {
    size_t len;
    std::string node;
    int fd;
    uint64_t offset;
  };
  // The process's mappings of nodes by address; they outlive a reset, as a process's would.
  std::map<uintptr_t, Mapping> mappings_;
  std::vector<Injection> injections_;

  std::mutex trace_mutex_;
  std::atomic<bool> trace_on_ = false;
  std::vector<TraceEntry> trace_;
};

}  // namespace sim
