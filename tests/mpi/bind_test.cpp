/*
 * Runs the bind, unbind and two query calls against a simulated `/dev/sys` and checks return
 * codes, results and the exact bytes the driver received. Parameterised pairs show how addresses
 * are rewritten on the way to the driver, while the plain tests cover null pointers, refusals, a
 * missing node and system exit. A second fixture registers an in-process sender and receiver, then
 * tells the two routes apart by whether the node's trace stays empty. A bind has to precede the
 * queries that look for it, so call order within each test matters.
 */
#include <gmock/gmock.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mpi/bind_records.h"
#include "mpi/bind_registry.h"
#include "qv_bind.h"
#include "qv_sys.h"
#include "support/sim_test.h"

namespace {

using qvtest::bytes_of;
using qvtest::command_words;
using qvtest::SimTest;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The six codes share everything above the low byte, so a mismatch in that byte alone tells which
// refusal came back.
constexpr qv_err_code kIllegal = static_cast<qv_err_code>(0xA0028007u);
constexpr qv_err_code kUnexist = static_cast<qv_err_code>(0xA0028009u);
constexpr qv_err_code kNullPtr = static_cast<qv_err_code>(0xA002800Au);
constexpr qv_err_code kNotPerm = static_cast<qv_err_code>(0xA002800Du);
constexpr qv_err_code kNotReady = static_cast<qv_err_code>(0xA0028018u);
constexpr qv_err_code kRefusal = static_cast<qv_err_code>(0xA0028022u);

// The records hold no address, so these words are the same on every ABI.
constexpr uint32_t kBind = 0x40185907, kUnbind = 0x40185908, kByDst = 0xC0185909,
                   kBySrc = 0xC310590A;

// Turning an address into a vector lets one EXPECT_EQ compare all three numbers and print them
// when they differ.
std::vector<int32_t> words(const qv_chn_addr& a) { return {a.mod_id, a.dev_id, a.chn_id}; }

// Source first, then destination, 12 bytes each: 24 in all, the 0x18 held in the size bits of
// kBind, kUnbind and kByDst.
std::vector<uint8_t> pair_bytes(qv_chn_addr src, qv_chn_addr dst) {
  return bytes_of(mpi::sys_bind_record{src, dst});
}

class BindTest : public SimTest {};

struct Normalisation {
  const char* name;
  qv_chn_addr src, dst;            // as the caller gives them
  qv_chn_addr sent_src, sent_dst;  // as the driver receives them
};

class BindNormalisationTest : public BindTest,
                              public ::testing::WithParamInterface<Normalisation> {};

TEST_P(BindNormalisationTest, TheDriverGetsNormalisedCopies) {
  const Normalisation& c = GetParam();
  // Local copies, compared with the parameter again at the end, so a call that normalised the
  // caller's own address in place would fail.
  const qv_chn_addr src = c.src, dst = c.dst;
  ASSERT_EQ(qv_mpi_sys_bind(&src, &dst), 0);
  // The value -7 occurs in no case, so it can be recognised both in the bytes of the query and as
  // a result that was never written.
  qv_chn_addr found{-7, -7, -7};
  ASSERT_EQ(qv_mpi_sys_get_bind_by_dst(&dst, &found), 0);
  qv_bind_dest_list list;
  ASSERT_EQ(qv_mpi_sys_get_bind_by_src(&src, &list), 0);
  // Unbinding comes last because both queries above need the pair to be bound.
  ASSERT_EQ(qv_mpi_sys_unbind(&src, &dst), 0);

  auto sent = sim::control::commands_of("/dev/sys");
  // A fatal check, since the lines below index four entries.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(command_words("/dev/sys"), (std::vector<uint32_t>{kBind, kByDst, kBySrc, kUnbind}));
  EXPECT_EQ(sent[0].in, pair_bytes(c.sent_src, c.sent_dst));
  // The query by destination carries the caller's result record in its source part.
  EXPECT_EQ(sent[1].in, pair_bytes({-7, -7, -7}, c.sent_dst));
  // Only the leading 12-byte source is compared: the list was not initialised by the test, so
  // nothing is claimed about the bytes after it.
  EXPECT_EQ(std::vector<uint8_t>(sent[2].in.begin(), sent[2].in.begin() + 12),
            bytes_of(c.sent_src));
  // 784 is 0x310, the size held in kBySrc.
  EXPECT_EQ(sent[2].in.size(), 784u);
  EXPECT_EQ(sent[3].in, pair_bytes(c.sent_src, c.sent_dst));
  // The query reports the source as the driver stored it, so it equals the normalised address and
  // not necessarily the one passed to bind.
  EXPECT_EQ(words(found), words(c.sent_src));
  ASSERT_EQ(list.num, 1u);
  EXPECT_EQ(words(list.mpp_chn[0]), words(c.sent_dst));
  EXPECT_EQ(words(src), words(c.src));
  EXPECT_EQ(words(dst), words(c.dst));
}

// Between them the cases zero one number at a time: the device for sources of module 16 or 5, the
// channel for sources of module 15 and for destinations of module 7. The same module on the other
// side is left alone: {15, 3, 1} as a destination and {7, 1, 3} as a source arrive unchanged.
INSTANTIATE_TEST_SUITE_P(
    Pairs, BindNormalisationTest,
    ::testing::Values(
        Normalisation{"vi_source_device", {16, 3, 0}, {8, 0, 0}, {16, 0, 0}, {8, 0, 0}},
        Normalisation{"vpss_destination_channel", {16, 0, 2}, {7, 0, 1}, {16, 0, 2}, {7, 0, 0}},
        Normalisation{"vo_source_channel", {15, 2, 5}, {15, 3, 1}, {15, 2, 0}, {15, 3, 1}},
        Normalisation{"vdec_to_vpss", {5, 4, 1}, {7, 2, 3}, {5, 0, 1}, {7, 2, 0}},
        Normalisation{"vpss_source_kept", {7, 1, 3}, {8, 0, 9}, {7, 1, 3}, {8, 0, 9}},
        Normalisation{"ai_to_aenc_kept", {21, 1, 2}, {23, 0, 4}, {21, 1, 2}, {23, 0, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

struct NullCall {
  // Must equal the name the library prints after `[Func]:`, because the expected log text is built
  // from it.
  const char* name;
  std::function<qv_err_code()> call;
};

TEST_F(BindTest, NullPointersAreRefusedWithTheLineBeforeAnything) {
  qv_chn_addr a{16, 0, 0};
  qv_bind_dest_list list;
  // Each call appears twice, with one pointer null at a time, so a check that looked at only one
  // argument would be caught.
  const NullCall calls[] = {
      {"qv_mpi_sys_bind", [&] { return qv_mpi_sys_bind(nullptr, &a); }},
      {"qv_mpi_sys_bind", [&] { return qv_mpi_sys_bind(&a, nullptr); }},
      {"qv_mpi_sys_unbind", [&] { return qv_mpi_sys_unbind(nullptr, &a); }},
      {"qv_mpi_sys_unbind", [&] { return qv_mpi_sys_unbind(&a, nullptr); }},
      {"qv_mpi_sys_get_bind_by_dst", [&] { return qv_mpi_sys_get_bind_by_dst(&a, nullptr); }},
      {"qv_mpi_sys_get_bind_by_dst", [&] { return qv_mpi_sys_get_bind_by_dst(nullptr, &a); }},
      {"qv_mpi_sys_get_bind_by_src", [&] { return qv_mpi_sys_get_bind_by_src(nullptr, &list); }},
      {"qv_mpi_sys_get_bind_by_src", [&] { return qv_mpi_sys_get_bind_by_src(&a, nullptr); }},
  };
  for (const NullCall& c : calls) {
    // Capturing afresh for each call keeps one call's message from satisfying the check on the
    // next.
    CaptureStderr();
    EXPECT_EQ(c.call(), kNullPtr) << c.name;
    std::string err = GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(std::string("[Func]:") + c.name + " [Line]:"));
    EXPECT_THAT(err, HasSubstr("[Info]:Null pointer \n"));
  }
  // An empty trace shows that the refusals happened before the node was touched.
  EXPECT_TRUE(sim::control::trace_of("/dev/sys").empty());
}

TEST_F(BindTest, VideoInputToProcessingAgainstTheSimulatedChip) {
  const qv_chn_addr vi{16, 0, 0}, vpss{7, 0, 0}, vpss_chn{7, 0, 1}, venc{8, 0, 0};
  ASSERT_EQ(qv_mpi_sys_bind(&vi, &vpss), 0);
  ASSERT_EQ(qv_mpi_sys_bind(&vpss_chn, &venc), 0);
  qv_chn_addr src{};
  ASSERT_EQ(qv_mpi_sys_get_bind_by_dst(&vpss, &src), 0);
  EXPECT_EQ(words(src), words(vi));
  ASSERT_EQ(qv_mpi_sys_get_bind_by_dst(&venc, &src), 0);
  EXPECT_EQ(words(src), words(vpss_chn));
  qv_bind_dest_list list;
  // The fill makes untouched entries visible: mpp_chn[1].mod_id reads 0 below only if the entries
  // past num were overwritten too.
  std::memset(&list, 0xEE, sizeof list);
  ASSERT_EQ(qv_mpi_sys_get_bind_by_src(&vi, &list), 0);
  ASSERT_EQ(list.num, 1u);
  EXPECT_EQ(words(list.mpp_chn[0]), words(vpss));
  EXPECT_EQ(list.mpp_chn[1].mod_id, 0);  // the whole list is the driver's answer

  // A second source for a bound destination, and a pair the chip cannot make.
  const qv_chn_addr vi2{16, 0, 1}, ao{22, 0, 0};
  // The destination still belongs to vi from the first bind, so the refusal depends on that bind
  // not having been undone yet.
  EXPECT_EQ(qv_mpi_sys_bind(&vi2, &vpss), kNotPerm);
  EXPECT_EQ(qv_mpi_sys_bind(&vi, &ao), kIllegal);

  ASSERT_EQ(qv_mpi_sys_unbind(&vi, &vpss), 0);
  // Sentinel values, so that a failed query which wrote to its output would show.
  src = {-1, -1, -1};
  EXPECT_EQ(qv_mpi_sys_get_bind_by_dst(&vpss, &src), kUnexist);
  EXPECT_EQ(words(src), (std::vector<int32_t>{-1, -1, -1}));  // not copied on failure
  // The two queries differ when nothing is bound: by source it succeeds with num 0, by destination
  // it fails with kUnexist.
  ASSERT_EQ(qv_mpi_sys_get_bind_by_src(&vi, &list), 0);
  EXPECT_EQ(list.num, 0u);
  // All the calls above, refused ones included, share one open of the node.
  EXPECT_EQ(sim::control::opens_of("/dev/sys"), 1);
}

TEST_F(BindTest, AMissingNodeIsNotReadyAndDriverAnswersComeBackUnchanged) {
  const qv_chn_addr vi{16, 0, 0}, vpss{7, 0, 0};
  qv_chn_addr src;
  qv_bind_dest_list list;
  const std::function<qv_err_code()> calls[] = {
      [&] { return qv_mpi_sys_bind(&vi, &vpss); },
      [&] { return qv_mpi_sys_unbind(&vi, &vpss); },
      [&] { return qv_mpi_sys_get_bind_by_dst(&vpss, &src); },
      [&] { return qv_mpi_sys_get_bind_by_src(&vi, &list); },
  };
  // The node has to go before the first call, since a descriptor that is already open would not
  // need the node again.
  sim::control::remove_node("/dev/sys");
  for (const auto& call : calls) {
    CaptureStderr();
    EXPECT_EQ(call(), kNotReady);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("open sys: "));
  }
  // The same four calls now reach the driver, which shows that an earlier failed open is not
  // remembered.
  sim::control::restore_node("/dev/sys");
  // Same order as calls, because the loop pairs the two arrays by index.
  const uint32_t cmds[] = {kBind, kUnbind, kByDst, kBySrc};
  for (size_t i = 0; i < 4; ++i) {
    sim::control::inject("/dev/sys", cmds[i], kRefusal);
    EXPECT_EQ(calls[i](), kRefusal) << i;
  }
}

TEST_F(BindTest, SystemExitDropsTheKernelBinds) {
  const qv_chn_addr ai{21, 0, 0}, aenc{23, 0, 0};
  ASSERT_EQ(qv_mpi_sys_bind(&ai, &aenc), 0);
  ASSERT_EQ(qv_mpi_sys_exit(), 0);
  qv_bind_dest_list list;
  ASSERT_EQ(qv_mpi_sys_get_bind_by_src(&ai, &list), 0);
  EXPECT_EQ(list.num, 0u);
  // Binding the same pair again must succeed, as it would on a fresh system.
  EXPECT_EQ(qv_mpi_sys_bind(&ai, &aenc), 0);
}

// Fills the receiver's callback slot; the routing tests check only addresses and never look at
// delivered data.
int32_t ignore_data(int32_t, int32_t, int32_t, uint32_t, void*) { return 0; }

class BindRoutingTest : public BindTest {
 protected:
  void SetUp() override {
    BindTest::SetUp();
    // The 32 limits the channels to 0..31, which is why channel 32 is refused in the first routing
    // test.
    mpi::mpi_bind_sender adec{QV_MOD_ID_ADEC, 1, 32, nullptr};
    mpi::mpi_bind_receiver ao{QV_MOD_ID_AO, 2, 9, ignore_data, nullptr};
    ASSERT_EQ(mpi::mpi_sys_bind_register_sender(&adec), 0);
    ASSERT_EQ(mpi::mpi_sys_bind_register_receiver(&ao), 0);
  }
};

TEST_F(BindRoutingTest, AudioDecoderSourcesStayInProcess) {
  const qv_chn_addr adec{24, 0, 3}, ao{22, 1, 2};
  ASSERT_EQ(qv_mpi_sys_bind(&adec, &ao), 0);
  qv_chn_addr src{};
  // Asks the registry directly first, so the public query after it is known to agree with what the
  // registry holds.
  ASSERT_EQ(mpi::mpi_sys_get_bind_by_dest(&ao, &src), 0);
  EXPECT_EQ(words(src), words(adec));
  ASSERT_EQ(qv_mpi_sys_get_bind_by_dst(&ao, &src), 0);
  EXPECT_EQ(words(src), words(adec));
  qv_bind_dest_list list{};
  ASSERT_EQ(qv_mpi_sys_get_bind_by_src(&adec, &list), 0);
  ASSERT_EQ(list.num, 1u);
  EXPECT_EQ(words(list.mpp_chn[0]), words(ao));
  ASSERT_EQ(qv_mpi_sys_unbind(&adec, &ao), 0);
  ASSERT_EQ(qv_mpi_sys_get_bind_by_src(&adec, &list), 0);
  EXPECT_EQ(list.num, 0u);
  // The registry's own refusals come back as they are.
  const qv_chn_addr bad{24, 0, 32};
  CaptureStderr();
  EXPECT_EQ(qv_mpi_sys_bind(&bad, &ao), kIllegal);
  EXPECT_EQ(qv_mpi_sys_get_bind_by_src(&bad, &list), kIllegal);
  GetCapturedStderr();
  // Even the refused calls left no trace, so a source of this module never falls through to the
  // driver.
  EXPECT_TRUE(sim::control::trace_of("/dev/sys").empty());
}

TEST_F(BindRoutingTest, AnAudioOutputTheRegistryDoesNotKnowIsAskedOfTheDriver) {
  const qv_chn_addr ai{21, 0, 1}, ao{22, 0, 4};
  // The destination's module is registered but the source's is not, and the source decides: the
  // bind goes to the driver, as the command list below confirms.
  ASSERT_EQ(qv_mpi_sys_bind(&ai, &ao), 0);
  qv_chn_addr src{};
  CaptureStderr();
  ASSERT_EQ(qv_mpi_sys_get_bind_by_dst(&ao, &src), 0);
  // The registry's message proves it was asked first; the query still returns 0 because the driver
  // then supplies the answer.
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:dest have not bind any src \n"));
  EXPECT_EQ(words(src), words(ai));
  EXPECT_EQ(command_words("/dev/sys"), (std::vector<uint32_t>{kBind, kByDst}));
  const qv_chn_addr unbound{22, 1, 1};
  CaptureStderr();
  // Neither side knows this destination, so the driver's code is what the caller finally gets.
  EXPECT_EQ(qv_mpi_sys_get_bind_by_dst(&unbound, &src), kUnexist);
  GetCapturedStderr();
}

}  // namespace
