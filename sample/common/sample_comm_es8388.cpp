// The board's external audio codec chip, set up through its own driver node: one write request
// per chip setting, each a 32-bit word of bit fields. A group of requests starts from a zero
// word and sets one field before each request, so later requests of a group also carry the
// fields set before them.
#include <fcntl.h>

#include <cstdio>
#include <initializer_list>
#include <iterator>

#include "mpi/ioc.h"
#include "platform/device.h"
#include "sample/common/sample_comm_audio.h"

namespace {

constexpr const char kNodePath[] = "/dev/es8388";
constexpr char kType = 'E';

// These pin the request encoding at compile time: in 0x40044523 the 4 is the argument size in
// bytes, 0x45 is 'E' and 0x23 is request 35. A change in the size of es8388_ctrl would alter every
// request code and stops the build here.
static_assert(mpi::ioc_w<es8388_ctrl>(kType, 0) == 0x40044500u);
static_assert(mpi::ioc_w<es8388_ctrl>(kType, 35) == 0x40044523u);

// Each value serves three purposes: it is the number sent to the driver, the index of the message
// in kFailText, and, for the volume and power requests, a position in the range test of set_field.
// Renumbering or inserting an entry affects all three.
enum Req : uint32_t {
  kAdcLrclkRatio = 0,
  kDacLrclkRatio = 1,
  kCommonRatio = 2,
  kAdcPolarity = 3,
  kDacPolarity = 4,
  kMasterSlave = 5,
  kBclkDir = 6,
  kAdcWidth = 7,
  kDacWidth = 8,
  kAdcFormat = 9,
  kDacFormat = 10,
  kLeftInput = 11,
  kRightInput = 12,
  kLeftGain = 13,
  kRightGain = 14,
  kLeftAdcVol = 15,
  kRightAdcVol = 16,
  kAdcMute = 17,
  kLeftDacVol = 18,
  kRightDacVol = 19,
  kLeftOut1Vol = 20,
  kLeftOut2Vol = 21,
  kRightOut1Vol = 22,
  kRightOut2Vol = 23,
  kDacMute = 24,
  kLeftInPower = 25,
  kRightInPower = 26,
  kLeftAdcPower = 27,
  kRightAdcPower = 28,
  kLeftDacPower = 29,
  kRightDacPower = 30,
  kLeftOut1Enable = 31,
  kRightOut1Enable = 32,
  kLeftOut2Enable = 33,
  kRightOut2Enable = 34,
  kSoftReset = 35,
};

// Indexed by request number, so the order must follow Req.
constexpr const char* kFailText[] = {
    "es83888 set ADC LRCLK ratio fail.",
    "es83888 set DAC LRCLK ratio fail.",
    "es83888 set ADC LRCLK ratio fail.",
    "es83888 set ADC polarity or offset fail.",
    "es83888 set DAC polarity or offset fail.",
    "es83888 set master/slave fail.",
    "es83888 set bclk dir fail.",
    "es83888 set ADC width fail.",
    "es83888 set DAC width fail.",
    "es83888 set ADC format fail.",
    "es83888 set DAC format fail.",
    "es83888 set left input fail.",
    "es83888 set right input fail.",
    "es83888 set left gain fail.",
    "es83888 set right gain fail.",
    "es83888 set left ADC vol fail.",
    "es83888 set right ADC vol fail.",
    "es83888 set ADC unmute fail.",
    "es83888 set left DAC vol fail.",
    "es83888 set right DAC vol fail.",
    "es83888 set left out1 vol fail.",
    "es83888 set left out2 vol fail.",
    "es83888 set right out1 vol fail.",
    "es83888 set right out2 vol fail.",
    "es83888 set DAC unmute fail.",
    "es83888 set left in power fail.",
    "es83888 set right in power fail.",
    "es83888 set left ADC power fail.",
    "es83888 set right ADC power fail.",
    "es83888 set left DAC power fail.",
    "es83888 set right DAC power fail.",
    "es83888 set left out1 enable fail.",
    "es83888 set right out1 enable fail.",
    "es83888 set left out2 enable fail.",
    "es83888 set right out2 enable fail.",
    "es8388 reset failed",
};
// Catches a missing or surplus message, but not two messages in the wrong order.
static_assert(std::size(kFailText) == kSoftReset + 1);

// Writes the request's own field of the word.
void set_field(es8388_ctrl& ctrl, uint32_t nr, uint32_t value) {
  // Requests that share a field overwrite each other's value in the word, which is why one field
  // is set and sent at a time. The masks cut a value to its field's width without reporting it: a
  // ratio of 33 would be stored as 1.
  switch (nr) {
    case kAdcLrclkRatio:
    case kDacLrclkRatio:
    case kCommonRatio:
      ctrl.clk_ratio = value & 0x1Fu;
      break;
    case kAdcPolarity:
    case kDacPolarity:
    case kBclkDir:
      ctrl.clk_flag = value & 1u;
      break;
    case kMasterSlave:
      ctrl.ms_select = value & 1u;
      break;
    case kAdcWidth:
    case kDacWidth:
      ctrl.data_width = value & 7u;
      break;
    case kAdcFormat:
    case kDacFormat:
      ctrl.data_format = value & 3u;
      break;
    case kLeftInput:
    case kRightInput:
      ctrl.input_sel = value & 3u;
      break;
    case kAdcMute:
    case kDacMute:
      ctrl.mute = value & 1u;
      break;
    // The reset has no field of its own; the word is sent as it stands.
    case kSoftReset:
      break;
    default:
      // What reaches the default is the gains and volumes (13 to 16 and 18 to 23), stored in
      // volume, and the power and enable requests (25 to 34), stored in power. A new request
      // number would fall into one of these two unless it gets its own case.
      if (nr >= kLeftInPower) {
        ctrl.power = value & 1u;
      } else {
        ctrl.volume = value & 0xFFu;
      }
      break;
  }
}

struct Request {
  uint32_t nr;
  uint32_t value;
};

// Sends one group; the first refused request is reported with the group's name and line and
// ends the group with the driver's answer.
int32_t send(int32_t fd, es8388_ctrl& ctrl, const char* func, int line,
             std::initializer_list<Request> group) {
  // ctrl belongs to the caller, so its fields survive this call and a second send can build on
  // them. Requests accepted before a refused one are not undone.
  for (const Request& r : group) {
    set_field(ctrl, r.nr, r.value);
    const int ret = platform::ioctl(fd, mpi::ioc_w<es8388_ctrl>(kType, r.nr), &ctrl);
    if (ret != 0) {
      std::printf("[Func]:%s [Line]:%d [Info]:%s\n", func, line, kFailText[r.nr]);
      std::fflush(stdout);
      return ret;
    }
  }
  return 0;
}

// Starts each group from its own zero word, so nothing set in one group leaks into the next.
int32_t send_group(int32_t fd, const char* func, int line, std::initializer_list<Request> group) {
  es8388_ctrl ctrl{};
  return send(fd, ctrl, func, line, group);
}

// A macro so that a failure is logged with the name and line of the setting function that listed
// the requests.
#define SEND_GROUP(fd, ...) send_group(fd, __func__, __LINE__, {__VA_ARGS__})
// Further requests of the group begun in ctrl.
#define SEND_MORE(fd, ctrl, ...) send(fd, ctrl, __func__, __LINE__, {__VA_ARGS__})

void print_unsupported(const char* func, int line, const char* what, int32_t value) {
  std::printf("[Func]:%s [Line]:%d [Info]:not support %s:%d.\n", func, line, what, value);
  std::fflush(stdout);
}

// Prints the failure itself, so callers only have to test for a negative descriptor. On success
// the caller owns the descriptor and must close it.
int32_t open_node() {
  const int32_t fd = platform::open(kNodePath, O_RDWR);
  if (fd < 0) {
    std::printf("can't open es8388(%s).\n", kNodePath);
    std::fflush(stdout);
  }
  return fd;
}

}  // namespace

extern "C" {

// Rates are accepted in pairs that share a code, for example 16000 and 24000 both give 4, while
// the common ratio is 4 for all of them. The outputs are written only on success; an unsupported
// rate prints a line and leaves them untouched.
int32_t sample_es8388_get_clk_ratio(int32_t sample_rate, uint32_t* lrclk_ratio,
                                    uint32_t* common_ratio) {
  uint32_t ratio = 0;
  switch (sample_rate) {
    case 8000:
    case 12000:
      ratio = 7;
      break;
    case 16000:
    case 24000:
      ratio = 4;
      break;
    case 32000:
    case 48000:
      ratio = 2;
      break;
    default:
      print_unsupported(__func__, __LINE__, "sample_rate", sample_rate);
      return -1;
  }
  *lrclk_ratio = ratio;
  *common_ratio = 4;
  return 0;
}

int32_t sample_es8388_soft_reset(int32_t fd) { return SEND_GROUP(fd, {kSoftReset, 0}); }

// Every value in this group is 0, so the six requests send the same zero word and differ only in
// their number.
int32_t sample_es8388_set_input_ctrl(int32_t fd) {
  return SEND_GROUP(fd, {kLeftInput, 0}, {kRightInput, 0}, {kLeftInPower, 0}, {kRightInPower, 0},
                    {kLeftAdcPower, 0}, {kRightAdcPower, 0});
}

int32_t sample_es8388_set_clk_mode(int32_t fd, int32_t work_mode, int32_t sample_rate) {
  const auto mode = static_cast<uint32_t>(work_mode);
  // The unsigned cast turns a negative mode into a large number, so one test sends everything
  // outside 1 to 3 this way. The sample rate is not looked at on this path.
  if (mode < 1 || mode > 3) return SEND_GROUP(fd, {kMasterSlave, 0});
  uint32_t lrclk = 0, common = 0;
  // The rate is checked before the first request, so an unsupported one leaves the clock settings
  // as they were.
  if (sample_es8388_get_clk_ratio(sample_rate, &lrclk, &common) != 0) return -1;
  // The three ratios share clk_ratio, so the last request still carries the LRCLK ratio beside the
  // master/slave bit.
  return SEND_GROUP(fd, {kCommonRatio, common}, {kAdcLrclkRatio, lrclk}, {kDacLrclkRatio, lrclk},
                    {kMasterSlave, 1});
}

int32_t sample_es8388_set_clk_polarity(int32_t fd, int32_t work_mode) {
  // Modes 2 and 4 are the only ones whose bit clock flag differs from the polarity flags. Below,
  // modes 3 and 5 send 1 three times and all other modes send 0 three times.
  if (work_mode == 2 || work_mode == 4) {
    return SEND_GROUP(fd, {kAdcPolarity, 0}, {kDacPolarity, 0}, {kBclkDir, 1});
  }
  const uint32_t flag = work_mode == 3 || work_mode == 5 ? 1 : 0;
  return SEND_GROUP(fd, {kAdcPolarity, flag}, {kDacPolarity, flag}, {kBclkDir, flag});
}

int32_t sample_es8388_set_clk_ctrl(int32_t fd, int32_t work_mode, int32_t sample_rate) {
  const int32_t ret = sample_es8388_set_clk_mode(fd, work_mode, sample_rate);
  if (ret != 0) return ret;
  return sample_es8388_set_clk_polarity(fd, work_mode);
}

int32_t sample_es8388_set_data_ctrl(int32_t fd, int32_t work_mode, int32_t bit_width) {
  const auto mode = static_cast<uint32_t>(work_mode);
  // The unsigned comparison also refuses negative modes.
  if (mode > 5) {
    print_unsupported(__func__, __LINE__, "work_mode", work_mode);
    return -1;
  }
  const uint32_t format = mode <= 1 ? 0 : 3;
  // One word serves both sends, so the width requests still carry the format set first. The width
  // is checked between them, which means an unsupported width returns -1 after the format requests
  // have already gone out.
  es8388_ctrl ctrl{};
  int32_t ret = SEND_MORE(fd, ctrl, {kAdcFormat, format}, {kDacFormat, format});
  if (ret != 0) return ret;
  uint32_t width = 0;
  if (bit_width == QV_AUDIO_BIT_WIDTH_16) {
    width = 3;
  } else if (bit_width == QV_AUDIO_BIT_WIDTH_24) {
    width = 0;
  } else {
    print_unsupported(__func__, __LINE__, "bit_width", bit_width);
    return -1;
  }
  return SEND_MORE(fd, ctrl, {kAdcWidth, width}, {kDacWidth, width});
}

// Power and enable requests use the same bit with different values: the two DAC requests send 0,
// the four output requests 1.
int32_t sample_es8388_set_output_ctrl(int32_t fd) {
  return SEND_GROUP(fd, {kLeftDacPower, 0}, {kRightDacPower, 0}, {kLeftOut1Enable, 1},
                    {kRightOut1Enable, 1}, {kLeftOut2Enable, 1}, {kRightOut2Enable, 1});
}

// Gain and ADC volume share the volume field, so the 1 of the gains is replaced by 0 before the
// volume requests. The mute bit is cleared last.
int32_t sample_es8388_set_input_volume(int32_t fd) {
  return SEND_GROUP(fd, {kLeftGain, 1}, {kRightGain, 1}, {kLeftAdcVol, 0}, {kRightAdcVol, 0},
                    {kAdcMute, 0});
}

int32_t sample_es8388_set_output_volume(int32_t fd) {
  return SEND_GROUP(fd, {kLeftOut1Vol, 30}, {kRightOut1Vol, 30}, {kLeftOut2Vol, 30},
                    {kRightOut2Vol, 30}, {kLeftDacVol, 0}, {kRightDacVol, 0}, {kDacMute, 0});
}

int32_t sample_es8388_cfg_audio(int32_t work_mode, int32_t sample_rate, int32_t bit_width) {
  const int32_t fd = open_node();
  if (fd < 0) return -1;
  // The reset goes first, ahead of the settings that follow it. Each step runs only if all before
  // it returned 0, so the first error is the one reported, and the settings made up to then stay
  // in place.
  int32_t ret = sample_es8388_soft_reset(fd);
  if (ret == 0) ret = sample_es8388_set_input_ctrl(fd);
  if (ret == 0) ret = sample_es8388_set_clk_ctrl(fd, work_mode, sample_rate);
  if (ret == 0) ret = sample_es8388_set_data_ctrl(fd, work_mode, bit_width);
  if (ret == 0) ret = sample_es8388_set_output_ctrl(fd);
  if (ret == 0) ret = sample_es8388_set_input_volume(fd);
  if (ret == 0) ret = sample_es8388_set_output_volume(fd);
  // Closed before the result is examined, so a failed step does not leak the descriptor.
  platform::close(fd);
  if (ret != 0) return ret;
  std::printf("Set es8388 ok: work_mode = %d, sample_rate = %d, bit_width = %d\n", work_mode,
              sample_rate, bit_width);
  std::fflush(stdout);
  return 0;
}

int32_t sample_es8388_disable(void) {
  const int32_t fd = open_node();
  if (fd < 0) return -1;
  const int32_t ret = sample_es8388_soft_reset(fd);
  platform::close(fd);
  return ret;
}

// attr is read without a test, so it must not be null. The codec's error code is passed on
// unchanged.
int32_t sample_comm_audio_cfg_acodec(const qv_aio_attr* attr) {
  const int32_t ret = sample_es8388_cfg_audio(attr->work_mode, attr->sample_rate, attr->bit_width);
  if (ret != 0) SAMPLE_PRT("%s: sample_es8388_cfg_audio failed\n", __func__);
  return ret;
}

}  // extern "C"
