/* The settings of the built-in voice codecs that both the audio encoder and decoder take. */
#ifndef QV_VOICE_ATTR_H
#define QV_VOICE_ATTR_H

#ifdef __cplusplus
extern "C" {
#endif

/* G.726 rates: the first four in RTP bit packing, the last four the same rates packed the other
 * way round. */
typedef enum {
  QV_G726_16K = 0,
  QV_G726_24K = 1,
  QV_G726_32K = 2,
  QV_G726_40K = 3,
  QV_MEDIA_G726_16K = 4,
  QV_MEDIA_G726_24K = 5,
  QV_MEDIA_G726_32K = 6,
  QV_MEDIA_G726_40K = 7,
} qv_g726_bps;

typedef enum {
  QV_ADPCM_TYPE_DVI4 = 0,
  QV_ADPCM_TYPE_IMA = 1,
  QV_ADPCM_TYPE_ORG_DVI4 = 2,
} qv_adpcm_type;

#ifdef __cplusplus
}
#endif

#endif
