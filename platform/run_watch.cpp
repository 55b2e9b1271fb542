/*
 * Keeps the thread's current watch in a thread-local pointer; each watch saves the one before it
 * and restores it, so nested watches must end in reverse order.
 */
#include "platform/run_watch.h"

namespace morva::platform {
namespace {

thread_local RunWatch* t_watch = nullptr;

}  // namespace

RunWatch::RunWatch() : m_previous(t_watch) { t_watch = this; }

RunWatch::~RunWatch() { t_watch = m_previous; }

RunWatch* RunWatch::OfThisThread() { return t_watch; }

void RunWatch::NoteOpenedForReading(HANDLE file, std::int64_t size)
{
    if (m_source != nullptr) {
        return;
    }
    m_source = file;
    m_size.store(size, std::memory_order_relaxed);
}

}  // namespace morva::platform
