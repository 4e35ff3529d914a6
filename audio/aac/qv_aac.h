/* AAC formats and transports shared by the AAC adapter and its wrappers. */
#ifndef AUDIO_AAC_QV_AAC_H
#define AUDIO_AAC_QV_AAC_H

#ifdef __cplusplus
extern "C" {
#endif

#ifndef QV_AAC_TYPE_DEFINED
#define QV_AAC_TYPE_DEFINED
typedef enum {
  QV_AACLC = 0,
  QV_EAAC = 1,
  QV_EAACPLUS = 2,
  QV_AACLD = 3,
  QV_AACELD = 4,
} qv_aac_type;

typedef enum {
  QV_AAC_TRANSPORT_TYPE_ADTS = 0,
  QV_AAC_TRANSPORT_TYPE_LOAS = 1,
  QV_AAC_TRANSPORT_TYPE_LATM = 2,
} qv_aac_transport_type;
#endif

#ifdef __cplusplus
}
#endif

#endif
