/*
 * Composes the logs and error reports that tests compare with the engine's output, and records
 * text handed to a counting target. The logs are built from whole lines in the order of the steps,
 * and a shorter log is cut from a longer one by FirstLines. The comparison text is literal, so the
 * spaces before line feeds and the differing punctuation are part of it.
 */
#include "tests/support/engine_texts.h"

#include "tests/support/bytes.h"

namespace morva::test {

void CountingTarget::SetText(const WString& text)
{
    // Setting the same text again still counts, so the counter shows how often the text was set,
    // not how often it changed.
    m_text = text;
    ++m_sets;
}

std::string CountingTarget::Text() const { return Utf8(m_text); }

// The run argument matters only outside password mode. There blobLength is printed in decimal: a
// blob wrapped under a 1024-bit pair has 12 + 128 = 140 bytes, so the line says "140 bytes long".
std::string EncryptLog(Mode mode, const std::string& source, const std::string& destination,
                       KeyBlobRun run)
{
    std::string log = "The source plaintext file, " + source + ", is open. \n" +
                      "The destination file, " + destination + ", is open. \n" +
                      "A cryptographic provider has been acquired. \n";
    if (mode == Mode::Password) {
        log += "A hash object has been created. \n"
               "The password has been added to the hash. \n"
               "An encryption key is derived from the password hash. \n";
    } else {
        log += "A session key has been created. \n";
        if (run.pairRetrieved) {
            log += "The user public key has been retrieved. \n";
        }
        log += "The key BLOB is " + std::to_string(run.blobLength) + " bytes long. \n" +
               "Memory is allocated for the key BLOB. \n"
               "The key has been exported. \n"
               "A file header has been written. \n"
               "The key BLOB has been written to the file. \n";
    }
    return log + "Memory has been allocated for the buffer. \n";
}

std::string DecryptLog(const std::string& source, const std::string& destination)
{
    return "The source encrypted file, " + source + ", is open. \n" + "The destination file, " +
           destination + ", is open. \n" + "A cryptographic provider has been acquired. \n";
}

// The opening line comes before anything that depends on the mode or the destination, so password
// mode and an empty destination serve for every case. The routine still matters, as one log says
// "plaintext" and the other "encrypted".
std::string SourceOpenLog(Routine routine, const std::string& source)
{
    return FirstLines(routine == Routine::Encipher ? EncryptLog(Mode::Password, source, "")
                                                   : DecryptLog(source, ""),
                      1);
}

std::string SourceNotOpenLog(const std::string& source)
{
    return "The source plaintext file, " + source + ", is NOT open. \n";
}

std::string FirstLines(const std::string& log, std::size_t n)
{
    std::size_t end = 0;
    // Each pass moves end just past the next line feed. For "a\nb\nc" and n = 2, end goes 0, 2, 4
    // and the result is "a\nb\n". A last line without a feed counts as a line, and an n beyond the
    // last line returns the whole log.
    for (std::size_t i = 0; i < n && end < log.size(); ++i) {
        const std::size_t feed = log.find('\n', end);
        end = feed == std::string::npos ? log.size() : feed + 1;
    }
    return log.substr(0, end);
}

std::string Report(const std::string& message, DWORD code)
{
    // A message that ends in its own feed is followed by an empty line. "Out of memory!\n" with
    // code 14 ends in "Error number e.", as the code is printed in hex.
    return "An error occurred in the program. \n" + message + "\nError number " + Hex(code) + ".\n";
}

// The two texts differ only in the comma and space before the feed. Both also stand in
// ReportMessages, so a change here must be made there too.
std::string SourceOpenFailure(Routine routine)
{
    return routine == Routine::Encipher ? "Error opening source plaintext file!, \n"
                                        : "Error opening source plaintext file!\n";
}

const std::vector<std::string>& ReportMessages()
{
    // Built once, on the first call, so the returned reference stays valid for later callers.
    // Entries that differ only in a final "." or "!" are separate messages and must not be merged.
    static const std::vector<std::string> kMessages = {
        // Both routines.
        "Error opening destination file!\n",
        "Error during CryptAcquireContext!\n",
        "Error during CryptCreateHash!\n",
        "Error during CryptDeriveKey!\n",
        "Error writing ciphertext.\n",
        "Error during CryptDestroyHash.\n",
        "Error during CryptDestroyKey.\n",
        "Error during CryptDestroyKey!\n",
        "Error during CryptReleaseContext!\n",
        // Encryption.
        "Error opening source plaintext file!, \n",
        "Error during CryptHashData. \n",
        "Error during CryptGenKey. \n",
        "Could not create a user public key.\n",
        "User public key is not available and may not exist.\n",
        "Error computing BLOB length! \n",
        "Out of memory. \n",
        "Error during CryptExportKey!\n",
        "Error writing header.\n",
        "Error reading plaintext!\n",
        "Error during CryptEncrypt. \n",
        // Decryption.
        "Error opening source plaintext file!\n",
        "Error reading key BLOB length!\n",
        "Memory allocation error.\n",
        "Error during CryptImportKey!/n",
        "Error during CryptHashData!\n",
        "Out of memory!\n",
        "Error reading from source file!\n",
        "Error during CryptDecrypt!\n",
    };
    return kMessages;
}

}  // namespace morva::test
