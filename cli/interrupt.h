// SIGINT and SIGTERM during a run, or on Windows Ctrl-C and Ctrl-Break at the
// console: the first one cancels the run through its watch, so that the
// engine's next read fails with ERROR_OPERATION_ABORTED and the run ends
// through its own failure path, reporting and releasing everything; a second
// one ends the process at once. Once the run has said what it left, a POSIX
// process ends by the first signal itself (EndBySignal), as a shell needs to
// see to stop the loop that started it.
#pragma once

#include "platform/run_watch.h"

#include <csignal>

namespace morva::cli {

class InterruptGuard {
public:
    // Catches the signals for as long as it lives, for the run of watch (or
    // for none yet). A signal that the process was started with ignored
    // stays ignored, as a shell leaves it for a job in the background.
    explicit InterruptGuard(morva::platform::RunWatch* watch = nullptr);
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    // The signals stop the run of watch from now on (the next file's of
    // many), or none (null: before the watch goes). When one came already,
    // watch is cancelled at once, so that no run begins after it.
    void Watch(morva::platform::RunWatch* watch);

    // The first signal that came, or 0. On Windows Ctrl-C counts as SIGINT
    // and Ctrl-Break as SIGBREAK.
    static int Received();

#ifdef _WIN32
    // The console's handler, as the platform calls it on a thread of its own.
    static BOOL WINAPI OnConsoleEvent(DWORD event);
#else
private:
    struct sigaction m_oldInt {};
    struct sigaction m_oldTerm {};
#endif
};

// "SIGINT", "SIGTERM", or "a signal"; on Windows "Ctrl-C", "Ctrl-Break".
const char* SignalName(int sig);

// The exit status of a run that sig stopped, 128 + the signal's number. Both
// keys of the Windows console stop a run as Ctrl-C does on POSIX: 130.
int ExitStatusOf(int sig);

#ifndef _WIN32
// Ends the process by sig, by its default action, as if it had not been
// caught; exits with 128 + sig should the signal not end it.
[[noreturn]] void EndBySignal(int sig);
#endif

}  // namespace morva::cli
