// The helpers that every suite shares and that need nothing of POSIX, so the
// Windows suites use them too: whole-file I/O, bytes and their little-endian
// and hex forms, UTF-16 text and the names of paths.
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace morva::test {

using Bytes = std::vector<unsigned char>;
using WString = std::basic_string<WCHAR>;
using std::filesystem::path;

// The whole file; throws when it cannot be read.
Bytes ReadAll(const path& file);
void WriteAll(const path& file, const Bytes& data);
void WriteAll(const path& file, const std::string& data);
// Deterministic pseudo-random bytes.
Bytes Pattern(std::size_t size, unsigned seed = 1);

Bytes BytesOf(const std::string& text);
std::string TextOf(const Bytes& bytes);
// The lines of text, without their line feeds; a last line without one too.
std::vector<std::string> LinesOf(const std::string& text);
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

// The bytes the password key derivation hashes: the first n bytes of the
// password's UTF-16LE encoding, n being its number of UTF-16 units.
Bytes HashedPasswordBytes(const WString& password);

// A path named in UTF-8, and a path's name in UTF-8 and in UTF-16 (what
// CreateFileW and the engine take), the same on both platforms: a path's own
// narrow string is UTF-8 on POSIX but the ANSI code page on Windows.
path PathOf(const std::string& utf8);
std::string PathText(const path& p);
WString WideName(const path& p);

}  // namespace morva::test
