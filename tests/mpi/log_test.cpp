/*
 * Drives the library's log calls against a simulated chip and checks both ends: what the caller
 * gets back, and which opens and commands reach /dev/logkvr. Text put in with Chip::log comes out
 * through qv_mpi_log_read. The node is opened on first use and its descriptor is kept until
 * qv_mpi_log_close, so several tests count opens or look at the stored descriptor.
 */
#include <gmock/gmock.h>

#include <thread>

#include "mpi/sys_internal.h"
#include "qv_sys.h"
#include "sim/chip.h"
#include "support/sim_test.h"

namespace {

using ::testing::HasSubstr;
using qvtest::bytes_of;
using qvtest::command_words;

class LogTest : public qvtest::SimTest {};

TEST_F(LogTest, LevelConfigurationTravelsBothWays) {
  qv_log_level_cfg cfg{QV_MOD_ID_VENC, 5, "venc"};
  ASSERT_EQ(qv_mpi_log_set_level_cfg(&cfg), 0);
  qv_log_level_cfg back{QV_MOD_ID_VENC, 0, ""};
  ASSERT_EQ(qv_mpi_log_get_level_cfg(&back), 0);
  EXPECT_EQ(back.level, 5);
  ASSERT_EQ(qv_mpi_log_set_wait_flag(1), 0);
  // These are Linux ioctl words: 0x40184C00 writes a record of 0x18 = 24 bytes, type 0x4C, number
  // 0. The leading 0xC of the second word marks a record that is also read back.
  EXPECT_EQ(command_words("/dev/logkvr"), (std::vector<uint32_t>{0x40184C00, 0xC0184C01, 0x40044C03}));
  EXPECT_EQ(sim::control::commands_of("/dev/logkvr")[2].in, bytes_of(int32_t{1}));
  EXPECT_EQ(qv_mpi_log_set_level_cfg(nullptr), static_cast<qv_err_code>(0xA002800Au));
  EXPECT_EQ(qv_mpi_log_get_level_cfg(nullptr), static_cast<qv_err_code>(0xA002800Au));
}

TEST_F(LogTest, ReadReturnsTheLogTextOrNothing) {
  char buf[64];
  EXPECT_EQ(qv_mpi_log_read(buf, sizeof buf), 0);
  sim::Chip::get().log("venc: channel 0 created\n");
  EXPECT_EQ(qv_mpi_log_read(buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "venc:");
  // The text is 24 bytes with its newline and the first read took 5, so 19 are left.
  EXPECT_EQ(qv_mpi_log_read(buf, sizeof buf), 19);
}

TEST_F(LogTest, WaitingReadReturnsWhenTextArrives) {
  ASSERT_EQ(qv_mpi_log_set_wait_flag(1), 0);
  std::thread writer([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    sim::Chip::get().log("late line\n");
  });
  char buf[64];
  EXPECT_EQ(qv_mpi_log_read(buf, sizeof buf), 10);
  writer.join();
}

TEST_F(LogTest, NullBufferReadsNothing) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(qv_mpi_log_read(nullptr, 16), static_cast<int32_t>(0xA002800Au));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("Null pointer"));
  EXPECT_TRUE(sim::control::trace_of("/dev/logkvr").empty());
}

TEST_F(LogTest, CloseForgetsTheDescriptorEvenWhenCloseFails) {
  ASSERT_EQ(qv_mpi_log_set_wait_flag(0), 0);
  sim::control::fail_next_close("/dev/logkvr");
  EXPECT_EQ(qv_mpi_log_close(), 0);
  EXPECT_EQ(mpi::log_node().fd(), -1);
  EXPECT_EQ(qv_mpi_log_close(), 0);
  ASSERT_EQ(qv_mpi_log_set_wait_flag(0), 0);
  // The successful-looking close had emptied the slot, so this call opened the node a second time.
  EXPECT_EQ(sim::control::opens_of("/dev/logkvr"), 2);
}

}  // namespace
