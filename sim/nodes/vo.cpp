/*
 * Holds what a simulated display shows and composes its picture on demand. A frame reaches a
 * channel through the bind graph or send_frame, and both ways end in accept, which makes it the
 * channel's current frame. Nothing is drawn then: compose_layer_locked scales current frames into
 * a layer, and compose_device_locked scales layers into the device's picture. Screen and
 * write-back captures copy such a picture into a pool block and lend it out until it is released.
 * Enabling goes from device to layer to channel, disabling the other way. mutex_ guards this
 * state, while watch_mutex_ guards just the callback.
 */
#include "sim/nodes/vo.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <utility>

#include "sim/chip.h"
#include "sim/media/luma.h"
#include "sim/media/scale.h"
#include "sim/media/video_frame.h"
#include "sim/nodes/nodes.h"
#include "sim/nodes/vb.h"
#include "sim/wait.h"

namespace sim {
namespace {

using mpi::Dir;
using mpi::VoRec1;
using mpi::VoRec2;
using mpi::VoWords2;

constexpr uint32_t kMaxFrameRate = 240;
// Caps the frames get_screen_frame may have on loan per layer. Each holds a pool block until it is
// released, so a caller that releases none gets QV_ERR_BUSY at the fifth call.
constexpr size_t kMaxLentPerLayer = 4;
constexpr uint32_t kKnownIntf = QV_VO_INTF_CVBS | QV_VO_INTF_YPBPR | QV_VO_INTF_VGA |
                                QV_VO_INTF_BT656 | QV_VO_INTF_HDMI | QV_VO_INTF_BT1120 |
                                QV_VO_INTF_LCD;

struct Timing {
  uint16_t width, height;
};
// The picture size of every output timing; the last one is the user timing.
constexpr Timing kTimings[] = {{720, 576},   {720, 480},   {960, 576},   {960, 480},   {640, 480},
                               {720, 480},   {720, 576},   {800, 600},   {1024, 768},  {1280, 720},
                               {1280, 720},  {1280, 800},  {1280, 1024}, {1366, 768},  {1400, 1050},
                               {1440, 900},  {1680, 1050}, {1920, 1080}, {1920, 1080}, {1920, 1080},
                               {1920, 1080}, {1920, 1080}, {1920, 1080}, {1920, 1080}, {1600, 1200},
                               {1920, 1200}, {1920, 2160}, {2560, 1440}, {2560, 1440}, {2560, 1600},
                               {3840, 2160}, {3840, 2160}, {3840, 2160}, {3840, 2160}, {3840, 2160},
                               {4096, 2160}, {4096, 2160}, {4096, 2160}, {4096, 2160}, {4096, 2160},
                               {7680, 4320}, {240, 320},   {320, 240},   {240, 320},   {320, 240},
                               {800, 600},   {720, 1280},  {1080, 1920}, {0, 0}};
// The table is indexed by intf_sync, so it needs an entry for each value up to the user timing.
// That last one is a filler: device_size_locked takes the user size from the attributes instead.
static_assert(std::size(kTimings) == QV_VO_OUTPUT_USER + 1);

// The layers the chip binds at power-on: one video layer per display device and the
// picture-in-picture layer on device 0.
int default_device(int layer) { return layer == 0 || layer == 1 ? layer : layer == 2 ? 0 : -1; }

// Adding 0.5 before the cut to an integer rounds to nearest: 81.6 becomes 82, and the clamp keeps
// 254.9 at 255 and -3 at 0.
uint8_t clamp8(double v) { return static_cast<uint8_t>(std::clamp(v + 0.5, 0.0, 255.0)); }

// Converts 0xRRGGBB to limited-range YUV: 0 gives 16, 128, 128, and 0xFFFFFF gives 16 + 0.859 *
// 255 = 235 in y with both chroma values at 128. save_output applies the inverse.
void fill(media::Picture& p, uint32_t rgb) {
  const double r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
  std::fill(p.y.begin(), p.y.end(), clamp8(16 + 0.257 * r + 0.504 * g + 0.098 * b));
  std::fill(p.u.begin(), p.u.end(), clamp8(128 - 0.148 * r - 0.291 * g + 0.439 * b));
  std::fill(p.v.begin(), p.v.end(), clamp8(128 + 0.439 * r - 0.368 * g - 0.071 * b));
}

// The signs are tested before the casts, and the sums are made in 64 bits because 32 would wrap: x
// = 4 with width 4294967294 would add up to 2 and pass. A rectangle that just touches the edge
// fits, as 640 + 640 does in 1280.
bool fits(const qv_rect& r, uint32_t width, uint32_t height) {
  return r.x >= 0 && r.y >= 0 && r.width >= 2 && r.height >= 2 &&
         uint64_t{static_cast<uint32_t>(r.x)} + r.width <= width &&
         uint64_t{static_cast<uint32_t>(r.y)} + r.height <= height;
}

bool size_valid(uint32_t w, uint32_t h) {
  return w >= 2 && h >= 2 && w <= VoDriver::kMaxSize && h <= VoDriver::kMaxSize;
}

// Indices of n items in the order of their priority (lowest first: drawn first, covered later).
template <class Priority>
std::vector<int> by_priority(int n, Priority priority) {
  std::vector<int> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  // Stability matters for equal priorities, where the higher index has to come later and so lie on
  // top: priorities 2, 0, 0 give the order 1, 2, 0.
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return priority(a) < priority(b); });
  return order;
}

}  // namespace

VoDriver::VoDriver(Chip& chip)
    : Driver(chip, "/dev/vo", mpi::kVoType, QV_MOD_ID_VO), chns_(size_t{kLayers} * kChns) {
  add_dev_commands();
  add_layer_commands();
  add_chn_commands();
  add_wbc_commands();
  // The layers' default devices and priorities are set in reset, not by their initializers, so
  // this call is what makes a fresh driver start in the same state as a reset one.
  reset();
}

VoDriver::~VoDriver() = default;

VbDriver& VoDriver::vb() const { return dynamic_cast<VbDriver&>(*chip().driver("/dev/vb")); }

// The wrappers below share one order: the ids from the record are checked before they serve as an
// index, then mutex_ is taken, and the function runs with it held. Such a function must not lock
// again, which is why commands that wait or call the bind graph register with on and lock for
// themselves.
template <class T>
void VoDriver::dev_cmd(Dir dir, uint32_t nr, std::function<int(int, Device&, T&)> fn) {
  on<VoRec1<T>>(dir, nr, [this, fn = std::move(fn)](Handle&, VoRec1<T>& rec) {
    if (rec.id >= kDevs) return error(QV_ERR_INVALID_DEVID);
    std::lock_guard lock(mutex_);
    return fn(static_cast<int>(rec.id), devs_[rec.id], rec.value);
  });
}

void VoDriver::dev_bare(uint32_t nr, std::function<int(int, Device&)> fn) {
  on<uint32_t>(Dir::w, nr, [this, fn = std::move(fn)](Handle&, uint32_t& dev) {
    if (dev >= kDevs) return error(QV_ERR_INVALID_DEVID);
    std::lock_guard lock(mutex_);
    return fn(static_cast<int>(dev), devs_[dev]);
  });
}

// A stored setting is neither checked nor tied to the enabled state, and its get returns the
// initial value until the first set.
template <class T>
void VoDriver::dev_stored(uint32_t set_nr, uint32_t get_nr, T Device::*field) {
  dev_cmd<T>(Dir::w, set_nr, [field](int, Device& d, T& v) {
    d.*field = v;
    return 0;
  });
  dev_cmd<T>(Dir::rw, get_nr, [field](int, Device& d, T& v) {
    v = d.*field;
    return 0;
  });
}

template <class T>
void VoDriver::layer_cmd(Dir dir, uint32_t nr, std::function<int(int, Layer&, T&)> fn) {
  on<VoRec1<T>>(dir, nr, [this, fn = std::move(fn)](Handle&, VoRec1<T>& rec) {
    if (rec.id >= kLayers) return error(QV_ERR_INVALID_LAYER_ID);
    std::lock_guard lock(mutex_);
    return fn(static_cast<int>(rec.id), layers_[rec.id], rec.value);
  });
}

void VoDriver::layer_bare(uint32_t nr, std::function<int(int, Layer&)> fn) {
  on<uint32_t>(Dir::w, nr, [this, fn = std::move(fn)](Handle&, uint32_t& layer) {
    if (layer >= kLayers) return error(QV_ERR_INVALID_LAYER_ID);
    std::lock_guard lock(mutex_);
    return fn(static_cast<int>(layer), layers_[layer]);
  });
}

template <class T>
void VoDriver::layer_stored(uint32_t set_nr, uint32_t get_nr, T Layer::*field) {
  layer_cmd<T>(Dir::w, set_nr, [field](int, Layer& l, T& v) {
    l.*field = v;
    return 0;
  });
  layer_cmd<T>(Dir::rw, get_nr, [field](int, Layer& l, T& v) {
    v = l.*field;
    return 0;
  });
}

template <class T>
void VoDriver::chn_cmd(Dir dir, uint32_t nr, std::function<int(int, int, Channel&, T&)> fn) {
  on<VoRec2<T>>(dir, nr, [this, fn = std::move(fn)](Handle&, VoRec2<T>& rec) {
    if (rec.id >= kLayers) return error(QV_ERR_INVALID_LAYER_ID);
    if (rec.id2 >= kChns) return error(QV_ERR_INVALID_CHNID);
    const int layer = static_cast<int>(rec.id), chn = static_cast<int>(rec.id2);
    std::lock_guard lock(mutex_);
    return fn(layer, chn, chn_at(layer, chn), rec.value);
  });
}

void VoDriver::chn_bare(uint32_t nr, std::function<int(int, int, Channel&)> fn) {
  on<VoWords2>(Dir::w, nr, [this, fn = std::move(fn)](Handle&, VoWords2& rec) {
    if (rec.id >= kLayers) return error(QV_ERR_INVALID_LAYER_ID);
    if (rec.id2 >= kChns) return error(QV_ERR_INVALID_CHNID);
    const int layer = static_cast<int>(rec.id), chn = static_cast<int>(rec.id2);
    std::lock_guard lock(mutex_);
    return fn(layer, chn, chn_at(layer, chn));
  });
}

template <class T>
void VoDriver::chn_stored(uint32_t set_nr, uint32_t get_nr, T Channel::*field) {
  chn_cmd<T>(Dir::w, set_nr, [field](int, int, Channel& c, T& v) {
    c.*field = v;
    return 0;
  });
  chn_cmd<T>(Dir::rw, get_nr, [field](int, int, Channel& c, T& v) {
    v = c.*field;
    return 0;
  });
}

template <class T>
void VoDriver::wbc_stored(uint32_t set_nr, uint32_t get_nr, T Wbc::*field) {
  on<VoRec1<T>>(Dir::w, set_nr, [this, field](Handle&, VoRec1<T>& rec) {
    if (rec.id != 0) return error(QV_ERR_INVALID_DEVID);
    std::lock_guard lock(mutex_);
    wbc_.*field = rec.value;
    return 0;
  });
  on<VoRec1<T>>(Dir::rw, get_nr, [this, field](Handle&, VoRec1<T>& rec) {
    if (rec.id != 0) return error(QV_ERR_INVALID_DEVID);
    std::lock_guard lock(mutex_);
    rec.value = wbc_.*field;
    return 0;
  });
}

void VoDriver::add_dev_commands() {
  dev_bare(0, [this](int, Device& d) {
    if (!d.attr_set) return error(QV_ERR_NOT_CONFIG);
    d.enabled = true;
    return 0;
  });
  // Keeps the rule that an enabled layer has an enabled device: the layer's enable checks it from
  // one side, this from the other. Layers of other devices do not count.
  dev_bare(1, [this](int dev, Device& d) {
    for (const Layer& l : layers_) {
      if (l.dev == dev && l.enabled) return error(QV_ERR_NOT_PERM);
    }
    d.enabled = false;
    return 0;
  });
  dev_cmd<qv_vo_pub_attr>(Dir::w, 2, [this](int, Device& d, qv_vo_pub_attr& a) {
    if (d.enabled) return error(QV_ERR_NOT_PERM);
    // The interface is a bit mask and may name several known interfaces at once, but not none. The
    // bound on intf_sync is what keeps device_size_locked within kTimings, and a user timing needs
    // a usable size of its own.
    if (a.intf_type == 0 || (a.intf_type & ~kKnownIntf) != 0 || a.intf_sync > QV_VO_OUTPUT_USER ||
        (a.intf_sync == QV_VO_OUTPUT_USER && !size_valid(a.sync_info.hact, a.sync_info.vact))) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    d.attr = a;
    d.attr_set = true;
    return 0;
  });
  dev_cmd<qv_vo_pub_attr>(Dir::rw, 3, [](int, Device& d, qv_vo_pub_attr& a) {
    a = d.attr;
    return 0;
  });
  dev_stored(4, 5, &Device::param);
  dev_stored(6, 7, &Device::frame_rate);
  dev_stored(8, 9, &Device::user_sync);
  on<qv_vo_mod_param>(Dir::w, 10, [this](Handle&, qv_vo_mod_param& m) {
    std::lock_guard lock(mutex_);
    mod_param_ = m;
    return 0;
  });
  on<qv_vo_mod_param>(Dir::r, 11, [this](Handle&, qv_vo_mod_param& m) {
    std::lock_guard lock(mutex_);
    m = mod_param_;
    return 0;
  });
  dev_stored(12, 13, &Device::vtth);
  dev_stored(14, 15, &Device::less_buf);
  on<mpi::vo_intf_status_info>(Dir::rw, 16, [this](Handle&, mpi::vo_intf_status_info& rec) {
    // One interface at a time, and one the chip has.
    const uint32_t t = rec.intf_type;
    // t & (t - 1) clears the lowest set bit, so it is 0 for a single bit: 4 & 3 is 0, while 6 & 5
    // leaves 4 and is refused.
    if (t == 0 || (t & (t - 1)) != 0 || (t & ~kKnownIntf) != 0) return error(QV_ERR_ILLEGAL_PARAM);
    std::lock_guard lock(mutex_);
    rec.status =
        t != QV_VO_INTF_HDMI || hdmi_plugged_ ? QV_VO_INTF_STATUS_PLUG : QV_VO_INTF_STATUS_NO_PLUG;
    return 0;
  });
  dev_stored(17, 18, &Device::vga);
  dev_stored(19, 20, &Device::hdmi);
  dev_stored(23, 24, &Device::rgb);
  dev_stored(25, 26, &Device::bt);
}

void VoDriver::add_layer_commands() {
  layer_bare(29, [this](int, Layer& l) {
    if (!l.attr_set) return error(QV_ERR_NOT_CONFIG);
    if (l.dev < 0 || !devs_[static_cast<size_t>(l.dev)].enabled) return error(QV_ERR_NOT_PERM);
    l.enabled = true;
    return 0;
  });
  layer_bare(30, [this](int layer, Layer& l) {
    for (int c = 0; c < kChns; ++c) {
      if (chn_at(layer, c).enabled) return error(QV_ERR_NOT_PERM);
    }
    l.enabled = false;
    return 0;
  });
  layer_cmd<qv_vo_video_layer_attr>(Dir::w, 31, [this](int, Layer& l, qv_vo_video_layer_attr& a) {
    if (l.dev < 0) return error(QV_ERR_NOT_PERM);
    // The display rectangle is held against kMaxSize and not the device's size, which may still
    // change; compose_device_locked leaves the layer out if the rectangle does not fit by then.
    if (!size_valid(a.image_size.width, a.image_size.height) ||
        !fits(a.disp_rect, kMaxSize, kMaxSize) || a.disp_frame_rate > kMaxFrameRate) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    if (a.pixel_format != QV_PIXEL_FORMAT_YUV_420) return error(QV_ERR_NOT_SUPPORT);
    l.attr = a;
    l.attr_set = true;
    return 0;
  });
  layer_cmd<qv_vo_video_layer_attr>(Dir::rw, 32, [](int, Layer& l, qv_vo_video_layer_attr& a) {
    a = l.attr;
    return 0;
  });
  layer_stored(35, 36, &Layer::crop);
  layer_stored(37, 38, &Layer::early_display);
  layer_stored(39, 40, &Layer::toleration);
  layer_bare(41, [](int, Layer& l) {
    l.batch = true;
    return 0;
  });
  layer_bare(42, [](int, Layer& l) {
    l.batch = false;
    return 0;
  });
  on<mpi::vo_frame_info>(
      Dir::rw, 43, [this](Handle&, mpi::vo_frame_info& rec) { return get_screen_frame(rec); });
  on<mpi::vo_release_frame_info>(Dir::w, 44, [this](Handle&, mpi::vo_release_frame_info& rec) {
    if (rec.id >= kLayers) return error(QV_ERR_INVALID_LAYER_ID);
    return release(layers_[rec.id].lent, rec.frame);
  });
  layer_stored(45, 46, &Layer::priority);
  layer_stored(47, 48, &Layer::csc);
  on<VoWords2>(Dir::w, 49, [this](Handle&, VoWords2& rec) {
    if (rec.id >= kLayers) return error(QV_ERR_INVALID_LAYER_ID);
    if (rec.id2 >= kDevs) return error(QV_ERR_INVALID_DEVID);
    std::lock_guard lock(mutex_);
    Layer& l = layers_[rec.id];
    if (l.enabled) return error(QV_ERR_NOT_PERM);
    l.dev = static_cast<int>(rec.id2);
    return 0;
  });
  on<VoWords2>(Dir::w, 50, [this](Handle&, VoWords2& rec) {
    if (rec.id >= kLayers) return error(QV_ERR_INVALID_LAYER_ID);
    if (rec.id2 >= kDevs) return error(QV_ERR_INVALID_DEVID);
    std::lock_guard lock(mutex_);
    Layer& l = layers_[rec.id];
    if (l.dev != static_cast<int>(rec.id2)) return error(QV_ERR_ILLEGAL_PARAM);
    if (l.enabled) return error(QV_ERR_NOT_PERM);
    l.dev = -1;
    return 0;
  });
}

void VoDriver::add_chn_commands() {
  on<VoWords2>(Dir::w, 51, [this](Handle&, VoWords2& rec) {
    if (rec.id >= kLayers) return error(QV_ERR_INVALID_LAYER_ID);
    if (rec.id2 >= kChns) return error(QV_ERR_INVALID_CHNID);
    return enable_chn(static_cast<int>(rec.id), static_cast<int>(rec.id2));
  });
  on<VoWords2>(Dir::w, 52, [this](Handle&, VoWords2& rec) {
    if (rec.id >= kLayers) return error(QV_ERR_INVALID_LAYER_ID);
    if (rec.id2 >= kChns) return error(QV_ERR_INVALID_CHNID);
    return disable_chn(static_cast<int>(rec.id), static_cast<int>(rec.id2));
  });
  chn_cmd<qv_vo_chn_attr>(Dir::w, 53, [this](int layer, int, Channel& c, qv_vo_chn_attr& a) {
    const Layer& l = layers_[static_cast<size_t>(layer)];
    if (!l.attr_set) return error(QV_ERR_NOT_CONFIG);
    // Rectangles are in the layer's image coordinates, so the layer's attribute has to come first.
    // The image may be made smaller later without this check running again; composing then skips
    // the channel.
    if (!fits(a.rect, l.attr.image_size.width, l.attr.image_size.height)) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    c.attr = a;
    c.attr_set = true;
    return 0;
  });
  chn_cmd<qv_vo_chn_attr>(Dir::rw, 54, [](int, int, Channel& c, qv_vo_chn_attr& a) {
    a = c.attr;
    return 0;
  });
  chn_stored(55, 56, &Channel::param);
  chn_stored(57, 58, &Channel::pos);
  chn_cmd<uint32_t>(Dir::rw, 59, [this](int layer, int, Channel& c, uint32_t& rate) {
    // 0 stands for no rate of its own, in which case the layer's rate shows through. Command 60
    // refuses 0, so once a channel has its own rate, reset is what takes it away.
    rate =
        c.frame_rate != 0 ? c.frame_rate : layers_[static_cast<size_t>(layer)].attr.disp_frame_rate;
    return 0;
  });
  chn_cmd<uint32_t>(Dir::w, 60, [this](int, int, Channel& c, uint32_t& rate) {
    if (rate == 0 || rate > kMaxFrameRate) return error(QV_ERR_ILLEGAL_PARAM);
    c.frame_rate = rate;
    return 0;
  });
  on<mpi::vo_frame_info>(Dir::rw, 61,
                         [this](Handle&, mpi::vo_frame_info& rec) { return get_chn_frame(rec); });
  on<mpi::vo_release_frame_info>(Dir::w, 62, [this](Handle&, mpi::vo_release_frame_info& rec) {
    if (rec.id >= kLayers) return error(QV_ERR_INVALID_LAYER_ID);
    if (rec.id2 >= kChns) return error(QV_ERR_INVALID_CHNID);
    return release(chn_at(static_cast<int>(rec.id), static_cast<int>(rec.id2)).lent, rec.frame);
  });
  on<mpi::vo_frame_info>(Dir::w, 63,
                         [this](Handle&, mpi::vo_frame_info& rec) { return send_frame(rec); });
  // While paused, accept turns new frames away and the current one stays on show, also for
  // get_chn_frame and composing. Resuming drops a pending step too.
  chn_bare(64, [this](int, int, Channel& c) {
    if (!c.enabled) return error(QV_ERR_NOT_ENABLE);
    c.paused = true;
    return 0;
  });
  chn_bare(65, [this](int, int, Channel& c) {
    if (!c.enabled) return error(QV_ERR_NOT_ENABLE);
    c.paused = c.step = false;
    return 0;
  });
  // A step shows the next frame and stays paused.
  chn_bare(66, [this](int, int, Channel& c) {
    if (!c.enabled) return error(QV_ERR_NOT_ENABLE);
    c.paused = c.step = true;
    return 0;
  });
  chn_bare(67, [this](int, int, Channel& c) { return c.enabled ? 0 : error(QV_ERR_NOT_ENABLE); });
  chn_bare(68, [](int, int, Channel& c) {
    c.hidden = false;
    return 0;
  });
  // Hiding only leaves the channel out of the composed picture; it still accepts and counts frames
  // and can still be read.
  chn_bare(69, [](int, int, Channel& c) {
    c.hidden = true;
    return 0;
  });
  chn_stored(70, 71, &Channel::zoom);
  chn_cmd<uint64_t>(Dir::rw, 72, [this](int, int, Channel& c, uint64_t& pts) {
    if (!c.current) return error(QV_ERR_BUF_EMPTY);
    pts = c.current->pts;
    return 0;
  });
  chn_cmd<qv_vo_chn_status>(Dir::rw, 73, [](int, int, Channel& c, qv_vo_chn_status& s) {
    s = {c.current ? 1u : 0u, 0};
    return 0;
  });
  chn_cmd<uint32_t>(Dir::w, 74, [](int, int, Channel& c, uint32_t&) {
    c.current.reset();
    return 0;
  });
  chn_stored(75, 76, &Channel::border);
  chn_stored(77, 78, &Channel::recv_threshold);
  chn_stored(79, 80, &Channel::rotation);
  chn_stored(81, 82, &Channel::mirror);
  on<mpi::vo_rgn_luma_info>(
      Dir::rw, 83, [this](Handle&, mpi::vo_rgn_luma_info& rec) { return chn_rgn_luma(rec); });
}

void VoDriver::add_wbc_commands() {
  on<VoRec1<qv_vo_wbc_src>>(Dir::w, 84, [this](Handle&, VoRec1<qv_vo_wbc_src>& rec) {
    if (rec.id != 0) return error(QV_ERR_INVALID_DEVID);
    const qv_vo_wbc_src& s = rec.value;
    if (s.type > 1 || s.id >= (s.type == 0 ? uint32_t{kDevs} : uint32_t{kLayers})) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    std::lock_guard lock(mutex_);
    // Source and attribute are both locked while write-back is enabled, and enabling demands both,
    // so get_wbc_frame can rely on them being set.
    if (wbc_.enabled) return error(QV_ERR_NOT_PERM);
    wbc_.src = s;
    wbc_.src_set = true;
    return 0;
  });
  on<VoRec1<qv_vo_wbc_src>>(Dir::rw, 85, [this](Handle&, VoRec1<qv_vo_wbc_src>& rec) {
    if (rec.id != 0) return error(QV_ERR_INVALID_DEVID);
    std::lock_guard lock(mutex_);
    rec.value = wbc_.src;
    return 0;
  });
  on<uint32_t>(Dir::w, 86, [this](Handle&, uint32_t& wbc) {
    if (wbc != 0) return error(QV_ERR_INVALID_DEVID);
    std::lock_guard lock(mutex_);
    if (!wbc_.src_set || !wbc_.attr_set) return error(QV_ERR_NOT_CONFIG);
    wbc_.enabled = true;
    return 0;
  });
  on<uint32_t>(Dir::w, 87, [this](Handle&, uint32_t& wbc) {
    if (wbc != 0) return error(QV_ERR_INVALID_DEVID);
    std::lock_guard lock(mutex_);
    wbc_.enabled = false;
    return 0;
  });
  on<VoRec1<qv_vo_wbc_attr>>(Dir::w, 88, [this](Handle&, VoRec1<qv_vo_wbc_attr>& rec) {
    if (rec.id != 0) return error(QV_ERR_INVALID_DEVID);
    const qv_vo_wbc_attr& a = rec.value;
    if (!size_valid(a.target_size.width, a.target_size.height) || a.frame_rate > kMaxFrameRate) {
      return error(QV_ERR_ILLEGAL_PARAM);
    }
    if (a.pixel_format != QV_PIXEL_FORMAT_YUV_420) return error(QV_ERR_NOT_SUPPORT);
    std::lock_guard lock(mutex_);
    if (wbc_.enabled) return error(QV_ERR_NOT_PERM);
    wbc_.attr = a;
    wbc_.attr_set = true;
    return 0;
  });
  wbc_stored(90, 91, &Wbc::mode);
  wbc_stored(92, 93, &Wbc::depth);
  // The attribute's get shares the stored shape; its set checks the record above.
  on<VoRec1<qv_vo_wbc_attr>>(Dir::rw, 89, [this](Handle&, VoRec1<qv_vo_wbc_attr>& rec) {
    if (rec.id != 0) return error(QV_ERR_INVALID_DEVID);
    std::lock_guard lock(mutex_);
    rec.value = wbc_.attr;
    return 0;
  });
  on<mpi::vo_frame_info>(Dir::rw, 94,
                         [this](Handle&, mpi::vo_frame_info& rec) { return get_wbc_frame(rec); });
  on<mpi::vo_release_frame_info>(Dir::w, 95, [this](Handle&, mpi::vo_release_frame_info& rec) {
    if (rec.id != 0) return error(QV_ERR_INVALID_DEVID);
    return release(wbc_.lent, rec.frame);
  });
}

// enabled is set before the attach, or accept could refuse the first delivery. The attach itself
// runs without mutex_, because accept takes it when the graph delivers. Enabling twice returns
// early and so does not attach twice.
int VoDriver::enable_chn(int layer, int chn) {
  {
    std::lock_guard lock(mutex_);
    Channel& c = chn_at(layer, chn);
    if (!c.attr_set) return error(QV_ERR_NOT_CONFIG);
    if (!layers_[static_cast<size_t>(layer)].enabled) return error(QV_ERR_NOT_PERM);
    if (c.enabled) return 0;
    c.enabled = true;
    c.paused = c.step = c.hidden = false;
  }
  bind_graph(chip()).attach(
      {QV_MOD_ID_VO, layer, chn},
      [this, layer, chn](const qv_chn_addr&, const FrameRef& f) { return accept(layer, chn, f); });
  return 0;
}

// Clearing enabled first makes a delivery already on its way return false from accept. gone is
// declared outside the locked block, so the channel's frame is let go after the unlock, and its
// block returns to the pool unless someone else holds it.
int VoDriver::disable_chn(int layer, int chn) {
  FrameRef gone;
  {
    std::lock_guard lock(mutex_);
    Channel& c = chn_at(layer, chn);
    if (!c.enabled) return 0;
    c.enabled = false;
    gone = std::move(c.current);
  }
  bind_graph(chip()).detach({QV_MOD_ID_VO, layer, chn});
  return 0;
}

// The newest frame replaces what the channel shows, unless the channel is paused.
bool VoDriver::accept(int layer, int chn, const FrameRef& frame) {
  FrameRef old;  // let go outside the lock
  {
    std::lock_guard lock(mutex_);
    Channel& c = chn_at(layer, chn);
    if (!c.enabled) return false;
    // One step lets exactly one frame through: the flag is used up below and the channel stays
    // paused. A return value of false means the frame was not shown.
    if (c.paused && !c.step) return false;
    c.step = false;
    old = std::exchange(c.current, frame);
    ++c.frames_shown;
    cv_.notify_all();
  }
  // The callback runs with mutex_ free, so it may call output or frames_shown, but not watch,
  // which would lock watch_mutex_ again.
  std::lock_guard watching(watch_mutex_);
  if (on_shown_) on_shown_(layer, chn);
  return true;
}

uint64_t VoDriver::frames_shown(int layer, int chn) const {
  std::lock_guard lock(mutex_);
  return chn_at(layer, chn).frames_shown;
}

void VoDriver::watch(std::function<void(int layer, int chn)> on_shown) {
  // Waits for a callback in progress, so once watch(nullptr) returns the old one neither runs nor
  // will run again.
  std::lock_guard watching(watch_mutex_);
  on_shown_ = std::move(on_shown);
}

int VoDriver::send_frame(const mpi::vo_frame_info& rec) {
  if (rec.id >= kLayers) return error(QV_ERR_INVALID_LAYER_ID);
  if (rec.id2 >= kChns) return error(QV_ERR_INVALID_CHNID);
  if (rec.milli_sec < -1) return error(QV_ERR_ILLEGAL_PARAM);
  const int layer = static_cast<int>(rec.id), chn = static_cast<int>(rec.id2);
  {
    std::lock_guard lock(mutex_);
    if (!chn_at(layer, chn).enabled) return error(QV_ERR_NOT_ENABLE);
  }
  // mutex_ is free while the frame is looked up, so the channel may be disabled before accept,
  // which checks again. milli_sec is tested for range but nothing here waits for it, and a frame
  // that a paused channel turns away still returns 0.
  FrameRef frame = referenced_frame(vb(), chip().phys(), rec.frame);
  if (!frame) return error(QV_ERR_ILLEGAL_PARAM);
  accept(layer, chn, frame);
  return 0;
}

int VoDriver::get_chn_frame(mpi::vo_frame_info& rec) {
  if (rec.id >= kLayers) return error(QV_ERR_INVALID_LAYER_ID);
  if (rec.id2 >= kChns) return error(QV_ERR_INVALID_CHNID);
  if (rec.milli_sec < -1) return error(QV_ERR_ILLEGAL_PARAM);
  std::unique_lock lock(mutex_);
  Channel& c = chn_at(static_cast<int>(rec.id), static_cast<int>(rec.id2));
  if (!c.enabled) return error(QV_ERR_NOT_ENABLE);
  // The wait ends with a frame or with the channel disabled, so current is tested again: a timeout
  // and a channel disabled meanwhile both give QV_ERR_BUF_EMPTY.
  if (!wait_for(lock, cv_, rec.milli_sec, [&] { return c.current != nullptr || !c.enabled; }) ||
      !c.current) {
    return error(QV_ERR_BUF_EMPTY);
  }
  std::memcpy(&rec.frame, c.current->info.data(), sizeof rec.frame);
  // The frame stays current and is lent as well: caller and display share one block, which returns
  // to the pool after both have let go.
  lend(c.lent, c.current);
  return 0;
}

int VoDriver::chn_rgn_luma(const mpi::vo_rgn_luma_info& rec) {
  if (rec.layer >= kLayers) return error(QV_ERR_INVALID_LAYER_ID);
  if (rec.chn >= kChns) return error(QV_ERR_INVALID_CHNID);
  if (rec.milli_sec < -1) return error(QV_ERR_ILLEGAL_PARAM);
  if (rec.num == 0 || rec.num > media::kMaxLumaRegions) return error(QV_ERR_ILLEGAL_PARAM);
  if (rec.rects == nullptr || rec.luma == nullptr) return error(QV_ERR_NULL_PTR);
  FrameRef frame;
  {
    std::unique_lock lock(mutex_);
    Channel& c = chn_at(static_cast<int>(rec.layer), static_cast<int>(rec.chn));
    if (!wait_for(lock, cv_, rec.milli_sec, [&] { return c.current != nullptr; }) || !c.current) {
      return error(QV_ERR_BUF_EMPTY);
    }
    // The copied reference keeps the block alive, so the regions are measured without mutex_ and
    // the display goes on meanwhile.
    frame = c.current;
  }
  media::Planes p;
  if (!media::planes_of(media::frame_of(frame->info.data()), chip().phys(), &p)) {
    return error(QV_ERR_BADADDR);
  }
  return media::region_luma(p, rec.num, rec.rects, rec.luma) ? 0 : error(QV_ERR_ILLEGAL_PARAM);
}

int VoDriver::get_screen_frame(mpi::vo_frame_info& rec) {
  if (rec.id >= kLayers) return error(QV_ERR_INVALID_LAYER_ID);
  std::lock_guard lock(mutex_);
  Layer& l = layers_[rec.id];
  if (!l.enabled) return error(QV_ERR_NOT_ENABLE);
  if (l.lent.size() >= kMaxLentPerLayer) return error(QV_ERR_BUSY);
  media::Picture pic = compose_layer_locked(static_cast<int>(rec.id));
  FrameRef frame = capture(pic, l.attr.image_size.width, l.attr.image_size.height);
  if (!frame) return error(QV_ERR_NOBUF);
  std::memcpy(&rec.frame, frame->info.data(), sizeof rec.frame);
  lend(l.lent, std::move(frame));
  return 0;
}

int VoDriver::get_wbc_frame(mpi::vo_frame_info& rec) {
  if (rec.id != 0) return error(QV_ERR_INVALID_DEVID);
  std::lock_guard lock(mutex_);
  if (!wbc_.enabled) return error(QV_ERR_NOT_ENABLE);
  // The depth bounds the frames on loan, with a floor of one: depth 0 and depth 1 both allow a
  // single unreleased frame, depth 3 allows three.
  if (wbc_.lent.size() >= std::max<uint32_t>(wbc_.depth, 1)) return error(QV_ERR_BUSY);
  media::Picture pic;
  const auto id = static_cast<int>(wbc_.src.id);
  if (wbc_.src.type == 0) {
    // The source can be disabled after write-back was enabled, so it is tested for each frame; a
    // disabled device would otherwise yield an empty picture to scale.
    if (!devs_[static_cast<size_t>(id)].enabled) return error(QV_ERR_NOT_ENABLE);
    pic = compose_device_locked(id);
  } else {
    if (!layers_[static_cast<size_t>(id)].enabled) return error(QV_ERR_NOT_ENABLE);
    pic = compose_layer_locked(id);
  }
  // The picture is scaled to the target size, so a 1920 x 1080 device with a 720 x 576 target
  // yields a 720 x 576 frame, whatever the change in shape.
  FrameRef frame = capture(pic, wbc_.attr.target_size.width, wbc_.attr.target_size.height);
  if (!frame) return error(QV_ERR_NOBUF);
  std::memcpy(&rec.frame, frame->info.data(), sizeof rec.frame);
  lend(wbc_.lent, std::move(frame));
  return 0;
}

int VoDriver::release(LentFrames& lent, const qv_video_frame_info& rec) {
  // Declared before the guard and so destroyed after it: the block goes back to its pool outside
  // the lock. take_lent gives nothing for a frame that is not on the list, so a second release of
  // the same frame fails.
  FrameRef frame;
  std::lock_guard lock(mutex_);
  frame = take_lent(lent, rec);
  return frame ? 0 : error(QV_ERR_ILLEGAL_PARAM);
}

bool VoDriver::device_size_locked(int dev, uint32_t* width, uint32_t* height) const {
  const Device& d = devs_[static_cast<size_t>(dev)];
  if (!d.enabled) return false;
  if (d.attr.intf_sync == QV_VO_OUTPUT_USER) {
    *width = d.attr.sync_info.hact;
    *height = d.attr.sync_info.vact;
  } else {
    *width = kTimings[d.attr.intf_sync].width;
    *height = kTimings[d.attr.intf_sync].height;
  }
  return true;
}

// Needs mutex_ held. Starts from black, so an area no channel covers stays black, and draws from
// the lowest priority up, so that where two channels overlap the one with the higher number is on
// top.
media::Picture VoDriver::compose_layer_locked(int layer) const {
  const Layer& l = layers_[static_cast<size_t>(layer)];
  const uint32_t w = l.attr.image_size.width, h = l.attr.image_size.height;
  media::Picture pic(static_cast<int>(w), static_cast<int>(h));
  fill(pic, 0);
  media::Planes canvas = media::picture_planes(pic);
  for (int c : by_priority(kChns, [&](int i) { return chn_at(layer, i).attr.priority; })) {
    const Channel& ch = chn_at(layer, c);
    media::Planes src;
    // A channel that is off, hidden or empty is passed over. The rectangle is tested again because
    // the layer's image size may have changed since command 53, and the part taken by sub_planes
    // has to lie inside the canvas.
    if (!ch.enabled || ch.hidden || !ch.current || !fits(ch.attr.rect, w, h) ||
        !media::planes_of(media::frame_of(ch.current->info.data()), chip().phys(), &src)) {
      continue;
    }
    const qv_rect& r = ch.attr.rect;
    media::scale_planes(src, media::sub_planes(canvas, static_cast<uint32_t>(r.x),
                                               static_cast<uint32_t>(r.y), r.width, r.height));
  }
  return pic;
}

// Needs mutex_ held. Two scalings can apply: channel to rectangle in the layer's image, then image
// to the layer's place on the device. A 1920 x 1080 image with a 960 x 540 display rectangle comes
// out at half size. After a reset layer 2 lies over layer 0 on device 0, as priorities start equal
// to the layer numbers. A disabled device gives an empty picture.
media::Picture VoDriver::compose_device_locked(int dev) const {
  uint32_t w, h;
  if (!device_size_locked(dev, &w, &h)) return {};
  media::Picture pic(static_cast<int>(w), static_cast<int>(h));
  fill(pic, devs_[static_cast<size_t>(dev)].attr.bg_color);
  media::Planes canvas = media::picture_planes(pic);
  for (int i :
       by_priority(kLayers, [&](int k) { return layers_[static_cast<size_t>(k)].priority; })) {
    const Layer& l = layers_[static_cast<size_t>(i)];
    if (l.dev != dev || !l.enabled || !fits(l.attr.disp_rect, w, h)) continue;
    media::Picture layer = compose_layer_locked(i);
    const qv_rect& r = l.attr.disp_rect;
    media::scale_planes(media::picture_planes(layer),
                        media::sub_planes(canvas, static_cast<uint32_t>(r.x),
                                          static_cast<uint32_t>(r.y), r.width, r.height));
  }
  return pic;
}

FrameRef VoDriver::capture(media::Picture& picture, uint32_t width, uint32_t height) {
  VbDriver& pools = vb();
  // Laid out at address 0 first, just to learn the size for the block request, then again at the
  // block's real address. Without a free block the result is null, which the callers report as
  // QV_ERR_NOBUF.
  media::VideoFrame f = media::planar_frame(width, height, 0);
  auto block = pools.get_common_block(f.bytes());
  if (!block) return nullptr;
  f = media::planar_frame(width, height, block->phys);
  media::Planes dst;
  media::planes_of(f, chip().phys(), &dst);
  media::scale_planes(media::picture_planes(picture), dst);
  f.block = block->handle;
  f.pool = block->pool;
  f.block_size = static_cast<uint32_t>(block->size);
  f.pts = chip().clock().now_us();
  f.source_mod = QV_MOD_ID_VO;
  // From here the Frame owns the block, and its callback hands it back when the last reference
  // goes.
  auto frame = std::make_shared<Frame>(block->phys, static_cast<uint32_t>(f.bytes()), block->handle,
                                       [&pools, h = block->handle] { pools.release(h); });
  frame->pts = f.pts;
  frame->info.resize(sizeof(qv_video_frame_info));
  std::memcpy(frame->info.data(), &f, sizeof f);
  return frame;
}

media::Picture VoDriver::output(int dev) const {
  std::lock_guard lock(mutex_);
  return compose_device_locked(dev);
}

// Writes a binary PPM: the P6 header, then three bytes a pixel, row by row. output composes under
// mutex_ and returns a picture of its own, so the slow file work holds no lock. A disabled device
// gives width 0, and no file is made.
bool VoDriver::save_output(int dev, const std::string& path) const {
  media::Picture p = output(dev);
  if (p.width == 0) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fprintf(f, "P6\n%d %d\n255\n", p.width, p.height);
  std::vector<uint8_t> row(static_cast<size_t>(p.width) * 3);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      // Undoes the limited range: 16 becomes 0, and 235 becomes 1.164 * 219 = 254.9, stored as
      // 255.
      const double Y = 1.164 * (p.y[static_cast<size_t>(y * p.width + x)] - 16);
      // One chroma sample serves a 2 x 2 block of pixels: x = 5, y = 3 reads row 1, column 2.
      const size_t c = static_cast<size_t>((y / 2) * p.chroma_width() + x / 2);
      const double U = p.u[c] - 128.0, V = p.v[c] - 128.0;
      row[size_t(x) * 3] = clamp8(Y + 1.596 * V);
      row[size_t(x) * 3 + 1] = clamp8(Y - 0.392 * U - 0.813 * V);
      row[size_t(x) * 3 + 2] = clamp8(Y + 2.017 * U);
    }
    std::fwrite(row.data(), 1, row.size(), f);
  }
  return std::fclose(f) == 0;
}

void VoDriver::set_hdmi_plugged(bool plugged) {
  std::lock_guard lock(mutex_);
  hdmi_plugged_ = plugged;
}

void VoDriver::reset() {
  watch(nullptr);
  std::vector<std::pair<int, int>> attached;
  std::vector<Channel> gone(size_t{kLayers} * kChns);
  {
    std::lock_guard lock(mutex_);
    for (int l = 0; l < kLayers; ++l) {
      for (int c = 0; c < kChns; ++c) {
        // The enabled channels are noted before the swap wipes their state, because each one has
        // to be detached afterwards, outside mutex_.
        if (chn_at(l, c).enabled) attached.emplace_back(l, c);
      }
    }
    // The old channels live on in gone until the function ends, so their frames are let go without
    // mutex_ held.
    gone.swap(chns_);
    devs_ = {};
    for (int l = 0; l < kLayers; ++l) {
      layers_[static_cast<size_t>(l)] = Layer{};
      layers_[static_cast<size_t>(l)].dev = default_device(l);
      layers_[static_cast<size_t>(l)].priority = static_cast<uint32_t>(l);
    }
    wbc_ = Wbc{};
    mod_param_ = {};
    hdmi_plugged_ = true;
  }
  for (auto [l, c] : attached) bind_graph(chip()).detach({QV_MOD_ID_VO, l, c});
}

std::unique_ptr<Driver> make_vo_driver(Chip& chip) { return std::make_unique<VoDriver>(chip); }

}  // namespace sim
