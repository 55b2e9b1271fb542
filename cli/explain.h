// morva-cli's one line after a failed run: what failed, in words, and where it
// can tell, what to do. The engine's reports stay as they are; this line
// comes after them and reads what they say.
//
// The words come from a table (explain.cpp) keyed by the code, the step of
// the run that failed and the run's mode; a new explanation is a new row.
#pragma once

#include "platform/platform.h"

#include <span>
#include <string>

namespace morva::cli {

// The steps of a run, as the engine's report texts name them.
enum class Step {
    SourceOpen,
    DestinationOpen,
    KeyStore,      // the provider could not be acquired
    KeyPairMake,   // a first key-blob run could not make the pair
    KeyPairRead,   // the pair is there but cannot be used
    HeaderRead,    // the key-blob header of a file being decrypted
    HeaderLength,  // its stated length cannot be served
    Import,        // its key blob is not one the pair can unwrap
    Read,
    Write,
    Memory,
    Provider,  // any other call of the cryptographic provider
};

// A failure as the engine reported it.
struct Failure {
    std::string message;  // UTF-8, as the engine wrote it, with its own ending
    DWORD code = 0;
};

struct RunContext {
    bool passwordMode = false;
    std::string source;       // as given on the command line
    std::string destination;  // as given on the command line
    int signal = 0;           // the signal that stopped the run, or 0
    // What the key store said of a store it would not trust (the file or
    // folder and the fix), or empty; it replaces the general rule's words.
    std::string storeRefusal;
};

// Reads the message and the code out of one of the engine's reports; false
// when text is not a report.
bool ParseReport(const std::string& text, Failure& failure);

// A message of the engine's reports and the step it names.
struct ReportStep {
    const char* message;
    Step step;
};
// The table of them, one row for every message the engine has.
std::span<const ReportStep> ReportSteps();

// The step that message names; Step::Provider for one the table lacks.
Step StepOf(const std::string& message);

// "morva-cli: <what failed>: <why>[; <hint>]\n".
std::string Explain(const Failure& failure, const RunContext& context);

// A path as morva-cli's own lines show it: in single quotes, with control
// characters shown as '?' so that a name cannot drive the terminal, and each
// byte of a name that is not UTF-8 as \xe9, readable on a UTF-8 terminal.
std::string Shown(const std::string& path);

// A SOURCE or DESTINATION as morva-cli's lines name it: as Shown, but '-' as
// "standard input" or "standard output".
std::string ShownFile(const std::string& name, bool destination);

// text with its control characters shown as '?', and stray bytes as \xe9, for
// the same reasons.
std::string Printable(const std::string& text);

}  // namespace morva::cli
