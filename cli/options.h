// morva-cli's command line: the options of a run and their parser, and the
// help.
#pragma once

#include "cli/explain.h"

#include <string>

namespace morva::cli {

struct Options {
    Command command = Command::Encrypt;
    const char* passwordFile = nullptr;
    bool progress = true;
    bool quiet = false;
    std::string source, destination;
};

// Parses the arguments after the command; an empty result is success.
std::string ParseOptions(int argc, char** argv, Options& o);

// The text of --help.
extern const char kUsage[];

}  // namespace morva::cli
