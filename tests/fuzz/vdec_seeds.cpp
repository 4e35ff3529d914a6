// The video decoder's stream input: the target of tests/mpi/vdec_fuzz.cpp, which feeds an outside
// stream to a decoder channel in pieces and drains it, over the streams the project's encoders
// make.
#include "tests/fuzz/fuzz_target.h"
#include "tests/mpi/vdec_fuzz.h"

std::vector<qvfuzz::Input> qvfuzz::seeds() { return vdec_fuzz_seeds(); }
