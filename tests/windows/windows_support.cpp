/*
 * Finds and parses fixture files, and resets, probes and fills the user's default key container
 * through CryptoAPI. The table reader goes through the fixture lookup, which takes its folder from
 * the environment. The container functions share no handle: each acquires its own, and the state
 * that passes between them is the container the provider keeps. Unexpected failures become
 * exceptions, while the probe hands back the error code.
 */
#include "tests/windows/windows_support.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace morva::test {

namespace {

LPCWSTR const kProvider = MS_ENHANCED_PROV_W;

std::runtime_error CallFailed(const char* call)
{
    return std::runtime_error(std::string(call) + " failed with " + Hex(GetLastError()));
}

}  // namespace

path Fixture(const std::string& name)
{
    const wchar_t* folder = _wgetenv(L"MORVA_FIXTURES");
    if (folder == nullptr || *folder == 0) {
        throw std::runtime_error("MORVA_FIXTURES is not set: run the suite through wine-run.sh");
    }
    const path file = path(folder) / W(name);
    if (!std::filesystem::exists(file)) {
        throw std::runtime_error("no fixture " + name);
    }
    return file;
}

std::vector<std::vector<std::string>> FixtureTable(const std::string& name)
{
    std::ifstream in(Fixture(name));
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> row;
        std::string field;
        while (fields >> field) {
            row.push_back(field);
        }
        // Blank lines yield no fields and are dropped, so each row has at least one.
        if (!row.empty()) {
            rows.push_back(row);
        }
    }
    if (rows.empty()) {
        throw std::runtime_error("fixture table " + name + " is empty");
    }
    return rows;
}

Bytes FromHex(const std::string& hex)
{
    if (hex.size() % 2 != 0) {
        throw std::runtime_error("odd hex string");
    }
    Bytes bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        // Two digits make one byte: "0aff" gives 0x0A, 0xFF.
        bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

void DeleteDefaultContainer()
{
    HCRYPTPROV prov = 0;
    // Deleting leaves no usable handle in prov, so there is nothing to release.
    if (!CryptAcquireContextW(&prov, nullptr, kProvider, PROV_RSA_FULL, CRYPT_DELETEKEYSET) &&
        GetLastError() != static_cast<DWORD>(NTE_BAD_KEYSET)) {
        throw CallFailed("CryptAcquireContextW(CRYPT_DELETEKEYSET)");
    }
}

bool DefaultContainerOpens(DWORD& code)
{
    HCRYPTPROV prov = 0;
    if (!CryptAcquireContextW(&prov, nullptr, kProvider, PROV_RSA_FULL, 0)) {
        code = GetLastError();
        return false;
    }
    CryptReleaseContext(prov, 0);
    code = 0;
    return true;
}

void ImportExchangePair(const Bytes& privateKeyBlob)
{
    HCRYPTPROV prov = 0;
    // Opening is tried first because CRYPT_NEWKEYSET fails on a container that already exists.
    if (!CryptAcquireContextW(&prov, nullptr, kProvider, PROV_RSA_FULL, 0) &&
        !CryptAcquireContextW(&prov, nullptr, kProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET)) {
        throw CallFailed("CryptAcquireContextW");
    }
    HCRYPTKEY key = 0;
    const BOOL imported =
        CryptImportKey(prov, privateKeyBlob.data(), static_cast<DWORD>(privateKeyBlob.size()), 0,
                       CRYPT_EXPORTABLE, &key);
    // Saved before the clean-up calls, which may overwrite it, and put back below because
    // CallFailed reads the last error itself.
    const DWORD code = GetLastError();
    if (imported) {
        // Frees only the handle; the imported pair stays in the container.
        CryptDestroyKey(key);
    }
    CryptReleaseContext(prov, 0);
    if (!imported) {
        SetLastError(code);
        throw CallFailed("CryptImportKey(PRIVATEKEYBLOB)");
    }
}

}  // namespace morva::test
