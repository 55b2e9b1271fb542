#include "cli/explain.h"

#include "cli/file_facts.h"
#include "cli/interrupt.h"
#include "platform/text.h"
#ifndef _WIN32
#include "platform/key_store_location.h"
#include "platform/key_store_refusal.h"
#endif

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace morva::cli {
namespace {

constexpr std::string_view kReportHead = "An error occurred in the program. \n";
constexpr std::string_view kCodeLine = "Error number ";

constexpr unsigned Bit(Step s) { return 1u << static_cast<unsigned>(s); }
constexpr unsigned kOpens = Bit(Step::SourceOpen) | Bit(Step::DestinationOpen);
constexpr unsigned kPasswordMode = 1;
constexpr unsigned kKeyBlobMode = 2;
constexpr unsigned kAnyMode = kPasswordMode | kKeyBlobMode;

// A code of the tables. The platform's own headers give the provider's codes
// as signed HRESULTs, the POSIX layer's as DWORDs; the engine reports both as
// the DWORD they are.
struct Code {
    template <class T>
    constexpr Code(T value) : value(static_cast<DWORD>(value))
    {}
    DWORD value;
};

// What a step of the run is called in the line. {source}, {destination},
// {store} and {pair} stand for the names.
const char* WhatFailed(Step step)
{
    switch (step) {
    case Step::SourceOpen: return "cannot open the source {source}";
    case Step::DestinationOpen: return "cannot open the destination {destination} for writing";
#ifdef _WIN32
    case Step::KeyStore: return "cannot open {store}";
    case Step::KeyPairRead: return "cannot use your key pair in {store}";
#else
    case Step::KeyStore: return "cannot open your key store {store}";
    case Step::KeyPairRead: return "cannot use your key pair {pair}";
#endif
    case Step::KeyPairMake: return "cannot make your key pair in {store}";
    case Step::HeaderRead: return "cannot read the key-blob header of {source}";
    case Step::HeaderLength:
    case Step::Import: return "cannot decrypt {source} without a password";
    case Step::Read: return "cannot read the source {source}";
    case Step::Write: return "cannot write the destination {destination}";
    case Step::Memory: return "the run ran out of memory";
    case Step::Provider: return "the cryptographic provider failed";
    }
    return "the run failed";
}

// The words of each code wherever it comes, in the shell's words where the
// code stands for a system error.
struct Words {
    Code code;
    const char* words;
};
const Words kCodeWords[] = {
    {ERROR_SUCCESS, "the system gave no reason"},
    {ERROR_FILE_NOT_FOUND, "No such file or directory"},
    {ERROR_PATH_NOT_FOUND, "No such file or directory (a folder on its path is missing)"},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many open files"},
    {ERROR_ACCESS_DENIED, "Permission denied"},
    {ERROR_INVALID_HANDLE, "Invalid handle"},
    {ERROR_NOT_ENOUGH_MEMORY, "Cannot allocate memory"},
    {ERROR_WRITE_PROTECT, "Read-only file system"},
    {20, "No such device"},  // ERROR_BAD_UNIT
    {ERROR_SHARING_VIOLATION, "the file is in use by another open that does not share it"},
    {ERROR_HANDLE_DISK_FULL, "No space left on device"},
    {ERROR_INVALID_PARAMETER, "Invalid argument"},
    {ERROR_DISK_FULL, "No space left on device (or the disk quota is used up)"},
    {ERROR_INVALID_NAME, "Invalid name (a loop of symbolic links, or a name the system refuses)"},
    {ERROR_FILENAME_EXCED_RANGE, "File name too long"},
    {ERROR_BROKEN_PIPE, "Broken pipe (its reader has gone)"},
    // What a write to a pipe whose reader has gone fails with on Windows.
    {232, "Broken pipe (its reader has gone)"},  // ERROR_NO_DATA
    {233, "Broken pipe (its reader has gone)"},  // ERROR_PIPE_NOT_CONNECTED
    {ERROR_MORE_DATA, "more data than the buffer holds"},
    {ERROR_OPERATION_ABORTED, "the run was stopped"},
    {ERROR_FILE_INVALID, "another program changed it during the run"},
    {ERROR_IO_DEVICE, "Input/output error"},
    {E_OUTOFMEMORY, "Cannot allocate memory"},
    {NTE_BAD_UID, "the provider was given a handle it does not know"},
    {NTE_BAD_HASH, "bad hash object"},
    {NTE_BAD_KEY, "bad key"},
    {NTE_BAD_LEN, "bad length"},
    {NTE_BAD_DATA, "bad data"},
    {NTE_BAD_VER, "unknown key blob version"},
    {NTE_BAD_ALGID, "unknown algorithm"},
    {NTE_BAD_FLAGS, "bad flags"},
    {NTE_BAD_TYPE, "unknown key blob type"},
    {NTE_BAD_KEY_STATE, "the key cannot be used so"},
    {NTE_NO_KEY, "there is no key pair"},
    {NTE_NO_MEMORY, "Cannot allocate memory"},
    {NTE_BAD_PUBLIC_KEY, "the public key cannot be used"},
    {NTE_BAD_KEYSET, "the key store cannot be used"},
    {NTE_PROV_TYPE_NOT_DEF, "the cryptographic provider is not available"},
    {NTE_KEYSET_NOT_DEF, "the cryptographic provider is not available"},
    {NTE_PROVIDER_DLL_FAIL, "the cryptographic provider is not available"},
    {NTE_FAIL, "internal error of the cryptographic provider"},
};

// Where the words depend on the file itself: a refine function looks at it
// and gives the words, or false to leave them to the row.
using Refine = bool (*)(const RunContext&, Step, std::string& why, std::string& hint);

// One explanation: the steps, codes (none: any code) and modes it applies to,
// what the code means there (null: its words above), and a hint (or null).
// The first row that matches is taken, so the particular comes before the
// general.
struct Row {
    unsigned steps;
    std::vector<Code> codes;
    unsigned modes;
    const char* why;
    const char* hint;
    Refine refine = nullptr;
};

bool NameOfStep(const RunContext& c, Step step, std::string& name)
{
    if (step == Step::SourceOpen) {
        name = c.source;
        return true;
    }
    if (step == Step::DestinationOpen) {
        name = c.destination;
        return true;
    }
    return false;
}

// ERROR_ACCESS_DENIED at an open stands for a folder, a device or a FIFO as
// well as for the mode bits.
bool RefineAccessDenied(const RunContext& c, Step step, std::string& why, std::string& hint)
{
    std::string name;
    if (!NameOfStep(c, step, name)) {
        return false;
    }
#ifndef _WIN32
    // A key pair of the user's, or a private key that the run would write
    // over, which the layer never lets a run have.
    const bool writing = step == Step::DestinationOpen;
    if (const std::string refusal = morva::platform::KeyFileRefusal(name, writing);
        !refusal.empty()) {
        why = Printable(refusal);
        hint = writing ? "name another DESTINATION" : "";
        return true;
    }
#endif
    const FileFacts facts = FactsOf(name);
    if (facts.error != 0) {
        return false;
    }
    if (facts.directory) {
        why = "Is a directory";
        return true;
    }
    if (!facts.regular) {
        why = "not a regular file";
        hint = "morva-cli reads and writes regular files only";
        return true;
    }
    return false;
}

bool RefineSharing(const RunContext& c, Step step, std::string& why, std::string& hint)
{
    if (step == Step::DestinationOpen && SameFile(c.source, c.destination)) {
        why = "it is the source file itself";
        hint = "name another DESTINATION";
        return true;
    }
    return false;
}

// What the key store takes: a pair it can read, and nothing another user
// could have made or changed.
const char kKeyRule[] = "it must be your own RSA private key of 1024 bits or more in PEM, without "
                        "a passphrase, that nobody else may read or write, in a folder of yours "
                        "of mode 0700";

const Row kRows[] = {
    // A file decrypted without a password whose start is no key blob of this
    // pair: a password-mode file's first bytes give a length no blob has, or
    // a blob that does not unwrap. Windows's provider answers some damaged
    // blobs with NTE_BAD_FLAGS, and a blob of length 0 with
    // ERROR_INVALID_PARAMETER.
    {Bit(Step::HeaderLength),
     {E_OUTOFMEMORY},
     kKeyBlobMode,
     "it does not start with a key-blob header made by this key pair",
     "was it encrypted with a password? (--password-file)"},
    {Bit(Step::Import),
     {NTE_BAD_DATA, NTE_BAD_TYPE, NTE_BAD_VER, NTE_BAD_ALGID, NTE_BAD_LEN, NTE_BAD_FLAGS,
      ERROR_INVALID_PARAMETER},
     kKeyBlobMode,
     "it does not start with a key-blob header made by this key pair",
     "was it encrypted with a password? (--password-file)"},
    {Bit(Step::Import) | Bit(Step::KeyPairRead),
     {NTE_NO_KEY},
     kAnyMode,
     "there is no key pair in {store}",
#ifdef _WIN32
     "a file encrypted without a password opens only with the pair that made it; 'morva-cli "
     "import-key-pair FILE' brings that pair from another machine"},
#else
     "a file encrypted without a password opens only with the pair that made it; see 'Moving "
     "a key pair' in man morva-cli"},
#endif
#ifndef _WIN32
    // The key store's own refusals: the provider of Windows has none of them.
    {Bit(Step::KeyPairRead),
     {NTE_BAD_KEYSET},
     kAnyMode,
     "Morva cannot use it or does not trust it",
     kKeyRule},
    {Bit(Step::Import),
     {NTE_BAD_KEYSET},
     kAnyMode,
     "your key pair {pair} cannot be used or is not trusted",
     kKeyRule},
    {Bit(Step::Import),
     {ERROR_ACCESS_DENIED},
     kAnyMode,
     "your key pair {pair} cannot be read: Permission denied",
     nullptr},
#endif
    {Bit(Step::Read),
     {ERROR_OPERATION_ABORTED},
     kAnyMode,
     "stopped by {signal}",
     "{destination} is incomplete"},
    // The sharing locks keep other runs out, not other programs.
    {Bit(Step::Read),
     {ERROR_FILE_INVALID},
     kAnyMode,
     nullptr,
     "{destination} is incomplete; run again once no other program writes the source"},
    {kOpens, {ERROR_ACCESS_DENIED}, kAnyMode, nullptr, nullptr, RefineAccessDenied},
    {Bit(Step::DestinationOpen),
     {ERROR_SHARING_VIOLATION},
     kAnyMode,
     nullptr,
     "is another program writing or reading it?",
     RefineSharing},
    {Bit(Step::SourceOpen),
     {ERROR_SHARING_VIOLATION},
     kAnyMode,
     nullptr,
     "is another program writing it?"},
    {Bit(Step::Read) | Bit(Step::Write), {}, kAnyMode, nullptr, "{destination} is incomplete"},
};

bool Matches(const Row& row, Step step, DWORD code, bool passwordMode)
{
    if ((row.steps & Bit(step)) == 0 ||
        (row.modes & (passwordMode ? kPasswordMode : kKeyBlobMode)) == 0) {
        return false;
    }
    if (row.codes.empty()) {
        return true;
    }
    for (const Code c : row.codes) {
        if (c.value == code) {
            return true;
        }
    }
    return false;
}

std::string CodeWords(DWORD code)
{
    for (const Words& w : kCodeWords) {
        if (w.code.value == code) {
            return w.words;
        }
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(code));
    return std::string("error ") + hex + ", which morva-cli has no words for";
}

std::string Fill(std::string text, const RunContext& c)
{
#ifndef _WIN32
    const std::string store = morva::platform::KeyStoreFolder();
    const std::string pair = morva::platform::KeyPairFile();
#endif
    const std::pair<const char*, std::string> names[] = {
        {"{source}", ShownFile(c.source, false)},
        {"{destination}", ShownFile(c.destination, true)},
#ifdef _WIN32
        {"{store}", "your default key container of the provider"},
#else
        {"{store}",
         store.empty() ? "(neither XDG_DATA_HOME nor HOME is an absolute path)" : Shown(store)},
        {"{pair}", pair.empty() ? "(no key store)" : Shown(pair)},
#endif
        {"{signal}", c.signal != 0 ? SignalName(c.signal) : "a cancel"},
    };
    for (const auto& [key, value] : names) {
        for (std::size_t at = text.find(key); at != std::string::npos;
             at = text.find(key, at + value.size())) {
            text.replace(at, std::string_view(key).size(), value);
        }
    }
    return text;
}

// Every message of the engine's reports, byte for byte, with the step of the
// run it names. The calls of the provider that a user cannot do much about
// are all Step::Provider, but each has its row: the core test checks the
// table against the engine's list, so that a message that changes or comes
// new fails there until its row says what it names.
const ReportStep kReportSteps[] = {
    {"Error opening source plaintext file!, \n", Step::SourceOpen},
    {"Error opening source plaintext file!\n", Step::SourceOpen},
    {"Error opening destination file!\n", Step::DestinationOpen},
    {"Error during CryptAcquireContext!\n", Step::KeyStore},
    {"Could not create a user public key.\n", Step::KeyPairMake},
    {"User public key is not available and may not exist.\n", Step::KeyPairRead},
    {"Error reading key BLOB length!\n", Step::HeaderRead},
    {"Memory allocation error.\n", Step::HeaderLength},
    {"Error during CryptImportKey!/n", Step::Import},
    {"Error reading plaintext!\n", Step::Read},
    {"Error reading from source file!\n", Step::Read},
    {"Error writing header.\n", Step::Write},
    {"Error writing ciphertext.\n", Step::Write},
    {"Out of memory. \n", Step::Memory},
    {"Out of memory!\n", Step::Memory},
    {"Error during CryptCreateHash!\n", Step::Provider},
    {"Error during CryptHashData. \n", Step::Provider},
    {"Error during CryptHashData!\n", Step::Provider},
    {"Error during CryptDeriveKey!\n", Step::Provider},
    {"Error during CryptGenKey. \n", Step::Provider},
    {"Error computing BLOB length! \n", Step::Provider},
    {"Error during CryptExportKey!\n", Step::Provider},
    {"Error during CryptEncrypt. \n", Step::Provider},
    {"Error during CryptDecrypt!\n", Step::Provider},
    {"Error during CryptDestroyHash.\n", Step::Provider},
    {"Error during CryptDestroyKey.\n", Step::Provider},
    {"Error during CryptDestroyKey!\n", Step::Provider},
    {"Error during CryptReleaseContext!\n", Step::Provider},
};

}  // namespace

bool ParseReport(const std::string& text, Failure& failure)
{
    // kReportHead, the message, "\n", kCodeLine, the code in hex, ".\n".
    if (text.compare(0, kReportHead.size(), kReportHead) != 0) {
        return false;
    }
    const std::size_t codeAt = text.rfind(kCodeLine);
    if (codeAt == std::string::npos || codeAt < kReportHead.size() + 1 ||
        text[codeAt - 1] != '\n') {
        return false;
    }
    char* end = nullptr;
    const std::string digits = text.substr(codeAt + kCodeLine.size());
    const unsigned long code = std::strtoul(digits.c_str(), &end, 16);
    if (end == digits.c_str() || std::string_view(end) != ".\n") {
        return false;
    }
    failure.message = text.substr(kReportHead.size(), codeAt - 1 - kReportHead.size());
    failure.code = static_cast<DWORD>(code);
    return true;
}

std::span<const ReportStep> ReportSteps() { return kReportSteps; }

Step StepOf(const std::string& message)
{
    for (const ReportStep& r : kReportSteps) {
        if (message == r.message) {
            return r.step;
        }
    }
    return Step::Provider;
}

std::string Printable(const std::string& text)
{
    std::string out;
    for (const char ch : morva::text::ReadableName(text)) {
        const auto u = static_cast<unsigned char>(ch);
        out += u < 0x20 || u == 0x7f ? '?' : ch;
    }
    return out;
}

std::string Shown(const std::string& path)
{
    // Appended rather than "'" + ...: GCC 12 for 32-bit targets warns falsely
    // of overlapping copies in a literal plus a string.
    std::string shown(1, '\'');
    shown += Printable(path);
    shown += '\'';
    return shown;
}

std::string ShownFile(const std::string& name, bool destination)
{
    if (name == "-") {
        return destination ? "standard output" : "standard input";
    }
    return Shown(name);
}

std::string Explain(const Failure& failure, const RunContext& context)
{
    const Step step = StepOf(failure.message);
    std::string why, hint;
    for (const Row& row : kRows) {
        if (!Matches(row, step, failure.code, context.passwordMode)) {
            continue;
        }
        if (row.refine == nullptr || !row.refine(context, step, why, hint)) {
            why = row.why != nullptr ? row.why : "";
            hint = row.hint != nullptr ? row.hint : "";
        }
        break;
    }
    if (why.empty()) {
        why = CodeWords(failure.code);
    }
    std::string line = "morva-cli: " + Fill(WhatFailed(step), context) + ": " + Fill(why, context);
    if (failure.code == static_cast<DWORD>(NTE_BAD_KEYSET) && !context.storeRefusal.empty()) {
        // The store's own words name the file and the command that fixes it,
        // as ssh does for a private key others may read. They hold paths, so
        // they are not filled, only kept from driving the terminal.
        line += "; " + Printable(context.storeRefusal);
    } else if (!hint.empty()) {
        line += "; " + Fill(hint, context);
    }
    return line + "\n";
}

}  // namespace morva::cli
