#!/usr/bin/env python3
"""Designs the resampler's Q15 filter tables and next-phase tables and writes res_tables.cpp.

Usage: audio/resample/gen_tables.py          (writes res_tables.cpp and res_tables.h beside it)
       audio/resample/gen_tables.py --report (prints the measured response of each design)

Every filter is a Kaiser-windowed sinc low-pass whose stop band starts exactly at the Nyquist
frequency of the lower of its two rates: every component that would come back as an alias (down)
or an image (up) lies in it. Within its fixed length, each design takes the pass band it is given
(flat within a stated ripple up to a stated fraction of the lower rate) and searches the cutoff and
the window's shape for the best rejection over the whole stop band. Coefficients are rounded to Q15
and then nudged so that every phase sums to exactly 32768: a constant input comes out unchanged.

Polyphase (up/down) tables: the prototype is symmetric, 2 x taps input samples long, and row p of
a table is the half filter for an output lying (p + 1/2) / up of an input sample after x[t-1],
taken at distances k + (p + 1/2) / up behind the output point. The forward half of phase p is
then exactly row up-1-p, which is why a table stores only half filters. Next-phase entry p holds
the phase q = (p + down) % up that follows p, its mirror up-1-q, and twice the input advance
(p + down) / up. A table of a small up is designed on its own ratio; the long tables of a family
(16 or 8 taps) share one design, made on a stand-in ratio.

Fixed-ratio interpolators by L: phase p of the output between x[i] and x[i+1] sits at fraction
p / L, the whole set centred so that the prototype (L x F taps) is symmetric. Decimators: one
symmetric filter of F taps at the input rate.

Headroom: every phase (for a polyphase table: its backward and forward halves together) keeps the
sum of its absolute coefficients below 65536, so its products with 16-bit samples sum in 32 bits
without overflow (the generator refuses a design that breaks this).
"""
import math
import operator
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
    """Windowed-sinc value at distance d; cutoff in cycles per unit of d."""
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


def poly_distances(up, taps):
    """Distances of a polyphase prototype's taps on one side, in input samples."""
    return [k + (p + 0.5) / up for p in range(up) for k in range(taps)], taps + 0.5 / up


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

# Pass bands: (edge as a fraction of the lower rate, ripple allowed up to it in dB). The edge is
# what each length can keep flat while rejecting far below: 32 periods of the lower rate (16-tap
# polyphase tables, x2) keep 0.36, 16 periods (8-tap tables, /2) 0.28, the 8-period filters (x4,
# x6, /4, /6) 0.20 within half a decibel.
GOOD_PASS = (0.36, 0.1)
MID_PASS = (0.28, 0.1)
X2_PASS = (0.36, 0.1)
D2_PASS = (0.28, 0.1)
SHORT_PASS = (0.20, 0.5)
# A table with a small up is designed on its own ratio; the long tables (up in the hundreds) of a
# family share one design, made on this stand-in, close enough to them.
STAND_IN_UP = 16
OWN_DESIGN_UP = 8
SAME_RATE_DESIGN = (8, 0.5, 9.0)  # 48 to 48: a half-sample shift; beta 9 keeps its headroom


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


def interpolator_distances(factor, per_phase):
    centre = (per_phase - 1) / 2.0 - (factor - 1) / (2.0 * factor)
    d = [k - centre - p / factor for p in range(factor) for k in range(per_phase)]
    return [v for v in d if v > 0], per_phase / 2.0


def decimator(factor, length, cutoff, beta, padded=None):
    """cutoff in cycles per output sample."""
    centre = (length - 1) / 2.0
    vals = [lowpass(k - centre, cutoff / factor, length / 2.0, beta) for k in range(length)]
    q = to_q15_symmetric(vals)
    if padded:
        q += [0] * (padded - length)
    return q


def decimator_distances(factor, length):
    """In output samples, so that the pass and stop edges read as for the other filters."""
    centre = (length - 1) / 2.0
    return [(k - centre) / factor for k in range(length) if k > centre], length / (2.0 * factor)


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


# (factor, coefficients per phase or length, pass band)
X2 = (2, 32, X2_PASS)
X4 = (4, 8, SHORT_PASS)
X6 = (6, 8, SHORT_PASS)
D2 = (2, 32, D2_PASS)
D4 = (4, 30, SHORT_PASS)
D6 = (6, 48, SHORT_PASS)


# --- design search and measurement --------------------------------------------------------------
# Frequencies in cycles per sample of the lower rate: the pass band is [0, edge], the stop band
# [0.5, top], with top the prototype's own Nyquist frequency (at most 3, where the window's far
# side lobes have long fallen below the near ones).

class Grid:
    """Cosines of a symmetric filter's one-sided taps at the pass- and stop-band frequencies."""

    def __init__(self, distances, edge, top, n_pass=24, per_unit=128):
        n_stop = max(64, int((top - 0.5) * per_unit))
        self.passband = [edge * i / n_pass for i in range(n_pass + 1)]
        self.stopband = [0.5 + (top - 0.5) * i / n_stop for i in range(n_stop + 1)]
        self.distances = distances
        self.cos_pass = [self.cosines(f) for f in self.passband]
        self.cos_stop = [self.cosines(f) for f in self.stopband]

    def cosines(self, f):
        return [math.cos(2 * math.pi * f * d) for d in self.distances]

    def measure(self, h):
        """(largest pass-band deviation in dB, smallest stop-band rejection in dB)."""
        dc = sum(h)
        dev = max(abs(20 * math.log10(max(abs(sum(map(operator.mul, c, h)) / dc), 1e-12)))
                  for c in self.cos_pass)
        peak = max(abs(sum(map(operator.mul, c, h))) for c in self.cos_stop) / abs(dc)
        return dev, -20 * math.log10(max(peak, 1e-12))


def search(distances, half_len, band, top):
    """The (cutoff, beta) with the best rejection among those keeping the pass band."""
    edge, ripple = band
    grid = Grid(distances, edge, top, per_unit=64)

    def score(cutoff, beta):
        dev, rej = grid.measure([lowpass(d, cutoff, half_len, beta) for d in distances])
        return rej if dev <= ripple else -1.0

    best = (-2.0, 0.5, 5.0)
    for b in range(4, 29):
        for c in range(33):
            cutoff = edge + (0.5 - edge) * c / 32
            best = max(best, (score(cutoff, b / 2), cutoff, b / 2))
    _, cutoff, beta = best
    step = (0.5 - edge) / 32
    for db in range(-5, 6):
        for dc in range(-8, 9):
            c, b = cutoff + step * dc / 8, beta + db / 10
            best = max(best, (score(c, b), c, b))
    return best[1], best[2]


def poly_design(up, taps, band, designs={}):
    """(cutoff, beta) for a table of this up; one search per ratio and family."""
    up = up if up <= OWN_DESIGN_UP else STAND_IN_UP
    if (up, taps, band) not in designs:
        distances, half_len = poly_distances(up, taps)
        designs[(up, taps, band)] = search(distances, half_len, band, min(up / 2, 3.0))
    return designs[(up, taps, band)]


def fixed_design(kind, factor, length, band):
    if kind == "x":
        distances, half_len = interpolator_distances(factor, length)
    else:
        distances, half_len = decimator_distances(factor, length)
    return search(distances, half_len, band, min(factor / 2, 3.0))


def minus_3db(grid_distances, h):
    """Frequency (fraction of the lower rate) where the response falls through -3 dB."""
    dc = sum(h)
    lo, hi = 0.0, 0.5
    for _ in range(30):
        mid = (lo + hi) / 2
        level = sum(v * math.cos(2 * math.pi * mid * d) for v, d in zip(h, grid_distances)) / dc
        lo, hi = (mid, hi) if level > 2 ** -0.5 else (lo, mid)
    return lo


def report_line(name, distances, h, band, top):
    dev, rej = Grid(distances, band[0], top, per_unit=96).measure(h)
    print(f"{name:<22} pass 0..{band[0]:.2f} within {dev:5.3f} dB, -3 dB at "
          f"{minus_3db(distances, h):.3f}, rejection {rej:5.1f} dB from 0.50 to {top:.2f}")


def poly_one_side(rows):
    up, taps = len(rows), len(rows[0])
    return [k + (p + 0.5) / up for p in range(up) for k in range(taps)], sum(rows, [])


def interp_one_side(phases):
    distances, _ = interpolator_distances(len(phases), len(phases[0]))
    centre = (len(phases[0]) - 1) / 2.0 - (len(phases) - 1) / (2.0 * len(phases))
    values = [phases[p][k] for p in range(len(phases)) for k in range(len(phases[0]))
              if k - centre - p / len(phases) > 0]
    return distances, values


def check_headroom(name, phases):
    for ph in phases:
        if sum(abs(c) for c in ph) >= 65536:
            sys.exit(f"{name}: a phase would overflow a 32-bit sum")


def poly_phases(rows):
    """Both halves of every phase: backward row p and forward row up-1-p."""
    return [rows[p] + rows[len(rows) - 1 - p] for p in range(len(rows))]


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
    good = {p: poly_filter(PAIRS[p][0], 16, *poly_design(PAIRS[p][0], 16, GOOD_PASS)) for p in GOOD}
    mid = {p: poly_filter(PAIRS[p][0], 8, *poly_design(PAIRS[p][0], 8, MID_PASS)) for p in MID}
    same = poly_filter(1, *SAME_RATE_DESIGN)
    fixed = {}
    for name, kind, (factor, length, band) in [("x2", "x", X2), ("x4", "x", X4), ("x6", "x", X6),
                                               ("d2", "d", D2), ("d4", "d", D4), ("d6", "d", D6)]:
        cutoff, beta = fixed_design(kind, factor, length, band)
        if kind == "x":
            fixed[name] = interpolator(factor, length, cutoff, beta)
        else:
            fixed[name] = [decimator(factor, length, cutoff, beta, 32 if factor == 4 else None)]

    parts = []
    first_of = {}  # contents -> name of the first table holding them

    def filter_table(name, rows):
        """A table equal to an earlier one (tables depend only on up) is that table by name."""
        values = tuple(sum(rows, []))
        if values in first_of:
            return (f"inline constexpr const int16_t* {name} = {first_of[values]};\n", None)
        first_of[values] = name
        return (None, c_array("int16_t", name, list(values)))

    for name, rows in list(good.items()) + list(mid.items()) + [("48_48", same)]:
        check_headroom(name, poly_phases(rows))
    for p in sorted(PAIRS, key=lambda s: [int(x) for x in s.split("_")]):
        parts.append(c_hex_array(f"RES_g_res_{p}_good_nextphasetab", next_phase_table(*PAIRS[p])))
    parts.append(c_hex_array("RES_g_res_48_48_nextphasetab", next_phase_table(1, 1)))
    for name, rows in ([(f"RES_g_res_{p}_good_filttab", good[p]) for p in GOOD] +
                       [("RES_g_res_48_48_good_filttab", same)] +
                       [(f"g_res_{p}_mid_filttab", mid[p]) for p in MID]):
        parts.append(filter_table(name, rows))
    for name, phases in fixed.items():
        check_headroom(name, phases)
        parts.append(c_array("int16_t", f"res_2x_coef_{name}", sum(phases, [])))
    return good, mid, fixed, parts


def report(good, mid, fixed):
    print("Frequencies as fractions of the lower rate; the stop band is everything above its")
    print("Nyquist frequency that the prototype reaches (up to 3 x the lower rate).")
    for family, tables, band in [("good", good, GOOD_PASS), ("mid", mid, MID_PASS)]:
        for p, rows in tables.items():
            distances, values = poly_one_side(rows)
            report_line(f"{family} {p} (up {len(rows)})", distances, values, band,
                        min(len(rows) / 2, 3.0))
    for name, kind, (factor, length, band) in [("x2", "x", X2), ("x4", "x", X4), ("x6", "x", X6),
                                               ("d2", "d", D2), ("d4", "d", D4), ("d6", "d", D6)]:
        if kind == "x":
            distances, values = interp_one_side(fixed[name])
        else:
            distances, _ = decimator_distances(factor, length)
            values = fixed[name][0][length // 2:length]
        report_line(f"res_2x_coef_{name}", distances, values, band, factor / 2)


def main():
    good, mid, fixed, parts = build()
    if "--report" in sys.argv:
        report(good, mid, fixed)
        return
    here = Path(__file__).resolve().parent
    banner = ("// Generated by audio/resample/gen_tables.py: do not edit; change the script and run"
              " it again.\n")
    # A part is a definition, or (alias for the header, None) for a table that is another one.
    parts = [(None, p) if isinstance(p, str) else p for p in parts]
    decls = [alias or body.split(" = ")[0] + ";" for alias, body in parts]
    (here / "res_tables.h").write_text(
        banner + "#pragma once\n\n#include <cstdint>\n\n" + "\n".join(decls) + "\n")
    (here / "res_tables.cpp").write_text(
        banner + "#include \"audio/resample/res_tables.h\"\n\n" +
        "\n".join(body for _, body in parts if body))


if __name__ == "__main__":
    main()
