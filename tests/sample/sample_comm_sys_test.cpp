// The sample layer's system part against the simulated chip: picture sizes, start and stop of
// pools and system, module memory zones, bind wrappers and register access.
#include <gmock/gmock.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mpi/bind_records.h"
#include "mpi/ioc.h"
#include "qv_sys.h"
#include "sample/common/sample_comm.h"
#include "support/sim_test.h"

namespace {

using qvtest::SimTest;

// Ends the capture that CaptureStdout() began and hands back its text. gtest allows one stdout
// capture at a time, so each CaptureStdout() has to be paired with one call of this before the
// next begins.
std::string captured_stdout() {
  fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

TEST(SampleSysPicSize, TableEndsAndRefusals) {
  struct Case {
    int32_t index;
    uint32_t w, h;
  };
  // The sizes are spot checks over the table. Index 29 is the highest one accepted here, and the
  // loop below shows that 30 is already refused.
  for (const Case& c : {Case{0, 352, 288}, Case{6, 1920, 1080}, Case{7, 720, 480},
                        Case{18, 640, 480}, Case{24, 3840, 2160}, Case{29, 3840, 8640}}) {
    qv_size s{};
    ASSERT_EQ(sample_comm_sys_get_pic_size(static_cast<sample_pic_size>(c.index), &s), 0);
    EXPECT_EQ(s.width, c.w) << c.index;
    EXPECT_EQ(s.height, c.h) << c.index;
  }
  // 30 is one past the last index accepted above. The two negative values must fail as well, so a
  // check of the upper bound alone would not be enough.
  for (int32_t bad : {30, -1, INT32_MIN}) {
    // The 7s are a marker: a refused call has to leave the caller's size as it was, which the
    // width check below confirms.
    qv_size s{7, 7};
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(sample_comm_sys_get_pic_size(static_cast<sample_pic_size>(bad), &s), -1);
    EXPECT_NE(captured_stdout().find("illegal pic_size!"), std::string::npos) << bad;
    EXPECT_EQ(s.width, 7u);
  }
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(sample_comm_sys_get_pic_size(PIC_1080P, nullptr), -1);
  EXPECT_NE(captured_stdout().find("null ptr arg!"), std::string::npos);
}

qv_vb_cfg one_pool() {
  qv_vb_cfg cfg{};
  cfg.max_pool_cnt = 1;
  cfg.comm_pool[0] = {3110400, 2, 0, ""};
  return cfg;
}

using SampleSysTest = SimTest;

TEST_F(SampleSysTest, InitExitsWhatRunsBeforeStartingAndRefusesNoConfiguration) {
  const qv_vb_cfg cfg = one_pool();
  // From here on, wz_mpi_vb_set_cfg() serves as the probe for running pools: it refuses while they
  // are up and returns 0 once they are down.
  ASSERT_EQ(sample_comm_sys_init(&cfg), 0);
  // Running pools refuse a new configuration; the init must take them down first.
  EXPECT_NE(wz_mpi_vb_set_cfg(&cfg), 0);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(sample_comm_sys_init(nullptr), -1);
  EXPECT_NE(captured_stdout().find("[sample_comm_sys_init]-"), std::string::npos);
  // Acceptance here shows that the refused init had already taken the running pools down. A failed
  // sample_comm_sys_init() therefore leaves the system stopped, not in its earlier state.
  EXPECT_EQ(wz_mpi_vb_set_cfg(&cfg), 0);

  ASSERT_EQ(sample_comm_sys_init(&cfg), 0);
  // Starting twice in a row works because init begins by taking down what is running. Without that
  // step the pool configuration would be refused, as the probe above showed.
  ASSERT_EQ(sample_comm_sys_init(&cfg), 0);  // again over a running system
  EXPECT_EQ(sample_comm_sys_exit(), 0);
  EXPECT_EQ(wz_mpi_vb_set_cfg(&cfg), 0);

  // The media interface has no supplementary pool information.
  ::testing::internal::CaptureStdout();
  // The failing step is named in the output, so the test can tell this refusal from a failure of
  // the ordinary pool configuration.
  EXPECT_EQ(sample_comm_sys_init_with_vb_supplement(&cfg, 1), -1);
  EXPECT_NE(captured_stdout().find("wz_mpi_vb_set_supplement_conf failed!"), std::string::npos);
}

TEST_F(SampleSysTest, ModuleMemoryZonesGoInTableOrderAndStopAtTheFirstFailure) {
  ASSERT_EQ(sample_comm_sys_mem_config(), 0);
  // The command word is rebuilt from its type letter, number and record type, so that the loop
  // below can pick the zone commands out of all that reached /dev/sys.
  const uint32_t set_mem_cfg = mpi::ioc_w<qv_sys_mem_cfg>('Y', 11);
  std::vector<qv_chn_addr> sent;
  for (const auto& e : sim::control::commands_of("/dev/sys")) {
    if (e.cmd != set_mem_cfg) continue;
    qv_sys_mem_cfg cfg;
    // The size is asserted before the copy, because memcpy would otherwise read past a payload
    // shorter than the record.
    ASSERT_EQ(e.in.size(), sizeof cfg);
    std::memcpy(&cfg, e.in.data(), sizeof cfg);
    // Each module channel is configured with an empty zone name.
    EXPECT_EQ(cfg.mmz_name[0], '\0');
    sent.push_back(cfg.chn);
  }
  struct Module {
    int32_t mod, devs, chns;
  };
  std::vector<qv_chn_addr> want;
  // Each row gives a module with its device and channel counts. The products are 64, 256, 128,
  // 2560 and 128, so 3136 commands are expected in all.
  for (Module m : {Module{16, 4, 16}, Module{7, 256, 1}, Module{8, 1, 128}, Module{15, 40, 64},
                   Module{5, 1, 128}}) {
    for (int32_t d = 0; d < m.devs; ++d) {
      // Channels run fastest, then devices, then modules. For module 16 the list goes {16,0,0} to
      // {16,0,15}, then {16,1,0}.
      for (int32_t c = 0; c < m.chns; ++c) want.push_back({m.mod, d, c});
    }
  }
  ASSERT_EQ(sent.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(std::memcmp(&sent[i], &want[i], sizeof want[i]), 0) << i;
  }

  // Clearing the trace drops the 3136 commands of the successful run, so the count after the
  // refusal starts from zero.
  sim::control::clear_trace();
  sim::control::inject("/dev/sys", set_mem_cfg, static_cast<int>(0xA0028007u));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(sample_comm_sys_mem_config(), -1);
  EXPECT_NE(captured_stdout().find("[sample_comm_sys_set_module_mem_config]-"), std::string::npos);
  // One command means that the refused first channel ended the whole run; none of the later
  // channels or modules was tried.
  EXPECT_EQ(qvtest::command_words("/dev/sys").size(), 1u);

  sim::control::clear_trace();
  ASSERT_EQ(sample_comm_venc_mem_config(), 0);
  EXPECT_EQ(qvtest::command_words("/dev/sys").size(), 64u);
}

TEST_F(SampleSysTest, EveryBindWrapperBindsItsPairAndUnbindsIt) {
  using Fn = int32_t (*)();
  // Each row keeps the expected source and destination next to the wrapper calls that should
  // produce them. The lambdas capture nothing, which is what lets them convert to the plain
  // function pointer Fn.
  struct Case {
    const char* text;
    qv_chn_addr src, dst;
    Fn bind, unbind;
  };
  // Where a wrapper takes several numbers they mostly differ, so swapped arguments show up. For
  // VI-VO, (1, 2, 3, 4) must become source {16,1,2} and destination {15,3,4}. The unbind of VO-VO
  // takes the destination pair alone.
  const Case cases[] = {
      {"VI-VO",
       {16, 1, 2},
       {15, 3, 4},
       [] { return sample_comm_vi_bind_vo(1, 2, 3, 4); },
       [] { return sample_comm_vi_un_bind_vo(1, 2, 3, 4); }},
      {"VI-VPSS",
       {16, 0, 8},
       {7, 5, 1},
       [] { return sample_comm_vi_bind_vpss(0, 8, 5, 1); },
       [] { return sample_comm_vi_un_bind_vpss(0, 8, 5, 1); }},
      {"VI-VENC",
       {16, 0, 3},
       {8, 0, 9},
       [] { return sample_comm_vi_bind_venc(0, 3, 9); },
       [] { return sample_comm_vi_un_bind_venc(0, 3, 9); }},
      {"VPSS-VO",
       {7, 2, 1},
       {15, 0, 6},
       [] { return sample_comm_vpss_bind_vo(2, 1, 0, 6); },
       [] { return sample_comm_vpss_un_bind_vo(2, 1, 0, 6); }},
      {"VPSS-VENC",
       {7, 0, 1},
       {8, 0, 1},
       [] { return sample_comm_vpss_bind_venc(0, 1, 1); },
       [] { return sample_comm_vpss_un_bind_venc(0, 1, 1); }},
      {"VDEC-VPSS",
       {5, 0, 2},
       {7, 3, 0},
       [] { return sample_comm_vdec_bind_vpss(2, 3); },
       [] { return sample_comm_vdec_un_bind_vpss(2, 3); }},
      {"VO-VO",
       {15, 1, 2},
       {15, 0, 5},
       [] { return sample_comm_vo_bind_vo(1, 2, 0, 5); },
       [] { return sample_comm_vo_un_bind_vo(0, 5); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(c.bind(), 0);
    qv_chn_addr src{};
    // The bind is checked by asking which source feeds the destination, so a wrapper that returned
    // 0 without binding would fail here.
    ASSERT_EQ(wz_mpi_sys_get_bind_by_dst(&c.dst, &src), 0);
    // The stored source may differ from the one passed in, so the expected address goes through
    // the same normalisation before the bytes are compared.
    const qv_chn_addr want = mpi::normalised_bind_src(c.src);
    EXPECT_EQ(std::memcmp(&src, &want, sizeof src), 0);
    ASSERT_EQ(c.unbind(), 0);
    // After the unbind the same lookup has to fail. This also leaves every destination free for
    // the checks that follow the loop.
    EXPECT_NE(wz_mpi_sys_get_bind_by_dst(&c.dst, &src), 0);
  }

  // A refused bind is reported in red with the call and handed back.
  sim::control::inject("/dev/sys", mpi::kSysBindCmd, static_cast<int>(0xA0028008u));
  ::testing::internal::CaptureStdout();
  // The wrapper returns the driver's code unchanged instead of turning it into -1, so callers can
  // still see why the bind failed.
  EXPECT_EQ(sample_comm_vpss_bind_venc(0, 0, 0), static_cast<int32_t>(0xA0028008u));
  const std::string out = captured_stdout();
  EXPECT_NE(out.find("\033[0;31mwz_mpi_sys_bind(VPSS-VENC) failed at sample_comm_vpss_bind_venc:"
                     " LINE: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("with 0xa0028008!\033[0;39m"), std::string::npos) << out;
  EXPECT_NE(sample_comm_vo_un_bind_vo(0, 5), 0);  // nothing feeds it
}

TEST_F(SampleSysTest, RegistersGoThroughTheMemoryNodeAndAWordMayStraddleTwoPages) {
  auto& phys = sim::control::phys();
  // Two pages are needed because the last case below starts two bytes before the end of the first
  // one.
  const auto base = phys.alloc(2 * 4096);
  ASSERT_TRUE(base);
  struct Case {
    uint32_t offset, value;
  };
  // 0xFFC is the last word that fits in the first page, ending at 0xFFF. 0xFFE puts two bytes on
  // each page, so mapping one page would not be enough.
  for (Case c : {Case{0x10, 0xDEADBEEF}, Case{0xFFC, 0x01020304}, Case{0xFFE, 0xA1B2C3D4}}) {
    const uint32_t addr = *base + c.offset;
    ASSERT_EQ(sample_sys_set_reg(addr, c.value), 0);
    uint32_t in_memory;
    // The value is read straight from the simulated memory first, so a write and a read that were
    // wrong in the same way could not hide each other. memcpy is used since 0xFFE is not aligned
    // for a word.
    std::memcpy(&in_memory, phys.at<uint8_t>(addr), sizeof in_memory);
    EXPECT_EQ(in_memory, c.value) << c.offset;
    uint32_t read = 0;
    ASSERT_EQ(sample_sys_get_reg(addr, &read), 0);
    EXPECT_EQ(read, c.value) << c.offset;
  }
  EXPECT_EQ(sample_sys_get_reg(*base, nullptr), static_cast<int32_t>(0xA002800Au));

  // Mapped page-aligned around the address, and the unmap takes back every page it mapped.
  auto* p = static_cast<uint8_t*>(sample_sys_io_mmap(*base + 0xFFE, 4));
  ASSERT_NE(p, nullptr);
  // The returned pointer stands for the exact address asked for, not for the page start. Three
  // bytes on, 0xFFE + 3 = 0x1001 lies in the second page.
  EXPECT_EQ(phys.lookup(p)->phys, *base + 0xFFE);
  ASSERT_TRUE(phys.lookup(p + 3));
  EXPECT_EQ(phys.lookup(p + 3)->phys, *base + 0x1001);
  EXPECT_EQ(sim::control::trace_of("/dev/mem").back().offset, *base);
  // The caller passes back the unaligned pointer and the same length of 4. The unmap has to work
  // out the page start and both pages from these two, or one page would stay mapped.
  EXPECT_EQ(sample_sys_munmap(p, 4), 0);
  EXPECT_FALSE(phys.lookup(p));
  EXPECT_FALSE(phys.lookup(p + 3));
  // All register accesses and mappings above share a single open of /dev/mem.
  EXPECT_EQ(sim::control::opens_of("/dev/mem"), 1);

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(sample_sys_io_mmap(*base, 0), nullptr);
  EXPECT_EQ(captured_stdout(), "func: sample_sys_io_mmap size can't be 0.\n");

  // Lengths whose pages do not fit 32 bits are refused, never wrapped into a page or two.
  const size_t mmaps = sim::control::trace_of("/dev/mem").size();
  // 0xFFFFFFFF rounded up to whole pages is 0x100000000, which a 32-bit length would cut to 0.
  // With 0x10 or 0xFFF in front, a 32-bit sum would already wrap to a small length.
  for (uint32_t in_page : {0u, 0x10u, 0xFFFu}) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(sample_sys_io_mmap(*base + in_page, 0xFFFFFFFFu), nullptr) << in_page;
    EXPECT_THAT(captured_stdout(), ::testing::HasSubstr("can't be mapped"));
  }
  EXPECT_EQ(sim::control::trace_of("/dev/mem").size(), mmaps);
}

}  // namespace
