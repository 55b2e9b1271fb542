// The engine's own texts, as its documentation gives them: the run logs of
// both routines and the three-piece error report, and a text target that
// keeps what the engine set. One copy for every suite; the window's suites
// wrap them for Qt.
#pragma once

#include "cipher/cipher.h"
#include "platform/platform.h"

#include <cstddef>
#include <string>
#include <vector>

namespace morva::test {

// A target that remembers its text (as UTF-8) and how often it was set.
class CountingTarget : public ITextTarget {
public:
    void SetText(const WString& text) override;
    std::string Text() const;
    int Sets() const { return m_sets; }

private:
    WString m_text;
    int m_sets = 0;
};

enum class Routine { Encipher, Decipher };
enum class Mode { Password, KeyBlob };

// What a key-blob encryption logs of the pair and the blob.
struct KeyBlobRun {
    bool pairRetrieved = true;  // false: the run made the user's first pair
    int blobLength = 140;       // a 1024-bit pair's; 396 for the 3072-bit pairs the layer makes
};

// The log of an encryption that got to its data, "Memory has been allocated
// for the buffer." its last line.
std::string EncryptLog(Mode mode, const std::string& source, const std::string& destination,
                       KeyBlobRun run = {});
// The log of a decryption that got past the provider; it logs nothing after.
std::string DecryptLog(const std::string& source, const std::string& destination);
// The log of a run that stopped at its destination's open: the first line.
std::string SourceOpenLog(Routine routine, const std::string& source);
// The log of a run whose source did not open, the same for both routines.
std::string SourceNotOpenLog(const std::string& source);
// The first n lines of a log.
std::string FirstLines(const std::string& log, std::size_t n);

// The error report for message and code.
std::string Report(const std::string& message, DWORD code);
// The message of each routine when its source does not open.
std::string SourceOpenFailure(Routine routine);

// Every message that the engine's reports carry, each once, byte for byte.
// The engine suite checks this list against its fault table, which has a row
// for each failure path of the engine: a message that changes or comes new
// fails there until it is listed here, and each front end that reads the
// reports checks its own table against this list.
const std::vector<std::string>& ReportMessages();

}  // namespace morva::test
