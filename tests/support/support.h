// Small helpers shared by the test suites: temporary folders, whole-file I/O,
// running the openssl command line, and a key store of the tests' own.
#pragma once

#include "platform/platform.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morva::test {

using Bytes = std::vector<unsigned char>;
using std::filesystem::path;

// A fresh folder under the system's temporary folder, removed with its content
// when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const path& Path() const { return m_path; }
    path operator/(const std::string& name) const { return m_path / name; }

private:
    path m_path;
};

Bytes ReadAll(const path& file);
void WriteAll(const path& file, const Bytes& data);
void WriteAll(const path& file, const std::string& data);
// Deterministic pseudo-random bytes.
Bytes Pattern(std::size_t size, unsigned seed = 1);

// Runs a shell command; returns its exit status (or -1) and, if out is given,
// its standard output.
int Shell(const std::string& command, std::string* out = nullptr);
// Quotes a string for the shell.
std::string Quote(const std::string& s);

// The UTF-16 text of a UTF-8 string literal, for paths and passwords.
std::basic_string<WCHAR> W(const std::string& utf8);
std::string Utf8(const std::basic_string<WCHAR>& text);

// The bytes the password key derivation hashes: the first n bytes of the
// password's UTF-16LE encoding, n being its number of UTF-16 units.
Bytes HashedPasswordBytes(const std::basic_string<WCHAR>& password);

// The RC4 key (hex) that the openssl command line computes as the MD5 of data.
std::string OpensslMd5Hex(const Bytes& data);
// RC4 of data under a hex key, by the openssl command line.
Bytes OpensslRc4(const std::string& keyHex, const Bytes& data);

// Points HOME and XDG_DATA_HOME at folders under root, so that the key store
// is root/data/morva. Restores the old values when it goes away.
class KeyStoreHome {
public:
    explicit KeyStoreHome(const path& root);
    ~KeyStoreHome();
    path StoreDir() const { return m_root / "data" / "morva"; }
    path KeyFile() const { return StoreDir() / "exchange-key.pem"; }
    // Puts a key pair file into the store (creating the folder 0700).
    void Install(const path& pemFile) const;

private:
    path m_root;
    std::string m_oldHome, m_oldXdg;
    bool m_hadHome, m_hadXdg;
};

// Runs body in a child process with an ordinary user's rights, and gives back
// the codes it reports. As root, who opens files past any permission bits, the
// child becomes user nobody, to whom everything under tree is given first.
// Nothing, with the reason in why, where that cannot be done. A child that
// ends without reporting gives no codes, and why says how it ended.
std::optional<std::vector<DWORD>> AsOrdinaryUser(const path& tree, const std::function<std::vector<DWORD>()>& body,
                                                 std::string& why);

// A key pair made once per test program by `openssl genpkey` (cached in the
// temporary folder of the process), PKCS #8 PEM.
const path& SharedKeyPair(int bits);

// A code as the engine's reports print it: lower-case hex, no prefix.
std::string Hex(DWORD code);
// The engine's three-piece error report for message and code.
std::string Report(const std::string& message, DWORD code);

}  // namespace morva::test
