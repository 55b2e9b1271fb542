// CMorvaApp, the desktop program's application object.
#pragma once

#include "ui/framework.h"

class CMorvaApp : public CAppObject {
public:
    CMorvaApp();
    ~CMorvaApp() override;

    // Runs the main dialog until it closes; always false, so the program ends
    // then.
    bool InitInstance() override;
};

extern CMorvaApp theApp;
