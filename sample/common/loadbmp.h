/* The bitmap loader: uncompressed BMP files into memory surfaces of small pixel formats.
 * A BMP file is outside input: every size in it is checked against the file's length and the
 * destination's capacity before a pixel is read or written. */
#ifndef LOADBMP_H
#define LOADBMP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  OSD_COLOR_FMT_RGB444 = 0,
  OSD_COLOR_FMT_RGB4444 = 1,
  OSD_COLOR_FMT_RGB555 = 2,
  OSD_COLOR_FMT_RGB565 = 3,
  OSD_COLOR_FMT_RGB1555 = 4,
  OSD_COLOR_FMT_RGB888 = 6,
  OSD_COLOR_FMT_RGB8888 = 7,
  OSD_COLOR_FMT_CLUT2 = 8,
  OSD_COLOR_FMT_CLUT4 = 9,
  OSD_COLOR_FMT_BUTT = 10,
} osd_color_format;

/* Component widths in bits, in this order. */
typedef struct {
  uint8_t a_len;
  uint8_t r_len;
  uint8_t g_len;
  uint8_t b_len;
} osd_comp_info;

extern const osd_comp_info g_osd_comp_info[OSD_COLOR_FMT_BUTT];

/* A loaded picture in caller memory of capacity bytes. */
typedef struct {
  uint32_t width;
  uint32_t height;
  uint32_t stride;
  uint8_t* rgb_buffer;
  size_t capacity;
} osd_logo;

typedef struct {
  osd_color_format color_format;
  uint16_t height;
  uint16_t width;
  uint16_t stride;
} osd_surface;

typedef struct {
  uint32_t width;
  uint32_t height;
  uint32_t stride;
} canvas_size_info;

/* The file header after the "BM" signature. */
typedef struct {
  uint32_t file_size;
  uint32_t reserved;
  uint32_t bf_off_bits;
} osd_bitmap_file_header;

typedef struct {
  uint32_t size;
  int32_t bi_width;
  int32_t bi_height;
  uint16_t planes;
  uint16_t bi_bit_count;
  uint32_t bi_compression;
  uint32_t image_size;
  int32_t x_pels_per_meter;
  int32_t y_pels_per_meter;
  uint32_t clr_used;
  uint32_t clr_important;
} bmp_header;

typedef struct {
  uint8_t blue;
  uint8_t green;
  uint8_t red;
  uint8_t reserved;
} osd_rgb_quad;

typedef struct {
  bmp_header bmp_header;
  osd_rgb_quad bmi_colors[1];
} bmp_info;

int get_bmp_info(const char* filename, osd_bitmap_file_header* file_header, bmp_info* info);
const char* get_ext_name(const char* filename);

int load_image(const char* filename, osd_logo* logo);
int load_image_ex(const char* filename, osd_logo* logo, osd_color_format format);
int load_canvas_ex(const char* filename, osd_logo* logo, osd_color_format format);

/* The picture as the file has it: 16-bit pixels in 2 bytes, 24- and 32-bit ones in 4 (byte 3 set
 * to 128); a stride of 0 is set from the width. */
int load_bmp(const char* filename, osd_logo* logo);
/* The picture in the format, with the format's stride. */
int load_bmp_ex(const char* filename, osd_logo* logo, osd_color_format format);
/* The picture drawn into a canvas, whose size and stride the logo describes. */
int load_bmp_canvas(const char* filename, osd_logo* logo, osd_color_format format);

/* The 16-bit pixel of a 24-bit one in the format of these component widths. */
uint16_t osd_make_color_u16(uint8_t blue, uint8_t green, uint8_t red, osd_comp_info comp);

int load_bit_map_to_surface(const char* filename, const osd_surface* surface, uint8_t* virt,
                            size_t capacity);
int create_surface_by_bit_map(const char* filename, osd_surface* surface, uint8_t* virt,
                              size_t capacity);
int create_surface_by_canvas(const char* filename, osd_surface* surface, uint8_t* virt,
                             const canvas_size_info* canvas);

#ifdef __cplusplus
}

static_assert(sizeof(osd_bitmap_file_header) == 12);
static_assert(sizeof(bmp_header) == 40);
static_assert(sizeof(bmp_info) == 44);
static_assert(sizeof(osd_comp_info) == 4);
#endif

#endif
