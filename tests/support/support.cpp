/*
 * Helpers for the POSIX suites, built on popen, lstat and fork. The longest path starts at
 * WithoutThreads, which puts the thread limit in front of a body and hands both to AsOrdinaryUser;
 * that forks, drops root's rights in the child and carries the body's codes back through a pipe.
 * Setup that cannot be done comes back as nullopt, a child that failed later as an empty vector.
 * KeyStoreHome changes the environment of the whole process, so nested objects must go away in
 * reverse order of their making.
 */
#include "tests/support/support.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace morva::test {

int Shell(const std::string& command, std::string* out)
{
    std::FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    std::string text;
    char buf[4096];
    std::size_t n;
    // Read to the end even when the caller wants no output: closing the pipe early could end the
    // command by SIGPIPE and change its status.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        text.append(buf, n);
    }
    const int status = ::pclose(p);
    if (out != nullptr) {
        *out = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) {
        // No escape works inside single quotes, so the quote is closed, an escaped one added and a
        // new one opened: it's becomes 'it'\''s'.
        if (c == '\'') {
            q += "'\\''";
        } else {
            q += c;
        }
    }
    return q + "'";
}

void SetEnv(const char* name, const char* value)
{
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

unsigned ModeBits(const path& p)
{
    struct stat st {};
    // The mask drops the file type, so 0100600 gives 0600, and no real result can equal ~0u.
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : ~0u;
}

// std::hash need only agree within one run of a program, so compare entries made by the same
// process and never store them.
std::string FileEntry(const Bytes& content)
{
    return "file of " + std::to_string(content.size()) + " bytes, digest " +
           std::to_string(std::hash<std::string>{}(TextOf(content)));
}

Listing ListTree(const path& root, bool identity)
{
    Listing entries;
    // A folder the tests' user may not read shows without what it holds.
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        // Zeroed, so that an entry whose lstat fails still prints a defined mode and inode, both
        // 0.
        struct stat st {};
        std::string entry;
        if (::lstat(it->path().c_str(), &st) != 0) {
            entry = "gone";
        } else if (S_ISDIR(st.st_mode)) {
            entry = "folder";
        } else if (S_ISFIFO(st.st_mode)) {
            entry = "fifo";
        } else if (S_ISLNK(st.st_mode)) {
            entry = "link to " + std::filesystem::read_symlink(it->path()).string();
        } else if (S_ISREG(st.st_mode) && ::access(it->path().c_str(), R_OK) == 0) {
            entry = FileEntry(ReadAll(it->path()));
        } else if (S_ISREG(st.st_mode)) {
            entry = "unreadable file of " + std::to_string(st.st_size) + " bytes";
        } else {
            entry = "other";
        }
        if (identity) {
            char mode[16];
            // Octal with the file type kept: a regular file of mode 0644 shows as 100644.
            std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode));
            entry += std::string(", mode ") + mode + ", inode " + std::to_string(st.st_ino);
        }
        entries[it->path().lexically_relative(root).string()] = entry;
    }
    return entries;
}

KeyStoreHome::KeyStoreHome(const path& root) : m_root(root)
{
    const char* h = std::getenv("HOME");
    const char* x = std::getenv("XDG_DATA_HOME");
    // A variable set to the empty string differs from an unset one; the flags let the destructor
    // restore either.
    m_hadHome = h != nullptr;
    m_hadXdg = x != nullptr;
    m_oldHome = h ? h : "";
    m_oldXdg = x ? x : "";
    std::filesystem::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
}

KeyStoreHome::~KeyStoreHome()
{
    SetEnv("HOME", m_hadHome ? m_oldHome.c_str() : nullptr);
    SetEnv("XDG_DATA_HOME", m_hadXdg ? m_oldXdg.c_str() : nullptr);
}

void KeyStoreHome::Install(const path& pemFile) const
{
    std::filesystem::create_directories(StoreDir());
    ::chmod(StoreDir().parent_path().c_str(), 0700);
    ::chmod(StoreDir().c_str(), 0700);
    std::filesystem::copy_file(pemFile, KeyFile(),
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(KeyFile().c_str(), 0600);
}

int KeyStoreHome::HoldAsInTheMaking(const std::string& name) const
{
    // Without O_CREAT, so the file must exist already; a write lock needs a descriptor open for
    // writing.
    const int held = ::open((StoreDir() / name).c_str(), O_WRONLY);
    if (held < 0) {
        return -1;
    }
    // Zeroed because l_len 0 reaches to the end of the file and an open file description lock
    // demands l_pid 0.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(held, F_OFD_SETLK, &lock) != 0) {
        ::close(held);
        return -1;
    }
    return held;
}

std::optional<std::vector<DWORD>>
AsOrdinaryUser(const path& tree, const std::function<std::vector<DWORD>()>& body, std::string& why)
{
    constexpr uid_t kNobody = 65534;
    const bool root = ::geteuid() == 0;
    if (root) {
        for (auto it = std::filesystem::recursive_directory_iterator(tree);
             it != std::filesystem::recursive_directory_iterator(); ++it) {
            // lchown changes a link itself, so a link that leads out of the tree does not give its
            // target away.
            if (::lchown(it->path().c_str(), kNobody, kNobody) != 0) {
                why = "cannot give " + tree.string() + " to user nobody";
                return std::nullopt;
            }
        }
        if (::lchown(tree.c_str(), kNobody, kNobody) != 0) {
            why = "cannot give " + tree.string() + " to user nobody";
            return std::nullopt;
        }
    }
    int fds[2];
    if (::pipe(fds) != 0) {
        why = "no pipe to the child";
        return std::nullopt;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // Groups go before the user: once setuid has taken root's rights away, setgroups and
        // setgid would be refused.
        if (root &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            ::_exit(77);
        }
        // Checked after the change of user, since a folder above tree may still bar the way.
        if (::access(tree.c_str(), R_OK | W_OK | X_OK) != 0) {
            ::_exit(78);
        }
        const std::vector<DWORD> codes = body();
        const auto want = static_cast<ssize_t>(codes.size() * sizeof(DWORD));
        ::_exit(::write(fds[1], codes.data(), static_cast<std::size_t>(want)) == want ? 0 : 1);
    }
    ::close(fds[1]);
    std::vector<DWORD> codes;
    DWORD c = 0;
    // Ends when the last write end closes, which is why the parent closed its own first. Reading
    // comes before waitpid, so a child that fills the pipe is not left blocked.
    while (::read(fds[0], &c, sizeof c) == static_cast<ssize_t>(sizeof c)) {
        codes.push_back(c);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        why = "running as root without the right to become user nobody";
        return std::nullopt;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 78) {
        why = "the user cannot reach " + tree.string();
        return std::nullopt;
    }
    // Codes already read are dropped, so a partial report cannot pass for a whole one. The text
    // shows the raw wait status: exit code 1 reads as 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = "the child ended with status " + std::to_string(status);
        codes.clear();
    }
    return codes;
}

DWORD ThreadCount()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            // The label is 8 characters long and stoul skips the blanks after it, so "Threads:", a
            // tab and 3 give 3.
            return static_cast<DWORD>(std::stoul(line.substr(8)));
        }
    }
    return 0;
}

bool RefuseThreads()
{
    // The hard limit falls too, so an ordinary user cannot raise it again; call this in a child
    // that is about to end.
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) {
        return false;
    }
    try {
        std::thread([] {}).join();
        return false;
    } catch (const std::system_error&) {
        return true;
    }
}

std::optional<std::vector<DWORD>>
WithoutThreads(const path& tree, const std::function<std::vector<DWORD>()>& body, std::string& why)
{
    auto codes = AsOrdinaryUser(
        tree,
        [&] {
            // No process or thread more for this user: as nobody, or as the
            // ordinary user the suite runs as. The first code says whether
            // the system refused one.
            std::vector<DWORD> out{RefuseThreads()};
            if (out[0] != 0) {
                const std::vector<DWORD> rest = body();
                out.insert(out.end(), rest.begin(), rest.end());
            }
            return out;
        },
        why);
    // A body's codes {0, 5} arrive as {1, 0, 5} and leave as {0, 5}. An empty vector passes
    // through with the reason that AsOrdinaryUser gave.
    if (codes && !codes->empty()) {
        if ((*codes)[0] == 0) {
            why = "the system gives the user threads whatever its limit";
            return std::nullopt;
        }
        codes->erase(codes->begin());
    }
    return codes;
}

}  // namespace morva::test
