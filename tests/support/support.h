// Small helpers shared by every test suite: temporary folders, whole-file I/O,
// bytes and their little-endian and hex forms, running a shell command, the
// environment, a key store of the tests' own, an ordinary user's rights, and
// listings of folders. The openssl command line is in openssl.h, the engine's
// texts in engine_texts.h, morva-cli runs in cli.h.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morva::test {

using Bytes = std::vector<unsigned char>;
using WString = std::basic_string<WCHAR>;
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

// The whole file; throws when it cannot be read.
Bytes ReadAll(const path& file);
void WriteAll(const path& file, const Bytes& data);
void WriteAll(const path& file, const std::string& data);
// Deterministic pseudo-random bytes.
Bytes Pattern(std::size_t size, unsigned seed = 1);

Bytes BytesOf(const std::string& text);
std::string TextOf(const Bytes& bytes);
Bytes Concat(Bytes a, const Bytes& b);

// The 32-bit little-endian value at at, and the four bytes of one.
std::uint32_t Le32(const Bytes& b, std::size_t at = 0);
Bytes Le32Bytes(std::uint32_t value);

// A code as the engine's reports print it: lower-case hex, no prefix.
std::string Hex(DWORD code);
// Bytes as two lower-case hex digits each, as the openssl command line takes keys.
std::string HexBytes(const Bytes& bytes);

// The UTF-16 text of a UTF-8 string, for paths and passwords, and back.
WString W(const std::string& utf8);
std::string Utf8(const WString& text);

// Runs a shell command; returns its exit status (or -1) and, if out is given,
// its standard output.
int Shell(const std::string& command, std::string* out = nullptr);
// Quotes a string for the shell.
std::string Quote(const std::string& s);

// Sets an environment variable, or removes it when value is null.
void SetEnv(const char* name, const char* value);

// Mode bits of a file or folder (without following a symbolic link); all
// bits set when there is none.
unsigned ModeBits(const path& p);

// What is under root, each entry by its name relative to root: "folder",
// "fifo", "link to TARGET", "other", or for a regular file its FileEntry.
// FIFOs are never opened. With identity, every entry also carries its mode
// and inode, so that a file replaced by another of the same bytes shows.
using Listing = std::map<std::string, std::string>;
Listing ListTree(const path& root, bool identity = false);
// The entry of a regular file that holds content, in a listing without identity.
std::string FileEntry(const Bytes& content);

// Points HOME and XDG_DATA_HOME at folders under root, so that the key store
// is root/data/morva. Restores the old values when it goes away.
class KeyStoreHome {
public:
    explicit KeyStoreHome(const path& root);
    ~KeyStoreHome();
    KeyStoreHome(const KeyStoreHome&) = delete;
    KeyStoreHome& operator=(const KeyStoreHome&) = delete;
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
std::optional<std::vector<DWORD>>
AsOrdinaryUser(const path& tree, const std::function<std::vector<DWORD>()>& body, std::string& why);

}  // namespace morva::test
