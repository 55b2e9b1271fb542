/*
 * Error text is converted once, printed whether or not it parses, and the first parsable report is
 * kept.
 */
#include "cli/text_targets.h"

#include "platform/text.h"

namespace morva::cli {

std::string Utf8Of(const WString& text) { return morva::text::Readable(text); }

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
