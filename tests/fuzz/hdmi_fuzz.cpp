// The HDMI interface's conversions of what comes from outside: the sink's capability record and
// raw EDID (read from the display), and the attribute and infoframe records the driver answers,
// each handed to the library as the driver's answer; and the caller's attributes, infoframes,
// drive settings and module parameters on their way to the driver. An input is a sequence
// of operations, each a byte naming it and then its record's bytes (missing bytes 0). The
// answers are injected on the command, so the library's own conversions are what runs.
#include <cstring>

#include "mpi/hdmi_records.h"
#include "qv_hdmi.h"
#include "sim/control.h"
#include "sim/nodes/hdmi.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using namespace mpi::hdmi;
using qvfuzz::Input;
using qvfuzz::Reader;
using qvfuzz::require;
using qvfuzz::Writer;

constexpr const char* kNode = "/dev/hdmi";

enum Op : uint8_t {
  kOpCapability,   // driver capability record (from +4), then the plug state
  kOpAttrAnswer,   // driver attribute record
  kOpFrameAnswer,  // infoframe type asked for, then the driver's infoframe record
  kOpEdidAnswer,   // driver EDID record
  kOpSetAttr,      // the caller's attributes
  kOpSetFrame,     // the caller's infoframe
  kOpSetDrive,     // the caller's drive settings
  kOpSetModParam,  // the caller's module parameters, then an AV-mute flag
  kOpCount
};

template <class T>
T record_from(Reader& in) {
  T r;
  const Input b = in.bytes(sizeof r);
  std::memcpy(&r, b.data(), sizeof r);
  return r;
}

sim::HdmiDriver& drv() { return sim::control::driver<sim::HdmiDriver>(kNode); }

// The device stays open across inputs, as a program keeps it.
bool open_device() {
  static const bool opened = qv_mpi_hdmi_init() == 0 && qv_mpi_hdmi_open(0) == 0;
  return opened;
}

void check_sink(int rc, const qv_hdmi_sink_capability& u) {
  if (rc != 0) return;
  require(u.native_video_format <= QV_HDMI_VIDEO_FORMAT_BUTT, "native format in range");
  for (uint32_t f = 0; f < QV_HDMI_FORMAT_COUNT; ++f) {
    require(u.video_format_supported[f] <= 1 && u.y420_format_supported[f] <= 1 &&
                u.only_y420_format_supported[f] <= 1,
            "format flags are 0 or 1");
  }
  for (const auto& a : u.audio_info) {
    require(a.audio_format_code <= 15, "audio format code limited");
    for (uint32_t r : a.sample_rate) require(r <= 15, "sample-rate number in range");
    for (uint32_t b : a.bit_depth) require(b <= 7, "bit-depth number in range");
  }
  require(u.detailed_timing_num <= QV_HDMI_DETAIL_TIMING_COUNT, "detailed timings limited");
}

void run(Reader& in) {
  switch (in.byte() % kOpCount) {
    case kOpCapability: {
      CapabilityRecord c = record_from<CapabilityRecord>(in);
      drv().set_capability(c);
      drv().set_plugged(in.byte() % 8 != 0);
      qv_hdmi_sink_capability u{};
      check_sink(qv_mpi_hdmi_get_sink_capability(0, &u), u);
      break;
    }
    case kOpAttrAnswer: {
      sim::control::inject(kNode, kGetAttr, 0, 1, in.bytes(sizeof(AttrRecord)));
      qv_hdmi_attr a{};
      if (qv_mpi_hdmi_get_attr(0, &a) == 0) {
        require(a.sample_rate <= 15 && a.bit_depth <= 7 && a.deep_color_mode <= 3,
                "attribute numbers in range");
      }
      break;
    }
    case kOpFrameAnswer: {
      const uint32_t type = in.byte() % 4;
      const Input answer = in.bytes(sizeof(InfoframeRecord));
      // A refused type sends nothing, so an answer would wait for a later command.
      if (type <= QV_HDMI_INFOFRAME_TYPE_VENDORSPEC) {
        sim::control::inject(kNode, kGetInfoframe, 0, 1, answer);
      }
      qv_hdmi_infoframe f{};
      if (qv_mpi_hdmi_get_infoframe(0, type, &f) == 0 &&
          f.infoframe_type == QV_HDMI_INFOFRAME_TYPE_VENDORSPEC) {
        require(f.infoframe_unit.vendorspec_infoframe.data_len <= QV_HDMI_VENDORSPEC_DATA_MAX,
                "vendor data fits");
      }
      break;
    }
    case kOpEdidAnswer: {
      sim::control::inject(kNode, kForceGetEdid, 0, 1, in.bytes(sizeof(EdidRecord)));
      qv_hdmi_edid e;
      const int rc = qv_mpi_hdmi_force_get_edid(0, &e);
      require(e.edid_len <= sizeof e.edid, "EDID length bounded");
      require(e.edid_valid == (rc == 0 ? 1u : 0u), "EDID valid flag is the result");
      break;
    }
    case kOpSetAttr: {
      const auto a = record_from<qv_hdmi_attr>(in);
      qv_mpi_hdmi_set_attr(0, &a);
      break;
    }
    case kOpSetFrame: {
      const auto f = record_from<qv_hdmi_infoframe>(in);
      qv_mpi_hdmi_set_infoframe(0, &f);
      break;
    }
    case kOpSetDrive: {
      const auto hw = record_from<qv_hdmi_hw_spec>(in);
      qv_mpi_hdmi_set_hw_spec(0, &hw);
      break;
    }
    default: {
      const auto p = record_from<qv_hdmi_mod_param>(in);
      qv_mpi_hdmi_set_mod_param(0, &p);
      qv_mpi_hdmi_set_avmute(0, in.byte() % 3);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  require(open_device(), "the HDMI device opens");
  Reader in(data, size);
  while (!in.empty()) run(in);
  return 0;
}

std::vector<Input> qvfuzz::seeds() {
  std::vector<Input> out;
  const CapabilityRecord cap = sim::HdmiDriver::default_capability();
  Writer sink;
  sink.byte(kOpCapability).bytes(&cap, sizeof cap).byte(1);
  out.push_back(sink.input());

  AttrRecord attr{};
  attr.hdmi_enable = 1, attr.const_word_8 = 1, attr.timing = 50, attr.pixel_clk = 148500;
  attr.audio_enable = 1, attr.sample_rate = 48000, attr.bit_depth = 16;
  attr.const_word_52 = attr.const_word_56 = 1;
  const qv_hdmi_attr user{1, 0, 0, 1, 9, 2, 0, 0, 0};
  Writer attrs;
  attrs.byte(kOpAttrAnswer).bytes(&attr, sizeof attr).byte(kOpSetAttr).bytes(&user, sizeof user);
  out.push_back(attrs.input());

  // An AVI, an audio and a vendor-specific infoframe, each sent and answered back.
  qv_hdmi_infoframe frames[3]{};
  frames[0].infoframe_type = QV_HDMI_INFOFRAME_TYPE_AVI;
  frames[0].infoframe_unit.avi_infoframe = {0, 2, 1, 3, 2, 3,  6,  4,  8, 3,
                                            2, 1, 9, 3, 1, 11, 22, 33, 44};
  frames[1].infoframe_type = QV_HDMI_INFOFRAME_TYPE_AUDIO;
  frames[1].infoframe_unit.audio_infoframe = {7, 14, 3, 7, 31, 15, 2, 1};
  frames[2].infoframe_type = QV_HDMI_INFOFRAME_TYPE_VENDORSPEC;
  frames[2].infoframe_unit.vendorspec_infoframe.data_len = 22;
  InfoframeRecord answers[3]{};
  answers[0].type = kInfoframeAvi;
  uint32_t timing = 50;
  std::memcpy(answers[0].body + 56, &timing, 4);  // record offset 64
  answers[1].type = kInfoframeAudio;
  answers[2].type = kInfoframeVendor;
  answers[2].body[25] = 22;  // record offset 33
  for (uint8_t k = 0; k < 3; ++k) {
    Writer w;
    w.byte(kOpSetFrame).bytes(&frames[k], sizeof frames[k]);
    w.byte(kOpFrameAnswer).byte(k).bytes(&answers[k], sizeof answers[k]);
    out.push_back(w.input());
  }

  const std::vector<uint8_t> raw = sim::HdmiDriver::default_edid();
  EdidRecord edid{};
  edid.valid = 1;
  edid.length = static_cast<uint32_t>(raw.size());
  std::memcpy(edid.edid, raw.data(), raw.size());
  Writer e;
  e.byte(kOpEdidAnswer).bytes(&edid, sizeof edid);
  out.push_back(e.input());

  qv_hdmi_hw_spec hw{};
  for (auto& p : hw.hw_param) p = {1, 2, 3, 4, 1, 1};
  const qv_hdmi_mod_param mod{1, 9};
  Writer rest;
  rest.byte(kOpSetDrive)
      .bytes(&hw, sizeof hw)
      .byte(kOpSetModParam)
      .bytes(&mod, sizeof mod)
      .byte(1);
  out.push_back(rest.input());
  return out;
}
