// HDMI: the device layer (the node's one descriptor, device state, the "HDMI_Event" thread and
// the callback list), the public interface and the sink capability conversion.
#include <fcntl.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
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

// Folds the module id and an error id into one return code at compile time, so the codes below can
// be compared directly, as the EDID and sink capability paths do with kNotOpen.
constexpr qv_err_code herr(qv_hdmi_err_id id) { return QV_DEF_ERR(QV_MOD_ID_HDMI, id); }
constexpr qv_err_code kInvalid = herr(QV_ERR_HDMI_INVALID_PARA);
constexpr qv_err_code kNullPtr = herr(QV_ERR_HDMI_NULL_PTR);
constexpr qv_err_code kNotOpen = herr(QV_ERR_HDMI_DEV_NOT_OPEN);
constexpr qv_err_code kStrategy = herr(QV_ERR_HDMI_STRATEGY_FAILED);

// One event thread's own words: a thread that outlives its exit wait keeps its own stop word
// and never sees a later open's.
struct EventThread {
  // Set by the thread that closes the device and read by the event thread at each loop turn and
  // again before each poll command. It is not cleared, since each open makes a new object.
  std::atomic<bool> stop{false};
  // Set by the opener before the thread exists and cleared by the thread as it ends, so a close
  // that comes before the thread has run still waits for it.
  std::atomic<bool> alive{false};
  uint32_t dev = 0;
};

// The state of the one HDMI device. dev_mutex guards fd, started, thread and the changes of open;
// cb_mutex guards callbacks. Where two locks are held together, dev_mutex is taken first and
// cb_mutex or poll_mutex second; the reverse order could deadlock with init or deinit. The event
// thread does not take dev_mutex itself, which lets close wait for it while holding that lock.
struct Layer {
  std::mutex dev_mutex;
  std::mutex cb_mutex;
  // Held around each event poll, so the node is never closed (nor its number reused) under it.
  std::mutex poll_mutex;
  // -1 while the node is not open. Init tests it to avoid opening the node twice, and open refuses
  // to run without it.
  int fd = -1;
  // Atomic because the event thread reads it without dev_mutex; writers hold that mutex.
  std::atomic<bool> open{false};
  bool started = false;
  std::shared_ptr<EventThread> thread;
  // Counts event threads that have not ended yet, including those a close stopped waiting for.
  // Init uses it to decide whether the callback list can be cleared.
  std::atomic<int> live_threads{0};
  std::list<qv_hdmi_callback_func> callbacks;
};

Layer& layer() {
  // Allocated once and not deleted, so a detached event thread can still use the mutexes and the
  // list while the process runs its static destructors.
  static Layer* l = new Layer();
  return *l;
}

// Turns only a result of -1 into the module's strategy error; zero and other values go to the
// caller unchanged. Callers that act on success, such as start, test the raw result first.
int strategy(int rc) {
  if (rc == -1) {
    QV_DIAG("Hdmi Kernel Strategy fail\n");
    return kStrategy;
  }
  return rc;
}

// Waits, at most limit_ms, for the thread to end; a short sleep per look, on the steady clock.
void wait_thread_exit(const EventThread& t, int limit_ms) {
  // The limit keeps a caller that holds dev_mutex from hanging on a callback that is slow or is
  // itself waiting for that mutex.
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

// Calls the registered functions on the event thread with cb_mutex held. An unregister from
// another thread therefore waits for a running callback, and once it returns the function is not
// called again. The mutex is not recursive, so a callback must not register or unregister.
void hdmi_event_callback_invoke(uint32_t event) {
  Layer& l = layer();
  std::lock_guard lock(l.cb_mutex);
  for (const auto& cb : l.callbacks) {
    if (cb.callback) cb.callback(event, cb.private_data);
  }
}

// Returns true only when the command succeeded and event was filled. A failed command counts as no
// event, and the caller simply tries again on its next turn.
bool poll_event(Layer& l, const EventThread& t, uint32_t& event) {
  std::lock_guard lock(l.poll_mutex);
  // The stop word is tested again under poll_mutex because deinit closes the node under the same
  // lock. Without this second look, a thread left over from an earlier open could poll a closed or
  // reused descriptor.
  if (t.stop.load()) return false;
  EventRecord r{t.dev, 0};
  if (mpi::command(l.fd, kPollEvent, &r) != 0) return false;
  event = r.event;
  return true;
}

// The loop of one open: poll, pass on hot-plug and no-plug events, sleep. It takes the shared
// pointer by value, so its stop and alive words outlive the reset of Layer::thread.
void hdmi_event_poll_thread(std::shared_ptr<EventThread> t) {
  prctl(PR_SET_NAME, "HDMI_Event", 0, 0, 0);
  Layer& l = layer();
  t->alive.store(true);
  while (!t->stop.load()) {
    // The thread is started before the open command is sent, so it idles here until the open flag
    // is set. Its first poll can therefore come up to about 100 ms after a successful open.
    if (!l.open.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    uint32_t event = 0;
    // Other event values are dropped here and do not reach the callbacks.
    if (poll_event(l, *t, event) && (event == kEventHotplug || event == kEventNoPlug)) {
      hdmi_event_callback_invoke(event);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // alive is cleared before the count drops, so whoever waits for this thread is released first.
  // Nothing in Layer is touched after the decrement.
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
  // Needs dev_mutex held and the device open. Both commands are sent even if the first fails, and
  // the library's state becomes closed either way, so a second close after a failure answers "not
  // open" instead of retrying.
  int stop_rc = 0;
  if (l.started) {
    IdRecord r{0};
    stop_rc = mpi::command(l.fd, kStop, &r);
    l.started = false;
  }
  // Cleared before the wait, so the thread stops polling at once. It may then be in its 100 ms
  // idle sleep, which the 200 ms limit covers.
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

// Runs fn with the device mutex held once the id is checked and the device is open. Lines name
// the device-layer function `who`.
template <class Fn>
int on_open_device(const char* who, uint32_t id, Fn fn) {
  // The id is refused before the lock is taken, so a wrong id gives the invalid-parameter code
  // whether or not the device is open.
  if (id != 0) {
    mpi::diag(who, __LINE__, "hdmi_id %u is invalid.\n", id);
    return kInvalid;
  }
  Layer& l = layer();
  std::lock_guard lock(l.dev_mutex);
  if (!l.open.load()) {
    mpi::diag(who, __LINE__, "hdmi:%u do NOT open\n", id);
    return kNotOpen;
  }
  // fn runs under dev_mutex, so it must not call another function that takes the mutex, such as
  // close or start.
  return fn(l);
}

// The one-command shape: id, device open, the command under the device mutex.
template <class Record>
int one_command(const char* who, uint32_t id, uint32_t cmd, Record& r) {
  return on_open_device(who, id, [&](Layer& l) {
    // Overwrites whatever the caller's record had in its first word. Every record type passed here
    // must therefore start with the 32-bit id.
    std::memcpy(&r, &id, sizeof id);  // word 0 of every record
    return strategy(mpi::command(l.fd, cmd, &r));
  });
}

// Reports a null pointer only when the id is valid. With a wrong id it returns false, so that
// one_command can refuse the id: id 1 with a null pointer gives the invalid-parameter code, id 0
// with a null pointer the null-pointer code.
bool refuse_null(const char* who, uint32_t id, const void* p) {
  if (id != 0 || p != nullptr) return false;
  mpi::diag(who, __LINE__, "pointer is NULL!!\n");
  return true;
}

// The caller's whole record goes out, and comes back with the answer.
template <class Record>
int record_command(const char* who, uint32_t id, uint32_t cmd, Record* r) {
  if (refuse_null(who, id, r)) return kNullPtr;
  // Stands in for a null record, which gets this far only with a wrong id. one_command then
  // refuses the id before any command uses the record.
  Record none{};
  return one_command(who, id, cmd, r ? *r : none);
}

// One field of a fresh record goes out.
template <class Record, class Field>
int send_field(const char* who, uint32_t id, uint32_t cmd, Field Record::*field, const Field* in) {
  if (refuse_null(who, id, in)) return kNullPtr;
  Record r{};
  // in can be null only when the id is wrong, and that call fails in one_command, so the zeroed
  // record is not sent.
  if (in) r.*field = *in;
  return one_command(who, id, cmd, r);
}

// One field of the answer comes back.
template <class Record, class Field>
int read_field(const char* who, uint32_t id, uint32_t cmd, Field Record::*field, Field* out) {
  if (refuse_null(who, id, out)) return kNullPtr;
  Record r{};
  int rc = one_command(who, id, cmd, r);
  // The caller's value is written only on success. Success implies id 0, for which refuse_null has
  // already ruled out a null out.
  if (rc == 0) *out = r.*field;
  return rc;
}

}  // namespace

int mpi_hdmi_com_init() {
  Layer& l = layer();
  std::lock_guard lock(l.dev_mutex);
  // A repeated init succeeds without opening the node again and keeps the callbacks registered so
  // far.
  if (l.fd >= 0 || l.open.load()) return 0;
  // An event thread that outlived its close may still be inside a callback with cb_mutex held, and
  // taking the mutex here would make init wait for it. The list is then left as it is. Otherwise
  // callbacks of an earlier session end here; a close and reopen without deinit keeps them.
  if (l.live_threads.load() == 0) {
    std::lock_guard cb(l.cb_mutex);
    l.callbacks.clear();
  }
  l.started = false;
  l.thread.reset();
  l.fd = platform::open("/dev/hdmi", O_RDWR);
  if (l.fd < 0) {
    QV_DIAG("open HDMI err.\n");
    // Puts back the closed value, so a later init tries the node again.
    l.fd = -1;
    return herr(QV_ERR_HDMI_DEV_OPEN_FAILED);
  }
  return 0;
}

// Starts the event thread first and sends the open command second; the thread idles until the open
// flag is set. A failure in either step leaves the device closed and the node open, so the caller
// can call open again without a new init.
int mpi_hdmi_com_open(uint32_t id, uint32_t open_word) {
  if (int rc = check_id(id)) return rc;
  Layer& l = layer();
  std::lock_guard lock(l.dev_mutex);
  if (l.fd < 0) {
    QV_DIAG("HDMI device not init\n");
    return herr(QV_ERR_HDMI_NOT_INIT);
  }
  // A second open succeeds without a command, and its open_word is not used.
  if (l.open.load()) return 0;
  auto t = std::make_shared<EventThread>();
  t->dev = id;
  t->alive.store(true);
  // Counted before the thread exists, because the thread itself takes one off when it ends. If
  // creation fails, the handler below takes it off instead.
  l.live_threads.fetch_add(1);
  try {
    // Detached because the wait for its end is bounded; a join could block for as long as a
    // callback runs.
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
    // The result is not looked at: once the open command has succeeded, the open as a whole
    // succeeds.
    mpi::command(l.fd, kCallbackRemoved, &removed);
    // Set last, since from here on the event thread polls and the other calls are let through.
    l.open.store(true);
    return 0;
  }
  QV_DIAG("hdmi open err:0x%x\n", static_cast<unsigned>(rc));
  // The thread may have just begun its 100 ms idle sleep, so the limit of 120 ms leaves it time to
  // wake and see the stop word.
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

// Closes the device if needed, then the node. Without an open node it succeeds at once, so
// repeated calls do no harm.
int mpi_hdmi_com_deinit() {
  Layer& l = layer();
  std::lock_guard lock(l.dev_mutex);
  if (l.fd < 0) return 0;
  // When the stop or close command fails, the node stays open and the error goes up. The open flag
  // is already cleared by then, so another deinit skips this step and closes the node.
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

// The started flag changes with its command under the device mutex, which close and deinit hold
// when they decide on their stop command.
int mpi_hdmi_com_start(uint32_t id) {
  return on_open_device(__func__, id, [](Layer& l) {
    IdRecord r{0};
    int rc = mpi::command(l.fd, kStart, &r);
    if (rc == 0) l.started = true;
    return strategy(rc);
  });
}

int mpi_hdmi_com_stop(uint32_t id) {
  return on_open_device(__func__, id, [](Layer& l) {
    // Stopping a device that was not started succeeds without a command, provided the device is
    // open.
    if (!l.started) return 0;
    IdRecord r{0};
    int rc = mpi::command(l.fd, kStop, &r);
    if (rc == 0) l.started = false;
    return strategy(rc);
  });
}

int mpi_hdmi_com_get_status(uint32_t id, uint32_t* connected, uint32_t* status_word) {
  // Both outputs are folded into one pointer for the check: if either is null, refuse_null sees
  // null.
  if (refuse_null(__func__, id, connected && status_word ? connected : nullptr)) return kNullPtr;
  StatusRecord r{};
  int rc = one_command(__func__, id, kGetStatus, r);
  if (rc == 0) *connected = r.connected, *status_word = r.status_word;
  return rc;
}

int mpi_hdmi_com_get_sink_capability(uint32_t id, CapabilityRecord* cap) {
  return record_command(__func__, id, kGetCapability, cap);
}

int mpi_hdmi_com_set_attr(uint32_t id, AttrRecord* attr) {
  return record_command(__func__, id, kSetAttr, attr);
}

int mpi_hdmi_com_get_attr(uint32_t id, AttrRecord* attr) {
  return record_command(__func__, id, kGetAttr, attr);
}

int mpi_hdmi_com_set_infoframe(uint32_t id, InfoframeRecord* frame) {
  return record_command(__func__, id, kSetInfoframe, frame);
}

int mpi_hdmi_com_get_infoframe(uint32_t id, InfoframeRecord* frame) {
  return record_command(__func__, id, kGetInfoframe, frame);
}

int mpi_hdmi_com_set_avmute(uint32_t id, uint32_t avmute) {
  return send_field(__func__, id, kSetAvmute, &AvmuteRecord::avmute, &avmute);
}

int mpi_hdmi_com_mod_param_set(uint32_t id, const qv_hdmi_mod_param* param) {
  return send_field(__func__, id, kSetModParam, &ModParamRecord::param, param);
}

int mpi_hdmi_com_mod_param_get(uint32_t id, qv_hdmi_mod_param* param) {
  return read_field(__func__, id, kGetModParam, &ModParamRecord::param, param);
}

int mpi_hdmi_com_set_hw_spec(uint32_t id, const qv_hdmi_hw_spec* hw) {
  return send_field(__func__, id, kSetHwSpec, &HwSpecRecord::hw, hw);
}

int mpi_hdmi_com_get_hw_spec(uint32_t id, qv_hdmi_hw_spec* hw) {
  return read_field(__func__, id, kGetHwSpec, &HwSpecRecord::hw, hw);
}

// Reads the sink's EDID into edid, which must have room for kEdidBytes bytes, since that is the
// size given to memcpy_s. length is 0 on every failure after the pointer checks.
int mpi_hdmi_com_force_get_edid(uint32_t id, uint8_t* edid, uint32_t* length) {
  if (int rc = check_id(id)) return rc;
  if (edid == nullptr || length == nullptr) {
    QV_DIAG("pointer is NULL!!\n");
    return kNullPtr;
  }
  *length = 0;
  auto r = std::make_unique<EdidRecord>();
  int rc = one_command(__func__, id, kForceGetEdid, *r);
  // "Not open" keeps its own code. Other failures, including an answer marked not valid or with
  // length 0, end in the one read-EDID error below.
  if (rc == kNotOpen) return rc;
  if (rc == 0 && r->valid == 1 && r->length != 0) {
    // Limits the driver's length to the array, so an oversized answer is cut off at kEdidBytes and
    // does not read past the record.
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

// The common entry check of register and unregister. dev_mutex is released on return, because the
// callers take cb_mutex next and must not hold it while they wait for dev_mutex.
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

// Adds the function to the list, then tells the driver. The two steps use separate lock scopes:
// init takes cb_mutex inside dev_mutex, so taking them the other way round here could deadlock.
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
      // Only the function pointer is compared. The same function with different private_data is
      // still a duplicate and is refused.
      if (cb.callback == func->callback) {
        QV_DIAG("This callback has been registered.\n");
        return herr(QV_ERR_HDMI_CALLBACK_ALREADY);
      }
    }
    // Stores a copy, so the caller's struct need not outlive the call. What private_data points to
    // must stay valid until the function is unregistered.
    l.callbacks.push_back(*func);
  }
  std::lock_guard lock(l.dev_mutex);
  IdRecord r{id};
  return strategy(mpi::command(l.fd, kCallbackRegistered, &r));
}

// Removes the entry with the same function pointer; private_data is not compared. From inside a
// callback this would deadlock, as the event thread already holds cb_mutex.
int mpi_hdmi_com_unreg_callback_func(uint32_t id, const qv_hdmi_callback_func* func) {
  if (int rc = open_for_callbacks(id, func)) return rc;
  Layer& l = layer();
  {
    std::lock_guard lock(l.cb_mutex);
    auto it = std::find_if(l.callbacks.begin(), l.callbacks.end(), [&](const auto& cb) {
      // A null callback matches nothing and so ends in the "not registered" error.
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
  // deinit may have closed the node since the entry check. The entry is already off the list, so
  // there is nobody left to tell and the call succeeds.
  if (l.fd < 0) return 0;
  IdRecord r{id};
  return strategy(mpi::command(l.fd, kCallbackRemoved, &r));
}

namespace {

// One table serves four searches: by capability code, by size and rate, by size and pixel clock,
// and by format. Row order matters, because several rows share a size or a format and each search
// stops at its first match.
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
// A row added or removed must be matched here. Check the effect of its position on the searches
// too, since an early row hides later ones that match the same key.
static_assert(std::size(kTimings) == 55);

// Doubles as the "no match" answer of the format searches; set_flag ignores it, so a timing
// without a format leaves the flags unchanged.
constexpr uint32_t kNoFormat = QV_HDMI_VIDEO_FORMAT_BUTT;

// Established-timing code to format: 800x600 and 1024x768 only.
constexpr uint32_t kEstablished[cap::kEstMax] = {14, 42, 42, 42, 42, 14, 42, 42, 42,
                                                 42, 42, 15, 42, 42, 42, 42, 42};

// The index is the public sample rate number, so 48000 Hz is number 9. The order is part of the
// interface: both directions of the conversion and the range check in hdmi_audio_sample_rate_check
// rely on it.
constexpr uint32_t kSampleRates[] = {0,     8000,  11025, 12000, 16000, 22050,  24000,
                                     32000, 44100, 48000, 88200, 96000, 176400, 192000};

uint32_t sample_rate_number(uint32_t hz) {
  for (uint32_t i = 0; i < std::size(kSampleRates); ++i) {
    if (kSampleRates[i] == hz) return i;
  }
  // An unlisted rate gives 15, which lies outside the table, so sample_rate_hz turns it back into
  // 0.
  return 15;
}

// The inverse of kBitDepthBits: 16 bits give number 2. Any unlisted depth gives 7, which the table
// turns back into 33.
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

// Several codes can share a format: 93, 103 and 258 all give 28.
uint32_t format_of_code(uint32_t code) {
  for (const auto& row : kTimings) {
    if (row.code == code) return row.format;
  }
  return kNoFormat;
}

// refresh is in whole hertz, the table in hundredths. For 1280x800 at 60, r100 is 6000, which lies
// in 5950 to 6000, and the result is format 16. An all-zero entry matches no row.
uint32_t format_of_standard(uint32_t w, uint32_t h, uint32_t refresh) {
  uint64_t r100 = 100ull * refresh;
  for (const auto& row : kTimings) {
    if (row.width == w && row.height == h && row.rate - 50 <= r100 && r100 <= row.rate) {
      return row.format;
    }
  }
  return kNoFormat;
}

// Accepts a clock up to 100 kHz below the row's, none above it. For 1920x1080 at 148400 to 148500
// the 74250 rows fail and the code 16 row gives format 0. Rows that differ only in refresh rate
// cannot be told apart here, so the earlier one is used.
uint32_t format_of_detailed(uint32_t w, uint32_t h, uint32_t clk) {
  for (const auto& row : kTimings) {
    if (row.width == w && row.height == h && row.pixel_clk - 100 <= clk && clk <= row.pixel_clk) {
      return row.format;
    }
  }
  return kNoFormat;
}

// Reads the driver's capability record by byte offset. It keeps a reference, so the record must
// outlive it, and offsets are not checked against the record's size: callers must limit their
// indexes, with count() for lists whose length the driver reports.
class CapReader {
 public:
  explicit CapReader(const CapabilityRecord& r) : r_(r) {}
  uint32_t u32(uint32_t off) const {
    uint32_t v;
    // memcpy reads the word without needing the offset to be aligned.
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
  // The bound keeps kNoFormat and larger values from being used as an index into the flags.
  if (format < kNoFormat) flags[format] = 1;
}

void flags_from_codes(const CapReader& d, uint32_t count_off, uint32_t list_off, uint32_t* flags) {
  // The flags start from zero on each call, so entries left in the caller's struct do not survive.
  // Codes without a table row set nothing, and repeated codes set the same flag again.
  std::fill(flags, flags + QV_HDMI_FORMAT_COUNT, 0u);
  uint32_t n = d.count(count_off, cap::kCodeMax);
  for (uint32_t i = 0; i < n; ++i) set_flag(flags, format_of_code(d.u32(list_off + 4 * i)));
}

// Converts one audio entry that starts at off: the format code, eight sample rates from off + 4,
// six bit depths from off + 36, then the single fields from off + 64. Codes above 15 are reported
// as 15.
void convert_audio(const CapReader& d, uint32_t off, qv_hdmi_audio_capability& a) {
  a.audio_format_code = std::min(d.u32(off), 15u);
  for (uint32_t i = 0; i < 8; ++i) a.sample_rate[i] = sample_rate_number(d.u32(off + 4 + 4 * i));
  a.max_chn_num = d.u8(off + 64);
  for (uint32_t i = 0; i < 6; ++i) a.bit_depth[i] = bit_depth_number(d.u32(off + 36 + 4 * i));
  a.max_bit_rate = d.u32(off + 68);
  a.reserved = d.u32(off + 72);
}

// The result is the union of four lists in the record: established, standard and detailed timings,
// and capability codes. The flags are cleared once at the start, and each list only adds to them.
void supported_formats(const CapReader& d, qv_hdmi_sink_capability& u) {
  uint32_t* flags = u.video_format_supported;
  std::fill(flags, flags + QV_HDMI_FORMAT_COUNT, 0u);
  uint32_t est = d.count(cap::kEstCount, cap::kEstMax);
  for (uint32_t i = 0; i < est; ++i) {
    uint32_t code = d.u32(cap::kEstCodes + 4 * i);
    // The code comes from the driver, so it is checked before it indexes the table.
    set_flag(flags, code < cap::kEstMax ? kEstablished[code] : kNoFormat);
  }
  // This list has no count of its own, so all its places are looked at; unused zero entries match
  // no row.
  for (uint32_t i = 0; i < cap::kStdCount; ++i) {
    uint32_t s = cap::kStdTimings + 12 * i;
    set_flag(flags, format_of_standard(d.u32(s), d.u32(s + 4), d.u32(s + 8)));
  }
  uint32_t det = d.count(cap::kDetailedCount, QV_HDMI_DETAIL_TIMING_COUNT);
  for (uint32_t i = 0; i < det; ++i) {
    uint32_t t = cap::kDetailed + 68 * i;
    // The detailed entry does not hold its fields in argument order: the width is at offset 20,
    // the height at 8 and the pixel clock at 64.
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

// Fills the public capability field by field from fixed offsets in the driver's record. The
// offsets are the driver's layout, so they must change together with the record. The connection
// fields are not touched here; the caller has set them from the status command.
int hdmi_capability_drv2user(const CapabilityRecord& drv, qv_hdmi_sink_capability& u) {
  CapReader d(drv);
  u.is_sink_power_on = d.u32(4);
  u.native_video_format = format_of_code(d.u32(cap::kNative));
  supported_formats(d, u);
  // Either of the two words is enough to report HDMI support, and the result is reduced to 0 or 1.
  u.is_support_hdmi = (d.u32(788) != 0 || d.u32(792) != 0) ? 1 : 0;
  u.min_tmds_clk = d.u32(752);
  u.max_tmds_clk = d.u32(756);
  u.is_support_ai = d.u8(2016);
  u.audio_info_num = d.u32(2020);
  // Every place of the public array is converted, whatever audio_info_num says.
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
  // Limited to the public array, so the loop below cannot write past it even if the driver reports
  // more.
  u.detailed_timing_num = d.count(cap::kDetailedCount, QV_HDMI_DETAIL_TIMING_COUNT);
  for (uint32_t i = 0; i < u.detailed_timing_num; ++i) {
    // The bytes are copied without conversion, so qv_hdmi_detail_timing must keep the same field
    // layout as the driver's 68-byte entries.
    int rc = memcpy_s(&u.detailed_timing[i], sizeof u.detailed_timing[i],
                      drv.bytes + cap::kDetailed + 68 * i, sizeof(qv_hdmi_detail_timing));
    if (rc != 0) {
      QV_DIAG("secure function error:%d\n", rc);
      return kInvalid;
    }
  }
  return 0;
}

// {format, driver timing}, searched from the first pair on either column.
struct FormatTiming {
  uint32_t format, timing;
};
constexpr FormatTiming kFormatTimings[] = {
    {0, 50},   {1, 52},   {2, 55},   {3, 54},   {4, 53},   {5, 49},   {6, 51},
    {7, 13},   {8, 12},   {9, 5},    {10, 2},   {11, 22},  {12, 18},  {13, 1},
    {14, 102}, {15, 104}, {16, 108}, {17, 111}, {18, 138}, {19, 115}, {20, 114},
    {21, 120}, {22, 121}, {23, 126}, {24, 135}, {25, 136}, {26, 131}, {27, 134},
    {28, 61},  {29, 62},  {30, 63},  {31, 65},  {32, 66},  {33, 69},  {34, 70},
    {35, 71},  {36, 73},  {37, 74},  {38, 68},  {39, 76},  {40, 87},  {41, 133},
};
static_assert(std::size(kFormatTimings) == 42);

// Maps a public format to the driver's timing number, for example 5 to 49. An unknown format is
// logged and gives 0, which no row uses as a timing.
uint32_t hdmi_format_to_hdmi_timing(uint32_t format) {
  for (const auto& p : kFormatTimings) {
    if (p.format == format) return p.timing;
  }
  QV_DIAG("Error video fmt:%u\n", format);
  return 0;
}

// The reverse search, so 49 gives 5 again. A timing of 0 or any other unlisted number is logged
// and gives kNoFormat.
uint32_t hdmi_timing_to_format(uint32_t timing) {
  for (const auto& p : kFormatTimings) {
    if (p.timing == timing) return p.format;
  }
  QV_DIAG("Error video timing:%u\n", timing);
  return kNoFormat;
}

// Rows that share a format also share the pixel clock, so the first match is as good as any:
// format 10 gives 27000 from code 2 or 3. An unlisted format is logged and gives all ones.
uint32_t hdmi_pixel_freq_search(uint32_t format) {
  for (const auto& row : kTimings) {
    if (row.format == format) return row.pixel_clk;
  }
  QV_DIAG("Pix freq search fail, invalid format=%u\n", format);
  return 0xFFFFFFFFu;
}

constexpr uint32_t kDeepColorToDriver[] = {0, 1, 2};

// Modes beyond the table give 256. hdmi_attr_check_valid refuses modes above 2 first, so the set
// path does not send that value.
uint32_t deep_color_user2drv(uint32_t mode) {
  return mode < std::size(kDeepColorToDriver) ? kDeepColorToDriver[mode] : 256;
}

// 255 from the driver is read as mode 0, just as 0 is. Values other than 0, 1, 2 and 255 become 3,
// a mode that the set path refuses.
uint32_t deep_color_drv2user(uint32_t mode) {
  if (mode == 0 || mode == 255) return 0;
  return mode <= 2 ? mode : 3;
}

constexpr uint32_t kBitDepthBits[] = {0, 8, 16, 18, 20, 24, 32, 33};

uint32_t sample_rate_hz(uint32_t number) {
  return number < std::size(kSampleRates) ? kSampleRates[number] : 0;
}

// Numbers above 7 are read as 7, so the index stays inside the eight entries.
uint32_t bit_depth_bits(uint32_t number) { return kBitDepthBits[std::min(number, 7u)]; }

// These groups rely on the format numbers used in kTimings: 28 to 37 are the 3840x2160 and
// 4096x2160 formats up to 60 Hz, the four in needs_hdmi20 have a 594000 kHz clock, and 38 to 40
// have 1188000 kHz.
bool is_4k(uint32_t f) { return f >= 28 && f <= 37; }
bool needs_hdmi20(uint32_t f) { return f == 31 || f == 32 || f == 36 || f == 37; }
bool needs_hdmi21(uint32_t f) { return f >= 38 && f <= 40; }

int report_from(const char* who, int line, int rc) {
  // Prints only failures, with the name and line of the function that used the macro, so a failure
  // passed up through several levels leaves one line per level.
  if (rc != 0) mpi::diag(who, line, "return 0x%x!\n", static_cast<unsigned>(rc));
  return rc;
}
// The "return 0x%x!" line of the function that passes a failure up.
#define QV_HDMI_REPORT(rc) report_from(__func__, __LINE__, (rc))
// Evaluates the expression once and returns from the enclosing function if it is not zero. It
// therefore fits only functions that return an error code.
#define QV_HDMI_PASS_UP(expr)                         \
  do {                                                \
    if (int rc_ = (expr)) return QV_HDMI_REPORT(rc_); \
  } while (0)

// The public layer's own id check, ahead of the device layer's. It comes before the pointer
// checks, so a wrong id is reported first when both are wrong.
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

constexpr qv_err_code kNoSupport = herr(QV_ERR_HDMI_FEATURE_NO_SUPPORT);

// With hdmi_enable 0, the formats 28 to 37 are refused.
int dvi_caps_check(const qv_hdmi_attr& a) {
  if (a.hdmi_enable != 0 || !is_4k(a.video_format)) return 0;
  QV_DIAG("param is invalid, not support 4K timing in DVI mode.\n");
  return kNoSupport;
}

int hdmi20_caps_check(const qv_hdmi_attr& a) {
  uint32_t f = a.video_format;
  bool deep = a.deep_color_mode == 1 || a.deep_color_mode == 2;
  // Formats 28 to 30 pass on their own but are refused with deep colour mode 1 or 2: format 30
  // with mode 0 is accepted, with mode 1 it is not.
  if (!needs_hdmi20(f) && !(f >= 28 && f <= 30 && deep)) return 0;
  QV_DIAG("Param is invalid, This chip is not support HDMI2.0\n");
  return kNoSupport;
}

int hdmi21_caps_check(const qv_hdmi_attr& a) {
  if (!needs_hdmi21(a.video_format)) return 0;
  QV_DIAG("Param is invalid, This chip is not support HDMI2.1\n");
  return kNoSupport;
}

// Tells apart numbers that do not exist from rates that are not supported: 15 is invalid, 10
// (88200 Hz) is unsupported, and 7 to 9 (32000, 44100 and 48000 Hz) pass.
int hdmi_audio_sample_rate_check(uint32_t number) {
  if (number > 14) {
    QV_DIAG("sample_rate(%u) is invalid\n", number);
    return kInvalid;
  }
  if (number < 7 || number > 9) {
    QV_DIAG("not support sample_rate(%u)\n", number);
    return kNoSupport;
  }
  return 0;
}

// Runs whether or not audio is enabled, so a caller that wants no audio must still give a
// supported sample rate and bit depth.
int hdmi_audio_attr_check(const qv_hdmi_attr& a) {
  QV_HDMI_PASS_UP(hdmi_audio_sample_rate_check(a.sample_rate));
  // Only number 2, 16 bits, is accepted. Numbers up to 6 are known depths and give "no support";
  // larger ones are invalid.
  if (a.bit_depth != 2) {
    QV_DIAG("bit_depth(%u) is invalid\n", a.bit_depth);
    return a.bit_depth > 6 ? kInvalid : kNoSupport;
  }
  // This case is only logged; the attributes are still accepted and sent.
  if (a.hdmi_enable == 0 && (a.audio_enable == 1 || a.deep_color_mode != 0)) {
    QV_DIAG(
        "DVI mode, no audio output, relevant parameters can be set up, but may not be "
        "effective\n");
  }
  return 0;
}

// The capability checks run before the range checks, so for a struct with several errors "no
// support" comes before "invalid". Nothing has been sent to the driver when this fails.
int hdmi_attr_check_valid(const qv_hdmi_attr& a) {
  QV_HDMI_PASS_UP(dvi_caps_check(a));
  QV_HDMI_PASS_UP(hdmi20_caps_check(a));
  QV_HDMI_PASS_UP(hdmi21_caps_check(a));
  for (uint32_t flag :
       {a.hdmi_enable, a.audio_enable, a.auth_mode_enable, a.deep_color_adapt_enable}) {
    if (flag > 1) {
      QV_DIAG("Invalid BOOL type data:%u!\n", flag);
      return kInvalid;
    }
  }
  if (a.video_format > QV_HDMI_VIDEO_FORMAT_USER) {
    QV_DIAG("envideofmt(%u) is invalid\n", a.video_format);
    return kInvalid;
  }
  if (a.deep_color_mode > 2) {
    QV_DIAG("deep_color_mode(%u) is invalid\n", a.deep_color_mode);
    return kInvalid;
  }
  QV_HDMI_PASS_UP(hdmi_audio_attr_check(a));
  return 0;
}

// Expects attributes that passed hdmi_attr_check_valid. Sample rate and bit depth go out as real
// values: number 9 becomes 48000 and number 2 becomes 16.
AttrRecord attr_user2drv(const qv_hdmi_attr& a) {
  AttrRecord r{};
  r.hdmi_enable = a.hdmi_enable == 1 ? 1 : 0;
  r.const_word_8 = 1;
  r.video_format = a.video_format;
  r.timing = hdmi_format_to_hdmi_timing(a.video_format);
  // The user format takes its clock from the caller; the other formats ignore pix_clk and take the
  // clock from the timing table.
  r.pixel_clk = a.video_format == QV_HDMI_VIDEO_FORMAT_USER
                    ? a.pix_clk
                    : hdmi_pixel_freq_search(a.video_format);
  r.deep_color = deep_color_user2drv(a.deep_color_mode);
  r.audio_enable = a.audio_enable;
  r.sample_rate = sample_rate_hz(a.sample_rate);
  r.bit_depth = bit_depth_bits(a.bit_depth);
  r.const_word_52 = r.const_word_56 = 1;
  // The two flags pair up the same way in attr_drv2user; changing one side alone would swap the
  // settings on reading back.
  r.second_flag = a.deep_color_adapt_enable;
  r.first_flag = a.auth_mode_enable;
  return r;
}

void attr_drv2user(const AttrRecord& r, qv_hdmi_attr& a) {
  a.hdmi_enable = r.hdmi_enable;
  a.video_format = r.video_format;
  a.deep_color_mode = deep_color_drv2user(r.deep_color);
  a.audio_enable = r.audio_enable;
  a.sample_rate = sample_rate_number(r.sample_rate);
  a.bit_depth = bit_depth_number(r.bit_depth);
  a.auth_mode_enable = r.first_flag;
  a.deep_color_adapt_enable = r.second_flag;
  // Filled for every format, so after a get pix_clk also shows the clock that the table supplied.
  a.pix_clk = r.pixel_clk;
}

// The infoframe record is addressed by its byte offsets, body included.
class FrameBytes {
 public:
  // Holds a bare pointer into the record and checks no offsets, so the record must outlive it and
  // offsets must stay inside its 92 bytes.
  explicit FrameBytes(InfoframeRecord& r) : p_(reinterpret_cast<uint8_t*>(&r)) {}
  void put32(uint32_t off, uint32_t v) { std::memcpy(p_ + off, &v, 4); }
  void put16(uint32_t off, uint16_t v) { std::memcpy(p_ + off, &v, 2); }
  void put8(uint32_t off, uint32_t v) { p_[off] = static_cast<uint8_t>(v); }
  uint32_t u32(uint32_t off) const {
    uint32_t v;
    std::memcpy(&v, p_ + off, 4);
    return v;
  }
  uint16_t u16(uint32_t off) const {
    uint16_t v;
    std::memcpy(&v, p_ + off, 2);
    return v;
  }
  uint8_t u8(uint32_t off) const { return p_[off]; }
  uint8_t* at(uint32_t off) { return p_ + off; }

 private:
  uint8_t* p_;
};
static_assert(sizeof(InfoframeRecord) == 92);

// Identity up to last, `beyond` for the rest.
constexpr uint32_t clamp_map(uint32_t v, uint32_t last, uint32_t beyond) {
  // For example, clamp_map(2, 2, 4) gives 2 and clamp_map(3, 2, 4) gives 4.
  return v <= last ? v : beyond;
}

// Active aspect ratios 2 to 15, both ways; 16 stands for none.
constexpr uint32_t kActiveAspect[] = {2, 3, 4, 16, 16, 16, 8, 9, 10, 11, 16, 13, 14, 15};
static_assert(std::size(kActiveAspect) == 14);

constexpr uint32_t active_aspect_map(uint32_t v) {
  // The table starts at value 2, hence the subtraction: 8 reads entry 6 and stays 8, while 5 reads
  // entry 3 and gives 16. Mapped values are either unchanged or 16, so the same function serves
  // both directions.
  return v >= 2 && v <= 15 ? kActiveAspect[v - 2] : 16;
}

struct FieldRange {
  uint32_t value, min, max;
  const char* name;
};

// The first field outside its range gets the line "<name> error:<value>" from `who`.
int check_ranges(const char* who, std::initializer_list<FieldRange> fields) {
  // Both limits are inclusive, and the fields are tested in the order given, so only the first bad
  // one is reported.
  for (const FieldRange& f : fields) {
    if (f.value >= f.min && f.value <= f.max) continue;
    mpi::diag(who, __LINE__, "%s error:%u\n", f.name, f.value);
    return kInvalid;
  }
  return 0;
}

// The two support checks come first, so colour space 3 gives "no support" although the range list
// below would accept it.
int hdmi_avi_param_check(const qv_hdmi_avi_infoframe& avi) {
  if (needs_hdmi20(avi.timing_mode)) {
    QV_DIAG("Param is invalid, This chip is not support HDMI2.0\n");
    return kNoSupport;
  }
  if (avi.color_space == 3) {
    QV_DIAG("Param is invalid, This chip is not support YCBCR420 \n");
    return kNoSupport;
  }
  return check_ranges(__func__,
                      {{avi.timing_mode, 0, 40, "user_avi_infoframe->timing_mode"},
                       {avi.color_space, 0, 3, "user_avi_infoframe->color_space"},
                       {avi.active_infor_present, 0, 1, "active_infor_present"},
                       {avi.bar_info, 0, 3, "user_avi_infoframe->bar_info"},
                       {avi.scan_info, 0, 2, "user_avi_infoframe->scan_info"},
                       {avi.colorimetry, 0, 3, "user_avi_infoframe->colorimetry"},
                       {avi.ex_colorimetry, 0, 6, "user_avi_infoframe->ex_colorimetry"},
                       {avi.aspect_ratio, 0, 4, "user_avi_infoframe->aspect_ratio"},
                       {avi.active_aspect_ratio, 2, 15, "active_aspect_ratio"},
                       {avi.pic_scaling, 0, 3, "user_avi_infoframe->pic_scaling"},
                       {avi.rgb_quant, 0, 2, "user_avi_infoframe->rgb_quant"},
                       {avi.is_it_content, 0, 1, "is_it_content"},
                       {avi.pixel_repetition, 0, 9, "user_avi_infoframe->pixel_repetition"},
                       {avi.content_type, 0, 3, "user_avi_infoframe->content_type"},
                       {avi.ycc_quant, 0, 1, "user_avi_infoframe->ycc_quant"}});
}

// After the range check the clamp_map calls here leave their values unchanged; their substitutes
// would matter only if a range above were widened.
int hdmi_infoframe_user2drv_avi(const qv_hdmi_avi_infoframe& avi, InfoframeRecord& r) {
  QV_HDMI_PASS_UP(hdmi_avi_param_check(avi));
  FrameBytes b(r);
  r.type = kInfoframeAvi;
  b.put32(16, clamp_map(avi.color_space, 3, 4));
  b.put32(20, avi.active_infor_present);
  // bar_info is split into two flags, its bit 1 in the word at 24 and its bit 0 in the word at 28:
  // 2 gives 1 and 0, 3 gives 1 and 1. avi_drv2user puts them together again.
  b.put32(24, avi.bar_info == 2 || avi.bar_info == 3 ? 1 : 0);
  b.put32(28, avi.bar_info == 1 || avi.bar_info == 3 ? 1 : 0);
  b.put32(32, clamp_map(avi.scan_info, 2, 4));
  b.put32(36, avi.colorimetry);
  b.put32(40, clamp_map(avi.aspect_ratio, 4, 5));
  b.put32(44, active_aspect_map(avi.active_aspect_ratio));
  b.put32(48, avi.is_it_content);
  b.put32(52, clamp_map(avi.ex_colorimetry, 6, 8));
  b.put32(56, avi.rgb_quant);
  b.put32(60, avi.pic_scaling);
  b.put32(64, hdmi_format_to_hdmi_timing(avi.timing_mode));
  b.put32(72, clamp_map(avi.ycc_quant, 1, 2));
  b.put32(76, avi.content_type);
  // The driver's byte is one more than the public value, so 0 to 9 is sent as 1 to 10.
  b.put8(80, avi.pixel_repetition + 1);
  b.put16(82, avi.top_bar), b.put16(84, avi.bottom_bar);
  b.put16(86, avi.left_bar), b.put16(88, avi.right_bar);
  return 0;
}

int hdmi_audio_infoframe_param_check(const qv_hdmi_audio_infoframe& a) {
  return check_ranges(__func__, {{a.chn_cnt, 0, 7, "chn_cnt"},
                                 {a.coding_type, 0, 14, "coding_type"},
                                 {a.sample_size, 0, 3, "sample_size"},
                                 {a.sampling_frequency, 0, 7, "sampling_frequency"},
                                 {a.channel_alloc, 0, 31, "channel_alloc"},
                                 {a.level_shift, 0, 15, "level_shift"},
                                 {a.lfe_playback_level, 0, 2, "lfe_playback_level"},
                                 {a.down_mix_inhibit, 0, 1, "down_mix_inhibit"}});
}

// Writes only the fields of an audio frame at their own offsets; the bytes between them keep what
// the caller's record held, which is zero on the public path.
int hdmi_infoframe_user2drv_audio(const qv_hdmi_audio_infoframe& a, InfoframeRecord& r) {
  QV_HDMI_PASS_UP(hdmi_audio_infoframe_param_check(a));
  FrameBytes b(r);
  r.type = kInfoframeAudio;
  b.put8(14, a.chn_cnt);
  b.put32(16, a.coding_type);
  b.put32(20, a.sample_size);
  b.put32(24, a.sampling_frequency);
  b.put8(32, a.channel_alloc);
  b.put32(36, a.lfe_playback_level);
  b.put8(40, a.level_shift);
  b.put32(44, a.down_mix_inhibit);
  return 0;
}

// Byte offsets in the record: one length byte, with the data directly after it.
constexpr uint32_t kVendorLength = 33, kVendorData = 34;

// Chooses the union member by infoframe_type, so the caller must have filled the member that goes
// with the type. An unknown type is refused and the record is left as it was.
int hdmi_infoframe_user2drv(const qv_hdmi_infoframe& f, InfoframeRecord& r) {
  switch (f.infoframe_type) {
    case QV_HDMI_INFOFRAME_TYPE_AVI:
      QV_HDMI_PASS_UP(hdmi_infoframe_user2drv_avi(f.infoframe_unit.avi_infoframe, r));
      return 0;
    case QV_HDMI_INFOFRAME_TYPE_AUDIO:
      QV_HDMI_PASS_UP(hdmi_infoframe_user2drv_audio(f.infoframe_unit.audio_infoframe, r));
      return 0;
    case QV_HDMI_INFOFRAME_TYPE_VENDORSPEC: {
      const auto& v = f.infoframe_unit.vendorspec_infoframe;
      // Checked before the copy and before the length is narrowed to one byte.
      if (v.data_len > QV_HDMI_VENDORSPEC_DATA_MAX) {
        QV_DIAG("data is too long! data_len:%u\n", v.data_len);
        return kInvalid;
      }
      FrameBytes b(r);
      r.type = kInfoframeVendor;
      b.put8(kVendorLength, v.data_len);
      int rc = memcpy_s(b.at(kVendorData), QV_HDMI_VENDORSPEC_DATA_MAX, v.data, v.data_len);
      if (rc != 0) {
        QV_DIAG("memcpy_s run error! rc=%d\n", rc);
        return kInvalid;
      }
      return 0;
    }
    default:
      QV_DIAG("invalid infoframe type:%u\n", f.infoframe_type);
      return kInvalid;
  }
}

void avi_drv2user(const InfoframeRecord& r, qv_hdmi_avi_infoframe& avi) {
  // The cast is only for the constructor, which takes a non-const record; this function reads and
  // does not write.
  FrameBytes b(const_cast<InfoframeRecord&>(r));
  avi.timing_mode = hdmi_timing_to_format(b.u32(64));
  uint32_t cs = b.u32(16);
  // Driver values outside 1 to 3 are reported as colour space 0.
  avi.color_space = cs >= 1 && cs <= 3 ? cs : 0;
  avi.active_infor_present = b.u32(20);
  avi.bar_info = (b.u32(24) ? 2 : 0) | (b.u32(28) ? 1 : 0);
  // The substitutes for unknown values differ from those on the way out: here 3, in the set path
  // 4.
  avi.scan_info = clamp_map(b.u32(32), 2, 3);
  avi.colorimetry = b.u32(36);
  avi.ex_colorimetry = clamp_map(b.u32(52), 6, 7);
  avi.aspect_ratio = clamp_map(b.u32(40), 4, 5);
  avi.active_aspect_ratio = active_aspect_map(b.u32(44));
  avi.pic_scaling = b.u32(60);
  avi.rgb_quant = clamp_map(b.u32(56), 2, 3);
  avi.is_it_content = b.u32(48);
  // The driver's byte is the repetition + 1; 0 means none rather than a wrapped count.
  uint8_t rep = b.u8(80);
  avi.pixel_repetition = rep == 0 ? 0 : rep - 1u;
  avi.content_type = b.u32(76);
  avi.ycc_quant = clamp_map(b.u32(72), 1, 2);
  avi.top_bar = b.u16(82), avi.bottom_bar = b.u16(84);
  avi.left_bar = b.u16(86), avi.right_bar = b.u16(88);
}

void audio_drv2user(const InfoframeRecord& r, qv_hdmi_audio_infoframe& a) {
  FrameBytes b(const_cast<InfoframeRecord&>(r));
  a.chn_cnt = b.u8(14);
  a.coding_type = std::min(b.u32(16), 15u);
  a.sample_size = b.u32(20);
  a.sampling_frequency = b.u32(24);
  a.channel_alloc = b.u8(32);
  a.lfe_playback_level = b.u32(36);
  a.level_shift = b.u8(40);
  a.down_mix_inhibit = b.u32(44);
}

// The type in the driver's answer, not the type the caller asked for, chooses which member is
// filled and is written to infoframe_type.
int hdmi_infoframe_drv_to_user(const InfoframeRecord& r, qv_hdmi_infoframe& f) {
  switch (r.type) {
    case kInfoframeAvi:
      f.infoframe_type = QV_HDMI_INFOFRAME_TYPE_AVI;
      avi_drv2user(r, f.infoframe_unit.avi_infoframe);
      return 0;
    case kInfoframeAudio:
      f.infoframe_type = QV_HDMI_INFOFRAME_TYPE_AUDIO;
      audio_drv2user(r, f.infoframe_unit.audio_infoframe);
      return 0;
    case kInfoframeVendor: {
      FrameBytes b(const_cast<InfoframeRecord&>(r));
      auto& v = f.infoframe_unit.vendorspec_infoframe;
      f.infoframe_type = QV_HDMI_INFOFRAME_TYPE_VENDORSPEC;
      v.data_len = b.u8(kVendorLength);
      // Refuses a length beyond the field instead of reading on past it.
      int rc = memcpy_s(v.data, sizeof v.data, b.at(kVendorData), v.data_len);
      if (rc != 0) {
        QV_DIAG("memcpy_s run error! rc=%d\n", rc);
        return kInvalid;
      }
      return 0;
    }
    // These types are recognised but have no public form, so they give "no support"; other unknown
    // values are invalid.
    case 0x83:
    case 0x85:
    case 0x86:
    case 0x87:
      QV_DIAG("not support infoframe type:%x\n", r.type);
      return kNoSupport;
    default:
      QV_DIAG("invalid infoframe type:%x\n", r.type);
      return kInvalid;
  }
}

uint32_t infoframe_type_to_drv(qv_hdmi_infoframe_type type) {
  switch (type) {
    case QV_HDMI_INFOFRAME_TYPE_AVI:
      return kInfoframeAvi;
    case QV_HDMI_INFOFRAME_TYPE_AUDIO:
      return kInfoframeAudio;
    case QV_HDMI_INFOFRAME_TYPE_VENDORSPEC:
      return kInfoframeVendor;
    default:
      // 0 means no such type; the caller tests for it before it sends a command.
      return 0;
  }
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

qv_err_code qv_mpi_hdmi_set_attr(qv_hdmi_id id, const qv_hdmi_attr* attr) {
  QV_HDMI_CHECK_ID(id);
  QV_HDMI_CHECK_PTR(attr);
  // The attributes are checked in full before the conversion, which has no error result of its
  // own.
  QV_HDMI_PASS_UP(hdmi_attr_check_valid(*attr));
  AttrRecord r = attr_user2drv(*attr);
  return mpi_hdmi_com_set_attr(id, &r);
}

qv_err_code qv_mpi_hdmi_get_attr(qv_hdmi_id id, qv_hdmi_attr* attr) {
  QV_HDMI_CHECK_ID(id);
  QV_HDMI_CHECK_PTR(attr);
  // The caller's struct is written only after the command has succeeded; on failure it keeps its
  // old contents.
  AttrRecord r{};
  QV_HDMI_PASS_UP(mpi_hdmi_com_get_attr(id, &r));
  attr_drv2user(r, *attr);
  return 0;
}

qv_err_code qv_mpi_hdmi_set_infoframe(qv_hdmi_id id, const qv_hdmi_infoframe* infoframe) {
  QV_HDMI_CHECK_ID(id);
  QV_HDMI_CHECK_PTR(infoframe);
  // Zeroed, so bytes that the chosen frame type does not fill go to the driver as zero.
  InfoframeRecord r{};
  QV_HDMI_PASS_UP(hdmi_infoframe_user2drv(*infoframe, r));
  return mpi_hdmi_com_set_infoframe(id, &r);
}

qv_err_code qv_mpi_hdmi_get_infoframe(qv_hdmi_id id, qv_hdmi_infoframe_type type,
                                      qv_hdmi_infoframe* infoframe) {
  QV_HDMI_CHECK_ID(id);
  QV_HDMI_CHECK_PTR(infoframe);
  uint32_t drv_type = infoframe_type_to_drv(type);
  if (drv_type == 0) {
    QV_DIAG("invalid infoframe type:%u\n", type);
    return kInvalid;
  }
  InfoframeRecord r{};
  // The request carries the wanted type in the record, and the answer comes back in the same
  // record.
  r.type = drv_type;
  QV_HDMI_PASS_UP(mpi_hdmi_com_get_infoframe(id, &r));
  QV_HDMI_PASS_UP(hdmi_infoframe_drv_to_user(r, *infoframe));
  return 0;
}

// Asks for the status first and reads the capability only when a sink is connected. Without one,
// the call fails but is_connected and is_authed are already filled; the other fields are not
// touched.
qv_err_code qv_mpi_hdmi_get_sink_capability(qv_hdmi_id id, qv_hdmi_sink_capability* capability) {
  QV_HDMI_CHECK_ID(id);
  QV_HDMI_CHECK_PTR(capability);
  uint32_t connected = 0, status_word = 0;
  QV_HDMI_PASS_UP(mpi_hdmi_com_get_status(id, &connected, &status_word));
  capability->is_connected = connected;
  capability->is_authed = status_word;
  if (connected == 0) return herr(QV_ERR_HDMI_DEV_NOT_CONNECT);
  auto drv = std::make_unique<CapabilityRecord>();
  int rc = mpi_hdmi_com_get_sink_capability(id, drv.get());
  // The device can be closed between the two commands, so "not open" is passed on as it is. Other
  // failures are reported as a failed sink read.
  if (rc != 0) return rc == kNotOpen ? kNotOpen : herr(QV_ERR_HDMI_READ_SINK_FAILED);
  return hdmi_capability_drv2user(*drv, *capability);
}

qv_err_code qv_mpi_hdmi_force_get_edid(qv_hdmi_id id, qv_hdmi_edid* edid) {
  QV_HDMI_CHECK_ID(id);
  QV_HDMI_CHECK_PTR(edid);
  // Cleared first, so after a failure edid_valid and the length are 0 and no old bytes remain.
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
  // All four stages must pass, and the first bad one is logged and ends the call. i_main_clk and
  // i_main_data must be 1 to 43, the two i_de values may also be 0, and the ft_cap values go from
  // 0 to 4.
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
    return QV_HDMI_REPORT(kInvalid);
  }
  return mpi_hdmi_com_set_hw_spec(id, hw);
}

qv_err_code qv_mpi_hdmi_get_hw_spec(qv_hdmi_id id, qv_hdmi_hw_spec* hw) {
  QV_HDMI_CHECK_ID(id);
  QV_HDMI_CHECK_PTR(hw);
  return mpi_hdmi_com_get_hw_spec(id, hw);
}

qv_err_code qv_mpi_hdmi_set_avmute(qv_hdmi_id id, uint32_t avmute) {
  QV_HDMI_CHECK_ID(id);
  if (avmute > 1) {
    QV_DIAG("Invalid BOOL type data:%u!\n", avmute);
    return kInvalid;
  }
  return mpi_hdmi_com_set_avmute(id, avmute);
}

qv_err_code qv_mpi_hdmi_set_mod_param(qv_hdmi_id id, const qv_hdmi_mod_param* param) {
  QV_HDMI_CHECK_ID(id);
  QV_HDMI_CHECK_PTR(param);
  // trace_len must be 0 or 1 and emi_level 0 to 9; nothing is sent otherwise.
  if (param->trace_len > 1 || param->emi_level > 9) {
    QV_DIAG("param invalid!\n");
    return kInvalid;
  }
  return mpi_hdmi_com_mod_param_set(id, param);
}

qv_err_code qv_mpi_hdmi_get_mod_param(qv_hdmi_id id, qv_hdmi_mod_param* param) {
  QV_HDMI_CHECK_ID(id);
  QV_HDMI_CHECK_PTR(param);
  return mpi_hdmi_com_mod_param_get(id, param);
}

}  // extern "C"

// An alias needs its target defined in the same translation unit, so these lines must stay in this
// file. A new public function needs its own line here to get the second name.
QV_MPI_ALIAS(hdmi_init);
QV_MPI_ALIAS(hdmi_deinit);
QV_MPI_ALIAS(hdmi_open);
QV_MPI_ALIAS(hdmi_close);
QV_MPI_ALIAS(hdmi_start);
QV_MPI_ALIAS(hdmi_stop);
QV_MPI_ALIAS(hdmi_set_attr);
QV_MPI_ALIAS(hdmi_get_attr);
QV_MPI_ALIAS(hdmi_set_infoframe);
QV_MPI_ALIAS(hdmi_get_infoframe);
QV_MPI_ALIAS(hdmi_get_sink_capability);
QV_MPI_ALIAS(hdmi_force_get_edid);
QV_MPI_ALIAS(hdmi_register_callback);
QV_MPI_ALIAS(hdmi_unregister_callback);
QV_MPI_ALIAS(hdmi_set_hw_spec);
QV_MPI_ALIAS(hdmi_get_hw_spec);
QV_MPI_ALIAS(hdmi_set_avmute);
QV_MPI_ALIAS(hdmi_set_mod_param);
QV_MPI_ALIAS(hdmi_get_mod_param);
