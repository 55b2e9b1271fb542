// Files dropped on the Win32 dialog's path boxes, by WM_DROPFILES messages
// that the test builds itself: an HDROP means something only in the process
// that made it, so this program hosts the dialog (template 102 from the
// program's resources) on its main thread, and a second thread drops and
// reads the boxes as the desktop's drag would.
#include "res/resource.h"
#include "tests/support/bytes.h"
#include "tests/support/temp_dir.h"
#include "ui/morvadlg.h"

#include <gtest/gtest.h>

#include <shlobj.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace morva::test;

namespace {

// An HDROP as the shell makes it: a DROPFILES header, then the wide names,
// each zero-terminated, and one more zero.
HGLOBAL MakeDrop(const std::vector<std::wstring>& names)
{
    std::size_t chars = 1;
    for (const std::wstring& n : names) {
        chars += n.size() + 1;
    }
    HGLOBAL memory = GlobalAlloc(GHND, sizeof(DROPFILES) + chars * sizeof(wchar_t));
    auto* drop = static_cast<DROPFILES*>(GlobalLock(memory));
    drop->pFiles = sizeof(DROPFILES);
    drop->fWide = TRUE;
    auto* at = reinterpret_cast<wchar_t*>(drop + 1);
    for (const std::wstring& n : names) {
        std::memcpy(at, n.c_str(), (n.size() + 1) * sizeof(wchar_t));
        at += n.size() + 1;
    }
    *at = L'\0';
    GlobalUnlock(memory);
    return memory;
}

std::wstring TextOfBox(HWND box)
{
    wchar_t text[4096] = {};
    SendMessageW(box, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(text));
    return text;
}

TEST(Drops, OneFileOnAPathBoxPutsItsPathThereAndAnythingElseChangesNothing)
{
    TempDir dir;
    const path file = dir / "upuszczony.txt";
    const path other = dir / "drugi.txt";
    WriteAll(file, std::string("x"));
    WriteAll(other, std::string("y"));

    CMorvaDlg dlg;
    std::atomic<bool> done{false};
    std::vector<std::string> failures;
    std::thread dropper([&] {
        // The handle is known from the dialog's first message, before its
        // boxes exist and take drops; the platform shows the dialog only
        // once WM_INITDIALOG has made them.
        HWND dialog = nullptr;
        for (int i = 0; i < 300 && dialog == nullptr; ++i) {
            Sleep(20);
            HWND made = dlg.GetSafeHwnd();
            if (made != nullptr && IsWindowVisible(made)) {
                dialog = made;
            }
        }
        if (dialog == nullptr) {
            failures.push_back("the dialog did not show");
            done = true;
            return;
        }
        const auto expect = [&](const char* what, HWND box, const std::wstring& text) {
            const std::wstring got = TextOfBox(box);
            if (got != text) {
                failures.push_back(std::string(what) + ": the box holds '" + Utf8(got) + "'");
            }
        };
        const auto drop = [](HWND box, const std::vector<std::wstring>& names) {
            SendMessageW(box, WM_DROPFILES, reinterpret_cast<WPARAM>(MakeDrop(names)), 0);
        };
        for (int id : {IDC_FIRST_PATH, IDC_SECOND_PATH}) {
            HWND box = GetDlgItem(dialog, id);
            SendMessageW(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"typed"));
            drop(box, {file.wstring(), other.wstring()});
            expect("two files", box, L"typed");
            drop(box, {dir.Path().wstring()});
            expect("a folder", box, L"typed");
            drop(box, {(dir / "missing.txt").wstring()});
            expect("a name of no file", box, L"typed");
            drop(box, {file.wstring()});
            expect("one file", box, file.wstring());
        }
        // The password box takes no drops.
        HWND password = GetDlgItem(dialog, IDC_PASSWORD);
        drop(password, {file.wstring()});
        expect("the password box", password, L"");
        done = true;
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    });
    EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    dropper.join();
    EXPECT_TRUE(done.load());
    for (const std::string& f : failures) {
        ADD_FAILURE() << f;
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&controls);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
