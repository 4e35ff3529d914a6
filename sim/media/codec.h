// The video codecs of the simulated encoder and decoder.
#pragma once

namespace sim::media {

enum class Codec { h264, h265, jpeg };

}  // namespace sim::media
