// The runs of encrypt and decrypt: one file into another (either of them may
// be a standard stream, '-'), or many files into a folder, each with the
// lines a user needs and nothing more, and the exit status of it all.
#pragma once

#include "cipher/cipher.h"
#include "cli/options.h"

namespace morva::cli {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Runs what o asks for with password (empty for key-blob mode) and gives the
// exit status. On POSIX a run that SIGINT or SIGTERM stopped does not come
// back: once it has said what it left, the process ends by that signal.
int RunFiles(const Options& o, const WString& password);

}  // namespace morva::cli
