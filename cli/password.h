// The password of a run: the first line of a file, of standard input or of
// whatever a pipe or a process substitution gives.
#pragma once

#include "cipher/cipher.h"

#include <string>

namespace morva::cli {

// The longest password taken, in bytes of UTF-8 without the line end. A file
// whose first line is longer is refused; nothing beyond that bound is read.
constexpr std::size_t kMaxPasswordBytes = 64 * 1024;

enum class PasswordRead {
    Ok,
    CannotOpen,  // the file cannot be opened; error holds errno
    CannotRead,  // a read failed; error holds errno
    TooLong,     // the first line is longer than kMaxPasswordBytes
    HasNul,      // a NUL byte in the first line
    EmptyLine,   // the first line is empty
    EmptyFile,   // nothing at all to read
    Differ,      // typed twice at a terminal, and not the same both times
};

// Reads the first line of file ("-" for standard input) into line, without its
// LF or CR LF and without a UTF-8 byte order mark before it (which editors
// put at the start of a file they save as UTF-8), reading no further than the
// line end or the bound. Standard input that is a terminal is read without
// echo, after a prompt on standard error, and with twice asked for a second
// time, to be typed the same. Every buffer that held the line is wiped before
// it is given back; line is empty unless the result is Ok.
PasswordRead ReadPassword(const std::string& file, std::string& line, int& error,
                          bool twice = false);

// The password of the run, or the usage error that refuses it; twice for a
// new password (encryption), which a typo would make nobody's.
std::string TakePassword(const char* file, WString& password, bool twice = false);
// Wipes and empties a password.
void WipePassword(WString& s);

// Overwrites a secret before its storage is given back.
void Wipe(std::string& s);
// Overwrites n bytes at p in a way the compiler keeps.
void WipeBytes(void* p, std::size_t n);

}  // namespace morva::cli
