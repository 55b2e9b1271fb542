/*
 * Builds the engine's texts by walking a format once, copying plain characters and replacing
 * conversions with the next argument in order. Numbers go through AppendUnsigned, and text already
 * in out stays.
 */
#include "cipher/runlog.h"

#include <cstdarg>
#include <cstdint>

namespace {

void AppendUnsigned(WString& out, std::uint32_t value, unsigned base)
{
    // Holds 32 bits in base 10 (at most 10 digits) or 16 (at most 8); bases below 4 would not fit.
    WCHAR digits[16];
    int n = 0;
    // Lowest digit first, and at least one so that 0 prints: 47 in base 16 stores f, 2, which the
    // second loop reverses to 2f.
    do {
        const unsigned d = value % base;
        digits[n++] = static_cast<WCHAR>(d < 10 ? MORVA_W('0') + d : MORVA_W('a') + (d - 10));
        value /= base;
    } while (value != 0);
    while (n > 0) {
        out += digits[--n];
    }
}

}  // namespace

void AppendFormat(WString& out, const WCHAR* format, ...)
{
    va_list args;
    va_start(args, format);
    for (const WCHAR* p = format; *p != 0; ++p) {
        // A percent sign ending the format is plain text, so the ++p below cannot step onto the
        // terminator.
        if (*p != MORVA_W('%') || p[1] == 0) {
            out += *p;
            continue;
        }
        switch (*++p) {
        case MORVA_W('s'): {
            const WCHAR* text = va_arg(args, const WCHAR*);
            if (text != nullptr) {
                out += text;
            }
            break;
        }
        case MORVA_W('d'): {
            const int value = va_arg(args, int);
            if (value < 0) {
                out += MORVA_W('-');
            }
            // Through 64 bits so that INT_MIN negates without overflow.
            const std::int64_t magnitude = value < 0 ? -static_cast<std::int64_t>(value) : value;
            AppendUnsigned(out, static_cast<std::uint32_t>(magnitude), 10);
            break;
        }
        case MORVA_W('x'): AppendUnsigned(out, va_arg(args, unsigned), 16); break;
        case MORVA_W('%'): out += MORVA_W('%'); break;
        // Takes no argument, so later conversions keep theirs.
        default:
            // Not a conversion of ours: kept as it stands.
            out += MORVA_W('%');
            out += *p;
            break;
        }
    }
    va_end(args);
}
