// What every thread of the simulated chip does first. Its threads stand for hardware, which the
// process's signals never reach: they block them, so that SIGINT and SIGTERM go to the program's
// own threads, and so do the codec libraries' workers that these threads start. The signals of
// the thread's own faults stay open: blocked, a crash would end the process without a report.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace sim {

inline void start_chip_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
  sigset_t all;
  sigfillset(&all);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
    sigdelset(&all, fault);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

}  // namespace sim
