// HDMI: the device layer (the node's one descriptor, device state, the "HDMI_Event" thread and
// the callback list), the public interface and the sink capability conversion.
#include <fcntl.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "mpi/diag.h"
#include "mpi/export.h"
#include "mpi/hdmi_records.h"
#include "mpi/node.h"
#include "platform/device.h"
#include "platform/safe_mem.h"
#include "qv_hdmi.h"

namespace {

using namespace mpi::hdmi;

constexpr qv_err_code herr(qv_hdmi_err_id id) { return QV_DEF_ERR(QV_ID_HDMI, id); }
constexpr qv_err_code kInvalid = herr(QV_ERR_HDMI_INVALID_PARA);
constexpr qv_err_code kNullPtr = herr(QV_ERR_HDMI_NULL_PTR);
constexpr qv_err_code kNotOpen = herr(QV_ERR_HDMI_DEV_NOT_OPEN);
constexpr qv_err_code kStrategy = herr(QV_ERR_HDMI_STRATEGY_FAILED);

// One event thread's own words: a thread that outlives its exit wait keeps its own stop word
// and never sees a later open's.
struct EventThread {
  std::atomic<bool> stop{false};
  std::atomic<bool> alive{false};
  uint32_t dev = 0;
};

struct Layer {
  std::mutex dev_mutex;
  std::mutex cb_mutex;
  // Held around each event poll, so the node is never closed (nor its number reused) under it.
  std::mutex poll_mutex;
  int fd = -1;
  std::atomic<bool> open{false};
  bool started = false;
  std::shared_ptr<EventThread> thread;
  std::atomic<int> live_threads{0};
  std::list<qv_hdmi_callback_func> callbacks;
};

Layer& layer() {
  static Layer* l = new Layer();
  return *l;
}

int strategy(int rc) {
  if (rc == -1) {
    QV_DIAG("Hdmi Kernel Strategy fail\n");
    return kStrategy;
  }
  return rc;
}

// Waits, at most limit_ms, for the thread to end; a short sleep per look, on the steady clock.
void wait_thread_exit(const EventThread& t, int limit_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (t.alive.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (t.alive.load()) QV_DIAG("Thread exit timeout: %u\n", 1u);
}

int check_id(uint32_t id) {
  if (id == 0) return 0;
  QV_DIAG("hdmi_id %u is invalid.\n", id);
  return kInvalid;
}

void hdmi_event_callback_invoke(uint32_t event) {
  Layer& l = layer();
  std::lock_guard lock(l.cb_mutex);
  for (const auto& cb : l.callbacks) {
    if (cb.callback) cb.callback(event, cb.private_data);
  }
}

bool poll_event(Layer& l, const EventThread& t, uint32_t& event) {
  std::lock_guard lock(l.poll_mutex);
  if (t.stop.load()) return false;
  EventRecord r{t.dev, 0};
  if (mpi::command(l.fd, kPollEvent, &r) != 0) return false;
  event = r.event;
  return true;
}

void hdmi_event_poll_thread(std::shared_ptr<EventThread> t) {
  prctl(PR_SET_NAME, "HDMI_Event", 0, 0, 0);
  Layer& l = layer();
  t->alive.store(true);
  while (!t->stop.load()) {
    if (!l.open.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    uint32_t event = 0;
    if (poll_event(l, *t, event) && (event == kEventHotplug || event == kEventNoPlug)) {
      hdmi_event_callback_invoke(event);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  t->alive.store(false);
  l.live_threads.fetch_sub(1);
}

// Tells the device's thread to stop and waits for it; a thread past its wait is left to end by
// itself with its own stop word set.
void end_event_thread(Layer& l, int limit_ms) {
  if (!l.thread) return;
  l.thread->stop.store(true);
  if (l.thread->alive.load()) wait_thread_exit(*l.thread, limit_ms);
  l.thread.reset();
}

// Stop (when started), close, end the thread: shared by close and deinit.
int close_device(Layer& l) {
  int stop_rc = 0;
  if (l.started) {
    IdRecord r{0};
    stop_rc = mpi::command(l.fd, kStop, &r);
    l.started = false;
  }
  l.open.store(false);
  end_event_thread(l, 200);
  IdRecord r{0};
  int close_rc = mpi::command(l.fd, kClose, &r);
  if (stop_rc != 0 || close_rc != 0) {
    QV_DIAG("Hdmi Kernel Strategy fail\n");
    return kStrategy;
  }
  return 0;
}

// The one-command shape: id, device open, the command under the device mutex.
template <class Record>
int one_command(uint32_t id, uint32_t cmd, Record& r) {
  if (int rc = check_id(id)) return rc;
  Layer& l = layer();
  std::lock_guard lock(l.dev_mutex);
  if (!l.open.load()) {
    QV_DIAG("hdmi:%u do NOT open\n", id);
    return kNotOpen;
  }
  r.id = id;
  return strategy(mpi::command(l.fd, cmd, &r));
}

}  // namespace

int mpi_hdmi_com_init() {
  Layer& l = layer();
  std::lock_guard lock(l.dev_mutex);
  if (l.fd >= 0 || l.open.load()) return 0;
  if (l.live_threads.load() == 0) {
    std::lock_guard cb(l.cb_mutex);
    l.callbacks.clear();
  }
  l.started = false;
  l.thread.reset();
  l.fd = platform::open("/dev/hdmi", O_RDWR);
  if (l.fd < 0) {
    QV_DIAG("open HDMI err.\n");
    l.fd = -1;
    return herr(QV_ERR_HDMI_DEV_OPEN_FAILED);
  }
  return 0;
}

int mpi_hdmi_com_open(uint32_t id, uint32_t open_word) {
  if (int rc = check_id(id)) return rc;
  Layer& l = layer();
  std::lock_guard lock(l.dev_mutex);
  if (l.fd < 0) {
    QV_DIAG("HDMI device not init\n");
    return herr(QV_ERR_HDMI_NOT_INIT);
  }
  if (l.open.load()) return 0;
  auto t = std::make_shared<EventThread>();
  t->dev = id;
  t->alive.store(true);
  l.live_threads.fetch_add(1);
  try {
    std::thread(hdmi_event_poll_thread, t).detach();
  } catch (const std::system_error& e) {
    l.live_threads.fetch_sub(1);
    QV_DIAG("timer task return:0x%x\n", static_cast<unsigned>(e.code().value()));
    return herr(QV_ERR_HDMI_CREATE_TESK_FAILED);
  }
  l.thread = t;
  OpenRecord r{id, open_word};
  int rc = mpi::command(l.fd, kOpen, &r);
  if (rc == 0) {
    IdRecord removed{id};
    mpi::command(l.fd, kCallbackRemoved, &removed);
    l.open.store(true);
    return 0;
  }
  QV_DIAG("hdmi open err:0x%x\n", static_cast<unsigned>(rc));
  end_event_thread(l, 120);
  return strategy(rc);
}

int mpi_hdmi_com_close(uint32_t id) {
  if (int rc = check_id(id)) return rc;
  Layer& l = layer();
  std::lock_guard lock(l.dev_mutex);
  if (!l.open.load()) {
    QV_DIAG("hdmi:%u do NOT open\n", id);
    return kNotOpen;
  }
  return close_device(l);
}

int mpi_hdmi_com_deinit() {
  Layer& l = layer();
  std::lock_guard lock(l.dev_mutex);
  if (l.fd < 0) return 0;
  if (l.open.load() && close_device(l) != 0) return kStrategy;
  {
    // No poll is in flight once this is held, and every later one sees its stop word.
    std::lock_guard poll(l.poll_mutex);
    if (l.thread) l.thread->stop.store(true);
    platform::close(l.fd);
    l.fd = -1;
  }
  l.thread.reset();
  return 0;
}

int mpi_hdmi_com_start(uint32_t id) {
  IdRecord r{};
  int rc = one_command(id, kStart, r);
  if (rc == 0) layer().started = true;
  return rc;
}

int mpi_hdmi_com_stop(uint32_t id) {
  if (int rc = check_id(id)) return rc;
  Layer& l = layer();
  {
    std::lock_guard lock(l.dev_mutex);
    if (!l.open.load()) {
      QV_DIAG("hdmi:%u do NOT open\n", id);
      return kNotOpen;
    }
    if (!l.started) return 0;
  }
  IdRecord r{};
  int rc = one_command(id, kStop, r);
  if (rc == 0) l.started = false;
  return rc;
}

int mpi_hdmi_com_get_status(uint32_t id, uint32_t* connected, uint32_t* status_word) {
  if (connected == nullptr || status_word == nullptr) {
    if (int rc = check_id(id)) return rc;
    QV_DIAG("pointer is NULL!!\n");
    return kNullPtr;
  }
  StatusRecord r{};
  int rc = one_command(id, kGetStatus, r);
  if (rc == 0) *connected = r.connected, *status_word = r.status_word;
  return rc;
}

int mpi_hdmi_com_get_sink_capability(uint32_t id, CapabilityRecord* cap) {
  if (check_id(id) == 0 && cap == nullptr) {
    QV_DIAG("pointer is NULL!!\n");
    return kNullPtr;
  }
  if (int rc = check_id(id)) return rc;
  Layer& l = layer();
  std::lock_guard lock(l.dev_mutex);
  if (!l.open.load()) {
    QV_DIAG("hdmi:%u do NOT open\n", id);
    return kNotOpen;
  }
  std::memcpy(cap->bytes, &id, 4);
  return strategy(mpi::command(l.fd, kGetCapability, cap));
}

int mpi_hdmi_com_force_get_edid(uint32_t id, uint8_t* edid, uint32_t* length) {
  if (int rc = check_id(id)) return rc;
  if (edid == nullptr || length == nullptr) {
    QV_DIAG("pointer is NULL!!\n");
    return kNullPtr;
  }
  *length = 0;
  auto r = std::make_unique<EdidRecord>();
  int rc = one_command(id, kForceGetEdid, *r);
  if (rc == kNotOpen) return rc;
  if (rc == 0 && r->valid == 1 && r->length != 0) {
    uint32_t n = std::min(r->length, kEdidBytes);
    if (memcpy_s(edid, kEdidBytes, r->edid, n) != 0) {
      QV_DIAG("memcpy_s fail!\n");
      return kInvalid;
    }
    *length = n;
    return 0;
  }
  QV_DIAG("Force get edid fail!\n");
  return herr(QV_ERR_HDMI_READ_EDID_FAILED);
}

namespace {

int open_for_callbacks(uint32_t id, const qv_hdmi_callback_func* func) {
  if (int rc = check_id(id)) return rc;
  if (func == nullptr) {
    QV_DIAG("pointer is NULL!!\n");
    return kNullPtr;
  }
  Layer& l = layer();
  std::lock_guard lock(l.dev_mutex);
  if (!l.open.load()) {
    QV_DIAG("hdmi:%u do NOT open\n", id);
    return kNotOpen;
  }
  return 0;
}

}  // namespace

int mpi_hdmi_com_reg_callback_func(uint32_t id, const qv_hdmi_callback_func* func) {
  if (int rc = open_for_callbacks(id, func)) return rc;
  Layer& l = layer();
  {
    std::lock_guard lock(l.cb_mutex);
    if (func->callback == nullptr) {
      QV_DIAG("Callbackaddr is NULL!\n");
      return herr(QV_ERR_HDMI_NULL_CALLBACK);
    }
    for (const auto& cb : l.callbacks) {
      if (cb.callback == func->callback) {
        QV_DIAG("This callback has been registered.\n");
        return herr(QV_ERR_HDMI_CALLBACK_ALREADY);
      }
    }
    l.callbacks.push_back(*func);
  }
  std::lock_guard lock(l.dev_mutex);
  IdRecord r{id};
  return strategy(mpi::command(l.fd, kCallbackRegistered, &r));
}

int mpi_hdmi_com_unreg_callback_func(uint32_t id, const qv_hdmi_callback_func* func) {
  if (int rc = open_for_callbacks(id, func)) return rc;
  Layer& l = layer();
  {
    std::lock_guard lock(l.cb_mutex);
    auto it = std::find_if(l.callbacks.begin(), l.callbacks.end(), [&](const auto& cb) {
      return func->callback != nullptr && cb.callback == func->callback;
    });
    if (it == l.callbacks.end()) {
      QV_DIAG("No this Callbackfunc\n");
      return herr(QV_ERR_HDMI_UN_REG_CALLBACK);
    }
    l.callbacks.erase(it);
  }
  // Under the device mutex, so deinit cannot close the node under this command.
  std::lock_guard lock(l.dev_mutex);
  if (l.fd < 0) return 0;
  IdRecord r{id};
  return strategy(mpi::command(l.fd, kCallbackRemoved, &r));
}

namespace {

struct TimingRow {
  uint32_t code, pixel_clk, width, height, rate, format;
};

// {capability code, pixel clock kHz, width, height, rate x100, format}, searched first-match.
constexpr TimingRow kTimings[] = {
    {0, 106500, 1440, 900, 6000, 19},      {0, 121750, 1400, 1050, 6000, 20},
    {0, 83500, 1280, 800, 6000, 16},       {0, 146250, 1680, 1050, 6000, 22},
    {0, 162000, 1600, 1200, 6000, 21},     {0, 268500, 2560, 1600, 6000, 26},
    {0, 119375, 2560, 1440, 3000, 24},     {0, 238750, 2560, 1440, 6000, 25},
    {0, 148500, 1920, 2160, 3000, 27},     {1, 25175, 640, 480, 6000, 13},
    {2, 27000, 720, 480, 6000, 10},        {3, 27000, 720, 480, 6000, 10},
    {4, 74250, 1280, 720, 6000, 7},        {5, 74250, 1920, 1080, 6000, 5},
    {6, 27000, 720, 480, 6000, 12},        {7, 27000, 720, 480, 6000, 12},
    {16, 148500, 1920, 1080, 6000, 0},     {17, 27000, 720, 576, 5000, 9},
    {18, 27000, 720, 576, 5000, 9},        {19, 74250, 1280, 720, 5000, 8},
    {20, 74250, 1920, 1080, 5000, 6},      {21, 27000, 1440, 576, 5000, 11},
    {22, 27000, 1440, 576, 5000, 11},      {31, 148500, 1920, 1080, 5000, 1},
    {32, 74250, 1920, 1080, 2400, 4},      {33, 74250, 1920, 1080, 2500, 3},
    {34, 74250, 1920, 1080, 3000, 2},      {93, 297000, 3840, 2160, 2400, 28},
    {94, 297000, 3840, 2160, 2500, 29},    {95, 297000, 3840, 2160, 3000, 30},
    {96, 594000, 3840, 2160, 5000, 31},    {97, 594000, 3840, 2160, 6000, 32},
    {98, 297000, 4096, 2160, 2400, 33},    {99, 297000, 4096, 2160, 2500, 34},
    {100, 297000, 4096, 2160, 3000, 35},   {101, 594000, 4096, 2160, 5000, 36},
    {102, 594000, 4096, 2160, 6000, 37},   {103, 297000, 3840, 2160, 2400, 28},
    {104, 297000, 3840, 2160, 2500, 29},   {105, 297000, 3840, 2160, 3000, 30},
    {106, 594000, 3840, 2160, 5000, 31},   {107, 594000, 3840, 2160, 6000, 32},
    {118, 1188000, 3840, 2160, 12000, 38}, {219, 1188000, 4096, 2160, 12000, 39},
    {196, 1188000, 7680, 4320, 3000, 40},  {520, 40000, 800, 600, 6000, 14},
    {524, 65000, 1024, 768, 6000, 15},     {529, 162000, 1600, 1200, 6000, 21},
    {536, 108000, 1280, 1024, 6000, 17},   {539, 85500, 1360, 768, 6000, 18},
    {552, 154000, 1920, 1200, 6000, 23},   {256, 297000, 3840, 2160, 3000, 30},
    {257, 297000, 3840, 2160, 2500, 29},   {258, 297000, 3840, 2160, 2400, 28},
    {259, 297000, 4096, 2160, 2400, 33},
};
static_assert(std::size(kTimings) == 55);

constexpr uint32_t kNoFormat = QV_HDMI_VIDEO_FORMAT_BUTT;

// Established-timing code to format: 800x600 and 1024x768 only.
constexpr uint32_t kEstablished[cap::kEstMax] = {14, 42, 42, 42, 42, 14, 42, 42, 42,
                                                 42, 42, 15, 42, 42, 42, 42, 42};

constexpr uint32_t kSampleRates[] = {0,     8000,  11025, 12000, 16000, 22050,  24000,
                                     32000, 44100, 48000, 88200, 96000, 176400, 192000};

uint32_t sample_rate_number(uint32_t hz) {
  for (uint32_t i = 0; i < std::size(kSampleRates); ++i) {
    if (kSampleRates[i] == hz) return i;
  }
  return 15;
}

uint32_t bit_depth_number(uint32_t bits) {
  switch (bits) {
    case 0:
      return 0;
    case 8:
      return 1;
    case 16:
      return 2;
    case 18:
      return 3;
    case 20:
      return 4;
    case 24:
      return 5;
    case 32:
      return 6;
    default:
      return 7;
  }
}

uint32_t format_of_code(uint32_t code) {
  for (const auto& row : kTimings) {
    if (row.code == code) return row.format;
  }
  return kNoFormat;
}

uint32_t format_of_standard(uint32_t w, uint32_t h, uint32_t refresh) {
  uint64_t r100 = 100ull * refresh;
  for (const auto& row : kTimings) {
    if (row.width == w && row.height == h && row.rate - 50 <= r100 && r100 <= row.rate) {
      return row.format;
    }
  }
  return kNoFormat;
}

uint32_t format_of_detailed(uint32_t w, uint32_t h, uint32_t clk) {
  for (const auto& row : kTimings) {
    if (row.width == w && row.height == h && row.pixel_clk - 100 <= clk && clk <= row.pixel_clk) {
      return row.format;
    }
  }
  return kNoFormat;
}

class CapReader {
 public:
  explicit CapReader(const CapabilityRecord& r) : r_(r) {}
  uint32_t u32(uint32_t off) const {
    uint32_t v;
    std::memcpy(&v, r_.bytes + off, 4);
    return v;
  }
  uint8_t u8(uint32_t off) const { return r_.bytes[off]; }
  // A count the driver reports, limited to what its array holds.
  uint32_t count(uint32_t off, uint32_t max) const { return std::min(u32(off), max); }

 private:
  const CapabilityRecord& r_;
};

void set_flag(uint32_t* flags, uint32_t format) {
  if (format < kNoFormat) flags[format] = 1;
}

void flags_from_codes(const CapReader& d, uint32_t count_off, uint32_t list_off, uint32_t* flags) {
  std::fill(flags, flags + QV_HDMI_FORMAT_COUNT, 0u);
  uint32_t n = d.count(count_off, cap::kCodeMax);
  for (uint32_t i = 0; i < n; ++i) set_flag(flags, format_of_code(d.u32(list_off + 4 * i)));
}

void convert_audio(const CapReader& d, uint32_t off, qv_hdmi_audio_capability& a) {
  a.audio_format_code = std::min(d.u32(off), 15u);
  for (uint32_t i = 0; i < 8; ++i) a.sample_rate[i] = sample_rate_number(d.u32(off + 4 + 4 * i));
  a.max_chn_num = d.u8(off + 64);
  for (uint32_t i = 0; i < 6; ++i) a.bit_depth[i] = bit_depth_number(d.u32(off + 36 + 4 * i));
  a.max_bit_rate = d.u32(off + 68);
  a.reserved = d.u32(off + 72);
}

void supported_formats(const CapReader& d, qv_hdmi_sink_capability& u) {
  uint32_t* flags = u.video_format_supported;
  std::fill(flags, flags + QV_HDMI_FORMAT_COUNT, 0u);
  uint32_t est = d.count(cap::kEstCount, cap::kEstMax);
  for (uint32_t i = 0; i < est; ++i) {
    uint32_t code = d.u32(cap::kEstCodes + 4 * i);
    set_flag(flags, code < cap::kEstMax ? kEstablished[code] : kNoFormat);
  }
  for (uint32_t i = 0; i < cap::kStdCount; ++i) {
    uint32_t s = cap::kStdTimings + 12 * i;
    set_flag(flags, format_of_standard(d.u32(s), d.u32(s + 4), d.u32(s + 8)));
  }
  uint32_t det = d.count(cap::kDetailedCount, QV_HDMI_DETAIL_TIMING_COUNT);
  for (uint32_t i = 0; i < det; ++i) {
    uint32_t t = cap::kDetailed + 68 * i;
    set_flag(flags, format_of_detailed(d.u32(t + 20), d.u32(t + 8), d.u32(t + 64)));
  }
  uint32_t codes = d.count(cap::kCodeCount, cap::kCodeMax);
  for (uint32_t i = 0; i < codes; ++i) set_flag(flags, format_of_code(d.u32(cap::kCodes + 4 * i)));
}

void copy_words(const CapReader& d, uint32_t off, uint32_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) out[i] = d.u32(off + 4 * i);
}

void copy_bytes(const CapReader& d, uint32_t off, uint8_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) out[i] = d.u8(off + i);
}

int hdmi_capability_drv2user(const CapabilityRecord& drv, qv_hdmi_sink_capability& u) {
  CapReader d(drv);
  u.is_sink_power_on = d.u32(4);
  u.native_video_format = format_of_code(d.u32(cap::kNative));
  supported_formats(d, u);
  u.is_support_hdmi = (d.u32(788) != 0 || d.u32(792) != 0) ? 1 : 0;
  u.min_tmds_clk = d.u32(752);
  u.max_tmds_clk = d.u32(756);
  u.is_support_ai = d.u8(2016);
  u.audio_info_num = d.u32(2020);
  for (uint32_t i = 0; i < QV_HDMI_AUDIO_CAPABILITY_COUNT; ++i) {
    convert_audio(d, cap::kAudio + cap::kAudioEntry * i, u.audio_info[i]);
  }
  copy_words(d, 2024, u.speaker, 11);
  copy_bytes(d, 2076, u.idm_manufacture_name, 4);
  u.idm_product_code = d.u32(2080);
  u.idm_serial_number = d.u32(2084);
  u.manufacture_week = d.u32(2088);
  u.manufacture_year = d.u32(2092);
  u.version = d.u8(2073);
  u.revision = d.u8(2074);
  u.edid_ex_blk_num = d.u8(2072);
  u.is_real_edid = d.u32(2112);
  copy_bytes(d, 2116, u.colorimetry, 4);
  u.basic_disp_para = d.u32(2856);
  copy_words(d, 736, u.deep_color, 4);
  u.deep_color_y444 = d.u32(2804);
  copy_words(d, 2812, u.cec_addr, 4);
  copy_bytes(d, 2828, u.support_y420_format, 4);
  copy_words(d, 3972, u.support_y420_dc, 3);
  u.max_frl_rate = d.u32(2836);
  flags_from_codes(d, cap::kSecondCount, cap::kSecond, u.y420_format_supported);
  flags_from_codes(d, cap::kThirdCount, cap::kThird, u.only_y420_format_supported);
  u.hdr_support = d.u32(3896);
  u.dolby_support = d.u32(3900);
  u.detailed_timing_num = d.count(cap::kDetailedCount, QV_HDMI_DETAIL_TIMING_COUNT);
  for (uint32_t i = 0; i < u.detailed_timing_num; ++i) {
    int rc = memcpy_s(&u.detailed_timing[i], sizeof u.detailed_timing[i],
                      drv.bytes + cap::kDetailed + 68 * i, sizeof(qv_hdmi_detail_timing));
    if (rc != 0) {
      QV_DIAG("secure function error:%d\n", rc);
      return kInvalid;
    }
  }
  return 0;
}

int check_public_id(qv_hdmi_id id) {
  if (id == 0) return 0;
  QV_DIAG("Invalid HDMI DEV ID:%u!\n", id);
  return kInvalid;
}

#define QV_HDMI_CHECK_ID(id)                       \
  do {                                             \
    if (int rc_ = check_public_id(id)) return rc_; \
  } while (0)
#define QV_HDMI_CHECK_PTR(p)          \
  do {                                \
    if ((p) == nullptr) {             \
      QV_DIAG("pointer is NULL!!\n"); \
      return kNullPtr;                \
    }                                 \
  } while (0)

int report(int rc) {
  if (rc != 0) QV_DIAG("return 0x%x!\n", static_cast<unsigned>(rc));
  return rc;
}

}  // namespace

extern "C" {

qv_err_code qv_mpi_hdmi_init(void) { return mpi_hdmi_com_init(); }
qv_err_code qv_mpi_hdmi_deinit(void) { return mpi_hdmi_com_deinit(); }

qv_err_code qv_mpi_hdmi_open(qv_hdmi_id id) {
  QV_HDMI_CHECK_ID(id);
  return mpi_hdmi_com_open(id, 1);
}

qv_err_code qv_mpi_hdmi_close(qv_hdmi_id id) {
  QV_HDMI_CHECK_ID(id);
  return mpi_hdmi_com_close(id);
}

qv_err_code qv_mpi_hdmi_start(qv_hdmi_id id) {
  QV_HDMI_CHECK_ID(id);
  return mpi_hdmi_com_start(id);
}

qv_err_code qv_mpi_hdmi_stop(qv_hdmi_id id) {
  QV_HDMI_CHECK_ID(id);
  return mpi_hdmi_com_stop(id);
}

qv_err_code qv_mpi_hdmi_get_sink_capability(qv_hdmi_id id, qv_hdmi_sink_capability* capability) {
  QV_HDMI_CHECK_ID(id);
  QV_HDMI_CHECK_PTR(capability);
  uint32_t connected = 0, status_word = 0;
  if (int rc = mpi_hdmi_com_get_status(id, &connected, &status_word)) return report(rc);
  capability->is_connected = connected;
  capability->is_authed = status_word;
  if (connected == 0) return herr(QV_ERR_HDMI_DEV_NOT_CONNECT);
  auto drv = std::make_unique<CapabilityRecord>();
  int rc = mpi_hdmi_com_get_sink_capability(id, drv.get());
  if (rc != 0) return rc == kNotOpen ? kNotOpen : herr(QV_ERR_HDMI_READ_SINK_FAILED);
  return hdmi_capability_drv2user(*drv, *capability);
}

qv_err_code qv_mpi_hdmi_force_get_edid(qv_hdmi_id id, qv_hdmi_edid* edid) {
  QV_HDMI_CHECK_ID(id);
  QV_HDMI_CHECK_PTR(edid);
  std::memset(edid, 0, sizeof *edid);
  int rc = mpi_hdmi_com_force_get_edid(id, edid->edid, &edid->edid_len);
  edid->edid_valid = rc == 0 ? 1 : 0;
  return rc;
}

qv_err_code qv_mpi_hdmi_register_callback(qv_hdmi_id id, const qv_hdmi_callback_func* func) {
  QV_HDMI_CHECK_ID(id);
  QV_HDMI_CHECK_PTR(func);
  return mpi_hdmi_com_reg_callback_func(id, func);
}

qv_err_code qv_mpi_hdmi_unregister_callback(qv_hdmi_id id, const qv_hdmi_callback_func* func) {
  QV_HDMI_CHECK_ID(id);
  QV_HDMI_CHECK_PTR(func);
  return mpi_hdmi_com_unreg_callback_func(id, func);
}

qv_err_code qv_mpi_hdmi_set_hw_spec(qv_hdmi_id id, const qv_hdmi_hw_spec* hw) {
  QV_HDMI_CHECK_ID(id);
  QV_HDMI_CHECK_PTR(hw);
  for (uint32_t s = 0; s < 4; ++s) {
    const qv_hdmi_hw_param& p = hw->hw_param[s];
    bool bad = p.i_de_main_clk > 43 || p.i_de_main_data > 43 || p.i_main_clk > 43 ||
               p.i_main_data > 43 || p.ft_cap_clk > 4 || p.ft_cap_data > 4 || p.i_main_clk == 0 ||
               p.i_main_data == 0;
    if (!bad) continue;
    QV_DIAG(
        "stage(%u),u32i_de_main_clk:%u u32i_de_main_data:%u u32i_main_clk:%u "
        "u32i_main_data:%uValid Range:0-%u\n",
        s, p.i_de_main_clk, p.i_de_main_data, p.i_main_clk, p.i_main_data, 43u);
    QV_DIAG("stage(%u),ft_cap_clk:%u ft_cap_data:%u Valid Range:0-%u\n", s, p.ft_cap_clk,
            p.ft_cap_data, 4u);
    return report(kInvalid);
  }
  HwSpecRecord r{0, *hw};
  return one_command(id, kSetHwSpec, r);
}

qv_err_code qv_mpi_hdmi_get_hw_spec(qv_hdmi_id id, qv_hdmi_hw_spec* hw) {
  QV_HDMI_CHECK_ID(id);
  QV_HDMI_CHECK_PTR(hw);
  HwSpecRecord r{};
  int rc = one_command(id, kGetHwSpec, r);
  if (rc == 0) *hw = r.hw;
  return rc;
}

qv_err_code qv_mpi_hdmi_set_avmute(qv_hdmi_id id, uint32_t avmute) {
  QV_HDMI_CHECK_ID(id);
  if (avmute > 1) {
    QV_DIAG("Invalid BOOL type data:%u!\n", avmute);
    return kInvalid;
  }
  AvmuteRecord r{0, avmute};
  return one_command(id, kSetAvmute, r);
}

qv_err_code qv_mpi_hdmi_set_mod_param(qv_hdmi_id id, const qv_hdmi_mod_param* param) {
  QV_HDMI_CHECK_ID(id);
  QV_HDMI_CHECK_PTR(param);
  if (param->trace_len > 1 || param->emi_level > 9) {
    QV_DIAG("param invalid!\n");
    return kInvalid;
  }
  ModParamRecord r{0, *param};
  return one_command(id, kSetModParam, r);
}

qv_err_code qv_mpi_hdmi_get_mod_param(qv_hdmi_id id, qv_hdmi_mod_param* param) {
  QV_HDMI_CHECK_ID(id);
  QV_HDMI_CHECK_PTR(param);
  ModParamRecord r{};
  int rc = one_command(id, kGetModParam, r);
  if (rc == 0) *param = r.param;
  return rc;
}

}  // extern "C"

QV_MPI_ALIAS(hdmi_init);
QV_MPI_ALIAS(hdmi_deinit);
QV_MPI_ALIAS(hdmi_open);
QV_MPI_ALIAS(hdmi_close);
QV_MPI_ALIAS(hdmi_start);
QV_MPI_ALIAS(hdmi_stop);
QV_MPI_ALIAS(hdmi_get_sink_capability);
QV_MPI_ALIAS(hdmi_force_get_edid);
QV_MPI_ALIAS(hdmi_register_callback);
QV_MPI_ALIAS(hdmi_unregister_callback);
QV_MPI_ALIAS(hdmi_set_hw_spec);
QV_MPI_ALIAS(hdmi_get_hw_spec);
QV_MPI_ALIAS(hdmi_set_avmute);
QV_MPI_ALIAS(hdmi_set_mod_param);
QV_MPI_ALIAS(hdmi_get_mod_param);
