// Video output and HDMI for the demonstrations that show pictures on a display.
#include "sample/common/sample_comm_vo.h"

#include <cstdio>
#include <iterator>
#include <vector>

#include "sample/common/sample_comm.h"

// Brings a display up and down in stages: output device, video layer, a grid of channels on that
// layer, then HDMI transmission. The start functions turn intf_sync into a size and rate through
// kTimings, fill a layer record, and let sample_comm_vo_start_chn divide the image into the
// windows of vo_mode. The stop functions go through the stages in the opposite order and need the
// same config record as the start, since nothing here remembers what was started. The shared
// hdmi_rgb_output_flag has to be set before sample_comm_vo_start_vo, which reads it on the way up.
int hdmi_rgb_output_flag = 0;

namespace {

// Pixels and frames per second. The last table entry is all zeros, so with intf_sync 48 the layer
// size has to come from the caller's disp_rect.
struct Timing {
  uint32_t width, height, frame_rate;
};

// Indexed by intf_sync; 48 is the user timing.
constexpr Timing kTimings[] = {
    {720, 576, 25},   {720, 480, 30},   {960, 576, 25},   {960, 480, 30},   {640, 480, 60},
    {720, 480, 60},   {720, 576, 50},   {800, 600, 60},   {1024, 768, 60},  {1280, 720, 50},
    {1280, 720, 60},  {1280, 800, 60},  {1280, 1024, 60}, {1366, 768, 60},  {1400, 1050, 60},
    {1440, 900, 60},  {1680, 1050, 60}, {1920, 1080, 24}, {1920, 1080, 25}, {1920, 1080, 30},
    {1920, 1080, 25}, {1920, 1080, 30}, {1920, 1080, 50}, {1920, 1080, 60}, {1600, 1200, 60},
    {1920, 1200, 60}, {1920, 2160, 30}, {2560, 1440, 30}, {2560, 1440, 60}, {2560, 1600, 60},
    {3840, 2160, 24}, {3840, 2160, 25}, {3840, 2160, 30}, {3840, 2160, 50}, {3840, 2160, 60},
    {4096, 2160, 24}, {4096, 2160, 25}, {4096, 2160, 30}, {4096, 2160, 50}, {4096, 2160, 60},
    {7680, 4320, 30}, {240, 320, 50},   {320, 240, 50},   {240, 320, 60},   {320, 240, 60},
    {800, 600, 50},   {720, 1280, 60},  {1080, 1920, 60}, {0, 0, 0},
};
// The position of a row is its intf_sync, so a row added or dropped by mistake must stop the build
// rather than shift every later timing.
static_assert(std::size(kTimings) == 49);

// intf_sync to HDMI video format; 41 to 48 have none of their own (user timing).
constexpr qv_hdmi_video_format kHdmiFormats[] = {
    11, 12, 41, 41, 13, 10, 9,  14, 15, 8,  7,  16, 17, 18, 20, 19, 22,
    4,  3,  2,  6,  5,  1,  0,  21, 23, 27, 24, 25, 26, 28, 29, 30, 31,
    32, 33, 34, 35, 36, 37, 40, 41, 41, 41, 41, 41, 41, 41, 41,
};
// Must stay as long as kTimings, because both tables are looked up with the same intf_sync.
static_assert(std::size(kHdmiFormats) == 49);

// An intf_sync past the table gives 0, which is also the regular entry for index 23 (1920x1080 at
// 60), so the result alone does not show that the index was out of range.
qv_hdmi_video_format hdmi_format_of(uint32_t intf_sync) {
  return intf_sync < std::size(kHdmiFormats) ? kHdmiFormats[intf_sync] : 0;
}

// wnd_num is how many channels get enabled and square is the number of cells along each side of
// the grid. The two differ in meaning: 8 windows with square 3 leave the ninth cell empty. row and
// col are filled only for VO_MODE_2X4, which is not a square grid.
struct Layout {
  uint32_t wnd_num, square, row, col;
};
// Marks a gap in kLayouts, so that the position of each row can stay equal to its vo_mode.
constexpr uint32_t kNoLayout = 0;
// Indexed by vo_mode; mode 5 has no layout.
constexpr Layout kLayouts[] = {
    {1, 1, 0, 0},  {2, 2, 0, 0},  {4, 2, 0, 0},  {8, 3, 0, 0},  {9, 3, 0, 0},  {kNoLayout, 0, 0, 0},
    {16, 4, 0, 0}, {25, 5, 0, 0}, {36, 6, 0, 0}, {49, 7, 0, 0}, {64, 8, 0, 0}, {8, 4, 4, 2},
};

// Doubles as the mark for "no display rectangle chosen": place_layer follows the timing when it
// finds exactly this value.
constexpr qv_rect kDefaultRect{0, 0, 1920, 1080};

bool same_rect(const qv_rect& a, const qv_rect& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

#define SAMPLE_FAILED_WITH(code) SAMPLE_PRT("failed with %#x!\n", static_cast<unsigned>(code))

// 0 for a call that succeeded; otherwise the "failed with" line of func and -1.
int32_t outcome(qv_err_code rc, const char* func, int line) {
  if (rc == 0) return 0;
  printf("[%s]-%d: failed with %#x!\n", func, line, static_cast<unsigned>(rc));
  // Pushes the line out at once, even when stdout goes to a pipe or file and is fully buffered.
  fflush(stdout);
  // The driver's own code goes only into the log; callers that pass through here see -1 for every
  // failure.
  return -1;
}
// Has to be a macro so that __func__ and __LINE__ name the function that made the call and not
// outcome itself.
#define SAMPLE_OUTCOME(rc) outcome((rc), __func__, __LINE__)

// The red line of a failing HDMI call, and its code.
#define SAMPLE_HDMI_CALL(call, name) \
  do {                               \
    qv_err_code rc_ = (call);        \
    if (rc_ != 0) {                  \
      SAMPLE_PRT_FAILED(name, rc_);  \
      return rc_;                    \
    }                                \
  } while (0)

// The display rectangle and image size of a layer at a timing, with the caller's replacements.
void place_layer(const Timing& t, const qv_rect& disp_rect, const qv_size& image_size,
                 qv_vo_video_layer_attr& layer) {
  // Starts from the full screen of the timing. Only width and height can be replaced below; the
  // origin stays at 0,0.
  layer.disp_rect = {0, 0, t.width, t.height};
  // With the default rectangle and timing 28 the layer covers 2560x1440. A caller's rectangle of
  // 1280x720 shrinks it to that size.
  if (!same_rect(disp_rect, kDefaultRect)) {
    layer.disp_rect.width = disp_rect.width;
    layer.disp_rect.height = disp_rect.height;
  }
  // Taken after the replacement above, so the image follows the caller's rectangle and is shown
  // unscaled unless an image size is given too.
  layer.image_size = {layer.disp_rect.width, layer.disp_rect.height};
  // 1920x1080 counts as "not chosen" here. With timing 28 and default settings the image therefore
  // becomes 2560x1440, not 1920x1080.
  if (image_size.width != 1920 || image_size.height != 1080) layer.image_size = image_size;
  layer.disp_frame_rate = t.frame_rate;
}

// Turns the status of the lookup into a bool; t keeps its old contents when the index is refused.
bool timing_of(uint32_t intf_sync, Timing& t) {
  return sample_comm_vo_get_width_height(intf_sync, &t.width, &t.height, &t.frame_rate) == 0;
}

}  // namespace

extern "C" {

int32_t sample_comm_vo_get_width_height(uint32_t intf_sync, uint32_t* width, uint32_t* height,
                                        uint32_t* frame_rate) {
  SAMPLE_CHECK_NULL_RETURN(width);
  SAMPLE_CHECK_NULL_RETURN(height);
  SAMPLE_CHECK_NULL_RETURN(frame_rate);
  // Valid indexes are 0 to 48. The outputs are written only after this check, so they are
  // untouched on failure.
  if (intf_sync >= std::size(kTimings)) {
    SAMPLE_PRT("vo intf_sync %d not support!\n", static_cast<int>(intf_sync));
    return -1;
  }
  *width = kTimings[intf_sync].width;
  *height = kTimings[intf_sync].height;
  *frame_rate = kTimings[intf_sync].frame_rate;
  return 0;
}

int32_t sample_comm_vo_get_wnd_info(uint32_t vo_mode, sample_vo_wnd_info* wnd) {
  SAMPLE_CHECK_NULL_RETURN(wnd);
  // Refuses modes from 12 up as well as the gap at 5, so a caller that gets 0 can count on at
  // least one window and a grid without zero sides.
  if (vo_mode >= std::size(kLayouts) || kLayouts[vo_mode].wnd_num == kNoLayout) {
    SAMPLE_PRT("vo mode %d not support!\n", static_cast<int>(vo_mode));
    return -1;
  }
  const Layout& l = kLayouts[vo_mode];
  *wnd = {vo_mode, l.wnd_num, l.square, l.row, l.col};
  return 0;
}

// Finds the cell of channel chn by counting left to right, then top to bottom. For a 1920x1080
// image in VO_MODE_9MUX each cell is 640x360, and channel 4 falls in column 1, row 1, giving the
// rectangle 640,360,640,360.
int32_t sample_comm_vo_get_chn_attr(const sample_vo_wnd_info* wnd,
                                    const qv_vo_video_layer_attr* layer, int32_t chn,
                                    qv_vo_chn_attr* attr) {
  SAMPLE_CHECK_NULL_RETURN(wnd);
  SAMPLE_CHECK_NULL_RETURN(layer);
  SAMPLE_CHECK_NULL_RETURN(attr);
  const uint32_t c = static_cast<uint32_t>(chn);
  // Two columns and four rows cannot be expressed by square, so this mode alone takes its grid
  // from row and col.
  const uint32_t cols = wnd->vo_mode == VO_MODE_2X4 ? wnd->col : wnd->square;
  const uint32_t rows = wnd->vo_mode == VO_MODE_2X4 ? wnd->row : wnd->square;
  if (cols == 0 || rows == 0) return -1;  // a layout of no windows has no rectangles
  const uint32_t w = layer->image_size.width / cols;
  const uint32_t h = layer->image_size.height / rows;
  // Clears the lowest bit, so positions and sizes come out even, in step with the halved chroma of
  // YUV 4:2:0.
  auto even = [](uint32_t v) { return v & ~1u; };
  attr->priority = 0;
  // Rounding happens after the multiplication, so errors do not add up over the rows. In
  // VO_MODE_64MUX at 1920x1080 h is 135: row 1 starts at 134, row 2 at 270, and each window is 134
  // high, which leaves two free lines between these rows.
  attr->rect = {static_cast<int32_t>(even(w * (c % cols))),
                static_cast<int32_t>(even(h * (c / cols))), even(w), even(h)};
  attr->deflicker = 0;
  return 0;
}

// Attributes go in before the device is enabled, and a failed first call skips the second. The
// single log line therefore carries the code of whichever call failed first.
int32_t sample_comm_vo_start_dev(qv_vo_dev dev, const qv_vo_pub_attr* attr) {
  SAMPLE_CHECK_NULL_RETURN(attr);
  qv_err_code rc = wz_mpi_vo_set_pub_attr(dev, attr);
  if (rc == 0) rc = wz_mpi_vo_enable(dev);
  return SAMPLE_OUTCOME(rc);
}

int32_t sample_comm_vo_stop_dev(qv_vo_dev dev) { return SAMPLE_OUTCOME(wz_mpi_vo_disable(dev)); }

// Same pattern as the device: the layer gets its attributes first and is enabled only if they were
// accepted.
int32_t sample_comm_vo_start_layer(qv_vo_layer layer, const qv_vo_video_layer_attr* attr) {
  SAMPLE_CHECK_NULL_RETURN(attr);
  qv_err_code rc = wz_mpi_vo_set_video_layer_attr(layer, attr);
  if (rc == 0) rc = wz_mpi_vo_enable_video_layer(layer);
  return SAMPLE_OUTCOME(rc);
}

int32_t sample_comm_vo_stop_layer(qv_vo_layer layer) {
  return SAMPLE_OUTCOME(wz_mpi_vo_disable_video_layer(layer));
}

// Needs a layer that already has its attributes, because the grid is cut from the image size read
// back from the driver. Channels are numbered from 0 up to the window count of the mode.
int32_t sample_comm_vo_start_chn(qv_vo_layer layer, uint32_t vo_mode) {
  sample_vo_wnd_info wnd{};
  if (sample_comm_vo_get_wnd_info(vo_mode, &wnd) != 0) return SAMPLE_OUTCOME(-1);
  qv_vo_video_layer_attr layer_attr{};
  if (qv_err_code rc = wz_mpi_vo_get_video_layer_attr(layer, &layer_attr)) {
    SAMPLE_FAILED_WITH(rc);
    // This path hands the driver's code to the caller, while the other failures of this function
    // come out as -1.
    return rc;
  }
  for (uint32_t c = 0; c < wnd.wnd_num; ++c) {
    qv_vo_chn_attr attr{};
    // The result can be ignored: sample_comm_vo_get_wnd_info has already turned away modes whose
    // grid has no cells.
    sample_comm_vo_get_chn_attr(&wnd, &layer_attr, static_cast<int32_t>(c), &attr);
    qv_err_code rc = wz_mpi_vo_set_chn_attr(layer, static_cast<qv_vo_chn>(c), &attr);
    if (rc == 0) rc = wz_mpi_vo_enable_chn(layer, static_cast<qv_vo_chn>(c));
    if (rc != 0) return SAMPLE_OUTCOME(rc);
  }
  return 0;
}

// vo_mode has to be the one used at the start, since it alone decides how many channels are
// disabled.
int32_t sample_comm_vo_stop_chn(qv_vo_layer layer, uint32_t vo_mode) {
  sample_vo_wnd_info wnd{};
  if (sample_comm_vo_get_wnd_info(vo_mode, &wnd) != 0) return SAMPLE_OUTCOME(-1);
  for (uint32_t c = 0; c < wnd.wnd_num; ++c) {
    if (qv_err_code rc = wz_mpi_vo_disable_chn(layer, static_cast<qv_vo_chn>(c))) {
      return SAMPLE_OUTCOME(rc);
    }
  }
  return 0;
}

// Settings for one full-screen window over HDMI. The rectangle and image size hold the values that
// place_layer treats as not chosen, so changing intf_sync alone is enough to move the whole
// picture to another resolution.
int32_t sample_comm_vo_get_def_config(sample_vo_config* config) {
  SAMPLE_CHECK_NULL_RETURN(config);
  *config = {};
  config->vo_dev = 0;
  config->intf_type = QV_VO_INTF_HDMI;
  config->intf_sync = QV_VO_OUTPUT_1080P60;
  config->bg_color = 0;
  config->pix_format = QV_PIXEL_FORMAT_YUV_420;
  config->disp_rect = kDefaultRect;
  config->image_size = {1920, 1080};
  config->layer_word_a = 0, config->layer_word_b = 0;
  config->layer_word_c = 3, config->layer_word_d = 0;
  config->vo_mode = VO_MODE_1MUX;
  return 0;
}

int32_t sample_comm_vo_get_def_layer_config(sample_vo_layer_config* config) {
  SAMPLE_CHECK_NULL_RETURN(config);
  // The same layer number that the picture-in-picture functions use.
  config->vo_layer = 2;
  config->intf_sync = QV_VO_OUTPUT_1080P60;
  config->disp_rect = kDefaultRect;
  config->image_size = {1920, 1080};
  config->pix_format = QV_PIXEL_FORMAT_YUV_420;
  config->layer_word_c = 3;
  config->vo_mode = VO_MODE_1MUX;
  return 0;
}

int32_t sample_comm_vo_get_def_wbc_config(sample_vo_wbc_config* config) {
  SAMPLE_CHECK_NULL_RETURN(config);
  *config = {};
  config->source_type = 0;
  // Neither value is -1, so at the start they replace mode_a and mode_b of the attribute record
  // below.
  config->wbc_e1 = 6, config->wbc_e2 = 6;
  // Negative, so sample_comm_vo_start_wbc leaves the depth alone.
  config->depth_switch = -1;
  config->wbc_id = 0;
  config->wbc_attr = {{1920, 1080}, QV_PIXEL_FORMAT_YUV_420, 30, 0, 0};
  config->wbc_src = {0, 0};
  return 0;
}

// Each stage relies on the one before it, and a failure takes down the stages already started,
// newest first, before returning. The number in vo_dev serves both as the device and as its layer.
int32_t sample_comm_vo_start_vo(const sample_vo_config* config) {
  SAMPLE_CHECK_NULL_RETURN(config);
  const qv_vo_dev dev = config->vo_dev;
  qv_vo_pub_attr pub{};
  pub.bg_color = config->bg_color;
  pub.intf_type = config->intf_type;
  pub.intf_sync = config->intf_sync;
  if (int32_t rc = sample_comm_vo_start_dev(dev, &pub)) {
    SAMPLE_PUTS("sample_comm_vo_start_dev failed!");
    return rc;
  }
  qv_vo_video_layer_attr layer{};
  Timing t{};
  if (!timing_of(config->intf_sync, t)) {
    SAMPLE_PRT_AS("sample_comm_vo_get_vo_layer_attr", "sample_comm_vo_get_width_height failed!\n");
    SAMPLE_PUTS("sample_comm_vo_start get video layer failed!");
    // The device is already running at this point, so even a refused lookup has to stop it.
    sample_comm_vo_stop_dev(dev);
    return -1;
  }
  place_layer(t, config->disp_rect, config->image_size, layer);
  layer.pixel_format = config->pix_format;
  layer.word_d = config->layer_word_d, layer.word_c = config->layer_word_c;
  layer.word_a = config->layer_word_a, layer.word_b = config->layer_word_b;
  if (int32_t rc = sample_comm_vo_start_layer(dev, &layer)) {
    SAMPLE_PUTS("sample_comm_vo_start set video layer failed!");
    sample_comm_vo_stop_dev(dev);
    return rc;
  }
  if (hdmi_rgb_output_flag == 1) {
    qv_vo_hdmi_param param{};
    // Reads the current parameters first, so that only word 0 changes and the rest go back as the
    // driver reported them. The flag is looked at just once per start; changing it later does not
    // touch a running output through this function.
    wz_mpi_vo_get_hdmi_param(dev, &param);
    param.words[0] = 19;
    wz_mpi_vo_set_hdmi_param(dev, &param);
  }
  if (int32_t rc = sample_comm_vo_start_chn(dev, config->vo_mode)) {
    SAMPLE_PUTS("sample_comm_vo_start_chn failed!");
    sample_comm_vo_stop_layer(dev);
    sample_comm_vo_stop_dev(dev);
    return rc;
  }
  // intf_type is a set of bits, so HDMI can be combined with other interfaces. Transmission begins
  // last, once device, layer and channels are up.
  if (config->intf_type & QV_VO_INTF_HDMI) sample_comm_vo_hdmi_start(config->intf_sync);
  return 0;
}

// Goes from HDMI back to the device, the reverse of the start. vo_dev, vo_mode and intf_type must
// match those used then; the first failing stage among channels, layer and device ends the
// sequence.
int32_t sample_comm_vo_stop_vo(const sample_vo_config* config) {
  SAMPLE_CHECK_NULL_RETURN(config);
  if (config->intf_type & QV_VO_INTF_HDMI) sample_comm_vo_hdmi_stop();
  if (int32_t rc = sample_comm_vo_stop_chn(config->vo_dev, config->vo_mode)) {
    SAMPLE_PUTS("sample_comm_vo_stop_vo stop chn failed!");
    return rc;
  }
  if (int32_t rc = sample_comm_vo_stop_layer(config->vo_dev)) {
    SAMPLE_PUTS("sample_comm_vo_stop_vo stop layer failed!");
    return rc;
  }
  if (int32_t rc = sample_comm_vo_stop_dev(config->vo_dev)) {
    SAMPLE_PUTS("sample_comm_vo_stop_vo stop dev failed!");
    return rc;
  }
  return 0;
}

// Adds a second layer beside the main one and starts no device, so the device has to be running
// already. Any failure after the null check also stops the device in vo_dev, which callers must
// allow for when cleaning up.
int32_t sample_comm_vo_start_pip(const sample_vo_config* config) {
  SAMPLE_CHECK_NULL_RETURN(config);
  constexpr qv_vo_layer kPip = 2;
  Timing t{};
  if (!timing_of(config->intf_sync, t)) {
    SAMPLE_PUTS("sample_comm_vo_get_width_height failed!");
    sample_comm_vo_stop_dev(config->vo_dev);
    return -1;
  }
  qv_vo_video_layer_attr layer{};
  // Half the width and half the height of the timing, at the top left: 1920x1080 gives 960x540.
  // The disp_rect and image_size of the config play no part here.
  layer.disp_rect = {0, 0, t.width >> 1, t.height >> 1};
  layer.image_size = {t.width >> 1, t.height >> 1};
  layer.disp_frame_rate = t.frame_rate;
  layer.pixel_format = config->pix_format;
  layer.word_d = config->layer_word_d, layer.word_c = config->layer_word_c;
  layer.word_a = config->layer_word_a, layer.word_b = 0;
  if (int32_t rc = sample_comm_vo_start_layer(kPip, &layer)) {
    SAMPLE_PUTS("sample_comm_vo_start video layer failed!");
    sample_comm_vo_stop_dev(config->vo_dev);
    return rc;
  }
  if (int32_t rc = sample_comm_vo_start_chn(kPip, config->vo_mode)) {
    SAMPLE_PUTS("sample_comm_vo_start_chn failed!");
    sample_comm_vo_stop_layer(kPip);
    sample_comm_vo_stop_dev(config->vo_dev);
    return rc;
  }
  return 0;
}

// Takes down layer 2 only; the device and the main layer keep running.
int32_t sample_comm_vo_stop_pip(const sample_vo_config* config) {
  SAMPLE_CHECK_NULL_RETURN(config);
  if (int32_t rc = sample_comm_vo_stop_chn(2, config->vo_mode)) {
    SAMPLE_PUTS("sample_comm_vo_stop_pip stop chn failed!");
    return rc;
  }
  if (int32_t rc = sample_comm_vo_stop_layer(2)) {
    SAMPLE_PUTS("sample_comm_vo_stop_pip stop layer failed!");
    return rc;
  }
  return 0;
}

// Works like the layer and channel part of sample_comm_vo_start_vo, but the device belongs to the
// caller: it is neither started here nor stopped after a failure.
int32_t sample_comm_vo_start_layer_chn(const sample_vo_layer_config* config) {
  SAMPLE_CHECK_NULL_RETURN(config);
  Timing t{};
  if (!timing_of(config->intf_sync, t)) {
    SAMPLE_PRT_AS("sample_comm_vo_get_layer_layer_attr",
                  "sample_comm_vo_get_width_height failed!\n");
    SAMPLE_PUTS("sample_comm_vo_start video layer failed!");
    return -1;
  }
  // Zeroed because this config has no fields for word_a and word_b, which therefore stay 0.
  qv_vo_video_layer_attr layer{};
  place_layer(t, config->disp_rect, config->image_size, layer);
  layer.pixel_format = config->pix_format;
  layer.word_d = config->layer_word_d, layer.word_c = config->layer_word_c;
  if (int32_t rc = sample_comm_vo_start_layer(config->vo_layer, &layer)) {
    SAMPLE_PUTS("sample_comm_vo_start video layer failed!");
    return rc;
  }
  if (int32_t rc = sample_comm_vo_start_chn(config->vo_layer, config->vo_mode)) {
    SAMPLE_PUTS("sample_comm_vo_start_chn failed!");
    sample_comm_vo_stop_layer(config->vo_layer);
    return rc;
  }
  return 0;
}

int32_t sample_comm_vo_stop_layer_chn(const sample_vo_layer_config* config) {
  SAMPLE_CHECK_NULL_RETURN(config);
  if (int32_t rc = sample_comm_vo_stop_chn(config->vo_layer, config->vo_mode)) {
    SAMPLE_PUTS("sample_comm_vo_stop_layer_chn stop chn failed!");
    return rc;
  }
  if (int32_t rc = sample_comm_vo_stop_layer(config->vo_layer)) {
    SAMPLE_PUTS("sample_comm_vo_stop_layer_chn stop layer failed!");
    return rc;
  }
  return 0;
}

// The config is read-only, so the attribute and source records are copied and the overrides go
// into the copies.
int32_t sample_comm_vo_start_wbc(const sample_vo_wbc_config* config) {
  SAMPLE_CHECK_NULL_RETURN(config);
  qv_vo_wbc_attr attr = config->wbc_attr;
  if (config->wbc_e1 != -1) attr.mode_a = static_cast<uint32_t>(config->wbc_e1);
  if (config->wbc_e2 != -1) attr.mode_b = static_cast<uint32_t>(config->wbc_e2);
  if (config->depth_switch >= 0) {
    // The depth is always 5 when this runs. depth_switch only decides whether to set it, so 0 and
    // 3 have the same effect.
    if (qv_err_code rc = wz_mpi_vo_set_wbc_depth(config->wbc_id, 5)) {
      SAMPLE_PRT_AS("sample_comm_vo_start_wbc", "failed with %#x!\n", static_cast<unsigned>(rc));
      return rc;
    }
  }
  qv_vo_wbc_src src = config->wbc_src;
  // source_type wins over whatever type the caller put into wbc_src.
  src.type = config->source_type;
  // Source, then attributes, then enable, each skipped once an earlier one has failed, so
  // write-back never starts half configured.
  qv_err_code rc = wz_mpi_vo_set_wbc_src(config->wbc_id, &src);
  if (rc == 0) rc = wz_mpi_vo_set_wbc_attr(config->wbc_id, &attr);
  if (rc == 0) rc = wz_mpi_vo_enable_wbc(config->wbc_id);
  if (rc != 0) {
    SAMPLE_PRT_AS("sample_private_vo_start_wbc", "failed with %#x!\n", static_cast<unsigned>(rc));
    return -1;
  }
  return 0;
}

int32_t sample_comm_vo_stop_wbc(const sample_vo_wbc_config* config) {
  SAMPLE_CHECK_NULL_RETURN(config);
  if (qv_err_code rc = wz_mpi_vo_disable_wbc(config->wbc_id)) {
    SAMPLE_PRT_AS("sample_private_vo_stop_wbc", "failed with %#x!\n", static_cast<unsigned>(rc));
    return -1;
  }
  return 0;
}

// The sequence is fixed: initialise, open, set the attributes, start. The first call that fails
// ends it and its code is returned unchanged.
int32_t sample_comm_vo_hdmi_start(uint32_t intf_sync) {
  const qv_hdmi_video_format format = hdmi_format_of(intf_sync);
  SAMPLE_HDMI_CALL(wz_mpi_hdmi_init(), "wz_mpi_hdmi_init");
  SAMPLE_HDMI_CALL(wz_mpi_hdmi_open(0), "wz_mpi_hdmi_open");
  qv_hdmi_attr attr{};
  // Read before writing, so that everything except the video format keeps the value the driver
  // reports.
  SAMPLE_HDMI_CALL(wz_mpi_hdmi_get_attr(0, &attr), "wz_mpi_hdmi_get_attr");
  attr.video_format = format;
  SAMPLE_HDMI_CALL(wz_mpi_hdmi_set_attr(0, &attr), "wz_mpi_hdmi_set_attr");
  SAMPLE_HDMI_CALL(wz_mpi_hdmi_start(0), "wz_mpi_hdmi_start");
  return 0;
}

// Undoes sample_comm_vo_hdmi_start in reverse order, with the same rule of returning the first
// failing code.
int32_t sample_comm_vo_hdmi_stop(void) {
  SAMPLE_HDMI_CALL(wz_mpi_hdmi_stop(0), "wz_mpi_hdmi_stop");
  SAMPLE_HDMI_CALL(wz_mpi_hdmi_close(0), "wz_mpi_hdmi_close");
  SAMPLE_HDMI_CALL(wz_mpi_hdmi_deinit(), "wz_mpi_hdmi_deinit");
  return 0;
}

int32_t sample_comm_vo_set_hdmi_rgb_mode(int32_t rgb) {
  // Any value other than 0 is stored as 1, because sample_comm_vo_start_vo compares the flag with
  // exactly 1. The return value is the stored flag, not a status.
  hdmi_rgb_output_flag = rgb != 0 ? 1 : 0;
  return hdmi_rgb_output_flag;
}

int32_t sample_comm_vo_bt1120_start(const void*) { return 0; }

// Moves a channel of layer 0 and sets its priority. quad 0 means the full 1920x1200 screen and
// other values mean the channel's quadrant. The attributes are read first so that the remaining
// fields are kept.
int32_t vo_chn_switch(qv_vo_chn chn, uint32_t priority, uint32_t quad) {
  qv_vo_chn_attr attr{};
  qv_err_code rc = wz_mpi_vo_get_chn_attr(0, chn, &attr);
  if (rc != 0) {
    SAMPLE_FAILED_WITH(rc);
    return rc;
  }
  // Quadrants of a 1920x1200 screen; channels 2 and 4 share the lower left one.
  constexpr qv_rect kQuadrants[] = {{0, 0, 960, 600},
                                    {960, 0, 960, 600},
                                    {0, 600, 960, 600},
                                    {960, 600, 960, 600},
                                    {0, 600, 960, 600}};
  if (quad == 0) {
    attr.rect = {0, 0, 1920, 1200};
  } else if (chn >= 0 && chn < 5) {
    attr.rect = kQuadrants[chn];
    // quad 2 puts either of the two channels that share a quadrant into a 200x300 window at the
    // top left instead.
    if (quad == 2 && (chn == 2 || chn == 4)) attr.rect = {0, 0, 200, 300};
  }
  attr.priority = priority;
  rc = wz_mpi_vo_set_chn_attr(0, chn, &attr);
  if (rc != 0) SAMPLE_FAILED_WITH(rc);
  return rc;
}

int32_t sample_vo_chn_switch(int32_t scenario) {
  struct Step {
    qv_vo_chn chn;
    uint32_t priority, quad;
  };
  // The empty first row lets scenario numbers 1 to 7 serve directly as indexes. In scenario 6
  // channel 2 gets priority 1 and channel 4 gets 0, and scenario 7 turns that round for their
  // shared quadrant.
  static const std::vector<Step> kScenarios[] = {
      {},
      {{0, 2, 0}},
      {{1, 2, 0}, {0, 0, 1}},
      {{3, 4, 0}, {1, 0, 1}},
      {{3, 0, 0}, {2, 3, 0}},
      {{4, 5, 0}, {3, 0, 1}},
      {{4, 0, 1}, {3, 1, 1}, {0, 1, 1}, {1, 1, 1}, {2, 1, 1}},
      {{0, 1, 1}, {1, 1, 1}, {2, 0, 1}, {4, 1, 1}, {3, 1, 1}},
  };
  int32_t rc = 0;
  // Every scenario starts from the same state, all five channels in their quadrants at priority 0,
  // so its steps list only the differences. Scenario 0 or an unknown number stops after this
  // reset.
  for (qv_vo_chn c = 0; c < 5; ++c) rc = vo_chn_switch(c, 0, 1);
  if (scenario < 1 || scenario >= static_cast<int32_t>(std::size(kScenarios))) return rc;
  for (const Step& s : kScenarios[scenario]) rc = vo_chn_switch(s.chn, s.priority, s.quad);
  return rc;
}

}  // extern "C"
