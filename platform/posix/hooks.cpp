// The test points of the layer, in its test variants only.
#include "platform/posix/hooks.h"

#include <atomic>

namespace morva::layer::hooks {
namespace {

std::atomic<const Plug*> g_plug{nullptr};

}  // namespace

void Connect(const Plug* plug) { g_plug.store(plug, std::memory_order_release); }

bool FaultInjected(Op op)
{
    const Plug* plug = g_plug.load(std::memory_order_acquire);
    return plug != nullptr && plug->shouldFail != nullptr && plug->shouldFail(op);
}

void HoldPoint(Op op)
{
    const Plug* plug = g_plug.load(std::memory_order_acquire);
    if (plug != nullptr && plug->holdPoint != nullptr) {
        plug->holdPoint(op);
    }
}

}  // namespace morva::layer::hooks
