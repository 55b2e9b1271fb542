/*
 * Converts test data between bytes, text, hex, UTF-16 and paths, and reads or writes whole files.
 * The functions share no state, and a failed open or text conversion becomes an exception. Names
 * of paths go through UTF-8: WideName runs PathText and then W.
 */
#include "tests/support/bytes.h"

#include "platform/text.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace morva::test {

Bytes ReadAll(const path& file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + PathText(file));
    }
    // Stream-buffer iterators skip no whitespace, so binary data arrives intact; an empty file
    // gives an empty vector.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const path& file, const Bytes& data)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + PathText(file));
    }
}

void WriteAll(const path& file, const std::string& data) { WriteAll(file, BytesOf(data)); }

Bytes Pattern(std::size_t size, unsigned seed)
{
    // The standard fixes this generator's sequence, so a seed gives the same bytes on every
    // platform.
    std::mt19937 gen(seed);
    Bytes b(size);
    for (auto& c : b) {
        c = static_cast<unsigned char>(gen());
    }
    return b;
}

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string TextOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> LinesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        // With no further line feed, find gives npos, which min turns into the end of the text.
        // "a\n\nb" gives "a", "" and "b"; a final line feed adds no empty line.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::uint32_t Le32(const Bytes& b, std::size_t at)
{
    // at() throws when fewer than four bytes remain. The top byte is made unsigned before its
    // shift, since 0x80 << 24 does not fit in a 32-bit int.
    return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 |
           static_cast<std::uint32_t>(b.at(at + 3)) << 24;
}

Bytes Le32Bytes(std::uint32_t value)
{
    return {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
            static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
}

std::string Hex(DWORD code)
{
    char buf[16];
    // %x takes an unsigned int, whatever type DWORD is.
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(code));
    return buf;
}

std::string HexBytes(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

WString W(const std::string& utf8)
{
    WString w;
    if (!morva::text::Utf8ToUtf16(utf8, w)) {
        throw std::runtime_error("invalid UTF-8 in a test");
    }
    return w;
}

std::string Utf8(const WString& text)
{
    std::string s;
    if (!morva::text::Utf16ToUtf8(text.c_str(), s)) {
        throw std::runtime_error("invalid UTF-16 in a test");
    }
    return s;
}

Bytes HashedPasswordBytes(const WString& password)
{
    Bytes le;
    for (WCHAR c : password) {
        le.push_back(static_cast<unsigned char>(c & 0xFF));
        le.push_back(static_cast<unsigned char>(c >> 8));
    }
    // "ab" is 61 00 62 00 here and is cut to 61 00, so its second unit no longer counts.
    le.resize(password.size());
    return le;
}

path PathOf(const std::string& utf8) { return path(std::u8string(utf8.begin(), utf8.end())); }

std::string PathText(const path& p)
{
    const std::u8string text = p.u8string();
    return std::string(text.begin(), text.end());
}

WString WideName(const path& p) { return W(PathText(p)); }

}  // namespace morva::test
