// The engine's error box on morva-cli's console, and the UTF-8 of the
// engine's texts. Its log box is the runs' own (runs.cpp), which knows where
// the run log goes.
#pragma once

#include "cipher/cipher.h"
#include "cli/console.h"
#include "cli/explain.h"

#include <optional>
#include <string>

namespace morva::cli {

// UTF-16 text as UTF-8 for a person: a stray byte of a name that is not
// UTF-8 shows as \xe9, any other unit that is no valid UTF-16 as U+FFFD.
std::string Utf8Of(const WString& text);

// The engine's error box: standard error, keeping the first report of the
// run, the failure that ended it; later ones come from its clean-up.
class CErrorTarget : public ITextTarget {
public:
    explicit CErrorTarget(Console& console) : m_console(console) {}
    void SetText(const WString& text) override;
    const std::optional<Failure>& First() const { return m_first; }

private:
    Console& m_console;
    std::optional<Failure> m_first;
};

}  // namespace morva::cli
