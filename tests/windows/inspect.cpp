// Looks into Morva.exe's windows from outside, as a user's eyes would, for
// the dialog suite: run under Wine in the same prefix as the program.
//
//   inspect wait TITLE              waits until the main dialog TITLE exists
//   inspect controls TITLE          its controls in template order: ID CLASS "CAPTION"
//   inspect tab-order TITLE         the ids the Tab key visits, from the first
//   inspect focus TITLE             the id of the control that has the focus
//   inspect text TITLE ID           the text of control ID
//   inspect set TITLE ID TEXT       replaces the text of control ID
//   inspect rect TITLE ID           "X Y WIDTH HEIGHT" of control ID in the dialog
//   inspect boxes TITLE             the message boxes of its process: owner, title, text
//   inspect enabled TITLE [ID]      1 when the dialog (or its control ID) takes
//                                   input, else 0
//   inspect module TITLE NAME       the path of DLL NAME in the dialog's process
//   inspect items TITLE BOX ID      the items of combo box ID in the window BOX
//                                   that the dialog owns, one a line
//   inspect owned-text TITLE BOX ID the text of control ID in that window
//   inspect owned-click TITLE BOX ID posts the click of button ID of the window
//                                   BOX that the dialog owns
//   inspect box-buttons TITLE       the buttons of the message box that the
//                                   dialog owns: ID "CAPTION", and "default ID",
//                                   the one drawn as the default
//   inspect exclusive - PATH        "free" when the file opens with no sharing
//                                   at all (nothing else holds it), else the
//                                   platform's code
//   inspect post-click TITLE ID     posts the click of button ID to the dialog,
//                                   without waiting for its handler
//   inspect probe TITLE ID SECONDS  sends the dialog WM_NULL, as the desktop
//                                   does to tell a window that does not answer,
//                                   every 50 ms until control ID holds text or
//                                   SECONDS have passed, and prints
//                                   "probes=N unanswered=N longest_ms=N": the
//                                   probes sent, those not answered within
//                                   250 ms, and the longest time from a probe
//                                   to the next answer
//
// Texts are written as UTF-8 with line feeds as \n. Exit status 0; 3 when
// the dialog or the control is not there; 2 for a usage error.
#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string Utf8(const std::wstring& w)
{
    if (w.empty()) {
        return {};
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                        nullptr);
    return s;
}

std::string Escaped(const std::wstring& w)
{
    std::string out;
    for (char c : Utf8(w)) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

// WM_GETTEXT, which the platform carries across processes; GetWindowTextW
// would give only a stored caption.
std::wstring Text(HWND h)
{
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(h, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) {
        return L"<no answer>";
    }
    std::wstring text(length + 1, L'\0');
    DWORD_PTR got = 0;
    SendMessageTimeoutW(h, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()),
                        SMTO_ABORTIFHUNG, 5000, &got);
    text.resize(got);
    return text;
}

std::wstring ClassOf(HWND h)
{
    wchar_t name[128] = {};
    GetClassNameW(h, name, 128);
    return name;
}

struct DialogSearch {
    const wchar_t* title;
    HWND found;
};

// The caption the platform keeps for a top-level window: found without a
// message to its thread, so also while that thread is busy.
std::wstring Caption(HWND h)
{
    wchar_t caption[256] = {};
    GetWindowTextW(h, caption, 256);
    return caption;
}

BOOL CALLBACK MatchDialog(HWND h, LPARAM p)
{
    auto* s = reinterpret_cast<DialogSearch*>(p);
    if (ClassOf(h) == L"#32770" && Caption(h) == s->title && GetDlgItem(h, 1005) != nullptr) {
        s->found = h;
        return FALSE;
    }
    return TRUE;
}

// The main dialog: a top-level dialog window with this title that holds the
// encrypt button, so that an owned message box of the same title is not it.
HWND FindDialog(const wchar_t* title)
{
    DialogSearch search{title, nullptr};
    EnumWindows(&MatchDialog, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

struct OwnedSearch {
    HWND owner;
    const wchar_t* title;
    HWND found;
};

BOOL CALLBACK MatchOwned(HWND h, LPARAM p)
{
    auto* s = reinterpret_cast<OwnedSearch*>(p);
    if (GetWindow(h, GW_OWNER) == s->owner && IsWindowVisible(h) && Text(h) == s->title) {
        s->found = h;
        return FALSE;
    }
    return TRUE;
}

// A message box that the dialog owns.
BOOL CALLBACK MatchOwnedBox(HWND h, LPARAM p)
{
    auto* s = reinterpret_cast<OwnedSearch*>(p);
    if (GetWindow(h, GW_OWNER) == s->owner && IsWindowVisible(h) && ClassOf(h) == L"#32770" &&
        GetDlgItem(h, 0xFFFF) != nullptr) {
        s->found = h;
        return FALSE;
    }
    return TRUE;
}

struct BoxSearch {
    HWND dialog;
    DWORD process;
};

BOOL CALLBACK PrintBox(HWND h, LPARAM p)
{
    auto* s = reinterpret_cast<BoxSearch*>(p);
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    if (h == s->dialog || pid != s->process || !IsWindowVisible(h) || ClassOf(h) != L"#32770") {
        return TRUE;
    }
    HWND owner = GetWindow(h, GW_OWNER);
    // The text of a message box is its static control 0xFFFF.
    HWND text = GetDlgItem(h, 0xFFFF);
    std::printf("owner=%s title=\"%s\" text=\"%s\"\n",
                owner == s->dialog ? "dialog"
                : owner == nullptr ? "none"
                                   : "other",
                Escaped(Text(h)).c_str(), text != nullptr ? Escaped(Text(text)).c_str() : "");
    return TRUE;
}

std::vector<HWND> Children(HWND dialog)
{
    std::vector<HWND> children;
    for (HWND h = GetWindow(dialog, GW_CHILD); h != nullptr; h = GetWindow(h, GW_HWNDNEXT)) {
        children.push_back(h);
    }
    return children;
}

// The text of h, or nullopt when its thread does not answer within timeoutMs.
std::optional<std::wstring> TextWithin(HWND h, UINT timeoutMs)
{
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(h, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, timeoutMs, &length)) {
        return std::nullopt;
    }
    std::wstring text(length + 1, L'\0');
    DWORD_PTR got = 0;
    if (!SendMessageTimeoutW(h, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()),
                             SMTO_NORMAL, timeoutMs, &got)) {
        return std::nullopt;
    }
    text.resize(got);
    return text;
}

int Probe(HWND dialog, HWND until, double seconds)
{
    constexpr UINT kTimeoutMs = 250;
    const ULONGLONG start = GetTickCount64();
    const auto limit = static_cast<ULONGLONG>(seconds * 1000);
    int probes = 0;
    int unanswered = 0;
    ULONGLONG longest = 0;
    ULONGLONG waitingSince = 0;  // when the oldest probe not answered yet was sent; 0: none
    bool done = false;
    while (!done && GetTickCount64() - start < limit && IsWindow(dialog)) {
        const ULONGLONG sent = GetTickCount64();
        DWORD_PTR ignored = 0;
        const bool answered =
            SendMessageTimeoutW(dialog, WM_NULL, 0, 0, SMTO_NORMAL, kTimeoutMs, &ignored) != 0;
        const ULONGLONG now = GetTickCount64();
        ++probes;
        if (waitingSince == 0) {
            waitingSince = sent;
        }
        if (answered) {
            longest = std::max(longest, now - waitingSince);
            waitingSince = 0;
            const std::optional<std::wstring> text = TextWithin(until, kTimeoutMs);
            done = text && !text->empty();
        } else {
            ++unanswered;
        }
        Sleep(50);
    }
    if (waitingSince != 0) {
        longest = std::max(longest, GetTickCount64() - waitingSince);
    }
    std::printf("probes=%d unanswered=%d longest_ms=%llu\n", probes, unanswered, longest);
    return done ? 0 : 3;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: inspect wait|controls|tab-order|focus|text|set|rect|boxes|"
                 "enabled|module|items|owned-text|post-click|probe TITLE [ID|NAME [TEXT]]\n");
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3) {
        return Usage();
    }
    const std::wstring command = argv[1];
    if (command == L"exclusive" && argc == 4) {
        HANDLE h = CreateFileW(argv[3], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            std::printf("%lu\n", GetLastError());
            return 0;
        }
        CloseHandle(h);
        std::printf("free\n");
        return 0;
    }
    HWND dialog = FindDialog(argv[2]);
    if (command == L"wait") {
        for (int i = 0; i < 300 && dialog == nullptr; ++i) {
            Sleep(100);
            dialog = FindDialog(argv[2]);
        }
        return dialog != nullptr ? 0 : 3;
    }
    if (dialog == nullptr) {
        std::printf("no dialog \"%s\"\n", Utf8(argv[2]).c_str());
        return 3;
    }
    DWORD process = 0;
    const DWORD thread = GetWindowThreadProcessId(dialog, &process);

    if (command == L"controls") {
        // The platform creates the controls in template order; the child
        // list keeps that order.
        for (HWND h : Children(dialog)) {
            wchar_t caption[256] = {};
            GetWindowTextW(h, caption, 256);
            std::printf("%d %s \"%s\"\n", GetDlgCtrlID(h), Utf8(ClassOf(h)).c_str(),
                        Escaped(caption).c_str());
        }
        return 0;
    }
    if (command == L"tab-order") {
        const std::vector<HWND> children = Children(dialog);
        HWND first = nullptr;
        for (HWND h : children) {
            if ((GetWindowLongW(h, GWL_STYLE) & WS_TABSTOP) != 0) {
                first = h;
                break;
            }
        }
        HWND h = first;
        for (std::size_t i = 0; h != nullptr && i <= children.size(); ++i) {
            std::printf("%s%d", i == 0 ? "" : " ", GetDlgCtrlID(h));
            h = GetNextDlgTabItem(dialog, h, FALSE);
            if (h == first) {
                break;
            }
        }
        std::printf("\n");
        return 0;
    }
    if (command == L"focus") {
        GUITHREADINFO info{};
        info.cbSize = sizeof info;
        if (!GetGUIThreadInfo(thread, &info) || info.hwndFocus == nullptr) {
            std::printf("none\n");
        } else {
            std::printf("%d\n", GetDlgCtrlID(info.hwndFocus));
        }
        return 0;
    }
    if (command == L"enabled") {
        HWND h = argc == 4 ? GetDlgItem(dialog, _wtoi(argv[3])) : dialog;
        std::printf("%d\n", h != nullptr && IsWindowEnabled(h) ? 1 : 0);
        return 0;
    }
    if (command == L"box-buttons") {
        OwnedSearch search{dialog, nullptr, nullptr};
        EnumWindows(&MatchOwnedBox, reinterpret_cast<LPARAM>(&search));
        if (search.found == nullptr) {
            return 3;
        }
        for (HWND h : Children(search.found)) {
            if (ClassOf(h) == L"Button") {
                std::printf("%d \"%s\"\n", GetDlgCtrlID(h), Escaped(Text(h)).c_str());
            }
        }
        // The default button, as the user sees it: the one drawn as default.
        int defaultId = 0;
        for (HWND h : Children(search.found)) {
            if (ClassOf(h) == L"Button" &&
                (GetWindowLongW(h, GWL_STYLE) & 0xF) == BS_DEFPUSHBUTTON) {
                defaultId = GetDlgCtrlID(h);
            }
        }
        std::printf("default %d\n", defaultId);
        return 0;
    }
    if (command == L"boxes") {
        BoxSearch search{dialog, process};
        EnumWindows(&PrintBox, reinterpret_cast<LPARAM>(&search));
        return 0;
    }
    if (command == L"module" && argc == 4) {
        HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, process);
        if (h == nullptr) {
            return 3;
        }
        HMODULE modules[512];
        DWORD bytes = 0;
        int status = 3;
        if (EnumProcessModules(h, modules, sizeof modules, &bytes)) {
            for (DWORD i = 0; i < bytes / sizeof(HMODULE); ++i) {
                wchar_t name[MAX_PATH] = {};
                wchar_t file[MAX_PATH] = {};
                GetModuleBaseNameW(h, modules[i], name, MAX_PATH);
                if (_wcsicmp(name, argv[3]) == 0 &&
                    GetModuleFileNameExW(h, modules[i], file, MAX_PATH) != 0) {
                    std::printf("%s\n", Utf8(file).c_str());
                    status = 0;
                }
            }
        }
        CloseHandle(h);
        return status;
    }
    if ((command == L"items" || command == L"owned-text" || command == L"owned-click") &&
        argc == 5) {
        OwnedSearch search{dialog, argv[3], nullptr};
        EnumWindows(&MatchOwned, reinterpret_cast<LPARAM>(&search));
        HWND combo = search.found != nullptr ? GetDlgItem(search.found, _wtoi(argv[4])) : nullptr;
        if (combo == nullptr) {
            return 3;
        }
        if (command == L"owned-click") {
            PostMessageW(combo, BM_CLICK, 0, 0);
            return 0;
        }
        if (command == L"owned-text") {
            std::printf("%s\n", Escaped(Text(combo)).c_str());
            return 0;
        }
        DWORD_PTR count = 0;
        SendMessageTimeoutW(combo, CB_GETCOUNT, 0, 0, SMTO_ABORTIFHUNG, 5000, &count);
        for (DWORD_PTR i = 0; i < count; ++i) {
            DWORD_PTR length = 0;
            SendMessageTimeoutW(combo, CB_GETLBTEXTLEN, i, 0, SMTO_ABORTIFHUNG, 5000, &length);
            std::wstring item(length + 1, L'\0');
            DWORD_PTR got = 0;
            SendMessageTimeoutW(combo, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(item.data()),
                                SMTO_ABORTIFHUNG, 5000, &got);
            item.resize(length);
            std::printf("%s\n", Escaped(item).c_str());
        }
        return 0;
    }
    if (argc < 4) {
        return Usage();
    }
    HWND control = GetDlgItem(dialog, _wtoi(argv[3]));
    if (control == nullptr) {
        std::printf("no control %s\n", Utf8(argv[3]).c_str());
        return 3;
    }
    if (command == L"post-click") {
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(control), BN_CLICKED),
                     reinterpret_cast<LPARAM>(control));
        return 0;
    }
    if (command == L"probe" && argc == 5) {
        return Probe(dialog, control, _wtof(argv[4]));
    }
    if (command == L"text") {
        std::printf("%s\n", Escaped(Text(control)).c_str());
        return 0;
    }
    if (command == L"set" && argc == 5) {
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[4]),
                            SMTO_ABORTIFHUNG, 5000, &ignored);
        return 0;
    }
    if (command == L"rect") {
        RECT r;
        GetWindowRect(control, &r);
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
        std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left, r.bottom - r.top);
        return 0;
    }
    return Usage();
}
