/*
 * Exercises the registry that carries data from source channels to the destination channels bound
 * to them. Modules register as senders or receivers first, a bind then joins two channels, and a
 * send calls the receiver's data callback for the source's destinations. The callbacks here record
 * their arguments in globals, which the tests compare with the expected route, order and return
 * code. Many refusals are also told apart by the line they print, so stderr is captured around
 * those calls. A counting allocator makes chosen allocations fail, and the last test runs sends,
 * binds and queries from several threads.
 */
#include "mpi/bind_registry.h"

#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mpi/sys_internal.h"
#include "qv_sys.h"
#include "support/sim_test.h"

namespace {

using namespace mpi;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr qv_err_code kIllegal = static_cast<qv_err_code>(0xA0028007u);
constexpr qv_err_code kNullPtr = static_cast<qv_err_code>(0xA002800Au);
constexpr qv_err_code kNotPerm = static_cast<qv_err_code>(0xA002800Du);
constexpr qv_err_code kNoMem = static_cast<qv_err_code>(0xA0028014u);
// Differs from the registry's own codes, so a send that returns it must have passed on a
// receiver's answer.
constexpr qv_err_code kAoNotPerm = static_cast<qv_err_code>(0xA016800Du);
constexpr uint32_t kAudioFrame = MPI_BIND_DATA_AUDIO_FRAME;

// One call of the data callback. The data pointer is kept only to compare addresses and is not
// read through.
struct Delivery {
  int32_t dev, chn, flag;
  uint32_t kind;
  void* data;
};

// What the receivers' data callbacks saw, and what each destination channel answers.
std::mutex g_mutex;
std::vector<Delivery> g_deliveries;
std::function<int32_t(int32_t dev, int32_t chn)> g_answer;

// The lock covers only the recording. g_answer is read outside it, so a test must set it before
// sending.
int32_t record_data(int32_t dev, int32_t chn, int32_t flag, uint32_t kind, void* data) {
  {
    std::lock_guard lock(g_mutex);
    g_deliveries.push_back({dev, chn, flag, kind, data});
  }
  return g_answer ? g_answer(dev, chn) : 0;
}

// Returns a copy, so a test can look through it without holding the lock.
std::vector<Delivery> deliveries() {
  std::lock_guard lock(g_mutex);
  return g_deliveries;
}

// The bind-change and reset callbacks and what they saw.
std::vector<std::vector<int32_t>> g_changes;  // per call: dev, chn, then the destination channels
std::vector<std::vector<int32_t>> g_resets;

// Keeps only the channel of each destination: {0, 2, 5, 6} means device 0, channel 2, now bound to
// channels 5 and 6. It takes no lock, because the test that uses it binds from a single thread.
int32_t record_change(int32_t dev, int32_t chn, qv_bind_dest_list* dests) {
  std::vector<int32_t> seen{dev, chn};
  for (uint32_t i = 0; i < dests->num; ++i) seen.push_back(dests->mpp_chn[i].chn_id);
  g_changes.push_back(seen);
  return 0;
}

int32_t record_reset(int32_t dev, int32_t chn, int32_t flag) {
  g_resets.push_back({dev, chn, flag});
  return 0;
}

// Fails the allocation numbered g_fail_at (counting from 1), if set, and counts them all.
std::atomic<int> g_allocs{0};
int g_fail_at = 0;

// Numbers start at 1, so a g_fail_at of 0 never matches. A failed allocation is counted too, which
// lets a test fail the next one by setting g_fail_at to g_allocs + 1.
void* counting_alloc(size_t size) {
  int n = ++g_allocs;
  return n == g_fail_at ? nullptr : std::malloc(size);
}

// SetUp resets the recorders and the allocator but not the registrations, and the tests expect to
// find the modules they register still free.
class BindRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_deliveries.clear();
    g_answer = nullptr;
    g_changes.clear();
    g_resets.clear();
    g_allocs = 0;
    g_fail_at = 0;
    // Installed after the counters are cleared, so allocation 1 is the first one the test itself
    // causes.
    bind_registry_alloc() = counting_alloc;
  }
  void TearDown() override { bind_registry_alloc() = std::malloc; }

  // The system's own pair: the decoder (1 x 32) sends, the output (2 x 9) receives.
  static void register_audio() {
    // The tests below write these modules as plain numbers, 24 for the decoder and 22 for the
    // output. A failed ASSERT leaves only this helper, not the test that called it.
    mpi_bind_sender adec{QV_MOD_ID_ADEC, 1, 32, nullptr};
    mpi_bind_receiver ao{QV_MOD_ID_AO, 2, 9, record_data, nullptr};
    ASSERT_EQ(mpi_sys_bind_register_sender(&adec), 0);
    ASSERT_EQ(mpi_sys_bind_register_receiver(&ao), 0);
  }

  // The default payload is just some non-null address, because a null one is refused. The source
  // is passed by value, so the test's own copy keeps its fields even when the registry rewrites
  // them.
  static qv_err_code send(qv_chn_addr src, void* data = &g_mutex) {
    return mpi_sys_bind_send_data(&src, 7, kAudioFrame, data);
  }

  static qv_err_code bind(qv_chn_addr src, qv_chn_addr dst) { return mpi_sys_bind(&src, &dst); }
  static qv_err_code unbind(qv_chn_addr src, qv_chn_addr dst) { return mpi_sys_unbind(&src, &dst); }
  // Returns the channels in the order the registry lists them. The query must succeed for a source
  // with no destinations too, giving an empty result.
  static std::vector<int32_t> dest_channels(qv_chn_addr src) {
    qv_bind_dest_list list{};
    EXPECT_EQ(mpi_sys_get_bind_by_src(&src, &list), 0);
    std::vector<int32_t> out;
    for (uint32_t i = 0; i < list.num; ++i) out.push_back(list.mpp_chn[i].chn_id);
    return out;
  }
};

// null_callback counts only for receivers; the sender records in this test pass a null callback
// anyway, and that is allowed.
struct Registration {
  const char* name;
  bool sender;
  int32_t mod;
  uint32_t devs, chns;
  bool null_callback;
  qv_err_code expect;
  const char* line;  // empty: no line at all
};

class BindRegistrationTest : public BindRegistryTest,
                             public ::testing::WithParamInterface<Registration> {};

TEST_P(BindRegistrationTest, LimitsOfOneRegistration) {
  const Registration& c = GetParam();
  // Googletest allows one stderr capture at a time, so each one must be read back before the next
  // begins.
  CaptureStderr();
  qv_err_code ret;
  if (c.sender) {
    mpi_bind_sender s{c.mod, c.devs, c.chns, nullptr};
    ret = mpi_sys_bind_register_sender(&s);
  } else {
    mpi_bind_receiver r{c.mod, c.devs, c.chns, c.null_callback ? nullptr : record_data, nullptr};
    ret = mpi_sys_bind_register_receiver(&r);
  }
  std::string err = GetCapturedStderr();
  EXPECT_EQ(ret, c.expect);
  if (c.line[0] == '\0') {
    // A refused module id is silent, while a refused size or callback prints a line.
    EXPECT_EQ(err, "");
  } else {
    EXPECT_THAT(err, HasSubstr(std::string("[Info]:") + c.line));
  }
}

// Module 86 is accepted, while 87 and -1 are refused. The size rule is on the product of devices
// and channels: 1 x 4096 passes, 1 x 4097 and 0 x 9 don't.
INSTANTIATE_TEST_SUITE_P(
    Cases, BindRegistrationTest,
    ::testing::Values(
        Registration{"sender_mod_87", true, 87, 1, 1, false, kIllegal, ""},
        Registration{"receiver_mod_87", false, 87, 1, 1, false, kIllegal, ""},
        Registration{"negative_mod", true, -1, 1, 1, false, kIllegal, ""},
        Registration{"mod_86", true, 86, 1, 1, false, 0, ""},
        Registration{"slots_4096", true, 24, 1, 4096, false, 0, ""},
        Registration{"slots_4097", true, 24, 1, 4097, false, kIllegal,
                     "max_dev_cnt or max_chn_cnt invalid!\n"},
        Registration{"no_slots", false, 22, 0, 9, false, kIllegal,
                     "max_dev_cnt or max_chn_cnt invalid!\n"},
        // 0x80000001 x 2 is 2 in 32 bits, but devices up to 0x80000000 would lie past the table.
        Registration{"wrapping_product", true, 24, 0x80000001u, 2, false, kIllegal,
                     "max_dev_cnt or max_chn_cnt invalid!\n"},
        Registration{"receiver_without_callback", false, 22, 2, 9, true, kNullPtr,
                     "Null pointer \n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BindRegistryTest, NullRecordsAndSecondRegistrationsAreRefused) {
  CaptureStderr();
  EXPECT_EQ(mpi_sys_bind_register_sender(nullptr), kNullPtr);
  EXPECT_EQ(mpi_sys_bind_register_receiver(nullptr), kNullPtr);
  // Both calls above report under this one shared function name, not under their own.
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Func]:mpi_sys_register_binder [Line]:"));
  register_audio();
  mpi_bind_receiver again{QV_MOD_ID_AO, 2, 9, record_data, nullptr};
  CaptureStderr();
  EXPECT_EQ(mpi_sys_bind_register_receiver(&again), kNotPerm);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:mod 22 have register!\n"));
  // The same module may be a sender and a receiver: the tables are apart.
  mpi_bind_sender as_sender{QV_MOD_ID_AO, 1, 1, nullptr};
  EXPECT_EQ(mpi_sys_bind_register_sender(&as_sender), 0);
}

TEST_F(BindRegistryTest, UnregistrationChecks) {
  CaptureStderr();
  // An id outside the range is illegal; a valid id that isn't registered, as in the next call, is
  // not permitted.
  EXPECT_EQ(mpi_sys_bind_unregister_sender(87), kIllegal);
  EXPECT_EQ(mpi_sys_bind_unregister_receiver(22), kNotPerm);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:mod:22 have not register ! \n"));
  register_audio();
  EXPECT_EQ(mpi_sys_bind_unregister_receiver(22), 0);
  EXPECT_EQ(mpi_sys_bind_unregister_sender(24), 0);
  EXPECT_EQ(mpi_sys_bind_unregister_sender(24), kNotPerm);
}

// The send table outlives the unregistration, and a later registration must fit in it. Only the
// product counts: after 1 x 32, a sender of 1 x 33 is refused, but 2 x 16 is also 32 slots and
// fits.
TEST_F(BindRegistryTest, ReRegistrationMayNotOutgrowTheKeptSendTable) {
  mpi_bind_sender first{QV_MOD_ID_ADEC, 1, 32, nullptr};
  ASSERT_EQ(mpi_sys_bind_register_sender(&first), 0);
  ASSERT_EQ(mpi_sys_bind_unregister_sender(24), 0);
  mpi_bind_sender bigger{QV_MOD_ID_ADEC, 1, 33, nullptr};
  CaptureStderr();
  EXPECT_EQ(mpi_sys_bind_register_sender(&bigger), kIllegal);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:max_dev_cnt or max_chn_cnt invalid!\n"));
  mpi_bind_sender smaller{QV_MOD_ID_ADEC, 2, 16, nullptr};
  ASSERT_EQ(mpi_sys_bind_register_sender(&smaller), 0);
  // The sender must be unregistered before the exit. The exit keeps registrations, and the one
  // below would then be refused as a second.
  ASSERT_EQ(mpi_sys_bind_unregister_sender(24), 0);
  // The exit releases the kept table; the next registration sizes a new one.
  mpi_sys_bind_exit();
  EXPECT_EQ(mpi_sys_bind_register_sender(&bigger), 0);
}

struct PairCheck {
  const char* name;
  qv_chn_addr src, dst;
  const char* line;
};

class BindPairCheckTest : public BindRegistryTest,
                          public ::testing::WithParamInterface<PairCheck> {};

// Bind and unbind make the same address checks and print the same lines, so one table serves both.
TEST_P(BindPairCheckTest, BindAndUnbindRefuseTheAddress) {
  const PairCheck& c = GetParam();
  register_audio();
  for (auto call : {mpi_sys_bind, mpi_sys_unbind}) {
    CaptureStderr();
    EXPECT_EQ(call(&c.src, &c.dst), kIllegal);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr(std::string("[Info]:") + c.line));
  }
}

// Valid source channels are 0 to 31 on device 0; valid destination devices are 0 and 1. Module 24
// is refused as a destination although it is registered, because it is registered only as a
// sender.
INSTANTIATE_TEST_SUITE_P(
    Cases, BindPairCheckTest,
    ::testing::Values(
        PairCheck{"src_mod_87", {87, 0, 0}, {22, 0, 0}, "mod_id:87 is invalid !\n"},
        PairCheck{"src_not_registered", {23, 0, 0}, {22, 0, 0}, "mod_id:23() is not supported !\n"},
        // The source is checked first, so an unknown destination only shows with a good source.
        PairCheck{"dst_not_registered", {24, 0, 0}, {24, 0, 0}, "mod_id:24() is not supported !\n"},
        PairCheck{
            "src_chn_32", {24, 0, 32}, {22, 0, 0}, "bind dev or chn is invalid, dev:0, chn:32 !\n"},
        PairCheck{
            "src_dev_1", {24, 1, 0}, {22, 0, 0}, "bind dev or chn is invalid, dev:1, chn:0 !\n"},
        PairCheck{
            "dst_dev_2", {24, 0, 0}, {22, 2, 0}, "bind dev or chn is invalid, dev:2, chn:0 !\n"},
        PairCheck{"dst_chn_negative",
                  {24, 0, 0},
                  {22, 0, -1},
                  "bind dev or chn is invalid, dev:0, chn:-1 !\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BindRegistryTest, NullPointersOfBindUnbindAndQueries) {
  register_audio();
  qv_chn_addr a{24, 0, 0};
  qv_bind_dest_list list;
  CaptureStderr();
  EXPECT_EQ(mpi_sys_bind(nullptr, &a), kNullPtr);
  EXPECT_EQ(mpi_sys_unbind(&a, nullptr), kNullPtr);
  EXPECT_EQ(mpi_sys_get_bind_by_dest(&a, nullptr), kNullPtr);
  EXPECT_EQ(mpi_sys_get_bind_by_src(nullptr, &list), kNullPtr);
  EXPECT_EQ(mpi_sys_bind_send_data(nullptr, 0, kAudioFrame, &a), kNullPtr);
  EXPECT_EQ(mpi_sys_bind_send_data(&a, 0, kAudioFrame, nullptr), kNullPtr);
  std::string err = GetCapturedStderr();
  // The two query functions print under this name, not under the names they are called by.
  EXPECT_THAT(err, HasSubstr("[Func]:mpi_sys_get_binder_by_src [Line]:"));
  EXPECT_THAT(err, HasSubstr("[Func]:mpi_sys_bind_send_data [Line]:"));
}

TEST_F(BindRegistryTest, OneSourceFeedsAtMost64DestinationsInBindOrder) {
  mpi_bind_sender adec{QV_MOD_ID_ADEC, 1, 32, nullptr};
  // 65 channels, one more than a source may feed, so the refusal below comes from the source's
  // limit and not from a lack of destinations.
  mpi_bind_receiver wide{QV_MOD_ID_AO, 1, 65, record_data, nullptr};
  ASSERT_EQ(mpi_sys_bind_register_sender(&adec), 0);
  ASSERT_EQ(mpi_sys_bind_register_receiver(&wide), 0);
  std::vector<int32_t> order;
  for (int32_t i = 0; i < 64; ++i) {
    // 37 and 64 share no factor, so the 64 steps hit each channel from 0 to 63 once, starting 0,
    // 37, 10, 47.
    int32_t chn = (i * 37) % 64;  // not in channel order, so bind order shows
    ASSERT_EQ(bind({24, 0, 5}, {22, 0, chn}), 0) << i;
    order.push_back(chn);
  }
  CaptureStderr();
  EXPECT_EQ(bind({24, 0, 5}, {22, 0, 64}), kNotPerm);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:src bind max(64)!\n"));
  EXPECT_EQ(dest_channels({24, 0, 5}), order);
  EXPECT_EQ(send({24, 0, 5}), 0);
  EXPECT_EQ(deliveries().size(), 64u);
  // Another source still binds the one destination left.
  EXPECT_EQ(bind({24, 0, 6}, {22, 0, 64}), 0);
}

TEST_F(BindRegistryTest, ADestinationHasOneSource) {
  register_audio();
  ASSERT_EQ(bind({24, 0, 1}, {22, 1, 3}), 0);
  CaptureStderr();
  EXPECT_EQ(bind({24, 0, 2}, {22, 1, 3}), kNotPerm);
  // Repeating the very same pair is refused as well, so a bind is not idempotent.
  EXPECT_EQ(bind({24, 0, 1}, {22, 1, 3}), kNotPerm);
  // The line names the source that holds the destination, not the one that asked.
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:dest have bind src:(,0,1)!\n"));
  qv_chn_addr dst{22, 1, 3}, src{};
  ASSERT_EQ(mpi_sys_get_bind_by_dest(&dst, &src), 0);
  EXPECT_EQ((std::vector<int32_t>{src.mod_id, src.dev_id, src.chn_id}),
            (std::vector<int32_t>{24, 0, 1}));
  EXPECT_EQ(dest_channels({24, 0, 1}), (std::vector<int32_t>{3}));
  // The refused bind must leave nothing in the list of source 2.
  EXPECT_EQ(dest_channels({24, 0, 2}), (std::vector<int32_t>{}));
}

TEST_F(BindRegistryTest, UnbindCases) {
  register_audio();
  EXPECT_EQ(unbind({24, 0, 0}, {22, 0, 0}), 0);  // nothing bound: nothing to do
  ASSERT_EQ(bind({24, 0, 0}, {22, 0, 0}), 0);
  CaptureStderr();
  // The destination is bound, but to source 0, so naming source 1 is an error and the bind stays.
  EXPECT_EQ(unbind({24, 0, 1}, {22, 0, 0}), kIllegal);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:src and dest is not binded!\n"));
  ASSERT_EQ(unbind({24, 0, 0}, {22, 0, 0}), 0);
  qv_chn_addr dst{22, 0, 0}, src{};
  CaptureStderr();
  EXPECT_EQ(mpi_sys_get_bind_by_dest(&dst, &src), kIllegal);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:dest have not bind any src \n"));

  // A sender that registers again has lost its nodes while the destination still reads bound.
  ASSERT_EQ(bind({24, 0, 0}, {22, 0, 0}), 0);
  ASSERT_EQ(mpi_sys_bind_unregister_sender(24), 0);
  mpi_bind_sender adec{QV_MOD_ID_ADEC, 1, 32, nullptr};
  ASSERT_EQ(mpi_sys_bind_register_sender(&adec), 0);
  CaptureStderr();
  // The destination still reads bound but the source no longer lists it. The call reports this
  // without a line and clears the destination, so the same call then succeeds as having nothing to
  // do.
  EXPECT_EQ(unbind({24, 0, 0}, {22, 0, 0}), kNotPerm);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(unbind({24, 0, 0}, {22, 0, 0}), 0);  // the flag was cleared
  EXPECT_EQ(bind({24, 0, 0}, {22, 0, 0}), 0);
}

// A refusal doesn't stop the round, and a later success doesn't erase it. With the answers
// illegal, not permitted, 0, the three destinations are still called and the send returns the
// second answer, the last that wasn't 0.
TEST_F(BindRegistryTest, SendReachesEveryDestinationAndReportsTheLastRefusal) {
  register_audio();
  ASSERT_EQ(bind({24, 0, 0}, {22, 0, 0}), 0);
  ASSERT_EQ(bind({24, 0, 0}, {22, 1, 8}), 0);
  ASSERT_EQ(bind({24, 0, 0}, {22, 0, 4}), 0);
  int payload = 0;
  struct Case {
    std::vector<int32_t> answers;  // per destination in bind order
    qv_err_code expect;
  };
  for (const Case& c :
       {Case{{0, 0, 0}, 0}, Case{{kAoNotPerm, 0, 0}, kAoNotPerm},
        Case{{0, kAoNotPerm, 0}, kAoNotPerm}, Case{{kAoNotPerm, 0, kIllegal}, kIllegal},
        Case{{kIllegal, kAoNotPerm, 0}, kAoNotPerm}}) {
    g_deliveries.clear();
    // Picks the answer by address: (0, 0) gets the first, device 1 the second, and what is left,
    // (0, 4), the third.
    g_answer = [&](int32_t dev, int32_t chn) {
      return dev == 0 && chn == 0 ? c.answers[0] : dev == 1 ? c.answers[1] : c.answers[2];
    };
    EXPECT_EQ(send({24, 0, 0}, &payload), c.expect);
    auto seen = deliveries();
    ASSERT_EQ(seen.size(), 3u);
    // Delivery follows the order of binding, (0, 0), (1, 8), (0, 4), and not the order of
    // channels.
    EXPECT_EQ((std::vector<int32_t>{seen[0].dev, seen[0].chn, seen[1].dev, seen[1].chn, seen[2].dev,
                                    seen[2].chn}),
              (std::vector<int32_t>{0, 0, 1, 8, 0, 4}));
    for (const auto& d : seen) {
      EXPECT_EQ(d.flag, 7);
      EXPECT_EQ(d.kind, kAudioFrame);
      EXPECT_EQ(d.data, &payload);
    }
  }
}

TEST_F(BindRegistryTest, SendRefusals) {
  register_audio();
  qv_chn_addr src{24, 0, 3};
  // The kind is checked before the bind: 12 is illegal, while 11 gets through and fails only
  // because nothing is bound. The address of src doubles as a non-null payload.
  EXPECT_EQ(mpi_sys_bind_send_data(&src, 0, 12, &src), kIllegal);
  EXPECT_EQ(mpi_sys_bind_send_data(&src, 0, 11, &src), kNotPerm);  // any kind up to 11 travels
  src.mod_id = 87;
  CaptureStderr();
  EXPECT_EQ(mpi_sys_bind_send_data(&src, 0, kAudioFrame, &src), kIllegal);
  EXPECT_EQ(GetCapturedStderr(), "");
  CaptureStderr();
  EXPECT_EQ(send({24, 0, 3}), kNotPerm);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:mod 24, dev 0, chn 3, have not bind !\n"));
  CaptureStderr();
  // An unregistered source gives not permitted here, while bind and unbind answer illegal with the
  // same line.
  EXPECT_EQ(send({23, 0, 3}), kNotPerm);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:mod_id:23() is not supported !\n"));
  ASSERT_EQ(bind({24, 0, 3}, {22, 0, 0}), 0);
  ASSERT_EQ(unbind({24, 0, 3}, {22, 0, 0}), 0);
  CaptureStderr();
  EXPECT_EQ(send({24, 0, 3}), kNotPerm);
  // This line differs from the one for a source that was never bound. The first bind makes the
  // source's send buffer and the unbind only empties it, so the send finds a buffer with no
  // destinations.
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:have not binder !\n"));
  EXPECT_TRUE(deliveries().empty());
}

TEST_F(BindRegistryTest, UnregisteredReceiverIsSkippedWithItsLine) {
  register_audio();
  mpi_bind_receiver other{QV_MOD_ID_VO, 1, 4, record_data, nullptr};
  ASSERT_EQ(mpi_sys_bind_register_receiver(&other), 0);
  ASSERT_EQ(bind({24, 0, 0}, {22, 0, 0}), 0);
  ASSERT_EQ(bind({24, 0, 0}, {15, 0, 2}), 0);
  ASSERT_EQ(mpi_sys_bind_unregister_receiver(22), 0);
  CaptureStderr();
  // A destination whose module has gone is passed over with a line and doesn't count as a refusal.
  // The send returns 0 and the other module still gets its item.
  EXPECT_EQ(send({24, 0, 0}), 0);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:mod 22 have not register!\n"));
  auto seen = deliveries();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].chn, 2);
}

// Registering the receiver again makes its channel read unbound, while the source still lists it
// from before. The second bind must therefore succeed without adding a second entry, or each item
// would arrive twice and one unbind would leave an entry behind.
TEST_F(BindRegistryTest, ARegisteredAgainReceiverGetsEachItemOnce) {
  register_audio();
  ASSERT_EQ(bind({24, 0, 0}, {22, 0, 1}), 0);
  ASSERT_EQ(mpi_sys_bind_unregister_receiver(22), 0);
  mpi_bind_receiver ao{QV_MOD_ID_AO, 2, 9, record_data, nullptr};
  ASSERT_EQ(mpi_sys_bind_register_receiver(&ao), 0);
  ASSERT_EQ(bind({24, 0, 0}, {22, 0, 1}), 0);
  EXPECT_EQ(dest_channels({24, 0, 0}), (std::vector<int32_t>{1}));
  EXPECT_EQ(send({24, 0, 0}), 0);
  EXPECT_EQ(deliveries().size(), 1u);
  ASSERT_EQ(unbind({24, 0, 0}, {22, 0, 1}), 0);
  EXPECT_EQ(dest_channels({24, 0, 0}), (std::vector<int32_t>{}));
}

// A send may rewrite the address the caller passed. For module 16 the device becomes 0, so {16, 3,
// 0} turns into {16, 0, 0}; for module 15 the channel becomes 0, so {15, 2, 5} turns into {15, 2,
// 0}. The bind is looked up with the new address, and a caller that needs the old one must keep a
// copy.
TEST_F(BindRegistryTest, SendNormalisesTheCallersSourceInPlace) {
  mpi_bind_sender vi{QV_MOD_ID_VI, 4, 16, nullptr};
  mpi_bind_sender vo{QV_MOD_ID_VO, 4, 16, nullptr};
  mpi_bind_receiver ao{QV_MOD_ID_AO, 2, 9, record_data, nullptr};
  ASSERT_EQ(mpi_sys_bind_register_sender(&vi), 0);
  ASSERT_EQ(mpi_sys_bind_register_sender(&vo), 0);
  ASSERT_EQ(mpi_sys_bind_register_receiver(&ao), 0);
  ASSERT_EQ(bind({16, 0, 0}, {22, 0, 0}), 0);
  ASSERT_EQ(bind({15, 2, 0}, {22, 0, 1}), 0);
  struct Case {
    qv_chn_addr sent, after;
    int32_t reached;
  };
  for (const Case& c : {Case{{16, 3, 0}, {16, 0, 0}, 0}, Case{{15, 2, 5}, {15, 2, 0}, 1}}) {
    g_deliveries.clear();
    qv_chn_addr src = c.sent;
    EXPECT_EQ(mpi_sys_bind_send_data(&src, 0, kAudioFrame, &src), 0);
    EXPECT_EQ((std::vector<int32_t>{src.mod_id, src.dev_id, src.chn_id}),
              (std::vector<int32_t>{c.after.mod_id, c.after.dev_id, c.after.chn_id}));
    auto seen = deliveries();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].chn, c.reached);
  }
}

TEST_F(BindRegistryTest, ChangeAndResetCallbacksSeeTheUpdatedBinds) {
  mpi_bind_sender vpss{QV_MOD_ID_VPSS, 1, 4, record_change};
  // Passes the same change callback as the sender above, so the unchanged count further down shows
  // that the registry doesn't call it for this module.
  mpi_bind_sender vdec{QV_MOD_ID_VDEC, 1, 4, record_change};
  mpi_bind_receiver ao{QV_MOD_ID_AO, 2, 9, record_data, record_reset};
  ASSERT_EQ(mpi_sys_bind_register_sender(&vpss), 0);
  ASSERT_EQ(mpi_sys_bind_register_sender(&vdec), 0);
  ASSERT_EQ(mpi_sys_bind_register_receiver(&ao), 0);
  ASSERT_EQ(bind({7, 0, 2}, {22, 0, 5}), 0);
  ASSERT_EQ(bind({7, 0, 2}, {22, 1, 6}), 0);
  ASSERT_EQ(unbind({7, 0, 2}, {22, 0, 5}), 0);
  // Each record shows the list after the change: 5 after the first bind, 5 and 6 after the second,
  // and 6 alone once 5 is unbound.
  EXPECT_EQ(g_changes, (std::vector<std::vector<int32_t>>{{0, 2, 5}, {0, 2, 5, 6}, {0, 2, 6}}));
  EXPECT_TRUE(g_resets.empty());
  // A decoder source does not notify changes, but its unbind resets the destination.
  ASSERT_EQ(bind({5, 0, 1}, {22, 1, 7}), 0);
  ASSERT_EQ(unbind({5, 0, 1}, {22, 1, 7}), 0);
  EXPECT_EQ(g_changes.size(), 3u);
  // One reset, for device 1 and channel 7, with a flag of 0.
  EXPECT_EQ(g_resets, (std::vector<std::vector<int32_t>>{{1, 7, 0}}));
}

struct AllocFailure {
  const char* name;
  int fail_at;  // which allocation of the registration fails
  bool sender;
  const char* line;
};

class BindAllocFailureTest : public BindRegistryTest,
                             public ::testing::WithParamInterface<AllocFailure> {};

TEST_P(BindAllocFailureTest, RegistrationReleasesWhatItMadeAndMayBeRetried) {
  const AllocFailure& c = GetParam();
  mpi_bind_sender s{QV_MOD_ID_ADEC, 1, 32, nullptr};
  mpi_bind_receiver r{QV_MOD_ID_AO, 2, 9, record_data, nullptr};
  // Both attempts use the same record, so the second can differ only in its allocations.
  auto attempt = [&] {
    return c.sender ? mpi_sys_bind_register_sender(&s) : mpi_sys_bind_register_receiver(&r);
  };
  // Nothing has been allocated yet in this test, so this number counts from the start of the
  // registration itself.
  g_fail_at = c.fail_at;
  CaptureStderr();
  EXPECT_EQ(attempt(), kNoMem);
  std::string err = GetCapturedStderr();
  if (c.line[0] == '\0') {
    EXPECT_EQ(err, "");
  } else {
    EXPECT_THAT(err, HasSubstr(std::string("[Func]:") + (c.sender ? "mpi_sys_init_sender_ctx"
                                                                  : "mpi_sys_init_receiver_ctx")));
    EXPECT_THAT(err, HasSubstr(std::string("[Info]:") + c.line));
  }
  g_fail_at = 0;
  // A half-made registration left behind would make this retry fail as a second one.
  EXPECT_EQ(attempt(), 0);
}

// The numbers follow the order in which a registration allocates: four steps for a sender, two for
// a receiver. Changing that order or adding a step means renumbering these cases. A failure of the
// first step prints no line.
INSTANTIATE_TEST_SUITE_P(
    Steps, BindAllocFailureTest,
    ::testing::Values(AllocFailure{"sender_context", 1, true, ""},
                      AllocFailure{"sender_lists", 2, true, "no memory for bind table!\n"},
                      AllocFailure{"send_table", 3, true, "no memory for bind SRC!\n"},
                      AllocFailure{"send_table_slots", 4, true, "no memory for bind SRC!\n"},
                      AllocFailure{"receiver_context", 1, false, ""},
                      AllocFailure{"receiver_entries", 2, false, "no memory for bind table!\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BindRegistryTest, AFailedBindLeavesTheOtherBindsOfItsSourceWorking) {
  register_audio();
  ASSERT_EQ(bind({24, 0, 0}, {22, 0, 0}), 0);
  struct Case {
    qv_chn_addr src, dst;
    const char* line;
  };
  // Source 0 already has its send buffer, so only the node is allocated; source 1 needs both.
  for (const Case& c : {Case{{24, 0, 0}, {22, 0, 1}, "BIND_MALLOC err!\n"},
                        Case{{24, 0, 1}, {22, 0, 2}, "no memory for bind SRC!\n"}}) {
    // Fails the very next allocation. For source 0 that is the node; for source 1 it is the send
    // buffer, which is made before the node, hence the two different lines.
    g_fail_at = g_allocs + 1;
    CaptureStderr();
    EXPECT_EQ(bind(c.src, c.dst), kNoMem);
    EXPECT_THAT(GetCapturedStderr(), HasSubstr(std::string("[Info]:") + c.line));
  }
  g_fail_at = 0;
  qv_chn_addr dst{22, 0, 1}, src{};
  CaptureStderr();
  // The failed bind must not leave the destination marked as bound.
  EXPECT_EQ(mpi_sys_get_bind_by_dest(&dst, &src), kIllegal);
  GetCapturedStderr();
  EXPECT_EQ(send({24, 0, 0}), 0);
  EXPECT_EQ(deliveries().size(), 1u);
  // The node of source 1 failing after its buffer was made releases the buffer again.
  g_fail_at = g_allocs + 2;
  CaptureStderr();
  EXPECT_EQ(bind({24, 0, 1}, {22, 0, 2}), kNoMem);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("[Info]:BIND_MALLOC err!\n"));
  CaptureStderr();
  EXPECT_EQ(send({24, 0, 1}), kNotPerm);
  // Getting this line, and not the one for an emptied buffer, shows that the buffer made by the
  // failed bind is gone.
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("have not bind !\n"));
}

TEST_F(BindRegistryTest, SendingAllocatesNothing) {
  register_audio();
  for (int32_t chn = 0; chn < 9; ++chn) ASSERT_EQ(bind({24, 0, 0}, {22, 1, chn}), 0);
  // Read after the binds, which do allocate. From here on, 10 sends to 9 destinations must deliver
  // 90 items with no further allocation.
  int before = g_allocs;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(send({24, 0, 0}), 0);
  EXPECT_EQ(g_allocs, before);
  EXPECT_EQ(deliveries().size(), 90u);
}

// The exit releases the send buffers and the table that holds them but leaves both modules
// registered. Until the sender registers again, sends find nothing bound and new binds have
// nowhere to go.
TEST_F(BindRegistryTest, AfterExitASenderStillRegisteredIsRefusedNotCrashed) {
  register_audio();
  ASSERT_EQ(bind({24, 0, 0}, {22, 0, 0}), 0);
  mpi_sys_bind_exit();
  CaptureStderr();
  EXPECT_EQ(send({24, 0, 0}), kNotPerm);
  // No allocation is made to fail here; the out-of-memory code comes from the table being gone.
  EXPECT_EQ(bind({24, 0, 1}, {22, 0, 1}), kNoMem);
  std::string err = GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("[Info]:mod 24, dev 0, chn 0, have not bind !\n"));
  EXPECT_THAT(err, HasSubstr("[Info]:no memory for bind SRC!\n"));
  EXPECT_TRUE(deliveries().empty());
  // Registering again brings a new table.
  ASSERT_EQ(mpi_sys_bind_unregister_sender(24), 0);
  ASSERT_EQ(mpi_sys_bind_unregister_receiver(22), 0);
  register_audio();
  ASSERT_EQ(bind({24, 0, 0}, {22, 0, 0}), 0);
  EXPECT_EQ(send({24, 0, 0}), 0);
}

class BindRegistrySysTest : public qvtest::SimTest {};

TEST_F(BindRegistrySysTest, SystemInitAgainKeepsRegistrationsAndBinds) {
  // The system reaches the registry through these two hooks, which is how its init and exit calls
  // below come to act on the binds.
  EXPECT_EQ(sys_module_hooks().bind_init, &mpi_sys_bind_init);
  EXPECT_EQ(sys_module_hooks().bind_exit, &mpi_sys_bind_exit);
  ASSERT_EQ(qv_mpi_sys_init(), 0);
  mpi_bind_sender adec{QV_MOD_ID_ADEC, 1, 32, nullptr};
  mpi_bind_receiver ao{QV_MOD_ID_AO, 2, 9, record_data, nullptr};
  // The audio decoder registered itself as a sender during initialisation.
  EXPECT_EQ(mpi_sys_bind_register_sender(&adec), kNotPerm);
  // So did the audio output as a receiver; this test's receiver takes its place.
  EXPECT_EQ(mpi_sys_bind_register_receiver(&ao), kNotPerm);
  ASSERT_EQ(mpi_sys_bind_unregister_receiver(QV_MOD_ID_AO), 0);
  ASSERT_EQ(mpi_sys_bind_register_receiver(&ao), 0);
  qv_chn_addr src{24, 0, 0}, dst{22, 0, 0};
  ASSERT_EQ(mpi_sys_bind(&src, &dst), 0);
  // A second init must neither drop the replaced receiver nor the bind made above; the send that
  // follows depends on both.
  ASSERT_EQ(qv_mpi_sys_init(), 0);
  // This fixture doesn't derive from BindRegistryTest, so the recorder isn't cleared for it.
  g_deliveries.clear();
  EXPECT_EQ(mpi_sys_bind_send_data(&src, 0, kAudioFrame, &src), 0);
  EXPECT_EQ(deliveries().size(), 1u);
  // System exit unregisters the decoder as a sender and releases the send buffers.
  ASSERT_EQ(qv_mpi_sys_exit(), 0);
  CaptureStderr();
  EXPECT_EQ(mpi_sys_bind_send_data(&src, 0, kAudioFrame, &src), kNotPerm);
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("mod_id:24() is not supported !\n"));
}

// A receiver that blocks in its callback, or binds from inside it, holds up no other caller.
std::mutex g_gate_mutex;
std::condition_variable g_gate_cv;
// Guarded by g_gate_mutex; once true, it lets the callback for channel 0 return.
bool g_gate_open = false;
// Tells the test that the callback is running, so that the other calls start while it is held.
std::atomic<bool> g_blocked{false};

int32_t blocking_data(int32_t, int32_t chn, int32_t, uint32_t, void*) {
  if (chn == 0) {
    g_blocked = true;
    std::unique_lock lock(g_gate_mutex);
    // The condition is checked under the lock, so a spurious wake-up, or a gate opened before the
    // wait begins, is handled correctly.
    g_gate_cv.wait(lock, [] { return g_gate_open; });
    return 0;
  }
  // Re-enters the registry from its own callback.
  qv_chn_addr src{24, 0, 2}, dst{22, 1, 0};
  // If the registry held a non-recursive lock while calling receivers, this call would never
  // return. A failure becomes -1, which the sending thread sees as the result of its send.
  if (mpi_sys_bind(&src, &dst) != 0) return -1;
  return mpi_sys_unbind(&src, &dst);
}

TEST_F(BindRegistryTest, ABlockingOrReEnteringCallbackHoldsUpNoOtherCaller) {
  mpi_bind_sender adec{QV_MOD_ID_ADEC, 1, 32, nullptr};
  mpi_bind_receiver ao{QV_MOD_ID_AO, 2, 9, blocking_data, nullptr};
  ASSERT_EQ(mpi_sys_bind_register_sender(&adec), 0);
  ASSERT_EQ(mpi_sys_bind_register_receiver(&ao), 0);
  ASSERT_EQ(bind({24, 0, 0}, {22, 0, 0}), 0);
  ASSERT_EQ(bind({24, 0, 1}, {22, 0, 1}), 0);

  std::thread blocked([] {
    qv_chn_addr src{24, 0, 0};
    EXPECT_EQ(mpi_sys_bind_send_data(&src, 0, kAudioFrame, &src), 0);
  });
  while (!g_blocked) std::this_thread::yield();
  // While channel 0's callback waits: another source sends (its callback binds and unbinds),
  // and the application binds, queries and unbinds.
  std::thread other([] {
    // Each of the 50 sends runs a bind and an unbind inside the callback, at the same time as the
    // loop below.
    for (int i = 0; i < 50; ++i) {
      qv_chn_addr src{24, 0, 1};
      EXPECT_EQ(mpi_sys_bind_send_data(&src, 0, kAudioFrame, &src), 0);
    }
  });
  // Source 3 and destination (0, 3) are used by no other thread. The callback works on source 2
  // and destination (1, 0), so the two loops never compete for a channel and each call must
  // succeed.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(bind({24, 0, 3}, {22, 0, 3}), 0);
    EXPECT_EQ(dest_channels({24, 0, 3}), (std::vector<int32_t>{3}));
    EXPECT_EQ(unbind({24, 0, 3}, {22, 0, 3}), 0);
  }
  // Joined while the gate is still closed: the other sends must finish with channel 0 blocked, and
  // a registry that made them wait would hang here.
  other.join();
  {
    // Setting the flag under the lock keeps the change from falling between the waiter's check and
    // its sleep, where the notification would be lost.
    std::lock_guard lock(g_gate_mutex);
    g_gate_open = true;
  }
  g_gate_cv.notify_all();
  blocked.join();
}

}  // namespace
