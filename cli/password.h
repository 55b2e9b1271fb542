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
};

// Reads the first line of file ("-" for standard input) into line, without its
// LF or CR LF, reading no further than the line end or the bound. Standard
// input that is a terminal is read without echo, after a prompt on standard
// error. Every buffer that held the line is wiped before it is given back;
// line is empty unless the result is Ok.
PasswordRead ReadPassword(const std::string& file, std::string& line, int& error);

// The password of the run, or the usage error that refuses it.
std::string TakePassword(const char* file, WString& password);
// Wipes and empties a password.
void WipePassword(WString& s);

// Overwrites a secret before its storage is given back.
void Wipe(std::string& s);
// Overwrites n bytes at p in a way the compiler keeps.
void WipeBytes(void* p, std::size_t n);

}  // namespace morva::cli
