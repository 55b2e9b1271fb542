#include "tests/support/hostile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

extern char** environ;

namespace morva::hostile {

using namespace morva::test;

uid_t UnprivilegedUid() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }
gid_t UnprivilegedGid() { return ::geteuid() == 0 ? 65534 : ::getegid(); }

std::optional<std::string> UnprivilegedPrefix()
{
    if (::geteuid() != 0) {
        return std::string();
    }
    const std::string words = "setpriv --reuid=65534 --regid=65534 --clear-groups --";
    // The build folder must be reachable by that user too: one under a private
    // home cannot be, and the rows that need it are skipped rather than failed.
    if (Shell(words + " " + Quote(MORVA_CLI) + " --version >/dev/null 2>&1") != 0) {
        return std::nullopt;
    }
    return words;
}

const char* const kNoLeakCheck = "env ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\"";

pid_t Start(const std::vector<std::string>& args, const path& err)
{
    std::vector<std::string> all = {MORVA_CLI};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) {
        const bool toErr = fd == 2 && !err.empty();
        posix_spawn_file_actions_addopen(&actions, fd, toErr ? err.c_str() : "/dev/null",
                                         fd == 0 ? O_RDONLY : O_WRONLY | (toErr ? O_CREAT : 0),
                                         0600);
    }
    // A process group of its own, as a job-control shell gives a program: a
    // run the suites stop for a while would otherwise be sent SIGHUP when the
    // group loses its last parent outside it (the shell that started the test
    // command going away).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

std::uintmax_t SizeOf(const path& p)
{
    std::error_code ec;
    const auto n = std::filesystem::file_size(p, ec);
    return ec ? 0 : n;
}

bool WaitUntilGrown(pid_t pid, const path& file, std::uintmax_t bytes)
{
    int status = 0;
    while (SizeOf(file) < bytes) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

std::string Sha256(const path& file)
{
    std::string out;
    if (Shell("openssl dgst -sha256 -r " + Quote(file.string()), &out) != 0 || out.size() < 64) {
        return "openssl dgst failed on " + file.string();
    }
    return out.substr(0, 64);
}

const char* Name(Routine c) { return c == Routine::Encipher ? "encrypt" : "decrypt"; }

void ExpectSourceRefused(const Result& r, Routine c, const std::string& src, DWORD code)
{
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, SourceNotOpenLog(src));
    EXPECT_EQ(r.err, Report(SourceOpenFailure(c), code));
}

void ExpectDestinationRefused(const Result& r, Routine c, const std::string& src, DWORD code)
{
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, SourceOpenLog(c, src));
    EXPECT_EQ(r.err, Report("Error opening destination file!\n", code));
}

std::optional<std::string> PrivateMountShell()
{
    static const std::optional<std::string> shell = []() -> std::optional<std::string> {
        // As root a mount namespace suffices; otherwise a user namespace in
        // which this user is root may mount a tmpfs of its own.
        const std::string words = ::geteuid() == 0 ? "unshare -m sh -c" : "unshare -rm sh -c";
        TempDir probe;
        const std::string script =
            "mount -t tmpfs -o size=64k morva-probe " + Quote(probe.Path().string());
        if (Shell(words + " " + Quote(script) + " 2>/dev/null") != 0) {
            return std::nullopt;
        }
        return words;
    }();
    return shell;
}

}  // namespace morva::hostile
