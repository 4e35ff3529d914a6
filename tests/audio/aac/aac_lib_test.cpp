/*
 * Tests the aaclib wrappers around the AAC encoder and decoder, above all how they find, share and
 * unload the SBR modules. Most codec tests turn generated tones into a stream with the helpers,
 * decode it and compare frame counts, rates and lengths with the input. The module tests also
 * capture stderr and read g_stSbrEncFunc and g_stSbrDecFunc, the process-wide records holding each
 * module's status, library handle and user count. Those records outlive a single codec, so what is
 * registered or loaded when a test starts, and the order of opens and closes within it, decide the
 * expected values.
 */
#include "audio/aac/aac_lib.h"

#include <dlfcn.h>
#include <gmock/gmock.h>

#include <string>

#include "audio/aac/aac_sbr_module.h"
#include "tests/audio/aac/aac_test_support.h"
#ifdef QV_TEST_HAVE_AVCODEC
#include "tests/audio/aac/avcodec_decode.h"
#endif

namespace {

using aactest::decode_with_library;
using aactest::encode_with_library;
using aactest::frame_bytes;
using aactest::Stream;
using aactest::tones;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Full paths, so that dlopen and is_loaded speak of exactly these files and not of a namesake in
// another directory.
const std::string kEncPlugin = std::string(QV_TEST_PLUGIN_DIR) + "/libaac_sbr_enc.so";
const std::string kDecPlugin = std::string(QV_TEST_PLUGIN_DIR) + "/libaac_sbr_dec.so";
// The tests compare captured stderr with these texts as a whole, so the odd spacing and the final
// newline count.
constexpr const char* kEncLoadFailed =
    "SbrEnc has not registered ,and dlopen libaac_sbr_enc.so fail, unsupport sbr on "
    "EAAC/EAACPLUS/AACELD. It has no effect on AACLC/AACLD!\n";
constexpr const char* kDecLoadFailed =
    "SbrDec has not registered ,and dlopen libaac_sbr_dec.so fail, unsupport sbr on "
    "EAAC/EAACPLUS/AACELD. It has no effect on AACLC/AACLD!\n";

// RTLD_NOLOAD yields a handle only if the library is already in the process, but that handle adds
// a reference. Without the dlclose the probe itself would keep the plug-in loaded and spoil later
// checks.
bool is_loaded(const std::string& path) {
  void* lib = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (lib == nullptr) return false;
  dlclose(lib);
  return true;
}

// Two settings on either side of the SBR decision: mono at 16000 Hz needs SBR below 32000 bit/s,
// so 24000 asks for the module, while 48000 Hz at 128000 does without.
constexpr aacenc_open_param kEld16kMono{QV_AACELD, 1, 16000, 24000};
constexpr aacenc_open_param kEld48kMono{QV_AACELD, 1, 48000, 128000};

// Uses EXPECT because a fatal assertion cannot stand in a function that returns a value; a failed
// open is recorded and the test goes on with whatever handle came back.
HANDLE_AACENCODER open_encoder(const aacenc_open_param& p) {
  HANDLE_AACENCODER enc = nullptr;
  EXPECT_EQ(aaclib::aacEncOpen(&enc, 0, static_cast<UINT>(p.chn_num), &p), AACENC_OK);
  return enc;
}

// The linked archive is the release its headers name: the internals the wrappers mirror are that
// release's.
TEST(AacLib, ArchiveIsTheReleaseOfItsHeaders) {
  // One side asks the linked code at run time, the other is built from the header's macros at
  // compile time, so a mismatched archive shows up here.
  EXPECT_EQ(aaclib::library_version(aacDecoder_GetLibInfo, FDK_AACDEC),
            LIB_VERSION(AACDECODER_LIB_VL0, AACDECODER_LIB_VL1, AACDECODER_LIB_VL2));
  EXPECT_EQ(aaclib::library_version(aacEncGetLibInfo, FDK_AACENC),
            LIB_VERSION(AACENCODER_LIB_VL0, AACENCODER_LIB_VL1, AACENCODER_LIB_VL2));
}

TEST(AacLib, SbrNeededByFormatRateAndBitRate) {
  struct Case {
    aacenc_open_param p;
    bool needed;
  };
  // The ELD rows probe the limit from both sides: mono at 16000 Hz needs SBR at 31999 and not at
  // 32000, and two channels double that to 63999 and 64000. At 22050 Hz 47999 still needs it, so
  // the limit there is not simply twice the rate, 44100. A rate of 44100 or a third channel rules
  // SBR out even at 16000 bit/s, while both HE formats need it whatever the bit rate in these
  // rows.
  const Case cases[] = {
      {{QV_AACLC, 2, 48000, 96000}, false},  {{QV_AACLD, 1, 16000, 24000}, false},
      {{QV_EAAC, 2, 48000, 320000}, true},   {{QV_EAACPLUS, 2, 48000, 32000}, true},
      {{QV_AACELD, 1, 16000, 24000}, true},  {{QV_AACELD, 1, 16000, 31999}, true},
      {{QV_AACELD, 1, 16000, 32000}, false}, {{QV_AACELD, 2, 16000, 63999}, true},
      {{QV_AACELD, 2, 16000, 64000}, false}, {{QV_AACELD, 1, 22050, 47999}, true},
      {{QV_AACELD, 2, 24000, 95999}, true},  {{QV_AACELD, 2, 24000, 96000}, false},
      {{QV_AACELD, 1, 32000, 63999}, true},  {{QV_AACELD, 2, 32000, 128000}, false},
      {{QV_AACELD, 1, 44100, 16000}, false}, {{QV_AACELD, 3, 16000, 16000}, false},
      {{QV_AACELD, 1, 16000, -1}, false},  // unsigned: -1 is a very high rate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aaclib::sbr_needed(c.p), c.needed)
        << c.p.coder_format << " " << c.p.chn_num << " " << c.p.sample_rate << " " << c.p.bit_rate;
  }
}

// No module and no plug-in: the formats without SBR open silently, the SBR formats print the
// failed load; HE-AAC is then refused at the object type.
TEST(AacLib, EncoderOpenWithoutAnyModule) {
  struct Case {
    const char* name;
    aacenc_open_param p;
    AUDIO_OBJECT_TYPE aot;
    bool load_line;
    AACENC_ERROR result;
  };
  // A missing module is fatal only where the object type itself stands for SBR: low-rate ELD
  // prints the line and still opens, the two HE rows print it and fail.
  const Case cases[] = {
      {"lc", {QV_AACLC, 2, 48000, 96000}, AOT_AAC_LC, false, AACENC_OK},
      {"ld", {QV_AACLD, 1, 48000, 128000}, AOT_ER_AAC_LD, false, AACENC_OK},
      {"eld_48k", kEld48kMono, AOT_ER_AAC_ELD, false, AACENC_OK},
      {"eld_16k_sbr", kEld16kMono, AOT_ER_AAC_ELD, true, AACENC_OK},
      {"he", {QV_EAAC, 2, 48000, 64000}, AOT_SBR, true, AACENC_INVALID_CONFIG},
      {"he_v2", {QV_EAACPLUS, 2, 48000, 32000}, AOT_PS, true, AACENC_INVALID_CONFIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 512 * 48 is 24576 samples per channel, which is 48 frames of 512 or 24 of 1024. No partial
    // frame is left over, so the exact length check below can hold for either frame length.
    const auto pcm = tones(c.p.sample_rate, c.p.chn_num, 512 * 48, {440.0, 660.0});
    AACENC_ERROR err = AACENC_OK;
    CaptureStderr();
    const Stream s = encode_with_library(c.p, c.aot, TT_MP4_LOAS, pcm, &err);
    const std::string line = GetCapturedStderr();
    EXPECT_EQ(err, c.result);
    // Comparing with an empty string also proves that the formats without SBR print nothing at
    // all.
    EXPECT_EQ(line, c.load_line ? kEncLoadFailed : "");
    EXPECT_EQ(g_stSbrEncFunc.regStatus, 0);
    if (c.result != AACENC_OK) {
      EXPECT_TRUE(s.bytes.empty());
      continue;
    }
    // Whatever opened encodes the whole input, and the stream decodes at the input's rate.
    EXPECT_EQ(s.frames.size() * static_cast<size_t>(s.frame_length), pcm.size() / c.p.chn_num);
    // Opening the decoder reports its own missing module; that text is captured and dropped
    // because this test is about the encoder's line.
    CaptureStderr();
    const auto decoded = decode_with_library(s, TT_MP4_LOAS);
    GetCapturedStderr();
    EXPECT_EQ(decoded.frames_ok, static_cast<int>(s.frames.size()));
    EXPECT_EQ(decoded.sample_rate, c.p.sample_rate);
  }
}

TEST(AacLib, OpenAndCloseRefuseNullArguments) {
  HANDLE_AACENCODER enc = nullptr;
  EXPECT_EQ(aaclib::aacEncOpen(nullptr, 0, 2, &kEld48kMono), AACENC_INVALID_HANDLE);
  EXPECT_EQ(aaclib::aacEncOpen(&enc, 0, 2, nullptr), AACENC_INVALID_HANDLE);
  EXPECT_EQ(aaclib::aacEncClose(nullptr), AACENC_INVALID_HANDLE);
  // A pointer to a handle that never opened is accepted, unlike the null pointer above.
  EXPECT_EQ(aaclib::aacEncClose(&enc), AACENC_OK);
  aaclib::aacDecoder_Close(nullptr);
  EXPECT_EQ(aaclib::aacDecoder_GetBytesLeft(nullptr), 0);
}

// HE-AAC keeps the input rate only through SBR: the core alone runs at half the rate and half
// the frame length, which is what a decoder without module delivers.
TEST(AacLib, HeAacThroughTheRegisteredModule) {
  struct Case {
    const char* name;
    aacenc_open_param p;
    AUDIO_OBJECT_TYPE aot;
  };
  const Case cases[] = {
      {"he", {QV_EAAC, 2, 48000, 64000}, AOT_SBR},
      {"he_v2", {QV_EAACPLUS, 2, 48000, 32000}, AOT_PS},
  };
  // Only the encoder module is registered for now. The decoder's has to wait until the first loop
  // is done, or the core-only decoding there could not be observed.
  ASSERT_EQ(aacRegisterSbrEncLib(qv_aac_sbrenc_get_handle()), 0);
  constexpr int kFrames = 24;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pcm = tones(48000, 2, 2048 * kFrames, {440.0, 1000.0});
    AACENC_ERROR err = AACENC_OK;
    CaptureStderr();
    const Stream s = encode_with_library(c.p, c.aot, TT_MP4_ADTS, pcm, &err);
    EXPECT_EQ(GetCapturedStderr(), "");
    ASSERT_EQ(err, AACENC_OK);
    EXPECT_EQ(s.frame_length, 2048);
    ASSERT_EQ(s.frames.size(), static_cast<size_t>(kFrames)) << "one frame out per frame in";

    CaptureStderr();
    const auto core = decode_with_library(s, TT_MP4_ADTS);
    // The line is expected in both rounds, so a failed load is not remembered: the next decoder
    // open tries again.
    EXPECT_EQ(GetCapturedStderr(), kDecLoadFailed);
    // The duration is unchanged: 24 frames of 1024 at 24000 Hz last 1.024 s, as do the 24 input
    // frames of 2048 at 48000 Hz.
    EXPECT_EQ(core.sample_rate, 24000);
    EXPECT_EQ(core.frame_size, 1024);
    EXPECT_EQ(core.frames_ok, kFrames);

#ifdef QV_TEST_HAVE_AVCODEC
    // A second, independent decoder checks that the SBR data in the stream is usable by others. It
    // gets one frame at a time and returns samples per channel, hence the division of the
    // interleaved stereo input by two.
    std::vector<std::vector<uint8_t>> frames;
    for (size_t i = 0; i < s.frames.size(); ++i) frames.push_back(frame_bytes(s, i));
    const auto av = aactest::av_decode(frames);
    ASSERT_TRUE(av.ok);
    EXPECT_EQ(av.sample_rate, 48000);
    EXPECT_EQ(av.channels, 2);
    ASSERT_FALSE(av.pcm.empty());
    EXPECT_EQ(av.pcm[0].size(), pcm.size() / 2) << "decoded length equals the input's";
#endif
  }
  // From here on the same streams must come out at full rate and length, which shows that the
  // halving above came from the decoder and not from the encoded data.
  ASSERT_EQ(aacRegisterSbrDecLib(qv_aac_sbrdec_get_handle()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pcm = tones(48000, 2, 2048 * kFrames, {440.0, 1000.0});
    const Stream s = encode_with_library(c.p, c.aot, TT_MP4_ADTS, pcm);
    const auto full = decode_with_library(s, TT_MP4_ADTS);
    EXPECT_EQ(full.sample_rate, 48000);
    EXPECT_EQ(full.frame_size, 2048);
    // Checked only with the module in place: HE-AAC v2 carries a mono core, and its parametric
    // stereo tool restores the second channel.
    EXPECT_EQ(full.channels, 2);
    EXPECT_EQ(full.samples_per_channel, pcm.size() / 2);
  }
}

// Feeding whole frames and decoding them one by one: what is left is what was fed less the
// frames decoded so far.
TEST(AacLib, BytesLeftFollowFedMinusConsumed) {
  const struct {
    const char* name;
    TRANSPORT_TYPE transport;
  } cases[] = {{"adts", TT_MP4_ADTS}, {"loas", TT_MP4_LOAS}};
  const auto pcm = tones(48000, 2, 1024 * 6, {440.0, 550.0});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Stream s = encode_with_library({QV_AACLC, 2, 48000, 96000}, AOT_AAC_LC, c.transport, pcm);
    // The fourth frame supplies the extra bytes fed below; with fewer frames the resize would pad
    // with zeros instead of cutting.
    ASSERT_GE(s.frames.size(), 4u);
    HANDLE_AACDECODER dec = aaclib::aacDecoder_Open(c.transport, 1);
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(aaclib::aacDecoder_GetBytesLeft(dec), 0);
    std::vector<uint8_t> fed = s.bytes;
    fed.resize(s.frames[0] + s.frames[1] + s.frames[2] + 5);  // three frames and a bit
    UCHAR* buf = fed.data();
    const UINT size = static_cast<UINT>(fed.size());
    // In and out: on entry the bytes on offer, on return those not taken. Zero afterwards means
    // the decoder holds everything, which the count below relies on.
    UINT valid = size;
    ASSERT_EQ(aacDecoder_Fill(dec, &buf, &size, &valid), AAC_DEC_OK);
    ASSERT_EQ(valid, 0u);
    int32_t expected = static_cast<int32_t>(fed.size());
    EXPECT_EQ(aaclib::aacDecoder_GetBytesLeft(dec), expected);
    std::vector<INT_PCM> out(8192);
    // With frames of 250, 260 and 240 bytes, 755 are fed and the count goes 505, 245, 5. The last
    // 5 bytes belong to an unfinished frame and stay counted.
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_EQ(aacDecoder_DecodeFrame(dec, out.data(), static_cast<INT>(out.size()), 0),
                AAC_DEC_OK);
      expected -= static_cast<int32_t>(s.frames[i]);
      EXPECT_EQ(aaclib::aacDecoder_GetBytesLeft(dec), expected) << "after frame " << i;
      // A start value other than zero shows that the call really writes its result.
      UINT left = 77;
      EXPECT_EQ(aaclib::aacDecoder_TransportBufferLeftBytes(dec, &left), 0);
      EXPECT_EQ(left, 0u) << "a stream transport keeps its buffer";
    }
    aaclib::aacDecoder_Close(dec);
  }
}

// A packet transport drops its buffer at every fill: the bytes it did not take are reported so
// that the caller presents them again.
TEST(AacLib, PacketTransportReportsWhatItDidNotTake) {
  const auto pcm = tones(48000, 2, 1024 * 4, {440.0, 550.0});
  const Stream s =
      encode_with_library({QV_AACLC, 2, 48000, 96000}, AOT_AAC_LC, TT_MP4_LATM_MCP1, pcm);
  ASSERT_GE(s.frames.size(), 2u);
  HANDLE_AACDECODER dec = aaclib::aacDecoder_Open(TT_MP4_LATM_MCP1, 1);
  ASSERT_NE(dec, nullptr);
  // Two packets go into one fill but only one frame is decoded. With packets of 300 and 280 bytes,
  // both queries must then report 280.
  std::vector<uint8_t> fed = frame_bytes(s, 0);
  const std::vector<uint8_t> second = frame_bytes(s, 1);
  fed.insert(fed.end(), second.begin(), second.end());
  UCHAR* buf = fed.data();
  const UINT size = static_cast<UINT>(fed.size());
  UINT valid = size;
  ASSERT_EQ(aacDecoder_Fill(dec, &buf, &size, &valid), AAC_DEC_OK);
  std::vector<INT_PCM> out(8192);
  ASSERT_EQ(aacDecoder_DecodeFrame(dec, out.data(), static_cast<INT>(out.size()), 0), AAC_DEC_OK);
  UINT left = 0;
  EXPECT_EQ(aaclib::aacDecoder_TransportBufferLeftBytes(dec, &left), 0);
  EXPECT_EQ(left, second.size());
  EXPECT_EQ(aaclib::aacDecoder_GetBytesLeft(dec), static_cast<int32_t>(second.size()));
  aaclib::aacDecoder_Close(dec);
}

TEST(AacLib, TransportBufferQueryRefusesBadLayersAndDecoders) {
  HANDLE_AACDECODER dec = aaclib::aacDecoder_Open(TT_MP4_ADTS, 1);
  ASSERT_NE(dec, nullptr);
  HANDLE_TRANSPORTDEC tp = aaclib::transport_decoder_of(dec);
  ASSERT_NE(tp, nullptr);
  // The refused calls must leave this value alone, which is checked before the first accepted call
  // overwrites it.
  UINT left = 99;
  EXPECT_EQ(aaclib::transportDec_TransportBufferLeftBytes(nullptr, &left, 0), 514);
  EXPECT_EQ(aaclib::transportDec_TransportBufferLeftBytes(tp, &left, 2), 514);
  // The library's transport decoder has one layer: a second one would lie outside it.
  EXPECT_EQ(aaclib::transportDec_TransportBufferLeftBytes(tp, &left, 1), 514);
  EXPECT_EQ(left, 99u);
  EXPECT_EQ(aaclib::transportDec_TransportBufferLeftBytes(tp, &left, 0), 0);
  EXPECT_EQ(left, 0u);
  // The decoder-level query has its own error value for a null decoder, different from the 514 of
  // the transport-level one.
  EXPECT_EQ(aaclib::aacDecoder_TransportBufferLeftBytes(nullptr, &left), 5);
  aaclib::aacDecoder_Close(dec);
}

// A codec that found no module takes no user, so its close must not give one back, even after
// a later open loaded the plug-in (the loader finds the plug-in by its name once it is loaded).
TEST(AacLib, CloseGivesBackOnlyTheUserItsOpenTook) {
  CaptureStderr();
  // The encoder opens before the decoder, which fixes the order of the two lines in the captured
  // text.
  HANDLE_AACENCODER enc_without = open_encoder(kEld16kMono);
  HANDLE_AACDECODER dec_without = aaclib::aacDecoder_Open(TT_MP4_ADTS, 1);
  EXPECT_EQ(GetCapturedStderr(), std::string(kEncLoadFailed) + kDecLoadFailed);
  ASSERT_NE(dec_without, nullptr);
  EXPECT_EQ(g_stSbrEncFunc.regStatus, 0);

  // Loading by full path brings the plug-ins in without touching the loader's search path; the
  // opens that follow then find them by name.
  void* enc_lib = dlopen(kEncPlugin.c_str(), RTLD_NOW);
  void* dec_lib = dlopen(kDecPlugin.c_str(), RTLD_NOW);
  ASSERT_NE(enc_lib, nullptr) << dlerror();
  ASSERT_NE(dec_lib, nullptr) << dlerror();
  HANDLE_AACENCODER enc_with = open_encoder(kEld16kMono);
  HANDLE_AACDECODER dec_with = aaclib::aacDecoder_Open(TT_MP4_ADTS, 1);
  // The test's own references go once the codecs hold theirs. From here the plug-ins stay loaded
  // only through the codecs, so is_loaded tells what the wrappers do.
  dlclose(enc_lib);
  dlclose(dec_lib);
  ASSERT_EQ(g_stSbrEncFunc.regStatus, QV_SBR_LOADED);
  ASSERT_EQ(g_stSbrDecFunc.regStatus, QV_SBR_LOADED);
  EXPECT_EQ(g_stSbrEncFunc.user_count, 1);
  EXPECT_EQ(g_stSbrDecFunc.user_count, 1);

  // Giving back a user here would take the count from 1 to 0 and unload code that enc_with and
  // dec_with still use.
  aaclib::aacEncClose(&enc_without);
  aaclib::aacDecoder_Close(dec_without);
  EXPECT_EQ(g_stSbrEncFunc.user_count, 1);
  EXPECT_EQ(g_stSbrDecFunc.user_count, 1);
  EXPECT_TRUE(is_loaded(kEncPlugin));
  EXPECT_TRUE(is_loaded(kDecPlugin));

  // These two did take a user each, so the count reaches zero, the record is cleared and the
  // plug-in leaves the process.
  aaclib::aacEncClose(&enc_with);
  aaclib::aacDecoder_Close(dec_with);
  EXPECT_EQ(g_stSbrEncFunc.regStatus, 0);
  EXPECT_EQ(g_stSbrDecFunc.regStatus, 0);
  EXPECT_FALSE(is_loaded(kEncPlugin));
  EXPECT_FALSE(is_loaded(kDecPlugin));
}

// A plug-in without the record, whose record claims another module (checked as a registration
// would be) or whose SBR tools come from another release of the library, is not used: the codec
// opens without SBR and the plug-in is not kept.
TEST(AacLib, UnusablePluginsAreNotKept) {
  // Each directory holds plug-ins under the usual file names with a different defect. The expected
  // text has the encoder's line first because the encoder is opened first.
  const struct {
    const char* name;
    std::string dir;
    const char* lines;
  } cases[] = {
      {"wrong_name", QV_TEST_BADNAME_DIR,
       "name of module: SBRENC is wrong\nname of module: SBRDEC is wrong\n"},
      {"no_record", QV_TEST_NOSYMBOL_DIR,
       "can not find handle of SBRENC!\ncan not find handle of SBRDEC!\n"},
      {"other_library_release", QV_TEST_OTHERVERSION_DIR,
       "library version of module: SBRENC differs from the AAC core's\n"
       "library version of module: SBRDEC differs from the AAC core's\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string enc_path = c.dir + "/libaac_sbr_enc.so";
    const std::string dec_path = c.dir + "/libaac_sbr_dec.so";
    // Loaded by path beforehand so that the open's search by name meets this defective file.
    void* enc_lib = dlopen(enc_path.c_str(), RTLD_NOW);
    void* dec_lib = dlopen(dec_path.c_str(), RTLD_NOW);
    ASSERT_NE(enc_lib, nullptr) << dlerror();
    ASSERT_NE(dec_lib, nullptr) << dlerror();
    CaptureStderr();
    HANDLE_AACENCODER enc = open_encoder(kEld16kMono);
    HANDLE_AACDECODER dec = aaclib::aacDecoder_Open(TT_MP4_ADTS, 1);
    EXPECT_EQ(GetCapturedStderr(), c.lines);
    // Must come before the is_loaded checks, since these handles alone would keep the plug-ins in
    // the process.
    dlclose(enc_lib);
    dlclose(dec_lib);
    EXPECT_NE(enc, nullptr);
    EXPECT_NE(dec, nullptr);
    EXPECT_EQ(g_stSbrEncFunc.regStatus, 0);
    EXPECT_EQ(g_stSbrDecFunc.regStatus, 0);
    EXPECT_FALSE(is_loaded(enc_path));
    EXPECT_FALSE(is_loaded(dec_path));
    // Closing codecs that were refused their module must work as well, with the status already
    // back at 0.
    aaclib::aacEncClose(&enc);
    aaclib::aacDecoder_Close(dec);
  }
}

// The tests below run with the plug-ins on the loader's search path.
TEST(SbrPlugin, TwoEldEncodersShareOneLoad) {
  // The counts below start from zero, so no earlier user may have left the plug-in loaded.
  EXPECT_FALSE(is_loaded(kEncPlugin));
  CaptureStderr();
  HANDLE_AACENCODER first = open_encoder(kEld16kMono);
  HANDLE_AACENCODER second = open_encoder(kEld16kMono);
  // This encoder needs no SBR and takes no user, so three open encoders give a count of 2, and
  // closing it first must leave that 2 untouched.
  HANDLE_AACENCODER no_sbr = open_encoder(kEld48kMono);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(g_stSbrEncFunc.regStatus, QV_SBR_LOADED);
  EXPECT_NE(g_stSbrEncFunc.lib_handle, nullptr);
  EXPECT_EQ(g_stSbrEncFunc.user_count, 2);
  EXPECT_TRUE(is_loaded(kEncPlugin));

  aaclib::aacEncClose(&no_sbr);
  EXPECT_EQ(g_stSbrEncFunc.user_count, 2);
  aaclib::aacEncClose(&first);
  EXPECT_EQ(g_stSbrEncFunc.user_count, 1);
  EXPECT_TRUE(is_loaded(kEncPlugin));
  aaclib::aacEncClose(&second);
  EXPECT_EQ(g_stSbrEncFunc.regStatus, 0);
  EXPECT_EQ(g_stSbrEncFunc.lib_handle, nullptr);
  EXPECT_FALSE(is_loaded(kEncPlugin));
}

TEST(SbrPlugin, HeAacEncodesAndDecodesThroughThePlugins) {
  const aacenc_open_param he{QV_EAAC, 2, 48000, 64000};
  // 2048 * 8 samples per channel make exactly 8 HE-AAC frames, the count expected below.
  const auto pcm = tones(48000, 2, 2048 * 8, {440.0, 1000.0});
  CaptureStderr();
  const Stream s = encode_with_library(he, AOT_SBR, TT_MP4_ADTS, pcm);
  EXPECT_EQ(g_stSbrEncFunc.regStatus, 0) << "the encoder's close unloaded its plug-in";
  const auto decoded = decode_with_library(s, TT_MP4_ADTS);
  // One capture spans encoding and decoding, so neither plug-in load may print anything.
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_EQ(s.frames.size(), 8u);
  EXPECT_EQ(decoded.sample_rate, 48000);
  EXPECT_EQ(decoded.frame_size, 2048);
  EXPECT_EQ(decoded.samples_per_channel, pcm.size() / 2);
  EXPECT_EQ(g_stSbrDecFunc.regStatus, 0);
  EXPECT_FALSE(is_loaded(kDecPlugin));
}

TEST(SbrPlugin, FailedDecoderOpenLeavesTheCount) {
  // This decoder keeps the plug-in in use, so the failing open below meets a module that is
  // already loaded and must leave its count at 1.
  HANDLE_AACDECODER dec = aaclib::aacDecoder_Open(TT_MP4_ADTS, 1);
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(g_stSbrDecFunc.user_count, 1);
  EXPECT_EQ(aaclib::aacDecoder_Open(static_cast<TRANSPORT_TYPE>(100), 1), nullptr);
  EXPECT_EQ(g_stSbrDecFunc.user_count, 1);
  EXPECT_EQ(g_stSbrDecFunc.regStatus, QV_SBR_LOADED);
  aaclib::aacDecoder_Close(dec);
  EXPECT_EQ(g_stSbrDecFunc.regStatus, 0);
  // The same failure with no other user: the count has to return to zero, not one, or the plug-in
  // would stay loaded with nobody left to release it.
  EXPECT_EQ(aaclib::aacDecoder_Open(static_cast<TRANSPORT_TYPE>(100), 1), nullptr);
  EXPECT_EQ(g_stSbrDecFunc.regStatus, 0) << "a failed open unloads what it loaded";
  EXPECT_FALSE(is_loaded(kDecPlugin));
}

}  // namespace
