#include "tests/hostile/hostile.h"

#include <gtest/gtest.h>

#include <unistd.h>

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
