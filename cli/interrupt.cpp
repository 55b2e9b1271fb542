#include "cli/interrupt.h"

#include <atomic>
#include <unistd.h>

namespace morva::cli {
namespace {

std::atomic<morva::platform::RunWatch*> g_watch{nullptr};
std::atomic<int> g_received{0};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<void*>::is_always_lock_free,
              "used in a signal handler");

void OnSignal(int sig)
{
    int none = 0;
    if (!g_received.compare_exchange_strong(none, sig)) {
        // The second signal: the user does not want to wait for the run to
        // wind down. The signal is blocked while its handler runs, so it
        // ends the process as soon as the handler returns.
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        return;
    }
    if (auto* watch = g_watch.load()) {
        watch->Cancel();
    }
}

}  // namespace

InterruptGuard::InterruptGuard(morva::platform::RunWatch* watch)
{
    g_watch.store(watch);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaddset(&sa.sa_mask, SIGTERM);
    // Calls that a signal interrupts go on: the layer retries them anyway,
    // and the run ends at its next read.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, nullptr, &m_oldInt);
    ::sigaction(SIGTERM, nullptr, &m_oldTerm);
    if (m_oldInt.sa_handler != SIG_IGN) {
        ::sigaction(SIGINT, &sa, nullptr);
    }
    if (m_oldTerm.sa_handler != SIG_IGN) {
        ::sigaction(SIGTERM, &sa, nullptr);
    }
}

void InterruptGuard::Watch(morva::platform::RunWatch* watch)
{
    // Either the handler finds this watch, or the signal is seen here.
    g_watch.store(watch);
    if (watch != nullptr && g_received.load() != 0) {
        watch->Cancel();
    }
}

InterruptGuard::~InterruptGuard()
{
    ::sigaction(SIGINT, &m_oldInt, nullptr);
    ::sigaction(SIGTERM, &m_oldTerm, nullptr);
    g_watch.store(nullptr);
}

int InterruptGuard::Received() { return g_received.load(); }

void EndBySignal(int sig)
{
    ::signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
}

int ExitStatusOf(int sig) { return 128 + sig; }

const char* SignalName(int sig)
{
    switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "a signal";
    }
}

}  // namespace morva::cli
