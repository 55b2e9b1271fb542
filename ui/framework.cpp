// What the application object's role is on every framework: one per process,
// found by the rest of the program as the current one; the start-up steps
// that are the same everywhere.
#include "ui/framework.h"

#include <cassert>

namespace {

CAppObject* g_current = nullptr;

}  // namespace

CAppObject::CAppObject()
{
    assert(g_current == nullptr && "one application object per process");
    g_current = this;
}

CAppObject::~CAppObject()
{
    if (g_current == this) {
        g_current = nullptr;
    }
}

CAppObject* CAppObject::Current() { return g_current; }

void CAppObject::SetRestartManagerSupport(std::uint32_t flags) { m_restartFlags = flags; }

void CAppObject::EnableControlContainer() {}

ShellManager* CreateShellManager() { return nullptr; }
