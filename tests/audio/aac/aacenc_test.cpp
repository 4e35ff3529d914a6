/*
 * Checks the AAC encoder wrapper: the settings it accepts, the codes and messages it refuses with,
 * and the frames it produces. Most tests follow one path: fill a config, open an encoder, encode
 * one frame of tones per call, close it. The library's own info call is used between these steps
 * to compare frame lengths. HE-AAC depends on an SBR module that stays registered beyond a single
 * encoder, so some tests need it absent at their start and others register it first. The last test
 * also decodes what it encoded, to see whether SBR is in the stream.
 */
#include "audio/aac/qv_aacenc.h"

#include <gmock/gmock.h>

#include <functional>
#include <string>

#include "audio/aac/aac_config_table.h"
#include "tests/audio/aac/aac_test_support.h"

namespace {

using aactest::enc_config;
using aactest::tones;
using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

TEST(AacEncoder, VersionAndDefaults) {
  char version[64];
  // With no zero byte in the buffer beforehand, the string comparison passes only if the call
  // writes its own terminator.
  std::memset(version, 'x', sizeof version);
  EXPECT_EQ(qv_aacenc_get_version(version), 0);
  EXPECT_STREQ(version, "SDK_AUDIO_VERSION_V3.0.7.34 Build Time:[Apr 18 2022, 15:02:53]");
  EXPECT_EQ(qv_aacenc_get_version(nullptr), -1);

  qv_aacenc_config c;
  // The non-zero fill proves that the defaults set the reserved fields too, instead of relying on
  // a cleared struct.
  std::memset(&c, 0x5A, sizeof c);
  EXPECT_EQ(qv_aacenc_init_default_config(&c), 0);
  EXPECT_EQ(c.quality, 1);
  EXPECT_EQ(c.coderFormat, QV_AACLC);
  EXPECT_EQ(c.bitsPerSample, 16);
  EXPECT_EQ(c.reserved0, 0);
  EXPECT_EQ(c.sampleRate, 48000);
  EXPECT_EQ(c.bitRate, 128000);
  EXPECT_EQ(c.nChannelsIn, 2);
  EXPECT_EQ(c.nChannelsOut, 2);
  EXPECT_EQ(c.bandWidth, 18000);
  EXPECT_EQ(c.reserved1, 0);
  EXPECT_EQ(c.trans_type, QV_AAC_TRANSPORT_TYPE_ADTS);
  EXPECT_EQ(qv_aacenc_init_default_config(nullptr), -1);
}

// One change to the default config with the expected result of opening it. As a change runs on a
// filled config, it may touch one field or replace the whole struct.
struct ConfigCase {
  const char* name;
  std::function<void(qv_aacenc_config&)> change;  // applied to the defaults
  int32_t result;
  const char* line;  // "" when nothing is printed
};

// Most refusals differ from the defaults in one field, so the message names the check that fired.
// In channels_3_first both channels and rate are bad, and the channel line shows which is checked
// earlier. rate_low also sets bandWidth to 0, because the default 18000 is more than half of 7999
// Hz and would be refused itself. The upper bandwidth limit is half the sample rate: 24000 passes
// at 48000 Hz and 24001 does not. Result 35 is the 0x23 printed in the last row, which needs the
// SBR module to be unregistered.
const ConfigCase kConfigCases[] = {
    {"defaults", [](qv_aacenc_config&) {}, 0, ""},
    {"quality", [](qv_aacenc_config& c) { c.quality = 4; }, 35,
     "[Func]:check_common_config [Line]:*[Info]:aacenc quality(4) invalid\n"},
    {"quality_unsigned", [](qv_aacenc_config& c) { c.quality = -1; }, 35,
     "[Info]:aacenc quality(-1) invalid\n"},
    {"bits", [](qv_aacenc_config& c) { c.bitsPerSample = 24; }, 35,
     "[Info]:aacenc bitsPerSample(24) should be 16\n"},
    {"transport", [](qv_aacenc_config& c) { c.trans_type = 3; }, 35,
     "[Info]:invalid trans_type(3), not in [0, 2]\n"},
    {"band_999", [](qv_aacenc_config& c) { c.bandWidth = 999; }, 35,
     "[Info]:AAC bandWidth(999) should be 0, or 1000 ~ 24000\n"},
    {"band_0", [](qv_aacenc_config& c) { c.bandWidth = 0; }, 0, ""},
    {"band_1000", [](qv_aacenc_config& c) { c.bandWidth = 1000; }, 0, ""},
    {"band_half_rate", [](qv_aacenc_config& c) { c.bandWidth = 24000; }, 0, ""},
    {"band_above_half", [](qv_aacenc_config& c) { c.bandWidth = 24001; }, 35,
     "[Info]:AAC bandWidth(24001) should be 0, or 1000 ~ 24000\n"},
    {"channels_3_first", [](qv_aacenc_config& c) { c.nChannelsIn = 3, c.sampleRate = 96000; }, 35,
     "[Info]:invalid nChannelsIn(3)\n"},
    {"rate_low", [](qv_aacenc_config& c) { c.sampleRate = 7999, c.bandWidth = 0; }, 35,
     "[Info]:invalid sampleRate(7999)\n"},
    {"rate_96k_no_format", [](qv_aacenc_config& c) { c.sampleRate = 96000; }, 35,
     "[Info]:AACLC invalid samplerate(96000)\n"},
    {"format", [](qv_aacenc_config& c) { c.coderFormat = 5; }, 35,
     "[Func]:check_common_config_coder_format [Line]:*[Info]:aacenc coderFormat(5) invalid\n"},
    {"lc_channels_out", [](qv_aacenc_config& c) { c.nChannelsOut = 1; }, 35,
     "[Info]:AACLC nChannelsOut(1) in not equal to nChannelsIn(2)\n"},
    {"he_channels_out", [](qv_aacenc_config& c) { c.coderFormat = QV_EAAC, c.nChannelsOut = 1; },
     35, "[Info]:EAAC nChannelsOut(1) is not equal to nChannelsIn(2)\n"},
    {"he_v2_mono",
     [](qv_aacenc_config& c) { c.coderFormat = QV_EAACPLUS, c.nChannelsIn = c.nChannelsOut = 1; },
     35, "[Info]:EAACPLUS nChannelsOut(1) and nChannelsIn(1) should be 2\n"},
    {"lc_bit_rate_high", [](qv_aacenc_config& c) { c.bitRate = 320001; }, 35,
     "[Info]:AACLC 48000 Hz bitRate(320001) should be 48000 ~ 320000, recommend 128000\n"},
    {"lc_bit_rate_top", [](qv_aacenc_config& c) { c.bitRate = 320000; }, 0, ""},
    {"lc_22k_mono_recommends",
     [](qv_aacenc_config& c) { c = enc_config(QV_AACLC, 22050, 1, 20000); }, 35,
     "[Info]:AACLC 22050 Hz bitRate(20000) should be 32000 ~ 132000, recommend 64000\n"},
    {"lc_22k_stereo_recommends",
     [](qv_aacenc_config& c) { c = enc_config(QV_AACLC, 22050, 2, 20000); }, 35,
     "[Info]:AACLC 22050 Hz bitRate(20000) should be 32000 ~ 265000, recommend 48000\n"},
    {"ld_44k_stereo_44000",
     [](qv_aacenc_config& c) {
       c = enc_config(QV_AACLD, 44100, 2, 44000, QV_AAC_TRANSPORT_TYPE_LOAS);
     },
     0, ""},
    {"ld_44k_mono_44000",
     [](qv_aacenc_config& c) {
       // The same rate and bit rate as the stereo case above, but refused: the lower limit depends
       // on the channel count, and for mono it is 64000 here.
       c = enc_config(QV_AACLD, 44100, 1, 44000, QV_AAC_TRANSPORT_TYPE_LOAS);
     },
     35, "[Info]:AACLD 44100 Hz bitRate(44000) should be 64000 ~ 320000, recommend 128000\n"},
    {"ld_rate", [](qv_aacenc_config& c) { c = enc_config(QV_AACLD, 11025, 2, 64000); }, 35,
     "[Info]:AACLD invalid samplerate(11025)\n"},
    {"eld_48k_stereo",
     [](qv_aacenc_config& c) {
       c = enc_config(QV_AACELD, 48000, 2, 256000, QV_AAC_TRANSPORT_TYPE_LATM);
     },
     0, ""},
    {"eld_48k_mono_low",
     [](qv_aacenc_config& c) {
       // One below the mono minimum of 96000, which shows that the limit itself belongs to the
       // range.
       c = enc_config(QV_AACELD, 48000, 1, 95999, QV_AAC_TRANSPORT_TYPE_LATM);
     },
     35, "[Info]:AACELD 48000 Hz bitRate(95999) should be 96000 ~ 320000, recommend 128000\n"},
    {"he_v2_16k_rate", [](qv_aacenc_config& c) { c = enc_config(QV_EAACPLUS, 16000, 2, 48001); },
     35, "[Info]:EAACPLUS 16000 Hz bitRate(48001) should be 16000 ~ 48000, recommend 32000\n"},
    // Without an SBR module the library refuses HE-AAC's object type.
    {"he_without_module", [](qv_aacenc_config& c) { c = enc_config(QV_EAAC, 48000, 2, 64000); }, 35,
     "[Func]:aacenc_set_param [Line]:*[Info]:open encoder fail, invalid parameter (0x23)\n"},
};

// "*" in an expected line stands for the line number.
void expect_line(const std::string& got, const std::string& want) {
  // An empty expectation is strict: any output at all fails. It needs its own branch because every
  // string contains the empty one.
  if (want.empty()) {
    EXPECT_EQ(got, "");
    return;
  }
  const size_t star = want.find('*');
  if (star == std::string::npos) {
    EXPECT_THAT(got, HasSubstr(want));
    return;
  }
  // The text before and after the star is looked for separately, so the line number may change
  // without breaking the test.
  EXPECT_THAT(got, HasSubstr(want.substr(0, star)));
  EXPECT_THAT(got, HasSubstr(want.substr(star + 1)));
}

TEST(AacEncoder, ConfigurationCornersAcceptedAndRefused) {
  for (const auto& c : kConfigCases) {
    SCOPED_TRACE(c.name);
    qv_aacenc_config config;
    qv_aacenc_init_default_config(&config);
    c.change(config);
    // A marker that is compared but never dereferenced. A refused open must leave it in place; a
    // successful one must replace it before the handle is closed.
    auto* const untouched = reinterpret_cast<HANDLE_AACENCODER>(0x1234);
    HANDLE_AACENCODER enc = untouched;
    CaptureStderr();
    EXPECT_EQ(qv_aacenc_open(&enc, &config), c.result);
    std::string err = GetCapturedStderr();
    // The failed plug-in load of HE-AAC is the library's line, not the wrapper's.
    const std::string load = "SbrEnc has not registered";
    // rfind with position 0 matches just at the start of the text. The first line is then cut off
    // with its newline; if there were no newline, npos + 1 wraps to 0 and the text stays whole.
    if (err.rfind(load, 0) == 0) err = err.substr(err.find('\n') + 1);
    expect_line(err, c.line);
    if (c.result == 0) {
      EXPECT_NE(enc, untouched);
      EXPECT_EQ(qv_aacenc_close(enc), 0);
    } else {
      EXPECT_EQ(enc, untouched) << "a failed open leaves the destination alone";
    }
  }
  // The he_without_module case tries to use the plug-in and fails, so a count left above 0 would
  // mean that the failed open kept its claim.
  EXPECT_EQ(g_stSbrEncFunc.regStatus, 0) << "the HE-AAC attempt gave its plug-in user back";
}

TEST(AacEncoder, NullArguments) {
  qv_aacenc_config config;
  qv_aacenc_init_default_config(&config);
  HANDLE_AACENCODER enc = nullptr;
  EXPECT_EQ(qv_aacenc_open(nullptr, &config), 32);
  EXPECT_EQ(qv_aacenc_open(&enc, nullptr), 32);
  ASSERT_EQ(qv_aacenc_open(&enc, &config), 0);
  int16_t pcm[4096] = {};
  uint8_t out[1536];
  // An arbitrary non-zero value: after the four refused calls it must still be 7, so a refusal
  // does not write the length.
  int32_t len = 7;
  EXPECT_EQ(qv_aacenc_frame(nullptr, pcm, out, &len), 32);
  EXPECT_EQ(qv_aacenc_frame(enc, nullptr, out, &len), 32);
  EXPECT_EQ(qv_aacenc_frame(enc, pcm, nullptr, &len), 32);
  EXPECT_EQ(qv_aacenc_frame(enc, pcm, out, nullptr), 32);
  EXPECT_EQ(len, 7);
  EXPECT_EQ(qv_aacenc_close(enc), 0);
  EXPECT_EQ(qv_aacenc_close(nullptr), 0);
}

// Each call takes one whole frame (frame length x channels samples) and reports what it wrote.
TEST(AacEncoder, OneFramePerCall) {
  const struct {
    const char* name;
    qv_aacenc_config config;
    size_t frame_length;
  } cases[] = {
      {"lc_stereo", enc_config(QV_AACLC, 48000, 2, 96000), 1024},
      {"lc_mono", enc_config(QV_AACLC, 16000, 1, 48000, QV_AAC_TRANSPORT_TYPE_LOAS), 1024},
      {"ld", enc_config(QV_AACLD, 48000, 2, 128000, QV_AAC_TRANSPORT_TYPE_LATM), 512},
      {"eld", enc_config(QV_AACELD, 48000, 1, 128000, QV_AAC_TRANSPORT_TYPE_LOAS), 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE_AACENCODER enc = nullptr;
    ASSERT_EQ(qv_aacenc_open(&enc, &c.config), 0);
    AACENC_InfoStruct info{};
    ASSERT_EQ(aacEncInfo(enc, &info), AACENC_OK);
    EXPECT_EQ(info.frameLength, c.frame_length);
    // The library's limit is 768 bytes per channel, so the 1536-byte buffer below fits the stereo
    // cases exactly and the mono ones twice over.
    EXPECT_EQ(info.maxOutBufBytes, 768u * static_cast<UINT>(c.config.nChannelsIn));
    const auto pcm = tones(c.config.sampleRate, c.config.nChannelsIn,
                           static_cast<int>(c.frame_length), {440.0, 660.0});
    // Three calls with the same samples: a length above 0 from the very first shows that the
    // encoder does not hold frames back.
    for (int frame = 0; frame < 3; ++frame) {
      uint8_t out[1536];
      int32_t len = -1;
      ASSERT_EQ(qv_aacenc_frame(enc, pcm.data(), out, &len), 0);
      EXPECT_GT(len, 0) << "output at once, no look-ahead frames";
      EXPECT_LE(len, 1536);
    }
    qv_aacenc_close(enc);
  }
}

TEST(AacEncoder, RegistersTheSbrModuleOnce) {
  EXPECT_EQ(qv_aacenc_register_mod(nullptr), 32);
  ASSERT_EQ(qv_aacenc_register_mod(qv_aac_sbrenc_get_handle()), 0);
  CaptureStderr();
  EXPECT_EQ(qv_aacenc_register_mod(qv_aac_sbrenc_get_handle()), 66);
  EXPECT_EQ(GetCapturedStderr(), "module: SBRENC has registered or into dlopen!\n");
  const struct {
    const char* name;
    qv_aacenc_config config;
  } cases[] = {
      {"he", enc_config(QV_EAAC, 48000, 2, 64000)},
      {"he_v2", enc_config(QV_EAACPLUS, 48000, 2, 32000)},
      {"eld_sbr", enc_config(QV_AACELD, 16000, 1, 24000, QV_AAC_TRANSPORT_TYPE_LOAS)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE_AACENCODER enc = nullptr;
    CaptureStderr();
    ASSERT_EQ(qv_aacenc_open(&enc, &c.config), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    // Sized for the largest need, 2048 samples in two channels for HE-AAC. The mono ELD case reads
    // just the start of the buffer, and its content does not matter as only the length is checked.
    const auto pcm = tones(c.config.sampleRate, 2, 2048, {440.0, 660.0});
    uint8_t out[1536];
    int32_t len = -1;
    EXPECT_EQ(qv_aacenc_frame(enc, pcm.data(), out, &len), 0);
    EXPECT_GT(len, 0);
    qv_aacenc_close(enc);
  }
}

}  // namespace

namespace {

// Every row of the table, at the bottom, the recommended and the top of its ranges, opens on the
// library and encodes (with the SBR module registered, as the adapter installs it).
TEST(AacEncoder, EveryTableCornerOpensAndEncodes) {
  ASSERT_EQ(qv_aacenc_register_mod(qv_aac_sbrenc_get_handle()), 0);
  for (const auto& row : aac::kRateTable) {
    for (int16_t channels = 1; channels <= 2; ++channels) {
      const aac::BitRateRange range = aac::bit_rate_range(row, channels);
      // A row may not permit both channel counts, and a range that is not allowed has no bit rates
      // worth opening.
      if (!range.allowed()) continue;
      // Both ends of the range are opened as well as the middle, so a table limit wider than what
      // the library takes fails here.
      for (int32_t bit_rate : {range.min, range.recommended, range.max}) {
        SCOPED_TRACE(::testing::Message() << row.type << " " << row.sample_rate << " Hz "
                                          << channels << " ch " << bit_rate);
        const auto config =
            enc_config(row.type, row.sample_rate, channels, bit_rate, QV_AAC_TRANSPORT_TYPE_LOAS);
        HANDLE_AACENCODER enc = nullptr;
        ASSERT_EQ(qv_aacenc_open(&enc, &config), 0);
        AACENC_InfoStruct info{};
        ASSERT_EQ(aacEncInfo(enc, &info), AACENC_OK);
        EXPECT_EQ(static_cast<int32_t>(info.frameLength), aac::frame_samples(row.type));
        const auto pcm =
            tones(row.sample_rate, channels, static_cast<int>(info.frameLength), {440.0, 660.0});
        uint8_t out[QV_AACENC_MAX_OUT_BYTES];
        int32_t len = -1;
        EXPECT_EQ(qv_aacenc_frame(enc, pcm.data(), out, &len), 0);
        EXPECT_GT(len, 0);
        qv_aacenc_close(enc);
      }
    }
  }
}

}  // namespace

namespace {

// Whether a decoder of the stream reports SBR in it.
bool decodes_with_sbr(const aactest::Stream& s) {
  HANDLE_AACDECODER dec = aaclib::aacDecoder_Open(TT_MP4_LOAS, 1);
  std::vector<uint8_t> bytes = s.bytes;
  UCHAR* buf = bytes.data();
  const UINT size = static_cast<UINT>(bytes.size());
  UINT valid = size;
  aacDecoder_Fill(dec, &buf, &size, &valid);
  std::vector<INT_PCM> pcm(8192);
  const bool ok = aacDecoder_DecodeFrame(dec, pcm.data(), 8192, 0) == AAC_DEC_OK;
  const bool sbr = ok && (aacDecoder_GetStreamInfo(dec)->flags & AC_SBR_PRESENT) != 0;
  aaclib::aacDecoder_Close(dec);
  return sbr;
}

// AAC-ELD frames hold 512 samples at every bit rate of every row, with SBR exactly where the
// format needs it (the library would pick dual-rate SBR, 1024 samples, at 32 kHz stereo from
// 64000 to 67999 bit/s).
TEST(AacEncoder, EldFramesHold512SamplesAcrossEveryRowsWholeRange) {
  ASSERT_EQ(qv_aacenc_register_mod(qv_aac_sbrenc_get_handle()), 0);
  // The decoder needs its SBR module as well, because the streams made here are decoded again to
  // look for SBR.
  ASSERT_EQ(qv_aacdec_register_mod(qv_aac_sbrdec_get_handle()), 0);
  for (const auto& row : aac::kRateTable) {
    if (row.type != QV_AACELD) continue;
    for (int16_t channels = 1; channels <= 2; ++channels) {
      const aac::BitRateRange range = aac::bit_rate_range(row, channels);
      // Opening is cheap enough to try in steps of 1000 bit/s, so the frame length is checked far
      // more often than streams are encoded.
      for (int32_t bit_rate = range.min; bit_rate <= range.max; bit_rate += 1000) {
        SCOPED_TRACE(::testing::Message()
                     << row.sample_rate << " Hz " << channels << " ch " << bit_rate);
        const auto config =
            enc_config(QV_AACELD, row.sample_rate, channels, bit_rate, QV_AAC_TRANSPORT_TYPE_LOAS);
        HANDLE_AACENCODER enc = nullptr;
        ASSERT_EQ(qv_aacenc_open(&enc, &config), 0);
        AACENC_InfoStruct info{};
        ASSERT_EQ(aacEncInfo(enc, &info), AACENC_OK);
        // Closed before the checks and the continue below, so no path through the loop body leaves
        // this encoder open.
        qv_aacenc_close(enc);
        ASSERT_EQ(info.frameLength, 512u);
        const bool sbr = aaclib::sbr_needed({QV_AACELD, channels, row.sample_rate, bit_rate});
        // One encoded stream per quarter of the range and around the SBR boundary.
        if (bit_rate % 16000 != 0 && (bit_rate / 4000) % 16 != 0) continue;
        // Reached for multiples of 16000 and for bit rates whose 4000-wide block number divides by
        // 16. So 66000 is encoded, as 66000 / 4000 is 16 in whole numbers, 80000 is encoded as a
        // multiple, and 70000 is skipped with block 17. This keeps the 64000 to 67999 span at full
        // density.
        const auto pcm = tones(row.sample_rate, channels, 512 * 4, {440.0, 660.0});
        const aactest::Stream s = aactest::encode_with_wrapper(config, pcm);
        ASSERT_EQ(s.frames.size(), 4u);
        // Compared in both directions: SBR missing where it is needed fails, and so does SBR
        // present where it is not.
        EXPECT_EQ(decodes_with_sbr(s), sbr);
      }
    }
  }
}

}  // namespace
