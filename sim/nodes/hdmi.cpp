/*
 * Answers the HDMI commands from plain state held under one mutex, which the setters for the
 * virtual sink change from outside. A command passes through the optional answer delay, then takes
 * the lock, then in most cases checks that the device was opened. Open and close do without that
 * check. The default capability record and the default EDID describe the same monitor twice, in
 * two layouts, so a change to one needs the matching change in the other.
 */
#include "sim/nodes/hdmi.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "sim/nodes/nodes.h"
#include "sim/wait.h"

namespace sim {
namespace {

using namespace mpi::hdmi;

// Copies in the host's byte order and works at unaligned offsets. The offset is not checked, so
// the caller must keep off + 4 inside the record.
void put32(CapabilityRecord& cap, uint32_t off, uint32_t v) { std::memcpy(cap.bytes + off, &v, 4); }

// Monitor's video codes (1080p60 native), established 800x600 and 1024x768, LPCM at
// 32/44.1/48 kHz in 16/20/24 bits, and one detailed 1080p60 timing.
constexpr uint32_t kCodes[] = {16, 4, 2, 1, 31, 19};
constexpr uint32_t kRates[] = {32000, 44100, 48000};
constexpr uint32_t kBits[] = {16, 20, 24};

// The numbers must agree with each other: 1920 + 88 + 44 + 148 = 2200 pixels a line and 1080 + 4 +
// 5 + 36 = 1125 lines, which at 60 Hz makes 148,500,000 pixels a second, or 148500 in kHz.
void put_detailed_1080p(CapabilityRecord& cap) {
  qv_hdmi_detail_timing t{};
  t.vfb = 4, t.vbb = 36, t.vact = 1080, t.hfb = 88, t.hbb = 148, t.hact = 1920;
  t.vpw = 5, t.hpw = 44, t.img_width = 1920, t.img_height = 1080, t.pixel_clk = 148500;
  std::memcpy(cap.bytes + cap::kDetailed, &t, sizeof t);
  put32(cap, cap::kDetailedCount, 1);
}

// Offsets are relative to the entry: rates start at +4 and bit depths at +36, one 32-bit word
// each. The rate list must therefore stay within eight words, or it would run into the depths.
void put_audio(CapabilityRecord& cap) {
  uint32_t e = cap::kAudio;
  put32(cap, e, 1);
  for (size_t i = 0; i < std::size(kRates); ++i) put32(cap, e + 4 + 4 * i, kRates[i]);
  for (size_t i = 0; i < std::size(kBits); ++i) put32(cap, e + 36 + 4 * i, kBits[i]);
  put32(cap, e + 64, 2);
}

// Sets the last byte of a 128-byte block so that the whole block sums to 0 modulo 256. A sum of
// 0xF0 gives 0x10, and a sum of 0 gives 0x100, which the cast turns back into 0. Run it after the
// block's other bytes are final.
void checksum(std::vector<uint8_t>& block, size_t start) {
  uint8_t sum = 0;
  for (size_t i = start; i < start + 127; ++i) sum = static_cast<uint8_t>(sum + block[i]);
  block[start + 127] = static_cast<uint8_t>(0x100 - sum);
}

}  // namespace

// Starts from a zeroed record, so whatever is not set here reads as 0. The native code 16 is also
// the first entry of kCodes and the one default_edid() flags as native.
CapabilityRecord HdmiDriver::default_capability() {
  CapabilityRecord cap{};
  put32(cap, 4, 1);
  put32(cap, cap::kNative, 16);
  put32(cap, cap::kEstCount, 2);
  put32(cap, cap::kEstCodes, 5);
  put32(cap, cap::kEstCodes + 4, 11);
  put32(cap, cap::kCodeCount, std::size(kCodes));
  for (size_t i = 0; i < std::size(kCodes); ++i) put32(cap, cap::kCodes + 4 * i, kCodes[i]);
  put_audio(cap);
  put_detailed_1080p(cap);
  return cap;
}

// Builds a 128-byte base block and one 128-byte extension, each with its own checksum. The video
// codes come from kCodes, as in the capability record, but the audio bytes are written by hand and
// have to follow kRates and kBits.
std::vector<uint8_t> HdmiDriver::default_edid() {
  std::vector<uint8_t> e(256, 0);
  const uint8_t header[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(std::begin(header), std::end(header), e.begin());
  e[8] = 0x44, e[9] = 0x89;  // manufacturer letters "QDI"
  e[18] = 1, e[19] = 3, e[20] = 0x80, e[24] = 0x0A;
  e[35] = 0x01;                               // 800x600 at 60 Hz
  e[36] = 0x08;                               // 1024x768 at 60 Hz
  for (int i = 38; i < 54; ++i) e[i] = 0x01;  // no standard timings
  const uint8_t dtd[] = {0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58,
                         0x2C, 0x45, 0x00, 0x50, 0x2D, 0x21, 0x00, 0x00, 0x1E};
  std::copy(std::begin(dtd), std::end(dtd), e.begin() + 54);
  // Fills the three 18-byte slots left after the detailed timing, at 72, 90 and 108, so that a
  // parser finds valid descriptors there.
  for (int d = 72; d < 126; d += 18) e[d + 3] = 0x10;  // dummy descriptors
  // Announces the one extension block. It has to be set before the checksum that covers it.
  e[126] = 1;
  checksum(e, 0);
  // Extension: video block (native first), audio block (LPCM, 2 channels).
  size_t x = 128;
  e[x] = 0x02, e[x + 1] = 3, e[x + 3] = 0x40;
  size_t p = x + 4;
  // A data block header holds the tag in the top three bits and the payload length in the low
  // five: tag 2 with six codes gives 0x46.
  e[p++] = static_cast<uint8_t>((2 << 5) | std::size(kCodes));
  // Bit 7 marks the native format, so 16 is stored as 0x90 and the other codes as they are.
  for (uint32_t c : kCodes) e[p++] = static_cast<uint8_t>(c == 16 ? 0x80 | c : c);
  e[p++] = (1 << 5) | 3;
  e[p++] = (1 << 3) | 1;  // LPCM, 2 channels
  e[p++] = 0x07;          // 32, 44.1, 48 kHz
  e[p++] = 0x07;          // 16, 20, 24 bits
  // Offset at which the data blocks end, known only now: 4 header bytes, 1 + 6 for video and 1 + 3
  // for audio give 15.
  e[x + 2] = static_cast<uint8_t>(p - x);
  checksum(e, x);
  return e;
}

HdmiDriver::HdmiDriver(Chip& chip) : Driver(chip, "/dev/hdmi", kType, QV_MOD_ID_HDMI) {
  // Gives the state its power-on values before a handler can use it.
  reset();
  // Wraps a handler so that it waits out the delay first and runs under mutex_ afterwards. Waiting
  // before locking keeps a slow command from blocking the setters and getters. The mutex is not
  // recursive, so a handler must not call a method that locks, such as opened().
  auto locked = [this](auto fn) {
    return [this, fn](Handle&, auto& r) {
      answer_delay();
      std::lock_guard lock(mutex_);
      return fn(r);
    };
  };
  // Opening an open device succeeds and just replaces the stored word; a running output stays
  // started.
  on<OpenRecord>(mpi::Dir::rw, 3, locked([this](OpenRecord& r) {
                   opened_ = true, open_word_ = r.open_word;
                   return 0;
                 }));
  // Needs no open device, so closing twice succeeds. It also stops the output, but attributes,
  // infoframes and queued events survive until reset().
  on<IdRecord>(mpi::Dir::rw, 4, locked([this](IdRecord&) {
                 opened_ = started_ = false;
                 return 0;
               }));
  on<IdRecord>(mpi::Dir::rw, 5, locked([this](IdRecord&) {
                 if (int rc = need_open()) return rc;
                 started_ = true;
                 return 0;
               }));
  on<IdRecord>(mpi::Dir::rw, 6, locked([this](IdRecord&) {
                 if (int rc = need_open()) return rc;
                 started_ = false;
                 return 0;
               }));
  // The first four bytes of the caller's record are left as they came; the rest is replaced by the
  // sink's record.
  on<CapabilityRecord>(mpi::Dir::rw, 7, locked([this](CapabilityRecord& r) {
                         if (int rc = need_open()) return rc;
                         std::memcpy(r.bytes + 4, cap_.bytes + 4, sizeof r.bytes - 4);
                         return 0;
                       }));
  // Takes one event from the queue, oldest first, and never waits: an empty queue answers 0.
  on<EventRecord>(mpi::Dir::rw, 8, locked([this](EventRecord& r) {
                    if (int rc = need_open()) return rc;
                    r.event = 0;
                    if (!events_.empty()) r.event = events_.front(), events_.pop_front();
                    return 0;
                  }));
  on<AttrRecord>(mpi::Dir::rw, 9, locked([this](AttrRecord& r) {
                   if (int rc = need_open()) return rc;
                   r = attr_;
                   return 0;
                 }));
  on<AttrRecord>(mpi::Dir::rw, 10, locked([this](AttrRecord& r) {
                   if (int rc = need_open()) return rc;
                   attr_ = r;
                   return 0;
                 }));
  // A type that was never set leaves the caller's record unchanged and still succeeds.
  on<InfoframeRecord>(mpi::Dir::rw, 13, locked([this](InfoframeRecord& r) {
                        if (int rc = need_open()) return rc;
                        auto it = infoframes_.find(r.type);
                        if (it != infoframes_.end()) r = it->second;
                        return 0;
                      }));
  on<InfoframeRecord>(mpi::Dir::rw, 14, locked([this](InfoframeRecord& r) {
                        if (int rc = need_open()) return rc;
                        infoframes_[r.type] = r;
                        return 0;
                      }));
  on<AvmuteRecord>(mpi::Dir::rw, 15, locked([this](AvmuteRecord& r) {
                     if (int rc = need_open()) return rc;
                     avmute_ = r.avmute;
                     return 0;
                   }));
  // The length is the claimed one and may differ from what is copied. The copy stops at
  // kEdidBytes, and a shorter EDID leaves the rest of the caller's buffer as it was.
  on<EdidRecord>(mpi::Dir::rw, 16, locked([this](EdidRecord& r) {
                   if (int rc = need_open()) return rc;
                   r.valid = edid_valid_ ? 1 : 0;
                   r.length = edid_length_;
                   std::copy_n(edid_.begin(), std::min<size_t>(edid_.size(), kEdidBytes), r.edid);
                   return 0;
                 }));
  on<StatusRecord>(mpi::Dir::rw, 18, locked([this](StatusRecord& r) {
                     if (int rc = need_open()) return rc;
                     r.connected = plugged_ ? 1 : 0;
                     r.status_word = plugged_ ? 1 : 0;
                     return 0;
                   }));
  on<IdRecord>(mpi::Dir::rw, 19, locked([this](IdRecord&) {
                 if (int rc = need_open()) return rc;
                 ++registrations_;
                 return 0;
               }));
  on<IdRecord>(mpi::Dir::rw, 20, locked([this](IdRecord&) {
                 if (int rc = need_open()) return rc;
                 // Stops at 0, so a surplus unregister succeeds without making the count negative.
                 registrations_ = std::max(0, registrations_ - 1);
                 return 0;
               }));
  on<ModParamRecord>(mpi::Dir::rw, 21, locked([this](ModParamRecord& r) {
                       if (int rc = need_open()) return rc;
                       mod_param_ = r.param;
                       return 0;
                     }));
  on<ModParamRecord>(mpi::Dir::rw, 22, locked([this](ModParamRecord& r) {
                       if (int rc = need_open()) return rc;
                       r.param = mod_param_;
                       return 0;
                     }));
  on<HwSpecRecord>(mpi::Dir::rw, 23, locked([this](HwSpecRecord& r) {
                     if (int rc = need_open()) return rc;
                     hw_spec_ = r.hw;
                     return 0;
                   }));
  on<HwSpecRecord>(mpi::Dir::rw, 24, locked([this](HwSpecRecord& r) {
                     if (int rc = need_open()) return rc;
                     r.hw = hw_spec_;
                     return 0;
                   }));
}

// Must run without mutex_ held. The delay is read once, so a change made meanwhile affects later
// commands only. Sleeping in 1 ms steps lets a shutdown end the wait early, and waiting_ shows how
// many commands are held here.
void HdmiDriver::answer_delay() const {
  const int ms = slow_ms_.load();
  if (ms <= 0) return;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  waiting_.fetch_add(1);
  while (std::chrono::steady_clock::now() < until && !shutting_down()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  waiting_.fetch_sub(1);
}

void HdmiDriver::set_slow_answers(int ms) { slow_ms_.store(ms); }

// Reads opened_ without locking, so the caller must hold mutex_.
int HdmiDriver::need_open() const { return opened_ ? 0 : error(QV_ERR_SYS_NOTREADY); }

// Restores the sink as well as the device: plugged in, default capability and EDID, no events, no
// answer delay. It takes mutex_ itself and so cannot be called from a handler.
void HdmiDriver::reset() {
  std::lock_guard lock(mutex_);
  opened_ = started_ = false;
  open_word_ = 0;
  plugged_ = true;
  events_.clear();
  // A fresh device outputs 1080p60 HDMI with 48 kHz 16-bit audio, a set the library accepts.
  attr_ = {};
  attr_.hdmi_enable = 1, attr_.const_word_8 = 1, attr_.video_format = 0, attr_.timing = 50;
  attr_.pixel_clk = 148500, attr_.audio_enable = 1, attr_.sample_rate = 48000;
  attr_.bit_depth = 16, attr_.const_word_52 = attr_.const_word_56 = 1;
  infoframes_.clear();
  avmute_ = 0;
  mod_param_ = {};
  hw_spec_ = {};
  cap_ = default_capability();
  edid_ = default_edid();
  edid_length_ = static_cast<uint32_t>(edid_.size());
  edid_valid_ = true;
  registrations_ = 0;
  slow_ms_.store(0);
}

// Queues an event on every call, even when the sink already was in that state.
void HdmiDriver::set_plugged(bool plugged) {
  std::lock_guard lock(mutex_);
  plugged_ = plugged;
  events_.push_back(plugged ? kEventHotplug : kEventNoPlug);
}

void HdmiDriver::push_event(uint32_t event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

void HdmiDriver::set_capability(const CapabilityRecord& cap) {
  std::lock_guard lock(mutex_);
  cap_ = cap;
}

// Stores the three values as given, without comparing them, so a test can claim a length the bytes
// do not have.
void HdmiDriver::set_edid(std::vector<uint8_t> edid, uint32_t claimed_length, bool valid) {
  std::lock_guard lock(mutex_);
  edid_ = std::move(edid);
  edid_length_ = claimed_length;
  edid_valid_ = valid;
}

std::vector<uint8_t> HdmiDriver::edid() const {
  std::lock_guard lock(mutex_);
  return edid_;
}

int HdmiDriver::registrations() const {
  std::lock_guard lock(mutex_);
  return registrations_;
}

bool HdmiDriver::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

bool HdmiDriver::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::unique_ptr<Driver> make_hdmi_driver(Chip& chip) { return std::make_unique<HdmiDriver>(chip); }

}  // namespace sim
