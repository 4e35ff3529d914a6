// The built-in codecs of the audio encoder and decoder registries: LPCM (a copy) and the voice
// codecs G.711 A-law and mu-law, ADPCM and G.726 over the voice codec library.
#pragma once

#include <array>

#include "qv_adec.h"
#include "qv_aenc.h"

namespace mpi {

constexpr int kVoiceRows = 5;
// Registry rows in registration order: lpcm, g711a, g711u, adpcm, G726.
const std::array<qv_aenc_encoder, kVoiceRows>& voice_encoders();
const std::array<qv_adec_decoder, kVoiceRows>& voice_decoders();

}  // namespace mpi
