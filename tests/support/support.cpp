#include "tests/support/support.h"

#include "platform/text.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <stdexcept>

namespace morva::test {

TempDir::TempDir()
{
    std::string templ = (std::filesystem::temp_directory_path() / "morva-test-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = templ;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Tests take permissions away; give them back so everything can go.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            ::chmod(it->path().c_str(), 0700);
    }
    ::chmod(m_path.c_str(), 0700);
    std::filesystem::remove_all(m_path, ec);
}

Bytes ReadAll(const path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const path& file, const Bytes& data)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

void WriteAll(const path& file, const std::string& data) { WriteAll(file, Bytes(data.begin(), data.end())); }

Bytes Pattern(std::size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    Bytes b(size);
    for (auto& c : b)
        c = static_cast<unsigned char>(gen());
    return b;
}

int Shell(const std::string& command, std::string* out)
{
    std::FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr)
        return -1;
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    const int status = ::pclose(p);
    if (out != nullptr)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

std::basic_string<WCHAR> W(const std::string& utf8)
{
    std::basic_string<WCHAR> w;
    if (!morva::text::Utf8ToUtf16(utf8, w))
        throw std::runtime_error("invalid UTF-8 in a test");
    return w;
}

std::string Utf8(const std::basic_string<WCHAR>& text)
{
    std::string s;
    if (!morva::text::Utf16ToUtf8(text.c_str(), s))
        throw std::runtime_error("invalid UTF-16 in a test");
    return s;
}

Bytes HashedPasswordBytes(const std::basic_string<WCHAR>& password)
{
    Bytes le;
    for (WCHAR c : password) {
        le.push_back(static_cast<unsigned char>(c & 0xFF));
        le.push_back(static_cast<unsigned char>(c >> 8));
    }
    le.resize(password.size());
    return le;
}

std::string OpensslMd5Hex(const Bytes& data)
{
    TempDir dir;
    WriteAll(dir / "in", data);
    std::string out;
    if (Shell("openssl dgst -md5 -r " + Quote((dir / "in").string()), &out) != 0 || out.size() < 32)
        throw std::runtime_error("openssl dgst failed");
    return out.substr(0, 32);
}

Bytes OpensslRc4(const std::string& keyHex, const Bytes& data)
{
    TempDir dir;
    WriteAll(dir / "in", data);
    const std::string cmd = "openssl enc -rc4 -K " + keyHex +
                            " -nosalt -provider legacy -provider default -in " +
                            Quote((dir / "in").string()) + " -out " + Quote((dir / "out").string());
    if (Shell(cmd) != 0)
        throw std::runtime_error("openssl enc failed");
    return ReadAll(dir / "out");
}

namespace {
void SetOrUnset(const char* name, bool had, const std::string& value)
{
    if (had)
        ::setenv(name, value.c_str(), 1);
    else
        ::unsetenv(name);
}
}  // namespace

KeyStoreHome::KeyStoreHome(const path& root) : m_root(root)
{
    const char* h = std::getenv("HOME");
    const char* x = std::getenv("XDG_DATA_HOME");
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
    SetOrUnset("HOME", m_hadHome, m_oldHome);
    SetOrUnset("XDG_DATA_HOME", m_hadXdg, m_oldXdg);
}

void KeyStoreHome::Install(const path& pemFile) const
{
    std::filesystem::create_directories(StoreDir());
    ::chmod(StoreDir().parent_path().c_str(), 0700);
    ::chmod(StoreDir().c_str(), 0700);
    std::filesystem::copy_file(pemFile, KeyFile(), std::filesystem::copy_options::overwrite_existing);
    ::chmod(KeyFile().c_str(), 0600);
}

std::optional<std::vector<DWORD>> AsOrdinaryUser(const path& tree, const std::function<std::vector<DWORD>()>& body,
                                                 std::string& why)
{
    constexpr uid_t kNobody = 65534;
    const bool root = ::geteuid() == 0;
    if (root) {
        for (auto it = std::filesystem::recursive_directory_iterator(tree);
             it != std::filesystem::recursive_directory_iterator(); ++it) {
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
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(77);
        if (::access(tree.c_str(), R_OK | W_OK | X_OK) != 0)
            ::_exit(78);
        const std::vector<DWORD> codes = body();
        const auto want = static_cast<ssize_t>(codes.size() * sizeof(DWORD));
        ::_exit(::write(fds[1], codes.data(), static_cast<std::size_t>(want)) == want ? 0 : 1);
    }
    ::close(fds[1]);
    std::vector<DWORD> codes;
    DWORD c = 0;
    while (::read(fds[0], &c, sizeof c) == static_cast<ssize_t>(sizeof c))
        codes.push_back(c);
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
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        why = "the child ended with status " + std::to_string(status);
        codes.clear();
    }
    return codes;
}

const path& SharedKeyPair(int bits)
{
    static std::map<int, path> made;
    static TempDir dir;  // removed at exit
    auto it = made.find(bits);
    if (it != made.end())
        return it->second;
    const path file = dir / ("pair-" + std::to_string(bits) + ".pem");
    const std::string cmd = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" +
                            std::to_string(bits) + " -out " + Quote(file.string()) + " 2>/dev/null";
    if (Shell(cmd) != 0)
        throw std::runtime_error("openssl genpkey failed");
    return made.emplace(bits, file).first->second;
}

std::string Hex(DWORD code)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%x", code);
    return buf;
}

std::string Report(const std::string& message, DWORD code)
{
    return "An error occurred in the program. \n" + message + "\nError number " + Hex(code) + ".\n";
}

}  // namespace morva::test
