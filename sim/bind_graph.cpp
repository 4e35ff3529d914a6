/*
 * Keeps a directed graph of which unit channel feeds which, and hands frames from a source to the
 * sinks attached at its destinations. Two maps mirror each other, destination to source and source
 * to destinations, and change together under one mutex. Addresses are normalised before they
 * become keys, so every lookup must do the same. Sinks live in a separate map, so binding and
 * attaching can happen in either order. Sink functions run outside the graph mutex under a lock of
 * their own, which removal also takes to wait for a running call.
 */
#include "sim/bind_graph.h"

#include <algorithm>
#include <utility>

#include "mpi/bind_records.h"

namespace sim {
namespace {

constexpr qv_err_code kIllegalParam = QV_DEF_ERR(QV_MOD_ID_SYS, QV_ERR_ILLEGAL_PARAM);
constexpr qv_err_code kNotPerm = QV_DEF_ERR(QV_MOD_ID_SYS, QV_ERR_NOT_PERM);
constexpr qv_err_code kUnexist = QV_DEF_ERR(QV_MOD_ID_SYS, QV_ERR_UNEXIST);

// The units that take part in binds, with the devices (or groups, layers) and channels a bind
// address may name once normalised.
struct Unit {
  int32_t mod;
  // Both limits are exclusive: with 256 groups the valid numbers are 0 to 255.
  int32_t devs;
  int32_t chns;
};
constexpr Unit kUnits[] = {
    {QV_MOD_ID_VDEC, 1, 128}, {QV_MOD_ID_VPSS, 256, 4}, {QV_MOD_ID_VENC, 1, 128},
    {QV_MOD_ID_VO, 40, 64},   {QV_MOD_ID_VI, 1, 16},    {QV_MOD_ID_AI, 2, 20},
    {QV_MOD_ID_AO, 2, 9},     {QV_MOD_ID_AENC, 1, 49},  {QV_MOD_ID_VDA, 1, 128},
};

// Which unit may feed which.
constexpr std::pair<int32_t, int32_t> kPairs[] = {
    {QV_MOD_ID_VI, QV_MOD_ID_VPSS},   {QV_MOD_ID_VI, QV_MOD_ID_VENC},
    {QV_MOD_ID_VI, QV_MOD_ID_VO},     {QV_MOD_ID_VPSS, QV_MOD_ID_VENC},
    {QV_MOD_ID_VPSS, QV_MOD_ID_VO},   {QV_MOD_ID_VPSS, QV_MOD_ID_VDA},
    {QV_MOD_ID_VDEC, QV_MOD_ID_VPSS}, {QV_MOD_ID_VDEC, QV_MOD_ID_VO},
    {QV_MOD_ID_VO, QV_MOD_ID_VO},     {QV_MOD_ID_AI, QV_MOD_ID_AENC},
    {QV_MOD_ID_AI, QV_MOD_ID_AO},
};

bool addressable(const qv_chn_addr& a) {
  for (const Unit& u : kUnits) {
    if (u.mod == a.mod_id) {
      return a.dev_id >= 0 && a.dev_id < u.devs && a.chn_id >= 0 && a.chn_id < u.chns;
    }
  }
  return false;
}

// The direction matters: VI may feed VPSS, but the reverse pair is not in the table.
bool feeds(int32_t src_mod, int32_t dst_mod) {
  return std::find(std::begin(kPairs), std::end(kPairs), std::pair{src_mod, dst_mod}) !=
         std::end(kPairs);
}

// Used by queries that know one end only, so it asks whether the unit can feed anything at all.
bool valid_source(const qv_chn_addr& src) {
  return addressable(src) && std::any_of(std::begin(kPairs), std::end(kPairs),
                                         [&](const auto& p) { return p.first == src.mod_id; });
}

bool valid_dest(const qv_chn_addr& dst) {
  return addressable(dst) && std::any_of(std::begin(kPairs), std::end(kPairs),
                                         [&](const auto& p) { return p.second == dst.mod_id; });
}

bool valid_pair(const qv_chn_addr& src, const qv_chn_addr& dst) {
  return addressable(src) && addressable(dst) && feeds(src.mod_id, dst.mod_id);
}

}  // namespace

Frame::Frame(uint32_t phys, uint32_t size, int32_t block, std::function<void()> release)
    : phys(phys), size(size), block(block), release_(std::move(release)) {}

// Hands the block back through the callback given at construction; an empty callback is allowed
// and skipped.
Frame::~Frame() {
  if (release_) release_();
}

qv_err_code BindGraph::bind(const qv_chn_addr& src, const qv_chn_addr& dst) {
  qv_chn_addr s = mpi::normalised_bind_src(src);
  qv_chn_addr d = mpi::normalised_bind_dst(dst);
  // Only constant tables are consulted, so the check needs no lock.
  if (!valid_pair(s, d)) return kIllegalParam;
  std::lock_guard lock(mutex_);
  // A destination has one source at most. Repeating an existing bind is refused as well, even with
  // the same source.
  if (source_.count(key(d)) != 0) return kNotPerm;
  auto& list = dests_[key(s)];
  // This limit also bounds how many entries dests_of writes into the caller's list.
  if (list.size() >= kMaxDests) return kNotPerm;
  list.push_back(key(d));
  source_[key(d)] = key(s);
  return QV_SUCCESS;
}

qv_err_code BindGraph::unbind(const qv_chn_addr& src, const qv_chn_addr& dst) {
  qv_chn_addr s = mpi::normalised_bind_src(src);
  qv_chn_addr d = mpi::normalised_bind_dst(dst);
  if (!valid_pair(s, d)) return kIllegalParam;
  std::lock_guard lock(mutex_);
  auto it = source_.find(key(d));
  // Unbinding something that is not bound succeeds, so tearing down twice is harmless; naming the
  // wrong source is an error and changes nothing.
  if (it == source_.end()) return QV_SUCCESS;
  if (it->second != key(s)) return kIllegalParam;
  source_.erase(it);
  auto& list = dests_[key(s)];
  // The search cannot miss, because bind adds to both maps and each removal keeps them in step.
  list.erase(std::find(list.begin(), list.end(), key(d)));
  if (list.empty()) dests_.erase(key(s));
  return QV_SUCCESS;
}

qv_err_code BindGraph::source_of(const qv_chn_addr& dst, qv_chn_addr* src) const {
  qv_chn_addr d = mpi::normalised_bind_dst(dst);
  if (!valid_dest(d)) return kIllegalParam;
  std::lock_guard lock(mutex_);
  auto it = source_.find(key(d));
  // A valid but unbound destination gets its own error code, distinct from an address that can
  // never be a destination.
  if (it == source_.end()) return kUnexist;
  *src = addr(it->second);
  return QV_SUCCESS;
}

qv_err_code BindGraph::dests_of(const qv_chn_addr& src, qv_bind_dest_list* dests) const {
  qv_chn_addr s = mpi::normalised_bind_src(src);
  if (!valid_source(s)) return kIllegalParam;
  *dests = {};
  std::lock_guard lock(mutex_);
  auto it = dests_.find(key(s));
  // A source without binds is a success with an empty list, which was cleared above.
  if (it == dests_.end()) return QV_SUCCESS;
  for (const Key& d : it->second) dests->mpp_chn[dests->num++] = addr(d);
  return QV_SUCCESS;
}

// Does no address check: an unknown source simply gives an empty vector. The result is a copy and
// may be used without the lock.
std::vector<qv_chn_addr> BindGraph::dests(const qv_chn_addr& src) const {
  std::lock_guard lock(mutex_);
  std::vector<qv_chn_addr> out;
  auto it = dests_.find(key(mpi::normalised_bind_src(src)));
  if (it != dests_.end()) {
    for (const Key& d : it->second) out.push_back(addr(d));
  }
  return out;
}

void BindGraph::attach(const qv_chn_addr& at, FrameSink sink) {
  auto entry = std::make_shared<Sink>();
  entry->fn = std::move(sink);
  std::shared_ptr<Sink> old;
  {
    std::lock_guard lock(mutex_);
    auto& slot = sinks_[key(mpi::normalised_bind_dst(at))];
    old = std::exchange(slot, std::move(entry));
  }
  // The new sink is already in place. Waiting for the old one happens after the mutex is released,
  // because its running call may itself need the graph.
  if (old) retire(old);
}

void BindGraph::detach(const qv_chn_addr& at) {
  std::shared_ptr<Sink> old;
  {
    std::lock_guard lock(mutex_);
    auto it = sinks_.find(key(mpi::normalised_bind_dst(at)));
    if (it == sinks_.end()) return;
    old = std::move(it->second);
    sinks_.erase(it);
  }
  retire(old);
}

// Taking the sink's lock waits for a call in progress. Once this returns, the old function is not
// called again, even by a delivery that had already picked it.
void BindGraph::retire(const std::shared_ptr<Sink>& sink) {
  std::lock_guard running(sink->running);
  sink->detached = true;
}

int BindGraph::deliver(const qv_chn_addr& src, const FrameRef& frame) {
  // Targets are copied under the mutex and called after it is released. The shared pointers keep a
  // sink alive if it is detached meanwhile.
  std::vector<std::pair<Key, std::shared_ptr<Sink>>> targets;
  {
    std::lock_guard lock(mutex_);
    auto it = dests_.find(key(mpi::normalised_bind_src(src)));
    if (it == dests_.end()) return 0;
    for (const Key& d : it->second) {
      auto sink = sinks_.find(d);
      if (sink != sinks_.end()) targets.emplace_back(d, sink->second);
    }
  }
  int taken = 0;
  for (auto& [dst, sink] : targets) {
    std::lock_guard running(sink->running);
    // The sink may have been retired since the copy was made, hence the second look. Only accepted
    // frames count: with two sinks, one of them returning false, the result is 1.
    if (!sink->detached && sink->fn(addr(dst), frame)) ++taken;
  }
  return taken;
}

// Attached sinks stay, so a later bind to the same destination delivers again without a new
// attach.
void BindGraph::clear_binds() {
  std::lock_guard lock(mutex_);
  source_.clear();
  dests_.clear();
}

void BindGraph::reset() {
  std::map<Key, std::shared_ptr<Sink>> sinks;
  {
    std::lock_guard lock(mutex_);
    source_.clear();
    dests_.clear();
    // Swapping empties the map under the mutex, so the waiting in retire happens without holding
    // it.
    sinks.swap(sinks_);
  }
  for (auto& [at, sink] : sinks) retire(sink);
}

}  // namespace sim
