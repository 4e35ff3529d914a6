#!/usr/bin/env python3
"""Designs the resampler's Q15 filter tables and next-phase tables and writes res_tables.cpp.

Usage: audio/resample/gen_tables.py          (writes res_tables.cpp and res_tables.h beside it)
       audio/resample/gen_tables.py --report (prints the measured response of each design)

Every filter is a Kaiser-windowed sinc low-pass. Coefficients are rounded to Q15 and then nudged
so that every phase sums to exactly 32768: a constant input comes out unchanged.

Polyphase (up/down) tables: the prototype is symmetric, 2 x taps input samples long, and row p of
a table is the half filter for an output lying (p + 1/2) / up of an input sample after x[t-1],
taken at distances k + (p + 1/2) / up behind the output point. The forward half of phase p is
then exactly row up-1-p, which is why a table stores only half filters. Next-phase entry p holds
the phase q = (p + down) % up that follows p, its mirror up-1-q, and twice the input advance
(p + down) / up.

Fixed-ratio interpolators by L: phase p of the output between x[i] and x[i+1] sits at fraction
p / L, the whole set centred so that the prototype (L x F taps) is symmetric. Decimators: one
symmetric filter of F taps at the input rate.

Headroom: every polyphase half filter and every fixed-ratio phase keeps the sum of its absolute
coefficients below 65536, so its products with 16-bit samples sum in 32 bits without overflow
(the generator refuses a design that breaks this). A polyphase output adds its two half sums in
64 bits before rounding and saturating.
"""
import math
import sys
from pathlib import Path

Q15 = 32768


def bessel_i0(x):
    total, term, k = 1.0, 1.0, 1
    while term > 1e-12 * total:
        term *= (x / (2 * k)) ** 2
        total += term
        k += 1
    return total


def kaiser(d, half_len, beta):
    """Kaiser window at distance d from the centre of a window reaching half_len either side."""
    r = d / half_len
    if abs(r) >= 1.0:
        return 0.0
    return bessel_i0(beta * math.sqrt(1.0 - r * r)) / bessel_i0(beta)


def lowpass(d, cutoff, half_len, beta):
    """Windowed-sinc value at distance d (in input samples); cutoff in cycles per input sample."""
    x = 2.0 * cutoff * d
    sinc = 1.0 if abs(x) < 1e-12 else math.sin(math.pi * x) / (math.pi * x)
    return 2.0 * cutoff * sinc * kaiser(d, half_len, beta)


def to_q15(values, total=Q15):
    """Rounds to Q15 and puts the rounding residue on the largest coefficient."""
    scale = total / sum(values)
    q = [int(round(v * scale)) for v in values]
    big = max(range(len(q)), key=lambda i: abs(q[i]))
    q[big] += total - sum(q)
    return fit_int16(q)


def fit_int16(q):
    """An output that lands on an input sample wants 32768 there: the excess goes next door."""
    for i in range(len(q)):
        if q[i] > 32767:
            excess = q[i] - 32767
            q[i] = 32767
            others = [j for j in range(len(q)) if j != i]
            q[max(others, key=lambda j: q[j])] += excess
    return q


# --- polyphase tables ---------------------------------------------------------------------------

def poly_filter(up, taps, cutoff, beta):
    """up rows of taps half-filter coefficients; rows p and up-1-p together sum to 32768."""
    half_len = taps + 0.5 / up  # the window just reaches beyond the outermost tap
    rows = [[lowpass(k + (p + 0.5) / up, cutoff, half_len, beta) for k in range(taps)]
            for p in range(up)]
    out = [None] * up
    for p in range(up):
        m = up - 1 - p
        if p > m:
            continue
        if p == m:
            out[p] = to_q15(rows[p], Q15 // 2)
            continue
        both = to_q15(rows[p] + rows[m])
        out[p], out[m] = both[:taps], both[taps:]
    return out


def next_phase_table(up, down):
    entries = []
    for p in range(up):
        q = (p + down) % up
        advance = (p + down) // up
        assert advance <= 127
        entries.append((q << 20) | ((up - 1 - q) << 8) | (2 * advance))
    return entries


# Pair name -> (up, down). Tables are normalised to the input rate, so every pair of the same
# ratio shares them.
PAIRS = {
    "8_12": (3, 2), "8_16": (2, 1), "8_24": (3, 1), "8_32": (4, 1), "8_48": (6, 1),
    "12_16": (4, 3), "12_32": (8, 3), "8_11": (441, 320), "11_12": (160, 147),
    "11_16": (640, 441), "8_22": (441, 160), "11_24": (320, 147), "8_44": (441, 80),
    "11_32": (1280, 441), "11_48": (640, 147), "12_22": (147, 80), "12_44": (147, 40),
}
GOOD = ["8_12", "8_16", "8_24", "8_32", "8_48", "12_16", "12_32", "8_11", "11_12"]
MID = ["8_11", "11_16", "8_22", "11_24", "8_44", "11_12", "11_32", "11_48", "12_22", "12_44"]

# (taps, cutoff in cycles per input sample, Kaiser beta). The cutoff sits at the input Nyquist
# frequency: tones up to p x the input rate keep their level, and their images, from (1 - p) x the
# input rate on, are rejected (p = 0.40 for good tables, 0.35 for mid ones).
GOOD_DESIGN = (16, 0.5, 8.6)
MID_DESIGN = (8, 0.5, 7.0)
SAME_RATE_DESIGN = (8, 0.5, 7.0)
GOOD_PASS, MID_PASS = 0.40, 0.35


# --- fixed-ratio tables -------------------------------------------------------------------------

def interpolator(factor, per_phase, cutoff, beta):
    """factor phases of per_phase coefficients: out[L i + p] = sum h_p[k] x[i + k]."""
    centre = (per_phase - 1) / 2.0 - (factor - 1) / (2.0 * factor)
    half_len = per_phase / 2.0
    phases = []
    for p in range(factor):
        vals = [lowpass(k - centre - p / factor, cutoff, half_len, beta) for k in range(per_phase)]
        phases.append(to_q15(vals))
    return phases


def decimator(factor, length, cutoff_ratio, beta, padded=None):
    cutoff = cutoff_ratio * 0.5 / factor
    centre = (length - 1) / 2.0
    vals = [lowpass(k - centre, cutoff, length / 2.0, beta) for k in range(length)]
    q = to_q15_symmetric(vals)
    if padded:
        q += [0] * (padded - length)
    return q


def to_q15_symmetric(values):
    """Q15 rounding that keeps an even-length filter symmetric: the residue goes to the centre."""
    n = len(values)
    scale = Q15 / sum(values)
    q = [int(round(v * scale)) for v in values]
    residue = Q15 - sum(q)
    mid = n // 2
    if n % 2 == 0:
        q[mid - 1] += residue // 2
        q[mid] += residue - residue // 2
    else:
        q[mid] += residue
    return q


# (per-phase taps or length, cutoff, beta): interpolator cutoffs in cycles per input sample,
# decimator cutoffs as a fraction of the output Nyquist frequency. The short filters trade
# passband for rejection; the pass edges p (fraction of the lower rate) are in PASS.
X2 = (32, 0.5, 8.6)
X4 = (8, 0.5, 5.4)
X6 = (8, 0.5, 5.4)
D2 = (32, 1.0, 7.3)
D4 = (30, 1.0, 4.5)
D6 = (48, 1.0, 4.9)
PASS = {"x2": 0.40, "x4": 0.25, "x6": 0.25, "d2": 0.35, "d4": 0.30, "d6": 0.30}


# --- measurement (for --report and as a design check) -------------------------------------------

def response(h, f):
    """Magnitude of an FIR (taps at unit spacing) at f cycles per sample."""
    re = sum(c * math.cos(2 * math.pi * f * k) for k, c in enumerate(h))
    im = sum(c * math.sin(2 * math.pi * f * k) for k, c in enumerate(h))
    return math.hypot(re, im)


def band_db(h, gain, lo, hi, steps=400):
    vals = [response(h, lo + (hi - lo) * i / steps) / gain for i in range(steps + 1)]
    return [20 * math.log10(max(v, 1e-12)) for v in vals]


def poly_prototype(rows):
    """Interleaves half filters back into the prototype at the output rate."""
    up, taps = len(rows), len(rows[0])
    back = [rows[p][k] for k in range(taps) for p in range(up)]  # distance order, ascending
    # distances k + (p + 1/2) / up; the forward side mirrors it
    return list(reversed(back)) + back


def report_poly(name, rows, p):
    up = len(rows)
    proto = poly_prototype(rows)
    # the prototype runs at up x the input rate and has a gain of up
    pb = band_db(proto, up * Q15, 0.0, p / up, 100)
    sb = band_db(proto, up * Q15, (1 - p) / up, min(0.5, 3.0 / up), 600)
    print(f"{name:>8} up {up:4}: ripple {max(pb) - min(pb):6.3f} dB, stopband {-max(sb):6.1f} dB")


def check_headroom(name, phases):
    for ph in phases:
        if sum(abs(c) for c in ph) >= 65536:
            sys.exit(f"{name}: a phase would overflow a 32-bit sum")


# --- output -------------------------------------------------------------------------------------

def c_array(ctype, name, values, per_line=12):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(str(v) for v in values[i:i + per_line]) + ",")
    return f"extern const {ctype} {name}[{len(values)}] = {{\n" + "\n".join(lines) + "\n};\n"


def c_hex_array(name, values, per_line=6):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(f"0x{v:08X}u" for v in values[i:i + per_line]) + ",")
    return f"extern const uint32_t {name}[{len(values)}] = {{\n" + "\n".join(lines) + "\n};\n"


def build():
    parts = []
    good = {p: poly_filter(PAIRS[p][0], *GOOD_DESIGN) for p in GOOD}
    mid = {p: poly_filter(PAIRS[p][0], *MID_DESIGN) for p in MID}
    same = poly_filter(1, *SAME_RATE_DESIGN)

    for name, rows in list(good.items()) + list(mid.items()) + [("48_48", same)]:
        check_headroom(name, rows)
    for p in sorted(PAIRS, key=lambda s: [int(x) for x in s.split("_")]):
        parts.append(c_hex_array(f"RES_g_res_{p}_good_nextphasetab", next_phase_table(*PAIRS[p])))
    parts.append(c_hex_array("RES_g_res_48_48_nextphasetab", next_phase_table(1, 1)))
    for p in GOOD:
        parts.append(c_array("int16_t", f"RES_g_res_{p}_good_filttab", sum(good[p], [])))
    parts.append(c_array("int16_t", "RES_g_res_48_48_good_filttab", sum(same, [])))
    for p in MID:
        parts.append(c_array("int16_t", f"g_res_{p}_mid_filttab", sum(mid[p], [])))

    fixed = {
        "res_2x_coef_x2": interpolator(2, *X2),
        "res_2x_coef_x4": interpolator(4, *X4),
        "res_2x_coef_x6": interpolator(6, *X6),
        "res_2x_coef_d2": [decimator(2, *D2)],
        "res_2x_coef_d4": [decimator(4, *D4, padded=32)],
        "res_2x_coef_d6": [decimator(6, *D6)],
    }
    for name, phases in fixed.items():
        check_headroom(name, phases)
        parts.append(c_array("int16_t", name, sum(phases, [])))
    return good, mid, fixed, parts


def main():
    good, mid, fixed, parts = build()
    if "--report" in sys.argv:
        for p, rows in good.items():
            report_poly("good " + p, rows, GOOD_PASS)
        for p, rows in mid.items():
            report_poly("mid " + p, rows, MID_PASS)
        for name, phases in fixed.items():
            if len(phases) > 1:
                factor, per = len(phases), len(phases[0])
                proto = [0] * (factor * per)
                for p, ph in enumerate(phases):
                    for k, c in enumerate(ph):
                        proto[factor * k + factor - 1 - p] = c
                p = PASS[name[-2:]]
                pb = band_db(proto, factor * Q15, 0.0, p / factor)
                sb = band_db(proto, factor * Q15, (1 - p) / factor, 0.5, 1000)
                print(f"{name}: ripple {max(pb) - min(pb):6.3f} dB, stopband {-max(sb):6.1f} dB")
            else:
                h, factor = phases[0], int(name[-1])
                p = PASS[name[-2:]]
                pb = band_db(h, Q15, 0.0, p / factor)
                sb = band_db(h, Q15, (1 - p) / factor, 0.5, 1000)
                print(f"{name}: ripple {max(pb) - min(pb):6.3f} dB, stopband {-max(sb):6.1f} dB")
        return
    here = Path(__file__).resolve().parent
    banner = ("// Generated by audio/resample/gen_tables.py: do not edit; change the script and run"
              " it again.\n")
    decls = [p.split(" = ")[0] + ";" for p in parts]
    (here / "res_tables.h").write_text(
        banner + "#pragma once\n\n#include <cstdint>\n\n" + "\n".join(decls) + "\n")
    (here / "res_tables.cpp").write_text(
        banner + "#include \"audio/resample/res_tables.h\"\n\n" + "\n".join(parts))


if __name__ == "__main__":
    main()
