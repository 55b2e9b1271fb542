// The file cipher engine: EncipherFile, DecipherFile and ReportError.
//
// The engine speaks to its owner through two text targets, one standing for
// the log box and one for the error box, so it runs the same under the dialog,
// under morva-cli and under the tests. It includes nothing of the platform but
// platform.h.
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <string>

using WString = std::basic_string<WCHAR>;

// Something that shows one text; the engine only ever replaces it whole.
class ITextTarget {
public:
    virtual ~ITextTarget() = default;
    virtual void SetText(const WString& text) = 0;
};

// A target that keeps the text last set, for owners without a window.
class CTextBuffer : public ITextTarget {
public:
    void SetText(const WString& text) override { m_text = text; }
    const WString& Text() const { return m_text; }

private:
    WString m_text;
};

constexpr DWORD CIPHER_BLOCK_LENGTH = 1000;
constexpr DWORD CIPHER_BLOCK_SLACK = 8;
constexpr DWORD RC4_KEY_BITS = 128;

// The longest key-blob length a decryption accepts from a file. The provider's
// largest key gives a blob of a few hundred bytes; anything beyond this comes
// from a damaged or foreign file and is refused as an allocation failure
// instead of reserving and reading up to 4 GiB.
constexpr DWORD MAX_KEY_BLOB_LENGTH = 65536;

class CFileCipher {
public:
    using Allocator = void* (*)(std::size_t);

    CFileCipher(ITextTarget& logBox, ITextTarget& errorBox);

    // Both return true only when the final block was written; see cipher.cpp.
    bool EncipherFile(LPCWSTR source, LPCWSTR destination, LPCWSTR password);
    bool DecipherFile(LPCWSTR source, LPCWSTR destination, LPCWSTR password);

    // Replaces the error box's text with a three-piece report.
    void ReportError(LPCWSTR message, DWORD code);

    // The two buffer allocations of a run go through this function (malloc
    // unless a test gives another, to make an allocation fail).
    void SetAllocator(Allocator allocate) { m_allocate = allocate; }

private:
    ITextTarget& m_log;
    ITextTarget& m_errors;
    Allocator m_allocate;
};
