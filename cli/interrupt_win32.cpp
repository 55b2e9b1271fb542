// Ctrl-C and Ctrl-Break at the Windows console, through the console's own
// handler (SetConsoleCtrlHandler), which the platform calls on a thread of its
// own: the first key cancels the run's watch, a second one ends the process
// at once, with the status that Ctrl-C gives on POSIX. Any other event (the
// console closed, the user logging off) stays the platform's.
#include "cli/interrupt.h"

#include <atomic>

namespace morva::cli {
namespace {

std::atomic<morva::platform::RunWatch*> g_watch{nullptr};
std::atomic<int> g_received{0};

}  // namespace

BOOL WINAPI InterruptGuard::OnConsoleEvent(DWORD event)
{
    int sig = 0;
    if (event == CTRL_C_EVENT) {
        sig = SIGINT;
    } else if (event == CTRL_BREAK_EVENT) {
        sig = SIGBREAK;
    } else {
        return FALSE;
    }
    int none = 0;
    if (!g_received.compare_exchange_strong(none, sig)) {
        // The second key: the user does not want to wait for the run to wind
        // down.
        ::ExitProcess(static_cast<UINT>(ExitStatusOf(sig)));
    }
    if (auto* watch = g_watch.load()) {
        watch->Cancel();
    }
    return TRUE;
}

InterruptGuard::InterruptGuard(morva::platform::RunWatch* watch)
{
    g_watch.store(watch);
    ::SetConsoleCtrlHandler(&InterruptGuard::OnConsoleEvent, TRUE);
}

void InterruptGuard::Watch(morva::platform::RunWatch* watch)
{
    // Either the handler finds this watch, or the key is seen here.
    g_watch.store(watch);
    if (watch != nullptr && g_received.load() != 0) {
        watch->Cancel();
    }
}

InterruptGuard::~InterruptGuard()
{
    ::SetConsoleCtrlHandler(&InterruptGuard::OnConsoleEvent, FALSE);
    g_watch.store(nullptr);
}

int InterruptGuard::Received() { return g_received.load(); }

int ExitStatusOf(int sig) { return 128 + (sig == SIGBREAK ? SIGINT : sig); }

const char* SignalName(int sig)
{
    switch (sig) {
    case SIGINT: return "Ctrl-C";
    case SIGBREAK: return "Ctrl-Break";
    default: return "a signal";
    }
}

}  // namespace morva::cli
