// Frame input and coding parameters of the encoder module: the wire format of every parameter
// call (one case per row of the module's table), the send-frame record, the indexed records,
// the module parameters on their own descriptor, and what the simulated encoder keeps.
#include <gmock/gmock.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mpi/venc_records.h"
#include "qv_venc.h"
#include "sim/media/video_frame.h"
#include "sim/nodes/venc.h"
#include "support/sim_test.h"
#include "support/venc_frame_support.h"
#include "support/venc_support.h"

namespace {

using mpi::VencParamKind;
using mpi::VencParamRole;
using qvtest::bytes_of;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;
namespace cmd = mpi::venc_cmd;

constexpr qv_err_code kIllegal = static_cast<qv_err_code>(0xA0088007u);
constexpr qv_err_code kUnexist = static_cast<qv_err_code>(0xA0088009u);
constexpr qv_err_code kExist = static_cast<qv_err_code>(0xA0088008u);
constexpr qv_err_code kNullPtr = static_cast<qv_err_code>(0xA008800Au);
constexpr qv_err_code kNotSupported = static_cast<qv_err_code>(0xA008800Cu);
constexpr qv_err_code kNotReady = static_cast<qv_err_code>(0xA0088018u);
constexpr qv_err_code kAnswer = static_cast<qv_err_code>(0xA0088022u);
const char kNode[] = "/dev/venc";

// Byte i is seed + i * 13 + i / 199, cut to eight bits. The last term matters because i * 13 alone
// repeats every 256 bytes: with seed 0, byte 0 is 0 and byte 256 is 1, so data shifted by 256
// bytes does not pass a comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + i / 199);
  return v;
}

// ---- One case per row of the parameter table, calling the wz_mpi_ name ----

template <class Record>
qv_err_code invoke(qv_err_code (*fn)(int32_t, Record*), int32_t chn, void* record) {
  // Record is deduced from the signature of fn, so a table row need not cast its buffer. A null
  // buffer stays null here and reaches the call's own pointer check.
  return fn(chn, static_cast<Record*>(record));
}
// Overload for calls that take their parameter by value. It copies four bytes out of the buffer,
// so record must not be null and must hold at least four bytes, whatever size the table gives for
// the row.
qv_err_code invoke(qv_err_code (*fn)(int32_t, int32_t), int32_t chn, void* record) {
  int32_t value;
  std::memcpy(&value, record, sizeof value);
  return fn(chn, value);
}
// Overload for calls without any parameter; the buffer is ignored.
qv_err_code invoke(qv_err_code (*fn)(int32_t), int32_t chn, void*) { return fn(chn); }

// One table row in a form that loops can walk. nr and word both come from the table, and the wire
// test checks that the number inside word equals nr; size is the record's wire size, and call
// hides the three signatures behind one function pointer.
struct ParamCase {
  const char* name;
  VencParamRole role;
  uint32_t nr;
  uint32_t word;
  VencParamKind kind;
  size_t size;
  qv_err_code (*call)(int32_t chn, void* record);
};

// Turns a table row into a ParamCase. The lambda captures nothing, so it converts to the plain
// function pointer in ParamCase, and overload resolution on wz_mpi_##name picks the matching
// invoke. The dir column is dropped, since the tests read the direction out of the command word.
#define PARAM_CASE(name, role, nr, dir, Record, kind, word) \
  ParamCase{#name,                                          \
            VencParamRole::role,                            \
            nr,                                             \
            word,                                           \
            VencParamKind::kind,                            \
            mpi::venc_record_size<Record>,                  \
            [](int32_t chn, void* record) { return invoke(wz_mpi_##name, chn, record); }},
const ParamCase kCases[] = {VENC_PARAM_CALLS(PARAM_CASE)};
#undef PARAM_CASE

class VencParamTest : public qvtest::SimTest {
 protected:
  // The assertion ends only this helper when the create fails; the calling test runs on.
  void create(int32_t chn, uint32_t payload = QV_PT_H264) {
    const qv_venc_chn_attr attr = qvtest::venc_attr(payload, 320, 240);
    ASSERT_EQ(qv_mpi_venc_create_chn(chn, &attr), 0);
  }
};

// Checks the table against itself before the other tests rely on it. A getter's setter has the
// next command number, so nr + 1 must be found among the setters, with the same record size and
// the same name behind the prefix.
TEST_F(VencParamTest, TableHoldsEveryParameterPairAndSingleCall) {
  std::map<VencParamRole, int> roles;
  std::map<uint32_t, const ParamCase*> setters;
  for (const auto& c : kCases) {
    ++roles[c.role];
    if (c.role == VencParamRole::set) setters[c.nr] = &c;
  }
  EXPECT_EQ(roles[VencParamRole::set], 35);
  EXPECT_EQ(roles[VencParamRole::get], 35);
  EXPECT_EQ(roles[VencParamRole::call], 5);
  for (const auto& c : kCases) {
    if (c.role != VencParamRole::get) continue;
    SCOPED_TRACE(c.name);
    auto it = setters.find(c.nr + 1);
    ASSERT_NE(it, setters.end());
    EXPECT_EQ(it->second->size, c.size);
    // Both "venc_get_" and "venc_set_" are nine characters long, so the remainder is the
    // parameter's name and must agree within a pair.
    EXPECT_EQ(std::string(c.name).substr(9), std::string(it->second->name).substr(9));
  }
}

// Command word, record size, record by pointer (the driver's answer lands in the caller's
// record) or by value, the null check and the driver's answer returned unchanged.
TEST_F(VencParamTest, EveryParameterCallSendsItsRecordWithItsCommandWord) {
  // Opens and binds channel 0 ahead of the loop. Otherwise the first call would add a bind to the
  // trace, and the count of exactly one command would fail.
  ASSERT_GE(wz_mpi_venc_get_fd(0), 0);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mpi::ioc_type(c.word), 'E');
    EXPECT_EQ(mpi::ioc_nr(c.word), c.nr);
    EXPECT_EQ(mpi::ioc_size(c.word), c.size);
    // Only record calls are tried with a null pointer. The by-value overload of invoke reads
    // through the pointer itself, so null would crash there before the library is reached.
    if (c.kind == VencParamKind::record) {
      sim::control::clear_trace();
      EXPECT_EQ(c.call(0, nullptr), kNullPtr);
      EXPECT_TRUE(sim::control::commands_of(kNode).empty());
    }
    const mpi::Dir dir = mpi::ioc_dir(c.word);
    const bool writes = dir == mpi::Dir::w || dir == mpi::Dir::rw;
    const bool reads = dir == mpi::Dir::r || dir == mpi::Dir::rw;
    // At least four bytes are allocated because the by-value invoke copies that many even for a
    // smaller record. Comparisons with the driver's input therefore cut the buffer back to c.size.
    const auto sent = pattern(std::max<size_t>(c.size, 4), static_cast<uint8_t>(c.nr));
    // The seed is 101 higher than that of the sent bytes, so the two buffers differ at every
    // index, and a record the answer never reached cannot pass for the answer.
    const auto answer = pattern(c.size, static_cast<uint8_t>(c.nr + 101));
    auto record = sent;
    sim::control::clear_trace();
    sim::control::inject(kNode, c.word, kAnswer, 1, reads ? answer : std::vector<uint8_t>{});
    EXPECT_EQ(c.call(0, record.data()), kAnswer);
    const auto cmds = sim::control::commands_of(kNode);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].cmd, c.word);
    if (writes) {
      EXPECT_EQ(cmds[0].in, std::vector<uint8_t>(sent.begin(), sent.begin() + c.size));
    }
    if (reads) {
      // The injected result is an error code, yet the answer must be in the caller's record: the
      // data comes back whether or not the command succeeded.
      EXPECT_EQ(std::vector<uint8_t>(record.begin(), record.begin() + c.size), answer);
    } else {
      // For a command that returns no data the whole buffer must be untouched, including bytes
      // past c.size.
      EXPECT_EQ(record, sent);
    }
  }
}

// Values the simulated encoder accepts where it checks the fields.
std::vector<uint8_t> valid_record(const ParamCase& c) {
  // Three setters have fields that the encoder checks, so they get hand-picked values, such as a
  // source rate of 30 above a target rate of 15. Every other row gets arbitrary bytes, which must
  // be stored as they are.
  const std::string name = c.name;
  if (name == "venc_set_roi_bg_frame_rate") return bytes_of(qv_venc_roi_bg_frame_rate{30, 15});
  if (name == "venc_set_intra_refresh") return bytes_of(qv_venc_intra_refresh{1, 1, 10, 42});
  if (name == "venc_set_debreath_effect") return bytes_of(qv_venc_debreath_effect{1, 3, 20});
  return pattern(std::max<size_t>(c.size, 4), static_cast<uint8_t>(c.nr * 3));
}

// Sets each parameter on channel 0 only, then reads it from both channels. Channel 0 must return
// the stored bytes and channel 1 zeros, which shows that a value belongs to one channel and that
// an unset parameter reads as zeros.
TEST_F(VencParamTest, EachParameterReadsBackWhatItsSetterStoredForThatChannel) {
  create(0);
  create(1);
  for (const auto& c : kCases) {
    if (c.role != VencParamRole::set) continue;
    SCOPED_TRACE(c.name);
    auto record = valid_record(c);
    // The setter gets a writable pointer, so the expected bytes are copied before the call.
    const auto sent = record;
    ASSERT_EQ(c.call(0, record.data()), 0);
    const ParamCase* getter = nullptr;
    for (const auto& g : kCases) {
      if (g.role == VencParamRole::get && g.nr + 1 == c.nr) getter = &g;
    }
    ASSERT_NE(getter, nullptr);
    // Both buffers start as 0xEE, so the zeros expected from channel 1 must have been written by
    // the getter and are not left over from the allocation.
    std::vector<uint8_t> back(c.size, 0xEE), other(c.size, 0xEE);
    ASSERT_EQ(getter->call(0, back.data()), 0);
    EXPECT_EQ(back, std::vector<uint8_t>(sent.begin(), sent.begin() + c.size));
    ASSERT_EQ(getter->call(1, other.data()), 0);
    EXPECT_EQ(other, std::vector<uint8_t>(c.size, 0));
  }
}

// Covers the encoder's own rules: impossible values, a channel that does not exist, the order of
// pool calls and what a destroy leaves behind. These answers come from the simulated driver
// without any injection.
TEST_F(VencParamTest, TheEncoderRefusesParametersItCannotUse) {
  create(0);
  const qv_venc_roi_bg_frame_rate faster{15, 30};
  EXPECT_EQ(wz_mpi_venc_set_roi_bg_frame_rate(0, &faster), kIllegal);
  // The same record as the accepted one in valid_record, except that its third field is 0 instead
  // of 10; that alone makes it illegal.
  const qv_venc_intra_refresh no_count{1, 1, 0, 42};
  EXPECT_EQ(wz_mpi_venc_set_intra_refresh(0, &no_count), kIllegal);
  const qv_venc_debreath_effect off{0, 0, 0};
  EXPECT_EQ(wz_mpi_venc_set_debreath_effect(0, &off), 0);
  // A channel that was never created has no parameters.
  EXPECT_EQ(wz_mpi_venc_set_debreath_effect(5, &off), kUnexist);
  // One pool attachment at a time.
  const qv_venc_chn_pool pool{1, 2};
  // The sequence walks both states: a detach with nothing attached is refused, a second attach is
  // refused, and after a detach the same pool can be attached again.
  EXPECT_EQ(wz_mpi_venc_detach_vb_pool(0), kUnexist);
  EXPECT_EQ(wz_mpi_venc_attach_vb_pool(0, &pool), 0);
  EXPECT_EQ(wz_mpi_venc_attach_vb_pool(0, &pool), kExist);
  EXPECT_EQ(wz_mpi_venc_detach_vb_pool(0), 0);
  EXPECT_EQ(wz_mpi_venc_attach_vb_pool(0, &pool), 0);
  // Destroying the channel forgets its parameters.
  ASSERT_EQ(qv_mpi_venc_destroy_chn(0), 0);
  create(0);
  // Filled with sevens so that the zeros compared below must come from the getter.
  qv_venc_debreath_effect back{7, 7, 7};
  ASSERT_EQ(wz_mpi_venc_get_debreath_effect(0, &back), 0);
  EXPECT_EQ(bytes_of(back), bytes_of(qv_venc_debreath_effect{}));
}

// ---- The send-frame record ----

std::vector<uint32_t> words_of(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
  // Reads the bytes from from up to, but not including, to as 32-bit words in host order; 192 to
  // 248 gives 14 words. There is no bounds check, so the range must lie inside bytes and its
  // length must be a multiple of four.
  std::vector<uint32_t> out;
  for (size_t at = from; at < to; at += 4) {
    uint32_t w;
    std::memcpy(&w, bytes.data() + at, 4);
    out.push_back(w);
  }
  return out;
}

// Fills the record byte by byte, padding included, so that a comparison of raw bytes notices any
// part that is dropped or moved on the way to the driver. The contents are no usable picture.
qv_video_frame_info patterned_frame() {
  qv_video_frame_info f;
  const auto p = pattern(sizeof f, 0x31);
  std::memcpy(&f, p.data(), sizeof f);
  return f;
}

// Pins the 248-byte record: the wait time and a zero word in bytes 0 to 7, the 184-byte frame up
// to byte 191, then 14 words of side data. The answer is injected because channel 3 was never
// created and the frame is not a real one.
TEST_F(VencParamTest, PlainSendFrameFillsTheSideDataWithItsFixedWords) {
  const qv_video_frame_info frame = patterned_frame();
  sim::control::inject(kNode, cmd::send_frame, 0);
  ASSERT_EQ(wz_mpi_venc_send_frame(3, &frame, 77), 0);
  const auto cmds = sim::control::commands_of(kNode);
  ASSERT_EQ(cmds.size(), 2u);  // the bind, then the frame
  // The size field of this word is 0xF8, or 248 bytes, followed by the type 0x45, which is 'E',
  // and the command number 0x15.
  ASSERT_EQ(cmds[1].cmd, 0x40F84515u);
  const auto& in = cmds[1].in;
  ASSERT_EQ(in.size(), 248u);
  EXPECT_EQ(words_of(in, 0, 8), (std::vector<uint32_t>{77, 0}));
  EXPECT_EQ(std::vector<uint8_t>(in.begin() + 8, in.begin() + 192), bytes_of(frame));
  EXPECT_EQ(words_of(in, 192, 248),
            (std::vector<uint32_t>{0, 0, 51, 0, 51, 1, 0, 0, 51, 0, 0, 0, 0, 0}));
}

// The caller's side data and the driver's have different orders. The block QP of 30 is the third
// word for the caller but goes to word 8 of the driver's block, between the addresses at words 7
// and 10, where a plain send puts 51.
TEST_F(VencParamTest, ExtendedSendFramePutsTheSideDataInTheDriversOrder) {
  qv_venc_user_frame_info user{};
  user.frame = patterned_frame();
  const uint32_t side[8] = {1, 1, 30, 0x4A000000, 0x4B000000, 1, 0, 0};
  // The side data is written by raw offset right behind the 184-byte frame, so the test also fixes
  // the layout of the public record and not just its field names.
  std::memcpy(reinterpret_cast<uint8_t*>(&user) + 184, side, sizeof side);
  sim::control::inject(kNode, cmd::send_frame_ex, 0);
  ASSERT_EQ(wz_mpi_venc_send_frame_ex(3, &user, -1), 0);
  const auto cmds = sim::control::commands_of(kNode);
  ASSERT_EQ(cmds.size(), 2u);
  ASSERT_EQ(cmds[1].cmd, 0x40F84516u);
  const auto& in = cmds[1].in;
  ASSERT_EQ(in.size(), 248u);
  // A wait of -1 fills only the first word; the second stays zero, so the value is not
  // sign-extended across both.
  EXPECT_EQ(words_of(in, 0, 8), (std::vector<uint32_t>{0xFFFFFFFFu, 0}));
  EXPECT_EQ(std::vector<uint8_t>(in.begin() + 8, in.begin() + 192), bytes_of(user.frame));
  EXPECT_EQ(words_of(in, 192, 248),
            (std::vector<uint32_t>{0, 0, 51, 0, 51, 1, 1, 0x4A000000, 30, 1, 0x4B000000, 0, 0, 0}));
  // The ROI map goes last.
  user = {};
  user.roimap_valid = 1;
  user.roimap_phys_addr = 0x4C000000;
  sim::control::clear_trace();
  sim::control::inject(kNode, cmd::send_frame_ex, 0);
  ASSERT_EQ(wz_mpi_venc_send_frame_ex(3, &user, 0), 0);
  // The channel is bound by now, so the frame is command 0. Byte 212 is word 5 of the side data;
  // the map's flag lands at byte 236 and its address at byte 240.
  EXPECT_EQ(words_of(sim::control::commands_of(kNode)[0].in, 212, 248),
            (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 1, 0x4C000000, 0}));
}

// The lowest legal wait is -1. The two functions word their line differently: the plain one ends
// with its own name, the extended one does not, and callers that read the log see exactly these
// texts.
TEST_F(VencParamTest, SendFrameRefusesAWaitBelowMinusOneWithItsOwnLine) {
  const qv_video_frame_info frame{};
  const qv_venc_user_frame_info user{};
  CaptureStderr();
  EXPECT_EQ(wz_mpi_venc_send_frame(0, &frame, -2), kIllegal);
  EXPECT_EQ(wz_mpi_venc_send_frame_ex(0, &user, -2), kIllegal);
  const std::string err = GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[Func]:qv_mpi_venc_send_frame [Line]:"));
  EXPECT_THAT(err, HasSubstr("[Info]:the param:milli_sec -2 should larger than -1 in "
                             "func:qv_mpi_venc_send_frame\n"));
  EXPECT_THAT(err, HasSubstr("[Func]:qv_mpi_venc_send_frame_ex [Line]:"));
  EXPECT_THAT(err, HasSubstr("[Info]:the param:milli_sec -2 should larger than -1\n"));
  // One bind and nothing else: the channel was opened before the wait was judged, the second call
  // reused it, and neither frame was sent.
  EXPECT_EQ(qvtest::command_words(kNode), (std::vector<uint32_t>{cmd::bind}));
  // The frame pointer is checked after the channel's descriptor is opened.
  sim::control::clear_trace();
  EXPECT_EQ(wz_mpi_venc_send_frame(1, nullptr, 0), kNullPtr);
  EXPECT_EQ(wz_mpi_venc_send_frame_ex(1, nullptr, 0), kNullPtr);
  EXPECT_EQ(qvtest::command_words(kNode), (std::vector<uint32_t>{cmd::bind}));
  // Both -1 and 0 pass the check, and the driver's answer comes back as it is.
  for (int32_t wait : {-1, 0}) {
    sim::control::inject(kNode, cmd::send_frame, kAnswer);
    EXPECT_EQ(wz_mpi_venc_send_frame(1, &frame, wait), kAnswer);
    sim::control::inject(kNode, cmd::send_frame_ex, kAnswer);
    EXPECT_EQ(wz_mpi_venc_send_frame_ex(1, &user, wait), kAnswer);
  }
}

// ---- Indexed records ----

struct IndexCase {
  const char* name;
  std::function<qv_err_code(void* record)> call;
  size_t size;
  bool null_record;
  uint32_t record_index;  // what the caller's record holds in its first word
  // Used only by rows that never reach the driver. Rows with a sent_cmd leave 0 here, because the
  // test injects kAnswer and expects that instead.
  qv_err_code expected;
  uint32_t sent_cmd;  // 0: nothing reaches the driver
  uint32_t sent_index;
  std::string line;  // the diagnostic's text, empty for none
};

// The index is printed as a signed number, so 0xFFFFFFFF passed to the unsigned parameter shows up
// as -1 in the line.
std::string roi_line(int i) {
  return "mpi_venc_check_roi_idx: idx " + std::to_string(i) +
         " err, should in [0, VENC_MAX_ROI_NUM)";
}
std::string jpeg_line(int i) {
  return "mpi_venc_check_jpeg_roi_idx: idx " + std::to_string(i) +
         " err, should in [0, VENC_MAX_JPEG_ROI_NUM)";
}
std::string sse_line(const char* func, int i) {
  return std::string("func:") + func + ", sse_index  " + std::to_string(i) +
         " err,should in [0, VENC_MAX_SSE_NUM)";
}

// Binds a getter to channel 0 and a fixed index. A getter receives its index as an argument and
// has to put it into the record itself.
template <class Record>
std::function<qv_err_code(void*)> getter(qv_err_code (*fn)(int32_t, uint32_t, Record*),
                                         uint32_t index) {
  return [fn, index](void* r) { return fn(0, index, static_cast<Record*>(r)); };
}
// A setter has no index argument; the index is the first word of the record the caller filled.
template <class Record>
std::function<qv_err_code(void*)> setter(qv_err_code (*fn)(int32_t, const Record*)) {
  return [fn](void* r) { return fn(0, static_cast<const Record*>(r)); };
}

// The limits are 8 for ROI and SSE regions and 16 for JPEG regions, each tried at the last good
// and first bad index. The order of checks differs: ROI and JPEG getters look at the index first,
// the SSE getter at the pointer first, and the rows with a null record tell the two apart.
TEST_F(VencParamTest, IndexedRecordsCheckTheirIndexAndCarryItInTheFirstWord) {
  constexpr uint32_t kJunk = 0xDEAD;
  const char* kGetSse = "qv_mpi_venc_get_sse_rgn";
  const char* kSetSse = "qv_mpi_venc_set_sse_rgn";
  const IndexCase cases[] = {
      {"get roi 8 before the pointer", getter(wz_mpi_venc_get_roi_attr, 8), 32, true, kJunk,
       kIllegal, 0, 0, roi_line(8)},
      {"get roi 3", getter(wz_mpi_venc_get_roi_attr, 3), 32, false, kJunk, 0, 0xC020450E, 3, ""},
      {"get roi -1", getter(wz_mpi_venc_get_roi_attr, 0xFFFFFFFF), 32, false, kJunk, kIllegal, 0, 0,
       roi_line(-1)},
      {"get roi null", getter(wz_mpi_venc_get_roi_attr, 7), 32, true, kJunk, kNullPtr, 0, 0,
       "func:mpi_venc_check_null,NULL pointer detected"},
      {"get roi ex 8", getter(wz_mpi_venc_get_roi_attr_ex, 8), 88, true, kJunk, kIllegal, 0, 0,
       roi_line(8)},
      {"get roi ex 7", getter(wz_mpi_venc_get_roi_attr_ex, 7), 88, false, kJunk, 0, 0xC0584510, 7,
       ""},
      {"get jpeg roi 16", getter(wz_mpi_venc_get_jpeg_roi_attr, 16), 28, true, kJunk, kIllegal, 0,
       0, jpeg_line(16)},
      {"get jpeg roi 15", getter(wz_mpi_venc_get_jpeg_roi_attr, 15), 28, false, kJunk, 0,
       0xC01C4569, 15, ""},
      {"get sse null before the index", getter(wz_mpi_venc_get_sse_rgn, 9), 24, true, kJunk,
       kNullPtr, 0, 0, "func:mpi_venc_check_null,NULL pointer detected"},
      {"get sse 9", getter(wz_mpi_venc_get_sse_rgn, 9), 24, false, kJunk, kIllegal, 0, 0,
       sse_line(kGetSse, 9)},
      {"get sse 7", getter(wz_mpi_venc_get_sse_rgn, 7), 24, false, kJunk, 0, 0xC0184526, 7, ""},
      {"set roi 8", setter(wz_mpi_venc_set_roi_attr), 32, false, 8, kIllegal, 0, 0, roi_line(8)},
      {"set roi 0", setter(wz_mpi_venc_set_roi_attr), 32, false, 0, 0, 0x4020450F, 0, ""},
      {"set roi ex 8", setter(wz_mpi_venc_set_roi_attr_ex), 88, false, 8, kIllegal, 0, 0,
       roi_line(8)},
      {"set roi ex 7", setter(wz_mpi_venc_set_roi_attr_ex), 88, false, 7, 0, 0x40584511, 7, ""},
      {"set jpeg roi 16", setter(wz_mpi_venc_set_jpeg_roi_attr), 28, false, 16, kIllegal, 0, 0,
       jpeg_line(16)},
      {"set jpeg roi 15", setter(wz_mpi_venc_set_jpeg_roi_attr), 28, false, 15, 0, 0x401C456A, 15,
       ""},
      {"set sse 8", setter(wz_mpi_venc_set_sse_rgn), 24, false, 8, kIllegal, 0, 0,
       sse_line(kSetSse, 8)},
      {"set sse 7", setter(wz_mpi_venc_set_sse_rgn), 24, false, 7, 0, 0x40184527, 7, ""},
  };
  ASSERT_GE(wz_mpi_venc_get_fd(0), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> record(c.size, 0);
    // Getter rows start with junk in the first word, so the index found in the driver's input must
    // have been stored there by the library. Setter rows carry their real index here.
    std::memcpy(record.data(), &c.record_index, 4);
    sim::control::clear_trace();
    // The answer is injected only for rows that should reach the driver.
    if (c.sent_cmd != 0) sim::control::inject(kNode, c.sent_cmd, kAnswer);
    CaptureStderr();
    EXPECT_EQ(c.call(c.null_record ? nullptr : record.data()),
              c.sent_cmd != 0 ? kAnswer : c.expected);
    const std::string err = GetCapturedStderr();
    const auto cmds = sim::control::commands_of(kNode);
    if (c.sent_cmd == 0) {
      EXPECT_TRUE(cmds.empty());
    } else {
      ASSERT_EQ(cmds.size(), 1u);
      EXPECT_EQ(cmds[0].cmd, c.sent_cmd);
      ASSERT_EQ(cmds[0].in.size(), c.size);
      uint32_t index;
      std::memcpy(&index, cmds[0].in.data(), 4);
      EXPECT_EQ(index, c.sent_index);
    }
    if (c.line.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_THAT(err, HasSubstr("[Info]:" + c.line + "\n"));
    }
  }
}

// Checks storage by channel and index together. An index that was never set still answers, with
// its own number filled in and the other fields zero, as the read of index 2 after setting index 3
// shows.
TEST_F(VencParamTest, TheEncoderKeepsOneRecordPerChannelAndIndex) {
  create(0);
  create(1, QV_PT_MJPEG);
  const qv_venc_roi_attr roi{3, 1, 1, 30, {64, 64, 256, 256}};
  ASSERT_EQ(wz_mpi_venc_set_roi_attr(0, &roi), 0);
  qv_venc_roi_attr back{};
  ASSERT_EQ(wz_mpi_venc_get_roi_attr(0, 3, &back), 0);
  EXPECT_EQ(bytes_of(back), bytes_of(roi));
  ASSERT_EQ(wz_mpi_venc_get_roi_attr(0, 2, &back), 0);
  EXPECT_EQ(bytes_of(back), bytes_of(qv_venc_roi_attr{2, 0, 0, 0, {0, 0, 0, 0}}));
  // A QP of 52 is one above the limit, while the 30 used before is accepted.
  const qv_venc_roi_attr bad_qp{1, 1, 1, 52, {0, 0, 16, 16}};
  EXPECT_EQ(wz_mpi_venc_set_roi_attr(0, &bad_qp), kIllegal);

  const qv_venc_jpeg_roi_attr jroi{15, 1, 0, {0, 0, 1280, 720}};
  ASSERT_EQ(wz_mpi_venc_set_jpeg_roi_attr(1, &jroi), 0);
  qv_venc_jpeg_roi_attr jback{};
  ASSERT_EQ(wz_mpi_venc_get_jpeg_roi_attr(1, 15, &jback), 0);
  EXPECT_EQ(bytes_of(jback), bytes_of(jroi));
  const qv_venc_jpeg_roi_attr bad_level{0, 1, 4, {0, 0, 16, 16}};
  EXPECT_EQ(wz_mpi_venc_set_jpeg_roi_attr(1, &bad_level), kIllegal);
  // jback still holds channel 1's record at this point, so the cleared enable comes from channel
  // 0's own empty slot.
  ASSERT_EQ(wz_mpi_venc_get_jpeg_roi_attr(0, 15, &jback), 0);
  EXPECT_EQ(jback.enable, 0u);
}

// ---- Module parameters and unsupported calls ----

TEST_F(VencParamTest, ModuleParametersUseADescriptorOfTheirOwnWithoutAnyChannel) {
  qv_venc_mod_param param;
  const auto p = pattern(sizeof param, 0x44);
  std::memcpy(&param, p.data(), sizeof param);
  ASSERT_EQ(wz_mpi_venc_set_mod_param(&param), 0);
  qv_venc_mod_param back{};
  ASSERT_EQ(wz_mpi_venc_get_mod_param(&back), 0);
  EXPECT_EQ(bytes_of(back), p);
  // Two opens, each unbound and closed again, and nothing else.
  const auto trace = sim::control::trace_of(kNode);
  std::vector<sim::Event> events;
  for (const auto& e : trace) events.push_back(e.event);
  using E = sim::Event;
  EXPECT_EQ(events, (std::vector<E>{E::open, E::ioctl, E::close, E::open, E::ioctl, E::close}));
  EXPECT_EQ(trace[1].cmd, 0x401C4525u);
  EXPECT_EQ(trace[4].cmd, 0xC01C4524u);
  EXPECT_EQ(trace[1].fd, trace[0].fd);

  sim::control::clear_trace();
  EXPECT_EQ(wz_mpi_venc_get_mod_param(nullptr), kNullPtr);
  EXPECT_EQ(wz_mpi_venc_set_mod_param(nullptr), kNullPtr);
  // The pointer is checked before the node is opened, unlike the channel calls, which open and
  // bind first.
  EXPECT_TRUE(sim::control::trace_of(kNode).empty());

  // A failed close drops the command's answer.
  sim::control::fail_next_close(kNode);
  CaptureStdout();
  EXPECT_EQ(wz_mpi_venc_set_mod_param(&param), kNotReady);
  EXPECT_EQ(GetCapturedStdout(), "close venc err\n");

  sim::control::remove_node(kNode);
  CaptureStdout();
  EXPECT_EQ(wz_mpi_venc_get_mod_param(&back), kNotReady);
  EXPECT_EQ(wz_mpi_venc_set_mod_param(&param), kNotReady);
  // These two lines go to standard output, whereas the channel calls report on standard error;
  // each failing call prints its own line.
  EXPECT_EQ(GetCapturedStdout(), "open venc err\nopen venc err\n");
}

// The arguments are wrong in several ways, with channels -5 and 500, null pointers and a wait of
// -7, yet each call gives the same answer and prints nothing: no argument is examined.
TEST_F(VencParamTest, UnsupportedCallsAnswerNotSupportedWithoutOpeningAnything) {
  int junk = 0;
  CaptureStderr();
  EXPECT_EQ(wz_mpi_venc_send_multi_frame(-5, nullptr, 9, -7), kNotSupported);
  EXPECT_EQ(wz_mpi_venc_set_chn_config(500, nullptr), kNotSupported);
  EXPECT_EQ(wz_mpi_venc_get_chn_config(0, &junk), kNotSupported);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_TRUE(sim::control::trace_of(kNode).empty());
}

// ---- Frames sent by the caller, as the simulated encoder takes them ----

constexpr qv_err_code kBadAddr = static_cast<qv_err_code>(0xA0088021u);
constexpr qv_err_code kNotPerm = static_cast<qv_err_code>(0xA008800Du);
constexpr qv_err_code kBufFull = static_cast<qv_err_code>(0xA0088017u);
constexpr uint32_t kW = 320, kH = 240;

class VencSendFrameTest : public VencParamTest {
 protected:
  // Creates and starts a channel for 320 by 240 pictures. The -1 is a start without a picture
  // count, so that the ring and not the count decides when sending stops.
  void start(int32_t chn, uint32_t payload, uint32_t buf_size = 0) {
    const qv_venc_chn_attr attr = qvtest::venc_attr(payload, kW, kH, buf_size);
    ASSERT_EQ(qv_mpi_venc_create_chn(chn, &attr), 0);
    qv_venc_recv_pic_param recv{-1};
    ASSERT_EQ(qv_mpi_venc_start_chn(chn, &recv), 0);
  }
  // Takes the oldest frame and gives it back; the number of packs it had.
  static uint32_t take_and_release(int32_t chn) {
    qv_venc_chn_status status{};
    EXPECT_EQ(qv_mpi_venc_query_status(chn, &status), 0);
    // Without a waiting frame there is nothing to take, and 0 tells the caller that the last send
    // left no output.
    if (status.cur_packs == 0) return 0;
    qvtest::TakenFrame f(status.cur_packs);
    EXPECT_EQ(qv_mpi_venc_get_stream(chn, &f.stream, 0), 0);
    EXPECT_EQ(qv_mpi_venc_release_stream(chn, &f.stream), 0);
    return f.stream.pack_count;
  }
};

// spoil changes one good frame or its side data just before it is sent; spare is the physical
// address of a real 8192-byte block for rows that need valid maps.
struct BadFrame {
  const char* name;
  std::function<void(sim::media::VideoFrame&, qv_venc_user_frame_info&, uint32_t spare)> spoil;
  qv_err_code expected;
};

// Each row starts from a valid frame and changes one thing, so the answer can be traced to that
// change. Rows expecting 0 show where the checks end: an address without its flag is ignored, and
// a different picture size is allowed.
TEST_F(VencSendFrameTest, FramesAndMapsMustLieInMemoryTheChipHandedOut) {
  start(0, QV_PT_H264);
  qvtest::ZoneBuffer buf(qvtest::frame_bytes(kW, kH));
  qvtest::ZoneBuffer maps(8192);
  const uint32_t end_of_maps = maps.phys() + maps.len();
  const BadFrame cases[] = {
      {"luma outside memory", [](auto& f, auto&, uint32_t) { f.phys_addr[0] = 0x1000; }, kBadAddr},
      {"chroma past its block", [](auto& f, auto&, uint32_t) { f.phys_addr[2] += 4096 * 64; },
       kBadAddr},
      {"QP map past its block",
       [=](auto&, auto& u, uint32_t) {
         u.qpmap_valid = 1;
         // The map starts inside the block but has only 16 bytes left, so checking the start
         // address alone would not catch it.
         u.qpmap_phys_addr = end_of_maps - 16;
       },
       kBadAddr},
      {"skip-weight map nowhere",
       [](auto&, auto& u, uint32_t) {
         u.skip_weight_valid = 1;
         u.skip_weight_phys_addr = 0;
       },
       kBadAddr},
      {"ROI map nowhere",
       [](auto&, auto& u, uint32_t) {
         u.roimap_valid = 1;
         u.roimap_phys_addr = 8;
       },
       kBadAddr},
      {"unflagged map address is not looked at",
       [](auto&, auto& u, uint32_t) { u.qpmap_phys_addr = 4; }, 0},
      {"maps in memory",
       [](auto&, auto& u, uint32_t spare) {
         // The two maps share the spare block, 4096 bytes each, so both lie wholly in memory.
         u.qpmap_valid = u.skip_weight_valid = 1;
         u.qpmap_phys_addr = spare;
         u.skip_weight_phys_addr = spare + 4096;
         u.blk_qp = 30;
         u.flag = 1;
       },
       0},
      // The input stage scales a frame of another size to the channel's picture.
      {"another picture size", [](auto& f, auto&, uint32_t) { f.width = kW / 2; }, 0},
      {"empty picture", [](auto& f, auto&, uint32_t) { f.width = 0; }, kIllegal},
      {"block QP above 51", [](auto&, auto& u, uint32_t) { u.blk_qp = 52; }, kIllegal},
      {"compressed frame", [](auto& f, auto&, uint32_t) { f.compress_mode = 1; }, kNotSupported},
  };
  uint32_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv_venc_user_frame_info user{};
    const qv_video_frame_info drawn = qvtest::test_frame(buf, kW, kH, index++);
    // The public record is unpacked into named fields for the change and packed again before the
    // send.
    sim::media::VideoFrame f = sim::media::frame_of(&drawn);
    c.spoil(f, user, maps.phys());
    user.frame = sim::media::record_of(f);
    EXPECT_EQ(wz_mpi_venc_send_frame_ex(0, &user, 0), c.expected);
    // An accepted frame must leave packs and a refused one none. Releasing it here also keeps the
    // ring empty, so one row cannot influence the next.
    EXPECT_EQ(take_and_release(0) > 0, c.expected == 0);
  }
  // A channel takes frames only while it is started.
  ASSERT_EQ(qv_mpi_venc_stop_chn(0), 0);
  const qv_video_frame_info frame = qvtest::test_frame(buf, kW, kH, 0);
  EXPECT_EQ(wz_mpi_venc_send_frame(0, &frame, 0), kNotPerm);
  EXPECT_EQ(wz_mpi_venc_send_frame(1, &frame, 0), kUnexist);
}

TEST_F(VencSendFrameTest, AFullRingMakesTheSenderWaitAsLongAsItSays) {
  // A ring of a few pictures: MJPEG frames of the test picture are several kilobytes each.
  start(0, QV_PT_MJPEG, 64 * 1024);
  qvtest::ZoneBuffer buf(qvtest::frame_bytes(kW, kH));
  uint32_t index = 0;
  qv_err_code ret = 0;
  int sent = 0;
  // Sends without waiting until the ring refuses a frame; the limit of 100 ends the loop if that
  // never happens.
  while (ret == 0 && sent < 100) {
    const qv_video_frame_info frame = qvtest::test_frame(buf, kW, kH, index++);
    ret = wz_mpi_venc_send_frame(0, &frame, 0);
    if (ret == 0) ++sent;
  }
  ASSERT_EQ(ret, kBufFull);
  ASSERT_GT(sent, 1);
  auto& drv = sim::control::driver<sim::VencDriver>(kNode);
  // Only the frame that was refused counts as dropped.
  EXPECT_EQ(drv.stats(0).dropped, 1u);
  const qv_video_frame_info frame = qvtest::test_frame(buf, kW, kH, index++);
  // Nothing is released during these 30 milliseconds, so the wait runs out with the same error.
  EXPECT_EQ(wz_mpi_venc_send_frame(0, &frame, 30), kBufFull);
  // With no limit the sender waits until the stream thread gives a frame back.
  std::thread reader([] {
    // The delay lets the sender below begin its wait before room appears.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    take_and_release(0);
  });
  EXPECT_EQ(wz_mpi_venc_send_frame(0, &frame, -1), 0);
  reader.join();
  // One frame was taken out and one went in, so the number waiting is again what filled the ring.
  EXPECT_EQ(drv.stats(0).pending, static_cast<size_t>(sent));
}

}  // namespace
