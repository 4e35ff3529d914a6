// Running an audio scenario of the sample library as a person would: on its own thread, with
// standard input a pipe, the manual clock moved on until the test has heard enough, then ENTER
// twice and the clock kept moving until the scenario has torn down.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "sim/control.h"

namespace qvtest {

// Standard input read from a pipe for the length of a test.
class StdinPipe {
 public:
  StdinPipe() {
    EXPECT_EQ(pipe(fds_), 0);
    saved_ = dup(0);
    dup2(fds_[0], 0);
    std::clearerr(stdin);
  }
  ~StdinPipe() {
    close(fds_[1]);
    dup2(saved_, 0);
    close(saved_);
    close(fds_[0]);
    std::clearerr(stdin);
  }
  void type(const char* text) { EXPECT_GT(write(fds_[1], text, std::strlen(text)), 0); }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// The scenario's answer. `made` counts what it has produced (samples played or written); the
// clock moves in steps of 64 ms, in which the scenario makes about `per_step`, until it has made
// `enough`. Its threads carry the sound in real time: from its first sample on, each step waits
// until they are no more than 8 steps behind (the queues on the way hold 30 frames, of 30 ms at
// the least), so that a busy host delays the test instead of dropping frames; only threads that
// make nothing for a second let the clock go on without them.
inline int32_t run_scenario(int32_t (*scenario)(), const std::function<size_t()>& made,
                            size_t per_step, size_t enough) {
  StdinPipe in;
  std::atomic<int32_t> ret = -2;
  std::thread thread([&] { ret = scenario(); });
  constexpr size_t kLag = 8;  // steps
  size_t steps = 0;           // since the first sample
  for (int i = 0; i < 4000 && ret == -2 && made() < enough; ++i) {
    sim::control::advance_ms(64);
    if (steps > 0 || made() > 0) ++steps;
    const size_t due = steps > kLag ? (steps - kLag) * per_step : 0;
    size_t last = made();
    auto progress = std::chrono::steady_clock::now();
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (const size_t now = made(); now != last) {
        last = now;
        progress = std::chrono::steady_clock::now();
      }
    } while (last < due && ret == -2 &&
             std::chrono::steady_clock::now() - progress < std::chrono::seconds(1));
  }
  EXPECT_GE(made(), enough) << "the scenario ran out of steps or returned early";
  in.type("\n\n");
  // Its threads wait for capture: keep the clock moving until the scenario has torn down.
  for (int i = 0; i < 2000 && ret == -2; ++i) {
    sim::control::advance_ms(64);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  thread.join();
  return ret;
}

}  // namespace qvtest
