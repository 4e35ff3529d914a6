/*
 * Suppresses the echo left in the error signal, one block at a time, in the frequency domain.
 * vocis_aec_nlp windows two-block frames of the far, near, error and echo signals, transforms
 * them, and smooths their power and cross spectra in SubState. From the coherences between those
 * spectra it derives a Q15 gain per bin, sharpens it with an over-drive exponent, applies it to
 * the error spectrum, adds comfort noise and overlap-adds the result into the output. The helpers
 * pass their findings to one another through SubState fields such as near_state, min_found,
 * diverge_state and control_mode, so the order of calls in vocis_aec_nlp matters. Vector routines
 * take the first part of many loops and the portable ones finish from the count they return.
 */
#include "vocis/aec/src_lib/src/common/aec_nlp.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "vocis/aec/src_lib/src/common/aec_basic_op.h"
#include "vocis/aec/src_lib/src/common/aec_float_op.h"
#include "vocis/aec/src_lib/src/common/aec_mdf.h"
#include "vocis/aec/src_lib/src/common/aec_realfft.h"
#include "vocis/aec/src_lib/src/common/aec_state.h"
#include "vocis/aec/src_lib/src/neon/aec_neon_real_op.h"
#include "vocis/common/fixed_point.h"
#include "vocis/common/log_exp.h"

// Read together with the sine table at the same index r + k in vocis_aec_comfort_noise. There r is
// 0 to 127 and k runs to last_bin, so 127 + last_bin has to stay below 650.
extern "C" const int16_t g_vocis_aec_gas_aec_cn_cos_650[650] = {
    -25931, -22015, 32666,  31851,  12806,  13271,  -23932, 31092,  14378,  32757,  -23159, -20805,
    -10754, -15752, -31110, -28047, -32438, 28207,  30342,  18323,  -2820,  -31942, -20466, -29914,
    2726,   -16874, -20091, -17879, 32096,  -10258, -32237, 31203,  -24555, -31856, -26198, -30400,
    -27286, 75,     -22618, -11483, -17819, 24838,  -8239,  1732,   -27419, 5984,   -29255, -12376,
    -30704, -10059, 32728,  -275,   31439,  5017,   -642,   23368,  13183,  10421,  -5162,  -32756,
    11728,  65,     32194,  -9541,  17705,  -15956, -29276, -28498, 32682,  -95,    -14776, 29949,
    22368,  -28558, 21345,  -3590,  -31317, -31016, 3471,   -32182, -32220, -22533, -16752, -32653,
    -25720, 22302,  32584,  -9192,  -29557, 1378,   -5954,  -16160, 25077,  -15761, -11007, 29913,
    -8372,  -32766, -4175,  30734,  -32248, 23869,  27540,  25494,  -21315, -32767, 15892,  30878,
    -31491, -9775,  -6991,  -7716,  28341,  18482,  -31353, 16677,  32497,  -5844,  -32746, -32404,
    -10096, -217,   31968,  -31935, -31801, -32368, 30581,  29197,  -24404, -8557,  31908,  -32589,
    -14451, -32508, 15618,  -28502, -20207, 20328,  32076,  2126,   -22302, -25782, 10305,  -32604,
    22729,  17077,  -32575, 11589,  -6811,  7068,   879,    6951,   -18920, -32520, 28431,  11017,
    23425,  -22480, 23535,  22370,  -24528, 32430,  32198,  14726,  2051,   -8349,  -21609, 25757,
    11905,  32708,  -24916, -29683, 30245,  -13987, -1719,  14439,  32628,  -27868, 5587,   -32209,
    24564,  -31831, 30793,  12857,  -31088, -32712, -10348, -13806, 32700,  29148,  -31977, -26752,
    25102,  14920,  26051,  -32142, 30270,  24532,  -11917, -27845, -798,   3585,   -27259, -20120,
    25902,  27677,  -28168, 32511,  28504,  -26217, -21471, -18010, 27418,  -32425, -15973, 29876,
    31487,  -1923,  6665,   -25693, -30994, -13199, 31955,  27177,  23568,  -32213, 2361,   -5454,
    19147,  -2744,  -22982, -2705,  -3958,  -29919, -9553,  30714,  838,    -7785,  -23578, 32528,
    21013,  4552,   15581,  -29929, -21228, -4024,  4249,   -27664, -29985, -16351, 9363,   32194,
    9860,   -28181, -29928, 4986,   -10202, -27489, 10483,  30249,  31908,  22858,  -8300,  -4637,
    -11176, -28939, 26885,  14995,  13044,  -10912, -6235,  -32360, -4765,  -28044, -31094, -31922,
    29068,  -31473, 26194,  -32393, -19031, -25720, -25960, 17168,  -13282, -11440, -31727, -21112,
    3202,   -18116, -32229, -32506, 31308,  23657,  -295,   32276,  -32753, 31889,  9963,   1569,
    27845,  5571,   1072,   -19320, -13539, -25814, 9072,   892,    22141,  -21581, 26370,  22723,
    -21882, 9675,   -2980,  -2665,  -31891, -1562,  -30673, 30114,  -27328, -14913, 14314,  13451,
    31280,  26112,  30307,  -1945,  25580,  27616,  29121,  28892,  -23507, -15584, -24559, 13635,
    -31746, 32272,  30352,  32103,  5340,   -27836, -32411, -31341, 18799,  -23145, 3498,   23402,
    -32201, 32562,  10296,  -18439, 31625,  -3700,  16619,  30481,  24937,  -15070, -31198, -6802,
    11671,  29866,  32194,  -7786,  19637,  31576,  -23884, -19424, 16001,  30869,  31393,  28154,
    22065,  -32216, -31587, 4801,   -32763, 3510,   13876,  1660,   105,    -13383, -24108, -1390,
    -23652, 3933,   -26570, 31668,  15393,  551,    -15412, 24863,  2858,   -15984, 30096,  32422,
    20548,  31312,  7759,   -27289, 32562,  22792,  2618,   28540,  -29621, -2133,  19230,  -26847,
    8560,   11245,  15180,  -10345, 30974,  4247,   31112,  -11423, -32732, -5828,  -27912, 21575,
    28705,  -10824, -21694, 10732,  14984,  3605,   -835,   11726,  4566,   15935,  -19133, 32628,
    -30340, -25847, -32653, -16914, 31613,  -31597, -15484, -32529, -1492,  18505,  -32454, -28991,
    23563,  23414,  2697,   32702,  31673,  19232,  -30236, 32412,  -3216,  -32345, -25574, 26805,
    26461,  -24532, -26546, 32760,  -32541, 31082,  31966,  19092,  23451,  -18970, 30978,  -3871,
    -23528, -12349, 32560,  -32713, 29622,  2072,   23771,  -5668,  -15740, -23483, -30485, -29293,
    3891,   31364,  8132,   7435,   -5335,  -15736, 32725,  8154,   -10295, -29836, 29847,  25290,
    32666,  5136,   -24281, 25195,  -31850, -23514, -24432, -28258, 29887,  -13912, 13167,  25007,
    11636,  20626,  13696,  -32214, 27801,  29554,  19547,  -6260,  32410,  -10327, -22049, 21338,
    -3411,  -27559, 12161,  32663,  22919,  9769,   25535,  21651,  -24809, -13445, 12335,  11218,
    -32615, -27337, 25916,  -10785, -30422, -1780,  3854,   -31749, -25032, 23107,  24323,  -18638,
    -24440, -24192, -22373, 24082,  -17518, -26390, -22783, -16568, 30526,  11372,  8317,   -11832,
    -19706, 31404,  7901,   -25136, 18046,  26137,  -9743,  -3246,  3194,   8957,   6179,   20978,
    -26737, 9352,   -32767, 32333,  23601,  -12936, -8942,  27060,  8450,   -12037, 11940,  11914,
    -18338, -2456,  -32056, 22920,  -4083,  5214,   -32680, 23229,  4226,   15823,  18884,  1176,
    32497,  29870,  -1742,  -1271,  29873,  -28075, 14421,  32568,  -1067,  28598,  30336,  -27948,
    -25629, -31895, -18608, -16913, -28549, -10485, 2636,   -19562, 11594,  -22303, -26361, -32196,
    -22499, -28947, 32480,  -30720, -31690, 25465,  -32713, 30491,  32724,  32753,  -28036, 29049,
    31794,  25822,  -32732, -31346, -32325, -14702, -8384,  -28618, 29797,  -32766, 30212,  -27795,
    -2386,  27798,  -32021, 29912,  21844,  -32760, -25705, 31430,  -26991, 30272,  6353,   -30556,
    -11342, 32202,
};

// Entry i is the partner of cosine entry i: the first pair, -25931 and 20032, has squares that add
// up to about 32767 squared. Reordering one table alone would change the noise level as well as
// its phase.
extern "C" const int16_t g_vocis_aec_gas_aec_cn_sin_650[650] = {
    20032,  24270,  -2575,  7693,   -30161, 29959,  22381,  -10341, 29444,  -792,   -23181, 25314,
    30952,  28732,  10287,  -16942, 4630,   16675,  12370,  -27165, -32645, 7305,   -25589, -13373,
    32653,  -28088, -25885, -27460, -6598,  -31120, 5868,   -10004, 21696,  7674,   19680,  -12229,
    -18142, 32767,  -23709, -30689, 27498,  21371,  31714,  32721,  17941,  -32216, -14760, -30340,
    -11444, -31185, 1588,   32766,  -9233,  32381,  -32761, 22970,  29998,  -31066, -32358, -849,
    30596,  -32767, 6100,   31347,  -27572, -28620, 14716,  -16173, -2363,  -32767, -29246, -13295,
    -23945, -16065, 24861,  -32570, 9638,   10567,  -32583, 6162,   -5963,  23789,  28161,  -2731,
    20301,  24006,  3456,   -31451, -14145, -32738, 32221,  28505,  -21091, -28727, -30863, -13375,
    -31679, -261,   32500,  -11363, -5810,  22448,  -17755, 20585,  24887,  125,    28655,  -10965,
    9055,   -31275, 32013,  31846,  -16447, 27057,  -9523,  -28206, -4200,  32242,  1187,   -4864,
    -31173, 32766,  -7191,  -7339,  -7899,  -5097,  -11769, -14874, 21866,  31630,  -7452,  3414,
    29408,  4115,   -28806, 16166,  25794,  25699,  -6695,  -32698, -24006, -20223, -31104, -3266,
    -23602, 27965,  -3539,  -30649, -32051, 31996,  -32755, -32021, -26753, 4019,   16290,  30859,
    22912,  23840,  22798,  23943,  -21727, -4686,  -6080,  29272,  32703,  -31685, 24632,  -20255,
    30528,  -1970,  21281,  -13877, 12607,  -29632, 32722,  -29414, 3011,   -17234, -32287, 6019,
    21686,  7774,   11200,  -30139, -10353, 1905,   31090,  29717,  2089,   14969,  7151,   18921,
    -21061, 29173,  -19876, 6372,   -12547, -21722, -30523, -17273, -32757, -32570, 18182,  25862,
    -20069, -17541, -16740, -4086,  16162,  -19656, -24752, 27373,  -17942, -4724,  28610,  13458,
    9068,   -32711, -32082, -20336, -10633, -29991, 7251,   -18305, 22764,  -6001,  -32682, -32310,
    26591,  -32652, 23356,  -32655, 32527,  13361,  -31344, 11416,  32756,  -31829, -22754, 3954,
    -25143, 32449,  28825,  -13339, 24961,  32519,  32490,  17560,  13212,  -28396, 31401,  -6100,
    -31248, 16718,  13342,  32385,  31138,  17834,  -31045, 12597,  -7455,  -23477, 31698,  32437,
    30802,  -15370, -18731, 29135,  -30059, -30897, -32168, 5148,   32419,  -16947, -10337, -7393,
    15123,  -9118,  19686,  4934,   -26674, -20301, 19994,  27909,  -29954, -30705, -8191,  -25059,
    -32610, -27303, -5914,  -4129,  -9668,  -22672, -32766, 5652,   -951,   -7535,  31216,  -32729,
    -17273, 32290,  -32749, -26465, -29839, -20182, 31486,  32755,  -24155, -24657, -19450, 23608,
    -24389, -31306, -32631, 32658,  -7527,  -32730, -11526, 12916,  -18079, 29177,  29475,  -29879,
    9759,   19794,  -12457, 32709,  20478,  -17636, -15022, 15457,  22828,  -28824, -21692, 29795,
    8116,   -5674,  12347,  6564,   32329,  -17287, -4818,  9560,   26838,  -23194, -32580, 22935,
    -6061,  -3664,  -31107, -27087, 8575,   -32557, -28240, -12024, -21256, 29096,  -10019, 32053,
    30618,  -13480, 6103,   -31829, -26231, -8753,  -22433, 26389,  28595,  -10990, 9390,   16763,
    -24225, -5983,  8714,   32413,  514,    32578,  -29684, -32725, 32767,  -29909, -22192, -32738,
    22677,  -32530, -19176, 8415,   -28927, -32762, -28916, 21343,  -32642, 28604,  -12958, 4742,
    -25524, 9655,   31835,  18137,  -3664,  23542,  -32662, 16097,  14011,  32698,  26531,  18787,
    -31629, 30777,  -29038, -31091, 10691,  -32491, -10282, -30711, -1516,  -32244, 17163,  -24661,
    15801,  -30928, -24557, -30960, 29140,  32568,  -32756, 30597,  32447,  -28631, -26601, 3018,
    12375,  20140,  2727,   28064,  8618,   8679,   -28878, 3944,   -32733, 27041,  -4515,  -15271,
    22770,  -22923, -32656, -2066,  -8396,  -26529, 12628,  4808,   32609,  5242,   20486,  18846,
    19327,  -21722, 19209,  -670,   -3839,  -10372, -7203,  -26630, 22885,  26717,  -10678, 32538,
    22806,  30351,  -3678,  1887,   14007,  -32701, 22553,  -32273, -28739, -22852, 12015,  14683,
    -32535, -9486,  -31742, -31912, -32330, -28741, 1665,   31736,  31108,  13546,  13521,  -20835,
    -2567,  32362,  -22002, -20949, 7697,   -22821, 21835,  -16588, 13433,  29667,  30005,  21174,
    -30631, 25460,  29767,  -5993,  17344,  -14151, -26298, -32164, -4823,  31097,  -24238, 24867,
    -32589, -17725, -30427, -2604,  23418,  -31277, 20534,  -24595, -21406, -29882, 30357,  -30787,
    3151,   -18065, -20051, -30941, 12172,  -32719, 32540,  8103,   21144,  23233,  21956,  26950,
    21826,  -22100, 23940,  -22220, -27691, -19423, 23550,  28270,  11910,  -30730, 31694,  -30556,
    26179,  -9352,  -31800, 21020,  -27350, -19762, -31285, 32606,  32611,  -31519, 32179,  -25171,
    18943,  -31404, 86,     -5314,  22730,  -30105, -31523, 18477,  -31659, 30476,  30514,  30524,
    27155,  -32675, -6791,  -23417, 32512,  -32349, 2392,   -23110, 32493,  -28693, 26778,  32746,
    4195,   -13471, -32721, -32742, 13464,  16895,  -29423, 3605,   -32750, 15995,  12386,  -17106,
    -20416, 7508,   -26971, 28064,  -16081, 31044,  -32661, 26287,  30647,  -24005, -19462, 6089,
    23822,  15355,  -4327,  -11401, 8331,   20621,  -1875,  11998,  -1674,  946,    -16961, -15160,
    -7927,  -20171, 1507,   -9545,  5362,   29284,  -31676, 15959,  -13630, -232,   12685,  17353,
    32680,  17349,  6954,   13378,  24424,  681,    20321,  9264,   18579,  12541,  32145,  -11831,
    -30742, 6059,
};

namespace {

using namespace vocis::aec;
namespace fx = vocis::fx;
namespace portable = vocis::aec::portable;

// A working spectrum: bins 0 .. H and the spare bins the 4-wide loops reach.
constexpr int kWorkWords = 2 * kBinWords + 8;
using Spectrum = int32_t[kWorkWords];
using Gains = int16_t[kBinWords];

// Tables that depend on the rate alone. The first index is 0 for 64 bins and 1 for 128, the same
// choice the callers make from rate_factor, and the window row follows the same index.
struct Curves {
  int16_t weight[2][kMaxBin + 2];
  int16_t over_drive[2][kMaxBin + 2];
  int16_t pow2[101];
  int16_t window[2][kMaxFft];
  Curves() {
    vocis_aec_window(kMaxFft / 2, window[0]);
    vocis_aec_window(kMaxFft, window[1]);
    for (int r = 0; r < 2; ++r) {
      const int h = r == 0 ? 64 : 128;
      for (int i = 0; i <= h; ++i) {
        // Bin 0 gets no weight. From bin 1 the Q15 weight rises with a square root from 0.1 to
        // 0.4, that is from 3277 to 13107 at bin h.
        weight[r][i] = i == 0 ? 0
                              : static_cast<int16_t>(std::lround(
                                    32768.0 * (0.1 + 0.3 * std::sqrt((i - 1.0) / (h - 1.0)))));
        // Grows from 16384 at bin 0 towards 32768 at bin h, which does not fit 16 bits, hence the
        // cap at 32767.
        over_drive[r][i] = static_cast<int16_t>(
            std::min(32767L, std::lround(16384.0 * (1.0 + std::sqrt(double(i) / h)))));
      }
      weight[r][h + 1] = over_drive[r][h + 1] = 0;
    }
    // Q15 values of 2 to the power -i/100, the fractional part of the exponent in power_of_gain.
    // Entry 50, for example, is 23170, about 0.707.
    for (int i = 0; i <= 100; ++i)
      pow2[i] = static_cast<int16_t>(std::lround(32767.0 * std::exp2(-i / 100.0)));
  }
};
const Curves& curves() {
  // Built on the first call and shared by later ones. C++ guarantees that a function-local static
  // is initialised once even when several threads arrive together.
  static const Curves c;
  return c;
}

// Frame of two blocks times the window: 16-bit samples scaled to 2^s, 32-bit ones rounded.
void window16(const int16_t* x, const int16_t* w, int32_t* out, int n, int s) {
  // The vector routine's return value is the index at which the portable loop starts, so both have
  // to produce the same scaling. The same pattern is used throughout.
  portable::window16(x, w, out, s, VECTOR_PART(window16(x, w, out, s, n)), n);
}
void window32(const int32_t* x, const int16_t* w, int32_t* out, int n) {
  portable::window32(x, w, out, VECTOR_PART(window32(x, w, out, n)), n);
}
void window32(const int32_t* prev, const int32_t* cur, const int16_t* w, int32_t* out, int b) {
  // The older block takes the rising half of the window and the newer block the falling half, so
  // out receives one continuous frame of 2 * b words.
  window32(prev, w, out, b);
  window32(cur, w + b, out + b, b);
}

// Transforms in place, so x must hold fft_len samples on entry and have room for kWorkWords words.
void spectrum_of(SubState& s, int32_t* x) {
  vocis_aec_realfft(x, s.fft_len, fft_of(s));
  const int words = 2 * (s.last_bin + 1);
  // Clears the spare bins past last_bin, because the buffers come uninitialised from the stack and
  // the 4-wide loops read beyond the last real bin.
  zero_words(x + words, kWorkWords - words);
  portable::floor_at_one(x, VECTOR_PART(floor_at_one(x, words)), words);
}

// Flags a quiet far end and, after a long run of quiet blocks, asks vocis_aec_nlp to pass the near
// signal through. Starting the maximum at 0 makes negative levels count as 0. With
// near_all_pass_energy at 1 the limit is 5152 + 2048 = 7200.
void far_silence(SubState& s) {
  int16_t loudest = 0;
  for (int16_t l : s.far_level) loudest = std::max(loudest, l);
  if (loudest < 5152 + 2048 * s.params.near_all_pass_energy) {
    s.far_silence = 1;
    // The count stops at 477, which keeps it inside 16 bits while the test below still holds. The
    // 477th quiet block in a row is thus the first to set all_pass, and further quiet blocks set
    // it again after vocis_aec_nlp has cleared it.
    s.far_silence_count = static_cast<int16_t>(std::min(s.far_silence_count + 1, 477));
    if (s.far_silence_count > 476) s.all_pass = 1;
  } else {
    s.far_silence = 0;
    s.far_silence_count = 0;
  }
}

// Sum of the smoothed powers at one exponent, >> 8.
void power_sums(const SubState& s, int32_t& sum_e, int32_t& sum_d) {
  // Both spectra are searched for one common least exponent. That puts the two sums on the same
  // scale, which vocis_aec_diverge_ristrict relies on when it compares them directly.
  const int bins = s.last_bin + 1;
  int32_t q0 = 32767;
  for (const int16_t* q : {s.q_ee, s.q_dd}) {
    const int32_t done = VECTOR_PART(least_exponent(q, bins, q0));
    q0 = portable::least_exponent(q, q0, done, bins);
  }
  // One exponent lower than the least found leaves a spare bit of headroom in the aligned terms.
  --q0;
  int64_t e = 0, d = 0;
  int32_t done = VECTOR_PART(aligned_sum(s.s_ee, s.q_ee, q0, e, bins));
  e = portable::aligned_sum(s.s_ee, s.q_ee, q0, e, done, bins);
  done = VECTOR_PART(aligned_sum(s.s_dd, s.q_dd, q0, d, bins));
  d = portable::aligned_sum(s.s_dd, s.q_dd, q0, d, done, bins);
  // The cast through uint32_t keeps the low 32 bits of the shifted sum; it does not saturate.
  sum_e = static_cast<int32_t>(static_cast<uint32_t>(e >> 8));
  sum_d = static_cast<int32_t>(static_cast<uint32_t>(d >> 8));
}

int16_t mean_of(const int16_t* v, int from, int to) {
  // The range is half open, and an empty or reversed one gives 0 instead of a division by zero.
  // The division truncates: 10, 20 and 31 give 61 / 3 = 20.
  if (to <= from) return 0;
  int32_t sum = 0;
  for (int k = from; k < to; ++k) sum = fx::add_sat32(sum, v[k]);
  return fx::sat16(sum / (to - from));
}

void apply_gain(const SubState& s, const int16_t* gain, int32_t* e) {
  const int bins = s.last_bin + 1;
  portable::apply_gain_f(e, gain, VECTOR_PART(apply_gain_f(e, gain, bins)), bins);
}

// Raises a Q15 gain to the power od / 512 by way of its base-2 logarithm. Example: gain 16384
// (0.5) and od 1024 (power 2) give x = 32768, y = 512, i = 2, j = 0 and the result 32767 >> 2 =
// 8191, a quarter.
int16_t power_of_gain(int16_t gain, int16_t od, const int16_t* pow2) {
  // A logarithm needs a positive argument, so zero and negative gains end here as 0.
  if (gain <= 0) return 0;
  const vocis::fx::Log2 l = vocis::fx::itu_log2(gain);
  // This is minus log2 of gain / 32768 in Q15, which is not negative for a 16-bit gain.
  const int32_t x = fx::sat32(15 * 32768 - (int32_t{l.exponent} * 32768 + l.fraction));
  const int32_t y = static_cast<int32_t>((int64_t{x} * od) >> 16);
  // y is in Q8: the upper part is the number of halvings and the low eight bits are the fraction,
  // rescaled to a table index of 0 to 99.
  const int i = y >> 8;
  const int j = ((y & 255) * 100) >> 8;
  // From 15 halvings on a 15-bit value has nothing left, and stopping here also avoids shift
  // counts beyond the width of the type.
  return i > 14 ? 0 : static_cast<int16_t>(pow2[j] >> i);
}

// Lifts gains that lie below erl_bound_gain most of the way up to it, for bins 0 to top inclusive.
// Gains already at or above the bound are left alone.
void pull_up(const SubState& s, int16_t* gain, int top) {
  for (int k = 0; k <= top && k <= s.last_bin; ++k)
    if (s.erl_bound_gain[k] > gain[k]) {
      // Seven eighths of the gap are added: gain 1000 with bound 9000 has a gap of 8000 and
      // becomes 8000. A gap below 8 is closed completely, since gap >> 3 is then 0.
      const int32_t gap = s.erl_bound_gain[k] - gain[k];
      gain[k] = fx::add_sat16(gain[k], gap - (gap >> 3));
    }
}

// |cross|^2 / (auto * near power) in Q15.
int16_t coherence_of(double re, double im, double auto_power, double near_power) {
  // The tiny term in the divisor turns a silent bin, which would be 0 / 0, into coherence 0. Full
  // coherence works out at 32768, so the result has to saturate to fit 16 bits.
  return round_sat16(32768.0 * (re * re + im * im) / (auto_power * near_power + 1e-30));
}

// The coherence of one cross spectrum and its auto spectrum.
struct Coherence {
  // The pointers borrow arrays of the SubState, which must outlive this object. cross holds real
  // and imaginary words in turn with an exponent for each word, while auto_m has one value and one
  // exponent per bin.
  const int32_t* cross;
  const int16_t* q_cross;
  const int32_t* auto_m;
  const int16_t* auto_q;
  int16_t at(int k, double near_power) const {
    return coherence_of(value_of_double(cross[2 * k], q_cross[2 * k]),
                        value_of_double(cross[2 * k + 1], q_cross[2 * k + 1]),
                        value_of_double(auto_m[k], auto_q[k]), near_power);
  }
};
Coherence error_coherence(const SubState& s) { return {s.s_ed, s.q_ed, s.s_ee, s.q_ee}; }
Coherence far_coherence(const SubState& s) { return {s.s_xd, s.q_xd, s.s_xx, s.q_xx}; }

// Both coherences in one pass over the bins, sharing the near power (as vocis_aec_cross_coh).
void both_coherences(const SubState& s, int16_t* cde, int16_t* cxd) {
  const int bins = s.last_bin + 1;
  // Converting whole arrays first lets the loop below work on plain doubles, and the near power is
  // converted once for both results.
  double dd[kBinWords], ee[kBinWords], xx[kBinWords], ed[2 * kBinWords], xd[2 * kBinWords];
  doubles_of(s.s_dd, s.q_dd, dd, bins);
  doubles_of(s.s_ee, s.q_ee, ee, bins);
  doubles_of(s.s_xx, s.q_xx, xx, bins);
  doubles_of(s.s_ed, s.q_ed, ed, 2 * bins);
  doubles_of(s.s_xd, s.q_xd, xd, 2 * bins);
  for (int k = 0; k < bins; ++k) {
    cde[k] = coherence_of(ed[2 * k], ed[2 * k + 1], ee[k], dd[k]);
    cxd[k] = coherence_of(xd[2 * k], xd[2 * k + 1], xx[k], dd[k]);
  }
  // The callers' arrays arrive uninitialised, so the entries past last_bin are set to 0 before
  // whole-array or 4-wide readers can see them.
  std::fill(cde + s.last_bin + 1, cde + kBinWords, 0);
  std::fill(cxd + s.last_bin + 1, cxd + kBinWords, 0);
}

}  // namespace

namespace vocis::aec {

// Returns the summed power of the spectrum and, when m and q are given, stores each bin's power
// and exponent. The call on the near spectrum fills near_power for the noise estimate; the call on
// the output passes null for both because it needs just the sum.
int64_t block_power(const SubState& s, const int32_t* x, int32_t* m, int16_t* q) {
  const int bins = s.last_bin + 1;
  int64_t sum = 0;
  const int32_t done = VECTOR_PART(block_power(x, m, q, s.input_shift, sum, bins));
  return portable::block_power(x, m, q, s.input_shift, sum, done, bins);
}

bool output_muted(int64_t near_sum, int64_t out_sum) {
  // True when the output power is more than 64 times, about 18 dB, below the near power. Sums of
  // 25600 and 256 give 100 > 64, so the block is muted; with an output sum of 512 the right side
  // is 128 and it is not.
  return (near_sum >> 8) > fx::sat32(fx::sat32(out_sum >> 8) * int64_t{64});
}

}  // namespace vocis::aec

extern "C" {

void vocis_aec_window(int32_t fft_len, int16_t* window) {
  // A sine window over the whole frame. It is applied before the forward and after the inverse
  // transform, and since the squares of two points half a frame apart add up to one, the
  // overlap-add restores the level.
  for (int n = 0; n < fft_len; ++n)
    window[n] = static_cast<int16_t>(std::lround(32767.0 * std::sin(M_PI * n / fft_len)));
}

// Tracks a noise floor per bin below last_bin from near_power, so it has to run after block_power
// has stored the near spectrum. The floor follows drops quickly and rises slowly, and the rise is
// allowed under narrow conditions.
void vocis_aec_comfort_noise_estimate(void* state) {
  SubState& s = sub(state);
  const bool start_up = s.noise_block_count < 20;
  float near[kBinWords], smoothed[kBinWords], floor[kBinWords];
  values_of(s.near_power, s.q_near_power, near, s.last_bin);
  values_of(s.noise_smoothed, s.q_noise_smoothed, smoothed, s.last_bin);
  values_of(s.noise_floor, s.q_noise_floor, floor, s.last_bin);
  for (int k = 0; k < s.last_bin; ++k) {
    const float d = near[k];
    float sn = 0.1f * d + 0.9f * smoothed[k];
    float m = floor[k];
    // During the first 20 blocks the floor copies the smoothed power. Afterwards this chain can
    // only lower it, by a tenth of the distance per block.
    if (start_up)
      m = sn;
    else if (m > sn)
      m = 0.1f * sn + 0.9f * m;
    // A bin more than four times above its floor counts as speech-like, adding 7 to its counter,
    // while other blocks take 6 off. The clamp keeps the counter within 16 bits.
    const bool speech_like = d > 4.0f * m;
    s.speech_count[k] =
        static_cast<int16_t>(std::clamp(s.speech_count[k] + (speech_like ? 7 : -6), 0, 32760));
    if (s.near_vad_flag == 0) {
      // The slow rise of one percent needs a quiet near end, no echo state and a settled estimate.
      // A speech-like bin is normally excluded, but 43 such blocks in a row bring its counter from
      // 0 to 301, past 300, so a floor stuck far too low can recover.
      if (s.echo_state == 0 && s.vad_near.inactive > 6 && s.noise_block_count > 200 &&
          (s.speech_count[k] > 300 || !speech_like))
        m = 0.01f * d + 0.99f * m;
      // The raised value is stored for the next block; the floor of this block has already been
      // worked out from the lower one.
      if (s.vad_near.inactive < 6 && sn > 2.0f * d) sn += d;
    }
    smoothed[k] = sn;
    floor[k] = m;
  }
  store_values(smoothed, s.noise_smoothed, s.q_noise_smoothed, s.last_bin);
  store_values(floor, s.noise_floor, s.q_noise_floor, s.last_bin);
  // Near the top of the range the counter goes back to 251, not 0. That is the smallest value past
  // the limits of 20, 200 and 250, so neither the start-up phase nor the noise-free phase begins
  // again.
  s.noise_block_count = s.noise_block_count >= fx::kMax32 - 1 ? 251 : s.noise_block_count + 1;
}

// Copies e to out and adds noise in proportion to what the gain took away. It needs the final
// gains of the block, since a bin with gain 0 gets the full noise floor and one near 32767 gets
// almost none.
void vocis_aec_comfort_noise(void* state, const int16_t* gain, const int32_t* e, int32_t* out) {
  SubState& s = sub(state);
  const int words = 2 * (s.last_bin + 1);
  copy_words(e, out, words);
  // Until more than 250 blocks have been seen the floor is not used, and out is just the copy of
  // e.
  if (s.params.comfort_noise == 0 || s.noise_block_count <= 250) return;
  // A linear congruential step cut to 16 bits. Its low seven bits pick the starting offset r in
  // the phase tables and go through 128 different offsets before repeating.
  s.seed = static_cast<int16_t>(s.seed * 31821 + 13849);
  const int r = s.seed & 127;
  // Bin 0 is skipped and gets no noise.
  for (int k = 1; k <= s.last_bin; ++k) {
    int32_t m = s.noise_floor[k];
    int q = s.q_noise_floor[k];
    // The exponent must be even so that the square root can halve it exactly. Mantissa 200 with
    // exponent 7 becomes 100 with exponent 6, the same value.
    if (q & 1) m >>= 1, --q;
    const float a = std::sqrt(static_cast<float>(std::max(m, 1)));
    const float g = gain[k];
    // With c the noise power is scaled by 1 - g * g, so that signal and noise together keep
    // roughly the level of the floor. The maximum with 0 guards the root.
    const float c = std::sqrt(std::max(0.0f, 32768.0f * 32768.0f - g * g));
    // Removes the Q15 scale of the product and half the power's exponent, and brings the noise to
    // the input_shift scale of the spectrum it is added to.
    const int shift = s.input_shift - 15 - q / 2;
    const float cs = a * g_vocis_aec_gas_aec_cn_cos_650[r + k] * c * 0x1p-15f;
    const float sn = a * g_vocis_aec_gas_aec_cn_sin_650[r + k] * c * 0x1p-15f;
    out[2 * k] = fx::add_sat32(out[2 * k], fx::shift_sat32(to_int32(cs), shift));
    out[2 * k + 1] = fx::add_sat32(out[2 * k + 1], fx::shift_sat32(to_int32(-sn), shift));
  }
}

// Turns the spectrum into one block of output by inverse transform, window and overlap-add. The
// transform works in place, so the caller's spectrum is lost.
void vocis_aec_out_put_smooth(void* state, int32_t* spectrum, const int16_t* window, int32_t* work,
                              int16_t* out) {
  SubState& s = sub(state);
  const int n = s.fft_len;
  const int h = vocis_aec_vetor_norm(spectrum, s.fft_order, n + 2);
  vocis_aec_realifft(spectrum, n, fft_of(s));
  // Takes back the normalising shift h and the input scale, so this line has to change together
  // with any scaling done before the transform.
  const int shift = s.fft_order - h - s.input_shift + 1;
  portable::scale_window_shifted(
      spectrum, window, work, shift,
      VECTOR_PART(scale_window_shifted(spectrum, window, work, shift, n)), n);
  // The second half of the previous windowed frame is added to the first half of this one. The new
  // frame may replace overlap only after that sum, or the tail would be lost.
  const int32_t* tail = s.overlap + s.block;
  portable::overlap_add(tail, work, out, VECTOR_PART(overlap_add(tail, work, out, s.block)), s.block);
  copy_words(work, s.overlap, n);
}

void vocis_aec_cross_coh(void* state, int16_t* coherence, int32_t mode) {
  const SubState& s = sub(state);
  // Mode 0 gives the coherence of error and near signal, other modes that of far and near signal.
  const Coherence c = mode == 0 ? error_coherence(s) : far_coherence(s);
  for (int k = 0; k <= s.last_bin; ++k)
    coherence[k] = c.at(k, value_of_double(s.s_dd[k], s.q_dd[k]));
  std::fill(coherence + s.last_bin + 1, coherence + kBinWords, 0);
}

void vocis_aec_qsort(int16_t* values, int32_t count) { std::sort(values, values + count); }

// Sets the first gains and the level from the coherences, decides between near and echo state, and
// updates the two minimum trackers that vocis_aec_hnl_ctrl uses next. It reads the smoothed
// spectra, so these must already include the current block.
void vocis_aec_hnled_calc(void* state, int16_t* gain, int16_t* level) {
  SubState& s = sub(state);
  Gains cde, cxd;
  both_coherences(s, cde, cxd);
  const int bins = s.last_bin + 1;
  portable::coherence_gains(cde, cxd, gain, VECTOR_PART(coherence_gains(cde, cxd, gain, bins)),
                            bins);
  const int lo = s.coherence_band[0], hi = s.coherence_band[1];
  s.echo_band_coherence = mean_of(cxd, s.params.echo_band_low2, s.params.echo_band_high2);
  const int16_t xd = mean_of(cxd, lo, hi);
  const int16_t de = mean_of(cde, lo, hi);
  // Only two ranks of the sorted band are read: selecting them gives the sort's values.
  int16_t sorted[64];
  std::copy(gain + lo, gain + hi, sorted);
  std::nth_element(sorted, sorted + 25, sorted + (hi - lo));
  // The first selection leaves nothing smaller than rank 25 behind it, so the second search can
  // start at 26.
  std::nth_element(sorted + 26, sorted + 38, sorted + (hi - lo));
  const int16_t q75 = sorted[38], med = sorted[25];
  // The limits are about 0.98 and 0.90 to enter the near state and 0.95 and 0.80 to leave it.
  // Values in between change nothing, which stops the state from flickering.
  if (de > 32112 && xd > 29490) {
    s.near_state = 1, s.echo_state = 0;
  } else if (de < 31129 || xd < 26214) {
    s.echo_state = 1, s.near_state = 0;
  }
  // Remembers the lowest far coherence below about 0.75. vocis_aec_hnl_ctrl lets it creep back up,
  // and once it reaches 0x7FFF it means that no recent echo minimum is known.
  if (s.min_tracker1 > xd && xd < 0x5FFF) s.min_tracker1 = xd;
  int16_t v = 0;
  if (s.min_tracker1 == 0x7FFF) {
    s.min_found = 0;
    s.over_drive = 1536;
    // Without such a minimum the combined gain is dropped in favour of a single coherence: that of
    // the error in the near state, otherwise that of the far signal.
    const int16_t* pick = s.near_state == 1 ? cde : cxd;
    std::copy(pick, pick + s.last_bin + 1, gain);
    *level = v = s.near_state == 1 ? de : xd;
  } else if (s.near_state == 1) {
    s.min_found = 0;
    std::copy(cde, cde + s.last_bin + 1, gain);
    *level = v = de;
  } else {
    // With echo present the combined gains stay. The level is taken from the higher rank while the
    // minimum below follows the median.
    s.min_found = 1;
    *level = q75;
    v = med;
  }
  // A new low under about 0.6 restarts the count of vocis_aec_hnl_ctrl, so the over-drive is
  // recomputed only when the minimum has stood for a further block.
  if (s.min_tracker2 > v && v < 0x4CCC) {
    s.min_tracker2 = s.min_level = v;
    s.min_count = 0;
    s.min_pending = 1;
  }
}

// Chooses the target and floor for the over-drive and smooths it. It reads min_found from
// vocis_aec_hnled_calc and diverge_state from vocis_aec_diverge_ristrict, so both must have run
// for this block.
void vocis_aec_hnl_ctrl(void* state) {
  SubState& s = sub(state);
  if (s.min_pending == 1) ++s.min_count;
  s.control_mode = 0;
  bool recompute = s.min_count == 2;
  if (recompute) s.min_count = 0, s.min_pending = 0;
  int32_t target = s.target_suppression[0];
  int16_t floor = s.over_drive_floor[0];
  if (s.echo_band_coherence < s.params.double_talk_threshold && s.min_found == 1) {
    s.control_mode = 1, target = s.target_suppression[1], floor = s.over_drive_floor[1];
    recompute = true;
  }
  // Tested after the double-talk case so that its target and floor win when both apply.
  if (s.diverge_state == 1 && s.min_found == 1 && s.far_vad_flag == 1) {
    s.control_mode = 1, target = s.target_suppression[2], floor = s.over_drive_floor[2];
    recompute = true;
  }
  if (recompute) {
    // A level of 0 has no logarithm and a logarithm of 0 cannot divide, so both are replaced by 1.
    // The 64-bit product keeps target * 512 from overflowing.
    int32_t l = fx::neg_sat32(vocis_aec_ln_op(std::max<int16_t>(s.min_level, 1)));
    if (l == 0) l = 1;
    s.over_drive = std::max(floor, fx::sat16(int64_t{target} * 512 / l));
  }
  const bool narrow = s.rate_factor == 1;
  // Lets both minima rise again so that old ones expire. At 13 per block a min_tracker1 of 24574
  // saturates at 32767 after 631 blocks.
  s.min_tracker2 = fx::add_sat16(s.min_tracker2, narrow ? 26 : 13);
  s.min_tracker1 = fx::add_sat16(s.min_tracker1, narrow ? 13 : 7);
  const int32_t ov = s.over_drive, ovs = s.over_drive_smoothed;
  // Rises take a tenth of the distance and falls a hundredth: from 1536 towards 2560 gives 1638,
  // from 2560 towards 1536 gives 2549. Each weight pair adds up to 65534, which keeps the sum
  // within 32 bits.
  s.over_drive_smoothed = static_cast<int16_t>(ov < ovs ? (656 * ov + 64878 * ovs) >> 16
                                                        : (6554 * ov + 58980 * ovs) >> 16);
}

// Spreads the smoothed over-drive over the bins and relies on the control_mode just set by
// vocis_aec_hnl_ctrl. In ordinary echo the bins keep their earlier values, limited to 1536.
void vocis_aec_hnl_ctrl1(void* state) {
  SubState& s = sub(state);
  if (s.control_mode == 0 && s.min_found == 1) {
    for (int k = 0; k < kBinWords; ++k)
      s.over_drive_bin[k] = std::min<int16_t>(s.over_drive_bin[k], 1536);
    return;
  }
  // In units where 512 is a power of one, the lower limits are 5, 1 and 3. The result is written
  // back, so the next smoothing step starts from the limited value.
  const int16_t least = s.control_mode == 1 ? 2560 : s.near_state == 1 ? 512 : 1536;
  const int16_t b = std::max(s.over_drive_smoothed, least);
  s.over_drive_smoothed = b;
  std::fill(std::begin(s.over_drive_bin), std::end(s.over_drive_bin), b);
}

// When the error carries more power than the near signal, the near spectrum replaces it and the
// echo estimate is cleared. e and y are changed in place, so later steps see the replacement.
void vocis_aec_diverge_ristrict(void* state, int32_t* e, const int32_t* d, int32_t* y,
                                int32_t sum_e, int32_t sum_d) {
  SubState& s = sub(state);
  const int words = 2 * (s.last_bin + 2);
  const auto replace = [&] {
    copy_words(d, e, words);
    zero_words(y, words);
  };
  if (s.diverge_state == 1) {
    // The factor is 17203 * 4 / 65536, about 1.05. Leaving the state thus needs a near power five
    // percent above the error, while entering needs just sum_e > sum_d; a sum_e of 1000 gives a
    // bound of 1048.
    const int32_t bound = fx::shl_sat32(static_cast<int32_t>((int64_t{sum_e} * 17203) >> 16), 2);
    if (sum_d > bound)
      s.diverge_state = 0;
    else
      replace();
  } else if (sum_e > sum_d) {
    replace();
    s.diverge_state = 1;
  }
  // About 19.95 times the near power, or 13 dB. The count needs consecutive blocks above it, and a
  // single block below sets it back to 0.
  const int32_t strong = fx::shl_sat32(static_cast<int32_t>((int64_t{sum_d} * 20428) >> 16), 6);
  s.strong_diverge_count = sum_e > strong ? static_cast<int16_t>(s.strong_diverge_count + 1) : 0;
  // A lasting strong divergence zeroes the rows of the filter, so adaptation starts again from
  // nothing.
  if (s.strong_diverge_count > std::max(2, s.delay_index - s.params.first_partition)) {
    s.strong_diverge_count = 0;
    for (auto& row : s.filter) std::fill(row, row + words, 0);
  }
}

// Estimates per bin how much echo remains in the error and turns it into erl_bound_gain, which
// vocis_aec_nlp_pro uses as a ceiling and as a level to pull up to.
void vocis_aec_hnlm_gain(void* state, const int32_t* d, const int32_t* e, const int32_t* x,
                         const int32_t* y) {
  static_cast<void>(d);
  SubState& s = sub(state);
  const int bins = s.last_bin + 1;
  int32_t px[kBinWords], pe[kBinWords], py[kBinWords];
  int16_t qx[kBinWords], qe[kBinWords], qy[kBinWords], alpha[kBinWords];
  vocis_aec_complex_energy_f(x, px, s.input_shift, qx, bins);
  vocis_aec_complex_energy_f(e, pe, s.input_shift, qe, bins);
  vocis_aec_complex_energy_f(y, py, s.input_shift, qy, bins);
  // The energies and the smoothing below cover the bins rounded up to their 4-wide step.
  const int steps = (bins + 3) & ~3;
  float far[kBinWords], echo[kBinWords], block_far[kBinWords], error[kBinWords];
  values_of(s.erl_far, s.q_erl_far, far, steps);
  values_of(s.erl_echo, s.q_erl_echo, echo, steps);
  values_of(px, qx, block_far, steps);
  for (int k = 0; k < steps; ++k) {
    // The smoothing factor depends on how the block compares with the old averages, so it must be
    // computed before the three averages are updated with it. An empty history counts as a very
    // large ratio.
    const float den = 0.5f * far[k] + 0.5f * echo[k];
    const float ratio = den > 0.0f ? block_far[k] / den : 1e9f;
    alpha[k] = smoothing_of_ratio(ratio * 32768.0f);
  }
  vocis_aec_smooth_dg_f(pe, s.erl_error, qe, s.q_erl_error, alpha, bins);
  vocis_aec_smooth_dg_f(px, s.erl_far, qx, s.q_erl_far, alpha, bins);
  vocis_aec_smooth_dg_f(py, s.erl_echo, qy, s.q_erl_echo, alpha, bins);
  // The run length is held when the far end starts again and cleared after more than 6 active
  // blocks, which leaves a short window for the step below.
  if (s.vad_far.inactive > 150) s.far_silence_run = s.vad_far.inactive;
  if (s.vad_far.active > 6) s.far_silence_run = 0;
  // At a far onset after long silence the slow average would lag, so bins where the block is
  // louder take its power at once.
  if (s.far_silence_run > 200 && s.near_vad_flag == 1 && s.vad_far.active < 6)
    for (int k = 0; k < bins; ++k)
      if (block_far[k] > value_of(s.erl_far[k], s.q_erl_far[k]))
        s.erl_far[k] = px[k], s.q_erl_far[k] = qx[k];
  values_of(s.erl_far, s.q_erl_far, far, bins);
  values_of(s.erl_echo, s.q_erl_echo, echo, bins);
  values_of(s.erl_error, s.q_erl_error, error, bins);
  for (int k = 0; k < bins; ++k) {
    // The expected echo power, a Q15 share of the far power, minus the echo already estimated.
    // What is left over is then measured against the error power.
    const float over = far[k] * s.erl_gain[k] / 32768.0f - echo[k];
    const float err = error[k];
    const float cut = over > 0.0f ? over / std::max(err, 1e-30f) : 0.0f;
    const int16_t g = gain_of_cut(cut * 32768.0f);
    int16_t& gm = s.erl_bound_gain[k];
    // Lower gains are taken at once, while higher ones are approached with weight 16367 / 16384:
    // from 0 towards 10000 the first step gives 9989.
    gm = g <= gm ? g : fx::sat16((17 * int32_t{gm} + 16367 * int32_t{g}) >> 14);
  }
}

// Clears the upper bins when the band is mostly suppressed. The scan is finished before anything
// is written, so gain_in and gain_out may be the same array.
void vocis_aec_high_freq_proc(int16_t* gain_out, const int16_t* gain_in, int32_t low, int32_t high,
                              int32_t top) {
  const int q = (high - low + 1) >> 2;
  int count = 0, run = 0, start = top + 1;
  for (int k = low; k < high; ++k) {
    if (gain_in[k] < 1638) {
      ++count, ++run;
    } else if (run < q) {
      // Runs shorter than a quarter of the band are forgotten when a louder bin interrupts them. A
      // longer run is kept, and the interrupting bin is noted as start.
      run = 0;
    } else {
      start = k;
    }
  }
  // With low 4 and high 64, q is 15, so more than 32 low bins and a run above 15 are needed.
  // Clearing begins at bin 24, or at start if that is lower.
  if (count > (high >> 1) && run > q)
    for (int k = std::min(start, 24); k <= top; ++k) gain_out[k] = 0;
}

void vocis_aec_hnled_sm(void* state, int16_t* gain, int32_t high, int32_t last_bin) {
  SubState& s = sub(state);
  Gains t;
  // The smoothing reads the untouched gains and writes to t, so a bin already smoothed does not
  // influence its neighbours.
  std::copy(gain, gain + kBinWords, t);
  for (int k = 12; k < high; ++k) {
    int32_t sum = 0, top = fx::kMin16;
    for (int j = k - 2; j <= k + 2; ++j) sum += gain[j], top = std::max<int32_t>(top, gain[j]);
    // The mean of five neighbours without the largest, so a lone peak is removed: 100, 100, 100,
    // 100 and 32000 give 402 >> 2 = 100.
    t[k] = fx::sat16((sum - top + 2) >> 2);
  }
  for (int k = 0; k < 12; ++k) {
    // The lowest 12 bins are smoothed over time instead, with 0.6 of the old and 0.4 of the new
    // gain, and the result is kept for the next block.
    s.low_bin_gain[k] =
        fx::sat16((19660 * int32_t{s.low_bin_gain[k]} + 13108 * int32_t{t[k]} + 16384) >> 15);
    t[k] = s.low_bin_gain[k];
  }
  std::copy(t, t + kBinWords, gain);
  // Fades the top bins by a further factor of 8 per bin down to 0; last_bin must be at least 4.
  gain[last_bin - 4] >>= 3;
  gain[last_bin - 3] >>= 6;
  gain[last_bin - 2] >>= 9;
  gain[last_bin - 1] >>= 12;
  gain[last_bin] = 0;
}

// Turns the coherence gains into the final ones and applies them to e. gain is changed in place
// because the comfort noise needs the same values afterwards.
void vocis_aec_nlp_pro(void* state, int16_t* gain, int16_t level, int32_t* e) {
  SubState& s = sub(state);
  const int rate = s.rate_factor == 1 ? 0 : 1;
  const int16_t* w = curves().weight[rate];
  const int16_t* c = curves().over_drive[rate];
  Gains od;
  const int bins = s.last_bin + 1;
  portable::weigh_gains(gain, level, w, VECTOR_PART(weigh_gains(gain, level, w, bins)), bins);
  const int16_t* odb = s.over_drive_bin;
  portable::over_drive_gains(c, odb, od, VECTOR_PART(over_drive_gains(c, odb, od, bins)), bins);
  const int l = s.params.voice_protect_freq_l, l1 = s.params.voice_protect_freq_l1;
  // Limits the power to 2 in the lowest bins, and to 3 in the next range during ordinary echo, so
  // that low frequencies are suppressed less harshly.
  for (int k = 0; k <= l && k <= s.last_bin; ++k) od[k] = std::min<int16_t>(od[k], 1024);
  if (s.control_mode == 0 && s.min_found == 1)
    for (int k = l + 1; k <= l1 && k <= s.last_bin; ++k) od[k] = std::min<int16_t>(od[k], 1536);
  const int16_t* pow2 = curves().pow2;
  for (int k = 0; k <= s.last_bin; ++k) gain[k] = power_of_gain(gain[k], od[k], pow2);
  // For the first 200 blocks with far activity the echo bound also acts as a ceiling on the gains.
  if (s.far_vad_flag == 1 && s.far_active_count < 200) {
    ++s.far_active_count;
    const int16_t* bound = s.erl_bound_gain;
    portable::min_gains(gain, bound, VECTOR_PART(min_gains(gain, bound, bins)), bins);
  }
  const int lo = s.params.echo_band_low, hi = s.params.echo_band_high;
  // The smoothing comes last in each branch, so cleared and raised bins are blended and the top
  // fade is kept. With control_mode 1 the gains are not pulled up, which leaves the suppression at
  // full strength.
  if (s.params.post_process_switch == 0) {
    vocis_aec_high_freq_proc(gain, gain, lo, hi, s.last_bin);
    pull_up(s, gain, hi);
    vocis_aec_hnled_sm(state, gain, hi, s.last_bin);
  } else if (s.control_mode == 1) {
    vocis_aec_high_freq_proc(gain, gain, lo, hi, s.last_bin);
    vocis_aec_hnled_sm(state, gain, hi, s.last_bin);
  } else {
    pull_up(s, gain, s.band_limit[5]);
    vocis_aec_hnled_sm(state, gain, s.band_limit[5], s.last_bin);
  }
  apply_gain(s, gain, e);
}

int32_t vocis_aec_nlp(void* state, int16_t* out) {
  SubState& s = sub(state);
  const int b = s.block, n = s.fft_len, bins = s.last_bin + 1, sh = s.input_shift;
  const int16_t* w = curves().window[s.rate_factor == 1 ? 0 : 1];
  Spectrum x, d, e, y;  // the windows and spectrum_of fill every word
  window16(s.far_time, w, x, n, sh);
  window16(s.near_time, w, d, n, sh);
  window32(s.prev_error, s.error, w, e, b);
  window32(s.prev_echo, s.echo, w, y, b);
  // The current blocks are saved only after windowing, which still needed the previous ones.
  copy_words(s.error, s.prev_error, b);
  copy_words(s.echo, s.prev_echo, b);
  for (int32_t* v : {x, d, e, y}) spectrum_of(s, v);
  const int64_t sum_near = block_power(s, d, s.near_power, s.q_near_power);
  far_silence(s);
  // The new far spectrum is stored before the delayed one is read, so a delay_index of 0 selects
  // the current block.
  copy_words(x, s.far_windowed[0], n + 2);
  copy_words(s.far_windowed[s.delay_index], x, n + 2);
  // The factor 29490 is 0.9 in Q15. The sums and coherences below depend on these averages, and e
  // must still be the unmodified error here.
  vocis_aec_complex_energy_smooth_f(e, s.s_ee, sh, s.q_ee, 29490, bins + 3);
  vocis_aec_complex_energy_smooth_f(d, s.s_dd, sh, s.q_dd, 29490, bins + 3);
  vocis_aec_complex_energy_smooth_f(x, s.s_xx, sh, s.q_xx, 29490, bins + 3);
  int32_t sum_e = 0, sum_d = 0;
  power_sums(s, sum_e, sum_d);
  vocis_aec_complex_conj_mult_smooth_q(x, d, s.s_xd, sh, s.q_xd, 29490, s.last_bin + 2);
  vocis_aec_complex_conj_mult_smooth_q(e, d, s.s_ed, sh, s.q_ed, 29490, s.last_bin + 2);
  Gains gain = {};
  int16_t level = 0;
  vocis_aec_hnled_calc(state, gain, &level);
  vocis_aec_comfort_noise_estimate(state);
  // Runs after the coherences, which need the real error, and before the control step, which reads
  // diverge_state.
  vocis_aec_diverge_ristrict(state, e, d, y, sum_e, sum_d);
  vocis_aec_hnl_ctrl(state);
  vocis_aec_hnl_ctrl1(state);
  vocis_aec_hnlm_gain(state, d, e, x, y);
  vocis_aec_nlp_pro(state, gain, level, e);
  const int64_t sum_out = block_power(s, e, nullptr, nullptr);
  // Clearing the gains along with the spectrum makes the comfort noise fill the muted block at
  // full level.
  if (output_muted(sum_near, sum_out)) {
    std::fill(e, e + kWorkWords, 0);
    std::fill(gain, gain + kBinWords, 0);
  }
  Spectrum synth;  // bins 0 .. H written below
  vocis_aec_comfort_noise(state, gain, e, synth);
  // Pass-through replaces the whole synthesis spectrum, noise included, by the windowed near
  // spectrum. The flag holds for one block and far_silence has to set it again.
  if (s.all_pass != 0) {
    s.all_pass = 0;
    std::copy(d, d + 2 * bins, synth);
  }
  int32_t work[kMaxFft];
  vocis_aec_out_put_smooth(state, synth, w, work, out);
  return 0;
}

}  // extern "C"
