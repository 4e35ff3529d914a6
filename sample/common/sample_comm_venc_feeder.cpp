// Feeder threads: each takes frames from processing channels and sends them to the encoder with
// side data in memory-zone buffers; and the scalable-coding set-up of the rate-automatic thread.
#include "sample/common/sample_comm_venc_feeder.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "mpi/venc_maps.h"
#include "platform/safe_mem.h"
#include "qv_mmz.h"
#include "qv_vpss.h"
#include "sample/common/sample_comm.h"

// Runs two feeder threads, one that sends QP and skip-weight maps with the frames and one that
// sends a JPEG region map. A start function fills a file-wide context, with its flag raised, and
// creates the thread; the matching stop function lowers the flag and joins. The thread allocates
// its map blocks, sets the queue depth of the processing channels, and then loops: take a frame,
// attach the map addresses, send, release. The Sent value of each step steers that loop, and the
// blocks are freed once it ends. The region and layer functions at the end use none of this shared
// state.
static_assert(SAMPLE_VENC_MAP_MAX_SIDE == mpi::kVencMapMaxSide);

namespace {

constexpr uint8_t kQpmapByte = 0x5E;
constexpr uint8_t kSkipWeightByte = 0x66;
constexpr uint8_t kRoimapByte = 0x22;
constexpr uint32_t kBlockQp = 30;
// A feeder looks at its flag only between rounds, so this wait delays a stop: two channels that
// both have no frame can hold it up for two full waits.
constexpr int32_t kFrameWaitMs = 1000;
constexpr uint32_t kVpssDepth = 3;

// The thread works on this context directly, not on a copy, so it must stay unchanged while the
// thread runs. There is one per feeder kind, hence one running feeder of each kind at a time.
venc_qpmap_thread_ctx g_qpmap_ctx;
pthread_t g_qpmap_thread;
venc_roimap_thread_ctx g_roimap_ctx;
pthread_t g_roimap_thread;

// A memory-zone block, freed by its owner's end.
struct MmzBlock {
  // Zero stands for "no block"; free_block and slot_phys both test this field.
  uint32_t phys = 0;
  uint8_t* virt = nullptr;
  uint32_t size = 0;
};

// On failure phys is put back to 0, so the clean-up can pass over this block without knowing how
// far the set-up got.
qv_err_code alloc_block(MmzBlock& b, uint32_t size) {
  if (size == 0) return 0;  // nothing to hold: the channel sends no map
  void* virt = nullptr;
  const qv_err_code ret = wz_mpi_sys_mmz_alloc(&b.phys, &virt, nullptr, nullptr, size);
  if (ret != 0) {
    b.phys = 0;
    return ret;
  }
  b.virt = static_cast<uint8_t*>(virt);
  b.size = size;
  return 0;
}

// Harmless on a block that was never allocated or is already freed, because the record is cleared
// at the end, even when the free call reports an error.
void free_block(MmzBlock& b, const char* step, const char* fmt) {
  if (b.phys == 0) return;
  const qv_err_code ret = wz_mpi_sys_mmz_free(b.phys, b.virt);
  if (ret != 0) SAMPLE_PRT_AS(step, "%s0x%x\n", fmt, ret);
  b = MmzBlock{};
}

// The processing channels hand their frames to the feeder: a queue of kVpssDepth frames each.
bool sample_comm_set_vpss_buffer_depth(int32_t grp, const int32_t* chns, int32_t count,
                                       const char* sep) {
  // The caller must have a valid entry in chns for each index below count; the bound of four
  // matches the size of the context's vpss_chn array.
  for (int32_t i = 0; i < std::min(count, SAMPLE_VENC_FEEDER_MAX_VPSS_CHN); ++i) {
    qv_vpss_chn_attr attr{};
    qv_err_code ret = wz_mpi_vpss_get_chn_attr(grp, chns[i], &attr);
    if (ret != 0) {
      SAMPLE_PRT_AS(__func__, "wz_mpi_vpss_get_chn_attr err:%s0x%x\n", sep, ret);
      return false;
    }
    // Only the depth changes. The attributes are read first so that the rest go back as they were.
    attr.depth = kVpssDepth;
    ret = wz_mpi_vpss_set_chn_attr(grp, chns[i], &attr);
    if (ret != 0) {
      SAMPLE_PRT_AS(__func__, "wz_mpi_vpss_set_chn_attr err:%s0x%x\n", sep, ret);
      return false;
    }
  }
  return true;
}

// Attributes of an encoder channel; false (and a cleared record) when they cannot be read.
bool read_venc_attr(int32_t chn, qv_venc_chn_attr& attr, const char* step) {
  attr = qv_venc_chn_attr{};
  const qv_err_code ret = wz_mpi_venc_get_chn_attr(chn, &attr);
  if (ret != 0) {
    SAMPLE_PRT_AS(step, "wz_mpi_venc_get_chn_attr err:0x%x\n", ret);
    attr = qv_venc_chn_attr{};
    return false;
  }
  return true;
}

// ---- QP-map feeder ----

struct QpmapChannel {
  MmzBlock qpmap;        // SAMPLE_VENC_QPMAP_SLOTS maps of qpmap_size bytes
  MmzBlock skip_weight;  // as many of skip_weight_size bytes
  uint32_t qpmap_size = 0;
  uint32_t skip_weight_size = 0;
};

// The codec comes from the encoder channel, the picture size from the context. If the second
// allocation fails, the first block stays in c, and the thread function frees it.
bool sample_comm_alloc_qpmap_skipweight_memory(const venc_qpmap_thread_ctx& ctx, int32_t i,
                                               QpmapChannel& c) {
  qv_venc_chn_attr attr;
  if (!read_venc_attr(ctx.venc_chn[i], attr, __func__)) return false;
  sample_comm_venc_qpmap_sizes(attr.venc_attr.payload_type, ctx.size[i].width, ctx.size[i].height,
                               &c.qpmap_size, &c.skip_weight_size);
  // One block holds all the slots end to end: with maps of 1000 bytes the block has 8000, and slot
  // 3 starts at byte 3000.
  qv_err_code ret = alloc_block(c.qpmap, c.qpmap_size * SAMPLE_VENC_QPMAP_SLOTS);
  if (ret == 0) ret = alloc_block(c.skip_weight, c.skip_weight_size * SAMPLE_VENC_QPMAP_SLOTS);
  if (ret != 0) {
    SAMPLE_PRT_AS(__func__, "wz_mpi_sys_mmz_alloc err:0x%x\n", ret);
    return false;
  }
  return true;
}

// Writes only the bytes of one slot, so maps handed over with earlier frames in other slots keep
// their content. A channel without maps is passed over.
void fill_slot(const MmzBlock& b, uint32_t size, uint32_t slot, uint8_t value) {
  if (b.virt == nullptr || size == 0) return;
  if (memset_s(b.virt + size * slot, size, value, size) != 0) {
    SAMPLE_PRT_AS("sample_comm_qpmap_send_frame_ex", "call memset_s error\n");
  }
}

// The same offset as in fill_slot, but on the physical address that the encoder record takes.
// Without a block the result is 0, not a bare offset.
uint32_t slot_phys(const MmzBlock& b, uint32_t size, uint32_t slot) {
  return b.phys == 0 ? 0 : b.phys + size * slot;
}

// What the loop does next: kOk goes on to the next channel, kNoFrame does too but keeps the slot,
// kRestartRound drops the remaining channels of this round, and kEnd finishes the feeder.
enum class Sent { kOk, kNoFrame, kRestartRound, kEnd };

Sent sample_comm_qpmap_send_frame_ex(const venc_qpmap_thread_ctx& ctx, int32_t i,
                                     const QpmapChannel& c, qv_venc_user_frame_info& rec,
                                     uint32_t slot) {
  qv_err_code ret =
      wz_mpi_vpss_get_chn_frame(ctx.vpss_grp, ctx.vpss_chn[i], &rec.frame, kFrameWaitMs);
  // Nothing was taken, so there is nothing to release, and the early return is right here only.
  if (ret != 0) {
    SAMPLE_PRT_AS(__func__, "QV_MPI_VPSS_GetChnFrame err:0x%x\n", ret);
    return Sent::kNoFrame;
  }
  fill_slot(c.qpmap, c.qpmap_size, slot, kQpmapByte);
  fill_slot(c.skip_weight, c.skip_weight_size, slot, kSkipWeightByte);
  rec.qpmap_valid = 1;
  rec.skip_weight_valid = 1;
  rec.blk_qp = kBlockQp;
  rec.qpmap_phys_addr = slot_phys(c.qpmap, c.qpmap_size, slot);
  rec.skip_weight_phys_addr = slot_phys(c.skip_weight, c.skip_weight_size, slot);
  rec.flag = 1;
  rec.roimap_valid = 0;
  rec.roimap_phys_addr = 0;
  // The send result is kept apart from ret, so that the frame is released whether or not the
  // encoder took it; otherwise each failed send would keep a frame from the processing channel's
  // queue.
  const qv_err_code sent = wz_mpi_venc_send_frame_ex(ctx.venc_chn[i], &rec, -1);
  if (sent != 0) SAMPLE_PRT_AS(__func__, "wz_mpi_venc_send_frame_ex err:0x%x\n", sent);
  ret = wz_mpi_vpss_release_chn_frame(ctx.vpss_grp, ctx.vpss_chn[i], &rec.frame);
  // A failed release outranks a failed send: it ends the whole feeder, for both channels.
  if (ret != 0) {
    SAMPLE_PRT_AS(__func__, "wz_mpi_vpss_release_chn_frame err:0x%x\n", ret);
    return Sent::kEnd;
  }
  return sent != 0 ? Sent::kRestartRound : Sent::kOk;
}

void sample_comm_qpmap_send_frame_start(venc_qpmap_thread_ctx& ctx,
                                        std::array<QpmapChannel, 2>& chns) {
  const int32_t n = std::min(ctx.count, SAMPLE_VENC_FEEDER_MAX_CHN);
  // One record for each pair of channel and slot, so filling in a new frame does not overwrite the
  // record sent with the previous slot.
  qv_venc_user_frame_info frames[SAMPLE_VENC_FEEDER_MAX_CHN][SAMPLE_VENC_QPMAP_SLOTS] = {};
  // The slot counter is shared by the channels. With two channels that both deliver, channel 0
  // uses slots 0, 2, 4, 6 and channel 1 uses 1, 3, 5, 7 of their own blocks; a missed frame shifts
  // this pattern.
  uint32_t slot = 0;
  while (sample_load_flag(ctx.start) == 1) {
    for (int32_t i = 0; i < n; ++i) {
      const Sent r = sample_comm_qpmap_send_frame_ex(ctx, i, chns[i], frames[i][slot], slot);
      if (r == Sent::kEnd) return;
      // The next round begins at channel 0 with the same slot, so a failed send on channel 0 means
      // channel 1 gets no turn in this round.
      if (r == Sent::kRestartRound) break;
      // A slot is used up only by a frame that went out with it.
      if (r == Sent::kOk) slot = (slot + 1) % SAMPLE_VENC_QPMAP_SLOTS;
    }
  }
}

// ---- ROI-map feeder ----

struct RoimapChannel {
  MmzBlock map;
};

// Prepares the map once, before any frame is sent. The same map then goes with every frame of the
// channel, so it needs no slots, and later changes to roi_attr have no effect on it.
bool sample_comm_venc_send_roimap_frame_start(const venc_roimap_thread_ctx& ctx, int32_t i,
                                              RoimapChannel& c) {
  qv_venc_chn_attr attr;
  if (!read_venc_attr(ctx.venc_chn[i], attr, __func__)) return false;
  uint32_t stride = 0, rows = 0;
  sample_comm_venc_roimap_dims(attr.venc_attr.payload_type, ctx.size[i].width, ctx.size[i].height,
                               &stride, &rows);
  const qv_err_code ret = alloc_block(c.map, stride * rows);
  if (ret != 0) {
    SAMPLE_PRT_AS(__func__, "wz_mpi_sys_mmz_alloc err: 0x%x\n", ret);
    return false;
  }
  // A codec without a region map gives stride and rows of 0, hence no block; that is not an error.
  if (c.map.virt == nullptr) return true;
  // The background must be laid first, since the painter changes only the cells inside the region.
  if (memset_s(c.map.virt, c.map.size, kRoimapByte, c.map.size) != 0) {
    SAMPLE_PRT_AS(__func__, "call memset_s error\n");
  }
  sample_venc_process_jpeg_roi(c.map.virt, &ctx.roi_attr[i].rect, ctx.roi_attr[i].level, stride,
                               rows);
  return true;
}

Sent sample_comm_venc_send_frame_ex(const venc_roimap_thread_ctx& ctx, int32_t i,
                                    const RoimapChannel& c, qv_venc_user_frame_info& rec) {
  qv_err_code ret =
      wz_mpi_vpss_get_chn_frame(ctx.vpss_grp, ctx.vpss_chn[i], &rec.frame, kFrameWaitMs);
  // A missing frame counts as kOk here: there is no slot to hold back, and the loop should simply
  // try the next channel.
  if (ret != 0) {
    SAMPLE_PRT_AS(__func__, "wz_mpi_vpss_get_chn_frame err: 0x%x\n", ret);
    return Sent::kOk;
  }
  rec.roimap_valid = 1;
  rec.roimap_phys_addr = c.map.phys;
  const qv_err_code sent = wz_mpi_venc_send_frame_ex(ctx.venc_chn[i], &rec, -1);
  if (sent != 0) SAMPLE_PRT_AS(__func__, "wz_mpi_venc_send_frame_ex err: 0x%x\n", sent);
  ret = wz_mpi_vpss_release_chn_frame(ctx.vpss_grp, ctx.vpss_chn[i], &rec.frame);
  if (ret != 0) {
    SAMPLE_PRT_AS(__func__, "wz_mpi_vpss_release_chn_frame err: 0x%x\n", ret);
    return Sent::kEnd;
  }
  return sent != 0 ? Sent::kRestartRound : Sent::kOk;
}

// Replaces two bits and keeps the other six. Level 3 in cell 1 of byte 0x22 gives shift 2 and mask
// 0x0C, so the byte becomes 0x2E. Levels above 3 lose their upper bits.
void paint_cell(uint8_t& byte, uint32_t cell, uint32_t level) {
  const uint32_t shift = 2 * cell;
  byte = static_cast<uint8_t>((byte & ~(3u << shift)) | ((level & 3u) << shift));
}

}  // namespace

extern "C" {

// This and the next function take their figures from the same call, so the buffers allocated above
// follow one set of size rules.
void sample_comm_venc_qpmap_sizes(uint32_t payload_type, uint32_t width, uint32_t height,
                                  uint32_t* qpmap_size, uint32_t* skip_weight_size) {
  const mpi::VencMapSizes sizes = mpi::venc_map_sizes(payload_type, width, height);
  *qpmap_size = sizes.qp_map;
  *skip_weight_size = sizes.skip_weight;
}

void sample_comm_venc_roimap_dims(uint32_t payload_type, uint32_t width, uint32_t height,
                                  uint32_t* stride, uint32_t* rows) {
  const mpi::VencMapSizes sizes = mpi::venc_map_sizes(payload_type, width, height);
  *stride = sizes.roi_stride;
  *rows = sizes.roi_rows;
}

void sample_venc_process_jpeg_roi(uint8_t* map, const qv_rect* rect, uint32_t level,
                                  uint32_t stride, uint32_t rows) {
  // A cell covers 16 pixels of 16 rows, four cells to a byte; cells beyond the map are left out.
  const int64_t first_cell = rect->x / 16;
  // Position and size are rounded down separately. With x = 40 and width = 100 the first cell is 2
  // and there are 6 cells, so cells 2 to 7 are painted, which are pixels 32 to 127. A width below
  // 16 paints nothing.
  const int64_t cells = rect->width / 16;
  const int64_t first_row = rect->y / 16;
  const int64_t row_count = rect->height / 16;
  // A region that starts above the map begins at row 0 but keeps its original end, so it is cut,
  // not moved. The same holds for the columns.
  for (int64_t r = std::max<int64_t>(first_row, 0); r < first_row + row_count && r < rows; ++r) {
    uint8_t* line = map + r * stride;
    for (int64_t c = std::max<int64_t>(first_cell, 0); c < first_cell + cells; ++c) {
      // Cells run to the right, so once one lies past the end of the line, the rest do too.
      // Without this stop the painting would run into the next row.
      if (c / 4 >= stride) break;
      paint_cell(line[c / 4], static_cast<uint32_t>(c % 4), level);
    }
  }
}

void* sample_comm_qpmap_send_frame_proc(void* arg) {
  auto& ctx = *static_cast<venc_qpmap_thread_ctx*>(arg);
  // Must come before the arrays are used, since they have room for two channels only. The start
  // function stores the count unclamped, so this test sees the caller's real number.
  if (ctx.count > SAMPLE_VENC_FEEDER_MAX_CHN) {
    SAMPLE_PRT_AS(__func__,
                  "Current func'sample_comm_qpmap_send_frame_proc' not support Venc channal "
                  "num(%d) > %d\n",
                  ctx.count, SAMPLE_VENC_FEEDER_MAX_CHN);
    return nullptr;
  }
  if (ctx.count <= 0) return nullptr;  // no channel to serve
  std::array<QpmapChannel, SAMPLE_VENC_FEEDER_MAX_CHN> chns{};
  bool ready = true;
  // Stops at the first channel that fails; later steps are then skipped, but the clean-up below
  // still runs.
  for (int32_t i = 0; i < ctx.count && ready; ++i) {
    ready = sample_comm_alloc_qpmap_skipweight_memory(ctx, i, chns[i]);
  }
  if (ready) ready = sample_comm_set_vpss_buffer_depth(ctx.vpss_grp, ctx.vpss_chn, ctx.count, "");
  if (ready) sample_comm_qpmap_send_frame_start(ctx, chns);
  // Covers unused entries as well, whose blocks are empty. The loop has ended by now, so the
  // feeder fills or sends no more maps.
  for (auto& c : chns) {
    free_block(c.qpmap, __func__, "wz_mpi_sys_mmz_free err:");
    free_block(c.skip_weight, __func__, "wz_mpi_sys_mmz_free err:");
  }
  return nullptr;
}

void* sample_comm_send_roimap_frame_proc(void* arg) {
  auto& ctx = *static_cast<venc_roimap_thread_ctx*>(arg);
  if (ctx.count > SAMPLE_VENC_FEEDER_MAX_CHN) {
    SAMPLE_PRT_AS(__func__, "Current not support venc channal num(%d) > %d\n", ctx.count,
                  SAMPLE_VENC_FEEDER_MAX_CHN);
    return nullptr;
  }
  if (ctx.count <= 0) return nullptr;
  std::array<RoimapChannel, SAMPLE_VENC_FEEDER_MAX_CHN> chns{};
  bool ready = true;
  for (int32_t i = 0; i < ctx.count && ready; ++i) {
    ready = sample_comm_venc_send_roimap_frame_start(ctx, i, chns[i]);
  }
  if (ready) ready = sample_comm_set_vpss_buffer_depth(ctx.vpss_grp, ctx.vpss_chn, ctx.count, " ");
  const int32_t n = std::min(ctx.count, SAMPLE_VENC_FEEDER_MAX_CHN);
  qv_venc_user_frame_info frames[SAMPLE_VENC_FEEDER_MAX_CHN] = {};
  while (ready && sample_load_flag(ctx.start) == 1) {
    for (int32_t i = 0; i < n; ++i) {
      const Sent r = sample_comm_venc_send_frame_ex(ctx, i, chns[i], frames[i]);
      // Clearing ready ends the outer loop, while the break below ends only this round; a failed
      // send therefore starts again at channel 0.
      if (r == Sent::kEnd) ready = false;
      if (r != Sent::kOk) break;
    }
  }
  for (auto& c : chns) free_block(c.map, __func__, "wz_mpi_sys_mmz_free err: ");
  return nullptr;
}

int32_t sample_comm_venc_qpmap_send_frame(int32_t vpss_grp, const int32_t* vpss_chn,
                                          const int32_t* venc_chn, int32_t count,
                                          const qv_size* size) {
  // The flag has to be up before the thread exists, or its loop could end at the first test.
  sample_store_flag(g_qpmap_ctx.start, 1);
  g_qpmap_ctx.vpss_grp = vpss_grp;
  g_qpmap_ctx.count = count;
  // Copies what fits into the context, so the caller's arrays may go away after the call. A
  // negative count copies nothing.
  for (int32_t i = 0; i < std::clamp(count, 0, SAMPLE_VENC_FEEDER_MAX_VPSS_CHN); ++i) {
    g_qpmap_ctx.vpss_chn[i] = vpss_chn[i];
    g_qpmap_ctx.venc_chn[i] = venc_chn[i];
    g_qpmap_ctx.size[i] = size[i];
  }
  return pthread_create(&g_qpmap_thread, nullptr, sample_comm_qpmap_send_frame_proc, &g_qpmap_ctx);
}

// Returns only after the thread has freed its blocks. A feeder that ended by itself leaves the
// flag at 1, so it is still joined here; a second stop finds 0 and does nothing.
int32_t sample_comm_venc_stop_send_qpmap_frame(void) {
  if (sample_load_flag(g_qpmap_ctx.start) == 1) {
    sample_store_flag(g_qpmap_ctx.start, 0);
    pthread_join(g_qpmap_thread, nullptr);
  }
  return 0;
}

int32_t sample_comm_venc_send_roimap_frame(int32_t vpss_grp, const int32_t* vpss_chn,
                                           const int32_t* venc_chn, int32_t count,
                                           const qv_size* size,
                                           const qv_venc_jpeg_roi_attr* roi_attr) {
  sample_store_flag(g_roimap_ctx.start, 1);
  g_roimap_ctx.vpss_grp = vpss_grp;
  g_roimap_ctx.count = count;
  // The regions are copied along with the channels, as the thread paints its maps from the context
  // after this call may have returned.
  for (int32_t i = 0; i < std::clamp(count, 0, SAMPLE_VENC_FEEDER_MAX_VPSS_CHN); ++i) {
    g_roimap_ctx.vpss_chn[i] = vpss_chn[i];
    g_roimap_ctx.venc_chn[i] = venc_chn[i];
    g_roimap_ctx.size[i] = size[i];
    g_roimap_ctx.roi_attr[i] = roi_attr[i];
  }
  return pthread_create(&g_roimap_thread, nullptr, sample_comm_send_roimap_frame_proc,
                        &g_roimap_ctx);
}

int32_t sample_comm_venc_stop_send_roimap_frame(void) {
  if (sample_load_flag(g_roimap_ctx.start) == 1) {
    sample_store_flag(g_roimap_ctx.start, 0);
    pthread_join(g_roimap_thread, nullptr);
  }
  return 0;
}

// Fills the caller's record with five fixed rectangles, then sends it. Rectangle and level belong
// together by index: the third, at 128, 128, gets level 4.
int32_t sample_comm_venc_set_region(uint64_t word, int32_t venc_chn, qv_venc_svc_region* region) {
  static constexpr qv_rect kRects[5] = {{32, 32, 32, 32},
                                        {96, 96, 64, 64},
                                        {128, 128, 96, 96},
                                        {192, 192, 96, 96},
                                        {256, 256, 64, 64}};
  static constexpr uint32_t kLevels[5] = {0, 3, 4, 1, 2};
  // Must match the number of entries filled in below. The rectangles lie within the 640 by 480
  // base, the farthest reaching 320.
  region->count = 5;
  region->base_width = 640;
  region->base_height = 480;
  for (int k = 0; k < 5; ++k) {
    region->rect[k] = kRects[k];
    region->level[k] = kLevels[k];
  }
  region->word = word;
  const qv_err_code ret = wz_mpi_venc_send_svc_region(venc_chn, region);
  if (ret != 0) {
    SAMPLE_PRT_AS(__func__, "Set wz_mpi_venc_send_svc_region failed for %#x chn =%d\n", ret,
                  venc_chn);
  }
  return ret;
}

int32_t sample_comm_venc_set_svc_param(int32_t venc_chn, qv_venc_svc_param* param) {
  qv_err_code ret = wz_mpi_venc_get_svc_param(venc_chn, param);
  if (ret != 0) {
    SAMPLE_PRT_AS(__func__, "Set wz_mpi_venc_set_svc_param failed for %#x chn =%d\n", ret,
                  venc_chn);
  }
  static constexpr uint8_t kLayers[5][3] = {
      {2, 4, 0}, {62, 58, 0}, {94, 94, 0}, {1, 2, 0}, {0, 0, 0}};
  // Copies 15 bytes row by row, so the layer field must keep the layout of five rows of three.
  std::memcpy(param->layer, kLayers, sizeof kLayers);
  param->flags[0] = 0;  // bytes 15 to 20; 21 to 23 stay as read
  param->flags[1] = 0;
  param->flags[2] = 0;
  param->flags[3] = 2;
  param->flags[4] = 6;
  param->flags[5] = 0;
  param->enable = 1;
  // The whole record is written back, including the fields left as read. The function returns the
  // result of this call, not of the read.
  ret = wz_mpi_venc_set_svc_param(venc_chn, param);
  if (ret != 0) SAMPLE_PRT_AS(__func__, "Set wz_mpi_venc_set_svc_param failed for %#x!\n", ret);
  return ret;
}

}  // extern "C"
