// Ids of Morva's resources and of the main dialog's controls. Plain macros,
// because the Windows resource compiler reads this file too.
#pragma once

#define IDD_MORVA_DIALOG 102
#define IDI_APP 128

#define IDC_FIRST_PATH 1000
#define IDC_SECOND_PATH 1001
#define IDC_PASSWORD 1002
#define IDC_LOAD_FIRST 1003
#define IDC_LOAD_SECOND 1004
#define IDC_ENCRYPT 1005
#define IDC_LOG 1006
#define IDC_ERRORS 1007
#define IDC_DECRYPT 1009

#ifndef IDOK
#define IDOK 1
#endif
#ifndef IDCANCEL
#define IDCANCEL 2
#endif
