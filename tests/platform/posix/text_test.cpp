// Names of any bytes: the UTF-16 spelling of a POSIX file name, back to the
// same bytes, and as a person reads it.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using WString = std::basic_string<WCHAR>;  // literals through MORVA_W, UTF-16 on every platform
using morva::text::NameFromUtf16;
using morva::text::NameToUtf16;
using morva::text::Readable;
using morva::text::ReadableName;

TEST(NameText, NamesOfAnyBytesAreSpeltAsTextWithEachStrayByteEscaped)
{
    struct Row {
        const char* what;
        std::string bytes;
        WString spelt;
        const char* readable;
    };
    const Row rows[] = {
        {"ASCII", "notes.txt", MORVA_W("notes.txt"), "notes.txt"},
        {"UTF-8", "caf\xc3\xa9 \xf0\x9f\x94\x91", MORVA_W("caf\u00e9 \U0001F511"),
         "caf\xc3\xa9 \xf0\x9f\x94\x91"},
        {"Latin-1", "\xe9t\xe9", MORVA_W("\xdce9t\xdce9"), "\\xe9t\\xe9"},
        // "łódź" in Windows-1250, as old files from Windows are named.
        {"Windows-1250",
         "\xb3\xf3"
         "d\x9f",
         MORVA_W("\xdcb3\xdcf3") MORVA_W("d\xdc9f"), "\\xb3\\xf3d\\x9f"},
        {"a sequence cut at the end", "caf\xc3", MORVA_W("caf\xdcc3"), "caf\\xc3"},
        {"a lead byte before ASCII", "\xc3x", MORVA_W("\xdcc3x"), "\\xc3x"},
        {"an overlong slash", "\xc0\xaf", MORVA_W("\xdcc0\xdcaf"), "\\xc0\\xaf"},
        {"an encoded surrogate", "\xed\xa0\x80", MORVA_W("\xdced\xdca0\xdc80"), "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", MORVA_W("\xdcf4\xdc90\xdc80\xdc80"),
         "\\xf4\\x90\\x80\\x80"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(NameToUtf16(row.bytes), row.spelt);
        std::string back;
        ASSERT_TRUE(NameFromUtf16(row.spelt.c_str(), back));
        EXPECT_EQ(back, row.bytes);
        EXPECT_EQ(Readable(row.spelt), row.readable);
        EXPECT_EQ(ReadableName(row.bytes), row.readable);
    }
}

// Every name of one or two bytes, and of three with a lead byte first, comes
// back as it went.
TEST(NameText, EveryShortNameComesBackByteForByte)
{
    auto roundTrip = [](const std::string& bytes) {
        std::string back;
        return NameFromUtf16(NameToUtf16(bytes).c_str(), back) && back == bytes;
    };
    int failed = 0;
    for (int a = 1; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            std::string name{static_cast<char>(a)};
            if (b != 0) {
                name += static_cast<char>(b);
            }
            failed += roundTrip(name) ? 0 : 1;
            if (a >= 0xC0 && b >= 0x80) {
                for (int c = 0x7F; c < 0xC1; ++c) {
                    failed += roundTrip(name + static_cast<char>(c)) ? 0 : 1;
                }
            }
        }
    }
    EXPECT_EQ(failed, 0);
}

// UTF-16 that no name maps to names no file: each name has one spelling.
TEST(NameText, SpellingsNoNameHasAreRefused)
{
    struct Row {
        const char* what;
        WString text;
        const char* readable;
    };
    const Row rows[] = {
        {"a lone high surrogate", MORVA_W("x\xd800"), "x\xef\xbf\xbd"},
        {"a low surrogate below the escapes", MORVA_W("x\xdc7f"), "x\xef\xbf\xbd"},
        {"a low surrogate above the escapes", MORVA_W("\xdd00y"), "\xef\xbf\xbdy"},
        // The bytes c3 a9 are "é", which is spelt as the letter.
        {"escapes that form UTF-8", MORVA_W("caf\xdcc3\xdca9"), "caf\\xc3\\xa9"},
        {"an escaped ASCII byte", MORVA_W("\xdc41"), "\xef\xbf\xbd"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string bytes;
        EXPECT_FALSE(NameFromUtf16(row.text.c_str(), bytes));
        EXPECT_EQ(Readable(row.text), row.readable);
    }
}

}  // namespace
