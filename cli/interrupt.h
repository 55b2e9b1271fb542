// SIGINT and SIGTERM during a run: the first one cancels the run through its
// watch, so that the engine's next read fails with ERROR_OPERATION_ABORTED and
// the run ends through its own failure path, reporting and releasing
// everything; a second one ends the process at once.
#pragma once

#include "platform/run_watch.h"

#include <csignal>

namespace morva::cli {

class InterruptGuard {
public:
    // Catches the signals for as long as it lives, for the run of watch.
    explicit InterruptGuard(morva::platform::RunWatch& watch);
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    // The first signal that came, or 0.
    static int Received();

private:
    struct sigaction m_oldInt {};
    struct sigaction m_oldTerm {};
};

// "SIGINT", "SIGTERM", or "a signal".
const char* SignalName(int sig);

}  // namespace morva::cli
