// The record pipeline, every output sample of every channel, against a plain rendering of its
// frame steps (delay ring, silent start, one- and two-microphone chains, output channels) over
// the gain steering, high/low-pass filter, noise reduction, gain control, equaliser and
// dynamic-range control of stage_reference.h, rnr_reference.h and record_agc_reference.h, at both working rates with delays 0 to 3 and a
// parameter change halfway.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <memory>

#include "tests/vocis/common/bit_exact.h"
#include "tests/vocis/record/mc_reference.h"
#include "tests/vocis/record/record_agc_reference.h"
#include "tests/vocis/record/rnr_reference.h"
#include "tests/vocis/record/src_reference.h"
#include "tests/vocis/record/stage_reference.h"
#include "vocis/record/src_lib/inc/vocis_record.h"
#include "vocis/record/src_lib/src_mc/vocis_mc_tab.h"
#include "vocis/record/src_lib/src_src/vocis_src_tab.h"
#include "vocis/record/src_lib/src_record/vocis_record_state.h"
#include "vocis/record/vqe_record.h"

namespace {

using namespace record_ref;

DrcParams drc_of(const record_drc_params& r) {
  DrcParams p{r.detect_gain,
              r.detect_fall_time,
              r.detect_rise_time,
              r.attack_time,
              r.release_time,
              {},
              {},
              r.old_level_end,
              r.new_level_end};
  std::copy(r.old_level, r.old_level + 6, p.old_level);
  std::copy(r.new_level, r.new_level + 6, p.new_level);
  return p;
}

// The interface rate's converters around the pipeline and the multi-microphone check before it.
// With two microphones at 44.1 kHz each is converted on its own, not the first copied to both.
struct RefEdges {
  std::vector<RefSrc> up, down;
  std::unique_ptr<RefMc> mc;
  RefEdges(const vocis_record_params& p) {
    const SrcTables t{record_record_g_vocis_isrc_doublesample_fir_q31,
                      record_record_g_vocis_asrc_doublesample_fir_q31_2phase,
                      record_record_g_vocis_asrc_polyfir_882to480_q31,
                      record_record_g_vocis_asrc_polyfir_960to441_q31};
    const bool narrow = p.rate_index == 0;
    if (p.rate_index == 0 || p.rate_index == 3)
      for (int c = 0; c < 2; ++c) {
        up.emplace_back(narrow ? RefSrc::k8to16 : RefSrc::k441to480, t);
        down.emplace_back(narrow ? RefSrc::k16to8 : RefSrc::k480to441, t);
      }
    if (p.mc_switch == 1) {
      const int working = p.rate_index == 0 || p.rate_index == 1 ? 1 : 2;
      mc = std::make_unique<RefMc>(working, record_record_g_vocis_mc_down_sample_48k_to16k_tab);
      const record_mc_params& m = p.mc;
      mc->set({m.hold_frames,
               m.level_diff_db,
               m.loud_level_db,
               m.quiet_level_db,
               {m.pair_level_thr[0], m.pair_level_thr[1], m.pair_level_thr[2]},
               {m.pair_diff_thr[0], m.pair_diff_thr[1], m.pair_diff_thr[2]},
               m.detector_mask,
               m.adapt_mask});
    }
  }
};

// The working pipeline at 16 or 48 kHz, each stage as the parameters switch it.
struct RefRecord {
  int l, mics, outs, delay;
  bool hdr, hlpf, rnr, agc, eq, drc;
  RefHdr hdr_ref;
  std::unique_ptr<RefRnr> rnr_ref;
  RefAgc agc_ref;
  RefHlpf hlpf_ref;
  RefEq eq_ref;
  RefDrc drc_ref;
  std::vector<std::vector<int16_t>> ring[2];
  uint32_t count = 0;
  int write = 0, read = 0;
  std::vector<std::vector<int16_t>> chain;  // the last chain output, every channel

  RefRecord(const vocis_record_params& p)
      : l(p.rate_index == 2 ? 480 : 160),
        mics(p.mic_num),
        outs(p.out_chn_num),
        delay(p.delay_frames),
        hdr_ref(p.rate_index, p.hdr_init_gain_db),
        agc_ref(agc_params_of(p.agc), p.rate_index, p.mic_num),
        eq_ref(p.rate_index, p.mic_num),
        drc_ref{drc_of(p.drc), p.rate_index == 2 ? 480 : 160} {
    for (auto& r : ring) r.assign(4, std::vector<int16_t>(480, 0));
    const int32_t w[5] = {};
    rnr_ref = std::make_unique<RefRnr>(p.rate_index, p.mic_num, w);
    set(p);
  }
  void set(const vocis_record_params& p) {
    // A mode above 1 turns the high/low-pass filter off.
    hlpf = p.hlpf_switch == 1 && p.mode <= 1, eq = p.eq_switch == 1, drc = p.drc_switch == 1;
    hdr = p.hdr_switch == 1, rnr = p.rnr_switch == 1, agc = p.agc_switch == 1;
    agc_ref.set(agc_params_of(p.agc));
    rnr_ref->depth = p.rnr.nr_depth, rnr_ref->threshold = p.rnr.noise_threshold_db;
    rnr_ref->level_check_off = p.rnr.level_check_off;
    rnr_ref->band_limit = p.rnr.noise_band_count, rnr_ref->tiny_level = p.rnr.tiny_level;
    hdr_ref.set(p.hdr.min_gain_db, p.hdr.max_gain_db, p.hdr.gain_step_db, p.hdr.attack_hold_ms,
                p.hdr.release_hold_ms);
    hlpf_ref.set(p.rate_index, p.hlpf.type, p.hlpf.hpf_cutoff_index, p.hlpf.lpf_cutoff_index,
                 p.hlpf.level);
    eq_ref.set(p.eq.gain_db, p.eq.global_gain_db);
    drc_ref.p = drc_of(p.drc);
    drc_ref.gain = 16;
  }
  static int32_t peak(const int16_t* x, int n) {
    int32_t m = 0;
    for (int i = 0; i < n; ++i) m = std::max(m, std::min(std::abs(int32_t{x[i]}), 32767));
    return m;
  }
  // One frame; returns the microphone-gain step.
  int32_t frame(const int16_t* m0, const int16_t* m1, std::vector<std::vector<int16_t>>& out) {
    ++count;
    std::copy(m0, m0 + l, ring[0][write].begin());
    if (mics == 2) std::copy(m1, m1 + l, ring[1][write].begin());
    // The gain steering hears the newest frame of the louder microphone.
    const int16_t* loud = mics == 2 && peak(m1, l) > peak(m0, l) ? m1 : m0;
    const int32_t step = hdr ? hdr_ref.frame(loud) : 0;
    if (count > static_cast<uint32_t>(delay)) {
      std::vector<std::vector<int32_t>> x(mics, std::vector<int32_t>(l)), y = x, z = x;
      std::vector<std::vector<int16_t>> b(3, std::vector<int16_t>(l, 0));
      for (int c = 0; c < mics; ++c) {
        if (hlpf)
          hlpf_ref.frame(c, ring[c][read].data(), x[c].data(), l);
        else
          std::copy(ring[c][read].begin(), ring[c][read].begin() + l, x[c].begin());
      }
      if (rnr) {
        std::vector<const int32_t*> in;
        std::vector<int32_t*> to;
        for (int c = 0; c < mics; ++c) in.push_back(x[c].data()), to.push_back(z[c].data());
        rnr_ref->apply(in, to);
      } else {
        z = x;
      }
      if (agc) {
        std::vector<const int32_t*> in;
        std::vector<int32_t*> to;
        for (int c = 0; c < mics; ++c) in.push_back(z[c].data()), to.push_back(x[c].data());
        agc_ref.frame(in, to);
      } else {
        x = z;
      }
      for (int c = 0; c < mics; ++c) {
        if (eq)
          eq_ref.frame(c, x[c].data(), y[c].data());
        else
          y[c] = x[c];
      }
      if (drc) {
        std::vector<const int32_t*> in;
        std::vector<int16_t*> to;
        for (int c = 0; c < mics; ++c) in.push_back(y[c].data()), to.push_back(b[c].data());
        drc_ref.frame(in, to);
      } else {
        for (int c = 0; c < mics; ++c)
          for (int i = 0; i < l; ++i) b[c][i] = sat16(y[c][i]);
      }
      for (int c = 0; c < outs; ++c) out[c] = b[c];
      chain = b;
      if (++read > delay) read = 0;
    } else {
      // The silent start silences every output, the third too, so that nothing stale is
      // handed on.
      for (int c = 0; c < outs; ++c) out[c].assign(l, 0);
    }
    if (++write > delay) write = 0;
    return step;
  }
};

// The pipeline seen from its interface: the working pipeline between the rate converters, the
// multi-microphone check and its error processing first.
struct RefInterface {
  static vocis_record_params working(vocis_record_params p) {
    if (p.rate_index == 0) p.rate_index = 1;
    if (p.rate_index == 3) p.rate_index = 2;
    return p;
  }
  int n;  // interface frame
  RefEdges edges;
  RefRecord rec;
  RefInterface(const vocis_record_params& p)
      : n(p.rate_index == 0 ? 80 : p.rate_index == 3 ? 441 : p.rate_index == 2 ? 480 : 160),
        edges(p),
        rec(working(p)) {}
  void set(const vocis_record_params& p) { rec.set(working(p)); }
  int32_t frame(const int16_t* m0, const int16_t* m1, std::vector<std::vector<int16_t>>& out) {
    const int l = rec.l, mics = rec.mics;
    std::vector<int16_t> a0(m0, m0 + (edges.up.empty() ? l : 0)), a1(480, 0);
    if (mics == 2 && edges.up.empty()) a1.assign(m1, m1 + l);
    if (!edges.up.empty()) {
      a0 = edges.up[0].frame(m0);
      if (mics == 2) a1 = edges.up[1].frame(m1);
    }
    if (edges.mc) {
      std::vector<const int16_t*> in{a0.data()};
      if (mics == 2) in.push_back(a1.data());
      RefMc::mend(edges.mc->apply(in), a0.data(), a1.data(), l);
    }
    std::vector<std::vector<int16_t>> b(3);
    const int32_t step = rec.frame(a0.data(), a1.data(), b);
    if (edges.down.empty()) {
      for (int c = 0; c < rec.outs; ++c) out[c] = b[c];
    } else if (rec.count <= static_cast<uint32_t>(rec.delay)) {
      for (int c = 0; c < rec.outs; ++c) out[c].assign(n, 0);
    } else {
      out[0] = edges.down[0].frame(rec.chain[0].data());
      if (mics == 2) {
        std::vector<int16_t> second = edges.down[1].frame(rec.chain[1].data());
        if (rec.outs >= 2) out[1] = second;
      } else if (rec.outs >= 2) {
        out[1].assign(n, 0);
      }
      if (rec.outs == 3) out[2].assign(n, 0);
    }
    return step;
  }
};

TEST(RecordPipelineExact, EveryOutputSampleMatchesThePlainRendering) {
  struct Case {
    int8_t rate, mics, outs, delay, hlpf_type, mc;
  };
  // Rates 0 and 3 are the 8 kHz and 44.1 kHz interfaces.
  const Case cases[] = {{1, 1, 1, 0, 1, 0}, {1, 2, 2, 1, 0, 0}, {1, 1, 3, 3, 1, 0},
                        {2, 2, 3, 2, 1, 0}, {2, 1, 2, 1, 0, 0}, {2, 2, 1, 0, 1, 0},
                        {1, 2, 2, 1, 0, 1}, {2, 2, 3, 0, 1, 0}, {0, 2, 2, 1, 1, 0},
                        {0, 1, 3, 2, 0, 0}, {3, 2, 2, 0, 0, 1}, {3, 1, 2, 1, 1, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << int(k.rate) << " mics " << int(k.mics) << " outs "
                                    << int(k.outs) << " delay " << int(k.delay) << " check "
                                    << int(k.mc));
    vocis_record_params p = vocis::record::default_params();
    p.rate_index = k.rate, p.mic_num = k.mics, p.out_chn_num = k.outs, p.delay_frames = k.delay;
    // Three output channels need a mode outside 0 .. 3.
    p.mode = k.outs == 3 ? 4 : 0;
    p.hdr_switch = 1, p.hdr_init_gain_db = 12;
    p.hdr.min_gain_db = 0, p.hdr.max_gain_db = 24, p.hdr.gain_step_db = 2;
    p.hdr.attack_hold_ms = 10, p.hdr.release_hold_ms = 100;
    p.mc_switch = k.mc, p.agc_switch = p.rnr_switch = 1;
    p.mc.hold_frames = 20, p.mc.detector_mask = 0x77;
    // The gain control moving: the library's own settings hold it at a fixed gain.
    p.agc.adjust_speed = 8, p.agc.max_gain = 15, p.agc.min_gain = -15, p.agc.target_level = -6;
    p.agc.quiet_atten = 6, p.agc.quiet_frame_limit = 20;
    p.hlpf_switch = p.eq_switch = p.drc_switch = 1;
    p.hlpf.type = k.hlpf_type, p.hlpf.hpf_cutoff_index = 2, p.hlpf.lpf_cutoff_index = 1;
    for (int b = 0; b < 50; ++b) p.eq.gain_db[b] = static_cast<int8_t>((b * 7) % 13 - 6);
    std::vector<uint64_t> mem(VOCIS_RECORD_STATE_BYTES / 8);
    void* handle = nullptr;
    ASSERT_EQ(vocis_record_init(&handle, mem.data(), VOCIS_RECORD_STATE_BYTES, &p), 0);
    RefInterface ref(p);
    const int l = ref.n, rate = l * 100;
    std::vector<int16_t> a = varied_input(rate, l, 2.0, 61);
    std::vector<int16_t> b = varied_input(rate, l, 2.0, 62);
    if (k.mc) {
      // The check needs longer voiced speech: the first three seconds of the speech-like input
      // (noise, speech in noise, a little silence).
      a = bit_exact::make_input(rate, 61), b = bit_exact::make_input(rate, 62);
      a.resize(size_t(3 * rate) / l * l), b.resize(a.size());
    }
    std::rotate(b.begin(), b.begin() + b.size() / 7, b.end());
    const size_t frames = a.size() / l;
    int bad = 0, steps = 0, mended = 0;
    for (size_t f = 0; f < frames && bad < 3; ++f) {
      if (f == frames / 2) {
        // Halfway: another curve and equaliser, the filter and delay histories carried over.
        p.eq_switch = 1, p.eq.global_gain_db = -4;
        p.drc.attack_time = 12, p.drc.detect_gain = 20;
        p.hlpf.level = 0, p.hdr.attack_hold_ms = 40;
        p.rnr.nr_depth = 18, p.rnr.noise_threshold_db = -65, p.rnr.level_check_off = 0;
        p.agc.adjust_speed = 0, p.agc.fixed_gain = 1800, p.agc.output_mode = 1;
        ASSERT_EQ(vocis_record_set_params(handle, &p), 0);
        ref.set(p);
      }
      std::vector<int16_t> m0(a.begin() + f * l, a.begin() + (f + 1) * l);
      std::vector<int16_t> m1(b.begin() + f * l, b.begin() + (f + 1) * l);
      if (f % 4 == 1) {
        // Equal peaks, the second microphone quieter: the gain steering keeps the first.
        const auto top = std::max_element(m0.begin(), m0.end(), [](int16_t u, int16_t v) {
          return std::abs(int32_t{u}) < std::abs(int32_t{v});
        });
        for (int i = 0; i < l; ++i) m1[i] = static_cast<int16_t>(m0[i] / 2);
        m1[top - m0.begin()] = *top;
      }
      // One microphone falls silent under the speech, then the other: the check finds them and
      // the good microphone stands in.
      if (k.mc && f >= 130 && f < 200) std::fill(m1.begin(), m1.end(), 0);
      if (k.mc && f >= 200 && f < 270) std::fill(m0.begin(), m0.end(), 0);
      std::vector<std::vector<int16_t>> got(3, std::vector<int16_t>(l, 0x5555)), want = got;
      std::vector<uint8_t> work(RECORD_MC_WORK_BYTES);
      vocis_record_input in{m0.data(), nullptr, nullptr, m1.data(), work.data()};
      vocis_record_output out{{got[0].data(), got[1].data(), got[2].data()}, nullptr, 0, 0};
      ASSERT_EQ(vocis_record_apply(handle, &in, &out), 0);
      const int32_t step = ref.frame(m0.data(), m1.data(), want);
      steps += step != 0;
      if (ref.edges.mc) mended += ref.edges.mc->seen.confirmed + ref.edges.mc->seen.band > 0;
      const record_hdr_state& hdr = static_cast<vocis::record::State*>(handle)->hdr;
      if (got != want || out.out_chn_num != k.outs || out.hdr_gain_step != step ||
          hdr.level != ref.rec.hdr_ref.level || hdr.sum5 != ref.rec.hdr_ref.sum5)
        ++bad, ADD_FAILURE() << "frame " << f;
    }
    // The speech in noise that the check needs stays within the gain steering's range.
    if (!k.mc) {
      EXPECT_GT(steps, 0);
    } else {
      EXPECT_GT(mended, 0) << "the check never found a fault";
    }
  }
}

}  // namespace
