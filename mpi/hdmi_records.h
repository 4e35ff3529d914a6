// Records of "/dev/hdmi" and its command words. Every record is plain 32-bit words and bytes,
// so its size is the same on every build.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mpi/ioc.h"
#include "qv_hdmi.h"

namespace mpi::hdmi {

// Defines the memory layouts exchanged with the HDMI device and builds a command word from each
// layout's type, the type letter and a command number. The record size is part of the word, so
// changing a record also changes its command. The assertions pin sizes, offsets and finished words
// at compile time, so a drifting layout stops the build. The offsets at the end index into the raw
// capability record.
constexpr char kType = 'Q';

struct IdRecord {
  uint32_t id;
};
struct OpenRecord {
  uint32_t id;
  uint32_t open_word;
};
struct EventRecord {
  uint32_t id;
  uint32_t event;
};
struct StatusRecord {
  uint32_t id;
  uint32_t connected;
  uint32_t status_word;
  uint8_t unread[16];
};
struct AvmuteRecord {
  uint32_t id;
  uint32_t avmute;
};
struct ModParamRecord {
  uint32_t id;
  // Embeds a type from qv_hdmi.h, so a size change there would alter the set and get command
  // words; the size assertion of 12 leaves 8 bytes for it.
  qv_hdmi_mod_param param;
};
struct HwSpecRecord {
  uint32_t id;
  qv_hdmi_hw_spec hw;
};
constexpr uint32_t kEdidBytes = 512;
struct EdidRecord {
  uint32_t id;
  uint8_t valid;
  // Fills bytes 5 to 7, which keeps length on a 4-byte boundary at offset 8.
  uint8_t unread[3];
  uint32_t length;
  uint8_t edid[kEdidBytes];
};
// Numbers in field names are byte offsets: zero_24 covers bytes 24 to 31, so deep_color lands at
// 32. Note that second_flag, at 68, comes before first_flag, at 72.
struct AttrRecord {
  uint32_t id;
  uint32_t hdmi_enable;
  uint32_t const_word_8;  // always 1
  uint32_t video_format;
  uint32_t timing;  // the driver's number of the format
  uint32_t pixel_clk;
  uint32_t zero_24[2];
  uint32_t deep_color;
  uint32_t zero_36;
  uint32_t audio_enable;
  uint32_t sample_rate;  // Hz
  uint32_t bit_depth;    // bits
  uint32_t const_word_52;
  uint32_t const_word_56;
  uint32_t zero_60[2];
  uint32_t second_flag;
  uint32_t first_flag;
};
struct InfoframeRecord {
  uint32_t id;
  uint32_t type;
  uint8_t body[84];
};
// Driver infoframe types.
constexpr uint32_t kInfoframeVendor = 0x81, kInfoframeAvi = 0x82, kInfoframeAudio = 0x84;
constexpr uint32_t kCapabilityBytes = 4084;
// Read by offset: the driver's own layout, which the conversion walks field by field.
struct CapabilityRecord {
  // A byte array has alignment 1, so a word in it should be copied out rather than read through a
  // cast pointer.
  uint8_t bytes[kCapabilityBytes];
};

static_assert(sizeof(StatusRecord) == 28);
static_assert(sizeof(ModParamRecord) == 12);
static_assert(sizeof(HwSpecRecord) == 100);
static_assert(sizeof(EdidRecord) == 524);
static_assert(sizeof(AttrRecord) == 76 && offsetof(AttrRecord, deep_color) == 32);
static_assert(offsetof(AttrRecord, sample_rate) == 44 && offsetof(AttrRecord, first_flag) == 72);
static_assert(sizeof(InfoframeRecord) == 92);
static_assert(sizeof(qv_hdmi_detail_timing) == 68);

// Worked example: the 8-byte OpenRecord, type 'Q' (0x51) and number 3 give 0xC0085103, with the
// size in bits 16 to 29 and both direction bits on top. The numbers below have gaps, such as 11,
// 12 and 17, so they can't be derived by counting.
constexpr uint32_t kOpen = ioc_rw<OpenRecord>(kType, 3);
constexpr uint32_t kClose = ioc_rw<IdRecord>(kType, 4);
constexpr uint32_t kStart = ioc_rw<IdRecord>(kType, 5);
constexpr uint32_t kStop = ioc_rw<IdRecord>(kType, 6);
constexpr uint32_t kGetCapability = ioc_rw<CapabilityRecord>(kType, 7);
constexpr uint32_t kPollEvent = ioc_rw<EventRecord>(kType, 8);
constexpr uint32_t kGetAttr = ioc_rw<AttrRecord>(kType, 9);
constexpr uint32_t kSetAttr = ioc_rw<AttrRecord>(kType, 10);
constexpr uint32_t kGetInfoframe = ioc_rw<InfoframeRecord>(kType, 13);
constexpr uint32_t kSetInfoframe = ioc_rw<InfoframeRecord>(kType, 14);
constexpr uint32_t kSetAvmute = ioc_rw<AvmuteRecord>(kType, 15);
constexpr uint32_t kForceGetEdid = ioc_rw<EdidRecord>(kType, 16);
constexpr uint32_t kGetStatus = ioc_rw<StatusRecord>(kType, 18);
constexpr uint32_t kCallbackRegistered = ioc_rw<IdRecord>(kType, 19);
constexpr uint32_t kCallbackRemoved = ioc_rw<IdRecord>(kType, 20);
constexpr uint32_t kSetModParam = ioc_rw<ModParamRecord>(kType, 21);
constexpr uint32_t kGetModParam = ioc_rw<ModParamRecord>(kType, 22);
constexpr uint32_t kSetHwSpec = ioc_rw<HwSpecRecord>(kType, 23);
constexpr uint32_t kGetHwSpec = ioc_rw<HwSpecRecord>(kType, 24);

static_assert(kOpen == 0xC0085103 && kClose == 0xC0045104 && kGetCapability == 0xCFF45107);
static_assert(kPollEvent == 0xC0085108 && kSetAttr == 0xC04C510A && kGetInfoframe == 0xC05C510D);
static_assert(kForceGetEdid == 0xC20C5110 && kGetStatus == 0xC01C5112);
static_assert(kSetModParam == 0xC00C5115 && kGetHwSpec == 0xC0645118);

// Driver event numbers the event thread relays.
constexpr uint32_t kEventHotplug = 16;
constexpr uint32_t kEventNoPlug = 17;
constexpr uint32_t kEventEdidFail = 18;
constexpr uint32_t kEventIgnored = 25;

// Offsets of the capability record the conversion reads.
namespace cap {
// Lists are a count followed by 4-byte codes: 16 + 17 * 4 = 84 reaches kCodeCount, and 88 + 128 *
// 4 = 600 reaches kStdTimings.
constexpr uint32_t kNative = 8, kEstCount = 12, kEstCodes = 16, kCodeCount = 84, kCodes = 88;
constexpr uint32_t kStdTimings = 600, kAudio = 800, kAudioEntry = 76, kDetailed = 2120;
constexpr uint32_t kDetailedCount = 2808, kSecondCount = 2864, kSecond = 2868;
constexpr uint32_t kThirdCount = 3380, kThird = 3384;
// Largest entry counts that fit the gaps above; a count read from the record must not exceed them,
// or the walk runs into the next field.
constexpr uint32_t kEstMax = 17, kCodeMax = 128, kStdCount = 8;
}  // namespace cap

}  // namespace mpi::hdmi
