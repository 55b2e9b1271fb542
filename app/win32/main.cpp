// The desktop program's entry on Windows, which hands over to the application
// object's start-up hook.
#include "app/morva.h"

// The platform's entry of a wide-character GUI program. The program reads no
// command line.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    theApp.InitInstance();
    return 0;
}
