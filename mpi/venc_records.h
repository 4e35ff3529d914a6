// Kernel records and command words of "/dev/venc", shared by the encoder module and the
// simulated encoder driver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mpi/ioc.h"
#include "qv_venc.h"

namespace mpi {

// This is the type byte of every command word below: 'E' is 0x45, so it shows up as the third and
// fourth hex digits from the right, as in 0x40744500. Changing it alters every word at once and
// fails the static_asserts.
constexpr char kVencType = 'E';

// Every packet in the stream buffer starts with a header that the caller never sees.
constexpr uint32_t kVencPackHeaderLen = 64;
// The header length depends on the payload type alone, so code that steps over a header, or back
// to it, has to use the same payload type both ways. Mixing the two lengths puts an address 64
// bytes off.
constexpr uint32_t kVencPackHeaderLenWide = 128;
constexpr uint32_t kVencPayloadWideHeader = 1006;

// One payload type, 1006, gets 128 bytes and every other value gets 64, including values that name
// no codec. The function does not validate its argument, so a caller that must reject unknown
// types has to do so itself.
constexpr uint32_t venc_pack_header_len(uint32_t payload_type) {
  return payload_type == kVencPayloadWideHeader ? kVencPackHeaderLenWide : kVencPackHeaderLen;
}

// The answer record of buf_info, filled by the driver and only read by the caller. Its fields have
// fixed widths, with the kernel address held as a 64-bit integer instead of a pointer, so the
// record stays at 32 bytes whatever the caller's pointer size.
struct venc_kernel_buf_info {
  uint32_t phys_addr;
  // Fills the gap after the 4-byte address so that kernel_addr starts at offset 8. Without it a
  // compiler that aligns 64-bit integers to 8 would pad silently, and one that aligns them to 4
  // would move the field.
  uint32_t reserved;
  uint64_t kernel_addr;
  uint32_t size;
  uint32_t payload_type;
  uint32_t needs_mapping;
  uint32_t buf_id;
};

// The caller's stream record with an 8-byte prefix: 8 + 456 = 464 bytes. Only get_stream uses this
// form; release_stream sends the bare qv_venc_stream, so passing this record there would shift
// every field by 8.
struct venc_kernel_stream {
  int32_t milli_sec;
  uint32_t reserved;
  qv_venc_stream stream;
};

struct venc_kernel_chn_status {
  uint32_t payload_type;
  uint32_t reserved;
  // The status is carried as 96 raw bytes behind the payload type, so this record gives them no
  // field layout. With the two leading words the record comes to 104 bytes, the 0x68 in
  // query_status.
  uint8_t status[96];
};

// The one record here that holds a raw pointer of its own, so its size follows the build: 8 bytes
// with 32-bit pointers, 16 with 64-bit ones. The insert_user_data word changes with it, which is
// why both of its checks sit behind the pointer-width test.
struct venc_kernel_user_data {
  const uint8_t* data;
  uint32_t len;
};

// The record of both send-frame commands. The side data arrives in the driver's order, which is
// not the order of qv_venc_user_frame_info.
struct venc_kernel_frame {
  // The four bytes here and the reserved word after them put the frame at offset 8. Both
  // send-frame commands use this same prefix.
  int32_t milli_sec;
  uint32_t reserved0;
  qv_video_frame_info frame;
  uint32_t fixed[5];  // always {0, 0, 51, 0, 51}
  // From here on come the side data, four bytes each, at offsets 212 to 240. Since the order
  // differs from the caller's struct, they must be copied field by field; a block copy would
  // compile and put values in the wrong places.
  uint32_t flag;
  uint32_t qpmap_valid;
  uint32_t qpmap_phys_addr;
  uint32_t blk_qp;
  uint32_t skip_weight_valid;
  uint32_t skip_weight_phys_addr;
  uint32_t roimap_valid;
  uint32_t roimap_phys_addr;
  // Brings the record from 244 to 248 bytes, a multiple of 8. The total is part of both send-frame
  // command words (0xF8), so dropping this word could change the commands themselves.
  uint32_t reserved1;
};

// The values for venc_kernel_frame::fixed. A built-in array cannot be assigned as a whole, so a
// sender copies the five elements one by one or with a memory copy.
constexpr uint32_t kVencFrameFixed[5] = {0, 0, 51, 0, 51};
// What the plain send-frame call puts where the extended one puts the caller's side data.
constexpr uint32_t kVencPlainFlag = 1;
constexpr uint32_t kVencPlainBlkQp = 51;

// A size check alone would miss two fields that trade places, so the offsets are pinned as well.
// The frame runs from 8 to 192, which also ties qv_video_frame_info to 184 bytes: if that public
// struct grows, the build stops here instead of sending shifted side data.
static_assert(sizeof(venc_kernel_frame) == 248);
static_assert(offsetof(venc_kernel_frame, frame) == 8);
static_assert(offsetof(venc_kernel_frame, fixed) == 192);
static_assert(offsetof(venc_kernel_frame, flag) == 212);
static_assert(offsetof(venc_kernel_frame, blk_qp) == 224);
static_assert(offsetof(venc_kernel_frame, roimap_phys_addr) == 240);

// These checks apply at every pointer width, so the public stream struct inside venc_kernel_stream
// must have the same size in 32-bit and 64-bit builds.
static_assert(sizeof(venc_kernel_buf_info) == 32);
static_assert(sizeof(venc_kernel_stream) == 464);
static_assert(sizeof(venc_kernel_chn_status) == 104);
#if UINTPTR_MAX == 0xFFFFFFFF
static_assert(sizeof(venc_kernel_user_data) == 8);
#endif

// The encoder node's commands.
namespace venc_cmd {
// Each word packs direction, record size, type and number. For create, a write of a 116-byte
// record gives 0x4074, then 0x45 and number 0, hence 0x40744500. The size is taken from the record
// type, so editing a public struct silently makes a different command unless the checks below
// catch it.
constexpr uint32_t create = ioc_w<qv_venc_chn_attr>(kVencType, 0);
constexpr uint32_t destroy = ioc_none(kVencType, 1);
constexpr uint32_t start = ioc_w<qv_venc_recv_pic_param>(kVencType, 2);
constexpr uint32_t stop = ioc_none(kVencType, 3);
constexpr uint32_t reset = ioc_none(kVencType, 4);
// The read-write direction sends the record into the driver and back out, so it should be fully
// initialised before the call. query_status and buf_info only bring a record back.
constexpr uint32_t get_stream = ioc_rw<venc_kernel_stream>(kVencType, 7);
constexpr uint32_t release_stream = ioc_w<qv_venc_stream>(kVencType, 8);
constexpr uint32_t query_status = ioc_r<venc_kernel_chn_status>(kVencType, 9);
constexpr uint32_t buf_info = ioc_r<venc_kernel_buf_info>(kVencType, 10);
constexpr uint32_t request_idr = ioc_w<int32_t>(kVencType, 11);
constexpr uint32_t insert_user_data = ioc_w<venc_kernel_user_data>(kVencType, 12);
constexpr uint32_t bind = ioc_w<uint32_t>(kVencType, 13);
constexpr uint32_t get_chn_attr = ioc_rw<qv_venc_chn_attr>(kVencType, 30);
constexpr uint32_t set_chn_attr = ioc_w<qv_venc_chn_attr>(kVencType, 31);
constexpr uint32_t get_rc_param = ioc_rw<qv_venc_rc_param>(kVencType, 69);
constexpr uint32_t set_rc_param = ioc_w<qv_venc_rc_param>(kVencType, 70);

// Like the parameter table further down, these getters sit one number below their setters, for
// example 14 and 15. They are listed by hand, and a new command must avoid the numbers in both
// places.
constexpr uint32_t get_roi_attr = ioc_rw<qv_venc_roi_attr>(kVencType, 14);
constexpr uint32_t set_roi_attr = ioc_w<qv_venc_roi_attr>(kVencType, 15);
constexpr uint32_t get_roi_attr_ex = ioc_rw<qv_venc_roi_attr_ex>(kVencType, 16);
constexpr uint32_t set_roi_attr_ex = ioc_w<qv_venc_roi_attr_ex>(kVencType, 17);
constexpr uint32_t send_frame = ioc_w<venc_kernel_frame>(kVencType, 21);
// Same record and size as send_frame; only the number differs, 22 against 21. The driver can
// therefore tell a plain send from an extended one by the command alone, not by the record's
// length.
constexpr uint32_t send_frame_ex = ioc_w<venc_kernel_frame>(kVencType, 22);
constexpr uint32_t get_mod_param = ioc_rw<qv_venc_mod_param>(kVencType, 36);
constexpr uint32_t set_mod_param = ioc_w<qv_venc_mod_param>(kVencType, 37);
constexpr uint32_t get_sse_rgn = ioc_rw<qv_venc_sse_rgn>(kVencType, 38);
constexpr uint32_t set_sse_rgn = ioc_w<qv_venc_sse_rgn>(kVencType, 39);
constexpr uint32_t get_jpeg_roi_attr = ioc_rw<qv_venc_jpeg_roi_attr>(kVencType, 105);
constexpr uint32_t set_jpeg_roi_attr = ioc_w<qv_venc_jpeg_roi_attr>(kVencType, 106);

// The expected words are written as literals so that they do not move with the structs. A failure
// means the binary interface has changed: look for the struct or direction that changed before
// touching the literal.
static_assert(create == 0x40744500);
static_assert(destroy == 0x00004501);
static_assert(start == 0x40044502);
static_assert(get_stream == 0xC1D04507);
static_assert(release_stream == 0x41C84508);
static_assert(query_status == 0x80684509);
static_assert(buf_info == 0x8020450A);
static_assert(request_idr == 0x4004450B);
static_assert(bind == 0x4004450D);
static_assert(get_chn_attr == 0xC074451E);
static_assert(set_chn_attr == 0x4074451F);
static_assert(get_rc_param == 0xC1104545);
static_assert(set_rc_param == 0x41104546);
static_assert(get_roi_attr == 0xC020450E);
static_assert(set_roi_attr == 0x4020450F);
static_assert(get_roi_attr_ex == 0xC0584510);
static_assert(set_roi_attr_ex == 0x40584511);
static_assert(send_frame == 0x40F84515);
static_assert(send_frame_ex == 0x40F84516);
static_assert(get_mod_param == 0xC01C4524);
static_assert(set_mod_param == 0x401C4525);
static_assert(get_sse_rgn == 0xC0184526);
static_assert(set_sse_rgn == 0x40184527);
static_assert(get_jpeg_roi_attr == 0xC01C4569);
static_assert(set_jpeg_roi_attr == 0x401C456A);
#if UINTPTR_MAX == 0xFFFFFFFF
// Holds for the 8-byte record of a 32-bit build only. With 64-bit pointers the size part becomes
// 0x10, and so does the word's second byte.
static_assert(insert_user_data == 0x4008450C);
#endif
}  // namespace venc_cmd

// The one-command parameter calls of the encoder. Each row makes one public function with its
// alias, one command handler of the simulated driver and one case of the wire test:
//   X(function, role, number, direction, record, kind, command word)
// role: set, get (answers what the setter with the next number stored) or call (stands alone);
// kind: record (the caller's record itself), value (a signed word sent as a one-word record) or
// none (no record). The command word is written out so that a record of the wrong size fails
// to compile.
// clang-format off
#define VENC_PARAM_CALLS(X)                                                                        \
  X(venc_set_roi_bg_frame_rate, set, 25, w, qv_venc_roi_bg_frame_rate, record, 0x40084519)        \
  X(venc_get_roi_bg_frame_rate, get, 24, r, qv_venc_roi_bg_frame_rate, record, 0x80084518)        \
  X(venc_set_h264_intra_pred, set, 74, w, qv_venc_h264_intra_pred, record, 0x4004454A)            \
  X(venc_get_h264_intra_pred, get, 73, r, qv_venc_h264_intra_pred, record, 0x80044549)            \
  X(venc_set_h264_trans, set, 76, w, qv_venc_h264_trans, record, 0x4090454C)                      \
  X(venc_get_h264_trans, get, 75, r, qv_venc_h264_trans, record, 0x8090454B)                      \
  X(venc_set_h264_entropy, set, 78, w, qv_venc_h264_entropy, record, 0x4010454E)                  \
  X(venc_get_h264_entropy, get, 77, r, qv_venc_h264_entropy, record, 0x8010454D)                  \
  X(venc_set_h264_dblk, set, 80, w, qv_venc_h264_dblk, record, 0x400C4550)                        \
  X(venc_get_h264_dblk, get, 79, r, qv_venc_h264_dblk, record, 0x800C454F)                        \
  X(venc_set_h264_vui, set, 82, w, qv_venc_h264_vui, record, 0x401C4552)                          \
  X(venc_get_h264_vui, get, 81, r, qv_venc_h264_vui, record, 0x801C4551)                          \
  X(venc_set_h264_poc, set, 84, w, qv_venc_h264_poc, record, 0x40044554)                          \
  X(venc_get_h264_poc, get, 83, r, qv_venc_h264_poc, record, 0x80044553)                          \
  X(venc_set_h265_vui, set, 94, w, qv_venc_h265_vui, record, 0x4020455E)                          \
  X(venc_get_h265_vui, get, 93, r, qv_venc_h265_vui, record, 0x8020455D)                          \
  X(venc_set_jpeg_param, set, 98, w, qv_venc_jpeg_param, record, 0x40CC4562)                      \
  X(venc_get_jpeg_param, get, 97, r, qv_venc_jpeg_param, record, 0x80CC4561)                      \
  X(venc_set_mjpeg_param, set, 100, w, qv_venc_mjpeg_param, record, 0x40C84564)                   \
  X(venc_get_mjpeg_param, get, 99, r, qv_venc_mjpeg_param, record, 0x80C84563)                    \
  X(venc_set_ref_param, set, 19, w, qv_venc_ref_param, record, 0x400C4513)                        \
  X(venc_get_ref_param, get, 18, r, qv_venc_ref_param, record, 0x800C4512)                        \
  X(venc_set_jpeg_dering_level, set, 102, w, int32_t, value, 0x40044566)                          \
  X(venc_get_jpeg_dering_level, get, 101, r, int32_t, record, 0x80044565)                         \
  X(venc_set_jpeg_enc_mode, set, 104, w, int32_t, value, 0x40044568)                              \
  X(venc_get_jpeg_enc_mode, get, 103, r, int32_t, record, 0x80044567)                             \
  X(venc_set_h265_pu, set, 86, w, qv_venc_h265_pu, record, 0x40084556)                            \
  X(venc_get_h265_pu, get, 85, r, qv_venc_h265_pu, record, 0x80084555)                            \
  X(venc_set_h265_trans, set, 88, w, qv_venc_h265_trans, record, 0x42DC4558)                      \
  X(venc_get_h265_trans, get, 87, r, qv_venc_h265_trans, record, 0x82DC4557)                      \
  X(venc_set_h265_entropy, set, 90, w, qv_venc_h265_entropy, record, 0x4004455A)                  \
  X(venc_get_h265_entropy, get, 89, r, qv_venc_h265_entropy, record, 0x80044559)                  \
  X(venc_set_h265_dblk, set, 92, w, qv_venc_h265_dblk, record, 0x4014455C)                        \
  X(venc_get_h265_dblk, get, 91, r, qv_venc_h265_dblk, record, 0x8014455B)                        \
  X(venc_set_h265_sao, set, 96, w, qv_venc_h265_sao, record, 0x40084560)                          \
  X(venc_get_h265_sao, get, 95, r, qv_venc_h265_sao, record, 0x8008455F)                          \
  X(venc_set_frame_lost_strategy, set, 27, w, qv_venc_frame_lost_strategy, record, 0x4010451B)    \
  X(venc_get_frame_lost_strategy, get, 26, r, qv_venc_frame_lost_strategy, record, 0x8010451A)    \
  X(venc_set_super_frame_strategy, set, 29, w, qv_venc_super_frame_strategy, record, 0x4014451D)  \
  X(venc_get_super_frame_strategy, get, 28, r, qv_venc_super_frame_strategy, record, 0x8014451C)  \
  X(venc_set_intra_refresh, set, 35, w, qv_venc_intra_refresh, record, 0x40104523)                \
  X(venc_get_intra_refresh, get, 34, rw, qv_venc_intra_refresh, record, 0xC0104522)               \
  X(venc_set_scene_mode, set, 41, w, int32_t, value, 0x40044529)                                  \
  X(venc_get_scene_mode, get, 40, r, int32_t, record, 0x80044528)                                 \
  X(venc_set_chn_param, set, 43, w, qv_venc_chn_param, record, 0x402C452B)                        \
  X(venc_get_chn_param, get, 42, rw, qv_venc_chn_param, record, 0xC02C452A)                       \
  X(venc_set_fg_protect, set, 45, w, qv_venc_fg_protect, record, 0x4090452D)                      \
  X(venc_get_fg_protect, get, 44, rw, qv_venc_fg_protect, record, 0xC090452C)                     \
  X(venc_set_debreath_effect, set, 47, w, qv_venc_debreath_effect, record, 0x400C452F)            \
  X(venc_get_debreath_effect, get, 46, r, qv_venc_debreath_effect, record, 0x800C452E)            \
  X(venc_set_cu_pred, set, 49, w, qv_venc_cu_pred, record, 0x40244531)                            \
  X(venc_get_cu_pred, get, 48, rw, qv_venc_cu_pred, record, 0xC0244530)                           \
  X(venc_set_skip_bias, set, 51, w, qv_venc_skip_bias, record, 0x40144533)                        \
  X(venc_get_skip_bias, get, 50, rw, qv_venc_skip_bias, record, 0xC0144532)                       \
  X(venc_set_hierarchical_qp, set, 53, w, qv_venc_hierarchical_qp, record, 0x40244535)            \
  X(venc_get_hierarchical_qp, get, 52, rw, qv_venc_hierarchical_qp, record, 0xC0244534)           \
  X(venc_set_rc_adv_param, set, 72, w, qv_venc_rc_adv_param, record, 0x40044548)                  \
  X(venc_get_rc_adv_param, get, 71, r, qv_venc_rc_adv_param, record, 0x80044547)                  \
  X(venc_set_slice_split, set, 55, w, qv_venc_slice_split, record, 0x40104537)                    \
  X(venc_get_slice_split, get, 54, r, qv_venc_slice_split, record, 0x80104536)                    \
  X(venc_set_param_set_id, set, 61, w, qv_venc_param_set_id, record, 0x4004453D)                  \
  X(venc_get_param_set_id, get, 60, r, qv_venc_param_set_id, record, 0x8004453C)                  \
  X(venc_set_search_window, set, 63, w, qv_venc_search_window, record, 0x400C453F)                \
  X(venc_get_search_window, get, 62, r, qv_venc_search_window, record, 0x800C453E)                \
  X(venc_set_svc_param, set, 68, w, qv_venc_svc_param, record, 0x401C4544)                        \
  X(venc_get_svc_param, get, 67, r, qv_venc_svc_param, record, 0x801C4543)                        \
  X(venc_set_deblur, set, 57, rw, qv_venc_deblur, record, 0xC0084539)                             \
  X(venc_get_deblur, get, 56, rw, qv_venc_deblur, record, 0xC0084538)                             \
  X(venc_set_md, set, 59, rw, qv_venc_md, record, 0xC048453B)                                     \
  X(venc_get_md, get, 58, rw, qv_venc_md, record, 0xC048453A)                                     \
  X(venc_enable_idr, call, 20, w, int32_t, value, 0x40044514)                                     \
  X(venc_enable_svc, call, 64, w, int32_t, value, 0x40044540)                                     \
  X(venc_send_svc_region, call, 65, w, qv_venc_svc_region, record, 0x42984541)                    \
  X(venc_attach_vb_pool, call, 32, w, qv_venc_chn_pool, record, 0x40084520)                       \
  X(venc_detach_vb_pool, call, 33, none, void, none, 0x00004521)
// clang-format on

enum class VencParamRole { set, get, call };
// The kind decides how the argument is passed, not how large the record is. An int32_t setter is a
// value, while its getter is a record because the answer needs somewhere to be stored; both carry
// four bytes.
enum class VencParamKind { record, value, none };

// Gives the table one way to ask for a record's size, whether or not a row has a record.
template <class Record>
inline constexpr uint32_t venc_record_size = sizeof(Record);
// sizeof(void) is not valid C++, so a row without a record needs this specialisation. It makes the
// size part zero, as in 0x00004521 for venc_detach_vb_pool, and it must come before the table is
// expanded below.
template <>
inline constexpr uint32_t venc_record_size<void> = 0;

// The getter of a parameter is numbered one below its setter, and the driver keeps the
// parameter under the setter's number.
constexpr uint32_t venc_param_key(VencParamRole role, uint32_t nr) {
  // Getter 73 and setter 74 both give key 74, so a get finds what the last set stored. Calls keep
  // their own number, and none of them equals a setter's number in the table. A new pair numbered
  // in any other way would read the wrong slot.
  return role == VencParamRole::get ? nr + 1 : nr;
}

// Rebuilds each word from the row's direction, number and record and compares it with the literal.
// For venc_set_h264_intra_pred, a write of 4 bytes with number 74 (0x4A) gives 0x4004454A. The
// function name is the error message, so a failing row identifies itself. Role and kind are not
// checked here, nor are fields reordered within an unchanged size.
#define VENC_PARAM_CHECK_WORD(name, role, nr, dir, Record, kind, word) \
  static_assert(ioc(Dir::dir, kVencType, nr, venc_record_size<Record>) == (word), #name);
// Expanding the table here checks every row in each source file that includes this header, before
// any use of the table can produce a function or handler from a bad row.
VENC_PARAM_CALLS(VENC_PARAM_CHECK_WORD)
#undef VENC_PARAM_CHECK_WORD

}  // namespace mpi
