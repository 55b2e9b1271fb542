// morva-cli.exe's handler of the console's keys, called as the platform calls
// it: Ctrl-Break, which no terminal under Wine types, cancels the run's watch
// as Ctrl-C does (console.sh types Ctrl-C); the console's other events stay
// the platform's; and a second key ends the process at once with the status
// that Ctrl-C gives.
#include "cli/interrupt.h"
#include "platform/run_watch.h"

#include <gtest/gtest.h>

#include <string>

using namespace morva::cli;

namespace {

TEST(ConsoleKeys, CtrlBreakCancelsTheRunAndOtherEventsStayThePlatforms)
{
    morva::platform::RunWatch watch;
    {
        InterruptGuard guard(&watch);
        EXPECT_FALSE(InterruptGuard::OnConsoleEvent(CTRL_CLOSE_EVENT));
        EXPECT_FALSE(InterruptGuard::OnConsoleEvent(CTRL_LOGOFF_EVENT));
        EXPECT_FALSE(watch.Cancelled());
        EXPECT_EQ(InterruptGuard::Received(), 0);
        EXPECT_TRUE(InterruptGuard::OnConsoleEvent(CTRL_BREAK_EVENT));
        EXPECT_TRUE(watch.Cancelled());
    }
    EXPECT_EQ(InterruptGuard::Received(), SIGBREAK);
    EXPECT_STREQ(SignalName(SIGBREAK), "Ctrl-Break");
    EXPECT_STREQ(SignalName(SIGINT), "Ctrl-C");
    EXPECT_EQ(ExitStatusOf(SIGBREAK), 130);
    EXPECT_EQ(ExitStatusOf(SIGINT), 130);
}

// This program, started again with --second-key, takes two keys in a run.
int SecondKey()
{
    morva::platform::RunWatch watch;
    InterruptGuard guard(&watch);
    InterruptGuard::OnConsoleEvent(CTRL_C_EVENT);
    InterruptGuard::OnConsoleEvent(CTRL_BREAK_EVENT);
    return 0;  // not reached
}

TEST(ConsoleKeys, ASecondKeyEndsTheProcessAtOnceWithTheStatusOfCtrlC)
{
    wchar_t self[MAX_PATH];
    ASSERT_NE(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --second-key";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &si, &child));
    ASSERT_EQ(WaitForSingleObject(child.hProcess, 30000), WAIT_OBJECT_0);
    DWORD status = 0;
    EXPECT_TRUE(GetExitCodeProcess(child.hProcess, &status));
    EXPECT_EQ(status, 130u);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 2 && std::wstring(argv[1]) == L"--second-key") {
        return SecondKey();
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
