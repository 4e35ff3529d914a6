// Video processing group start and stop.
#include <algorithm>
#include <cstdio>
#include <iterator>

#include "sample/common/sample_comm.h"

namespace {

// Starts and stops video processing groups together with their channels. A start creates the
// group, starts it, then sets up and enables the chosen channels; a stop disables the channels
// first and then stops and destroys the group. The user variant builds one set of attributes and
// starts a run of groups with it. Nothing is remembered between calls, so the stop needs the same
// enable array as the start.
constexpr uint32_t kUserChnWidth = 960;
constexpr uint32_t kUserChnHeight = 576;

// Begins with a zeroed record, so fields not named here are 0. The output is 960x576 whatever the
// input size of the group.
qv_vpss_chn_attr user_chn_attr() {
  qv_vpss_chn_attr attr{};
  attr.chn_mode = 1;
  attr.width = kUserChnWidth;
  attr.height = kUserChnHeight;
  attr.video_format = 1;
  attr.pixel_format = QV_PIXEL_FORMAT_YUV_420;
  attr.compress_mode = QV_COMPRESS_MODE_NONE;
  attr.src_frame_rate = -1;
  attr.dst_frame_rate = -1;
  std::fill(std::begin(attr.aspect_ratio), std::end(attr.aspect_ratio), 2u);
  attr.bg_color = 0xFFFFFF;
  return attr;
}

}  // namespace

extern "C" {

int32_t sample_common_vpss_start(qv_vpss_grp grp, const int32_t* chn_enable,
                                 const qv_vpss_grp_attr* grp_attr, const qv_vpss_chn_attr* chn_attr,
                                 uint32_t array_size) {
  // The loop below reads SAMPLE_VPSS_CHN_NUM entries from both arrays regardless of array_size, so
  // shorter arrays are refused. Exactly that many is enough.
  if (array_size < SAMPLE_VPSS_CHN_NUM) {
    SAMPLE_PRT("array size(%u) of chn_enable and chn_attr need > %u!\n", array_size,
               SAMPLE_VPSS_CHN_NUM);
    return -1;
  }
  if (chn_enable == nullptr || chn_attr == nullptr) return -1;
  qv_err_code ret = wz_mpi_vpss_create_grp(grp, grp_attr);
  if (ret != 0) {
    SAMPLE_PRT("wz_mpi_vpss_create_grp(grp:%d) failed with %#x!\n", grp,
               static_cast<unsigned>(ret));
    return -1;
  }
  ret = wz_mpi_vpss_start_grp(grp);
  if (ret != 0) {
    SAMPLE_PRT("wz_mpi_vpss_start_grp failed with %#x\n", static_cast<unsigned>(ret));
    return -1;
  }
  for (qv_vpss_chn chn = 0; chn < SAMPLE_VPSS_CHN_NUM; ++chn) {
    // Only the value 1 selects a channel; anything else skips it, and its attributes are not read.
    if (chn_enable[chn] != 1) continue;
    // Attributes have to be accepted before the channel is enabled.
    ret = wz_mpi_vpss_set_chn_attr(grp, chn, &chn_attr[chn]);
    if (ret != 0) {
      SAMPLE_PRT("wz_mpi_vpss_set_chn_attr failed with %#x\n", static_cast<unsigned>(ret));
      return -1;
    }
    ret = wz_mpi_vpss_enable_chn(grp, chn);
    if (ret != 0) {
      SAMPLE_PRT("wz_mpi_vpss_enable_chn failed with %#x\n", static_cast<unsigned>(ret));
      return -1;
    }
  }
  return 0;
}

int32_t sample_common_vpss_stop(qv_vpss_grp grp, const int32_t* chn_enable, uint32_t array_size) {
  if (array_size < SAMPLE_VPSS_CHN_NUM) {
    SAMPLE_PRT("array size(%u) of chn_enable need > %u!\n", array_size, SAMPLE_VPSS_CHN_NUM);
    return -1;
  }
  if (chn_enable == nullptr) return -1;
  qv_err_code ret = 0;
  for (qv_vpss_chn chn = 0; chn < SAMPLE_VPSS_CHN_NUM; ++chn) {
    if (chn_enable[chn] != 1) continue;
    ret = wz_mpi_vpss_disable_chn(grp, chn);
    if (ret != 0) {
      SAMPLE_PRT("failed with %#x!\n", static_cast<unsigned>(ret));
      return -1;
    }
  }
  // Reached only when every selected channel has been disabled, so the group is not destroyed
  // under a running channel.
  ret = wz_mpi_vpss_stop_grp(grp);
  if (ret != 0) {
    SAMPLE_PRT("failed with %#x!\n", static_cast<unsigned>(ret));
    return -1;
  }
  ret = wz_mpi_vpss_destroy_grp(grp);
  if (ret != 0) {
    SAMPLE_PRT("failed with %#x!\n", static_cast<unsigned>(ret));
    return -1;
  }
  return 0;
}

// Starts groups 0 to grp_cnt - 1, all with the same attributes; size is the largest input they
// accept. With a grp_cnt of 0 or less nothing is started and the result is 0.
int32_t sample_common_vpss_start_vpss_user(int32_t grp_cnt, int32_t chn_cnt, const qv_size* size) {
  if (size == nullptr) return -1;
  qv_vpss_grp_attr grp_attr{};
  grp_attr.max_width = size->width;
  grp_attr.max_height = size->height;
  grp_attr.pixel_format = QV_PIXEL_FORMAT_YUV_420;
  grp_attr.src_frame_rate = -1;
  grp_attr.dst_frame_rate = -1;

  int32_t enable[SAMPLE_VPSS_CHN_NUM] = {};
  qv_vpss_chn_attr chn_attr[SAMPLE_VPSS_CHN_NUM];
  for (int32_t chn = 0; chn < SAMPLE_VPSS_CHN_NUM; ++chn) {
    chn_attr[chn] = user_chn_attr();
    // Selects the first chn_cnt channels: 2 gives 1, 1 and then zeros. A count above
    // SAMPLE_VPSS_CHN_NUM selects them all.
    enable[chn] = chn < chn_cnt ? 1 : 0;
  }
  for (qv_vpss_grp grp = 0; grp < grp_cnt; ++grp) {
    const int32_t ret =
        sample_common_vpss_start(grp, enable, &grp_attr, chn_attr, SAMPLE_VPSS_CHN_NUM);
    if (ret != 0) {
      SAMPLE_PRT("failed with %#x!\n", static_cast<unsigned>(ret));
      return -1;
    }
  }
  return 0;
}

}  // extern "C"
