/*
 * Runs motion and occlusion detection on pictures from a VPSS channel and prints the results from
 * one thread per kind. Both kinds share one start and one stop routine, and a Kind record supplies
 * their attributes, thread body and message wording. A start creates the channel, binds it to its
 * source, lets it receive and then launches the thread; a stop joins the thread before it takes
 * the channel down. The run flag in each kind's context is the only signal between the controlling
 * calls and the thread, so it is accessed atomically. The motion thread waits in select, while the
 * occlusion thread uses timed reads and resets each region it reports as occluded.
 */
#include "sample/common/sample_comm_vda.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "qv_sys.h"
#include "sample/common/sample_comm.h"

namespace {

// One bound serves both width and height.
constexpr uint32_t kMaxPicture = QV_VDA_MAX_WIDTH;
// The occlusion thread waits this long for a result before it looks at its run flag again, so
// that a stop never waits on a silent channel.
constexpr int32_t kOdWaitMs = 1000;
// The answer when a timed read ends without a result; the occlusion thread takes it as a reason to
// look at its flag again, not as a failure.
constexpr qv_err_code kVdaBufEmpty = QV_DEF_ERR(QV_MOD_ID_VDA, QV_ERR_BUF_EMPTY);

// The thread contexts keep the public layout; their run flags are read and written atomically.
vda_thread_ctx g_md_ctx;
// Each kind has a single context and a single thread handle, so it must be stopped before it is
// started again, even on another channel.
vda_thread_ctx g_od_ctx;
pthread_t g_md_thread;
pthread_t g_od_thread;

// Gives atomic access to a plain int32_t, so the struct in the public header stays usable from C.
// Every access made while a thread runs has to go through here.
std::atomic_ref<int32_t> run_flag(vda_thread_ctx& ctx) { return std::atomic_ref<int32_t>(ctx.run); }

qv_vda_chn_attr md_chn_attr(qv_size size) {
  qv_vda_chn_attr a{};
  a.work_mode = QV_VDA_WORK_MODE_MD;
  a.interval = 1;
  // Asks for 16-bit SAD values. The printer still checks the flag in each record, so it copes with
  // either width.
  a.u.md.sad_16bit = 1;
  a.u.md.ref_mode = 0;
  a.u.md.reserved0[1] = 8;
  a.u.md.mb_shift = 4;
  a.u.md.mb_sad_thresh = 128;
  a.u.md.alarm_thresh = 100;
  a.u.md.max_obj = 128;
  a.width = size.width;
  a.height = size.height;
  return a;
}

qv_vda_chn_attr od_chn_attr(qv_size size) {
  qv_vda_chn_attr a{};
  a.work_mode = QV_VDA_WORK_MODE_OD;
  a.interval = 1;
  // A single region starting at 0, 0 and as large as the picture, so occlusion is judged over the
  // whole view. rgn_num below must equal the number of entries filled in.
  a.u.od.rgn[0] = {0, 0, size.width, size.height, 100, 60, 6, 2};
  a.u.od.rgn_num = 1;
  a.u.od.mb_shift = 4;
  a.u.od.reserved1 = 128;
  a.width = size.width;
  a.height = size.height;
  return a;
}

// Bind and unbind both take their two ends from here, so a stop names exactly the pair that the
// start connected. The device is 0 on both sides.
void bind_records(qv_vda_chn vda_chn, qv_vpss_chn vpss_chn, qv_chn_addr* src, qv_chn_addr* dst) {
  *src = {QV_MOD_ID_VPSS, 0, vpss_chn};
  *dst = {QV_MOD_ID_VDA, 0, vda_chn};
}

void start_thread(vda_thread_ctx& ctx, pthread_t& thread, qv_vda_chn vda_chn,
                  void* (*body)(void*)) {
  // The channel and the flag are set before the thread exists, because its body reads both at
  // once; with the flag still 0 it would leave its loop immediately.
  ctx.vda_chn = vda_chn;
  run_flag(ctx).store(1);
  pthread_create(&thread, nullptr, body, &ctx);
}

// Ends the thread if it still runs (or ended by itself with its flag still up).
int32_t stop_thread(vda_thread_ctx& ctx, pthread_t thread) {
  int32_t expected = 1;
  // Only the caller that turns the flag from 1 to 0 goes on to join. A second stop, or one after
  // sample_common_vda_handle_sig, finds 0 and returns, so the same thread is never joined twice.
  if (!run_flag(ctx).compare_exchange_strong(expected, 0)) return 0;
  return pthread_join(thread, nullptr);
}

// What differs between the two kinds of detection: their attributes, thread and wording.
struct Kind {
  // Messages are printed under these names, so that they show the public function called and not
  // the shared helper.
  const char* start_func;
  const char* stop_func;
  vda_thread_ctx& ctx;
  pthread_t& thread;
  void* (*body)(void*);
  qv_vda_chn_attr (*attr)(qv_size);
  bool start_codes;           // start failures print the code
  const char* unbind_label;   // in front of the unbind failure's "err"
  const char* destroy_label;  // in front of the destroy failure's "err"
};

const Kind kMd{"sample_common_vda_md_start",
               "sample_common_vda_md_stop",
               g_md_ctx,
               g_md_thread,
               sample_common_vda_md_get_result,
               md_chn_attr,
               false,
               "",
               ""};
const Kind kOd{"sample_common_vda_od_start",
               "sample_common_vda_od_stop",
               g_od_ctx,
               g_od_thread,
               sample_common_vda_od_get_result,
               od_chn_attr,
               true,
               "wz_mpi_sys_unbind ",
               "wz_mpi_vda_destroy_chn "};

void start_failed(const Kind& kind, const char* what, int32_t ret) {
  if (kind.start_codes) {
    SAMPLE_PRT_AS(kind.start_func, "%s err(0x%x)!\n", what, ret);
  } else {
    SAMPLE_PRT_AS(kind.start_func, "%s err!\n", what);
  }
}

// Returns the failing step's own error code, or -1 for a picture that is too large. The thread
// comes last, so it only ever sees a channel that is bound and receiving.
int32_t start_detection(const Kind& kind, qv_vda_chn vda_chn, qv_vpss_chn vpss_chn, qv_size size) {
  if (size.width > kMaxPicture || size.height > kMaxPicture) {
    SAMPLE_PRT_AS(kind.start_func, "Picture size invalid!\n");
    return -1;
  }
  const qv_vda_chn_attr attr = kind.attr(size);
  int32_t ret = wz_mpi_vda_create_chn(vda_chn, &attr);
  if (ret != QV_SUCCESS) {
    start_failed(kind, "wz_mpi_vda_create_chn", ret);
    return ret;
  }
  ret = sample_common_vda_set_vpss_bind(vda_chn, vpss_chn);
  if (ret != QV_SUCCESS) {
    SAMPLE_PRT_AS(kind.start_func, "err!\n");
    return ret;
  }
  ret = wz_mpi_vda_start_recv_pic(vda_chn);
  if (ret != QV_SUCCESS) {
    start_failed(kind, "wz_mpi_vda_start_recv_pic", ret);
    return ret;
  }
  start_thread(kind.ctx, kind.thread, vda_chn, kind.body);
  return 0;
}

// Every step runs whatever the one before answered; the destroy's answer is the result.
int32_t stop_detection(const Kind& kind, qv_vda_chn vda_chn, qv_vpss_chn vpss_chn) {
  // The thread must be gone before its channel is taken down, since it reads from that channel.
  // The join can take a while: an idle occlusion thread may sit out its 1000 ms wait, and a motion
  // thread up to 2 seconds in select.
  stop_thread(kind.ctx, kind.thread);
  // From here the start is undone in reverse: receiving, binding, channel.
  int32_t ret = wz_mpi_vda_stop_recv_pic(vda_chn);
  if (ret != QV_SUCCESS)
    SAMPLE_PRT_AS(kind.stop_func, "wz_mpi_vda_stop_recv_pic err(0x%x)!!!!\n", ret);
  qv_chn_addr src, dst;
  bind_records(vda_chn, vpss_chn, &src, &dst);
  ret = wz_mpi_sys_unbind(&src, &dst);
  if (ret != QV_SUCCESS) SAMPLE_PRT_AS(kind.stop_func, "%serr(0x%x)!!!!\n", kind.unbind_label, ret);
  ret = wz_mpi_vda_destroy_chn(vda_chn);
  if (ret != QV_SUCCESS)
    SAMPLE_PRT_AS(kind.stop_func, "%serr(0x%x)!!!!\n", kind.destroy_label, ret);
  return ret;
}

}  // namespace

extern "C" {

int32_t sample_common_vda_set_vpss_bind(qv_vda_chn vda_chn, qv_vpss_chn vpss_chn) {
  qv_chn_addr src, dst;
  bind_records(vda_chn, vpss_chn, &src, &dst);
  int32_t ret = wz_mpi_sys_bind(&src, &dst);
  if (ret != QV_SUCCESS) SAMPLE_PRT("bind err(0x%x)!\n", ret);
  return ret;
}

int32_t sample_common_vda_md_start(qv_vda_chn vda_chn, qv_vpss_chn vpss_chn, qv_size size) {
  return start_detection(kMd, vda_chn, vpss_chn, size);
}

int32_t sample_common_vda_od_start(qv_vda_chn vda_chn, qv_vpss_chn vpss_chn, qv_size size) {
  return start_detection(kOd, vda_chn, vpss_chn, size);
}

int32_t sample_common_vda_md_stop(qv_vda_chn vda_chn, qv_vpss_chn vpss_chn) {
  return stop_detection(kMd, vda_chn, vpss_chn);
}

int32_t sample_common_vda_od_stop(qv_vda_chn vda_chn, qv_vpss_chn vpss_chn) {
  return stop_detection(kOd, vda_chn, vpss_chn);
}

// Ends only the threads; channels and bindings stay until the stop functions run, which then skip
// the join.
int32_t sample_common_vda_handle_sig(void) {
  int32_t ret = 0;
  if (run_flag(g_od_ctx).load() == 1) ret = stop_thread(g_od_ctx, g_od_thread);
  // The flag is tested first because stop_thread answers 0 for an idle thread, which would
  // overwrite a join error from the occlusion thread. If both were running, the motion thread's
  // answer is returned.
  if (run_flag(g_md_ctx).load() == 1) ret = stop_thread(g_md_ctx, g_md_thread);
  return ret;
}

int32_t sample_common_vda_md_prt_sad(FILE* fp, const qv_vda_data* data) {
  const qv_vda_md_data& md = data->u.md;
  fprintf(fp, "===== %s =====\n", __func__);
  if (md.mb_sad_valid != 1) {
    fprintf(fp, "mb_sad_valid = FALSE.\n");
    return 0;
  }
  const auto* table = static_cast<const uint8_t*>(md.sad_data);
  for (uint32_t r = 0; r < md.mb_rows; ++r) {
    // stride counts bytes, not values, and may be larger than the used part of a row. With a
    // stride of 256, the 16-bit value at row 2, column 3 lies at 2 * 256 + 2 * 3 = 518. Widening
    // to size_t first keeps the product from wrapping at 32 bits.
    const uint8_t* row = table + size_t{r} * md.stride;
    for (uint32_t c = 0; c < md.mb_cols; ++c) {
      if (md.sad_16bit == 0) {
        fprintf(fp, "%-4d ", row[c]);
      } else {
        uint16_t v;
        // Copied out because the byte table promises no alignment for a 16-bit read.
        std::memcpy(&v, row + 2 * size_t{c}, sizeof v);
        fprintf(fp, "%-6d ", v);
      }
    }
    printf("\n");
  }
  fflush(fp);
  return 0;
}

int32_t sample_common_vda_md_prt_obj(FILE* fp, const qv_vda_data* data) {
  const qv_vda_md_data& md = data->u.md;
  fprintf(fp, "===== %s =====\n", __func__);
  // The object fields are used only when the record marks them valid; otherwise a note is printed
  // and the call still succeeds.
  if (md.obj_valid != 1) {
    fprintf(fp, "obj_valid = FALSE.\n");
    return 0;
  }
  fprintf(fp, "obj_num=%d, idx_of_max_obj=%d, size_of_max_obj=%d, size_of_total_obj=%d\n",
          md.obj_num, md.idx_of_max_obj, md.size_of_max_obj, md.size_of_total_obj);
  for (uint32_t i = 0; i < md.obj_num; ++i) {
    const qv_vda_obj& o = md.obj_data[i];
    fprintf(fp, "[%u]\t upper_left_x=%d, upper_left_y=%d, lower_right_x=%d, lower_right_y=%d\n", i,
            o.upper_left_x, o.upper_left_y, o.lower_right_x, o.lower_right_y);
  }
  fflush(fp);
  return 0;
}

int32_t sample_common_vda_md_prt_ap(FILE* fp, const qv_vda_data* data) {
  const qv_vda_md_data& md = data->u.md;
  fprintf(fp, "===== %s =====\n", __func__);
  if (md.pixel_num_valid != 1) {
    fprintf(fp, "pixel_num_valid = FALSE.\n");
    return 0;
  }
  fprintf(fp, "alarm_pixel_cnt=%d\n", md.alarm_pixel_cnt);
  fflush(fp);
  return 0;
}

// The library has checked that the tables the record names lie inside the channel's result
// memory, so the printers may walk them.
int32_t sample_comm_vda_md_prt_result(qv_vda_chn vda_chn, FILE* fp) {
  qv_vda_data data;
  // The wait is -1, not a bounded time; the motion thread calls this only after select has
  // reported the descriptor readable.
  int32_t ret = wz_mpi_vda_get_data(vda_chn, &data, -1);
  if (ret != QV_SUCCESS) {
    SAMPLE_PRT("wz_mpi_vda_get_data failed with %#x!\n", ret);
    return -1;
  }
  // Moves the terminal cursor to the top left, so each result is drawn over the one before instead
  // of scrolling.
  fprintf(fp, "\033[0;0H");
  sample_common_vda_md_prt_sad(fp, &data);
  sample_common_vda_md_prt_obj(fp, &data);
  sample_common_vda_md_prt_ap(fp, &data);
  // The record points into the channel's result memory, so it is released only after all three
  // printers have finished with it.
  ret = wz_mpi_vda_release_data(vda_chn, &data);
  if (ret != QV_SUCCESS) {
    SAMPLE_PRT("wz_mpi_vda_release_data failed with %#x!\n", ret);
    return -1;
  }
  return 0;
}

int32_t sample_common_vda_od_prt(FILE* fp, const qv_vda_data* data) {
  const qv_vda_od_data& od = data->u.od;
  fprintf(fp, "===== %s =====\n", __func__);
  fprintf(fp, "OD region total count =%d\n", od.rgn_num);
  // Bounded by the array as well as by the reported count, so a larger count cannot lead past the
  // end of rgn_occluded.
  for (uint32_t i = 0; i < od.rgn_num && i < QV_VDA_OD_RESULT_RGN_MAX; ++i)
    fprintf(fp, "OD region[%u]: %d\n", i, od.rgn_occluded[i]);
  fflush(fp);
  return 0;
}

void* sample_common_vda_md_get_result(void* arg) {
  auto& ctx = *static_cast<vda_thread_ctx*>(arg);
  prctl(PR_SET_NAME, "qv_MdGetResult", 0, 0, 0);
  const qv_vda_chn chn = ctx.vda_chn;
  const int32_t fd = wz_mpi_vda_get_fd(chn);
  if (fd < 0) {
    SAMPLE_PRT("wz_mpi_vda_get_fd failed with %#x!\n", fd);
    return nullptr;
  }
  while (run_flag(ctx).load() == 1) {
    // select overwrites the set, and on Linux the timeout too, so both are built afresh on each
    // pass.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval timeout{2, 0};
    const int ret = select(fd + 1, &readable, nullptr, nullptr, &timeout);
    if (ret < 0) {
      SAMPLE_PRT("select failed!\n");
      break;
    }
    // Two seconds without a result end the thread. Its flag stays 1, so a later stop still joins
    // it.
    if (ret == 0) {
      SAMPLE_PRT("get vda result time out, exit thread\n");
      break;
    }
    // The answer is not looked at, so one failed read or release does not end the loop.
    if (FD_ISSET(fd, &readable)) sample_comm_vda_md_prt_result(chn, stdout);
  }
  return nullptr;
}

void* sample_common_vda_od_get_result(void* arg) {
  auto& ctx = *static_cast<vda_thread_ctx*>(arg);
  prctl(PR_SET_NAME, "qv_OdGetResult", 0, 0, 0);
  const qv_vda_chn chn = ctx.vda_chn;
  while (run_flag(ctx).load() == 1) {
    qv_vda_data data;
    int32_t ret = wz_mpi_vda_get_data(chn, &data, kOdWaitMs);
    // No record was handed out, so there is nothing to release, and the loop goes straight back to
    // the run flag.
    if (ret == kVdaBufEmpty) continue;
    if (ret != QV_SUCCESS) {
      SAMPLE_PRT("wz_mpi_vda_get_data failed with %#x!\n", ret);
      return nullptr;
    }
    sample_common_vda_od_prt(stdout, &data);
    for (uint32_t i = 0; i < data.u.od.rgn_num && i < QV_VDA_OD_RESULT_RGN_MAX; ++i) {
      if (data.u.od.rgn_occluded[i] == 0) continue;
      printf("################vda_chn--%d,Rgn--%d,Occ!\n", chn, i);
      // Each region found occluded is reset after it has been reported, while the record is still
      // held.
      ret = wz_mpi_vda_reset_od_rgn(chn, static_cast<int32_t>(i));
      if (ret != QV_SUCCESS) {
        // This early return has to give the record back itself, as the normal release below is not
        // reached.
        wz_mpi_vda_release_data(chn, &data);
        SAMPLE_PRT("wz_mpi_vda_reset_od_rgn failed with %#x!\n", ret);
        return nullptr;
      }
    }
    ret = wz_mpi_vda_release_data(chn, &data);
    if (ret != QV_SUCCESS) {
      SAMPLE_PRT("wz_mpi_vda_release_data failed with %#x!\n", ret);
      return nullptr;
    }
    // Sleeps after the release, so no record is held meanwhile; it limits the output to about five
    // results a second and adds up to 200 ms to a stop.
    usleep(200 * 1000);
  }
  return nullptr;
}

}  // extern "C"
