// The radix-4 and radix-8 stage kernels four complex values at a time, as assembly loops: from
// intrinsics GCC kept the four-way loads, the narrowed halves and the loop's pointers in more
// registers than there are, moving and spilling them on every butterfly. Every lane operation
// is the scalar butterfly's own: wrapping (vadd, vsub) or halving (vhadd, vhsub: floor)
// additions, 64-bit products accumulated with wrap-around (vmull, vmlal, vmlsl) and narrowed by
// a rounding shift of 31 (vrshrn), and the saturating rounding doubling high multiply (vqrdmulh)
// for sqrt(1/2), so the results are the portable kernels' to the bit. A stage whose run of
// contiguous values is no multiple of four takes the portable kernel.
#include <bit>

#include "vocis/fft/src_lib/src/fft_stages.h"

namespace vocis::fft::neon {

// Registers of the middle and last stages: a0 in q2/q3 (real, imaginary parts), the other three
// inputs in q4/q5, q6/q7, q8/q9, each replaced by its twiddle product; the outputs 0 and 2 in
// q8/q9 and q10/q11, a + i*b in q12/q13, a - i*b in q14/q15.
#define VOCIS_FFT_PRODUCT(XRL, XRH, XIL, XIH, WRL, WRH, WIL, WIH, A0, A1, A2, A3, MRE, MIM) \
  "vmull.s32 " A0 ", " XRL ", " WRL "\n\t"                                                \
  MRE " " A0 ", " XIL ", " WIL "\n\t"                                                      \
  "vmull.s32 " A1 ", " XRH ", " WRH "\n\t"                                                \
  MRE " " A1 ", " XIH ", " WIH "\n\t"                                                      \
  "vmull.s32 " A2 ", " XIL ", " WRL "\n\t"                                                \
  MIM " " A2 ", " XRL ", " WIL "\n\t"                                                      \
  "vmull.s32 " A3 ", " XIH ", " WRH "\n\t"                                                \
  MIM " " A3 ", " XRH ", " WIH "\n\t"                                                      \
  "vrshrn.i64 " XRL ", " A0 ", #31\n\t"                                                   \
  "vrshrn.i64 " XRH ", " A1 ", #31\n\t"                                                   \
  "vrshrn.i64 " XIL ", " A2 ", #31\n\t"                                                   \
  "vrshrn.i64 " XIH ", " A3 ", #31\n\t"

// The arithmetic of radix4_combine on four lanes, from a0 and the three negated products. The
// order matters because registers are reused: a0 + t2 and a0 - t2 are taken before q6/q7 receive
// t1 + t3, and that sum before q4/q5 become t1 - t3; q14/q15 hold a0 - t2 until outputs 0 and 2
// exist. Unscaled, real inputs 10, 1, 2, 3 with unit twiddles arrive as 10, -1, -2, -3, so 12 and
// -4 give 16 and 8 for outputs 0 and 2.
#define VOCIS_FFT_COMBINE(ADD, SUB)   \
  SUB " q14, q2, q6\n\t"              \
  SUB " q15, q3, q7\n\t"              \
  ADD " q2, q2, q6\n\t"               \
  ADD " q3, q3, q7\n\t"               \
  ADD " q6, q4, q8\n\t"               \
  ADD " q7, q5, q9\n\t"               \
  SUB " q4, q4, q8\n\t"               \
  SUB " q5, q5, q9\n\t"               \
  SUB " q8, q14, q6\n\t"              \
  SUB " q9, q15, q7\n\t"              \
  ADD " q10, q14, q6\n\t"             \
  ADD " q11, q15, q7\n\t"             \
  SUB " q12, q2, q5\n\t"              \
  ADD " q13, q3, q4\n\t"              \
  ADD " q14, q2, q5\n\t"              \
  SUB " q15, q3, q4\n\t"

// The four outputs through one pointer: three steps of `step` bytes, then `back`.
#define VOCIS_FFT_STORE(Y1, Y3, STEP, BACK)             \
  "vst2.32 {d16-d19}, [%[o]], " STEP "\n\t"             \
  "vst2.32 {" Y1 "}, [%[o]], " STEP "\n\t"              \
  "vst2.32 {d20-d23}, [%[o]], " STEP "\n\t"             \
  "vst2.32 {" Y3 "}, [%[o]], " BACK "\n\t"

// The loops name their vector registers literally, so the whole bank q0..q15 is declared here and
// the compiler keeps no value in it across a block, saving d8-d15 for the caller where the calling
// convention asks for it. "memory" is needed because the arrays are reached through plain pointer
// operands, which tell the compiler nothing about the data read or written; "cc" covers the flags
// set by subs.
#define VOCIS_FFT_CLOBBERS                                                                      \
  "cc", "memory", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d8", "d9", "d10", "d11",     \
      "d12", "d13", "d14", "d15", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", "d24", \
      "d25", "d26", "d27", "d28", "d29", "d30", "d31"

// Sub-transform 0 has the twiddle -W^0 = -2^31 + 0i for all three products, and R(-2^31 x) is
// -x wrapped: a negation in place of the products.
#define VOCIS_FFT_MIDDLE_FIRST(ADD, SUB, MRE, MIM, Y1, Y3)                                    \
  asm volatile(                                                                               \
      "1:\n\t"                                                                                \
      "vld2.32 {d4-d7}, [%[p]], %[ngb]\n\t"                                                   \
      "vld2.32 {d8-d11}, [%[p]], %[ngb]\n\t"                                                  \
      "vld2.32 {d12-d15}, [%[p]], %[ngb]\n\t"                                                 \
      "vld2.32 {d16-d19}, [%[p]], %[back]\n\t"                                                \
      "vneg.s32 q4, q4\n\t"                                                                   \
      "vneg.s32 q5, q5\n\t"                                                                   \
      "vneg.s32 q6, q6\n\t"                                                                   \
      "vneg.s32 q7, q7\n\t"                                                                   \
      "vneg.s32 q8, q8\n\t"                                                                   \
      "vneg.s32 q9, q9\n\t"                                                                   \
      VOCIS_FFT_COMBINE(ADD, SUB)                                                             \
      VOCIS_FFT_STORE(Y1, Y3, "%[osb]", "%[oback]")                                           \
      "subs %[g], %[g], #32\n\t"                                                              \
      "bne 1b\n\t"                                                                            \
      : [p] "+r"(p), [o] "+r"(o), [g] "+r"(g)                                                 \
      : [ngb] "r"(ngb), [back] "r"(32 - 3 * ngb), [osb] "r"(osb), [oback] "r"(32 - 3 * osb)   \
      : VOCIS_FFT_CLOBBERS)

// One sub-transform k per outer pass with its three twiddles as lane operands, four groups g per
// inner pass; the input walks by `ngb` (a quarter of a sub-transform, in bytes) within a pass.
#define VOCIS_FFT_MIDDLE_WITH(PRODUCT, ADD, SUB, MRE, MIM, Y1, Y3)                           \
  asm volatile(                                                                               \
      "1:\n\t"                                                                                \
      "vld1.32 {d0}, [%[t1]], %[ngb]\n\t"                                                     \
      "vld1.32 {d1}, [%[t2]], %[ngb]\n\t"                                                     \
      "add %[t2], %[t2], %[ngb]\n\t"                                                          \
      "vld1.32 {d2}, [%[t3]], %[ngb3]\n\t"                                                    \
      "mov %[g], %[ngb]\n\t"                                                                  \
      "2:\n\t"                                                                                \
      "vld2.32 {d4-d7}, [%[p]], %[ngb]\n\t"                                                   \
      "vld2.32 {d8-d11}, [%[p]], %[ngb]\n\t"                                                  \
      "vld2.32 {d12-d15}, [%[p]], %[ngb]\n\t"                                                 \
      "vld2.32 {d16-d19}, [%[p]], %[back]\n\t"                                                \
      PRODUCT("d8", "d9", "d10", "d11", "d0", MRE, MIM)                                       \
      PRODUCT("d12", "d13", "d14", "d15", "d1", MRE, MIM)                                     \
      PRODUCT("d16", "d17", "d18", "d19", "d2", MRE, MIM)                                     \
      VOCIS_FFT_COMBINE(ADD, SUB)                                                             \
      VOCIS_FFT_STORE(Y1, Y3, "%[osb]", "%[oback]")                                           \
      "subs %[g], %[g], #32\n\t"                                                              \
      "bne 2b\n\t"                                                                            \
      "add %[p], %[p], %[ngb3]\n\t"                                                           \
      "subs %[k], %[k], #1\n\t"                                                               \
      "bne 1b\n\t"                                                                            \
      : [p] "+r"(p), [o] "+r"(o), [t1] "+r"(t1), [t2] "+r"(t2), [t3] "+r"(t3), [g] "+r"(g),   \
        [k] "+r"(k)                                                                           \
      : [ngb] "r"(ngb), [ngb3] "r"(3 * ngb), [back] "r"(32 - 3 * ngb), [osb] "r"(osb),        \
        [oback] "r"(32 - 3 * osb)                                                             \
      : VOCIS_FFT_CLOBBERS)

// One twiddle W = {re, im} in the lanes of a d register for all four values.
#define VOCIS_FFT_LANE_PRODUCT(XRL, XRH, XIL, XIH, W, MRE, MIM)                                 \
  VOCIS_FFT_PRODUCT(XRL, XRH, XIL, XIH, W "[0]", W "[0]", W "[1]", W "[1]", "q10", "q11", "q12", \
                    "q13", MRE, MIM)
// The same, forward, for values whose imaginary parts are 0: those terms add nothing.
#define VOCIS_FFT_REAL_LANE_PRODUCT(XRL, XRH, XIL, XIH, W, MRE, MIM) \
  "vmull.s32 q10, " XRL ", " W "[0]\n\t"                            \
  "vmull.s32 q11, " XRH ", " W "[0]\n\t"                            \
  "vmull.s32 q12, " XRL ", " W "[1]\n\t"                            \
  "vmull.s32 q13, " XRH ", " W "[1]\n\t"                            \
  "vrshrn.i64 " XRL ", q10, #31\n\t"                               \
  "vrshrn.i64 " XRH ", q11, #31\n\t"                               \
  "vrshrn.i64 " XIL ", q12, #31\n\t"                               \
  "vrshrn.i64 " XIH ", q13, #31\n\t"
// Binds the row loop to the full complex product. The product macro's name is passed without
// parentheses, so the preprocessor leaves it alone until the loop body supplies its arguments;
// that lets the real-row stage use the same loop with the shorter product.
#define VOCIS_FFT_MIDDLE(ADD, SUB, MRE, MIM, Y1, Y3) \
  VOCIS_FFT_MIDDLE_WITH(VOCIS_FFT_LANE_PRODUCT, ADD, SUB, MRE, MIM, Y1, Y3)

// The same when a sub-transform's quarter is four values (one group per sub-transform): the
// input is read straight through, the twiddles step by one, two and three quarters.
#define VOCIS_FFT_MIDDLE4(ADD, SUB, MRE, MIM, Y1, Y3)                                         \
  asm volatile(                                                                               \
      "1:\n\t"                                                                                \
      "vld1.32 {d0}, [%[t1]], %[w1]\n\t"                                                      \
      "vld1.32 {d1}, [%[t2]], %[w2]\n\t"                                                      \
      "vld1.32 {d2}, [%[t3]], %[w3]\n\t"                                                      \
      "vld2.32 {d4-d7}, [%[p]]!\n\t"                                                          \
      "vld2.32 {d8-d11}, [%[p]]!\n\t"                                                         \
      "vld2.32 {d12-d15}, [%[p]]!\n\t"                                                        \
      "vld2.32 {d16-d19}, [%[p]]!\n\t"                                                        \
      VOCIS_FFT_LANE_PRODUCT("d8", "d9", "d10", "d11", "d0", MRE, MIM)                        \
      VOCIS_FFT_LANE_PRODUCT("d12", "d13", "d14", "d15", "d1", MRE, MIM)                      \
      VOCIS_FFT_LANE_PRODUCT("d16", "d17", "d18", "d19", "d2", MRE, MIM)                      \
      VOCIS_FFT_COMBINE(ADD, SUB)                                                             \
      VOCIS_FFT_STORE(Y1, Y3, "%[osb]", "%[oback]")                                           \
      "subs %[k], %[k], #1\n\t"                                                               \
      "bne 1b\n\t"                                                                            \
      : [p] "+r"(p), [o] "+r"(o), [t1] "+r"(t1), [t2] "+r"(t2), [t3] "+r"(t3), [k] "+r"(k)    \
      : [w1] "r"(32), [w2] "r"(64), [w3] "r"(96), [osb] "r"(osb), [oback] "r"(32 - 3 * osb)   \
      : VOCIS_FFT_CLOBBERS)

// The last stages' loads: sixteen consecutive inputs taken apart by two four-way loads and
// unzips into a0..a3, with twiddles k.. in q0/q1; twiddles 2k.. (every other one: half of a
// four-way load) in q10/q11; twiddles 3k.. (lane loads) in q0/q1.
#define VOCIS_FFT_LAST_LOADS                    \
  "vld4.32 {d4, d6, d8, d10}, [%[p]]!\n\t"     \
  "vld4.32 {d5, d7, d9, d11}, [%[p]]!\n\t"     \
  "vld4.32 {d12, d14, d16, d18}, [%[p]]!\n\t"  \
  "vld4.32 {d13, d15, d17, d19}, [%[p]]!\n\t"  \
  "vuzp.32 q2, q6\n\t"                         \
  "vuzp.32 q3, q7\n\t"                         \
  "vuzp.32 q4, q8\n\t"                         \
  "vuzp.32 q5, q9\n\t"                         \
  "vld2.32 {d0-d3}, [%[t1]]!\n\t"
// Splits eight consecutive entries into even and odd ones: q10 gets the real and q11 the imaginary
// parts of entries 0, 2, 4, 6, which are the 2k entries of four successive k, and q12/q13 get the
// unwanted odd ones. The pointer moves on by eight entries, matching 2 * 4. This must follow the
// first product, whose temporaries are q10..q13, and the second product must keep its own
// temporaries out of q10/q11.
#define VOCIS_FFT_LAST_W2                       \
  "vld4.32 {d20, d22, d24, d26}, [%[t2]]!\n\t" \
  "vld4.32 {d21, d23, d25, d27}, [%[t2]]!\n\t"
// Gathers entries 3k, 3k + 3, 3k + 6 and 3k + 9 one lane at a time, real parts into q0 and
// imaginary parts into q1. Each load steps by %[w3], 24 bytes or three entries, so four loads
// advance twelve entries, exactly what the next four k need. It overwrites the k twiddles in q0/q1
// and so has to come after the product that uses them.
#define VOCIS_FFT_LAST_W3                             \
  "vld2.32 {d0[0], d2[0]}, [%[t3]], %[w3]\n\t"       \
  "vld2.32 {d0[1], d2[1]}, [%[t3]], %[w3]\n\t"       \
  "vld2.32 {d1[0], d3[0]}, [%[t3]], %[w3]\n\t"       \
  "vld2.32 {d1[1], d3[1]}, [%[t3]], %[w3]\n\t"

// Four butterflies per pass.
#define VOCIS_FFT_LAST(ADD, SUB, MRE, MIM, Y1, Y3)                                            \
  asm volatile(                                                                               \
      "1:\n\t"                                                                                \
      VOCIS_FFT_LAST_LOADS                                                                    \
      VOCIS_FFT_PRODUCT("d8", "d9", "d10", "d11", "d0", "d1", "d2", "d3", "q10", "q11",       \
                        "q12", "q13", MRE, MIM)                                               \
      VOCIS_FFT_LAST_W2                                                                       \
      VOCIS_FFT_PRODUCT("d12", "d13", "d14", "d15", "d20", "d21", "d22", "d23", "q12", "q13", \
                        "q14", "q15", MRE, MIM)                                               \
      VOCIS_FFT_LAST_W3                                                                       \
      VOCIS_FFT_PRODUCT("d16", "d17", "d18", "d19", "d0", "d1", "d2", "d3", "q10", "q11",     \
                        "q12", "q13", MRE, MIM)                                               \
      VOCIS_FFT_COMBINE(ADD, SUB)                                                             \
      VOCIS_FFT_STORE(Y1, Y3, "%[qb]", "%[qback]")                                            \
      "subs %[k], %[k], #1\n\t"                                                               \
      "bne 1b\n\t"                                                                            \
      : [p] "+r"(p), [o] "+r"(o), [t1] "+r"(t1), [t2] "+r"(t2), [t3] "+r"(t3), [k] "+r"(k)    \
      : [w3] "r"(3 * 8), [qb] "r"(qb), [qback] "r"(32 - 3 * qb)                               \
      : VOCIS_FFT_CLOBBERS)

// Four groups per pass; a - i*b lands in q12/q13 and a + i*b in q14/q15 here, so that the
// variant's output-1 registers are the forward first stage's a - i*b.
#define VOCIS_FFT_FIRST(ADD, SUB, MRE, MIM, Y1, Y3)                                           \
  asm volatile(                                                                               \
      "1:\n\t"                                                                                \
      "vld2.32 {d4-d7}, [%[p]], %[qb]\n\t"                                                    \
      "vld2.32 {d8-d11}, [%[p]], %[qb]\n\t"                                                   \
      "vld2.32 {d12-d15}, [%[p]], %[qb]\n\t"                                                  \
      "vld2.32 {d16-d19}, [%[p]], %[back]\n\t"                                                \
      ADD " q10, q2, q6\n\t"                                                                  \
      ADD " q11, q3, q7\n\t"                                                                  \
      SUB " q2, q2, q6\n\t"                                                                   \
      SUB " q3, q3, q7\n\t"                                                                   \
      ADD " q6, q4, q8\n\t"                                                                   \
      ADD " q7, q5, q9\n\t"                                                                   \
      SUB " q4, q4, q8\n\t"                                                                   \
      SUB " q5, q5, q9\n\t"                                                                   \
      ADD " q8, q10, q6\n\t"                                                                  \
      ADD " q9, q11, q7\n\t"                                                                  \
      SUB " q10, q10, q6\n\t"                                                                 \
      SUB " q11, q11, q7\n\t"                                                                 \
      ADD " q12, q2, q5\n\t"                                                                  \
      SUB " q13, q3, q4\n\t"                                                                  \
      SUB " q14, q2, q5\n\t"                                                                  \
      ADD " q15, q3, q4\n\t"                                                                  \
      VOCIS_FFT_STORE(Y1, Y3, "%[qb]", "%[back]")                                             \
      "subs %[k], %[k], #1\n\t"                                                               \
      "bne 1b\n\t"                                                                            \
      : [p] "+r"(p), [o] "+r"(o), [k] "+r"(k)                                                 \
      : [qb] "r"(qb), [back] "r"(32 - 3 * qb)                                                 \
      : VOCIS_FFT_CLOBBERS)

// The unscaled butterfly step: the sum is taken modulo 2^32, as fx::add_wrap32 does, so one
// instruction serves signed and unsigned lanes alike. The caller has to leave enough headroom in
// the data if wrap-around is not wanted.
#define VOCIS_FFT_ADD_N "vadd.i32"
#define VOCIS_FFT_SUB_N "vsub.i32"
// The scaled butterfly step. The sum is formed with an extra bit and then shifted, so it cannot
// overflow, and the shift rounds towards minus infinity: (-3 + 0) >> 1 is -2, not -1. Two such
// levels divide a radix-4 stage by 4 and three divide a radix-8 stage by 8. The signed form is
// required, since an unsigned one would shift in a zero.
#define VOCIS_FFT_ADD_H "vhadd.s32"
// The difference keeps the same extra bit: the largest value minus the smallest is 2^32 - 1, and
// half of it, rounded down, still fits in 32 bits.
#define VOCIS_FFT_SUB_H "vhsub.s32"
// Register lists for the two outputs that depend on the direction, named for what the combine step
// leaves there. The first-stage loop fills the same pairs the other way round. That lets one set
// of choices serve both: middle and last stages work on negated products, so their a + i*b is the
// value a first stage obtains as a - i*b.
#define VOCIS_FFT_PLUS_I "d24-d27"
#define VOCIS_FFT_MINUS_I "d28-d31"

// Expands a loop macro of the scaling alone (the real-data stages).
#define VOCIS_FFT_BY_SCALING(LOOP)              \
  if constexpr (Sc == Scaling::none)             \
    LOOP(VOCIS_FFT_ADD_N, VOCIS_FFT_SUB_N);      \
  else                                           \
    LOOP(VOCIS_FFT_ADD_H, VOCIS_FFT_SUB_H)

// Expands a loop macro for the direction and scaling: forward products subtract in the real
// part and store a + i*b at output 1; inverse ones subtract in the imaginary part and store it
// at output 3.
#define VOCIS_FFT_VARIANT(LOOP)                                                                \
  if constexpr (D == Direction::forward && Sc == Scaling::none)                                \
    LOOP(VOCIS_FFT_ADD_N, VOCIS_FFT_SUB_N, "vmlsl.s32", "vmlal.s32", VOCIS_FFT_PLUS_I,         \
         VOCIS_FFT_MINUS_I);                                                                   \
  else if constexpr (D == Direction::forward)                                                  \
    LOOP(VOCIS_FFT_ADD_H, VOCIS_FFT_SUB_H, "vmlsl.s32", "vmlal.s32", VOCIS_FFT_PLUS_I,         \
         VOCIS_FFT_MINUS_I);                                                                   \
  else if constexpr (Sc == Scaling::none)                                                      \
    LOOP(VOCIS_FFT_ADD_N, VOCIS_FFT_SUB_N, "vmlal.s32", "vmlsl.s32", VOCIS_FFT_MINUS_I,        \
         VOCIS_FFT_PLUS_I);                                                                    \
  else                                                                                         \
    LOOP(VOCIS_FFT_ADD_H, VOCIS_FFT_SUB_H, "vmlal.s32", "vmlsl.s32", VOCIS_FFT_MINUS_I,        \
         VOCIS_FFT_PLUS_I)

// Takes four neighbouring groups g per pass, one from each lane, where the portable kernel takes
// one. A pass loads its sixteen values before it stores to the same sixteen positions, so in and
// out may be the same array, as in the portable kernel. The twiddle pointer and S of the stage are
// not used.
template <Direction D, Scaling Sc>
void radix4_fs(const Stage& st) {
  const int quarter = st.n / 4;
  // Short stages go to the portable kernel: with N = 4 or 8 a quarter is one or two values, less
  // than a vector. The fft:: qualifier is essential, because the unqualified name would find this
  // very template and recurse without end.
  if (quarter < 4 || quarter % 4 != 0) return fft::radix4_fs<D, Sc>(st);
  const cpx* p = st.in;
  cpx* o = st.out;
  // Strides are in bytes, since the loads and stores advance their pointer by a register. For N =
  // 64 a quarter is 16 values or 128 bytes, and the closing step is 32 - 3 * 128 = -352: the
  // pointer visits 0, 128, 256 and 384 and lands on 32, the next four groups. Input and output
  // share these strides because both hold complex rows of equal length.
  const int qb = quarter * static_cast<int>(sizeof(cpx));
  // Counts passes, not groups. The loop tests at its bottom, so it must start from at least 1; the
  // guard above ensures that, and N = 16 gives exactly one pass.
  int k = quarter / 4;
  // Expands to one assembly loop per instantiation. The two product mnemonics that come with the
  // variant go unused, as S = 1 needs no twiddles. Unscaled real inputs 10, 1, 2, 3 give a = 10 -
  // 2 = 8 and b = 1 - 3 = -2, so a - i*b = 8 + 2i goes to row 1 and 8 - 2i to row 3 when forward;
  // the inverse swaps the two rows by swapping the register lists.
  VOCIS_FFT_VARIANT(VOCIS_FFT_FIRST);
}

// Four groups per pass through two input pointers (rows 0, 4, 2, 6 and rows 1, 5, 3, 7) and
// two output pointers walking the same way. Sixteen registers hold the even part, the odd
// part's four values and the free pair the first odd outputs need only with s1 spilled to
// `spill` until the even outputs; the odd outputs y1, y5, y3, y7 end in q12/q13, q4/q5,
// q14/q15, q2/q3 and the even y0, y4, y2, y6 in q2/q3, q0/q1, q4/q5, q6/q7, stored at rows
// 1, 5, 3, 7 and 0, 4, 2, 6 in the order ODD and EVEN name them.
#define VOCIS_FFT_FIRST8(ADD, SUB, ODD1, ODD5, ODD3, ODD7, EVEN2, EVEN6)                      \
  asm volatile(                                                                               \
      "1:\n\t"                                                                                \
      "vld2.32 {d0-d3}, [%[pa]], %[s4]\n\t"                                                   \
      "vld2.32 {d4-d7}, [%[pa]], %[m2]\n\t"                                                   \
      ADD " q4, q0, q2\n\t"                                                                   \
      ADD " q5, q1, q3\n\t"                                                                   \
      SUB " q2, q0, q2\n\t"                                                                   \
      SUB " q3, q1, q3\n\t"                                                                   \
      "vld2.32 {d0-d3}, [%[pa]], %[s4]\n\t"                                                   \
      "vld2.32 {d12-d15}, [%[pa]], %[back]\n\t"                                               \
      ADD " q8, q0, q6\n\t"                                                                   \
      ADD " q9, q1, q7\n\t"                                                                   \
      SUB " q6, q0, q6\n\t"                                                                   \
      SUB " q7, q1, q7\n\t"                                                                   \
      ADD " q0, q4, q8\n\t"                                                                   \
      ADD " q1, q5, q9\n\t"                                                                   \
      SUB " q8, q4, q8\n\t"                                                                   \
      SUB " q9, q5, q9\n\t"                                                                   \
      ADD " q4, q2, q7\n\t"                                                                   \
      SUB " q5, q3, q6\n\t"                                                                   \
      SUB " q2, q2, q7\n\t"                                                                   \
      ADD " q3, q3, q6\n\t"                                                                   \
      "vld2.32 {d20-d23}, [%[pb]], %[s4]\n\t"                                                 \
      "vld2.32 {d24-d27}, [%[pb]], %[m2]\n\t"                                                 \
      ADD " q14, q10, q12\n\t"                                                                \
      ADD " q15, q11, q13\n\t"                                                                \
      SUB " q12, q10, q12\n\t"                                                                \
      SUB " q13, q11, q13\n\t"                                                                \
      "vst1.32 {d28-d31}, [%[spill]]\n\t"                                                     \
      "vld2.32 {d20-d23}, [%[pb]], %[s4]\n\t"                                                 \
      "vld2.32 {d28-d31}, [%[pb]], %[back]\n\t"                                               \
      ADD " q6, q10, q14\n\t"                                                                 \
      ADD " q7, q11, q15\n\t"                                                                 \
      SUB " q14, q10, q14\n\t"                                                                \
      SUB " q15, q11, q15\n\t"                                                                \
      ADD " q10, q12, q15\n\t"                                                                \
      SUB " q11, q13, q14\n\t"                                                                \
      SUB " q12, q12, q15\n\t"                                                                \
      ADD " q13, q13, q14\n\t"                                                                \
      "vdup.32 q14, %[c]\n\t"                                                                 \
      "vqrdmulh.s32 q10, q10, q14\n\t"                                                        \
      "vqrdmulh.s32 q11, q11, q14\n\t"                                                        \
      "vqrdmulh.s32 q12, q12, q14\n\t"                                                        \
      "vqrdmulh.s32 q13, q13, q14\n\t"                                                        \
      "vadd.i32 q14, q10, q11\n\t"                                                            \
      "vsub.i32 q15, q11, q10\n\t"                                                            \
      "vsub.i32 q10, q12, q13\n\t"                                                            \
      "vadd.i32 q11, q12, q13\n\t"                                                            \
      ADD " q12, q4, q14\n\t"                                                                 \
      ADD " q13, q5, q15\n\t"                                                                 \
      SUB " q4, q4, q14\n\t"                                                                  \
      SUB " q5, q5, q15\n\t"                                                                  \
      SUB " q14, q2, q10\n\t"                                                                 \
      SUB " q15, q3, q11\n\t"                                                                 \
      ADD " q2, q2, q10\n\t"                                                                  \
      ADD " q3, q3, q11\n\t"                                                                  \
      "vst2.32 {" ODD1 "}, [%[ob]], %[s4]\n\t"                                                \
      "vst2.32 {" ODD5 "}, [%[ob]], %[m2]\n\t"                                                \
      "vst2.32 {" ODD3 "}, [%[ob]], %[s4]\n\t"                                                \
      "vst2.32 {" ODD7 "}, [%[ob]], %[back]\n\t"                                              \
      "vld1.32 {d20-d23}, [%[spill]]\n\t"                                                     \
      ADD " q12, q10, q6\n\t"                                                                 \
      ADD " q13, q11, q7\n\t"                                                                 \
      SUB " q10, q10, q6\n\t"                                                                 \
      SUB " q11, q11, q7\n\t"                                                                 \
      ADD " q2, q0, q12\n\t"                                                                  \
      ADD " q3, q1, q13\n\t"                                                                  \
      SUB " q0, q0, q12\n\t"                                                                  \
      SUB " q1, q1, q13\n\t"                                                                  \
      ADD " q4, q8, q11\n\t"                                                                  \
      SUB " q5, q9, q10\n\t"                                                                  \
      SUB " q6, q8, q11\n\t"                                                                  \
      ADD " q7, q9, q10\n\t"                                                                  \
      "vst2.32 {d4-d7}, [%[oa]], %[s4]\n\t"                                                   \
      "vst2.32 {d0-d3}, [%[oa]], %[m2]\n\t"                                                   \
      "vst2.32 {" EVEN2 "}, [%[oa]], %[s4]\n\t"                                               \
      "vst2.32 {" EVEN6 "}, [%[oa]], %[back]\n\t"                                             \
      "subs %[k], %[k], #1\n\t"                                                               \
      "bne 1b\n\t"                                                                            \
      : [pa] "+r"(pa), [pb] "+r"(pb), [oa] "+r"(oa), [ob] "+r"(ob), [k] "+r"(k)               \
      : [s4] "r"(4 * eb), [m2] "r"(-2 * eb), [back] "r"(32 - 6 * eb), [c] "r"(0x5A82799A),    \
        [spill] "r"(spill)                                                                    \
      : VOCIS_FFT_CLOBBERS)

// Four eight-point butterflies per pass, following the portable kernel's three levels. The odd
// half is finished and stored first, because it needs the most registers at once; the even half
// then waits only for the spilled sum. The eight loads of a pass all precede its first store, so
// the stage may run in place. The rotations keep plain additions under scaling too, leaving three
// halving levels, a division by 8.
template <Direction D, Scaling Sc>
void radix8_fs(const Stage& st) {
  const int eighth = st.n / 8;
  // An eighth has to fill whole vectors: N = 32 gives four values and one pass, while N = 8 and N
  // = 16 take the portable kernel, again named with its namespace to avoid recursion.
  if (eighth < 4 || eighth % 4 != 0) return fft::radix8_fs<D, Sc>(st);
  // Room for one complex vector, x1 + x5 of the four groups: four real and four imaginary words.
  // Each pass writes it and reads it back before the next, so nothing is carried over. The
  // assembly receives only the address, and it is the "memory" clobber that tells the compiler the
  // contents change.
  alignas(16) int32_t spill[8];
  // One row in bytes. Each pointer walks its four rows with the steps +4, -2 and +4 rows and then
  // returns to the start plus 32 bytes. With N = 64 a row is 64 bytes, so the steps are 256, -128,
  // 256 and -352, and the offsets run 0, 256, 128, 384 and then 32.
  const int eb = eighth * static_cast<int>(sizeof(cpx));
  // The second pointer starts one row on, so the same four steps that take the first through rows
  // 0, 4, 2, 6 take it through 1, 5, 3, 7. The output pair below is offset in the same way, and
  // one set of stride registers serves all four pointers.
  const cpx *pa = st.in, *pb = st.in + eighth;
  cpx *oa = st.out, *ob = st.out + eighth;
  int k = eighth / 4;
  // The inverse stores output p at row (8 - p) % 8: y7, y3, y5, y1 at rows 1, 5, 3, 7.
  constexpr bool fwd = D == Direction::forward;
  constexpr bool halving = Sc == Scaling::halving;
  // The arithmetic is the same in both directions; only the register lists at the stores differ.
  // The loop leaves y1, y5, y3, y7 in d24-d27, d8-d11, d28-d31, d4-d7 and later y2, y6 in d8-d11,
  // d12-d15, so the forward branches list them in that order and the inverse ones permute them.
  // Outputs 0 and 4 map to themselves under (8 - p) % 8 and therefore are not parameters. A change
  // to the register use inside the loop must be carried into all four lists.
  if constexpr (fwd && !halving)
    VOCIS_FFT_FIRST8(VOCIS_FFT_ADD_N, VOCIS_FFT_SUB_N, "d24-d27", "d8-d11", "d28-d31", "d4-d7",
                     "d8-d11", "d12-d15");
  else if constexpr (fwd)
    VOCIS_FFT_FIRST8(VOCIS_FFT_ADD_H, VOCIS_FFT_SUB_H, "d24-d27", "d8-d11", "d28-d31", "d4-d7",
                     "d8-d11", "d12-d15");
  else if constexpr (!halving)
    VOCIS_FFT_FIRST8(VOCIS_FFT_ADD_N, VOCIS_FFT_SUB_N, "d4-d7", "d28-d31", "d8-d11", "d24-d27",
                     "d12-d15", "d8-d11");
  else
    VOCIS_FFT_FIRST8(VOCIS_FFT_ADD_H, VOCIS_FFT_SUB_H, "d4-d7", "d28-d31", "d8-d11", "d24-d27",
                     "d12-d15", "d8-d11");
}

// Works row by row, a row being the G values of one input sub-transform k. Row 0 has unit twiddles
// and a loop of its own; the others share a loop that loads three twiddles per row and applies
// them to four groups at a time. The pointers are in-out operands of the assembly, so each block
// resumes where the last one stopped. For S above 1 outputs land on rows not yet read, so input
// and output must not overlap.
template <Direction D, Scaling Sc>
void radix4_middle(const Stage& st) {
  // N and S are powers of two: a shift, where a division is a library call on the target.
  const int s = st.s, groups = st.n >> std::countr_zero(static_cast<unsigned>(s));
  // The length of an output row and also the twiddle step from one k to the next. N = 256 with S =
  // 4 gives groups = 64 and next_groups = 16.
  const int next_groups = groups / 4;
  // A quarter row must be a whole number of vectors. With N = 32 and S = 4 it is two values, and
  // the portable kernel does the stage.
  if (next_groups < 4 || next_groups % 4 != 0 || s < 1) return fft::radix4_middle<D, Sc>(st);
  const cpx* p = st.in;
  cpx* o = st.out;
  // Input quarters lie ngb bytes apart and the four outputs of a butterfly osb apart, since output
  // p goes to row k + p * S and each output row is ngb bytes long. For N = 256, S = 4 these are
  // 128 and 512.
  const int ngb = next_groups * static_cast<int>(sizeof(cpx)), osb = s * ngb;
  // The inner counter is the number of bytes left in the quarter row, reduced by 32 per pass. The
  // loop ends only on exactly zero, which holds because next_groups is a multiple of four values
  // of eight bytes.
  int g = ngb;
  // A negation stands in for the product by -1. It cannot be folded into the additions that follow
  // when they halve, because floor is not symmetric: for inputs 2, 1, 0, 0 the loop forms t1 + t3
  // = (-1 + 0) >> 1 = -1 and then output 0 = (1 + 1) >> 1 = 1, while values left un-negated would
  // give (1 + 0) >> 1 = 0 twice over.
  VOCIS_FFT_VARIANT(VOCIS_FFT_MIDDLE_FIRST);
  // With S = 1 row 0 was the whole input. Going on would start the next loop with a count of 0,
  // which its bottom test would first decrement below zero.
  if (s == 1) return;
  // The loop above advanced p by one quarter row only, its return step having undone the other
  // three; this skips them to reach row 1. The output pointer needs no such step, as output rows 0
  // and 1 are adjacent.
  p += 3 * next_groups;
  // The twiddles of row 1, at entries 1, 2 and 3 times next_groups. Per row they then move by one,
  // two and three times that: with next_groups = 16 row 1 uses entries 16, 32, 48 and row 2 uses
  // 32, 64, 96. The highest entry read is 3 * (S - 1) * next_groups, below 3N/4.
  const cpx *t1 = st.twiddle + next_groups, *t2 = t1 + next_groups, *t3 = t2 + next_groups;
  int k = s - 1;
  // Here a row is just sixteen values, a single vector pass, so the inner loop and its pointer
  // corrections fall away and p runs straight on. That loop has its twiddle steps fixed at 32, 64
  // and 96 bytes, which are one, two and three times four entries, so it is right for next_groups
  // == 4 and for no other value.
  if (next_groups == 4) {
    VOCIS_FFT_VARIANT(VOCIS_FFT_MIDDLE4);
  } else {
    // The general row loop resets g from ngb at the start of each row, so the zero left by row 0
    // does no harm. After the inner passes p is one quarter row on and gets three more to reach
    // the next row. The block occupies twelve core registers for pointers, counters and strides,
    // which leaves little room on a 32-bit target to add another operand.
    VOCIS_FFT_VARIANT(VOCIS_FFT_MIDDLE);
  }
}

// The forward second stage after a first stage on real input: row `real_row` of every
// sub-transform (and row 0, which takes no products at all) has imaginary parts 0.
template <Scaling Sc>
void radix4_middle_real_rows(const Stage& st, int real_row) {
  // The geometry is that of radix4_middle: groups is the input row length and a quarter of it the
  // output row length.
  const int s = st.s, groups = st.n >> std::countr_zero(static_cast<unsigned>(s));
  const int next_groups = groups / 4;
  // The real row must be one of rows 1 to S - 1. For other arguments the general stage gives the
  // same bits, because a full product with zero imaginary parts only adds zeros; this function is
  // purely a shorter way there. That stage may in turn hand over to the portable kernel.
  if (next_groups < 4 || next_groups % 4 != 0 || real_row < 1 || real_row >= s)
    return neon::radix4_middle<Direction::forward, Sc>(st);
  // The function has no direction parameter, but the variant macro chooses by the name D, so it is
  // supplied here.
  constexpr Direction D = Direction::forward;
  const cpx* p = st.in;
  cpx* o = st.out;
  const int ngb = next_groups * static_cast<int>(sizeof(cpx)), osb = s * ngb;
  int g = ngb;
  // Row 0 goes through the complex loop although its imaginary parts are zero; negating zeros
  // leaves them zero.
  VOCIS_FFT_VARIANT(VOCIS_FFT_MIDDLE_FIRST);
  p += 3 * next_groups;
  const cpx *t1 = st.twiddle + next_groups, *t2 = t1 + next_groups, *t3 = t2 + next_groups;
  // The rows are taken in three runs, before, at and after the real one, because the loop handles
  // consecutive rows with one kind of product. A first stage of radix 4 leaves row 2 real, giving
  // runs of 1, 1 and 1; one of radix 8 leaves row 4 real, giving 3, 1 and 3. An empty run has to
  // be skipped, since the loop body runs before its count is tested.
  int k = real_row - 1;
  if (k > 0) {
    VOCIS_FFT_VARIANT(VOCIS_FFT_MIDDLE);
  }
  // The previous run counted k down to zero. The pointers p, o and t1..t3 already stand at the
  // real row, whether or not that run took place.
  k = 1;
  // With x.im = 0 the forward product reduces to w.re * x.re and w.im * x.re, each rounded alone,
  // which halves the multiplications. The accumulate mnemonics are therefore empty. The shortcut
  // holds for the forward direction only, as the inverse would need the second term negated before
  // rounding. The variant macro has no slot for a product, so the scaling is chosen by hand.
  if constexpr (Sc == Scaling::none)
    VOCIS_FFT_MIDDLE_WITH(VOCIS_FFT_REAL_LANE_PRODUCT, VOCIS_FFT_ADD_N, VOCIS_FFT_SUB_N, "", "",
                          VOCIS_FFT_PLUS_I, VOCIS_FFT_MINUS_I);
  else
    VOCIS_FFT_MIDDLE_WITH(VOCIS_FFT_REAL_LANE_PRODUCT, VOCIS_FFT_ADD_H, VOCIS_FFT_SUB_H, "", "",
                          VOCIS_FFT_PLUS_I, VOCIS_FFT_MINUS_I);
  // What is left after row 0, the real_row - 1 rows before and the real row itself, so that the
  // runs add up to S. For real_row = S - 1 it is empty.
  k = s - real_row - 1;
  if (k > 0) {
    VOCIS_FFT_VARIANT(VOCIS_FFT_MIDDLE);
  }
}

// Does four values of k per pass. Since G = 4, the inputs of one butterfly are neighbours and must
// be taken apart before lanes can be combined, and each lane has its own twiddles, unlike the
// middle stage, where four lanes share one. Sixteen inputs are read in sequence and four values
// are stored to each output quarter, so beyond N = 16 input and output must not overlap.
template <Direction D, Scaling Sc>
void radix4_ls(const Stage& st) {
  const int quarter = st.n / 4;
  // N = 16 is the shortest length done here, in a single pass; N = 4 and N = 8 lack four values of
  // k and take the portable kernel.
  if (quarter % 4 != 0 || quarter < 4) return fft::radix4_ls<D, Sc>(st);
  const cpx* p = st.in;
  cpx* o = st.out;
  // All three start at entry 0 because k starts at 0, and advance by 4, 8 and 12 entries per pass
  // to follow k, 2k and 3k. No separate case is made for k = 0: its stored twiddle of -1 yields
  // the plain negation through the ordinary product.
  const cpx *t1 = st.twiddle, *t2 = st.twiddle, *t3 = st.twiddle;
  // Only the output uses this stride. For N = 64 it is 128 bytes, and pass j fills values 4j to 4j
  // + 3 of each quarter while the input simply runs on by 128 bytes.
  const int qb = quarter * static_cast<int>(sizeof(cpx));
  int k = quarter / 4;
  // The twiddle sets take turns in the registers, as the inputs occupy q2..q9 throughout: the k
  // set is in q0/q1 with temporaries q10..q13, the 2k set in q10/q11 with temporaries q12..q15,
  // and the 3k set in q0/q1 again. Loading a set earlier would destroy one still in use. The k
  // twiddles are loaded with the inputs, after the unzips have put equal inputs of k to k + 3 side
  // by side.
  VOCIS_FFT_VARIANT(VOCIS_FFT_LAST);
}

// q13 and q15 stay zero: the imaginary parts of outputs 0 and 2, and the zero operand.
#define VOCIS_FFT_FIRST_REAL(ADD, SUB)                                                        \
  asm volatile(                                                                               \
      "vmov.i32 q13, #0\n\t"                                                                  \
      "vmov.i32 q15, #0\n\t"                                                                  \
      "1:\n\t"                                                                                \
      "vld1.32 {d0-d1}, [%[p]], %[qb]\n\t"                                                    \
      "vld1.32 {d2-d3}, [%[p]], %[qb]\n\t"                                                    \
      "vld1.32 {d4-d5}, [%[p]], %[qb]\n\t"                                                    \
      "vld1.32 {d6-d7}, [%[p]], %[back]\n\t"                                                  \
      ADD " q8, q0, q2\n\t"                                                                   \
      SUB " q10, q0, q2\n\t"                                                                  \
      ADD " q9, q1, q3\n\t"                                                                   \
      SUB " q11, q1, q3\n\t"                                                                  \
      ADD " q12, q8, q9\n\t"                                                                  \
      SUB " q14, q8, q9\n\t"                                                                  \
      ADD " q4, q10, q13\n\t"                                                                 \
      SUB " q5, q13, q11\n\t"                                                                 \
      SUB " q6, q10, q13\n\t"                                                                 \
      ADD " q7, q13, q11\n\t"                                                                 \
      "vst2.32 {d24-d27}, [%[o]], %[ob]\n\t"                                                  \
      "vst2.32 {d8-d11}, [%[o]], %[ob]\n\t"                                                   \
      "vst2.32 {d28-d31}, [%[o]], %[ob]\n\t"                                                  \
      "vst2.32 {d12-d15}, [%[o]], %[oback]\n\t"                                               \
      "subs %[k], %[k], #1\n\t"                                                               \
      "bne 1b\n\t"                                                                            \
      : [p] "+r"(p), [o] "+r"(o), [k] "+r"(k)                                                 \
      : [qb] "r"(qb), [back] "r"(16 - 3 * qb), [ob] "r"(2 * qb), [oback] "r"(32 - 6 * qb)     \
      : VOCIS_FFT_CLOBBERS)

// Real input: every imaginary part is 0, and so is each sum or difference of two of them; what
// is left of a term with one is the same operation with a zero operand.
template <Scaling Sc>
void radix4_fs_real(const int32_t* in, cpx* out, int n) {
  // The length of one of four rows of real words. The count below rounds down, so n has to be a
  // multiple of 16 for the whole input to be covered.
  const int quarter = n / 4;
  // There is no portable counterpart to turn to here: a shorter n returns with the output
  // unwritten, so the caller must choose another route for it.
  if (quarter < 4) return;
  const int32_t* p = in;
  cpx* o = out;
  // Strides count real words of four bytes, and the macro doubles them for the output. With n = 64
  // the input steps by 64 bytes and returns by 16 - 192 = -176, the output by 128 and 32 - 384 =
  // -352. Output grows twice as fast as input, so with more than one pass the arrays must not
  // overlap.
  const int qb = quarter * static_cast<int>(sizeof(int32_t));
  int k = quarter / 4;
  // The additions of zero are not idle when scaling, since each still halves. Inputs 10, 1, 2, 3
  // give 6, 4, 2, -1 after the first level, then outputs 4 and 2 in rows 0 and 2. Row 1 has
  // imaginary part (0 + 1) >> 1 = 0 but row 3 has (0 - 1) >> 1 = -1. Row 3 is thus not the exact
  // conjugate of row 1, and must be computed, not mirrored.
  VOCIS_FFT_BY_SCALING(VOCIS_FFT_FIRST_REAL);
}

// The eight rows in q0..q7, q15 zero throughout, sqrt(1/2) in q14 until the rotations; the
// outputs are stored at rows 0, 4, 2, 6, then 1, 5, 3, 7.
#define VOCIS_FFT_FIRST8_REAL(ADD, SUB)                                                       \
  asm volatile(                                                                               \
      "vmov.i32 q15, #0\n\t"                                                                  \
      "1:\n\t"                                                                                \
      "vld1.32 {d0-d1}, [%[p]], %[rb]\n\t"                                                    \
      "vld1.32 {d2-d3}, [%[p]], %[rb]\n\t"                                                    \
      "vld1.32 {d4-d5}, [%[p]], %[rb]\n\t"                                                    \
      "vld1.32 {d6-d7}, [%[p]], %[rb]\n\t"                                                    \
      "vld1.32 {d8-d9}, [%[p]], %[rb]\n\t"                                                    \
      "vld1.32 {d10-d11}, [%[p]], %[rb]\n\t"                                                  \
      "vld1.32 {d12-d13}, [%[p]], %[rb]\n\t"                                                  \
      "vld1.32 {d14-d15}, [%[p]], %[rback]\n\t"                                               \
      ADD " q8, q0, q4\n\t"                                                                   \
      SUB " q4, q0, q4\n\t"                                                                   \
      ADD " q9, q1, q5\n\t"                                                                   \
      SUB " q5, q1, q5\n\t"                                                                   \
      ADD " q10, q2, q6\n\t"                                                                  \
      SUB " q6, q2, q6\n\t"                                                                   \
      ADD " q11, q3, q7\n\t"                                                                  \
      SUB " q7, q3, q7\n\t"                                                                   \
      ADD " q0, q8, q10\n\t"                                                                  \
      SUB " q1, q8, q10\n\t"                                                                  \
      ADD " q2, q9, q11\n\t"                                                                  \
      SUB " q3, q9, q11\n\t"                                                                  \
      ADD " q8, q4, q15\n\t"                                                                  \
      SUB " q9, q15, q6\n\t"                                                                  \
      SUB " q10, q4, q15\n\t"                                                                 \
      ADD " q11, q15, q6\n\t"                                                                 \
      "vdup.32 q14, %[c]\n\t"                                                                 \
      ADD " q4, q5, q15\n\t"                                                                  \
      SUB " q6, q15, q7\n\t"                                                                  \
      ADD " q7, q15, q7\n\t"                                                                  \
      "vqrdmulh.s32 q4, q4, q14\n\t"                                                          \
      "vqrdmulh.s32 q6, q6, q14\n\t"                                                          \
      "vqrdmulh.s32 q7, q7, q14\n\t"                                                          \
      "vadd.i32 q12, q4, q6\n\t"                                                              \
      "vsub.i32 q13, q6, q4\n\t"                                                              \
      "vsub.i32 q5, q4, q7\n\t"                                                               \
      "vadd.i32 q6, q4, q7\n\t"                                                               \
      ADD " q14, q0, q2\n\t"                                                                  \
      "vst2.32 {d28-d31}, [%[o]], %[s4]\n\t"                                                  \
      SUB " q14, q0, q2\n\t"                                                                  \
      "vst2.32 {d28-d31}, [%[o]], %[m2]\n\t"                                                  \
      SUB " q0, q1, q15\n\t"                                                                  \
      ADD " q2, q1, q15\n\t"                                                                  \
      ADD " q1, q15, q3\n\t"                                                                  \
      SUB " q3, q15, q3\n\t"                                                                  \
      "vst2.32 {d4-d7}, [%[o]], %[s4]\n\t"                                                    \
      "vst2.32 {d0-d3}, [%[o]], %[m5]\n\t"                                                    \
      ADD " q0, q8, q12\n\t"                                                                  \
      ADD " q1, q9, q13\n\t"                                                                  \
      SUB " q8, q8, q12\n\t"                                                                  \
      SUB " q9, q9, q13\n\t"                                                                  \
      SUB " q2, q10, q5\n\t"                                                                  \
      SUB " q3, q11, q6\n\t"                                                                  \
      ADD " q10, q10, q5\n\t"                                                                 \
      ADD " q11, q11, q6\n\t"                                                                 \
      "vst2.32 {d0-d3}, [%[o]], %[s4]\n\t"                                                    \
      "vst2.32 {d16-d19}, [%[o]], %[m2]\n\t"                                                  \
      "vst2.32 {d4-d7}, [%[o]], %[s4]\n\t"                                                    \
      "vst2.32 {d20-d23}, [%[o]], %[back]\n\t"                                                \
      "subs %[k], %[k], #1\n\t"                                                               \
      "bne 1b\n\t"                                                                            \
      : [p] "+r"(p), [o] "+r"(o), [k] "+r"(k)                                                 \
      : [rb] "r"(rb), [rback] "r"(16 - 7 * rb), [s4] "r"(8 * rb), [m2] "r"(-4 * rb),          \
        [m5] "r"(-10 * rb), [back] "r"(32 - 14 * rb), [c] "r"(0x5A82799A)                     \
      : VOCIS_FFT_CLOBBERS)

// The forward radix-8 first stage on real words, giving the bits of the complex one with zero
// imaginary parts. Only half the data is loaded, so all eight rows fit in registers and neither a
// spill slot nor a second pointer is needed.
template <Scaling Sc>
void radix8_fs_real(const int32_t* in, cpx* out, int n) {
  const int eighth = n / 8;
  // An n below 32 returns with nothing written; the caller has to send such lengths elsewhere.
  if (eighth < 4) return;
  const int32_t* p = in;
  cpx* o = out;
  // A row of real words in bytes; a row of complex outputs is twice that.
  const int rb = eighth * static_cast<int>(sizeof(int32_t));
  // For n = 64 a real row is 32 bytes and there are two passes. The single output pointer steps by
  // 8, -4 and 8 of these to visit complex rows 0, 4, 2, 6, then by -10 to fall from row 6 to row
  // 1, and by the same steps through 5, 3, 7. The final step, 32 - 14 * 32 = -416, takes it from
  // byte 448 to byte 32.
  int k = eighth / 4;
  // Three high multiplies suffice where the complex loop has four: the real parts of both
  // rotations start from a1 + 0 and a1 - 0, which agree in either scaling. The imaginary parts 0 -
  // a3 and 0 + a3 are kept apart, because halving makes them differ in more than sign: a3 = 1
  // gives -1 and 0. The constant is reloaded on each pass, as its register is reused for outputs 0
  // and 4.
  VOCIS_FFT_BY_SCALING(VOCIS_FFT_FIRST8_REAL);
}

// The inverse last stage's real parts: the middle input's product is needed only for its real
// part, the combination only for the four real outputs. The loads and products are those of
// the complex last stage's loop.
#define VOCIS_FFT_LAST_REAL(ADD, SUB)                                                         \
  asm volatile(                                                                               \
      "1:\n\t"                                                                                \
      VOCIS_FFT_LAST_LOADS                                                                    \
      VOCIS_FFT_PRODUCT("d8", "d9", "d10", "d11", "d0", "d1", "d2", "d3", "q10", "q11",       \
                        "q12", "q13", "vmlal.s32", "vmlsl.s32")                               \
      VOCIS_FFT_LAST_W2                                                                       \
      "vmull.s32 q12, d12, d20\n\t"                                                           \
      "vmlal.s32 q12, d14, d22\n\t"                                                           \
      "vmull.s32 q13, d13, d21\n\t"                                                           \
      "vmlal.s32 q13, d15, d23\n\t"                                                           \
      "vrshrn.i64 d12, q12, #31\n\t"                                                          \
      "vrshrn.i64 d13, q13, #31\n\t"                                                          \
      VOCIS_FFT_LAST_W3                                                                       \
      VOCIS_FFT_PRODUCT("d16", "d17", "d18", "d19", "d0", "d1", "d2", "d3", "q10", "q11",     \
                        "q12", "q13", "vmlal.s32", "vmlsl.s32")                               \
      SUB " q14, q2, q6\n\t"                                                                  \
      ADD " q2, q2, q6\n\t"                                                                   \
      ADD " q6, q4, q8\n\t"                                                                   \
      SUB " q5, q5, q9\n\t"                                                                   \
      SUB " q10, q14, q6\n\t"                                                                 \
      ADD " q11, q2, q5\n\t"                                                                  \
      ADD " q12, q14, q6\n\t"                                                                 \
      SUB " q13, q2, q5\n\t"                                                                  \
      "vst1.32 {d20-d21}, [%[o]], %[qb]\n\t"                                                  \
      "vst1.32 {d22-d23}, [%[o]], %[qb]\n\t"                                                  \
      "vst1.32 {d24-d25}, [%[o]], %[qb]\n\t"                                                  \
      "vst1.32 {d26-d27}, [%[o]], %[qback]\n\t"                                               \
      "subs %[k], %[k], #1\n\t"                                                               \
      "bne 1b\n\t"                                                                            \
      : [p] "+r"(p), [o] "+r"(o), [t1] "+r"(t1), [t2] "+r"(t2), [t3] "+r"(t3), [k] "+r"(k)    \
      : [w3] "r"(3 * 8), [qb] "r"(qb), [qback] "r"(16 - 3 * qb)                               \
      : VOCIS_FFT_CLOBBERS)

// Produces the real parts that the inverse complex last stage would give, to the bit and for
// whatever input, by leaving out work that reaches only imaginary parts. The caller must know that
// those parts are not needed. The twiddles are stepped as in the complex loop, and input and
// output must not overlap once there is more than one pass.
template <Scaling Sc>
void radix4_ls_real(const cpx* in, int32_t* out, const cpx* twiddle, int n) {
  const int quarter = n / 4;
  // As in the other real-data stages, an n below 16 writes nothing.
  if (quarter < 4) return;
  const cpx *p = in, *t1 = twiddle, *t2 = twiddle, *t3 = twiddle;
  int32_t* o = out;
  // Output rows hold real words, so a quarter is half as many bytes as in the complex stage: 64
  // for n = 64, with a return of 16 - 192 = -176. The input is still complex and advances by 128
  // bytes per pass.
  const int qb = quarter * static_cast<int>(sizeof(int32_t));
  int k = quarter / 4;
  // The real parts of outputs 1 and 3 are d02.re + d13.im and d02.re - d13.im, so the products of
  // inputs 1 and 3 are needed whole, while input 2 adds only its real part and the imaginary part
  // of a0 is never used. The products are written with the inverse's signs, which fixes this loop
  // to that direction; a forward one would need other mnemonics and outputs 1 and 3 exchanged.
  VOCIS_FFT_BY_SCALING(VOCIS_FFT_LAST_REAL);
}

// The templates are defined in this source and only declared in the header, so other sources can
// link only to the variants instantiated here. The macro names the kernel unqualified, and inside
// this namespace that selects the vector versions, not the portable kernels of the same name.
VOCIS_FFT_KERNEL_VARIANTS(radix4_fs);
VOCIS_FFT_KERNEL_VARIANTS(radix8_fs);
VOCIS_FFT_KERNEL_VARIANTS(radix4_middle);
VOCIS_FFT_KERNEL_VARIANTS(radix4_ls);

// The real-data stages have a fixed direction and other parameters than a Stage, so the macro does
// not fit and each scaling is written out.
template void radix4_fs_real<Scaling::none>(const int32_t*, cpx*, int);
template void radix4_fs_real<Scaling::halving>(const int32_t*, cpx*, int);
template void radix8_fs_real<Scaling::none>(const int32_t*, cpx*, int);
template void radix8_fs_real<Scaling::halving>(const int32_t*, cpx*, int);
template void radix4_ls_real<Scaling::none>(const cpx*, int32_t*, const cpx*, int);
template void radix4_ls_real<Scaling::halving>(const cpx*, int32_t*, const cpx*, int);
// Forward only, with the two scalings; its extra row argument keeps it out of the macro as well.
template void radix4_middle_real_rows<Scaling::none>(const Stage&, int);
template void radix4_middle_real_rows<Scaling::halving>(const Stage&, int);

}  // namespace vocis::fft::neon
