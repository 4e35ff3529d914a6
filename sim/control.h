// What tests (and the demonstration's host run) may do to the simulated chip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/chip.h"

namespace sim::control {

// Back to power-on: every unit's state, physical memory, faults, trace; real-time clock.
void reset();
// Ends every wait in the chip and stops its producers; used when a test must not hang.
void shutdown();

void remove_node(const std::string& path);
void restore_node(const std::string& path);
// The next count closes on the node report failure (the descriptor is still released).
void fail_next_close(const std::string& path, int count = 1);
// The next count binds on the node are refused.
void fail_next_bind(const std::string& path, int count = 1);
void fail_next_mmap(const std::string& path, int count = 1);
// The next count commands cmd on the node answer `answer` without reaching the driver, after
// fill (if any) is copied into the record.
void inject(const std::string& path, uint32_t cmd, int answer, int count = 1,
            std::vector<uint8_t> fill = {});

void trace(bool on);
std::vector<TraceEntry> trace_of(const std::string& path);
std::vector<TraceEntry> commands_of(const std::string& path);
int opens_of(const std::string& path);
void clear_trace();

void use_manual_clock();
void use_real_clock();
void advance_ms(uint64_t ms);
void advance_us(uint64_t us);

PhysMem& phys();

// What audio input device dev hears, and what audio output device dev played.
media::PcmSource& audio_source(int dev = 0);
media::PcmSink& audio_sink(int dev = 0);

// The driver behind a node, for its own switches.
template <class D>
D& driver(const std::string& path) {
  return dynamic_cast<D&>(*Chip::get().driver(path));
}

}  // namespace sim::control
