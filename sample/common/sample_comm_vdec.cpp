// Decoding for the player demonstration: pools, channels, the feeding threads that cut stream
// files into pieces, and the playback commands.
#include "sample/common/sample_comm_vdec.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/safe_mem.h"
#include "qv_vo.h"
#include "sample/common/sample_comm.h"

// Sizes the decoding buffers from picture dimensions, makes pools for them, starts the decoder
// channels and feeds them from files. A feeding thread reads at a file offset, has the read cut to
// one piece, offers that piece until the decoder takes it or the control word changes, then moves
// the offset past it. The controlling thread steers the feeders through one atomic word per
// channel, which the pause, resume and stop calls write. The two tables here keep the pools made
// per channel, so that a failed or finished set-up can be undone from them alone.
qv_vb_pool g_pic_vb_pool[SAMPLE_VDEC_MAX_USER_POOL];
qv_vb_pool g_tmv_vb_pool[SAMPLE_VDEC_MAX_USER_POOL];

namespace {

// Configuring, initialising and leaving the common pools must all name this same user, or the exit
// would not match the pools that were set up.
constexpr qv_vb_uid kVdecPoolUser = 4;

// Every entry starts without a pool.
const bool kPoolTablesCleared = [] {
  // The clean-up destroys whatever differs from QV_VB_INVALID_POOL, so both tables need that value
  // before the first pool call; this runs during static initialisation.
  std::fill(std::begin(g_pic_vb_pool), std::end(g_pic_vb_pool), QV_VB_INVALID_POOL);
  std::fill(std::begin(g_tmv_vb_pool), std::end(g_tmv_vb_pool), QV_VB_INVALID_POOL);
  return true;
}();

// Rounds up by division, so a need not be a power of two but must not be zero: align(1080, 16) is
// 1095 / 16 * 16 = 1088.
constexpr uint64_t align(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }
constexpr uint64_t ceil_div(uint64_t v, uint64_t d) { return (v + d - 1) / d; }

bool is_video(uint32_t type) { return type == QV_PT_H264 || type == QV_PT_H265; }
bool is_picture(uint32_t type) { return type == QV_PT_JPEG || type == QV_PT_MJPEG; }

// Returns 0 for a type or size it does not cover, and the pool code reads 0 as "no buffer needed".
// For H.264 at 1920x1080 the luma is 1920 * 1088 = 2088960, the header share 1088 * 16 / 2 = 8704,
// and the sum times 3 / 2 gives 3146496.
uint32_t pic_buf_size(const sample_vdec_attr& a) {
  const uint64_t w = a.width, h = a.height;
  // Sixteen for every started 2048 of aligned width: 1920 gives 16, 4096 gives 32.
  const uint64_t hdr = 16 * ((align(w, 64) + 2047) / 2048);
  if (a.type == QV_PT_H264 && w <= 4096 && h <= 4096) {
    return static_cast<uint32_t>(3 * (align(w, 64) * align(h, 16) + align(h, 16) * hdr / 2) / 2);
  }
  if (a.type == QV_PT_H265 && w <= 4096 && h <= 4096) {
    // At 1920x1080 the extra part is 1088 * 1920 / 4 = 522240, which raises the result from
    // 3146496 to 3929856.
    const uint64_t extra = a.codec.video.h265_extra == 1 ? align(h, 64) * align(w, 64) / 4 : 0;
    return static_cast<uint32_t>(
        3 * (align(w, 64) * align(h, 64) + align(h, 64) * hdr / 2 + extra) / 2);
  }
  // The 64-bit arithmetic still ends in 32 bits at the limit: 3 * 16384 * 16384 / 2 is 402653184.
  // Raising a limit means checking the cast again.
  if (is_picture(a.type) && w <= 16384 && h <= 16384) {
    return static_cast<uint32_t>(3 * align(w, 64) * align(h, 16) / 2);
  }
  return 0;
}

// Counts blocks of 16x16 for H.264 and 64x64 for H.265, partial blocks included. At 1920x1080 that
// is 64 * 120 * 68 = 522240 and 256 * 30 * 17 = 130560. H.264 with a nonzero dec_mode gets 0,
// hence no pool.
uint32_t tmv_buf_size(const sample_vdec_attr& a) {
  const uint64_t w = a.width, h = a.height;
  if (w > 4096 || h > 4096) return 0;
  if (a.type == QV_PT_H264 && a.codec.video.dec_mode == 0) {
    return static_cast<uint32_t>(align(64 * ceil_div(w, 16) * ceil_div(h, 16), 128));
  }
  if (a.type == QV_PT_H265) return static_cast<uint32_t>(256 * ceil_div(w, 64) * ceil_div(h, 64));
  return 0;
}

// Fills pools from first_pool on with the distinct sizes size_of gives, each pool's blocks the
// sum of count_of over its channels; returns the last index that got a pool, or -1.
template <class Size, class Assigned, class Count>
int group_pools(uint32_t n, const sample_vdec_attr* attr, sample_vdec_buf* buf, int first_pool,
                qv_vb_cfg* cfg, Size size_of, Assigned assigned_of, Count count_of) {
  // One pass per pool: the first channel still without a pool sets the size, and the later ones of
  // equal size join it. Sizes X, Y, X with counts 5, 6, 7 give one pool of 12 blocks and one of 6.
  int last = -1;
  for (int p = first_pool; p < QV_VB_MAX_COMMON_POOLS; ++p) {
    uint32_t size = 0;
    for (uint32_t c = 0; c < n; ++c) {
      // A channel that needs no buffer is passed over, and so is one already counted; without the
      // second test its blocks would be added again in every later pass.
      if (size_of(buf[c]) == 0 || assigned_of(buf[c])) continue;
      if (size == 0) {
        size = size_of(buf[c]);
        cfg->comm_pool[p].blk_size = size;
        cfg->comm_pool[p].blk_cnt = 0;
      }
      if (size_of(buf[c]) != size) continue;
      cfg->comm_pool[p].blk_cnt += count_of(attr[c]);
      assigned_of(buf[c]) = 1;
    }
    // When no channel is left the remaining passes find nothing and last keeps its value. Sizes
    // still waiting when the pool indexes run out get no pool.
    if (size != 0) last = p;
  }
  return last;
}

}  // namespace

extern "C" {

// Writes the two sizes only. The alloc flags keep what the caller put there, and
// sample_comm_vdec_config_vb_pool skips channels whose flag is set, so the array has to start
// zeroed.
void sample_comm_vdec_cal_vb_size(uint32_t chn_num, const sample_vdec_attr* attr, uint32_t arr_len,
                                  sample_vdec_buf* buf) {
  if (attr == nullptr || buf == nullptr) return;
  const uint32_t n = std::min(chn_num, arr_len);
  for (uint32_t c = 0; c < n; ++c) {
    buf[c].pic_buf_size = pic_buf_size(attr[c]);
    buf[c].tmv_buf_size = is_video(attr[c].type) ? tmv_buf_size(attr[c]) : 0;
  }
}

void sample_comm_vdec_config_vb_pool(uint32_t chn_num, const sample_vdec_attr* attr,
                                     uint32_t arr_len, const sample_vdec_buf* buf, qv_vb_cfg* cfg) {
  if (attr == nullptr || buf == nullptr || cfg == nullptr) return;
  const uint32_t n = std::min(chn_num, arr_len);
  // Grouping marks channels as served, so it works on a copy and leaves the caller's array as it
  // was.
  auto sizes = std::make_unique<sample_vdec_buf[]>(n);
  std::copy(buf, buf + n, sizes.get());
  int last_pic = group_pools(
      n, attr, sizes.get(), 0, cfg, [](const sample_vdec_buf& b) { return b.pic_buf_size; },
      [](sample_vdec_buf& b) -> uint32_t& { return b.pic_buf_alloc; },
      [](const sample_vdec_attr& a) { return a.frame_buf_cnt; });
  // The second group starts behind the first: with picture pools at 0 and 1 it begins at 2. Equal
  // sizes in the two groups therefore still get separate pools. Each channel adds one block more
  // than its reference frames.
  int last_tmv = group_pools(
      n, attr, sizes.get(), std::max(last_pic, 0) + 1, cfg,
      [](const sample_vdec_buf& b) { return b.tmv_buf_size; },
      [](sample_vdec_buf& b) -> uint32_t& { return b.tmv_buf_alloc; },
      [](const sample_vdec_attr& a) { return a.codec.video.ref_frame_num + 1; });
  // The count is the highest used index plus one, and 0 when neither group made a pool; last_pic 0
  // and last_tmv 2 give 3.
  cfg->max_pool_cnt = static_cast<uint32_t>(std::max({last_pic, last_tmv, -1}) + 1);
}

int32_t sample_comm_vdec_init_vb_pool(uint32_t chn_num, const sample_vdec_attr* attr,
                                      uint32_t arr_len) {
  SAMPLE_CHECK_NULL_RETURN(attr);
  // The size array below is on the stack with this many entries, and the helpers index it up to
  // the smaller of chn_num and arr_len.
  if (arr_len > SAMPLE_VDEC_MAX_ATTR_NUM) {
    puts("sample_vdec_attr array len Invalid ");
    return -1;
  }
  sample_vdec_buf buf[SAMPLE_VDEC_MAX_ATTR_NUM] = {};
  sample_comm_vdec_cal_vb_size(chn_num, attr, arr_len, buf);
  qv_vb_cfg cfg{};
  sample_comm_vdec_config_vb_pool(chn_num, attr, arr_len, buf, &cfg);
  // Leaves any earlier set-up of this user before configuring a new one. The result is dropped, so
  // a failure here does not stop the start.
  wz_mpi_vb_exit_mod_common_pool(kVdecPoolUser);
  if (qv_err_code rc = wz_mpi_vb_set_mod_pool_cfg(kVdecPoolUser, &cfg)) {
    SAMPLE_PRT_FAILED("vb set mod pool config", rc);
    return rc;
  }
  if (qv_err_code rc = wz_mpi_vb_init_mod_common_pool(kVdecPoolUser)) {
    printf("vb exit mod common pool fail for 0x%x\n", static_cast<unsigned>(rc));
    // Undoes the configuration after a failed initialisation. This path returns -1 while the one
    // above returns the library's code, so callers should test for nonzero.
    wz_mpi_vb_exit_mod_common_pool(kVdecPoolUser);
    return -1;
  }
  return 0;
}

int32_t sample_comm_vdec_exit_vb_pool(void) {
  return wz_mpi_vb_exit_mod_common_pool(kVdecPoolUser);
}

// Gives each channel pools of its own, kept at the channel's index in the two tables. A failure
// returns at once and leaves the pools made so far; sample_comm_vdec_exit_user_vb_pool destroys
// them. Run that before calling this again too, because a new handle overwrites the old entry.
int32_t sample_comm_vdec_init_user_vb_pool(uint32_t chn_num, const sample_vdec_buf* buf,
                                           const sample_vdec_attr* attr, uint32_t arr_len) {
  SAMPLE_CHECK_NULL_RETURN(buf);
  SAMPLE_CHECK_NULL_RETURN(attr);
  const uint32_t n = std::min({chn_num, arr_len, uint32_t{SAMPLE_VDEC_MAX_USER_POOL}});
  for (uint32_t c = 0; c < n; ++c) {
    if (buf[c].pic_buf_size != 0 && attr[c].frame_buf_cnt != 0) {
      qv_vb_pool_cfg pool{buf[c].pic_buf_size, attr[c].frame_buf_cnt, 0, {}};
      g_pic_vb_pool[c] = wz_mpi_vb_create_pool(&pool);
      if (g_pic_vb_pool[c] == QV_VB_INVALID_POOL) return -1;
    }
    if (buf[c].tmv_buf_size != 0) {
      qv_vb_pool_cfg pool{buf[c].tmv_buf_size, attr[c].codec.video.ref_frame_num + 1, 0, {}};
      g_tmv_vb_pool[c] = wz_mpi_vb_create_pool(&pool);
      if (g_tmv_vb_pool[c] == QV_VB_INVALID_POOL) return -1;
    }
  }
  return 0;
}

// Walks from chn down to 0, chn included, so it also takes a picture pool whose motion pool could
// not be made. The index is signed because the loop ends at -1.
void sample_comm_handle_init_vb_fail(uint32_t chn) {
  if (chn >= SAMPLE_VDEC_MAX_USER_POOL) return;
  for (int32_t c = static_cast<int32_t>(chn); c >= 0; --c) {
    for (qv_vb_pool* table : {g_pic_vb_pool, g_tmv_vb_pool}) {
      if (table[c] != QV_VB_INVALID_POOL && wz_mpi_vb_destroy_pool(table[c]) != 0) {
        printf("vb destroy pool %d fail!\n", table[c]);
      }
      // Cleared even when destroying failed, so that a second clean-up does not hand the same pool
      // over again.
      table[c] = QV_VB_INVALID_POOL;
    }
  }
}

void sample_comm_vdec_exit_user_vb_pool(void) {
  // Passing the last index covers both tables in full; entries without a pool are skipped.
  sample_comm_handle_init_vb_fail(SAMPLE_VDEC_MAX_USER_POOL - 1);
}

int32_t sample_comm_vdec_config_attr(qv_vdec_chn_attr* chn_attr, const sample_vdec_attr* attr) {
  SAMPLE_CHECK_NULL_RETURN(chn_attr);
  SAMPLE_CHECK_NULL_RETURN(attr);
  chn_attr->type = attr->type;
  chn_attr->mode = attr->mode;
  chn_attr->width = attr->width;
  chn_attr->height = attr->height;
  chn_attr->stream_buf_size = attr->width * attr->height;
  chn_attr->frame_buf_cnt = attr->frame_buf_cnt;
  if (is_video(attr->type)) {
    chn_attr->codec.video.ref_frame_num = attr->codec.video.ref_frame_num;
    // Off in just the case where tmv_buf_size returns 0, so the two conditions have to change
    // together.
    chn_attr->codec.video.temporal_mvp_enable =
        attr->type == QV_PT_H264 && attr->codec.video.dec_mode != 0 ? 0 : 1;
    chn_attr->frame_buf_size = pic_buf_size(*attr);
  } else if (is_picture(attr->type)) {
    // Pictures are fed by frame whatever mode the caller asked for.
    chn_attr->mode = QV_VDEC_INPUT_MODE_FRAME;
    chn_attr->frame_buf_size = pic_buf_size(*attr);
  }
  return 0;
}

int32_t sample_comm_vdec_start(uint32_t chn_num, const sample_vdec_attr* attr, uint32_t arr_len) {
  SAMPLE_CHECK_NULL_RETURN(attr);
  if (arr_len > SAMPLE_VDEC_MAX_ATTR_NUM) {
    SAMPLE_PRT("array size(%u) of chn_attr need < %u!\n", arr_len, SAMPLE_VDEC_MAX_ATTR_NUM);
    return -1;
  }
  // Read first and written back, so that the parameters not touched here keep their values.
  qv_vdec_mod_param mod{};
  if (qv_err_code rc = wz_mpi_vdec_get_mod_param(&mod)) {
    SAMPLE_PRT_FAILED("vdec get mod param", rc);
    return rc;
  }
  mod.vb_source = 1;
  if (qv_err_code rc = wz_mpi_vdec_set_mod_param(&mod)) {
    SAMPLE_PRT_FAILED("vdec set mod param", rc);
    return rc;
  }
  const uint32_t n = std::min(arr_len, chn_num);
  // The index in attr is the channel number, from 0 to n - 1. A failure returns at once and leaves
  // the channels started before it running.
  for (uint32_t i = 0; i < n; ++i) {
    const qv_vdec_chn c = static_cast<qv_vdec_chn>(i);
    const sample_vdec_attr& a = attr[i];
    qv_vdec_chn_attr chn_attr{};
    sample_comm_vdec_config_attr(&chn_attr, &a);
    qv_vdec_chn_param param{};
    // Names the call tried last. Each later call runs only while rc is 0, so the single report at
    // the end of the chain names the one that failed.
    const char* step = "vdec create chn";
    qv_err_code rc = wz_mpi_vdec_create_chn(c, &chn_attr);
    if (rc == 0) step = "vdec get chn param", rc = wz_mpi_vdec_get_chn_param(c, &param);
    if (rc == 0) {
      param.display_frame_num = a.display_frame_num;
      if (is_video(a.type)) {
        const int32_t dec_mode = a.codec.video.dec_mode;
        // Any nonzero dec_mode turns the second word to 1. The picture branch fills the other
        // member of the same union, so only the one matching the type may be written.
        param.codec.video = {dec_mode, dec_mode != 0 ? 1 : 0, 0, 1};
      } else {
        param.codec.picture = {a.codec.picture.word_a, a.codec.picture.word_b};
      }
      step = "vdec set chn param", rc = wz_mpi_vdec_set_chn_param(c, &param);
    }
    if (rc == 0) step = "vdec start recv stream", rc = wz_mpi_vdec_start_recv_stream(c);
    if (rc != 0) {
      SAMPLE_PRT_CHN_FAILED(step, c, rc);
      return rc;
    }
  }
  return 0;
}

// Each channel stops receiving before it is destroyed. The first failure ends the walk, leaving
// that channel and the later ones in place.
int32_t sample_comm_vdec_stop(uint32_t chn_num) {
  for (uint32_t i = 0; i < chn_num; ++i) {
    const qv_vdec_chn c = static_cast<qv_vdec_chn>(i);
    if (qv_err_code rc = wz_mpi_vdec_stop_recv_stream(c)) {
      SAMPLE_PRT_CHN_FAILED("vdec stop recv stream", c, rc);
      return rc;
    }
    if (qv_err_code rc = wz_mpi_vdec_destroy_chn(c)) {
      SAMPLE_PRT_CHN_FAILED("vdec destroy chn", c, rc);
      return rc;
    }
  }
  return 0;
}

}  // extern "C"

namespace {

// The word is a plain int32_t in a struct shared with C, so atomicity comes from the access: use
// this and store_ctrl for it once the thread runs.
int32_t load_ctrl(const vdec_thread_param& p) {
  return std::atomic_ref<const int32_t>(p.thread_ctrl).load();
}

void store_ctrl(vdec_thread_param& p, int32_t v) {
  std::atomic_ref<int32_t>(p.thread_ctrl).store(v);
}

// Reads up to i + 2; the bounds are the caller's business.
bool start_code(const uint8_t* b, int32_t i) { return b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1; }

// The first slice of an H.264 picture at i (bytes up to i + 7 are read).
bool h264_picture_start(const uint8_t* b, int32_t i) {
  if (!start_code(b, i)) return false;
  const uint8_t t = b[i + 3] & 0x1F;
  // Types 1 and 5 are slices whose data starts at i + 4, where a set top bit codes first
  // macroblock 0. Type 20 carries three more header bytes, which moves that bit to i + 7. In 00 00
  // 01 65 88 the type is 5 and the bit is set, so a picture starts.
  return ((t == 1 || t == 5) && (b[i + 4] & 0x80)) || (t == 20 && (b[i + 7] & 0x80));
}

bool h264_boundary(const uint8_t* b, int32_t j) {
  if (!start_code(b, j)) return false;
  const uint8_t t = b[j + 3] & 0x1F;
  // SEI (6) and the parameter sets (7, 8, 15) come before the picture they serve, so the cut falls
  // ahead of them and they travel with the next piece.
  return t == 6 || t == 7 || t == 8 || t == 15 || h264_picture_start(b, j);
}

// The first slice segment of an H.265 picture at i (bytes up to i + 5 are read).
bool h265_picture_start(const uint8_t* b, int32_t i) {
  // The type sits in bits 1 to 6 of a two-byte header, and the bit after it marks the first slice
  // segment: 26 01 80 gives type 19 with the bit set.
  return start_code(b, i) && ((b[i + 3] >> 1) & 0x3F) <= 21 && (b[i + 5] & 0x80);
}

bool h265_boundary(const uint8_t* b, int32_t j) {
  if (!start_code(b, j)) return false;
  const uint8_t t = (b[j + 3] >> 1) & 0x3F;
  // Types 32 to 34 are the parameter sets, 39 and 40 the SEI messages.
  return t == 32 || t == 33 || t == 34 || t == 39 || t == 40 || h265_picture_start(b, j);
}

// Bytes 0 up to the next picture boundary after the first picture start; margin is how far
// past a position its tests read. Lengths are signed so a short read cannot wrap.
template <class Start, class Boundary>
sample_vdec_piece cut_video(const uint8_t* b, int32_t r, int32_t margin, const char* codec,
                            const vdec_thread_param& p, uint64_t used, Start start,
                            Boundary boundary) {
  int32_t first = -1;
  // The bound keeps i + margin below r. With r = 5 and margin 8 it is -4, so the loop does not
  // run.
  for (int32_t i = 0; i <= r - margin - 1; ++i) {
    if (start(b, i)) {
      first = i;
      break;
    }
  }
  if (first < 0) {
    SAMPLE_PRT_AS("sample_comm_vdec_handle_send_stream_mode",
                  "chn %d can not find %s start code! read_len %d, used_bytes %d!\n", p.chn_id,
                  codec, r - margin, static_cast<int>(used));
    // Sending the whole read moves the feeder's offset on; a length of 0 would make it read the
    // same bytes again.
    return {0, r, 0};
  }
  // Starts behind the bytes already tested, or the picture's own start code would count as its
  // end. A picture at 30 and the next parameter set at 5000 give bytes 0 to 4999, with whatever
  // came before the picture included.
  for (int32_t j = first + margin; j <= r - margin - 1; ++j) {
    if (boundary(b, j)) return {0, j, 0};
  }
  // No boundary in sight: this is the last picture, or one that does not fit the read. Pieces
  // match pictures only if min_buf_size exceeds the largest picture and the start of the next.
  return {0, r, 0};
}

sample_vdec_piece cut_jpeg(const uint8_t* b, int32_t r, const vdec_thread_param& p, uint64_t used) {
  int32_t s = -1;
  for (int32_t i = 0; i <= r - 2; ++i) {
    if (b[i] == 0xFF && b[i + 1] == 0xD8) {
      s = i;
      break;
    }
  }
  if (s < 0) {
    SAMPLE_PRT_AS("sample_comm_vdec_handle_send_stream_mode",
                  "chn %d can not find JPEG start code! read_len %d, used_bytes %d!\n", p.chn_id, r,
                  static_cast<int>(used));
    return {0, r, 0};
  }
  // APPn segments are skipped by their own lengths, which come from the file: every byte a
  // test reads lies below r.
  int64_t pos = s + 2;
  // An APPn segment can hold a thumbnail with an end marker of its own, which would cut the
  // picture short. The length counts its own two bytes but not the marker: FF E0 00 10 moves pos
  // by 16 + 2 = 18. A length leading past r ends both loops.
  while (pos < r - 3 && b[pos] == 0xFF && (b[pos + 1] & 0xF0) == 0xE0) {
    pos += 256 * b[pos + 2] + b[pos + 3] + 2;
  }
  for (int64_t k = pos; k <= r - 2; ++k) {
    // The two marker bytes belong to the picture: a start at 10 and an end marker at 998 give a
    // length of 990.
    if (b[k] == 0xFF && b[k + 1] == 0xD9) return {s, static_cast<int32_t>(k + 2 - s), 0};
  }
  return {s, r - s, 0};
}

struct StreamFile {
  FILE* f = nullptr;
  ~StreamFile() {
    if (f != nullptr) std::fclose(f);
  }
};

// An empty piece that carries only the flag.
qv_err_code send_end_of_stream(qv_vdec_chn chn) {
  qv_vdec_stream eos{};
  eos.end_of_stream = 1;
  return wz_mpi_vdec_send_stream(chn, &eos, -1);
}

int32_t read_at(FILE* f, uint64_t offset, uint8_t* buf, int32_t size) {
  // Pieces are often shorter than reads, so each read seeks back to the first unsent byte. A
  // failed seek gives 0, which the feeder treats as the end of the file.
  if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return 0;
  return static_cast<int32_t>(std::fread(buf, 1, static_cast<size_t>(size), f));
}

// The loop of one feeding thread over an open file.
void feed(vdec_thread_param& p, FILE* f, uint8_t* buf) {
  uint64_t offset = 0, pts = p.pts_init;
  while (load_ctrl(p) != SAMPLE_VDEC_THREAD_STOP) {
    if (load_ctrl(p) == SAMPLE_VDEC_THREAD_PAUSE) {
      // A paused feeder looks at the word once a second, so a resume or stop can take that long to
      // be noticed.
      sleep(1);
      continue;
    }
    int32_t r = read_at(f, offset, buf, p.min_buf_size);
    if (r == 0) {
      if (p.circle_send != 1) break;
      // Only circle_send 1 starts over. The decoder is told of the end before the file begins
      // again, while pts keeps rising across the turn.
      send_end_of_stream(p.chn_id);
      offset = 0;
      r = read_at(f, 0, buf, p.min_buf_size);
      if (r == 0) break;  // an empty file would otherwise loop without end
    }
    const sample_vdec_piece piece = sample_comm_vdec_handle_send_stream_mode(buf, r, &p, offset);
    qv_vdec_stream s{};
    s.end_of_frame = p.stream_mode == 1 ? 1 : 0;
    s.end_of_stream = piece.end_of_stream;
    s.display = 1;
    s.pts = pts;
    s.len = static_cast<uint32_t>(piece.len);
    s.addr = buf + piece.start;
    // Offers the same piece again after a failure, but only while the word says RUN; otherwise a
    // decoder that refuses data would keep the thread from ending.
    while (true) {
      qv_err_code rc = wz_mpi_vdec_send_stream(p.chn_id, &s, p.milli_sec);
      // The pause follows successful sends too, which paces the feeding. usleep takes an unsigned
      // value, so a negative interval is raised to 0.
      usleep(static_cast<useconds_t>(std::max(p.interval_time, 0)));
      if (rc == 0 || load_ctrl(p) != SAMPLE_VDEC_THREAD_RUN) break;
    }
    pts += p.pts_increase;
    // Bytes skipped ahead of a JPEG count as used: start 10 and length 990 advance the offset by
    // 1000.
    offset += static_cast<uint64_t>(piece.start) + static_cast<uint64_t>(piece.len);
  }
}

}  // namespace

extern "C" {

sample_vdec_piece sample_comm_vdec_handle_send_stream_mode(const uint8_t* buf, int32_t read_len,
                                                           const vdec_thread_param* param,
                                                           uint64_t used_bytes) {
  const vdec_thread_param& p = *param;
  const int32_t r = read_len;
  if (r > p.min_buf_size) {
    SAMPLE_PRT("chn %d read_len %d is bigger than buf_size %u!\n", p.chn_id, r,
               static_cast<unsigned>(p.min_buf_size));
    return {0, r, 0};
  }
  if (p.type == QV_PT_H264 && p.stream_mode == 1) {
    // The margin is one more than the furthest byte the tests read, 7 here and 5 for H.265. It has
    // to follow any change to those tests.
    return cut_video(buf, r, 8, "H264", p, used_bytes, h264_picture_start, h264_boundary);
  }
  if (p.type == QV_PT_H265 && p.stream_mode == 1) {
    return cut_video(buf, r, 6, "H265", p, used_bytes, h265_picture_start, h265_boundary);
  }
  if (is_picture(p.type)) return cut_jpeg(buf, r, p, used_bytes);
  // A short read marks the end. A file of 100000 bytes with a buffer of 65536 gives one full piece
  // without the flag, then 34464 bytes with it. If the last read fills the buffer, the next one
  // returns 0 and ends the feeding.
  return {0, r, r > 0 && r < p.min_buf_size ? 1u : 0u};
}

// Runs one feeder from opening the file to the closing end-of-stream. The argument is used until
// the thread ends, so the caller must keep it alive until the join. Refused settings return -1; a
// file that cannot be opened or a failed allocation returns null, as a normal end does.
void* sample_comm_vdec_send_stream(void* arg) {
  prctl(PR_SET_NAME, "video_send_stream", 0, 0, 0);
  auto* p = static_cast<vdec_thread_param*>(arg);
  auto fail = reinterpret_cast<void*>(static_cast<intptr_t>(-1));
  if (p == nullptr) return fail;
  if (p->file_path[0] == '\0' || p->file_name[0] == '\0') {
    SAMPLE_PRT("chn %d stream file path or stream file name is NULL\n", p->chn_id);
    return fail;
  }
  char path[SAMPLE_VDEC_PATH_LEN];
  // The precision limits how much of each field is read, even without a terminator. A result that
  // does not fit is refused: a path of 100 and a name of 40 need 141 characters.
  int n = std::snprintf(path, sizeof path, "%.*s/%.*s", SAMPLE_VDEC_PATH_LEN, p->file_path,
                        SAMPLE_VDEC_PATH_LEN, p->file_name);
  if (n < 0 || n >= static_cast<int>(sizeof path)) {
    SAMPLE_PRT("chn %d config stream file failed!\n", p->chn_id);
    return fail;
  }
  // Checked before the allocation, where a negative value cast to size_t would become huge.
  if (p->min_buf_size <= 0) {
    SAMPLE_PRT("chn %d min_buf_size should greater than zero!\n", p->chn_id);
    return fail;
  }
  // With a null buffer realpath allocates the result, so it is released with free.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path, nullptr), &std::free);
  if (resolved == nullptr) {
    SAMPLE_PRT("chn %d Invalid stream path. Please check!\n", p->chn_id);
    return fail;
  }
  StreamFile file{std::fopen(resolved.get(), "rb")};
  if (file.f == nullptr) {
    SAMPLE_PRT("chn %d can't open file %s in send stream thread!\n", p->chn_id, path);
    return nullptr;
  }
  printf("\n \033[0;36m chn %d, stream file:%.*s, userbufsize: %d \033[0;39m\n", p->chn_id,
         SAMPLE_VDEC_PATH_LEN, p->file_name, p->min_buf_size);
  // The nothrow form returns null for the test below; an exception leaving a thread's entry
  // function would end the process.
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[static_cast<size_t>(p->min_buf_size)]);
  if (buf == nullptr) {
    SAMPLE_PRT("chn %d can't alloc %d in send stream thread!\n", p->chn_id, p->min_buf_size);
    return nullptr;
  }
  fflush(stdout);
  feed(*p, file.f, buf.get());
  send_end_of_stream(p->chn_id);
  printf("\033[0;35m chn %d send steam thread return ...  \033[0;39m\n", p->chn_id);
  fflush(stdout);
  return nullptr;
}

void sample_comm_vdec_start_send_stream(uint32_t chn_num, vdec_thread_param* param,
                                        pthread_t* thread, uint32_t param_num,
                                        uint32_t thread_num) {
  if (param == nullptr || thread == nullptr) {
    puts("vdec_send or vdec_thread can't be NULL!");
    return;
  }
  const uint32_t k = std::min({thread_num, chn_num, param_num});
  for (uint32_t i = 0; i < k; ++i) {
    // Zero stands for "no thread" in the functions that join.
    thread[i] = 0;
    pthread_create(&thread[i], nullptr, sample_comm_vdec_send_stream, &param[i]);
  }
}

void sample_comm_vdec_stop_send_stream(uint32_t chn_num, vdec_thread_param* param,
                                       pthread_t* thread, uint32_t param_num, uint32_t thread_num) {
  if (param == nullptr || thread == nullptr) {
    puts("vdec_send or vdec_thread can't be NULL!");
    return;
  }
  const uint32_t k = std::min({thread_num, chn_num, param_num});
  for (uint32_t i = 0; i < k; ++i) {
    // Set before receiving stops: a send that fails afterwards finds the word changed and leaves
    // its retry loop. In the other order the feeder could go round again.
    store_ctrl(param[i], SAMPLE_VDEC_THREAD_STOP);
    wz_mpi_vdec_stop_recv_stream(static_cast<qv_vdec_chn>(i));
    if (thread[i] != 0) {
      pthread_join(thread[i], nullptr);
      // Cleared so that a later call does not join the same thread twice.
      thread[i] = 0;
    }
  }
}

}  // extern "C"

namespace {

constexpr qv_vo_layer kPlaybackLayers[] = {0, 2, 3};

// Calls op for channels 0 to n - 1 on each listed layer, so n = 2 makes six calls. A failure is
// printed and the walk goes on. fail_fmt must take layer, channel and code in that order.
void each_vo_chn(uint32_t n, qv_err_code (*op)(qv_vo_layer, qv_vo_chn), const char* fail_fmt) {
  for (qv_vo_layer layer : kPlaybackLayers) {
    for (uint32_t c = 0; c < n; ++c) {
      if (qv_err_code rc = op(layer, static_cast<qv_vo_chn>(c))) {
        printf(fail_fmt, layer, static_cast<int>(c), static_cast<unsigned>(rc));
      }
    }
  }
}

void set_thread_ctrl(vdec_thread_param* param, uint32_t k, int32_t v) {
  for (uint32_t i = 0; param != nullptr && i < k; ++i) store_ctrl(param[i], v);
}

// Channel 0's frame rate on every layer that shows at a rate, changed by step.
void change_frame_rate(int32_t step) {
  for (qv_vo_layer layer : kPlaybackLayers) {
    qv_vo_video_layer_attr attr{};
    wz_mpi_vo_get_video_layer_attr(layer, &attr);
    if (attr.disp_frame_rate == 0) continue;
    uint32_t rate = 0;
    wz_mpi_vo_get_chn_frame_rate(layer, 0, &rate);
    // The limits test the rate before the step: 119 still goes to 129, while 120 stays. Downwards
    // 20 becomes 10, the lowest value this can set.
    if (step > 0 && rate >= 120) {
      printf("VO frame_rate of chnl 0 of layer %d is larger than 120.\n", layer);
      continue;
    }
    if (step < 0 && rate < 20) {
      printf("VO frame_rate of chnl 0 of layer %d is less than 10.\n", layer);
      continue;
    }
    rate = static_cast<uint32_t>(static_cast<int32_t>(rate) + step);
    wz_mpi_vo_set_chn_frame_rate(layer, 0, rate);
    printf("VO frame_rate of chnl 0 of layer %d is set to %d.\n", layer, static_cast<int>(rate));
  }
  fflush(stdout);
}

}  // namespace

extern "C" {

void sample_comm_vdec_cmd_vo_ctrl_pause(uint32_t chn_num) {
  each_vo_chn(chn_num, wz_mpi_vo_pause_chn, "wz_mpi_vo_pause_chn(%d, %d) fail for 0x%x!\n");
  puts("VO pause...");
  fflush(stdout);
}

void sample_comm_vdec_cmd_vo_ctrl_resume(uint32_t chn_num) {
  each_vo_chn(chn_num, wz_mpi_vo_resume_chn, "wz_mpi_vo_resume_chn(%d, %d) fail for 0x%x!\n");
  puts("VO resume!!!");
  fflush(stdout);
}

void sample_comm_vdec_cmd_ctrl_step(uint32_t chn_num, int32_t paused) {
  if (!paused) {
    puts("firstly press 'p' to pause,then step.");
    fflush(stdout);
    return;
  }
  each_vo_chn(chn_num, wz_mpi_vo_step_chn, "wz_mpi_vo_step_chn(%d, %d) fail for 0x%x!\n");
  puts("VO step.");
  fflush(stdout);
}

void sample_comm_vdec_cmd_ctrl_pause(uint32_t chn_num, vdec_thread_param* param, uint32_t param_num,
                                     uint32_t thread_num, int32_t* paused) {
  if (paused == nullptr) return;
  // A repeated pause does nothing. Feeders are told first, then the outputs; with a null param
  // only the outputs stop.
  if (*paused == 0) {
    set_thread_ctrl(param, std::min({chn_num, param_num, thread_num}), SAMPLE_VDEC_THREAD_PAUSE);
    sample_comm_vdec_cmd_vo_ctrl_pause(chn_num);
  }
  *paused = 1;
}

void sample_comm_vdec_cmd_ctrl_resume(uint32_t chn_num, vdec_thread_param* param,
                                      uint32_t param_num, uint32_t thread_num, int32_t* paused) {
  if (paused == nullptr) return;
  if (*paused == 1) {
    // Writes RUN whatever the word held, so it must not follow a stop whose thread has yet to be
    // joined.
    set_thread_ctrl(param, std::min({chn_num, param_num, thread_num}), SAMPLE_VDEC_THREAD_RUN);
    sample_comm_vdec_cmd_vo_ctrl_resume(chn_num);
  }
  *paused = 0;
}

void sample_comm_vdec_cmd_ctrl_add(void) { change_frame_rate(10); }
void sample_comm_vdec_cmd_ctrl_sub(void) { change_frame_rate(-10); }

// Waits for files played once: first for the feeder to end by itself, then for the decoder to use
// up what it was given. With circle_send 1 the join waits until something else stops the feeder. A
// failed query returns at once, leaving later channels unwaited.
void sample_comm_vdec_cmd_not_circle_send(uint32_t chn_num, vdec_thread_param* param,
                                          pthread_t* thread, uint32_t param_num,
                                          uint32_t thread_num) {
  puts("decoding..............");
  fflush(stdout);
  if (param == nullptr || thread == nullptr) return;
  const uint32_t k = std::min({thread_num, chn_num, param_num});
  for (uint32_t i = 0; i < k; ++i) {
    if (thread[i] != 0) {
      pthread_join(thread[i], nullptr);
      thread[i] = 0;
    }
    qv_vdec_chn_status status{};
    while (true) {
      if (wz_mpi_vdec_query_status(param[i].chn_id, &status) != 0) {
        printf("chn %d vdec query status fail!!\n", param[i].chn_id);
        return;
      }
      // Both counts must be 0, because the feeder's end only means that the data was handed over.
      if (status.left_bytes == 0 && status.left_frames == 0) break;
      usleep(1000);
    }
    sample_comm_vdec_print_chn_status(param[i].chn_id, status);
  }
  puts("end!");
  fflush(stdout);
}

void sample_comm_vdec_print_chn_status(int32_t chn, qv_vdec_chn_status s) {
  puts(("\033[0;33m" + std::string(63, '-') + "\033[0;39m").c_str());
  printf(
      "\033[0;33m chn:%d, type:%d, start:%d, decode_frames:%d, left_pics:%d, left_bytes:%d, "
      "left_frames:%d, recv_frames:%d  \033[0;39m\n",
      chn, s.type, s.start, s.decode_frames, s.left_pics, s.left_bytes, s.left_frames,
      s.recv_frames);
  printf(
      "\033[0;33m format_err:%d,    pic_size_err_set:%d,  stream_unsprt:%d,  pack_err:%d, "
      "set_pic_size_err:%d,  ref_err_set:%d,  pic_buf_size_err_set:%d  \033[0;39m\n",
      s.format_err, s.pic_size_err_set, s.stream_unsprt, s.pack_err, s.set_pic_size_err,
      s.ref_err_set, s.pic_buf_size_err_set);
  puts(("\033[0;33m" + std::string(65, '-') + "\033[0;39m").c_str());
  fflush(stdout);
}

}  // extern "C"
