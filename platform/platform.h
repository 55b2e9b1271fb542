// The part of the desktop platform's interface that Morva's engine calls:
// files, the last-error value and the cryptographic provider.
//
// On Windows this header pulls in the platform's own headers, so the engine
// builds unchanged there, and sends the seven file calls to the layer in
// win32/, which buffers each file's bytes over the platform's own calls; the
// provider is the platform's. Everywhere else it declares the same names,
// types, constants and signatures, implemented by the POSIX layer in posix/
// on top of the C library and OpenSSL 3.
#pragma once

#ifdef _WIN32

// windows.h first, in a block of its own: wincrypt.h needs what it declares.
#include <windows.h>

#include <wincrypt.h>

// Wide string literals: wchar_t on Windows.
#define MORVA_W(s) L##s

#else

#include <cstddef>
#include <cstdint>

// Wide string literals: UTF-16 code units everywhere else.
#define MORVA_W(s) u##s

using BOOL = std::int32_t;
using DWORD = std::uint32_t;
using BYTE = std::uint8_t;
using WCHAR = char16_t;
using LONG = std::int32_t;
using LONGLONG = std::int64_t;
using ALG_ID = std::uint32_t;
using HANDLE = void*;
using HCRYPTPROV = std::uintptr_t;
using HCRYPTHASH = std::uintptr_t;
using HCRYPTKEY = std::uintptr_t;

using LPCWSTR = const WCHAR*;
using LPWSTR = WCHAR*;
using LPDWORD = DWORD*;
using LPVOID = void*;
using LPCVOID = const void*;

union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// Access rights, sharing, dispositions and attributes of CreateFileW.
constexpr DWORD FILE_READ_DATA = 0x1;
constexpr DWORD FILE_WRITE_DATA = 0x2;
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// Provider names, types and algorithm ids.
#define MS_ENHANCED_PROV_W u"Microsoft Enhanced Cryptographic Provider v1.0"
constexpr DWORD PROV_RSA_FULL = 1;
constexpr ALG_ID CALG_MD5 = 0x8003;
constexpr ALG_ID CALG_RC4 = 0x6801;
constexpr ALG_ID CALG_RSA_KEYX = 0xA400;
constexpr DWORD AT_KEYEXCHANGE = 1;
constexpr DWORD AT_SIGNATURE = 2;
constexpr DWORD CRYPT_EXPORTABLE = 0x1;
constexpr DWORD CRYPT_NEWKEYSET = 0x8;
constexpr DWORD SIMPLEBLOB = 0x1;
constexpr DWORD PRIVATEKEYBLOB = 0x7;
constexpr BYTE CUR_BLOB_VERSION = 2;

// Last-error codes.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_WRITE_PROTECT = 19;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_HANDLE_DISK_FULL = 39;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BROKEN_PIPE = 109;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_MORE_DATA = 234;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_FILE_INVALID = 1006;
constexpr DWORD ERROR_IO_DEVICE = 1117;
constexpr DWORD E_OUTOFMEMORY = 0x8007000Eu;
constexpr DWORD NTE_BAD_UID = 0x80090001u;
constexpr DWORD NTE_BAD_HASH = 0x80090002u;
constexpr DWORD NTE_BAD_KEY = 0x80090003u;
constexpr DWORD NTE_BAD_LEN = 0x80090004u;
constexpr DWORD NTE_BAD_DATA = 0x80090005u;
constexpr DWORD NTE_BAD_VER = 0x80090007u;
constexpr DWORD NTE_BAD_ALGID = 0x80090008u;
constexpr DWORD NTE_BAD_FLAGS = 0x80090009u;
constexpr DWORD NTE_BAD_TYPE = 0x8009000Au;
constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000Bu;
constexpr DWORD NTE_NO_KEY = 0x8009000Du;
constexpr DWORD NTE_NO_MEMORY = 0x8009000Eu;
constexpr DWORD NTE_EXISTS = 0x8009000Fu;
constexpr DWORD NTE_BAD_PUBLIC_KEY = 0x80090015u;
constexpr DWORD NTE_BAD_KEYSET = 0x80090016u;
constexpr DWORD NTE_PROV_TYPE_NOT_DEF = 0x80090017u;
constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019u;
constexpr DWORD NTE_PROVIDER_DLL_FAIL = 0x8009001Du;
constexpr DWORD NTE_FAIL = 0x80090020u;

// The last-error value of the calling thread.
DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

// Number of UTF-16 units before the terminating zero; 0 for a null pointer.
int lstrlenW(LPCWSTR lpString);

// The cryptographic provider.
BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                          DWORD dwProvType, DWORD dwFlags);
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags);
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                     HCRYPTHASH* phHash);
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags);
BOOL CryptDestroyHash(HCRYPTHASH hHash);
BOOL CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags,
                    HCRYPTKEY* phKey);
BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey);
BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey);
BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                    BYTE* pbData, DWORD* pdwDataLen);
BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                    DWORD dwFlags, HCRYPTKEY* phKey);
BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                  DWORD* pdwDataLen, DWORD dwBufLen);
BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                  DWORD* pdwDataLen);
BOOL CryptDestroyKey(HCRYPTKEY hKey);

#endif

// Files, with the platform's names, types and signatures. On Windows these are
// the layer's own (win32/files.cpp), over the platform's calls of the same
// names.
#ifdef _WIN32
namespace morva::win32 {
#endif
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
BOOL SetEndOfFile(HANDLE hFile);
BOOL FlushFileBuffers(HANDLE hFile);
BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
BOOL CloseHandle(HANDLE hObject);
#ifdef _WIN32
}  // namespace morva::win32

// Every file that includes this header calls them under the platform's names,
// unless it is one that speaks to the platform's own calls: the layer itself,
// and the suites that pin what the platform does.
#ifndef MORVA_PLATFORMS_OWN_FILES
#define CreateFileW ::morva::win32::CreateFileW
#define ReadFile ::morva::win32::ReadFile
#define WriteFile ::morva::win32::WriteFile
#define SetEndOfFile ::morva::win32::SetEndOfFile
#define FlushFileBuffers ::morva::win32::FlushFileBuffers
#define GetFileSizeEx ::morva::win32::GetFileSizeEx
#define CloseHandle ::morva::win32::CloseHandle
#endif
#endif
