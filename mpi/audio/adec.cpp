// The audio decoder: 32 channels whose decoding runs in this process. Pack-mode sends decode one
// frame on the caller's thread; stream-mode sends fill a linear stream buffer that the channel's
// "qv_adec_dec" thread cuts into frames. Decoded frames wait in the channel's frame-node pool for
// the caller or for the "qv_adec_send" thread, which pushes them to the bound audio output.
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "mpi/audio/adec_frame_pool.h"
#include "mpi/audio/adec_records.h"
#include "mpi/audio/audio_modules.h"
#include "mpi/audio/codec_registry.h"
#include "mpi/bind_registry.h"
#include "mpi/diag.h"
#include "mpi/export.h"
#include "mpi/node.h"
#include "platform/safe_mem.h"
#include "qv_adec.h"
#include "qv_bind.h"
#include "qv_sys.h"

namespace mpi {
namespace {

constexpr qv_err_code kAdecInvalidChn = err(QV_MOD_ID_ADEC, QV_ERR_INVALID_CHNID);
constexpr qv_err_code kAdecIllegalParam = err(QV_MOD_ID_ADEC, QV_ERR_ILLEGAL_PARAM);
constexpr qv_err_code kAdecExist = err(QV_MOD_ID_ADEC, QV_ERR_EXIST);
constexpr qv_err_code kAdecUnexist = err(QV_MOD_ID_ADEC, QV_ERR_UNEXIST);
constexpr qv_err_code kAdecNullPtr = err(QV_MOD_ID_ADEC, QV_ERR_NULL_PTR);
constexpr qv_err_code kAdecNotSupport = err(QV_MOD_ID_ADEC, QV_ERR_NOT_SUPPORT);
constexpr qv_err_code kAdecNotPerm = err(QV_MOD_ID_ADEC, QV_ERR_NOT_PERM);
constexpr qv_err_code kAdecNoMem = err(QV_MOD_ID_ADEC, QV_ERR_NOMEM);
constexpr qv_err_code kAdecBufEmpty = err(QV_MOD_ID_ADEC, QV_ERR_BUF_EMPTY);
constexpr qv_err_code kAdecBufFull = err(QV_MOD_ID_ADEC, QV_ERR_BUF_FULL);
constexpr qv_err_code kAdecNotReady = not_ready(QV_MOD_ID_ADEC);
constexpr qv_err_code kAdecCodecHandle = err(QV_MOD_ID_ADEC, QV_ERR_AUDIO_HANDLE);
constexpr qv_err_code kAdecNeedMore = err(QV_MOD_ID_ADEC, QV_ERR_AUDIO_PROCESS);
// The audio output's answer while it cannot take a frame: the only one worth a retry.
constexpr qv_err_code kAoNotPerm = err(QV_MOD_ID_AO, QV_ERR_NOT_PERM);

constexpr int kChnNum = QV_ADEC_MAX_CHN_NUM;
constexpr int32_t kStreamBytes = QV_ADEC_MAX_STREAM_LEN;
constexpr uint32_t kTstNodes = 300;
constexpr uint32_t kMaxPayloadType = 1007;
constexpr uint32_t kMinBufSize = 2;
constexpr uint32_t kMaxBufSize = kAfMaxNodes;
constexpr uint32_t kEosIdleRounds = 4;
constexpr useconds_t kStreamWaitUs = 10000;

// What the send thread hands to the bound output: the frame and an empty echo reference.
struct adec_send_frame {
  qv_audio_frame frame;
  qv_aec_frame aec_frame;
  uint32_t reserved[2];
};
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(adec_send_frame) == 112);
#endif

// One chunk of sent bytes: where what is left of it lies in the stream buffer.
struct adec_tst_node {
  uint64_t time_stamp;
  uint8_t* pos;
  uint32_t len;
  ListLink link;
};

struct adec_tst_list {
  adec_tst_node nodes[kTstNodes];
  uint32_t total;
  uint32_t free_num;
  uint32_t busy_num;
  ListLink free_list;
  ListLink busy_list;
};

adec_tst_node* tst_node_of(ListLink* link) {
  return list_owner<adec_tst_node, offsetof(adec_tst_node, link)>(link);
}

struct adec_chn {
  af_buf_pool* pool = nullptr;
  uint32_t created = 0;
  uint32_t destroying = 0;
  // Raised at every creation: a call that sleeps unlocked knows the channel it began on.
  uint32_t epoch = 0;
  int32_t chn_id = -1;
  void* decoder = nullptr;
  qv_adec_chn_attr attr{};
  uint32_t mode = 0;
  sem_t sem_read{};
  sem_t sem_write{};
  std::mutex mutex;  // never destroyed: a late caller may still take it
  uint32_t seq = 0;
  adec_stats stats{};
  int32_t handle = -1;
  int32_t left_bytes = 0;
  uint8_t* read_ptr = nullptr;
  uint8_t* stream_buf = nullptr;
  adec_tst_list* tst = nullptr;
  std::atomic<uint32_t> send_run{0};
  uint32_t pending = 0;
  std::thread send_thread;
  std::thread dec_thread;
  uint32_t idle_count = 0;
  uint32_t eos_pending = 0;
  // Callers between a semaphore wait and the channel mutex. Destruction frees the semaphores
  // only once they are gone.
  uint32_t sem_users = 0;
  std::condition_variable sem_users_gone;
};

using adec_registry = CodecRegistry<qv_adec_decoder, QV_MAX_DECODER_NUM>;

std::mutex g_adec_module_mutex;
std::atomic<bool> g_adec_inited{false};
std::array<adec_chn, kChnNum> g_adec_chn;

adec_registry& registry() {
  static adec_registry r;
  return r;
}

const NodeDesc kAdecDesc{
    "/dev/adec",
    O_RDWR,
    QV_MOD_ID_ADEC,
    kAdecNotReady,
    [](int, int) { diag("adec_check_open", __LINE__, "open adec dev fail\n"); },
    adec_cmd::bind,
    [](int slot) { return static_cast<uint32_t>(slot); }};

std::mutex g_adec_fd_mutex;

NodeSlots& adec_node() {
  static NodeSlots slots(kAdecDesc, kChnNum, &g_adec_fd_mutex);
  return slots;
}

adec_chn& chn_of(int32_t chn) { return g_adec_chn[static_cast<size_t>(chn)]; }
bool chn_ok(int32_t chn) { return static_cast<uint32_t>(chn) < static_cast<uint32_t>(kChnNum); }

int adec_check_open(int32_t chn) { return adec_node().open(chn); }

void send_stats(int32_t chn, const adec_stats& stats) {
  adec_stats copy = stats;
  command(adec_node(), chn, adec_cmd::stats, &copy);
}

int sem_value(sem_t* sem) {
  int value = 0;
  sem_getvalue(sem, &value);
  return value;
}

void sem_wait_retrying(sem_t* sem) {
  while (sem_wait(sem) != 0 && errno == EINTR) {
  }
}

// Waits on one of the channel's semaphores with the channel mutex released, counted so that
// destruction cannot free the semaphore under the waiter.
void wait_unlocked(adec_chn& c, std::unique_lock<std::mutex>& lock, sem_t* sem) {
  ++c.sem_users;
  lock.unlock();
  sem_wait_retrying(sem);
  lock.lock();
  if (--c.sem_users == 0) c.sem_users_gone.notify_all();
}

// The channel's registry row, when its handle still names a registered decoder. A row cannot
// be cleared while a channel uses it (unregistration refuses), so reading it needs no lock.
const qv_adec_decoder* row_of(const adec_chn& c, const char* func, int line) {
  if (!registry().valid(c.handle)) {
    diag(func, line, "decoder handle = %d is invalid!\n", c.handle);
    return nullptr;
  }
  if (registry().is_free(c.handle)) {
    diag(func, line, "the decoder has been unregistered!\n");
    return nullptr;
  }
  return &registry().rows[static_cast<size_t>(c.handle)];
}

// The row's reset, where it has one; a failing reset is reported and returned.
qv_err_code reset_decoder_of(adec_chn& c, const char* func, int line) {
  const qv_adec_decoder* row = row_of(c, func, line);
  if (row == nullptr) return kAdecCodecHandle;
  if (row->reset_decoder == nullptr) return QV_SUCCESS;
  int32_t ret = row->reset_decoder(c.decoder);
  if (ret != 0) diag(func, line, "reset decoder failed!\n");
  return ret;
}

// ---- time-stamp list ----

void tst_init(adec_tst_list* tst) {
  tst->total = kTstNodes;
  list_init(tst->free_list);
  list_init(tst->busy_list);
  for (auto& node : tst->nodes) list_append(tst->free_list, node.link);
  tst->free_num = kTstNodes;
  tst->busy_num = 0;
}

void tst_release_busy(adec_tst_list* tst) {
  if (tst == nullptr) return;
  while (ListLink* link = list_take_first(tst->busy_list)) list_append(tst->free_list, *link);
  tst->free_num = tst->total;
  tst->busy_num = 0;
}

void put_time_stamp_to_busy(adec_chn& c, const uint64_t* time_stamp, uint32_t len) {
  adec_tst_list* tst = c.tst;
  if (tst == nullptr) return;
  if (tst->free_num == 0) {
    // No node for this chunk: the newest one known grows over it, so its bytes carry that
    // stamp rather than whatever a frame node held before.
    if (list_empty(tst->busy_list)) return;
    adec_tst_node* newest = tst_node_of(tst->busy_list.prev);
    const auto end = reinterpret_cast<uintptr_t>(c.stream_buf + c.left_bytes) + len;
    newest->len = static_cast<uint32_t>(end - reinterpret_cast<uintptr_t>(newest->pos));
    return;
  }
  adec_tst_node* node = tst_node_of(list_take_first(tst->free_list));
  if (node == nullptr) {
    QV_DIAG("tst_node is null.\n");
    return;
  }
  --tst->free_num;
  node->time_stamp = *time_stamp;
  node->pos = c.stream_buf + c.left_bytes;
  node->len = len;
  list_append(tst->busy_list, node->link);
  ++tst->busy_num;
}

// Consumes the chunks up to the read cursor; with a frame, the frame takes the time stamp of the
// newest chunk that bytes were consumed from.
void consume_time_stamps(adec_chn& c, qv_audio_frame* frame) {
  adec_tst_list* tst = c.tst;
  if (tst == nullptr || tst->busy_num == 0) return;
  const auto cursor = reinterpret_cast<uintptr_t>(c.read_ptr);
  while (!list_empty(tst->busy_list)) {
    adec_tst_node* node = tst_node_of(tst->busy_list.next);
    const auto pos = reinterpret_cast<uintptr_t>(node->pos);
    if (pos >= cursor) break;
    if (frame != nullptr) frame->time_stamp = node->time_stamp;
    const uintptr_t end = pos + node->len;
    if (end < cursor) {
      list_take_first(tst->busy_list);
      --tst->busy_num;
      list_append(tst->free_list, node->link);
      ++tst->free_num;
      continue;
    }
    node->len = static_cast<uint32_t>(end - cursor);
    node->pos = c.read_ptr;
    break;
  }
}

void get_free_time_stamp_value(adec_chn& c, af_frame_node* node) {
  consume_time_stamps(c, &node->frame);
}
void get_free_time_stamp_node(adec_chn& c) { consume_time_stamps(c, nullptr); }

// Moves the undecoded bytes to the start of the stream buffer, and the chunks with them.
qv_err_code adec_update_read_ptr(adec_chn& c) {
  if (c.read_ptr == c.stream_buf) return QV_SUCCESS;
  if (c.left_bytes < 0) {
    QV_DIAG("left_bytes = %d should >= 0.\n", c.left_bytes);
    return kAdecIllegalParam;
  }
  if (c.left_bytes >= kStreamBytes) {
    QV_DIAG("left_bytes:%d, maxlen:%d\n", c.left_bytes, kStreamBytes);
    c.left_bytes = 0;
    tst_release_busy(c.tst);
  } else {
    errno_t ret =
        memmove_s(c.stream_buf, kStreamBytes, c.read_ptr, static_cast<size_t>(c.left_bytes));
    if (ret != QV_EOK) {
      QV_DIAG("memmove_s fail, ret:0x%x\n", static_cast<unsigned>(ret));
      return kAdecIllegalParam;
    }
    const uintptr_t shift =
        reinterpret_cast<uintptr_t>(c.read_ptr) - reinterpret_cast<uintptr_t>(c.stream_buf);
    const auto start = reinterpret_cast<uintptr_t>(c.stream_buf);
    if (c.tst != nullptr) {
      for (ListLink* l = c.tst->busy_list.next; l != &c.tst->busy_list; l = l->next) {
        adec_tst_node* node = tst_node_of(l);
        const auto pos = reinterpret_cast<uintptr_t>(node->pos);
        node->pos = pos - start < shift ? c.stream_buf : c.stream_buf + (pos - start - shift);
      }
    }
  }
  c.read_ptr = c.stream_buf;
  return QV_SUCCESS;
}

// ---- channel buffers ----

void free_chn_buffers(adec_chn& c) {
  af_buf_deinit(c.pool);
  std::free(c.pool);
  c.pool = nullptr;
  std::free(c.stream_buf);
  c.stream_buf = nullptr;
  c.read_ptr = nullptr;
  std::free(c.tst);
  c.tst = nullptr;
}

qv_err_code adec_chn_buf_create(int32_t chn, adec_chn& c) {
  c.pool = static_cast<af_buf_pool*>(std::calloc(1, sizeof(af_buf_pool)));
  if (c.pool == nullptr) {
    QV_DIAG("adec chn %d malloc AF buffer failed!\n", chn);
    return kAdecNoMem;
  }
  if (af_buf_init(c.pool, c.attr.buf_size) != 0) {
    QV_DIAG("adec chn %d init AF buffer failed!\n", chn);
    free_chn_buffers(c);
    return kAdecNoMem;
  }
  if (c.attr.mode != QV_ADEC_MODE_STREAM) return QV_SUCCESS;
  c.stream_buf = static_cast<uint8_t*>(std::calloc(1, kStreamBytes));
  if (c.stream_buf == nullptr) {
    QV_DIAG("adec chn %d malloc buffer failed!\n", chn);
    free_chn_buffers(c);
    return kAdecNoMem;
  }
  c.tst = static_cast<adec_tst_list*>(std::calloc(1, sizeof(adec_tst_list)));
  if (c.tst == nullptr) {
    QV_DIAG("adec chn %d malloc TST buffer failed!\n", chn);
    free_chn_buffers(c);
    return kAdecNoMem;
  }
  tst_init(c.tst);
  return QV_SUCCESS;
}

void reset_chn_record(adec_chn& c) {
  c.decoder = nullptr;
  c.seq = 0;
  c.left_bytes = 0;
  c.read_ptr = nullptr;
  c.pending = 0;
  c.idle_count = 0;
  c.eos_pending = 0;
  c.send_run = 0;
  c.chn_id = -1;
  c.handle = -1;
  c.stats = adec_stats{};
  c.stats.g726_bps = 8;
  c.stats.adpcm_type = 3;
}

// ---- decoding ----

// A decoder's success counts only when what it wrote fits the node: at most two channels of one
// block each. Anything else is dropped as a failed decode.
bool decoded_frame_fits(uint32_t len, uint32_t chns) {
  return len > 0 && len <= kAfBlockBytes && (chns == 1 || chns == 2);
}

// The decoder writes a second channel's block right after the first.
void finish_frame(adec_chn& c, af_frame_node* node, uint32_t chns) {
  node->frame.bit_width = QV_AUDIO_BIT_WIDTH_16;
  node->frame.snd_mode = static_cast<int32_t>(chns - 1);
  node->frame.seq = c.seq++;
  auto* left = static_cast<uint8_t*>(node->frame.virt_addr[0]);
  node->frame.virt_addr[1] = left + (chns == 2 ? node->frame.len : kAfBlockBytes);
}

// Empties the stream buffer. The time stamps of the dropped bytes go with them, or they would be
// handed to the frames of the bytes sent next.
void drop_stream_bytes(adec_chn& c) {
  c.left_bytes = 0;
  c.read_ptr = c.stream_buf;
  tst_release_busy(c.tst);
}

// The end-of-stream reset, run by the decode thread with the channel mutex held.
qv_err_code mpi_adec_send_end_of_stream(adec_chn& c) {
  if (c.created == 0) return kAdecUnexist;
  if (c.mode != QV_ADEC_MODE_STREAM) return kAdecNotSupport;
  qv_err_code ret = reset_decoder_of(c, __func__, __LINE__);
  if (ret != QV_SUCCESS) return ret;
  drop_stream_bytes(c);
  c.eos_pending = 0;
  return QV_SUCCESS;
}

void sleep_idle() { usleep(mpi_sys_get_hr_timer() == 1 ? 10000 : 1000); }

void adec_dec_proc(int32_t chn) {
  pthread_setname_np(pthread_self(), "qv_adec_dec");
  adec_chn& c = chn_of(chn);
  while (c.mode == QV_ADEC_MODE_STREAM && g_adec_inited.load()) {
    std::unique_lock lock(c.mutex);
    if (c.created == 0) return;
    if (c.left_bytes <= 0) {
      if (c.eos_pending != 0 && ++c.idle_count > kEosIdleRounds) mpi_adec_send_end_of_stream(c);
      lock.unlock();
      usleep(kStreamWaitUs);
      continue;
    }
    c.idle_count = 0;
    af_frame_node* node = af_buf_get_free(c.pool);
    if (node == nullptr) {
      lock.unlock();
      usleep(kStreamWaitUs);
      continue;
    }
    const qv_adec_decoder* row = row_of(c, "decode_inner", __LINE__);
    if (row == nullptr) {
      af_buf_put_free(c.pool, node);
      return;
    }
    uint32_t chns = 0;
    int32_t ret =
        row->decode_frm(c.decoder, &c.read_ptr, &c.left_bytes,
                        static_cast<int16_t*>(node->frame.virt_addr[0]), &node->frame.len, &chns);
    if (ret == 0 && decoded_frame_fits(node->frame.len, chns)) {
      finish_frame(c, node, chns);
      get_free_time_stamp_value(c, node);
      af_buf_put_busy(c.pool, node);
      sem_post(&c.sem_read);
      c.stats.stream_mode = 1;
      ++c.stats.decoded;
      adec_stats stats = c.stats;
      lock.unlock();
      send_stats(chn, stats);
      continue;
    }
    get_free_time_stamp_node(c);
    if (c.left_bytes >= kStreamBytes) {
      QV_DIAG("left_bytes:%d, maxlen:%d, ret:0x%x\n", c.left_bytes, kStreamBytes,
              static_cast<unsigned>(ret));
      drop_stream_bytes(c);
    }
    // A partial frame left at the end of the stream: reset now, and report the end as an idle
    // buffer would, until new bytes arrive.
    if (ret == kAdecNeedMore && c.eos_pending != 0 && mpi_adec_send_end_of_stream(c) == 0) {
      c.idle_count = kEosIdleRounds + 1;
    }
    af_buf_put_free(c.pool, node);
    lock.unlock();
    usleep(kStreamWaitUs);
  }
}

void adec_send_ao_proc(int32_t chn) {
  pthread_setname_np(pthread_self(), "qv_adec_send");
  adec_chn& c = chn_of(chn);
  qv_chn_addr src{QV_MOD_ID_ADEC, 0, chn};
  qv_audio_frame_info info{};
  adec_send_frame local{};
  c.pending = 0;
  mpi_ao_set_sender_run(&c.send_run);
  while (c.send_run.load() == 1) {
    qv_bind_dest_list dests{};
    qv_chn_addr query = src;
    if (qv_mpi_sys_get_bind_by_src(&query, &dests) != QV_SUCCESS || dests.num == 0) {
      sleep_idle();
      continue;
    }
    if (c.pending == 0) {
      if (qv_mpi_adec_get_frame(chn, &info, 0) != QV_SUCCESS) {
        sleep_idle();
        continue;
      }
      local = adec_send_frame{};
      local.frame = *info.audio_frame;
    }
    qv_chn_addr from = src;
    qv_err_code ret = mpi_sys_bind_send_data(&from, 0, MPI_BIND_DATA_AUDIO_FRAME, &local);
    if (ret == kAoNotPerm) {
      c.pending = 1;
      sleep_idle();
      continue;
    }
    c.pending = 0;
    qv_mpi_adec_release_frame(chn, &info);
  }
  mpi_ao_set_sender_run(nullptr);
  if (c.pending != 0) qv_mpi_adec_release_frame(chn, &info);
  c.send_run = 0;
  c.pending = 0;
}

// ---- creation and destruction ----

qv_err_code adec_check_attr(const qv_adec_chn_attr* attr) {
  if (attr->value == nullptr) return kAdecNullPtr;
  if (static_cast<uint32_t>(attr->type) > kMaxPayloadType) {
    QV_DIAG("invalid param: payload type %d\n", attr->type);
    return kAdecIllegalParam;
  }
  if (attr->buf_size < kMinBufSize || attr->buf_size > kMaxBufSize) {
    QV_DIAG("invalid param: buf_size %u\n", attr->buf_size);
    return kAdecIllegalParam;
  }
  const auto mode = static_cast<uint32_t>(attr->mode);
  if (mode > QV_ADEC_MODE_STREAM ||
      (mode == QV_ADEC_MODE_PACK && (attr->type == QV_PT_AAC || attr->type == QV_PT_MP3)) ||
      (mode == QV_ADEC_MODE_STREAM && attr->type == QV_PT_LPCM)) {
    QV_DIAG("invalid param: mode %d\n", attr->mode);
    return kAdecIllegalParam;
  }
  return QV_SUCCESS;
}

// The first row serving the payload type; called with the registry mutex held.
qv_err_code adec_get_decoder(int32_t chn, adec_chn& c, int32_t type) {
  adec_registry& r = registry();
  if (r.count != 0) {
    for (int32_t i = 0; i < QV_MAX_DECODER_NUM; ++i) {
      if (r.rows[static_cast<size_t>(i)].type == type) {
        c.handle = i;
        break;
      }
    }
  }
  if (c.handle == -1) {
    QV_DIAG("the decoder maybe has not been registered, ad_chn %d.\n", chn);
    return kAdecIllegalParam;
  }
  return row_of(c, __func__, __LINE__) == nullptr ? kAdecCodecHandle : QV_SUCCESS;
}

// Destruction steps from waking the sleepers on: the threads are joined with the channel mutex
// released, then everything the channel owns is freed.
void adec_teardown(adec_chn& c, std::unique_lock<std::mutex>& lock) {
  c.destroying = 1;
  c.created = 0;
  if (sem_value(&c.sem_read) == 0) sem_post(&c.sem_read);
  if (sem_value(&c.sem_write) == 0) sem_post(&c.sem_write);
  if (const qv_adec_decoder* row = row_of(c, __func__, __LINE__); row != nullptr) {
    row->close_decoder(c.decoder);
  }
  c.decoder = nullptr;
  c.send_run = 0;
  if (c.send_thread.joinable()) {
    lock.unlock();
    c.send_thread.join();
    lock.lock();
  }
  if (c.dec_thread.joinable()) {
    lock.unlock();
    c.dec_thread.join();
    lock.lock();
  }
  c.sem_users_gone.wait(lock, [&] { return c.sem_users == 0; });
  free_chn_buffers(c);
  if (int ret = sem_destroy(&c.sem_read); ret != 0) {
    diag("adec_destory_chn_sem", __LINE__, "destroy sem_read err %d!\n", ret);
  }
  if (int ret = sem_destroy(&c.sem_write); ret != 0) {
    diag("adec_destory_chn_sem", __LINE__, "destroy sem_write err %d!\n", ret);
  }
  c.destroying = 0;
}

qv_err_code adec_chn_thread_create(int32_t chn, adec_chn& c) {
  try {
    c.send_thread = std::thread(adec_send_ao_proc, chn);
  } catch (const std::system_error& e) {
    QV_DIAG("adec chn %d create send ao thread failed with 0x%x!\n", chn,
            static_cast<unsigned>(e.code().value()));
    return kAdecNoMem;
  }
  if (c.mode != QV_ADEC_MODE_STREAM) return QV_SUCCESS;
  try {
    c.dec_thread = std::thread(adec_dec_proc, chn);
  } catch (const std::system_error& e) {
    QV_DIAG("adec chn %d create decoder stream thread failed with 0x%x!\n", chn,
            static_cast<unsigned>(e.code().value()));
    return kAdecNoMem;
  }
  return QV_SUCCESS;
}

// Creation holds the registry mutex from the lookup until the channel is marked created, so an
// unregistration either refuses because of this channel or ends before the lookup.
qv_err_code mpi_adec_create_chn(int32_t chn, const qv_adec_chn_attr* attr) {
  qv_err_code ret = adec_check_attr(attr);
  if (ret != QV_SUCCESS) return ret;
  adec_chn& c = chn_of(chn);
  std::unique_lock reg_lock(registry().mutex);
  std::unique_lock lock(c.mutex);
  if (c.created != 0) {
    diag("adec_chn_check_created", __LINE__, "adec chn %d has been created\n", chn);
    return kAdecExist;
  }
  if (c.destroying != 0) {
    diag("adec_chn_check_created", __LINE__, "adec chn %d is being destroyed\n", chn);
    return kAdecNotPerm;
  }
  reset_chn_record(c);
  ret = adec_get_decoder(chn, c, attr->type);
  if (ret != QV_SUCCESS) return ret;
  const qv_adec_decoder& row = registry().rows[static_cast<size_t>(c.handle)];
  ret = row.open_decoder(attr->value, &c.decoder);
  if (ret != QV_SUCCESS) {
    QV_DIAG("open the decoder failed, ad_chn %d.\n", chn);
    return ret;
  }
  c.attr = *attr;
  ret = adec_chn_buf_create(chn, c);
  if (ret != QV_SUCCESS) {
    row.close_decoder(c.decoder);
    c.decoder = nullptr;
    return ret;
  }
  if (sem_init(&c.sem_read, 0, 0) != 0) {
    QV_DIAG("adec chn %d init sem_read failed, errno %d!\n", chn, errno);
    ret = kAdecNoMem;
  } else if (sem_init(&c.sem_write, 0, c.attr.buf_size - 1) != 0) {
    QV_DIAG("adec chn %d init sem_write failed, errno %d!\n", chn, errno);
    sem_destroy(&c.sem_read);
    ret = kAdecNoMem;
  }
  if (ret != QV_SUCCESS) {
    free_chn_buffers(c);
    row.close_decoder(c.decoder);
    c.decoder = nullptr;
    return ret;
  }
  c.mode = static_cast<uint32_t>(attr->mode);
  if (c.mode == QV_ADEC_MODE_STREAM) c.read_ptr = c.stream_buf;
  c.chn_id = chn;
  c.created = 1;
  ++c.epoch;
  c.send_run = 1;
  lock.unlock();
  reg_lock.unlock();

  ret = adec_chn_thread_create(chn, c);
  if (ret != QV_SUCCESS) {
    lock.lock();
    adec_teardown(c, lock);
    return ret;
  }
  qv_adec_chn_attr copy = *attr;
  command(adec_node(), chn, adec_cmd::create, &copy);
  return QV_SUCCESS;
}

// Statistics words that name the codec's layout, from the caller's codec record.
void set_codec_stats(adec_chn& c, const qv_adec_chn_attr* attr) {
  uint32_t word = 0;
  if (attr->type == QV_PT_G726 || attr->type == QV_PT_ADPCMA) {
    std::memcpy(&word, attr->value, sizeof word);
  }
  c.stats.g726_bps = attr->type == QV_PT_G726 ? word : 8;
  c.stats.adpcm_type = attr->type == QV_PT_ADPCMA ? word : 3;
  c.stats.stream_mode = attr->mode == QV_ADEC_MODE_STREAM ? 1 : 0;
}

qv_err_code mpi_adec_destroy_chn(int32_t chn) {
  adec_chn& c = chn_of(chn);
  std::unique_lock lock(c.mutex);
  if (c.created == 0) return QV_SUCCESS;
  if (row_of(c, __func__, __LINE__) == nullptr) return kAdecCodecHandle;
  adec_teardown(c, lock);
  lock.unlock();
  command(adec_node(), chn, adec_cmd::destroy);
  return QV_SUCCESS;
}

// ---- stream input ----

qv_err_code adec_send_pack(int32_t chn, adec_chn& c, uint32_t epoch,
                           const qv_audio_stream* stream, uint32_t block) {
  int fd = adec_check_open(chn);
  if (fd < 0) return fd;
  if (stream->len > static_cast<uint32_t>(kStreamBytes)) {
    QV_DIAG("len:%u, maxlen:%d\n", stream->len, kStreamBytes);
    return kAdecIllegalParam;
  }
  std::unique_lock lock(c.mutex);
  // Destroyed since the mode was read: its semaphores may be gone.
  if (c.created == 0 || c.epoch != epoch) return kAdecUnexist;
  ++c.stats.send_calls;
  send_stats(chn, c.stats);
  if (block == 0) {
    if (sem_trywait(&c.sem_write) != 0) return kAdecBufFull;
  } else {
    wait_unlocked(c, lock, &c.sem_write);
  }
  auto fail = [&](qv_err_code code) {
    sem_post(&c.sem_write);
    return code;
  };
  if (c.created == 0 || c.epoch != epoch) return fail(kAdecUnexist);
  af_frame_node* node = af_buf_get_free(c.pool);
  if (node == nullptr) return fail(kAdecBufFull);
  const qv_adec_decoder* row = row_of(c, "dec_frm_pack", __LINE__);
  if (row == nullptr) {
    af_buf_put_free(c.pool, node);
    return fail(kAdecCodecHandle);
  }
  auto* cursor = stream->stream;
  auto left = static_cast<int32_t>(stream->len);
  uint32_t chns = 0;
  int32_t ret =
      row->decode_frm(c.decoder, &cursor, &left, static_cast<int16_t*>(node->frame.virt_addr[0]),
                      &node->frame.len, &chns);
  if (ret != 0 || !decoded_frame_fits(node->frame.len, chns)) {
    af_buf_put_free(c.pool, node);
    return fail(kAdecCodecHandle);
  }
  c.eos_pending = 0;
  finish_frame(c, node, chns);
  node->frame.time_stamp = stream->time_stamp;
  af_buf_put_busy(c.pool, node);
  sem_post(&c.sem_read);
  ++c.stats.decoded;
  c.stats.stream_mode = 0;
  adec_stats stats = c.stats;
  lock.unlock();
  send_stats(chn, stats);
  return QV_SUCCESS;
}

qv_err_code adec_send_stream_inner(int32_t chn, adec_chn& c, uint32_t epoch,
                                   const qv_audio_stream* stream, uint32_t block) {
  int fd = adec_check_open(chn);
  if (fd < 0) return fd;
  std::unique_lock lock(c.mutex);
  if (c.created == 0 || c.epoch != epoch) return kAdecUnexist;
  if (block == 0 && stream->len > static_cast<uint32_t>(kStreamBytes - c.left_bytes)) {
    return kAdecBufFull;
  }
  uint32_t remaining = stream->len;
  ++c.stats.send_calls;
  c.eos_pending = 0;
  send_stats(chn, c.stats);
  lock.unlock();
  while (true) {
    lock.lock();
    // A channel made again during the sleep is not the one these bytes were sent to.
    if (c.created == 0 || c.epoch != epoch) return kAdecUnexist;
    qv_err_code ret = adec_update_read_ptr(c);
    if (ret != QV_SUCCESS) return ret;
    const int32_t room = kStreamBytes - c.left_bytes;
    if (room > 0) {
      const uint32_t chunk =
          remaining < static_cast<uint32_t>(room) ? remaining : static_cast<uint32_t>(room);
      put_time_stamp_to_busy(c, &stream->time_stamp, chunk);
      errno_t copied = memcpy_s(c.stream_buf + c.left_bytes, static_cast<size_t>(room),
                                stream->stream + (stream->len - remaining), chunk);
      if (copied != QV_EOK) {
        QV_DIAG("left_buf memcpy_s fail, ret:0x%x\n", static_cast<unsigned>(copied));
        return kAdecIllegalParam;
      }
      c.left_bytes += static_cast<int32_t>(chunk);
      remaining -= chunk;
      if (remaining == 0) return QV_SUCCESS;
    }
    lock.unlock();
    usleep(kStreamWaitUs);
  }
}

// ---- clearing ----

void mpi_adec_clear_chn_buf(int32_t chn, adec_chn& c) {
  if (c.mode == QV_ADEC_MODE_STREAM) drop_stream_bytes(c);
  af_buf_reset(c.pool);
  // No frame is waiting any more, so none is counted: a reader that already took a count finds
  // the busy list empty and waits again.
  while (sem_trywait(&c.sem_read) == 0) {
  }
  const int write_before = sem_value(&c.sem_write);
  if (write_before == 0) sem_post(&c.sem_write);
  const int write_full = static_cast<int>(c.attr.buf_size) - 1;
  if (write_before < write_full) {
    while (sem_value(&c.sem_write) < write_full) sem_post(&c.sem_write);
  } else if (write_before > write_full) {
    QV_DIAG("ad_chn:%d, sem_write = %d.\n", chn, write_before);
  }
}

}  // namespace

int mpi_adec_init() {
  std::lock_guard module_lock(g_adec_module_mutex);
  if (g_adec_inited.load()) return 0;
  mpi_bind_sender sender{QV_MOD_ID_ADEC, 1, kChnNum, nullptr};
  if (mpi_sys_bind_register_sender(&sender) != QV_SUCCESS) return kAdecNotReady;
  {
    std::lock_guard reg_lock(registry().mutex);
    registry().clear();
  }
  g_adec_inited = true;
  qv_mpi_adec_voice_init();
  return 0;
}

void mpi_adec_exit() {
  std::lock_guard module_lock(g_adec_module_mutex);
  if (!g_adec_inited.load()) return;
  for (int32_t chn = 0; chn < kChnNum; ++chn) mpi_adec_destroy_chn(chn);
  mpi_sys_bind_unregister_sender(QV_MOD_ID_ADEC);
  {
    std::lock_guard reg_lock(registry().mutex);
    registry().clear();
  }
  g_adec_inited = false;
}

}  // namespace mpi

using namespace mpi;

extern "C" {

qv_err_code qv_mpi_adec_register_decoder(int32_t* handle, const qv_adec_decoder* decoder) {
  if (handle == nullptr || decoder == nullptr || decoder->open_decoder == nullptr ||
      decoder->decode_frm == nullptr || decoder->close_decoder == nullptr ||
      decoder->get_frame_info == nullptr) {
    return kAdecNullPtr;
  }
  adec_registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.add(*decoder, QV_MOD_ID_ADEC, handle);
}

qv_err_code qv_mpi_adec_unregister_decoder(int32_t handle) {
  adec_registry& r = registry();
  if (!r.valid(handle)) return kAdecIllegalParam;
  std::lock_guard lock(r.mutex);
  if (r.count == 0 || r.is_free(handle)) return kAdecIllegalParam;
  for (int32_t chn = 0; chn < kChnNum; ++chn) {
    adec_chn& c = chn_of(chn);
    std::lock_guard chn_lock(c.mutex);
    if ((c.created != 0 || c.destroying != 0) && c.handle == handle) {
      QV_DIAG("adec chn%d is created by this decoder, please destroy it first!\n", chn);
      return kAdecNotPerm;
    }
  }
  r.remove(handle);
  return QV_SUCCESS;
}

qv_err_code qv_mpi_adec_create_chn(int32_t chn, const qv_adec_chn_attr* attr) {
  if (!chn_ok(chn)) return kAdecInvalidChn;
  if (attr == nullptr) return kAdecNullPtr;
  int fd = adec_check_open(chn);
  if (fd < 0) return fd;
  std::lock_guard module_lock(g_adec_module_mutex);
  qv_err_code ret = mpi_adec_create_chn(chn, attr);
  if (ret != QV_SUCCESS) return ret;
  adec_chn& c = chn_of(chn);
  adec_stats stats;
  {
    std::lock_guard lock(c.mutex);
    set_codec_stats(c, attr);
    stats = c.stats;
  }
  send_stats(chn, stats);
  return QV_SUCCESS;
}

qv_err_code qv_mpi_adec_destroy_chn(int32_t chn) {
  if (!chn_ok(chn)) return kAdecInvalidChn;
  std::lock_guard module_lock(g_adec_module_mutex);
  return mpi_adec_destroy_chn(chn);
}

qv_err_code qv_mpi_adec_send_stream(int32_t chn, const qv_audio_stream* stream, uint32_t block) {
  if (!chn_ok(chn)) return kAdecInvalidChn;
  if (stream == nullptr || stream->stream == nullptr) return kAdecNullPtr;
  if (block > 1) {
    QV_DIAG("block should be 0 or 1.\n");
    return kAdecIllegalParam;
  }
  if (stream->len == 0) {
    diag("mpi_adec_send_stream", __LINE__, "stream->len:%u should be larger than 0.\n",
         stream->len);
    return kAdecIllegalParam;
  }
  adec_chn& c = chn_of(chn);
  uint32_t mode;
  uint32_t epoch;
  {
    std::lock_guard lock(c.mutex);
    if (c.created == 0) return kAdecUnexist;
    mode = c.mode;
    epoch = c.epoch;
  }
  return mode == QV_ADEC_MODE_PACK ? adec_send_pack(chn, c, epoch, stream, block)
                                   : adec_send_stream_inner(chn, c, epoch, stream, block);
}

qv_err_code qv_mpi_adec_get_frame(int32_t chn, qv_audio_frame_info* frame_info, uint32_t block) {
  if (!chn_ok(chn)) return kAdecInvalidChn;
  if (frame_info == nullptr) return kAdecNullPtr;
  if (block > 1) {
    QV_DIAG("block should be 0 or 1.\n");
    return kAdecIllegalParam;
  }
  int fd = adec_check_open(chn);
  if (fd < 0) return fd;
  adec_chn& c = chn_of(chn);
  std::unique_lock lock(c.mutex);
  if (c.created == 0) return kAdecUnexist;
  // A caller that must not wait never does: the slot is taken or refused in one step. One that
  // waits ends only with a frame or with the channel: a wake-up that finds the channel emptied
  // by a clear since is not passed on, or the count would stay ahead of the frames.
  while (true) {
    if (block == 0) {
      if (sem_trywait(&c.sem_read) != 0) return kAdecBufEmpty;
    } else {
      wait_unlocked(c, lock, &c.sem_read);
    }
    // Destruction waits for every waiter to be back here, so a channel made again is never seen.
    if (c.created == 0) {
      sem_post(&c.sem_read);  // the next waiter learns of the destruction too
      return kAdecUnexist;
    }
    if (!list_empty(c.pool->busy_list)) break;
    if (block == 0) return kAdecBufEmpty;
  }
  af_frame_node* node = af_buf_get_busy(c.pool);
  frame_info->audio_frame = &node->frame;
  frame_info->id = node->index;
  ++c.stats.got;
  adec_stats stats = c.stats;
  lock.unlock();
  send_stats(chn, stats);
  return QV_SUCCESS;
}

qv_err_code qv_mpi_adec_release_frame(int32_t chn, const qv_audio_frame_info* frame_info) {
  if (!chn_ok(chn)) return kAdecInvalidChn;
  if (frame_info == nullptr || frame_info->audio_frame == nullptr) return kAdecNullPtr;
  int fd = adec_check_open(chn);
  if (fd < 0) return fd;
  adec_chn& c = chn_of(chn);
  std::unique_lock lock(c.mutex);
  if (c.created == 0) return kAdecUnexist;
  // Compared by address first, so a forged record is never followed; a node still waiting on the
  // busy list is refused too, since appending it to the free list would break both lists.
  auto* node = reinterpret_cast<af_frame_node*>(frame_info->audio_frame);
  if (af_buf_is_list_mem(c.pool, node, frame_info->id) == 0 ||
      af_buf_is_free_list_mem(c.pool, node) != 0 || af_buf_is_busy_list_mem(c.pool, node) != 0) {
    QV_DIAG("frame_info is invalid.\n");
    return kAdecIllegalParam;
  }
  af_buf_put_free(c.pool, node);
  if (sem_value(&c.sem_write) < static_cast<int>(c.attr.buf_size) - 1) sem_post(&c.sem_write);
  ++c.stats.released;
  adec_stats stats = c.stats;
  lock.unlock();
  send_stats(chn, stats);
  return QV_SUCCESS;
}

qv_err_code qv_mpi_adec_get_frame_info(int32_t chn, void* info) {
  if (!chn_ok(chn)) return kAdecInvalidChn;
  adec_chn& c = chn_of(chn);
  // Under the channel mutex: destruction closes the instance this call reads.
  std::lock_guard lock(c.mutex);
  if (c.created == 0) return kAdecUnexist;
  if (info == nullptr) return kAdecNullPtr;
  if (!registry().valid(c.handle)) {
    QV_DIAG("the handle = %d is invalid!\n", c.handle);
    return kAdecCodecHandle;
  }
  const qv_adec_decoder* row = row_of(c, __func__, __LINE__);
  if (row == nullptr) return kAdecCodecHandle;
  return row->get_frame_info(c.decoder, info);
}

qv_err_code qv_mpi_adec_query_chn_status(int32_t chn, qv_adec_chn_state* state) {
  if (!chn_ok(chn)) return kAdecInvalidChn;
  if (state == nullptr) return kAdecNullPtr;
  adec_chn& c = chn_of(chn);
  std::lock_guard lock(c.mutex);
  if (c.created == 0 || c.destroying != 0) {
    QV_DIAG("adec chn %d has not been created or is being destroyed\n", chn);
    return kAdecUnexist;
  }
  state->buf_total_num = c.pool->total;
  state->buf_free_num = c.pool->free_num;
  state->buf_busy_num = c.pool->total - c.pool->free_num;
  const bool stream_eos = c.mode == QV_ADEC_MODE_STREAM && c.idle_count > kEosIdleRounds;
  const bool pack_eos = c.mode == QV_ADEC_MODE_PACK && c.eos_pending != 0;
  state->end_of_stream = stream_eos || pack_eos ? 1 : 0;
  return QV_SUCCESS;
}

qv_err_code qv_mpi_adec_clr_chn_buf(int32_t chn) {
  if (!chn_ok(chn)) return kAdecInvalidChn;
  adec_chn& c = chn_of(chn);
  std::lock_guard lock(c.mutex);
  if (c.created == 0) return kAdecUnexist;
  mpi_adec_clear_chn_buf(chn, c);
  return QV_SUCCESS;
}

qv_err_code qv_mpi_adec_send_end_of_stream(int32_t chn, uint32_t instant) {
  if (!chn_ok(chn)) return kAdecInvalidChn;
  int fd = adec_check_open(chn);
  if (fd < 0) return fd;
  if (instant > 1) {
    diag("adec_send_end_of_stream_check", __LINE__, "instant should be 0 or 1.\n");
    return kAdecIllegalParam;
  }
  adec_chn& c = chn_of(chn);
  std::unique_lock lock(c.mutex);
  if (c.created == 0) return kAdecUnexist;
  if (instant == 1) {
    qv_err_code ret = reset_decoder_of(c, __func__, __LINE__);
    if (ret != QV_SUCCESS) return ret;
    lock.unlock();
    ret = qv_mpi_adec_clr_chn_buf(chn);
    if (ret != QV_SUCCESS) {
      QV_DIAG("qv_mpi_adec_clr_chn_buf failed!\n");
      return ret;
    }
    lock.lock();
  }
  c.eos_pending = 1;
  return QV_SUCCESS;
}

}  // extern "C"

QV_MPI_ALIAS(adec_register_decoder);
QV_MPI_ALIAS(adec_unregister_decoder);
QV_MPI_ALIAS(adec_create_chn);
QV_MPI_ALIAS(adec_destroy_chn);
QV_MPI_ALIAS(adec_send_stream);
QV_MPI_ALIAS(adec_clr_chn_buf);
QV_MPI_ALIAS(adec_get_frame);
QV_MPI_ALIAS(adec_release_frame);
QV_MPI_ALIAS(adec_send_end_of_stream);
QV_MPI_ALIAS(adec_query_chn_status);
QV_MPI_ALIAS(adec_get_frame_info);
