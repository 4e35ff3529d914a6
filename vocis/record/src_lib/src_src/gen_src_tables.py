#!/usr/bin/env python3
"""Designs the record sample-rate converter's Q31 tables and writes vocis_src_tab.cpp.

Usage: vocis/record/src_lib/src_src/gen_src_tables.py           (writes vocis_src_tab.cpp)
       vocis/record/src_lib/src_src/gen_src_tables.py --report  (prints each design's response,
                                                                  kept in vocis_src_tab_report.txt)

Every table is a Kaiser-windowed sinc. The leading entries the converter has always carried are
kept exactly; the design around them takes the cutoff and window shape that best reproduce those
entries, and the rounding residue of each phase goes on one of its unpinned taps so that every
phase sums exactly to its target (a constant input comes out at its own level).

- 8 -> 16 kHz: a 185-tap prototype at 16 kHz, split into its even phase (centre tap plus 46
  symmetric pairs) and its odd phase (46 pairs about the half-sample point), each summing to 0.5.
- 16 -> 8 kHz: the 31-tap decimator's taps are fixed as they stand (no design).
- 44.1 <-> 48 kHz, factor 2: a 161-tap prototype at the doubled rate, phase 0 the 81 even taps and
  phase 1 the 80 odd ones, each summing to 0.5. Its stop band starts at 22.05 kHz of the doubled
  48 kHz signal, so tones between 22.05 and 24 kHz do not fold into the 44.1 kHz output.
- The fractional stages: 20-tap phases of one wide-band interpolator (the factor-2 stage has
  already limited the band), at 80 phases (882 -> 480) and 147 phases (960 -> 441); phase p sits
  p / phases of an input sample later, each sums to 1.0.
"""
import math
import sys
from pathlib import Path

Q31 = 1 << 31

HALFSAMPLE_CENTRE = 980541056
HALFSAMPLE = [675813120, 91482800, -204869936, -86328840, 99857992, 77953656, -48747880,
              -67001488, 17394618, 54116588, 3221226, -38869456, -16750372, 19756850, 20186346]

DOUBLE_CENTRE = 1015140646
# Entries 0 .. 5 of the 8 -> 16 kHz table: odd tap j=1, even tap j=1, odd j=2, ...
DOUBLE_LEAD = [680762839, 58219141, -219502249, -57067488, 123001786, 55187194]
# Entries 0 .. 7 of the factor-2 table (the outermost even taps).
ASRC2_LEAD = [-32, 232, -748, 1643, -2616, 2631, 411, -9687]
# Phase 0 of the 882 -> 480 table: taps 0 .. 3 and its peak, tap 9.
FRAC_LEAD = {0: 316, 1: -6053, 2: 46870, 3: -213012, 9: 2133704671}


def bessel_i0(x):
    total, term, k = 1.0, 1.0, 1
    while term > 1e-14 * total:
        term *= (x / (2 * k)) ** 2
        total += term
        k += 1
    return total


def windowed_sinc(d, cutoff, half_len, beta):
    """cutoff in cycles per unit of d; the window reaches half_len either side of the centre."""
    r = d / half_len
    if abs(r) >= 1.0:
        return 0.0
    x = 2.0 * cutoff * d
    sinc = 1.0 if abs(x) < 1e-12 else math.sin(math.pi * x) / (math.pi * x)
    return 2.0 * cutoff * sinc * bessel_i0(beta * math.sqrt(1.0 - r * r)) / bessel_i0(beta)


def fit(make, pinned, cutoffs, betas):
    """The (cutoff, beta) whose design comes closest to the pinned entries (relative error)."""
    best = None
    for c in cutoffs:
        for b in betas:
            values = make(c, b)
            err = sum(((values[i] - v) / max(abs(v), 1)) ** 2 for i, v in pinned.items())
            if best is None or err < best[0]:
                best = (err, c, b)
    return best[1], best[2]


def grid(lo, hi, n):
    return [lo + (hi - lo) * i / (n - 1) for i in range(n)]


def settle(values, indexes, target, weights, fix):
    """Rounds, then puts target - weighted sum on entry fix (its weight divides the residue)."""
    q = [int(round(v)) for v in values]
    total = sum(q[i] * w for i, w in zip(indexes, weights))
    residue = target - total
    w = weights[indexes.index(fix)]
    assert residue % w == 0
    q[fix] += residue // w
    return q


# ---- 8 -> 16 kHz ----
def double_design(cutoff, beta):
    """Table of 92 entries (odd, even pairs) scaled so each phase sums to 0.5 in Q31."""
    h = {d: windowed_sinc(d, cutoff, 93.0, beta) for d in range(-92, 93)}
    even = h[0] + 2 * sum(h[2 * j] for j in range(1, 47))
    odd = 2 * sum(h[2 * j - 1] for j in range(1, 47))
    table = []
    for j in range(1, 47):
        table.append(h[2 * j - 1] / odd * Q31 / 2)
        table.append(h[2 * j] / even * Q31 / 2)
    return table, h[0] / even * Q31 / 2


def double_table():
    pinned = {i: v for i, v in enumerate(DOUBLE_LEAD)}
    cutoff, beta = fit(lambda c, b: double_design(c, b)[0], pinned,
                       grid(0.230, 0.242, 25), grid(3.0, 9.0, 25))
    table, _ = double_design(cutoff, beta)
    for i, v in pinned.items():
        table[i] = v
    odd_idx = list(range(0, 92, 2))
    even_idx = list(range(1, 92, 2))
    q = settle(table, odd_idx, Q31 // 4, [1] * 46, 6)
    q = settle(q, even_idx, (Q31 // 2 - DOUBLE_CENTRE) // 2, [1] * 46, 7)
    return q, cutoff, beta


# ---- factor 2 for 44.1 <-> 48 kHz ----
def asrc2_design(cutoff, beta):
    h = [windowed_sinc(m - 80, cutoff, 81.0, beta) for m in range(161)]
    even = sum(h[0::2])
    odd = sum(h[1::2])
    return [v / even * Q31 / 2 for v in h[0::2]] + [v / odd * Q31 / 2 for v in h[1::2]]


def asrc2_table():
    cutoff, beta = 0.2130, 8.0
    table = asrc2_design(cutoff, beta)
    for i, v in enumerate(ASRC2_LEAD):
        table[i] = v
        table[80 - i] = v
    # Phase 0: 81 symmetric taps, the centre (40) takes the residue; phase 1: 80 symmetric taps,
    # the pair nearest the centre (120, 121) takes it.
    q = [int(round(v)) for v in table]
    for i in range(40):
        q[80 - i] = q[i]
    q[40] = Q31 // 2 - 2 * sum(q[0:40])
    for i in range(40):
        q[160 - i] = q[81 + i]
    residue = Q31 // 2 - sum(q[81:161])
    assert residue % 2 == 0
    q[120] += residue // 2
    q[121] += residue // 2
    return q, cutoff, beta


# ---- fractional stages ----
def frac_phase(p, phases, cutoff, beta):
    """The 20 taps of phase p: tap k weighs z[s + k] for an output at s + 9 + (p + 1/2) / phases."""
    return [windowed_sinc(k - 9 - (p + 0.5) / phases, cutoff, 10.0, beta) for k in range(20)]


def frac_design(phases, cutoff, beta, p=0):
    taps = frac_phase(p, phases, cutoff, beta)
    total = sum(taps)
    return [v / total * Q31 for v in taps]


def frac_table(phases, cutoff, beta, pinned):
    out = []
    for p in range(phases):
        taps = frac_design(phases, cutoff, beta, p)
        if p == 0:
            for i, v in pinned.items():
                taps[i] = v
        fix = 10 if p == 0 else max(range(20), key=lambda k: abs(taps[k]))
        out += settle(taps, list(range(20)), Q31, [1] * 20, fix)
    return out


# ---- responses ----
def response(taps, f):
    """|sum taps[d] e^{-j 2 pi f d}| for {distance: tap}, f in cycles per sample."""
    re = sum(v * math.cos(2 * math.pi * f * d) for d, v in taps.items())
    im = sum(v * math.sin(2 * math.pi * f * d) for d, v in taps.items())
    return math.hypot(re, im)


def db(v):
    return 20 * math.log10(max(v, 1e-300))


def band_report(name, taps, rate, dc, passes, stops):
    lines = [name]
    lines.append(f"  DC gain {dc:.6f} ({db(dc):+.4f} dB)")
    for lo, hi in passes:
        vals = [db(response(taps, (lo + (hi - lo) * i / 200) / rate)) for i in range(201)]
        ref = db(response(taps, 0.0))
        lines.append(f"  pass band {lo:.0f} .. {hi:.0f} Hz: {min(vals) - ref:+.3f} .. "
                     f"{max(vals) - ref:+.3f} dB about DC")
    for lo, hi in stops:
        ref = db(response(taps, 0.0))
        worst = max(db(response(taps, (lo + (hi - lo) * i / 800) / rate)) for i in range(801))
        lines.append(f"  stop band {lo:.0f} .. {hi:.0f} Hz: rejection {ref - worst:.1f} dB")
    return lines


def report(double, asrc2, frac80, frac147):
    out = []
    # 8 -> 16: prototype at 16 kHz.
    proto = {0: DOUBLE_CENTRE}
    for j in range(1, 47):
        proto[2 * j - 1] = proto[1 - 2 * j] = double[2 * j - 2]
        proto[2 * j] = proto[-2 * j] = double[2 * j - 1]
    out += band_report("8 -> 16 kHz interpolator (185 taps at 16 kHz)", proto, 16000.0,
                       sum(proto.values()) / Q31, [(0, 3400)], [(4600, 8000)])
    half = {0: HALFSAMPLE_CENTRE}
    for j, v in enumerate(HALFSAMPLE, 1):
        half[j] = half[-j] = v
    out += band_report("16 -> 8 kHz decimator (31 taps, fixed)", half, 16000.0,
                       sum(half.values()) / Q31, [(0, 3000), (0, 3400)], [(4500, 8000)])
    proto2 = {}
    for k in range(81):
        proto2[2 * k - 80] = asrc2[k]
    for k in range(1, 81):
        proto2[2 * k - 81] = asrc2[80 + k]
    out += band_report("factor-2 stage at 88.2 kHz (161 taps)", proto2, 88200.0,
                       sum(proto2.values()) / Q31, [(0, 17000), (0, 17600)],
                       [(22050, 44100)])
    out += band_report("factor-2 stage at 96 kHz (161 taps)", proto2, 96000.0,
                       sum(proto2.values()) / Q31, [(0, 18000), (0, 19200)],
                       [(22050, 48000)])
    for name, table, phases, zrate in (("882 -> 480", frac80, 80, 88200.0),
                                       ("960 -> 441", frac147, 147, 96000.0)):
        proto = {}
        for p in range(phases):
            for k in range(20):
                proto[(k - 9) * phases - p] = table[20 * p + k]
        rate = zrate * phases
        dc = sum(proto.values()) / Q31 / phases
        out += band_report(f"{name} fractional stage ({phases} phases x 20 taps)", proto, rate,
                           dc, [(0, 20000), (0, 22050)],
                           [(zrate - 22050, zrate + 22050)])
    return out


def c_table(name, values, per_line=6):
    rows = []
    for i in range(0, len(values), per_line):
        rows.append("    " + ", ".join(str(v) for v in values[i:i + per_line]) + ",")
    return (f"extern const int32_t {name}[{len(values)}] = {{\n" + "\n".join(rows) + "\n};\n")


def main():
    double, dcut, dbeta = double_table()
    asrc2, acut, abeta = asrc2_table()
    fcut, fbeta = fit(lambda c, b: frac_design(80, c, b), FRAC_LEAD,
                      grid(0.40, 0.50, 41), grid(3.0, 12.0, 37))
    frac80 = frac_table(80, fcut, fbeta, FRAC_LEAD)
    frac147 = frac_table(147, fcut, fbeta, {})
    here = Path(__file__).resolve().parent
    if "--report" in sys.argv:
        lines = [f"designs: 8->16 cutoff {dcut:.4f} beta {dbeta:.3f}; factor 2 cutoff {acut:.4f} "
                 f"beta {abeta:.3f}; fractional cutoff {fcut:.4f} beta {fbeta:.3f}"]
        lines += report(double, asrc2, frac80, frac147)
        print("\n".join(lines))
        return
    text = ["// Generated by vocis/record/src_lib/src_src/gen_src_tables.py: do not edit; change the",
            "// script and run it again.",
            '#include "vocis/record/src_lib/src_src/vocis_src_tab.h"', "", "// clang-format off"]
    text.append(c_table("record_record_g_vocis_isrc_doublesample_fir_q31", double))
    text.append(c_table("record_record_g_vocis_isrc_halfsample_fir_q31", HALFSAMPLE))
    text.append(c_table("record_record_g_vocis_asrc_doublesample_fir_q31_2phase", asrc2))
    text.append(c_table("record_record_g_vocis_asrc_polyfir_882to480_q31", frac80, 5))
    text.append(c_table("record_record_g_vocis_asrc_polyfir_960to441_q31", frac147, 5))
    text.append("// clang-format on")
    (here / "vocis_src_tab.cpp").write_text("\n".join(text) + "\n")


if __name__ == "__main__":
    main()
