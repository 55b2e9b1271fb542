/*
 * Gives a test process file systems of its own and, separately, switches the layer to small stream
 * sizes before the tests run if the environment asks for it. The first PrivateMount call moves the
 * process into its own mount namespace; each successful call then mounts on a new temporary folder
 * and records it in g_mounts. UnmountAll goes through that list at exit.
 */
#include "tests/platform/posix/streaming.h"

#include "platform/testing/testing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

namespace morva::test::streaming {
namespace {

namespace fs = std::filesystem;

bool WriteText(const char* file, const std::string& text)
{
    std::ofstream out(file);
    out << text;
    // Closing flushes the buffer, so a write the kernel refuses shows in the state returned below.
    out.close();
    return static_cast<bool>(out);
}

// A mount namespace of the process's own, in which its mounts are private; as
// an ordinary user, inside a user namespace in which the user is root.
bool EnterOwnMountNamespace(std::string& why)
{
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNS) != 0) {
            why = std::string("unshare: ") + std::strerror(errno);
            return false;
        }
    } else {
        // Read before unshare: until the maps are written, the new namespace reports the overflow
        // ids instead.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            why = std::string("unshare of a user namespace: ") + std::strerror(errno);
            return false;
        }
        // Without privilege, the kernel accepts gid_map only after setgroups is denied. User 1000
        // gives the map "0 1000 1": root inside is 1000 outside, for one id.
        if (!WriteText("/proc/self/setgroups", "deny") ||
            !WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            why = "cannot map the user into its namespace";
            return false;
        }
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("cannot make the mounts private: ") + std::strerror(errno);
        return false;
    }
    return true;
}

std::vector<fs::path> g_mounts;

void UnmountAll()
{
    for (const fs::path& m : g_mounts) {
        ::umount2(m.c_str(), MNT_DETACH);
        ::rmdir(m.c_str());
    }
}

// Sets up the files suite's run that MORVA_TEST_FILES asks for.
class Setup : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char* mode = std::getenv("MORVA_TEST_FILES");
        if (mode == nullptr || *mode == 0) {
            return;
        }
        ASSERT_STREQ(mode, "streaming") << "MORVA_TEST_FILES is streaming or unset";
        ASSERT_TRUE(morva::testing::SetStreamSizes(kAfter, kChunk, kSyncEvery));
    }
};

[[maybe_unused]] ::testing::Environment* const g_setup =
    ::testing::AddGlobalTestEnvironment(new Setup);

}  // namespace

fs::path PrivateMount(const char* type, const char* options, std::string& why)
{
    static std::string failure;
    // Runs once, so a failed entry is not retried and later calls report the same reason.
    static const bool entered = [] {
        if (!EnterOwnMountNamespace(failure)) {
            return false;
        }
        // Registered after g_mounts is constructed, so it runs before the list is destroyed.
        std::atexit(UnmountAll);
        return true;
    }();
    if (!entered) {
        why = failure;
        return {};
    }
    // mkdtemp replaces the six X's in place, so name then holds the real path.
    std::string name = (fs::temp_directory_path() / "morva-mount-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) {
        why = "mkdtemp failed";
        return {};
    }
    if (::mount(type, name.c_str(), type, 0, options) != 0) {
        why = std::string("mount: ") + std::strerror(errno);
        ::rmdir(name.c_str());
        return {};
    }
    g_mounts.push_back(name);
    return name;
}

}  // namespace morva::test::streaming
