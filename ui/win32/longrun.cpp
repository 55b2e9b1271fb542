// A long run on the platform's own windows: the routine works on the window's
// thread, as a plain modal program's does.
#include "ui/framework.h"

void CLongRun::Run(const WString&, const std::function<void()>& routine) { routine(); }
