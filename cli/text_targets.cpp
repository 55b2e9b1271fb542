#include "cli/text_targets.h"

#include "platform/text.h"

namespace morva::cli {

std::string Utf8Of(const WString& text)
{
    std::string utf8;
    if (morva::text::Utf16ToUtf8(text.c_str(), utf8)) {
        return utf8;
    }
    WString clean = text;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        const WCHAR c = clean[i];
        const bool high = c >= 0xD800 && c <= 0xDBFF;
        const bool low = c >= 0xDC00 && c <= 0xDFFF;
        if (high && i + 1 < clean.size() && clean[i + 1] >= 0xDC00 && clean[i + 1] <= 0xDFFF) {
            ++i;
        } else if (high || low) {
            clean[i] = 0xFFFD;
        }
    }
    morva::text::Utf16ToUtf8(clean.c_str(), utf8);
    return utf8;
}

void CErrorTarget::SetText(const WString& text)
{
    const std::string utf8 = Utf8Of(text);
    m_console.Report(utf8);
    Failure f;
    if (!m_first && ParseReport(utf8, f)) {
        m_first = f;
    }
}

}  // namespace morva::cli
