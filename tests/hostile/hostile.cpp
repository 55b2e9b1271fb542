#include "tests/hostile/hostile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace morva::hostile {

using namespace morva::test;

namespace {
std::string ReadText(const path& file)
{
    std::error_code ec;
    if (!std::filesystem::exists(file, ec))
        return "";
    const Bytes b = ReadAll(file);
    return std::string(b.begin(), b.end());
}
}  // namespace

CliRunner::CliRunner(const path& io) : m_io(io) { std::filesystem::create_directories(io); }

std::string CliRunner::Line(const std::string& tag, const std::string& args, const RunOptions& o) const
{
    WriteAll(m_io / (tag + ".in"), o.input);
    const auto f = [&](const char* ext) { return Quote((m_io / (tag + ext)).string()); };
    const std::string cd = o.cwd.empty() ? "" : "cd " + Quote(o.cwd) + " && ";
    return cd + "timeout -s KILL " + std::to_string(o.seconds) + " " + o.prefix + " " + Quote(MORVA_CLI) +
           " " + args + " <" + f(".in") + " >" + f(".out") + " 2>" + f(".err") + "; echo $? >" +
           f(".status");
}

Result CliRunner::Read(const std::string& tag) const
{
    Result r;
    const std::string status = ReadText(m_io / (tag + ".status"));
    r.status = status.empty() ? -2 : std::atoi(status.c_str());
    if (r.status >= 128)
        r.status = -1;  // killed: by the time limit or otherwise
    r.out = ReadText(m_io / (tag + ".out"));
    r.err = ReadText(m_io / (tag + ".err"));
    return r;
}

Result CliRunner::Run(const std::string& args, const RunOptions& o) const
{
    Shell(Line("run", args, o));
    return Read("run");
}


std::string EncryptPasswordLog(const std::string& src, const std::string& dst)
{
    return "The source plaintext file, " + src + ", is open. \nThe destination file, " + dst +
           ", is open. \nA cryptographic provider has been acquired. \nA hash object has been "
           "created. \nThe password has been added to the hash. \nAn encryption key is derived "
           "from the password hash. \nMemory has been allocated for the buffer. \n";
}

std::string EncryptKeyBlobLog(const std::string& src, const std::string& dst, bool retrieved,
                              int blobLength)
{
    return "The source plaintext file, " + src + ", is open. \nThe destination file, " + dst +
           ", is open. \nA cryptographic provider has been acquired. \nA session key has been "
           "created. \n" +
           std::string(retrieved ? "The user public key has been retrieved. \n" : "") + "The key BLOB is " +
           std::to_string(blobLength) +
           " bytes long. \nMemory is allocated for the key BLOB. \nThe key has been exported. \nA "
           "file header has been written. \nThe key BLOB has been written to the file. \nMemory "
           "has been allocated for the buffer. \n";
}

std::string DecryptLog(const std::string& src, const std::string& dst)
{
    return "The source encrypted file, " + src + ", is open. \nThe destination file, " + dst +
           ", is open. \nA cryptographic provider has been acquired. \n";
}

std::uint32_t Le32(const Bytes& b, std::size_t at)
{
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

uid_t UnprivilegedUid() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }
gid_t UnprivilegedGid() { return ::geteuid() == 0 ? 65534 : ::getegid(); }

std::optional<std::string> UnprivilegedPrefix()
{
    if (::geteuid() != 0)
        return std::string();
    const std::string words = "setpriv --reuid=65534 --regid=65534 --clear-groups --";
    // The build folder must be reachable by that user too: one under a private
    // home cannot be, and the rows that need it are skipped rather than failed.
    if (Shell(words + " " + Quote(MORVA_CLI) + " --version >/dev/null 2>&1") != 0)
        return std::nullopt;
    return words;
}

std::optional<std::string> PrivateMountShell()
{
    static const std::optional<std::string> shell = []() -> std::optional<std::string> {
        // As root a mount namespace suffices; otherwise a user namespace in
        // which this user is root may mount a tmpfs of its own.
        const std::string words = ::geteuid() == 0 ? "unshare -m sh -c" : "unshare -rm sh -c";
        TempDir probe;
        const std::string script = "mount -t tmpfs -o size=64k morva-probe " + Quote(probe.Path().string());
        if (Shell(words + " " + Quote(script) + " 2>/dev/null") != 0)
            return std::nullopt;
        return words;
    }();
    return shell;
}

unsigned Mode(const path& p)
{
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0)
        return 0xFFFFFFFFu;
    return st.st_mode & 07777;
}

}  // namespace morva::hostile
