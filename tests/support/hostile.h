// What the hostile-input suites need beyond running morva-cli (cli.h): an
// ordinary user's rights where the suites run as root, and private mounts for
// file systems that are read-only or full.
#pragma once

#include "tests/support/cli.h"
#include "tests/support/engine_texts.h"
#include "tests/support/openssl.h"
#include "tests/support/support.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morva::hostile {

// Words that run a command with an ordinary user's rights: none when the suite
// is not root; as root, setpriv to nobody, since root reads and writes past
// any permission bits. Nothing when that cannot be done, or when that user
// cannot run morva-cli where it was built.
std::optional<std::string> UnprivilegedPrefix();
// The user and group those words run as.
uid_t UnprivilegedUid();
gid_t UnprivilegedGid();

// Starts morva-cli with args, its standard streams on /dev/null, or its
// standard error on the file err where one is named; its process id, or -1.
pid_t Start(const std::vector<std::string>& args, const morva::test::path& err = {});
// The size of a file, 0 when there is none.
std::uintmax_t SizeOf(const morva::test::path& p);
// Waits until file has grown to at least bytes: true then, false when the
// run pid ended first (it is then reaped).
bool WaitUntilGrown(pid_t pid, const morva::test::path& file, std::uintmax_t bytes);

// The SHA-256 of a file in hex, by the openssl command line.
std::string Sha256(const morva::test::path& file);

// The morva-cli command that runs a routine.
const char* Name(morva::test::Routine c);

// What a run prints when its source cannot be opened.
void ExpectSourceRefused(const morva::test::Result& r, morva::test::Routine c,
                         const std::string& src, DWORD code);
// What a run prints when its destination cannot be opened.
void ExpectDestinationRefused(const morva::test::Result& r, morva::test::Routine c,
                              const std::string& src, DWORD code);

// Words before morva-cli for a run under a tracer, where the leak checker of
// the sanitizer builds cannot work; it stays off for that run alone, and the
// other runs still check for leaks.
extern const char* const kNoLeakCheck;

// Words that run a shell script (given as the next word) in a private mount
// namespace where it may mount a tmpfs; nothing when the system allows none.
std::optional<std::string> PrivateMountShell();

}  // namespace morva::hostile
