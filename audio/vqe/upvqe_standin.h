// A stand-in capture chain behind the chain interface, until the enhancement chains are built:
// it passes samples through, or changes their rate by picking the nearest input sample, and runs
// no module. Tests make it fail on purpose through the switches below.
#pragma once

#include <cstdint>

namespace upvqe_standin {

enum class Fault { none, create, write, read };

// The next `count` calls of that kind fail (create with -1, write with the process code, read
// with -1); a negative count makes every call fail until reset().
void fail(Fault fault, int count = -1);
void reset();
// Chains created and not yet destroyed.
int live_chains();

}  // namespace upvqe_standin
