// UTF-16 <-> UTF-8: strict for text, lossless for names.
#include "platform/text.h"

#include <cstdio>

namespace morva::text {
namespace {

// The escape of a byte is this base plus the byte, so 0xE9 becomes U+DCE9, and subtracting the
// base gives the byte back.
constexpr char32_t kEscapeBase = 0xDC00;
constexpr char32_t kReplacement = 0xFFFD;

bool IsHigh(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
// The lower half is left out because DecodeOne takes each byte below 0x80 as a character of its
// own; accepting U+DC41 would give the name "A" a second spelling.
bool IsEscape(char32_t c) { return c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF; }

// The code point that valid UTF-8 at p (n bytes left) starts with, and its
// length; 0 when the bytes there are no valid UTF-8.
std::size_t DecodeOne(const unsigned char* p, std::size_t n, char32_t& c)
{
    // Read before n is looked at, so a caller must have at least one byte left.
    const unsigned char b = p[0];
    std::size_t len;
    char32_t min;
    if (b < 0x80) {
        c = b;
        return 1;
    }
    if ((b & 0xE0) == 0xC0) {
        c = b & 0x1F;
        len = 2;
        // The smallest value that needs this length: C0 80 decodes to 0, which is below 0x80 and
        // so refused as overlong.
        min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        c = b & 0x0F;
        len = 3;
        min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        c = b & 0x07;
        len = 4;
        min = 0x10000;
    } else {
        return 0;
    }
    if (n < len) {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if ((p[k] & 0xC0) != 0x80) {
            return 0;
        }
        // Six more bits per byte: E2 82 AC goes from 0x2 over 0x82 to 0x20AC.
        c = (c << 6) | (p[k] & 0x3F);
    }
    // Surrogates must fail here: ED B3 A9 would decode to U+DCE9, the escape of the single byte
    // E9, and two names would share one spelling.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return 0;
    }
    return len;
}

void PutUtf16(char32_t c, std::basic_string<WCHAR>& out)
{
    if (c >= 0x10000) {
        // U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and whose lower ten, 0x200, give
        // DE00.
        c -= 0x10000;
        out += static_cast<WCHAR>(0xD800 + (c >> 10));
        out += static_cast<WCHAR>(0xDC00 + (c & 0x3FF));
    } else {
        out += static_cast<WCHAR>(c);
    }
}

void PutUtf8(char32_t c, std::string& out)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Walks UTF-16 text: each code point of a surrogate pair or a single unit
// goes to take, and each lone surrogate to lone; false as soon as one of
// them says so.
template <class Take, class Lone>
bool Walk(std::basic_string_view<WCHAR> text, Take take, Lone lone)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        // A high surrogate at the end of the text, or before anything but a low one, counts as
        // lone and uses up only itself, so the unit after it is still looked at.
        if (IsHigh(c) && i + 1 < text.size() && IsLow(text[i + 1])) {
            take(0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else if (IsHigh(c) || IsLow(c)) {
            if (!lone(c)) {
                return false;
            }
        } else {
            take(c);
        }
    }
    return true;
}

std::basic_string_view<WCHAR> ViewOf(LPCWSTR text)
{
    // A view must not be built from a null pointer; null converts as empty text, with success.
    return text == nullptr ? std::basic_string_view<WCHAR>() : std::basic_string_view<WCHAR>(text);
}

}  // namespace

bool Utf16ToUtf8(LPCWSTR text, std::string& out)
{
    out.clear();
    return Walk(
        ViewOf(text), [&](char32_t c) { PutUtf8(c, out); }, [](char32_t) { return false; });
}

bool Utf8ToUtf16(std::string_view text, std::basic_string<WCHAR>& out)
{
    out.clear();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t len = DecodeOne(p + i, text.size() - i, c);
        if (len == 0) {
            return false;
        }
        PutUtf16(c, out);
        i += len;
    }
    return true;
}

std::basic_string<WCHAR> NameToUtf16(std::string_view bytes)
{
    std::basic_string<WCHAR> out;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t c = 0;
        const std::size_t len = DecodeOne(p + i, bytes.size() - i, c);
        if (len == 0) {
            // Only one byte is escaped before decoding resumes, so E2 82 41 becomes U+DCE2, U+DC82
            // and "A". The byte is at least 0x80 here, as DecodeOne accepts the lower ones.
            out += static_cast<WCHAR>(kEscapeBase + p[i]);
            ++i;
        } else {
            PutUtf16(c, out);
            i += len;
        }
    }
    return out;
}

bool NameFromUtf16(LPCWSTR name, std::string& out)
{
    out.clear();
    // Without escapes the UTF-8 always decodes to the same text, so the comparison is needed only
    // with them: U+DCC3 U+DCA9 gives C3 A9, which maps to U+00E9 instead, and is refused.
    bool escaped = false;
    const std::basic_string_view<WCHAR> text = ViewOf(name);
    const bool spelt = Walk(
        text, [&](char32_t c) { PutUtf8(c, out); },
        [&](char32_t c) {
            if (!IsEscape(c)) {
                return false;
            }
            out += static_cast<char>(c - kEscapeBase);
            escaped = true;
            return true;
        });
    // Escapes next to each other may spell valid UTF-8, which NameToUtf16
    // would give back as text: the name's spelling must be the one it maps to.
    return spelt && (!escaped || NameToUtf16(out) == text);
}

std::string Readable(std::basic_string_view<WCHAR> text)
{
    std::string out;
    Walk(
        text, [&](char32_t c) { PutUtf8(c, out); },
        [&](char32_t c) {
            if (IsEscape(c)) {
                // Room for the backslash, the x, two digits and the terminator; an escaped byte,
                // 0x80 to 0xFF, never needs more.
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(c - kEscapeBase));
                out += hex;
            } else {
                PutUtf8(kReplacement, out);
            }
            return true;
        });
    return out;
}

// Valid UTF-8 passes through unchanged, and U+FFFD appears only if the name itself contains it,
// since NameToUtf16 makes no lone surrogates but escapes.
std::string ReadableName(std::string_view bytes) { return Readable(NameToUtf16(bytes)); }

}  // namespace morva::text
