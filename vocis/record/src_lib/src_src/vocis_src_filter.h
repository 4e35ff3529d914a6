// The converter's filters. Each runs on one channel's delay lines (int32 words inside the
// state): the history at the front, the new frame copied in behind it, the history carried over.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 80 -> 160 samples; line: 92 history + 80 new.
void record_record_vocis_isrc_8to16(int32_t* line, const int16_t* in, int16_t* out);
// 160 -> 80 samples; line: 31 history + 160 new.
void record_record_vocis_isrc_16to8(int32_t* line, const int16_t* in, int16_t* out);

// Factor-2 up-sampling of n_in inputs (after an 80-sample history in x) into 2 n_in int32
// samples scaled by 2^16 (after a 19-sample history in z).
void record_record_vocis_asrc_up_441to882(const int32_t* x, int32_t* z);
void record_record_vocis_asrc_down_480to960(const int32_t* x, int32_t* z);
// The 20-tap fractional stages over z (19 history + 882 or 960 new).
void record_record_vocis_asrc_up_882to480(const int32_t* z, int16_t* out);
void record_record_vocis_asrc_down_960to441(const int32_t* z, int16_t* out);

// Both stages with their histories: x of 80 + 441 (or 480) words, z of 19 + 882 (or 960).
void record_record_vocis_asrc_441to480_2_stage_proc(int32_t* x, int32_t* z, const int16_t* in,
                                                    int16_t* out);
void record_record_vocis_asrc_480to441_2_stage_proc(int32_t* x, int32_t* z, const int16_t* in,
                                                    int16_t* out);

// Sample moves: widening, and plain copies (overlapping ranges allowed).
void record_record_vocis_src_memcopy_int16_to_int32(int32_t* dst, const int16_t* src, int32_t n);
void record_record_vocis_src_memcopy_int32(int32_t* dst, const int32_t* src, int32_t n);
void record_record_vocis_src_memcopy_int16(int16_t* dst, const int16_t* src, int32_t n);

#ifdef __cplusplus
}
#endif
