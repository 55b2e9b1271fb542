// EncipherFile, DecipherFile and ReportError.
//
// Each run acquires everything it needs, reports each failure once through
// ReportError, then jumps to one clean-up that releases everything in a fixed
// order and shows the run log. The texts are the program's own and stay as
// they are, odd blanks and "/n" included: users and their scripts know them.
#include "cipher/cipher.h"

#include "cipher/runlog.h"

#include <bit>
#include <cstdlib>
#include <cstring>

// The password key derivation hashes the password's characters as they lie in
// memory, which must be UTF-16LE for files to match the platform's.
static_assert(std::endian::native == std::endian::little,
              "password-mode files depend on little-endian UTF-16 in memory");

namespace {

constexpr DWORD kEncryptBufferLength = CIPHER_BLOCK_LENGTH + CIPHER_BLOCK_SLACK;
// Upper 16 bits: key length in bits; lower: key flags.
constexpr DWORD kDeriveKeyFlags = RC4_KEY_BITS << 16;
constexpr DWORD kSessionKeyFlags = (RC4_KEY_BITS << 16) | CRYPT_EXPORTABLE;

LPCWSTR const kProvider = MORVA_W("Microsoft Enhanced Cryptographic Provider v1.0");

// Whether the last error is code. The platform's headers give the provider's
// codes as HRESULTs, a signed type; the last error is a DWORD.
template <class Code>
bool LastErrorIs(Code code)
{
    return GetLastError() == static_cast<DWORD>(code);
}

bool PasswordMode(LPCWSTR password) { return password != nullptr && password[0] != 0; }

void StoreLength(BYTE out[4], DWORD value)
{
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<BYTE>(value >> (8 * i));
    }
}

DWORD LoadLength(const BYTE in[4])
{
    return static_cast<DWORD>(in[0]) | static_cast<DWORD>(in[1]) << 8 |
           static_cast<DWORD>(in[2]) << 16 | static_cast<DWORD>(in[3]) << 24;
}

// Opens the user's default key container. A user who has never used the
// provider has none yet, and the plain acquire, which only opens one, fails
// with NTE_BAD_KEYSET: then the container is made, so that a new user can run
// either mode at all. It holds nothing until a key-blob run makes the pair.
// Any other failure, and a failure of the second try, stands, with the last
// try's code as the last error.
BOOL AcquireProvider(HCRYPTPROV* phProv)
{
    if (CryptAcquireContextW(phProv, nullptr, kProvider, PROV_RSA_FULL, 0)) {
        return TRUE;
    }
    if (!LastErrorIs(NTE_BAD_KEYSET)) {
        return FALSE;
    }
    return CryptAcquireContextW(phProv, nullptr, kProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET);
}

// A complete run leaves the destination exactly as long as what it wrote, and
// on the storage device: an old, longer file must not keep a foreign tail, and
// a write error that shows only when the data reach the disk must not be lost.
bool CutAndFlush(HANDLE hDestination)
{
    return SetEndOfFile(hDestination) && FlushFileBuffers(hDestination);
}

}  // namespace

CFileCipher::CFileCipher(ITextTarget& logBox, ITextTarget& errorBox)
    : m_log(logBox), m_errors(errorBox), m_allocate(&std::malloc)
{}

void CFileCipher::ReportError(LPCWSTR message, DWORD code)
{
    WString daneEdit5;
    AppendFormat(daneEdit5, MORVA_W("An error occurred in the program. \n"));
    AppendFormat(daneEdit5, MORVA_W("%s\n"), message);
    AppendFormat(daneEdit5, MORVA_W("Error number %x.\n"), code);
    m_errors.SetText(daneEdit5);
}

bool CFileCipher::EncipherFile(LPCWSTR source, LPCWSTR destination, LPCWSTR password)
{
    WString daneEdit4;
    HANDLE hSource = INVALID_HANDLE_VALUE;
    HANDLE hDestination = INVALID_HANDLE_VALUE;
    HCRYPTPROV hCryptProv = 0;
    HCRYPTHASH hHash = 0;
    HCRYPTKEY hKey = 0;
    HCRYPTKEY hXchgKey = 0;
    BYTE* pbKeyBlob = nullptr;
    BYTE* pbBuffer = nullptr;
    BYTE abLength[4];
    DWORD dwKeyBlobLen = 0;
    DWORD dwCount = 0;
    bool fEOF = false;
    bool fResult = false;

    // Reports text with the last error, read before any other platform call.
    auto fail = [this](LPCWSTR text) { ReportError(text, GetLastError()); };

    hSource = CreateFileW(source, FILE_READ_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hSource == INVALID_HANDLE_VALUE) {
        const DWORD dwError = GetLastError();
        AppendFormat(daneEdit4, MORVA_W("The source plaintext file, %s, is NOT open. \n"), source);
        ReportError(MORVA_W("Error opening source plaintext file!, \n"), dwError);
        goto Cleanup;
    }
    AppendFormat(daneEdit4, MORVA_W("The source plaintext file, %s, is open. \n"), source);

    hDestination = CreateFileW(destination, FILE_WRITE_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hDestination == INVALID_HANDLE_VALUE) {
        fail(MORVA_W("Error opening destination file!\n"));
        goto Cleanup;
    }
    AppendFormat(daneEdit4, MORVA_W("The destination file, %s, is open. \n"), destination);

    if (!AcquireProvider(&hCryptProv)) {
        fail(MORVA_W("Error during CryptAcquireContext!\n"));
        goto Cleanup;
    }
    AppendFormat(daneEdit4, MORVA_W("A cryptographic provider has been acquired. \n"));

    if (PasswordMode(password)) {
        if (!CryptCreateHash(hCryptProv, CALG_MD5, 0, 0, &hHash)) {
            fail(MORVA_W("Error during CryptCreateHash!\n"));
            goto Cleanup;
        }
        AppendFormat(daneEdit4, MORVA_W("A hash object has been created. \n"));

        // lstrlenW characters taken as bytes: every stored password-mode file
        // was made this way, so the count stays as it is.
        if (!CryptHashData(hHash, reinterpret_cast<const BYTE*>(password),
                           static_cast<DWORD>(lstrlenW(password)), 0)) {
            fail(MORVA_W("Error during CryptHashData. \n"));
            goto Cleanup;
        }
        AppendFormat(daneEdit4, MORVA_W("The password has been added to the hash. \n"));

        if (!CryptDeriveKey(hCryptProv, CALG_RC4, hHash, kDeriveKeyFlags, &hKey)) {
            fail(MORVA_W("Error during CryptDeriveKey!\n"));
            goto Cleanup;
        }
        AppendFormat(daneEdit4, MORVA_W("An encryption key is derived from the password hash. \n"));
    } else {
        if (!CryptGenKey(hCryptProv, CALG_RC4, kSessionKeyFlags, &hKey)) {
            fail(MORVA_W("Error during CryptGenKey. \n"));
            goto Cleanup;
        }
        AppendFormat(daneEdit4, MORVA_W("A session key has been created. \n"));

        if (CryptGetUserKey(hCryptProv, AT_KEYEXCHANGE, &hXchgKey)) {
            AppendFormat(daneEdit4, MORVA_W("The user public key has been retrieved. \n"));
        } else if (LastErrorIs(NTE_NO_KEY)) {
            // The user's first key-blob run: make the pair that this file and
            // every later one is wrapped under.
            if (!CryptGenKey(hCryptProv, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &hXchgKey)) {
                fail(MORVA_W("Could not create a user public key.\n"));
                goto Cleanup;
            }
        } else {
            fail(MORVA_W("User public key is not available and may not exist.\n"));
            goto Cleanup;
        }

        if (!CryptExportKey(hKey, hXchgKey, SIMPLEBLOB, 0, nullptr, &dwKeyBlobLen)) {
            fail(MORVA_W("Error computing BLOB length! \n"));
            goto Cleanup;
        }
        AppendFormat(daneEdit4, MORVA_W("The key BLOB is %d bytes long. \n"),
                     static_cast<int>(dwKeyBlobLen));

        pbKeyBlob = static_cast<BYTE*>(m_allocate(dwKeyBlobLen));
        if (pbKeyBlob == nullptr) {
            ReportError(MORVA_W("Out of memory. \n"), E_OUTOFMEMORY);
            goto Cleanup;
        }
        AppendFormat(daneEdit4, MORVA_W("Memory is allocated for the key BLOB. \n"));

        if (!CryptExportKey(hKey, hXchgKey, SIMPLEBLOB, 0, pbKeyBlob, &dwKeyBlobLen)) {
            fail(MORVA_W("Error during CryptExportKey!\n"));
            goto Cleanup;
        }
        AppendFormat(daneEdit4, MORVA_W("The key has been exported. \n"));

        {
            const BOOL fDestroyed = CryptDestroyKey(hXchgKey);
            hXchgKey = 0;
            if (!fDestroyed) {
                fail(MORVA_W("Error during CryptDestroyKey.\n"));
                goto Cleanup;
            }
        }

        StoreLength(abLength, dwKeyBlobLen);
        if (!WriteFile(hDestination, abLength, sizeof abLength, &dwCount, nullptr)) {
            fail(MORVA_W("Error writing header.\n"));
            goto Cleanup;
        }
        AppendFormat(daneEdit4, MORVA_W("A file header has been written. \n"));

        if (!WriteFile(hDestination, pbKeyBlob, dwKeyBlobLen, &dwCount, nullptr)) {
            fail(MORVA_W("Error writing header.\n"));
            goto Cleanup;
        }
        AppendFormat(daneEdit4, MORVA_W("The key BLOB has been written to the file. \n"));

        std::free(pbKeyBlob);
        pbKeyBlob = nullptr;
    }

    pbBuffer = static_cast<BYTE*>(m_allocate(kEncryptBufferLength));
    if (pbBuffer == nullptr) {
        ReportError(MORVA_W("Out of memory. \n"), E_OUTOFMEMORY);
        goto Cleanup;
    }
    AppendFormat(daneEdit4, MORVA_W("Memory has been allocated for the buffer. \n"));

    fEOF = false;
    do {
        if (!ReadFile(hSource, pbBuffer, CIPHER_BLOCK_LENGTH, &dwCount, nullptr)) {
            fail(MORVA_W("Error reading plaintext!\n"));
            goto Cleanup;
        }
        // Only a short read ends the input; a full block that happens to reach
        // the end of the file is followed by an empty final block.
        if (dwCount < CIPHER_BLOCK_LENGTH) {
            fEOF = true;
        }
        if (!CryptEncrypt(hKey, 0, fEOF ? TRUE : FALSE, 0, pbBuffer, &dwCount,
                          kEncryptBufferLength)) {
            fail(MORVA_W("Error during CryptEncrypt. \n"));
            goto Cleanup;
        }
        if (!WriteFile(hDestination, pbBuffer, dwCount, &dwCount, nullptr)) {
            fail(MORVA_W("Error writing ciphertext.\n"));
            goto Cleanup;
        }
    } while (!fEOF);

    if (!CutAndFlush(hDestination)) {
        fail(MORVA_W("Error writing ciphertext.\n"));
        goto Cleanup;
    }
    fResult = true;

Cleanup:
    if (hSource != INVALID_HANDLE_VALUE) {
        CloseHandle(hSource);
    }
    if (hDestination != INVALID_HANDLE_VALUE) {
        CloseHandle(hDestination);
    }
    std::free(pbBuffer);
    std::free(pbKeyBlob);
    if (hHash != 0) {
        if (!CryptDestroyHash(hHash)) {
            fail(MORVA_W("Error during CryptDestroyHash.\n"));
        }
        hHash = 0;
    }
    if (hXchgKey != 0) {
        if (!CryptDestroyKey(hXchgKey)) {
            fail(MORVA_W("Error during CryptDestroyKey.\n"));
        }
    }
    if (hKey != 0) {
        if (!CryptDestroyKey(hKey)) {
            fail(MORVA_W("Error during CryptDestroyKey!\n"));
        }
    }
    if (hCryptProv != 0) {
        if (!CryptReleaseContext(hCryptProv, 0)) {
            fail(MORVA_W("Error during CryptReleaseContext!\n"));
        }
    }
    m_log.SetText(daneEdit4);
    return fResult;
}

bool CFileCipher::DecipherFile(LPCWSTR source, LPCWSTR destination, LPCWSTR password)
{
    WString daneEdit4;
    HANDLE hSource = INVALID_HANDLE_VALUE;
    HANDLE hDestination = INVALID_HANDLE_VALUE;
    HCRYPTPROV hCryptProv = 0;
    HCRYPTHASH hHash = 0;
    HCRYPTKEY hKey = 0;
    HCRYPTKEY hXchgKey = 0;
    BYTE* pbKeyBlob = nullptr;
    BYTE* pbBuffer = nullptr;
    // Bytes of the length that a short file does not deliver count as zero.
    BYTE abLength[4] = {0, 0, 0, 0};
    DWORD dwKeyBlobLen = 0;
    DWORD dwCount = 0;
    bool fEOF = false;
    bool fResult = false;

    auto fail = [this](LPCWSTR text) { ReportError(text, GetLastError()); };

    hSource = CreateFileW(source, FILE_READ_DATA, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hSource == INVALID_HANDLE_VALUE) {
        const DWORD dwError = GetLastError();
        AppendFormat(daneEdit4, MORVA_W("The source plaintext file, %s, is NOT open. \n"), source);
        ReportError(MORVA_W("Error opening source plaintext file!\n"), dwError);
        goto Cleanup;
    }
    AppendFormat(daneEdit4, MORVA_W("The source encrypted file, %s, is open. \n"), source);

    hDestination = CreateFileW(destination, FILE_WRITE_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hDestination == INVALID_HANDLE_VALUE) {
        fail(MORVA_W("Error opening destination file!\n"));
        goto Cleanup;
    }
    AppendFormat(daneEdit4, MORVA_W("The destination file, %s, is open. \n"), destination);

    if (!AcquireProvider(&hCryptProv)) {
        fail(MORVA_W("Error during CryptAcquireContext!\n"));
        goto Cleanup;
    }
    AppendFormat(daneEdit4, MORVA_W("A cryptographic provider has been acquired. \n"));

    if (!PasswordMode(password)) {
        if (!ReadFile(hSource, abLength, sizeof abLength, &dwCount, nullptr)) {
            fail(MORVA_W("Error reading key BLOB length!\n"));
            goto Cleanup;
        }
        dwKeyBlobLen = LoadLength(abLength);

        if (dwKeyBlobLen > MAX_KEY_BLOB_LENGTH) {
            ReportError(MORVA_W("Memory allocation error.\n"), E_OUTOFMEMORY);
            goto Cleanup;
        }
        // A length of 0 is an ordinary request; one byte keeps it from being
        // mistaken for a failed allocation where malloc(0) gives null.
        pbKeyBlob = static_cast<BYTE*>(m_allocate(dwKeyBlobLen != 0 ? dwKeyBlobLen : 1));
        if (pbKeyBlob == nullptr) {
            ReportError(MORVA_W("Memory allocation error.\n"), E_OUTOFMEMORY);
            goto Cleanup;
        }
        // A file that ends inside the blob leaves the rest zero, never stale heap.
        std::memset(pbKeyBlob, 0, dwKeyBlobLen);

        if (!ReadFile(hSource, pbKeyBlob, dwKeyBlobLen, &dwCount, nullptr)) {
            fail(MORVA_W("Error reading key BLOB length!\n"));
            goto Cleanup;
        }

        // Without an import key the provider unwraps with the container's
        // exchange pair. Some providers (Wine's) refuse that with
        // NTE_BAD_PUBLIC_KEY and unwrap only with the pair named: then the
        // import is tried once more with the user's exchange key, which the
        // clean-up destroys.
        if (!CryptImportKey(hCryptProv, pbKeyBlob, dwKeyBlobLen, 0, 0, &hKey)) {
            if (!LastErrorIs(NTE_BAD_PUBLIC_KEY) ||
                !CryptGetUserKey(hCryptProv, AT_KEYEXCHANGE, &hXchgKey) ||
                !CryptImportKey(hCryptProv, pbKeyBlob, dwKeyBlobLen, hXchgKey, 0, &hKey)) {
                fail(MORVA_W("Error during CryptImportKey!/n"));
                goto Cleanup;
            }
        }

        std::free(pbKeyBlob);
        pbKeyBlob = nullptr;
    } else {
        if (!CryptCreateHash(hCryptProv, CALG_MD5, 0, 0, &hHash)) {
            fail(MORVA_W("Error during CryptCreateHash!\n"));
            goto Cleanup;
        }
        if (!CryptHashData(hHash, reinterpret_cast<const BYTE*>(password),
                           static_cast<DWORD>(lstrlenW(password)), 0)) {
            fail(MORVA_W("Error during CryptHashData!\n"));
            goto Cleanup;
        }
        if (!CryptDeriveKey(hCryptProv, CALG_RC4, hHash, kDeriveKeyFlags, &hKey)) {
            fail(MORVA_W("Error during CryptDeriveKey!\n"));
            goto Cleanup;
        }
    }

    pbBuffer = static_cast<BYTE*>(m_allocate(CIPHER_BLOCK_LENGTH));
    if (pbBuffer == nullptr) {
        ReportError(MORVA_W("Out of memory!\n"), E_OUTOFMEMORY);
        goto Cleanup;
    }

    fEOF = false;
    do {
        if (!ReadFile(hSource, pbBuffer, CIPHER_BLOCK_LENGTH, &dwCount, nullptr)) {
            fail(MORVA_W("Error reading from source file!\n"));
            goto Cleanup;
        }
        if (dwCount < CIPHER_BLOCK_LENGTH) {
            fEOF = true;
        }
        if (!CryptDecrypt(hKey, 0, fEOF ? TRUE : FALSE, 0, pbBuffer, &dwCount)) {
            fail(MORVA_W("Error during CryptDecrypt!\n"));
            goto Cleanup;
        }
        if (!WriteFile(hDestination, pbBuffer, dwCount, &dwCount, nullptr)) {
            fail(MORVA_W("Error writing ciphertext.\n"));
            goto Cleanup;
        }
    } while (!fEOF);

    if (!CutAndFlush(hDestination)) {
        fail(MORVA_W("Error writing ciphertext.\n"));
        goto Cleanup;
    }
    fResult = true;

Cleanup:
    std::free(pbBuffer);
    std::free(pbKeyBlob);
    if (hSource != INVALID_HANDLE_VALUE) {
        CloseHandle(hSource);
    }
    if (hDestination != INVALID_HANDLE_VALUE) {
        CloseHandle(hDestination);
    }
    if (hHash != 0) {
        if (!CryptDestroyHash(hHash)) {
            fail(MORVA_W("Error during CryptDestroyHash.\n"));
        }
        hHash = 0;
    }
    // The exchange key of a second import, with the text that encryption's
    // clean-up gives the same key.
    if (hXchgKey != 0) {
        if (!CryptDestroyKey(hXchgKey)) {
            fail(MORVA_W("Error during CryptDestroyKey.\n"));
        }
    }
    if (hKey != 0) {
        if (!CryptDestroyKey(hKey)) {
            fail(MORVA_W("Error during CryptDestroyKey!\n"));
        }
    }
    if (hCryptProv != 0) {
        if (!CryptReleaseContext(hCryptProv, 0)) {
            fail(MORVA_W("Error during CryptReleaseContext!\n"));
        }
    }
    // The log goes to the log box: in the error box it would cover this run's
    // own reports, and a failed decryption would look like a successful one.
    m_log.SetText(daneEdit4);
    return fResult;
}
