// Moving the user's key pair in and out of the provider's default key
// container, as a PRIVATEKEYBLOB file (the layout that openssl calls MSBLOB).
// Windows has no tool of its own that imports such a file into the container,
// so morva-cli carries these two commands there.
#include "cli/key_pair_windows.h"

#include "platform/text.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace morva::cli {
namespace {

// Carries the user's RSA exchange pair between the default key container and a file, one way per
// command. Container owns the CryptoAPI handles, SecretBytes holds the blob in memory and wipes
// it, and PairBits checks the blob's layout. Export opens the container, gets the pair, sizes and
// fills the blob, then writes a new file. Import runs the other way and checks the file before it
// touches the container, so a wrong file neither creates nor changes one. Failures end in Fail,
// whose result becomes the exit status.
LPCWSTR const kProvider = MS_ENHANCED_PROV_W;
// Far more than the PRIVATEKEYBLOB of the largest RSA key the provider makes.
constexpr DWORD kMaxPairFile = 65536;
constexpr DWORD kBlobHeaderBytes = 8;  // BLOBHEADER
constexpr DWORD kRsaHeaderBytes = 12;  // RSAPUBKEY: magic, bit length, public exponent

// A name that does not convert gives a placeholder, so a message can still be built around it.
std::string Utf8(const WString& text)
{
    std::string out;
    if (!morva::text::Utf16ToUtf8(text.c_str(), out)) {
        out = "(a name that is not valid UTF-16)";
    }
    return out;
}

// Flushed at once, so that lines sent to stdout and stderr appear in the order they were said.
void Say(std::FILE* stream, const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

int Fail(const std::string& problem)
{
    Say(stderr, "morva-cli: " + problem + "\n");
    return 1;
}

// Hexadecimal without a prefix: 5 gives "5", 0x80090016 gives "80090016". Eight digits and the
// terminator fit the buffer with room to spare.
std::string Code(DWORD code)
{
    char text[16];
    std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(code));
    return text;
}

// The NTE_ codes are signed HRESULTs while GetLastError gives an unsigned DWORD; the cast compares
// them bit for bit.
template <class Code>
bool Is(DWORD error, Code code)
{
    return error == static_cast<DWORD>(code);
}

// Bytes that are wiped before their storage goes back.
class SecretBytes {
public:
    explicit SecretBytes(std::size_t size) : m_bytes(size) {}
    ~SecretBytes() { Wipe(); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    BYTE* data() { return m_bytes.data(); }
    const BYTE* data() const { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }
    // The size stays as it was, so wiping early and again in the destructor does no harm.
    // SecureZeroMemory is used because a plain memset before a release may be optimized away.
    void Wipe()
    {
        if (!m_bytes.empty()) {
            SecureZeroMemory(m_bytes.data(), m_bytes.size());
        }
    }

private:
    // Sized once and never grown: a reallocation would leave an unwiped copy of the key behind.
    std::vector<BYTE> m_bytes;
};

// Lowest byte first: 52 53 41 32 gives 0x32415352. Each byte is widened before its shift, so that
// a high top byte does not shift into the sign of an int.
DWORD Le32(const BYTE* p)
{
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 |
           static_cast<DWORD>(p[2]) << 16 | static_cast<DWORD>(p[3]) << 24;
}

// A PRIVATEKEYBLOB of an RSA exchange pair: header, "RSA2", the bit length,
// and exactly the key's parts that follow. Its bit length, or 0 if it is not.
DWORD PairBits(const BYTE* blob, std::size_t size)
{
    // The size test comes first, since the tests after it read bytes inside the two headers.
    if (size < kBlobHeaderBytes + kRsaHeaderBytes || blob[0] != PRIVATEKEYBLOB ||
        blob[1] != CUR_BLOB_VERSION || blob[2] != 0 || blob[3] != 0 ||
        Le32(blob + 4) != CALG_RSA_KEYX || Le32(blob + 8) != 0x32415352 /* "RSA2" */) {
        return 0;
    }
    const DWORD bits = Le32(blob + 12);
    // A multiple of 16 makes both divisions below exact.
    if (bits < 512 || bits > 16384 || bits % 16 != 0) {
        return 0;
    }
    // The modulus, two primes, two exponents, the coefficient, the private
    // exponent: 9/16 of the bit length in bytes.
    const std::size_t parts = 2 * (static_cast<std::size_t>(bits) / 8) + 5 * (bits / 16);
    // For 2048 bits the parts take 2 * 256 + 5 * 128 = 1152 bytes, so the blob must be 1172 bytes
    // long; one cut short or with bytes after it is refused.
    return size == kBlobHeaderBytes + kRsaHeaderBytes + parts ? bits : 0;
}

// A context on the user's default container, made when the user has none.
class Container {
public:
    ~Container()
    {
        // The key handle goes before the context it belongs to. Destroying it frees the handle
        // only; the pair stays in the container.
        if (m_key != 0) {
            CryptDestroyKey(m_key);
        }
        if (m_prov != 0) {
            CryptReleaseContext(m_prov, 0);
        }
    }
    // Creates only when the container does not exist; another error is left in GetLastError for
    // the caller. A container made here holds no pair yet, so GetPair then fails with NTE_NO_KEY.
    bool Open(bool create)
    {
        if (CryptAcquireContextW(&m_prov, nullptr, kProvider, PROV_RSA_FULL, 0)) {
            return true;
        }
        return create && Is(GetLastError(), NTE_BAD_KEYSET) &&
               CryptAcquireContextW(&m_prov, nullptr, kProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET);
    }
    bool GetPair() { return CryptGetUserKey(m_prov, AT_KEYEXCHANGE, &m_key) != FALSE; }
    HCRYPTPROV Prov() const { return m_prov; }
    HCRYPTKEY Pair() const { return m_key; }

private:
    HCRYPTPROV m_prov = 0;
    HCRYPTKEY m_key = 0;
};

const char kNoPairYet[] =
    "you have no key pair yet; your first encryption without a password makes one";

}  // namespace

int ExportKeyPair(const WString& file)
{
    Container container;
    // Opened without creating, so that a failed export leaves no empty container behind.
    if (!container.Open(false)) {
        const DWORD code = GetLastError();
        return Fail(Is(code, NTE_BAD_KEYSET)
                        ? kNoPairYet
                        : "cannot open your key container (error " + Code(code) + ")");
    }
    if (!container.GetPair()) {
        const DWORD code = GetLastError();
        return Fail(Is(code, NTE_NO_KEY) ? kNoPairYet
                                         : "cannot read your key pair (error " + Code(code) + ")");
    }
    DWORD length = 0;
    // With no buffer, this call only asks for the blob's length.
    if (!CryptExportKey(container.Pair(), 0, PRIVATEKEYBLOB, 0, nullptr, &length) ||
        length > kMaxPairFile) {
        const DWORD code = GetLastError();
        return Fail(Is(code, NTE_BAD_KEY_STATE)
                        ? "your key pair was made so that it cannot be exported"
                        : "cannot export your key pair (error " + Code(code) + ")");
    }
    SecretBytes blob(length);
    if (!CryptExportKey(container.Pair(), 0, PRIVATEKEYBLOB, 0, blob.data(), &length)) {
        return Fail("cannot export your key pair (error " + Code(GetLastError()) + ")");
    }
    const DWORD bits = PairBits(blob.data(), length);

    // A new file only: an existing one, perhaps an older pair, stays.
    HANDLE out = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        return Fail(code == ERROR_FILE_EXISTS
                        ? Utf8(file) + " exists; name a new file (an existing one is never "
                                       "overwritten)"
                        : "cannot create " + Utf8(file) + " (error " + Code(code) + ")");
    }
    DWORD written = 0;
    const bool ok = WriteFile(out, blob.data(), length, &written, nullptr) && written == length &&
                    FlushFileBuffers(out);
    // Read before CloseHandle and DeleteFileW, which can set an error of their own.
    const DWORD code = GetLastError();
    CloseHandle(out);
    if (!ok) {
        // Possible only once the handle is closed, as the file was opened without sharing.
        // CREATE_NEW ensures that the file removed is the one made here.
        DeleteFileW(file.c_str());
        return Fail("cannot write " + Utf8(file) + " (error " + Code(code) + ")");
    }
    Say(stdout,
        "Wrote your key pair (RSA, " + std::to_string(bits) + " bits) to " + Utf8(file) + ".\n");
    Say(stderr, "morva-cli: warning: " + Utf8(file) +
                    " holds your private key unprotected: keep it where only you can read it, "
                    "and delete it once the pair is imported where it is needed.\n");
    return 0;
}

int ImportKeyPair(const WString& file, bool replace)
{
    HANDLE in = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        return Fail("cannot open " + Utf8(file) + " (error " + Code(GetLastError()) + ")");
    }
    // A longer file is cut off at this size and still refused: the largest blob PairBits accepts,
    // at 16384 bits, has 9236 bytes.
    SecretBytes blob(kMaxPairFile + 1);
    DWORD length = 0;
    const bool read = ReadFile(in, blob.data(), static_cast<DWORD>(blob.size()), &length, nullptr);
    const DWORD readCode = GetLastError();
    CloseHandle(in);
    if (!read) {
        return Fail("cannot read " + Utf8(file) + " (error " + Code(readCode) + ")");
    }
    const DWORD bits = PairBits(blob.data(), length);
    if (bits == 0) {
        return Fail(Utf8(file) +
                    " is not a key pair file: a PRIVATEKEYBLOB of an RSA exchange pair, as "
                    "'openssl rsa -outform MSBLOB' or 'morva-cli export-key-pair' writes it");
    }

    Container container;
    if (!container.Open(true)) {
        return Fail("cannot open your key container (error " + Code(GetLastError()) + ")");
    }
    bool hadPair = false;
    if (container.GetPair()) {
        hadPair = true;
        // The pair's public part, to tell the same pair from another one.
        DWORD publicLength = 0;
        // Stays empty if the public part cannot be exported; the pair then counts as a different
        // one, and replacing it takes --replace.
        std::vector<BYTE> current;
        if (CryptExportKey(container.Pair(), 0, PUBLICKEYBLOB, 0, nullptr, &publicLength)) {
            current.resize(publicLength);
            if (!CryptExportKey(container.Pair(), 0, PUBLICKEYBLOB, 0, current.data(),
                                &publicLength)) {
                current.clear();
            }
        }
        // Bit length, exponent and modulus follow the magic in both layouts.
        const std::size_t compared = 8 + bits / 8;
        const std::size_t at = kBlobHeaderBytes + 4;
        if (current.size() >= at + compared &&
            std::equal(current.begin() + at, current.begin() + at + compared, blob.data() + at)) {
            Say(stdout, Utf8(file) + " holds the key pair you already have; nothing changed.\n");
            return 0;
        }
        if (!replace) {
            return Fail("you already have a key pair, and the files you encrypted without a "
                        "password need it; importing " +
                        Utf8(file) +
                        " would replace it. Save it first (morva-cli export-key-pair FILE), then "
                        "run this again with --replace");
        }
    } else if (!Is(GetLastError(), NTE_NO_KEY)) {
        return Fail("cannot read your key pair (error " + Code(GetLastError()) + ")");
    }

    HCRYPTKEY imported = 0;
    // Stores the pair in the container, in place of an exchange pair already there.
    // CRYPT_EXPORTABLE is what lets export-key-pair write it out again later.
    if (!CryptImportKey(container.Prov(), blob.data(), length, 0, CRYPT_EXPORTABLE, &imported)) {
        return Fail("cannot import " + Utf8(file) + " (error " + Code(GetLastError()) + ")");
    }
    // Only the handle is given up; the stored pair remains.
    CryptDestroyKey(imported);
    blob.Wipe();
    Say(stdout, "Imported the key pair (RSA, " + std::to_string(bits) + " bits) from " +
                    Utf8(file) + ".\n");
    if (hadPair) {
        Say(stdout, "It replaces the key pair you had: files encrypted under that one open again "
                    "only once it is imported back.\n");
    }
    Say(stderr, "morva-cli: warning: delete " + Utf8(file) +
                    " unless you keep it safe: it holds your private key unprotected.\n");
    return 0;
}

}  // namespace morva::cli
