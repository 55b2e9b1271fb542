// Small helpers shared by the POSIX suites: running a shell command, the
// environment, a key store of the tests' own, an ordinary user's rights, and
// listings of folders. Temporary folders are in temp_dir.h, bytes and whole
// files in bytes.h, the openssl command line in openssl.h, the engine's texts
// in engine_texts.h, morva-cli runs in cli.h.
#pragma once

#include "platform/platform.h"
#include "tests/support/bytes.h"
#include "tests/support/temp_dir.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morva::test {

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
    // Holds the store's file name as a run in the middle of making its pair
    // holds its file: open for writing, under an open file description's
    // write lock. The descriptor, for the caller to close; -1 when the file
    // cannot be opened or locked.
    int HoldAsInTheMaking(const std::string& name) const;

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

// The threads of this process, as the system counts them.
DWORD ThreadCount();

// Takes from the calling process's user every further process and thread
// (RLIMIT_NPROC 0), for a child that checks how the layer does without them;
// true when the system then refuses a thread (it does not for root).
bool RefuseThreads();

// Runs body as AsOrdinaryUser does, in a child whose user may make no further
// process or thread (RefuseThreads), and gives back the codes body reports.
// Nothing, with the reason for a skip in why, where no such child can be had:
// no ordinary user to run as, or a system that gives the user threads
// whatever the limit. A child that ends without reporting gives no codes, and
// why says how it ended.
std::optional<std::vector<DWORD>>
WithoutThreads(const path& tree, const std::function<std::vector<DWORD>()>& body, std::string& why);

}  // namespace morva::test
