// The audio encoder: 49 channels whose encoding runs in this process. Each encoded frame goes
// straight into the channel's stream ring in memory shared with the driver, which lends the
// frames out to the caller in order. Frames come from the caller or, for a channel bound to an
// audio input channel in the kernel, from the channel's "qv_aenc_get" thread.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "mpi/audio/aenc_records.h"
#include "mpi/audio/audio_mem.h"
#include "mpi/audio/audio_modules.h"
#include "mpi/audio/codec_registry.h"
#include "mpi/diag.h"
#include "mpi/export.h"
#include "mpi/node.h"
#include "platform/safe_mem.h"
#include "qv_aenc.h"
#include "qv_sys.h"

namespace mpi {
namespace {

constexpr qv_err_code kAencInvalidChn = err(QV_MOD_ID_AENC, QV_ERR_INVALID_CHNID);
constexpr qv_err_code kAencIllegalParam = err(QV_MOD_ID_AENC, QV_ERR_ILLEGAL_PARAM);
constexpr qv_err_code kAencExist = err(QV_MOD_ID_AENC, QV_ERR_EXIST);
constexpr qv_err_code kAencUnexist = err(QV_MOD_ID_AENC, QV_ERR_UNEXIST);
constexpr qv_err_code kAencNullPtr = err(QV_MOD_ID_AENC, QV_ERR_NULL_PTR);
constexpr qv_err_code kAencNotSupport = err(QV_MOD_ID_AENC, QV_ERR_NOT_SUPPORT);
constexpr qv_err_code kAencNotPerm = err(QV_MOD_ID_AENC, QV_ERR_NOT_PERM);
constexpr qv_err_code kAencNoMem = err(QV_MOD_ID_AENC, QV_ERR_NOMEM);
constexpr qv_err_code kAencNoBuf = err(QV_MOD_ID_AENC, QV_ERR_NOBUF);
constexpr qv_err_code kAencBufFull = err(QV_MOD_ID_AENC, QV_ERR_BUF_FULL);
constexpr qv_err_code kAencNotReady = not_ready(QV_MOD_ID_AENC);
constexpr qv_err_code kAencCodecHandle = err(QV_MOD_ID_AENC, QV_ERR_AUDIO_HANDLE);
// An encoder's answer for a frame that produced no output.
constexpr int32_t kNoOutput = static_cast<int32_t>(0xFCFCFCFCu);

constexpr int kChnNum = QV_AENC_MAX_CHN_NUM;
constexpr uint32_t kMaxPayloadType = 1007;
constexpr uint32_t kMinBufSize = 2;
constexpr uint32_t kMaxBufSize = 300;
// Counted per sound channel: 4096 bytes are 2048 samples of 16 bits, the same as the largest LPCM
// frame that aenc_check_attr accepts.
constexpr uint32_t kMaxFrameBytes = 4096;
constexpr uint32_t kMaxVoicePoints = 480;
// Bytes in one sound channel's ring, twice the largest frame a send accepts. Left and right rings
// share one allocation of kCirBlockBytes.
constexpr uint32_t kCirBytes = 8192;
constexpr uint32_t kCirBlockBytes = 2 * kCirBytes;
constexpr uint32_t kWorkBytes = 16384;

// A sample ring: with write_jump 1 the writer has passed the end and continues from the start
// behind the reader, so read == write means full; with 0 it means empty.
struct cir_buf {
  // Read and write are byte offsets below size. While write_jump is 1, write is at most read, so
  // write > read implies that nothing has wrapped.
  uint64_t phys = 0;
  uint8_t* virt = nullptr;
  uint32_t size = 0;
  uint32_t read = 0;
  uint32_t write = 0;
  uint32_t write_jump = 0;
};

// One channel's state, kept in a static array and reused from one creation to the next. The mutex
// guards most of it. The exceptions are run, which is atomic because the thread polls it without
// the mutex, and thread, which is touched under the module mutex.
struct aenc_chn {
  // Set to 1 once the ring header is filled in, and back to 0 when the ring is freed. The head
  // pointer may be followed only while this is 1.
  uint32_t strm_ready = 0;
  uint64_t strm_phys = 0;
  uint8_t* strm_virt = nullptr;
  uint32_t strm_len = 0;
  aenc_ring_header* head = nullptr;
  uint32_t head_size = 0;
  // Bytes per ring slot, slot header included. As data_len is a whole number of slots, get,
  // release and write stay multiples of this value and wrap exactly to 0.
  uint32_t slot = 0;
  uint32_t data_len = 0;
  std::atomic<int32_t> run{0};
  std::thread thread;
  int32_t handle = -1;
  // The driver's answer to the support query. Nonzero sends frames to kernel_encode instead of
  // soft_encode and makes the mute calls refuse.
  uint32_t kernel_enc = 0;
  uint32_t created = 0;
  void* encoder = nullptr;
  // Number for the next frame stored in the ring. Sends that merely gather samples, or whose
  // encoder gives no output, use up no number.
  uint32_t seq = 0;
  std::mutex mutex;  // never destroyed: a late caller or the channel's thread may still take it
  uint64_t data_phys = 0;
  uint8_t* data_virt = nullptr;
  aenc_stats stats{};
  int32_t chn_id = -1;
  // Samples per sound channel in a whole frame; twice this is the byte count that one encoder call
  // consumes.
  uint32_t points = 0;
  std::array<cir_buf, 2> cir{};
  uint64_t cir_phys = 0;
  uint8_t* cir_virt = nullptr;
  uint32_t mute = 0;
  // Linear copies of a frame whose samples may be split across the end of a ring, and the source
  // of silence while muted.
  std::array<std::unique_ptr<uint8_t[]>, 2> work;
};

using aenc_registry = CodecRegistry<qv_aenc_encoder, QV_MAX_ENCODER_NUM>;

// Outermost lock. The order is this mutex, then the registry's, then a channel's; taking them in
// another order can deadlock creation against unregistration.
std::mutex g_aenc_module_mutex;
std::atomic<bool> g_aenc_inited{false};
std::array<aenc_chn, kChnNum> g_aenc_chn;

aenc_registry& registry() {
  static aenc_registry r;
  return r;
}

const NodeDesc kAencDesc{
    "/dev/aenc",
    O_RDWR,
    QV_MOD_ID_AENC,
    kAencNotReady,
    [](int, int) { diag("aenc_check_open", __LINE__, "open aenc dev fail\n"); },
    aenc_cmd::bind,
    [](int slot) { return static_cast<uint32_t>(slot); }};

std::mutex g_aenc_fd_mutex;

NodeSlots& aenc_node() {
  static NodeSlots slots(kAencDesc, kChnNum, &g_aenc_fd_mutex);
  return slots;
}

// Does no range check, so callers pass the number through chn_ok first or count it up to kChnNum
// themselves.
aenc_chn& chn_of(int32_t chn) { return g_aenc_chn[static_cast<size_t>(chn)]; }
// The cast turns a negative number into a huge one, -1 into 4294967295, so a single comparison
// rejects both ends.
bool chn_ok(int32_t chn) { return static_cast<uint32_t>(chn) < static_cast<uint32_t>(kChnNum); }

int aenc_check_open(int32_t chn) { return aenc_node().open(chn); }

// The result of the command is dropped on purpose of the flow: a failed report leaves the caller's
// own return code as it is. The driver is handed a copy, so the channel's counters cannot change
// through it.
void send_stats(int32_t chn, const aenc_stats& stats) {
  aenc_stats copy = stats;
  command(aenc_node(), chn, aenc_cmd::stats, &copy);
}

aenc_stats fresh_stats() {
  aenc_stats s{};
  s.g726_bps = 8;
  s.adpcm_type = 3;
  return s;
}

// Steps a ring offset by one slot. With slots of 1000 bytes and data_len 3000, offset 1000 becomes
// 2000 and 2000 becomes 0.
uint32_t next_slot(const aenc_chn& c, uint32_t off) {
  off += c.slot;
  return off >= c.data_len ? 0 : off;
}

// Stream records carry 32-bit physical addresses, so the 64-bit base is cut the same way before it
// is compared with one.
uint32_t low_word(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t addr_word(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// The channel's row while its handle names a registered encoder; callers hold the registry
// mutex or the channel mutex of a created channel (unregistration refuses such a row).
const qv_aenc_encoder* row_of(const aenc_chn& c, const char* func, int line) {
  if (!registry().valid(c.handle)) {
    diag(func, line, "the handle = %d is invalid!\n", c.handle);
    return nullptr;
  }
  if (registry().is_free(c.handle)) {
    diag(func, line, "the encoder has been unregistered!\n");
    return nullptr;
  }
  return &registry().rows[static_cast<size_t>(c.handle)];
}

// ---- attribute check ----

bool points_in(uint32_t points, std::initializer_list<uint32_t> allowed) {
  for (uint32_t a : allowed) {
    if (points == a) return true;
  }
  return false;
}

bool check_points(const char* func, uint32_t points, std::initializer_list<uint32_t> allowed) {
  if (points_in(points, allowed)) return true;
  diag(func, __LINE__, "invalid point_num_per_frame(%d)\n", static_cast<int>(points));
  return false;
}

bool aenc_check_attr(const qv_aenc_chn_attr* attr) {
  // Refused for every payload type, even those without settings of their own, because the ADPCM
  // check here and set_codec_stats later read through it.
  if (attr->value == nullptr) return false;
  // The cast lets this one comparison catch negative types as well.
  if (static_cast<uint32_t>(attr->type) > kMaxPayloadType) {
    QV_DIAG("invalid payload type\n");
    return false;
  }
  if (attr->buf_size < kMinBufSize || attr->buf_size > kMaxBufSize) {
    QV_DIAG("invalid buf_size(%d)\n", static_cast<int>(attr->buf_size));
    return false;
  }
  const uint32_t p = attr->point_num_per_frame;
  switch (attr->type) {
    case QV_PT_LPCM:
      if (p <= 2048) return true;
      diag("aenc_check_attr_lpcm", __LINE__, "invalid point_num_per_frame(%d)\n",
           static_cast<int>(p));
      return false;
    case QV_PT_G711A:
    case QV_PT_G711U:
    case QV_PT_G726:
      return check_points("aenc_check_attr_g711_g726", p, {80, 160, 240, 320, 480});
    case QV_PT_ADPCMA: {
      uint32_t type = static_cast<const qv_aenc_attr_adpcm*>(attr->value)->adpcm_type;
      if (type > QV_ADPCM_TYPE_ORG_DVI4) {
        diag("aenc_check_attr_adpcm", __LINE__, "invalid adpcm_type(%d)\n", static_cast<int>(type));
        return false;
      }
      // An IMA block stores its first sample whole and the rest as 4-bit codes, hence one sample
      // more than a round count: 81 is 1 plus 80 coded samples.
      if (type == QV_ADPCM_TYPE_IMA) {
        return check_points("aenc_check_attr_adpcm", p, {81, 161, 241, 321, 481});
      }
      return check_points("aenc_check_attr_adpcm", p, {80, 160, 240, 320, 480});
    }
    case QV_PT_AAC:
      return check_points("aenc_check_attr_aac", p, {512, 1024, 2048});
    case QV_PT_AMR:
      return check_points("aenc_check_attr_amr", p, {160});
    case QV_PT_AMRWB:
      return check_points("aenc_check_attr_amrwb", p, {320});
    case QV_PT_MP3:
      return check_points("aenc_check_attr_mp3", p, {1152});
    // Types without a rule pass here; aenc_get_encoder still refuses them when no encoder is
    // registered for them.
    default:
      return true;
  }
}

// ---- channel buffers ----

void reset_chn_record(aenc_chn& c) {
  c.handle = -1;
  c.strm_ready = 0;
  c.strm_phys = c.data_phys = c.cir_phys = 0;
  c.strm_virt = c.data_virt = c.cir_virt = nullptr;
  c.head = nullptr;
  c.strm_len = c.head_size = c.slot = c.data_len = 0;
  c.run = 0;
  c.kernel_enc = 0;
  c.encoder = nullptr;
  c.seq = 0;
  c.stats = fresh_stats();
  c.cir = {};
}

// Clearing the pointers makes a second call harmless, and clearing strm_ready makes ring_ready
// turn later calls away.
void free_strm_buf(aenc_chn& c) {
  if (c.strm_virt != nullptr) audio_free(c.strm_phys, c.strm_virt);
  c.strm_ready = 0;
  c.strm_phys = c.data_phys = 0;
  c.strm_virt = c.data_virt = nullptr;
  c.head = nullptr;
}

void free_cir_buf(aenc_chn& c) {
  if (c.cir_virt != nullptr) audio_free(c.cir_phys, c.cir_virt);
  c.cir_phys = 0;
  c.cir_virt = nullptr;
  // The two rings point into the block just freed, so they are blanked along with it.
  c.cir = {};
}

void free_work_bufs(aenc_chn& c) {
  for (auto& w : c.work) w.reset();
}

void valg_cb_init(aenc_chn& c) {
  aenc_ring_header* h = c.head;
  *h = aenc_ring_header{};
  h->data_phys = c.strm_phys + kAencRingHeaderBytes;
  h->data_len = c.data_len;
  h->slot_size = c.slot;
  // The header records where its own offset fields and the data lie in this process, each address
  // cut to 32 bits.
  h->get_addr = addr_word(&h->get);
  h->release_addr = addr_word(&h->release);
  h->write_addr = addr_word(&h->write);
  h->published_write_addr = addr_word(&h->published_write);
  h->data_addr = addr_word(c.strm_virt + kAencRingHeaderBytes);
}

// Allocates the header followed by buf_size slots as one block. The slot size comes from the
// largest frame the encoder declares, so the encoder has to be looked up before this runs.
qv_err_code mpi_aenc_strm_buf_init(int32_t chn, aenc_chn& c, uint32_t max_frame_len,
                                   uint32_t buf_size) {
  c.chn_id = chn;
  char name[17];
  std::snprintf(name, sizeof name, "aenc(%d)_strm", chn);
  c.slot = aenc_slot_size(max_frame_len);
  c.data_len = c.slot * buf_size;
  const uint32_t len = c.data_len + kAencRingHeaderBytes;
  void* virt = nullptr;
  if (audio_alloc(name, &c.strm_phys, &virt, len) != 0) {
    diag("aenc_chn_buf_create", __LINE__, "alloc mmb fail, len:%d\n", static_cast<int>(len));
    diag("aenc_chn_buf_create", __LINE__, "aenc chn:%d stream buffer init failed!\n", chn);
    return kAencNoMem;
  }
  c.strm_virt = static_cast<uint8_t*>(virt);
  c.strm_len = len;
  c.head = reinterpret_cast<aenc_ring_header*>(c.strm_virt);
  c.head_size = kAencRingHeaderBytes;
  valg_cb_init(c);
  // Comes after the header is written, as other code takes this flag as leave to use the offsets
  // in it.
  c.strm_ready = 1;
  return QV_SUCCESS;
}

// Tells the driver where the ring lies and how it is divided. On failure it frees the stream ring
// itself, which leaves only the encoder for create_with_row to undo.
int aenc_chn_read_buf_create(int32_t chn, aenc_chn& c) {
  aenc_read_buf rb{c.strm_phys, c.slot, c.data_len, kAencRingHeaderBytes, 0};
  int ret = command(aenc_node(), chn, aenc_cmd::read_buf_init, &rb);
  if (ret != 0) {
    QV_DIAG("aenc chn:%d read buffer init in kernel mode failed!\n", chn);
    free_strm_buf(c);
    return ret;
  }
  // The data pointers skip the header, so that adding a ring offset to them gives a slot directly.
  c.data_phys = c.strm_phys + kAencRingHeaderBytes;
  c.data_virt = c.strm_virt + kAencRingHeaderBytes;
  return 0;
}

qv_err_code aenc_chn_cir_buf_create(int32_t chn, aenc_chn& c) {
  char name[17];
  std::snprintf(name, sizeof name, "aenc(%d)_cir", chn);
  void* virt = nullptr;
  if (audio_alloc(name, &c.cir_phys, &virt, kCirBlockBytes) != 0) {
    QV_DIAG("aenc chn:%d alloc mmb fail, len:%d\n", chn, static_cast<int>(kCirBlockBytes));
    return kAencNoMem;
  }
  c.cir_virt = static_cast<uint8_t*>(virt);
  for (uint32_t k = 0; k < 2; ++k) {
    // Ring 0 starts at byte 0 of the block and ring 1 at byte 8192, both empty.
    c.cir[k] = {c.cir_phys + k * kCirBytes, c.cir_virt + k * kCirBytes, kCirBytes, 0, 0, 0};
  }
  return QV_SUCCESS;
}

qv_err_code aenc_chn_cache_buf_create(aenc_chn& c) {
  for (auto& w : c.work) {
    // The nothrow form turns a lack of memory into an error code, where an exception would leave
    // through the C interface. The first buffer is freed if the second cannot be had.
    w.reset(new (std::nothrow) uint8_t[kWorkBytes]());
    if (w == nullptr) {
      free_work_bufs(c);
      QV_DIAG("malloc err when create aenc chn!\n");
      return kAencNoMem;
    }
  }
  return QV_SUCCESS;
}

// ---- creation and destruction ----

void release_buffers(int32_t chn, aenc_chn& c) {
  free_work_bufs(c);
  free_cir_buf(c);
  command(aenc_node(), chn, aenc_cmd::read_buf_deinit);
  free_strm_buf(c);
}

// Under the registry mutex: the row of the payload type becomes the channel's handle.
qv_err_code aenc_get_encoder(int32_t chn, aenc_chn& c, int32_t type) {
  aenc_registry& r = registry();
  if (r.count != 0) {
    for (int32_t i = 0; i < QV_MAX_ENCODER_NUM; ++i) {
      if (r.rows[static_cast<size_t>(i)].type == type) {
        c.handle = i;
        break;
      }
    }
  }
  if (c.handle == -1) {
    QV_DIAG("aenc chn:%d the payload type%d not registered\n", chn, type);
    return kAencIllegalParam;
  }
  // A matching type alone is not enough: row_of checks that the handle names a row that is still
  // registered.
  return row_of(c, __func__, __LINE__) == nullptr ? kAencCodecHandle : QV_SUCCESS;
}

int aenc_set_voie_support(int32_t chn, aenc_chn& c, const qv_aenc_chn_attr* attr) {
  // Passes the codec settings along and gets back whether the kernel encodes this channel. Any
  // driver failure is reported as an illegal parameter, whatever code the driver gave.
  aenc_support_query q{attr->type, 0, attr->buf_size, attr->value, 0};
  if (command(aenc_node(), chn, aenc_cmd::support_query, &q) != 0) {
    QV_DIAG("aenc chn:%d the payload type%d invalid\n", chn, attr->type);
    return kAencIllegalParam;
  }
  c.kernel_enc = q.kernel_encoding;
  return 0;
}

// Steps after the registry lookup, each undoing what came before when it fails.
int create_with_row(int32_t chn, aenc_chn& c, const qv_aenc_chn_attr* attr,
                    const qv_aenc_encoder& row) {
  int ret = aenc_set_voie_support(chn, c, attr);
  if (ret != 0) return ret;
  // Needs the kernel_enc value from the query above, so the two steps cannot be swapped.
  ret = row.open_encoder(attr->value, &c.encoder, c.kernel_enc);
  if (ret != 0) {
    diag("mpi_aenc_create_chn", __LINE__, "aenc chn:%d open encoder failed!\n", chn);
    return ret;
  }
  auto close = [&] {
    row.close_encoder(c.encoder);
    c.encoder = nullptr;
  };
  ret = mpi_aenc_strm_buf_init(chn, c, row.max_frame_len, attr->buf_size);
  if (ret == 0) ret = aenc_chn_read_buf_create(chn, c);
  // Closing the encoder is enough here: a failed allocation left no ring, and a failed driver call
  // has already freed it.
  if (ret != 0) {
    close();
    return ret;
  }
  ret = aenc_chn_cir_buf_create(chn, c);
  if (ret == 0) ret = aenc_chn_cache_buf_create(c);
  if (ret == 0) {
    qv_aenc_chn_attr copy = *attr;
    ret = command(aenc_node(), chn, aenc_cmd::create, &copy);
    if (ret != 0) diag("mpi_aenc_create_chn", __LINE__, "aenc chn:%d, create chn failed!\n", chn);
  }
  if (ret != 0) {
    // From this point the driver knows the ring, so the full release runs before the encoder is
    // closed.
    release_buffers(chn, c);
    close();
    return ret;
  }
  c.mute = 0;
  c.points = attr->point_num_per_frame;
  // Set after the last step that can fail. destroy_chn does nothing while this is 0, so a failed
  // creation has to clean up after itself.
  c.created = 1;
  return 0;
}

// The destruction steps: refused while frames are lent out, unless forced (at module exit the
// lent frames' memory goes away with the module anyway).
int mpi_aenc_destroy_chn(int32_t chn, aenc_chn& c, bool force) {
  int fd = aenc_check_open(chn);
  if (fd < 0) return fd;
  // Frames between release and get are lent out: with slots of 1000 bytes, get at 2000 and release
  // at 1000 mean one frame is still with the caller. Testing strm_ready first keeps head from
  // being followed when there is no ring.
  if (!force && c.strm_ready != 0 && c.head->get != c.head->release) {
    QV_DIAG("there is stream buffer need to release in aenc chn:%d !\n", chn);
    return kAencNotPerm;
  }
  // The thread and the encoder stay with the caller, because the thread cannot be joined while the
  // channel mutex is held.
  c.created = 0;
  command(fd, aenc_cmd::destroy);
  release_buffers(chn, c);
  return 0;
}

// Keeps the polling thread from spinning when there is no frame; the pause is 10 ms or 1 ms,
// depending on the timer setting.
void sleep_idle() { usleep(mpi_sys_get_hr_timer() == 1 ? 10000 : 1000); }

void mpi_aenc_chn_get_frm_proc(aenc_chn* c);

qv_err_code aenc_chn_thread_create(int32_t chn, aenc_chn& c) {
  if (c.run == 1) return QV_SUCCESS;
  // Must precede the start of the thread, whose loop would otherwise see 0 and end at once. The
  // channel number is set early too, since the thread reads it without the mutex.
  c.run = 1;
  c.chn_id = chn;
  try {
    // A failed start throws, and the catch turns that into an error code and takes run back to 0.
    c.thread = std::thread(mpi_aenc_chn_get_frm_proc, &c);
  } catch (const std::system_error&) {
    c.run = 0;
    return kAencNotReady;
  }
  return QV_SUCCESS;
}

// The type decides what value points to, so it is tested before either cast. For other codecs the
// defaults from fresh_stats stay.
void set_codec_stats(aenc_chn& c, const qv_aenc_chn_attr* attr) {
  if (attr->type == QV_PT_G726) {
    c.stats.g726_bps = static_cast<const qv_aenc_attr_g726*>(attr->value)->g726bps;
  } else if (attr->type == QV_PT_ADPCMA) {
    c.stats.adpcm_type = static_cast<const qv_aenc_attr_adpcm*>(attr->value)->adpcm_type;
  }
}

qv_err_code create_chn(int32_t chn, const qv_aenc_chn_attr* attr) {
  aenc_chn& c = chn_of(chn);
  // Held throughout creation and destruction. destroy_chn gives up the channel mutex while it
  // joins the thread; a creation slipping in then would assign over a std::thread that is still
  // joinable, which ends the process.
  std::lock_guard module_lock(g_aenc_module_mutex);
  // The registry stays locked until the channel is created, so an unregistration either sees
  // this channel or ends before the lookup.
  std::unique_lock reg_lock(registry().mutex);
  std::unique_lock lock(c.mutex);
  if (c.created != 0) {
    diag("mpi_aenc_create_chn", __LINE__, "aenc chn:%d is exist!\n", chn);
    return kAencExist;
  }
  // Allowed because created is 0, which means that no buffers are left behind these pointers.
  reset_chn_record(c);
  qv_err_code ret = aenc_get_encoder(chn, c, attr->type);
  if (ret != QV_SUCCESS) return ret;
  const qv_aenc_encoder& row = registry().rows[static_cast<size_t>(c.handle)];
  ret = create_with_row(chn, c, attr, row);
  if (ret != QV_SUCCESS) return ret;
  // The new thread may fetch a frame at once, but its send waits for the channel mutex and so
  // finds the channel complete.
  if (aenc_chn_thread_create(chn, c) != QV_SUCCESS) {
    mpi_aenc_destroy_chn(chn, c, true);
    // The forced destruction above released the buffers and told the driver, but it does not close
    // the encoder.
    row.close_encoder(c.encoder);
    c.encoder = nullptr;
    return kAencNotReady;
  }
  set_codec_stats(c, attr);
  send_stats(chn, c.stats);
  return QV_SUCCESS;
}

qv_err_code destroy_chn(int32_t chn, bool force) {
  aenc_chn& c = chn_of(chn);
  std::lock_guard module_lock(g_aenc_module_mutex);
  std::unique_lock lock(c.mutex);
  // Destroying a channel that does not exist counts as success, which lets mpi_aenc_exit run over
  // the whole array.
  if (c.created == 0) return QV_SUCCESS;
  int ret = mpi_aenc_destroy_chn(chn, c, force);
  if (ret != 0) return ret;
  // The thread takes this mutex inside its send, so joining it with the mutex held could wait
  // forever. With created already 0, sends in the meantime are refused.
  lock.unlock();
  if (c.run == 1) c.run = 0;
  if (c.thread.joinable()) c.thread.join();
  // Registry before channel, as everywhere: the row cannot be cleared under the close.
  std::lock_guard reg_lock(registry().mutex);
  lock.lock();
  if (c.handle == -1) {
    diag("mpi_aenc_destroy_chn", __LINE__, "the encoder[%d] handle has been reset!\n", chn);
    return kAencCodecHandle;
  }
  const qv_aenc_encoder* row = row_of(c, "mpi_aenc_destroy_chn", __LINE__);
  if (row == nullptr) return kAencCodecHandle;
  row->close_encoder(c.encoder);
  c.encoder = nullptr;
  return QV_SUCCESS;
}

// ---- frame sending ----

qv_err_code frame_refused(int32_t chn, aenc_chn& c, qv_err_code code) {
  ++c.stats.failed;
  send_stats(chn, c.stats);
  return code;
}

qv_err_code aenc_check_frame(int32_t chn, aenc_chn& c, const qv_audio_frame* f) {
  // Each format string takes the channel number first and then the offending value.
  auto illegal = [&](const char* fmt, int value) {
    diag("aenc_check_frame", __LINE__, fmt, chn, value);
    return frame_refused(chn, c, kAencIllegalParam);
  };
  if (f->len == 0) return illegal("invalid param, ae_chn:%d, data->len:%d\n", 0);
  if (f->snd_mode != QV_AUDIO_SOUND_MODE_MONO && f->snd_mode != QV_AUDIO_SOUND_MODE_STEREO) {
    return illegal("invalid param, ae_chn:%d, data->snd_mode:%d\n", f->snd_mode);
  }
  if (f->bit_width != QV_AUDIO_BIT_WIDTH_16) {
    return illegal("invalid param, ae_chn:%d, data->bit_width:%d\n", f->bit_width);
  }
  if (f->len > kMaxFrameBytes) {
    return illegal("invalid param, ae_chn:%d, data->len:%d\n", static_cast<int>(f->len));
  }
  if (f->virt_addr[0] == nullptr) {
    return illegal("invalid param, ae_chn:%d, data->virt_addr[%d]: null\n", 0);
  }
  if (f->snd_mode == QV_AUDIO_SOUND_MODE_STEREO && f->virt_addr[1] == nullptr) {
    return illegal("invalid param, ae_chn:%d, data->virt_addr[%d]: null\n", 1);
  }
  // Shorter frames are welcome, as the rings gather them; longer ones are not. For a channel of
  // 320 points, 640 bytes pass and 642 do not. This limit also means that one encoder call per
  // send is enough to keep the rings from growing in normal running.
  if (f->len / 2 > c.points) {
    diag("aenc_check_frame", __LINE__,
         "frame point num:%d error, it's bigger than aenc chn frame point num:%d\n",
         static_cast<int>(f->len / 2), static_cast<int>(c.points));
    return frame_refused(chn, c, kAencNotPerm);
  }
  return QV_SUCCESS;
}

// After a wrap the data is the tail plus the start: size 8192, read 8000 and write 500 give 192 +
// 500 = 692 bytes.
uint32_t cir_used(const cir_buf& b) {
  if (b.write_jump == 0) return b.write - b.read;
  return b.size - b.read + b.write;
}

// Ahead of the reader, the data may fit before the end or wrap up to read: write 8000, read 1000
// and 640 bytes end at 448, which fits. Behind the reader, only the gap up to read is free. When
// both offsets are equal, write_jump tells empty from full.
bool cir_has_room(const cir_buf& b, uint32_t len) {
  if (b.write > b.read) return b.write + len <= b.size || b.write + len - b.size <= b.read;
  if (b.write == b.read) return b.write_jump == 0;
  return b.write + len <= b.read;
}

bool cir_empty(const cir_buf& b) { return b.write == b.read && b.write_jump == 0; }

qv_err_code cir_put(cir_buf& b, const uint8_t* src, uint32_t len) {
  // The second test is needed for an empty ring, where cir_has_room says yes whatever the length.
  if (!cir_has_room(b, len) || len > b.size - cir_used(b)) {
    diag("mpi_aenc_put_data_to_circle_buffer_and_update_write_ptr", __LINE__,
         "it's no free buffer to save data! frame len:%d, write:%d, read:%d\n",
         static_cast<int>(len), static_cast<int>(b.write), static_cast<int>(b.read));
    return kAencBufFull;
  }
  // Splits the copy at the end of the ring: with write 8000 and 640 bytes, 192 go to the end and
  // 448 to the start. Write then becomes 448 and write_jump 1.
  const uint32_t first = std::min(len, b.size - b.write);
  errno_t ret = memcpy_s(b.virt + b.write, b.size - b.write, src, first);
  if (ret == QV_EOK && first < len) ret = memcpy_s(b.virt, b.size, src + first, len - first);
  if (ret != QV_EOK) {
    diag("mpi_aenc_put_data_to_circle_buffer_with_jump", __LINE__,
         "cir_buf memcpy_s fail, ret:0x%x\n", static_cast<unsigned>(ret));
    return kAencIllegalParam;
  }
  b.write += len;
  if (b.write >= b.size) {
    b.write -= b.size;
    b.write_jump = 1;
  }
  return QV_SUCCESS;
}

// Copies without moving read, so the samples stay in the ring until cir_advance is called. The
// copy bound is kWorkBytes, so dst has to be a work buffer.
qv_err_code cir_peek(const cir_buf& b, uint8_t* dst, uint32_t len) {
  const uint32_t first = std::min(len, b.size - b.read);
  errno_t ret = memcpy_s(dst, kWorkBytes, b.virt + b.read, first);
  if (ret == QV_EOK && first < len)
    ret = memcpy_s(dst + first, kWorkBytes - first, b.virt, len - first);
  if (ret != QV_EOK) {
    diag("get_frame_from_cache_buf", __LINE__, "memcpy_s fail, ret:0x%x\n",
         static_cast<unsigned>(ret));
    return kAencIllegalParam;
  }
  return QV_SUCCESS;
}

// The caller has to know that len bytes are present. Once the reader passes the end too, both
// offsets are on the same lap and write_jump drops to 0.
void cir_advance(cir_buf& b, uint32_t len) {
  b.read += len;
  if (b.read >= b.size) {
    b.read -= b.size;
    b.write_jump = 0;
  }
}

// Holds one slot back, so that write equal to release can only mean empty. With five slots of 1000
// bytes, write 3000 and release 1000 leave 3000 bytes, of which 2000 may be used. With release one
// slot ahead of write the result is 0 and the ring counts as full.
uint32_t stream_room(const aenc_chn& c) {
  const uint32_t r = c.head->release, w = c.head->write;
  const uint32_t span = r > w ? r - w : c.data_len - w + r;
  return span - c.slot;
}

// Moves write on by one slot and relies on soft_encode having checked the room. In a ring of 5000
// bytes with slots of 1000, write 4000 goes to 0, not to 5000.
void valg_cb_update_wr_head(aenc_chn& c) {
  const uint32_t r = c.head->release, w = c.head->write;
  const uint32_t next = w + c.slot;
  if (w >= r) {
    if (next < c.data_len) {
      c.head->write = next;
    } else if (next == c.data_len) {
      c.head->write = 0;
    }
  } else if (next <= r) {
    c.head->write = next;
  }
}

// Collects the frame's samples; true with the local frame pointing at a whole frame copied into
// the work buffers, false (with *ret 0) while the rings hold less.
bool collect_samples(aenc_chn& c, qv_audio_frame& f, int blocks, uint32_t need, qv_err_code* ret) {
  // Both rings are tested before either is filled; otherwise a full right ring would leave the
  // left one a frame ahead.
  for (int k = 0; k < blocks; ++k) {
    if (!cir_has_room(c.cir[k], f.len)) {
      *ret = kAencBufFull;
      return false;
    }
  }
  for (int k = 0; k < blocks; ++k) {
    *ret = cir_put(c.cir[k], static_cast<const uint8_t*>(f.virt_addr[k]), f.len);
    if (*ret != QV_SUCCESS) return false;
  }
  *ret = QV_SUCCESS;
  for (int k = 0; k < blocks; ++k) {
    // Not an error: the samples are stored and wait for more. With 1024 points a frame needs 2048
    // bytes, so sends of 640 bytes give a whole frame on the fourth, and 512 bytes stay behind.
    if (cir_used(c.cir[k]) < need) return false;
  }
  for (int k = 0; k < blocks; ++k) {
    *ret = cir_peek(c.cir[k], c.work[k].get(), need);
    if (*ret != QV_SUCCESS) return false;
    // Redirects the local copy of the frame, so the caller's structure keeps its own addresses.
    f.virt_addr[k] = c.work[k].get();
  }
  f.len = need;
  return true;
}

qv_err_code encode_err(qv_err_code ret) {
  diag("mpi_aenc_send_frame", __LINE__, "encode err:0x%x\n", static_cast<unsigned>(ret));
  return ret;
}

// User-space encoding of one checked frame into the stream ring; the channel mutex is held.
qv_err_code soft_encode(int32_t chn, aenc_chn& c, qv_audio_frame f) {
  // Checked before any sample is stored or encoded, because the encoder writes straight into the
  // slot. A caller can send the same frame again after this refusal.
  if (c.slot > stream_room(c)) {
    ++c.stats.ring_full;
    send_stats(chn, c.stats);
    return kAencBufFull;
  }
  uint8_t* write_addr = c.data_virt + c.head->write;
  const qv_aenc_encoder* row = row_of(c, __func__, __LINE__);
  if (row == nullptr) return encode_err(kAencCodecHandle);
  const int blocks = f.snd_mode == QV_AUDIO_SOUND_MODE_STEREO ? 2 : 1;
  const uint32_t need = c.points * 2;
  // A whole frame goes to the encoder directly only while no earlier samples wait before it.
  bool from_rings = false;
  // For 16-bit samples the bit_width value doubles as the shift from bytes to samples, so 2048
  // bytes give 1024.
  if ((f.len >> f.bit_width) != c.points || !cir_empty(c.cir[0]) || !cir_empty(c.cir[1])) {
    qv_err_code ret = QV_SUCCESS;
    if (!collect_samples(c, f, blocks, need, &ret)) {
      // A send that merely added to the rings returns success although no stream frame came of it.
      return ret == QV_SUCCESS ? QV_SUCCESS : encode_err(ret);
    }
    from_rings = true;
  }
  // Silence is encoded in place of the sound, so stream frames and their numbering go on. The
  // addresses move to the work buffers to keep the caller's samples from being wiped.
  if (c.mute == 1) {
    for (int k = 0; k < blocks; ++k) {
      std::memset(c.work[k].get(), 0, kWorkBytes);
      f.virt_addr[k] = c.work[k].get();
    }
  }
  uint32_t out_len = 0;
  // The output goes behind the space for the slot header, which is filled in later, once its
  // length is known.
  int32_t ans = row->encode_frm(c.encoder, &f, write_addr + kAencSlotHeaderBytes, &out_len);
  // Write has not moved, so the next frame reuses this slot. Samples taken from the rings also
  // stay there, because they are advanced further down.
  if (ans != 0 && ans != kNoOutput) {
    ++c.stats.failed;
    send_stats(chn, c.stats);
    return encode_err(kAencCodecHandle);
  }
  // The encoder took the samples either way; feeding them again would repeat them.
  if (from_rings) {
    for (int k = 0; k < blocks; ++k) cir_advance(c.cir[k], need);
  }
  // No slot is used up and nothing is announced to the driver, yet the send has succeeded.
  if (ans == kNoOutput) return QV_SUCCESS;
  if (out_len + kAencSlotHeaderBytes > c.slot) {
    diag("soft_encode_update_strm_buf_info", __LINE__, "strm_len = %d is over range.\n",
         static_cast<int>(out_len));
    return encode_err(kAencIllegalParam);
  }
  const aenc_slot_header sh{f.time_stamp, out_len, c.seq};
  if (memcpy_s(write_addr, c.slot, &sh, sizeof sh) != QV_EOK) {
    QV_DIAG("memcpy_s fail, ret:0x%x\n", 0u);
    return encode_err(kAencIllegalParam);
  }
  ++c.seq;
  // Header and payload are complete before write moves and the driver is told; in another order a
  // reader could be given a half-filled slot.
  valg_cb_update_wr_head(c);
  c.head->published_write = c.head->write;
  uint32_t word = c.head->published_write;
  int ret = command(aenc_node(), chn, aenc_cmd::write_offset, &word);
  if (ret != 0) return encode_err(ret);
  command(aenc_node(), chn, aenc_cmd::frame_written);
  ++c.stats.encoded;
  send_stats(chn, c.stats);
  return QV_SUCCESS;
}

int kernel_encode(int32_t chn, qv_audio_frame& f) {
  // Samples of 24 bits take four bytes; for the others the enum value plus one is the size, which
  // makes 2 for 16 bits. A frame of 960 bytes is then 480 samples, the most allowed here.
  const uint32_t bytes =
      f.bit_width == QV_AUDIO_BIT_WIDTH_24 ? 4u : static_cast<uint32_t>(f.bit_width) + 1;
  const uint32_t samples = f.len / bytes;
  if (samples > kMaxVoicePoints) {
    diag("aenc_voie_check_frame", __LINE__,
         "point num (%d) of this frame is larger than MAX_VOICE_POINT_NUM(%d) for voie encode\n",
         static_cast<int>(samples), static_cast<int>(kMaxVoicePoints));
    return kAencNotSupport;
  }
  return command(aenc_node(), chn, aenc_cmd::kernel_encode, &f);
}

// Turns a captured block's physical address into this process's address through the audio
// input's pool mapping; false when the pool is unknown or the block lies outside it.
bool rebuild_addr(uint32_t pool, uint32_t phys, uint32_t len, void** virt) {
  void* base = nullptr;
  uint32_t phys_base = 0, size = 0;
  // The order of the tests keeps the unsigned subtractions from wrapping. With base 0x1000 and
  // size 0x800, a block at 0x1600 has 0x200 bytes left, so a length of 0x300 is refused.
  if (mpi_ai_get_pool_range(static_cast<qv_vb_pool>(pool), &base, &phys_base, &size) != 0 ||
      phys < phys_base || phys - phys_base > size || len > size - (phys - phys_base)) {
    diag("aenc_frame_get_vb_virt_addr", __LINE__, "get vb addr(%d) fail!\n",
         static_cast<int>(pool));
    return false;
  }
  *virt = static_cast<uint8_t*>(base) + (phys - phys_base);
  return true;
}

// A mono frame has just its first address rebuilt, and the second stays as the driver delivered
// it.
bool aenc_frame_get_vb_virt_addr(qv_audio_frame& f) {
  const int blocks = f.snd_mode == QV_AUDIO_SOUND_MODE_STEREO ? 2 : 1;
  for (int k = 0; k < blocks; ++k) {
    if (!rebuild_addr(f.pool_id[k], f.phys_addr[k], f.len, &f.virt_addr[k])) return false;
  }
  return true;
}

void give_back(int32_t chn, aenc_captured_frame& rec) {
  int ret = command(aenc_node(), chn, aenc_cmd::release_frame, &rec);
  if (ret != 0) {
    diag("mpi_aenc_chn_get_frm_proc", __LINE__, "aenc chn %d release frame failed, ret=0x%x!\n",
         chn, static_cast<unsigned>(ret));
  }
}

void mpi_aenc_chn_get_frm_proc(aenc_chn* c) {
  if (c == nullptr) {
    QV_DIAG("aenc_chn is null!\n");
    return;
  }
  pthread_setname_np(pthread_self(), "qv_aenc_get");
  const int32_t chn = c->chn_id;
  while (c->run == 1) {
    aenc_captured_frame rec{};
    // A failed fetch is treated as "nothing yet": the thread pauses and asks again until run is
    // cleared.
    if (!chn_ok(chn) || command(aenc_node(), chn, aenc_cmd::get_frame, &rec) != 0) {
      sleep_idle();
      continue;
    }
    const bool has_ref = rec.aec_frame.valid == 1;
    if (!aenc_frame_get_vb_virt_addr(rec.frame) ||
        (has_ref && !aenc_frame_get_vb_virt_addr(rec.aec_frame.ref_frame))) {
      // The driver has already handed this frame over, so it must go back even though its address
      // cannot be used.
      if (command(aenc_node(), chn, aenc_cmd::release_frame, &rec) != 0) {
        diag("mpi_aenc_get_frame", __LINE__, "aenc chn:%d AENC_RELEASE_FRAME failed!\n", chn);
      }
      sleep_idle();
      continue;
    }
    // Goes through the public function, so captured frames meet the same checks and channel mutex
    // as the caller's own. Its result is not looked at: a refused frame is dropped and given back
    // like the others.
    qv_mpi_aenc_send_frame(chn, &rec.frame, has_ref ? &rec.aec_frame : nullptr);
    give_back(chn, rec);
  }
  c->run = 0;
}

// Channel check, then the open function: the descriptor or the first failing code.
int check_chn_open(int32_t chn) {
  if (!chn_ok(chn)) return kAencInvalidChn;
  return aenc_check_open(chn);
}

// Under the channel mutex: the channel exists with its stream ring.
bool ring_ready(const aenc_chn& c) { return c.created != 0 && c.strm_ready != 0; }

}  // namespace

int mpi_aenc_init() {
  std::lock_guard module_lock(g_aenc_module_mutex);
  if (g_aenc_inited.load()) return 0;
  {
    // The inner scope frees the registry mutex before the voice setup below, since registering an
    // encoder takes that mutex. Clearing the registry later would lose whatever had been
    // registered by then.
    std::lock_guard reg_lock(registry().mutex);
    registry().clear();
  }
  g_aenc_inited = true;
  qv_mpi_aenc_voice_init();
  for (aenc_chn& c : g_aenc_chn) {
    std::lock_guard lock(c.mutex);
    reset_chn_record(c);
    // Set separately because reset_chn_record leaves this flag alone.
    c.created = 0;
  }
  return 0;
}

int mpi_aenc_exit() {
  if (!g_aenc_inited.load()) return 0;
  // Runs before the module mutex is taken, because destroy_chn locks that mutex itself and it is
  // not recursive. The registry is cleared last, as closing an encoder still needs its row.
  for (int32_t chn = 0; chn < kChnNum; ++chn) destroy_chn(chn, true);
  std::lock_guard module_lock(g_aenc_module_mutex);
  {
    std::lock_guard reg_lock(registry().mutex);
    registry().clear();
  }
  g_aenc_inited = false;
  return 0;
}

}  // namespace mpi

using namespace mpi;

extern "C" {

qv_err_code qv_mpi_aenc_register_encoder(int32_t* handle, const qv_aenc_encoder* encoder) {
  // The three functions are called later without a null check, so an encoder lacking one is turned
  // away here.
  if (handle == nullptr || encoder == nullptr || encoder->open_encoder == nullptr ||
      encoder->encode_frm == nullptr || encoder->close_encoder == nullptr) {
    return kAencNullPtr;
  }
  aenc_registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.add(*encoder, QV_MOD_ID_AENC, handle);
}

qv_err_code qv_mpi_aenc_unregister_encoder(int32_t handle) {
  aenc_registry& r = registry();
  if (!r.valid(handle)) return kAencIllegalParam;
  std::lock_guard lock(r.mutex);
  if (r.count == 0 || r.is_free(handle)) return kAencNotPerm;
  // The registry mutex is held over the scan and the removal, so no new channel can pick this row
  // in between.
  for (int32_t chn = 0; chn < kChnNum; ++chn) {
    aenc_chn& c = chn_of(chn);
    std::lock_guard chn_lock(c.mutex);
    if (c.created != 0 && c.handle == handle) {
      QV_DIAG("aenc chn%d is created by this encoder, please destroy it first!\n", chn);
      return kAencNotPerm;
    }
  }
  r.remove(handle);
  return QV_SUCCESS;
}

qv_err_code qv_mpi_aenc_create_chn(int32_t chn, const qv_aenc_chn_attr* attr) {
  if (!chn_ok(chn)) return kAencInvalidChn;
  if (attr == nullptr) return kAencNullPtr;
  int fd = aenc_check_open(chn);
  if (fd < 0) return fd;
  if (!aenc_check_attr(attr)) {
    diag(__func__, __LINE__, "aenc chn:%d attr is illegal!\n", chn);
    return kAencIllegalParam;
  }
  return create_chn(chn, attr);
}

qv_err_code qv_mpi_aenc_destroy_chn(int32_t chn) {
  if (!chn_ok(chn)) return kAencInvalidChn;
  return destroy_chn(chn, false);
}

qv_err_code qv_mpi_aenc_send_frame(int32_t chn, const qv_audio_frame* frame,
                                   const qv_aec_frame* /*aec_frame*/) {
  int fd = check_chn_open(chn);
  if (fd < 0) return fd;
  if (frame == nullptr) return kAencNullPtr;
  aenc_chn& c = chn_of(chn);
  // Held through the encoding, so sends on one channel run one after another and its buffers
  // cannot be released under them. Other channels are not held up by it.
  std::lock_guard lock(c.mutex);
  if (!ring_ready(c)) return kAencUnexist;
  // Counts frames that are refused further down as well, but not calls to a channel that does not
  // exist.
  ++c.stats.send_calls;
  if (qv_err_code ret = aenc_check_frame(chn, c, frame); ret != QV_SUCCESS) return ret;
  // A private copy, since soft_encode changes the addresses and the length.
  qv_audio_frame local;
  if (errno_t e = memcpy_s(&local, sizeof local, frame, sizeof *frame); e != QV_EOK) {
    QV_DIAG("frame memcpy_s failed, ret = 0x%x!\n", static_cast<unsigned>(e));
    return frame_refused(chn, c, kAencIllegalParam);
  }
  if (row_of(c, __func__, __LINE__) == nullptr) return kAencCodecHandle;
  if (c.kernel_enc != 0) return kernel_encode(chn, local);
  return soft_encode(chn, c, local);
}

qv_err_code qv_mpi_aenc_get_stream(int32_t chn, qv_audio_stream* stream, int32_t milli_sec) {
  int fd = check_chn_open(chn);
  if (fd < 0) return fd;
  if (stream == nullptr) return kAencNullPtr;
  if (milli_sec < -1) {
    QV_DIAG("param milli_sec = %d error\n", milli_sec);
    return kAencIllegalParam;
  }
  // Cleared before anything can fail, so that releasing the result of a failed call is refused as
  // a null pointer.
  stream->stream = nullptr;
  aenc_get_stream rec{};
  rec.milli_sec = milli_sec;
  // Made without the channel mutex: a wait for a frame with it held would shut out the very sends
  // that produce one.
  int ret = command(fd, aenc_cmd::get_stream, &rec);
  if (ret != 0) return ret;
  aenc_chn& c = chn_of(chn);
  std::lock_guard lock(c.mutex);
  // The channel may have been destroyed during the driver call, so its state is tested only now,
  // under the mutex.
  if (!ring_ready(c)) return kAencUnexist;
  // The driver's answer must name the slot at the get offset and fit in it.
  const uint32_t data_phys = low_word(c.data_phys);
  if (c.data_virt == nullptr ||
      rec.stream.phys_addr != data_phys + c.head->get + kAencSlotHeaderBytes ||
      rec.stream.len > c.slot - kAencSlotHeaderBytes) {
    return kAencNotSupport;
  }
  stream->phys_addr = rec.stream.phys_addr;
  stream->len = rec.stream.len;
  stream->time_stamp = rec.stream.time_stamp;
  stream->seq = rec.stream.seq;
  // The distance from the start of the data is the same in physical and virtual memory, which
  // turns one address into the other.
  stream->stream = c.data_virt + (rec.stream.phys_addr - data_phys);
  // The frame now counts as lent out, and it blocks destruction and clearing until release catches
  // up.
  c.head->get = next_slot(c, c.head->get);
  return QV_SUCCESS;
}

qv_err_code qv_mpi_aenc_release_stream(int32_t chn, const qv_audio_stream* stream) {
  int fd = check_chn_open(chn);
  if (fd < 0) return fd;
  if (stream == nullptr || stream->stream == nullptr) return kAencNullPtr;
  aenc_chn& c = chn_of(chn);
  std::lock_guard lock(c.mutex);
  if (!ring_ready(c)) return kAencUnexist;
  // Only the oldest lent frame may come back. With frames at offsets 0 and 1000 lent out and
  // release at 0, the one at 1000 is refused until the first is returned.
  if (stream->phys_addr != low_word(c.data_phys) + kAencSlotHeaderBytes + c.head->release) {
    QV_DIAG("please release stream in order.\n");
    return kAencIllegalParam;
  }
  qv_audio_stream copy = *stream;
  int ret = command(fd, aenc_cmd::release_stream, &copy);
  if (ret != 0) return ret;
  // Moves after the driver has agreed, so a failed release can be tried again with the same frame.
  c.head->release = next_slot(c, c.head->release);
  return QV_SUCCESS;
}

int32_t qv_mpi_aenc_get_fd(int32_t chn) { return check_chn_open(chn); }

// Reports the whole stream allocation, ring header included, so the first slot does not start at
// the returned address.
qv_err_code qv_mpi_aenc_get_stream_buf_info(int32_t chn, uint32_t* phys_addr, uint32_t* size) {
  if (!chn_ok(chn)) return kAencInvalidChn;
  if (phys_addr == nullptr || size == nullptr) return kAencNullPtr;
  aenc_chn& c = chn_of(chn);
  std::lock_guard lock(c.mutex);
  if (c.created == 0) {
    QV_DIAG("chn%d is not created!\n", chn);
    return kAencUnexist;
  }
  if (c.strm_ready == 0) {
    QV_DIAG("chn%d stream buf is not ready!\n", chn);
    return kAencNoBuf;
  }
  *phys_addr = low_word(c.strm_phys);
  *size = c.strm_len;
  return QV_SUCCESS;
}

qv_err_code qv_mpi_aenc_set_mute(int32_t chn, uint32_t enable) {
  int fd = check_chn_open(chn);
  if (fd < 0) return fd;
  if (enable > 1) {
    QV_DIAG("mute enable = %d error!\n", static_cast<int>(enable));
    return kAencIllegalParam;
  }
  aenc_chn& c = chn_of(chn);
  std::lock_guard lock(c.mutex);
  if (c.created == 0) {
    QV_DIAG("chn = %d is not created.\n", chn);
    return kAencUnexist;
  }
  // Muting happens in soft_encode, which the frames of such a channel do not pass through.
  if (c.kernel_enc != 0) {
    QV_DIAG("voie (chn%d) not support mute!\n", chn);
    return kAencNotPerm;
  }
  uint32_t word = enable;
  int ret = command(fd, aenc_cmd::set_mute, &word);
  if (ret != 0) {
    QV_DIAG("chn%d set mute fail!\n", chn);
    return ret;
  }
  // Changed after the driver has accepted the value, so that both sides agree when the command
  // fails.
  c.mute = enable;
  return QV_SUCCESS;
}

qv_err_code qv_mpi_aenc_get_mute(int32_t chn, uint32_t* enable) {
  int fd = check_chn_open(chn);
  if (fd < 0) return fd;
  if (enable == nullptr) {
    QV_DIAG("pbEnable is null!\n");
    return kAencNullPtr;
  }
  aenc_chn& c = chn_of(chn);
  std::lock_guard lock(c.mutex);
  if (c.created == 0) {
    QV_DIAG("chn%d is not created!\n", chn);
    return kAencUnexist;
  }
  if (c.kernel_enc != 0) {
    QV_DIAG("voie (chn%d) not support mute!\n", chn);
    return kAencNotPerm;
  }
  // The answer comes from the driver, not from the channel's own mute field.
  int ret = command(fd, aenc_cmd::get_mute, enable);
  if (ret != 0) QV_DIAG("chn%d get mute fail!\n", chn);
  return ret;
}

qv_err_code qv_mpi_aenc_clr_chn_buf(int32_t chn) {
  int fd = check_chn_open(chn);
  if (fd < 0) return fd;
  aenc_chn& c = chn_of(chn);
  std::lock_guard lock(c.mutex);
  if (!ring_ready(c)) return kAencUnexist;
  // Lent frames would be released out of order once the offsets start again.
  if (c.head->get != c.head->release) {
    QV_DIAG("there is stream buffer need to release in aenc chn:%d !\n", chn);
    return kAencNotPerm;
  }
  int ret = command(fd, aenc_cmd::clear);
  if (ret != 0) return ret;
  // Samples still waiting for a whole frame are dropped, so the next send starts a fresh one.
  for (cir_buf& b : c.cir) b.read = b.write = b.write_jump = 0;
  // The four offsets go to 0 together, which makes the ring empty again. Encoded frames not yet
  // fetched are lost, while the sequence number runs on.
  c.head->get = c.head->release = c.head->published_write = c.head->write = 0;
  return QV_SUCCESS;
}

}  // extern "C"

QV_MPI_ALIAS(aenc_register_encoder);
QV_MPI_ALIAS(aenc_unregister_encoder);
QV_MPI_ALIAS(aenc_create_chn);
QV_MPI_ALIAS(aenc_destroy_chn);
QV_MPI_ALIAS(aenc_send_frame);
QV_MPI_ALIAS(aenc_get_stream);
QV_MPI_ALIAS(aenc_release_stream);
QV_MPI_ALIAS(aenc_get_fd);
QV_MPI_ALIAS(aenc_get_stream_buf_info);
QV_MPI_ALIAS(aenc_set_mute);
QV_MPI_ALIAS(aenc_get_mute);
QV_MPI_ALIAS(aenc_clr_chn_buf);
