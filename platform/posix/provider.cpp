// The cryptographic provider on OpenSSL 3: MD5 hashes, RC4 session keys, the
// user's RSA key-exchange pair and SIMPLEBLOB wrapping.
//
// Everything is fetched from a library context of the layer's own, with the
// legacy provider (RC4, MD5) loaded into it, so that nothing in the process's
// default context changes.
#include "platform/platform.h"

#include "platform/posix/internal.h"
#include "platform/posix/key_store.h"
#include "platform/posix/keystream.h"
#include "platform/posix/slots.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

using morva::layer::Fail;
using morva::layer::Op;

namespace {

constexpr const char16_t kProviderName[] = MS_ENHANCED_PROV_W;
constexpr DWORD kRc4Bytes = 16;
constexpr int kExchangeBits = 3072;
constexpr DWORD kBlobHeader = 12;
static_assert(kRc4Bytes == morva::layer::Keystream::kKeyBytes);

struct Library {
    OSSL_LIB_CTX* lib = nullptr;
    EVP_CIPHER* rc4 = nullptr;
    EVP_MD* md5 = nullptr;
};

Library g_library;
std::atomic<bool> g_libraryLoaded{false};
std::mutex g_libraryMutex;

// Loads the library context by the first acquire that can, and keeps it for
// the life of the process. A load that fails (the legacy provider's module
// cannot be opened while the process is out of file descriptors, say) leaves
// nothing behind, and the next acquire tries again: a dialog that stays open
// must not stay without a provider.
bool LoadLibrary()
{
    if (g_libraryLoaded.load(std::memory_order_acquire)) {
        return true;
    }
    std::lock_guard lock(g_libraryMutex);
    if (g_libraryLoaded.load(std::memory_order_relaxed)) {
        return true;
    }
    Library l;
    l.lib = OSSL_LIB_CTX_new();
    if (l.lib != nullptr && OSSL_PROVIDER_load(l.lib, "legacy") != nullptr &&
        OSSL_PROVIDER_load(l.lib, "default") != nullptr) {
        l.rc4 = EVP_CIPHER_fetch(l.lib, "RC4", nullptr);
        l.md5 = EVP_MD_fetch(l.lib, "MD5", nullptr);
    }
    if (l.rc4 == nullptr || l.md5 == nullptr) {
        EVP_CIPHER_free(l.rc4);
        EVP_MD_free(l.md5);
        OSSL_LIB_CTX_free(l.lib);  // and the providers loaded into it
        ERR_clear_error();
        return false;
    }
    g_library = l;
    g_libraryLoaded.store(true, std::memory_order_release);
    return true;
}

// The library, for calls on a context or on what was made under one, which
// only a loaded library gives.
const Library& Lib() { return g_library; }

// Stops at the first difference, so a short name is never read past its end.
bool SameName(const char16_t* a, const char16_t* b)
{
    for (;; ++a, ++b) {
        if (*a != *b) {
            return false;
        }
        if (*a == 0) {
            return true;
        }
    }
}

// A context holds nothing: the key store is looked for by the calls that
// need the pair, so that password mode needs no store at all.
struct Context {};

struct Hash {
    EVP_MD_CTX* md = nullptr;
    ~Hash() { EVP_MD_CTX_free(md); }
};

struct Key {
    // An RC4 session key (stream set) or the RSA key-exchange pair (pkey set).
    unsigned char bytes[kRc4Bytes] = {};
    std::unique_ptr<morva::layer::Keystream> stream;  // used under the key's lock
    EVP_PKEY* pkey = nullptr;
    bool exportable = false;
    ~Key()
    {
        OPENSSL_cleanse(bytes, sizeof bytes);
        EVP_PKEY_free(pkey);
    }
};

// Handles of each kind name slots of a table of that kind (slots.h), whose
// values carry the kind in their low bits: a released handle, or a handle of
// another kind, is never taken for a live one. A slot's lock serialises the
// calls on one key, which share one stream; a call finds its key without any
// lock common to all handles.
template <class T>
class Table {
    using Slots = morva::layer::SlotTable<std::shared_ptr<T>>;
    using Slot = typename Slots::Slot;
    static constexpr std::uint8_t kAdding = 1;
    static constexpr std::uint8_t kLive = 2;
    static constexpr std::uint8_t kRemoving = 3;

public:
    explicit Table(std::uintptr_t tag) : m_slots(*new Slots(tag)) {}

    // 0 when the table cannot take one more.
    std::uintptr_t Add(std::shared_ptr<T> obj)
    {
        std::lock_guard lock(m_slots.Lock());
        std::uintptr_t h = 0;
        Slot* slot = m_slots.Claim(kAdding, h);
        if (slot == nullptr) {
            return 0;
        }
        // Nobody reads an item before its slot is live.
        slot->item = std::move(obj);
        Slots::SetState(*slot, kLive);
        return h;
    }
    std::shared_ptr<T> Find(std::uintptr_t h)
    {
        Use use(*this, h);
        return use ? use.m_slot->item : nullptr;
    }
    bool Remove(std::uintptr_t h)
    {
        std::shared_ptr<T> obj;  // freed outside the locks
        Slot* slot = nullptr;
        {
            Use use(*this, h);
            if (!use) {
                return false;
            }
            slot = use.m_slot;
            obj = std::move(slot->item);
            Slots::SetState(*slot, kRemoving);  // the one call that can: it holds the slot
        }
        std::lock_guard lock(m_slots.Lock());
        m_slots.Free(*slot);
        return true;
    }
    std::size_t Size()
    {
        std::lock_guard lock(m_slots.Lock());
        return m_slots.InUse();
    }

    // The object of a live handle, with its slot's lock held while this lives.
    class Use {
    public:
        Use(Table& table, std::uintptr_t h)
        {
            std::uint64_t generation = 0;
            Slot* slot = table.m_slots.Find(h, generation);
            const std::uint64_t live = Slots::Stamp(generation, kLive);
            if (slot == nullptr || slot->stamp.load(std::memory_order_acquire) != live) {
                return;
            }
            m_lock = std::unique_lock(slot->lock);
            if (slot->stamp.load(std::memory_order_acquire) != live) {
                m_lock.unlock();
                return;
            }
            m_slot = slot;
        }
        explicit operator bool() const { return m_slot != nullptr; }
        T* operator->() const { return m_slot->item.get(); }

    private:
        friend class Table;
        Slot* m_slot = nullptr;
        std::unique_lock<std::mutex> m_lock;
    };

private:
    Slots& m_slots;  // never destroyed: a key may still be used while the process exits
};

Table<Context> g_contexts(1);
Table<Hash> g_hashes(2);
Table<Key> g_keys(3);

std::shared_ptr<Context> FindContext(HCRYPTPROV h) { return g_contexts.Find(h); }
std::shared_ptr<Hash> FindHash(HCRYPTHASH h) { return g_hashes.Find(h); }
std::shared_ptr<Key> FindKey(HCRYPTKEY h) { return g_keys.Find(h); }

// A new RC4 key over bytes; null when OpenSSL cannot set it up.
std::shared_ptr<Key> MakeRc4Key(const unsigned char* bytes, bool exportable)
{
    auto key = std::make_shared<Key>();
    std::memcpy(key->bytes, bytes, kRc4Bytes);
    key->exportable = exportable;
    key->stream = morva::layer::Keystream::Create(Lib().rc4, key->bytes);
    if (!key->stream) {
        return nullptr;
    }
    return key;
}

BOOL AddKey(std::shared_ptr<Key> key, HCRYPTKEY* phKey)
{
    const HCRYPTKEY h = g_keys.Add(std::move(key));
    if (h == 0) {
        return Fail(NTE_NO_MEMORY);
    }
    *phKey = h;
    return TRUE;
}

BOOL ExchangeKeyHandle(EVP_PKEY* pkey, HCRYPTKEY* phKey)
{
    auto key = std::make_shared<Key>();
    key->pkey = pkey;
    return AddKey(std::move(key), phKey);
}

// Upper 16 bits of a key's flags: its length in bits, 0 for the default.
bool Rc4FlagsOk(DWORD flags)
{
    const DWORD bits = flags >> 16;
    return (bits == 0 || bits == kRc4Bytes * 8) && (flags & 0xFFFFu & ~CRYPT_EXPORTABLE) == 0;
}

void PutLe32(BYTE* p, DWORD v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<BYTE>(v >> (8 * i));
    }
}

DWORD GetLe32(const BYTE* p)
{
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 |
           static_cast<DWORD>(p[2]) << 16 | static_cast<DWORD>(p[3]) << 24;
}

// RC4 over data in place, continuing the key's stream; at final the stream
// starts again from the key, as the platform does for stream ciphers. The
// call holds the key's lock, and no lock of the whole table, from its look-up
// to its end: this is the call of every block of a file.
BOOL Rc4(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL final, DWORD flags, BYTE* data, DWORD count,
         DWORD bufLen)
{
    Table<Key>::Use key(g_keys, hKey);
    if (!key) {
        return Fail(NTE_BAD_UID);
    }
    if (count > bufLen) {
        return Fail(ERROR_MORE_DATA);
    }
    if (hHash != 0) {
        return Fail(NTE_BAD_HASH);
    }
    if (flags != 0) {
        return Fail(NTE_BAD_FLAGS);
    }
    if (!key->stream) {
        return Fail(NTE_BAD_KEY);
    }
    if (data == nullptr && count != 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!key->stream->Apply(data, count)) {
        return Fail(NTE_FAIL);
    }
    if (final && !key->stream->Restart()) {
        return Fail(NTE_FAIL);
    }
    return TRUE;
}

}  // namespace

#ifdef MORVA_FAULT_HOOKS
namespace morva::layer {

void OpenProviderCounts(std::size_t& hashes, std::size_t& keys, std::size_t& contexts)
{
    hashes = g_hashes.Size();
    keys = g_keys.Size();
    contexts = g_contexts.Size();
}

}  // namespace morva::layer
#endif

BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                          DWORD dwProvType, DWORD dwFlags)
{
    if (MORVA_FAULT_INJECTED(Op::CryptAcquireContextW)) {
        return FALSE;
    }
    if (phProv == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // CRYPT_NEWKEYSET asks for the container to be made where there is none
    // yet. The user's default container here is the key store, which an
    // acquire does not even look at (the calls that need the pair do, and the
    // first key-blob run makes it), so the flag acquires as a plain call does.
    if (dwFlags != 0 && dwFlags != CRYPT_NEWKEYSET) {
        return Fail(NTE_BAD_FLAGS);
    }
    if (szProvider != nullptr && !SameName(szProvider, kProviderName)) {
        return Fail(NTE_KEYSET_NOT_DEF);
    }
    if (dwProvType != PROV_RSA_FULL) {
        return Fail(NTE_PROV_TYPE_NOT_DEF);
    }
    // Only the user's default container exists here.
    if (szContainer != nullptr) {
        return Fail(NTE_BAD_KEYSET);
    }
    if (!LoadLibrary()) {
        return Fail(NTE_PROVIDER_DLL_FAIL);
    }
    const HCRYPTPROV h = g_contexts.Add(std::make_shared<Context>());
    if (h == 0) {
        return Fail(NTE_NO_MEMORY);
    }
    *phProv = h;
    return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags)
{
    if (MORVA_FAULT_INJECTED(Op::CryptReleaseContext)) {
        g_contexts.Remove(hProv);
        return FALSE;
    }
    if (dwFlags != 0) {
        return Fail(NTE_BAD_FLAGS);
    }
    // Keys and hashes made under the context stay valid until destroyed.
    if (!g_contexts.Remove(hProv)) {
        return Fail(NTE_BAD_UID);
    }
    return TRUE;
}

BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                     HCRYPTHASH* phHash)
{
    if (MORVA_FAULT_INJECTED(Op::CryptCreateHash)) {
        return FALSE;
    }
    if (!FindContext(hProv)) {
        return Fail(NTE_BAD_UID);
    }
    if (Algid != CALG_MD5) {
        return Fail(NTE_BAD_ALGID);
    }
    if (hKey != 0) {
        return Fail(NTE_BAD_KEY);
    }
    if (dwFlags != 0) {
        return Fail(NTE_BAD_FLAGS);
    }
    if (phHash == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    auto hash = std::make_shared<Hash>();
    hash->md = EVP_MD_CTX_new();
    if (hash->md == nullptr) {
        return Fail(NTE_NO_MEMORY);
    }
    if (EVP_DigestInit_ex2(hash->md, Lib().md5, nullptr) != 1) {
        return Fail(NTE_FAIL);
    }
    const HCRYPTHASH h = g_hashes.Add(std::move(hash));
    if (h == 0) {
        return Fail(NTE_NO_MEMORY);
    }
    *phHash = h;
    return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags)
{
    if (MORVA_FAULT_INJECTED(Op::CryptHashData)) {
        return FALSE;
    }
    std::shared_ptr<Hash> hash = FindHash(hHash);
    if (!hash) {
        return Fail(NTE_BAD_UID);
    }
    if (dwFlags != 0) {
        return Fail(NTE_BAD_FLAGS);
    }
    if (pbData == nullptr && dwDataLen != 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (dwDataLen != 0 && EVP_DigestUpdate(hash->md, pbData, dwDataLen) != 1) {
        return Fail(NTE_FAIL);
    }
    return TRUE;
}

BOOL CryptDestroyHash(HCRYPTHASH hHash)
{
    const bool fail = MORVA_FAULT_INJECTED(Op::CryptDestroyHash);
    const bool removed = g_hashes.Remove(hHash);
    if (fail) {
        return FALSE;
    }
    if (!removed) {
        return Fail(NTE_BAD_UID);
    }
    return TRUE;
}

BOOL CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags,
                    HCRYPTKEY* phKey)
{
    if (MORVA_FAULT_INJECTED(Op::CryptDeriveKey)) {
        return FALSE;
    }
    if (!FindContext(hProv)) {
        return Fail(NTE_BAD_UID);
    }
    std::shared_ptr<Hash> hash = FindHash(hBaseData);
    if (!hash) {
        return Fail(NTE_BAD_UID);
    }
    if (Algid != CALG_RC4) {
        return Fail(NTE_BAD_ALGID);
    }
    if (!Rc4FlagsOk(dwFlags)) {
        return Fail(NTE_BAD_FLAGS);
    }
    if (phKey == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // The digest of a copy, so the hash itself stays as it was.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, hash->md) == 1 &&
                    EVP_DigestFinal_ex(copy, digest, &len) == 1 && len == kRc4Bytes;
    EVP_MD_CTX_free(copy);
    if (!ok) {
        return Fail(NTE_FAIL);
    }
    std::shared_ptr<Key> key = MakeRc4Key(digest, (dwFlags & CRYPT_EXPORTABLE) != 0);
    OPENSSL_cleanse(digest, sizeof digest);
    if (!key) {
        return Fail(NTE_FAIL);
    }
    return AddKey(std::move(key), phKey);
}

BOOL CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey)
{
    if (MORVA_FAULT_INJECTED(Op::CryptGenKey)) {
        return FALSE;
    }
    std::shared_ptr<Context> ctx = FindContext(hProv);
    if (!ctx) {
        return Fail(NTE_BAD_UID);
    }
    if (phKey == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (Algid == AT_KEYEXCHANGE) {
        const DWORD bits = dwFlags >> 16;
        if ((bits != 0 && bits != kExchangeBits) || (dwFlags & 0xFFFFu & ~CRYPT_EXPORTABLE) != 0) {
            return Fail(NTE_BAD_FLAGS);
        }
        DWORD err = 0;
        EVP_PKEY* pkey = morva::key_store::Create(Lib().lib, kExchangeBits, err);
        if (pkey == nullptr) {
            return Fail(err);
        }
        return ExchangeKeyHandle(pkey, phKey);
    }
    if (Algid != CALG_RC4) {
        return Fail(NTE_BAD_ALGID);
    }
    if (!Rc4FlagsOk(dwFlags)) {
        return Fail(NTE_BAD_FLAGS);
    }
    unsigned char bytes[kRc4Bytes];
    if (RAND_bytes_ex(Lib().lib, bytes, sizeof bytes, 0) != 1) {
        return Fail(NTE_FAIL);
    }
    std::shared_ptr<Key> key = MakeRc4Key(bytes, (dwFlags & CRYPT_EXPORTABLE) != 0);
    OPENSSL_cleanse(bytes, sizeof bytes);
    if (!key) {
        return Fail(NTE_FAIL);
    }
    return AddKey(std::move(key), phKey);
}

BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey)
{
    if (MORVA_FAULT_INJECTED(Op::CryptGetUserKey)) {
        return FALSE;
    }
    std::shared_ptr<Context> ctx = FindContext(hProv);
    if (!ctx) {
        return Fail(NTE_BAD_UID);
    }
    // The container never holds a signature pair.
    if (dwKeySpec == AT_SIGNATURE) {
        return Fail(NTE_NO_KEY);
    }
    if (dwKeySpec != AT_KEYEXCHANGE) {
        return Fail(NTE_BAD_KEY);
    }
    if (phUserKey == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // Read at every call, so a pair stored by another process is seen.
    DWORD err = 0;
    EVP_PKEY* pkey = morva::key_store::Load(Lib().lib, err);
    if (pkey == nullptr) {
        return Fail(err);
    }
    return ExchangeKeyHandle(pkey, phUserKey);
}

BOOL CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType, DWORD dwFlags,
                    BYTE* pbData, DWORD* pdwDataLen)
{
    if (MORVA_FAULT_INJECTED(Op::CryptExportKey)) {
        return FALSE;
    }
    std::shared_ptr<Key> key = FindKey(hKey);
    if (!key) {
        return Fail(NTE_BAD_UID);
    }
    if (dwBlobType != SIMPLEBLOB) {
        return Fail(NTE_BAD_TYPE);
    }
    if (dwFlags != 0) {
        return Fail(NTE_BAD_FLAGS);
    }
    if (pdwDataLen == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!key->stream) {
        return Fail(NTE_BAD_KEY);
    }
    if (!key->exportable) {
        return Fail(NTE_BAD_KEY_STATE);
    }
    std::shared_ptr<Key> xchg = FindKey(hExpKey);
    if (hExpKey != 0 && !xchg) {
        return Fail(NTE_BAD_UID);
    }
    if (!xchg || xchg->pkey == nullptr) {
        return Fail(NTE_BAD_PUBLIC_KEY);
    }

    const int k = EVP_PKEY_get_size(xchg->pkey);
    if (k <= 0) {
        return Fail(NTE_BAD_PUBLIC_KEY);
    }
    const DWORD need = kBlobHeader + static_cast<DWORD>(k);
    if (pbData == nullptr) {
        *pdwDataLen = need;
        return TRUE;
    }
    if (*pdwDataLen < need) {
        *pdwDataLen = need;
        return Fail(ERROR_MORE_DATA);
    }

    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(Lib().lib, xchg->pkey, nullptr);
    std::vector<BYTE> out(static_cast<std::size_t>(k));
    std::size_t outLen = out.size();
    const bool ok = pctx != nullptr && EVP_PKEY_encrypt_init(pctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_encrypt(pctx, out.data(), &outLen, key->bytes, kRc4Bytes) == 1 &&
                    outLen == out.size();
    EVP_PKEY_CTX_free(pctx);
    if (!ok) {
        return Fail(NTE_FAIL);
    }
    pbData[0] = static_cast<BYTE>(SIMPLEBLOB);
    pbData[1] = CUR_BLOB_VERSION;
    pbData[2] = 0;
    pbData[3] = 0;
    PutLe32(pbData + 4, CALG_RC4);
    PutLe32(pbData + 8, CALG_RSA_KEYX);
    // The platform stores the RSA output least significant byte first.
    for (std::size_t i = 0; i < out.size(); ++i) {
        pbData[kBlobHeader + i] = out[out.size() - 1 - i];
    }
    *pdwDataLen = need;
    return TRUE;
}

BOOL CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey,
                    DWORD dwFlags, HCRYPTKEY* phKey)
{
    if (MORVA_FAULT_INJECTED(Op::CryptImportKey)) {
        return FALSE;
    }
    std::shared_ptr<Context> ctx = FindContext(hProv);
    if (!ctx) {
        return Fail(NTE_BAD_UID);
    }
    // The blob is unwrapped with the exchange pair named by hPubKey (a handle
    // from CryptGetUserKey or CryptGenKey), or with the container's own pair
    // when it is 0.
    std::shared_ptr<Key> importKey;
    if (hPubKey != 0) {
        importKey = FindKey(hPubKey);
        if (!importKey) {
            return Fail(NTE_BAD_UID);
        }
        if (importKey->pkey == nullptr) {
            return Fail(NTE_BAD_KEY);
        }
    }
    if (dwFlags != 0) {
        return Fail(NTE_BAD_FLAGS);
    }
    if (phKey == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (pbData == nullptr || dwDataLen < kBlobHeader) {
        return Fail(NTE_BAD_DATA);
    }
    if (pbData[0] != SIMPLEBLOB) {
        return Fail(NTE_BAD_TYPE);
    }
    if (pbData[1] != CUR_BLOB_VERSION) {
        return Fail(NTE_BAD_VER);
    }
    if (pbData[2] != 0 || pbData[3] != 0) {
        return Fail(NTE_BAD_DATA);
    }
    if (GetLe32(pbData + 4) != CALG_RC4 || GetLe32(pbData + 8) != CALG_RSA_KEYX) {
        return Fail(NTE_BAD_ALGID);
    }

    EVP_PKEY* pkey = nullptr;
    if (importKey) {
        if (EVP_PKEY_up_ref(importKey->pkey) != 1) {
            return Fail(NTE_FAIL);
        }
        pkey = importKey->pkey;
    } else {
        DWORD err = 0;
        pkey = morva::key_store::Load(Lib().lib, err);
        if (pkey == nullptr) {
            return Fail(err);
        }
    }
    const int k = EVP_PKEY_get_size(pkey);
    if (k <= 0 || dwDataLen - kBlobHeader != static_cast<DWORD>(k)) {
        EVP_PKEY_free(pkey);
        return Fail(NTE_BAD_DATA);
    }
    std::vector<BYTE> in(static_cast<std::size_t>(k));
    for (std::size_t i = 0; i < in.size(); ++i) {
        in[i] = pbData[kBlobHeader + in.size() - 1 - i];
    }
    std::vector<BYTE> out(in.size());
    std::size_t outLen = out.size();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(Lib().lib, pkey, nullptr);
    bool ok = pctx != nullptr && EVP_PKEY_decrypt_init(pctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
    // A bad padding must fail the import, not yield a random key.
    if (ok) {
        unsigned int off = 0;
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION, &off),
            OSSL_PARAM_construct_end(),
        };
        ok = EVP_PKEY_CTX_set_params(pctx, params) == 1;
    }
#endif
    const bool decrypted =
        ok && EVP_PKEY_decrypt(pctx, out.data(), &outLen, in.data(), in.size()) == 1;
    EVP_PKEY_CTX_free(pctx);
    EVP_PKEY_free(pkey);
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        return Fail(NTE_FAIL);
    }
    if (!decrypted || outLen != kRc4Bytes) {
        OPENSSL_cleanse(out.data(), out.size());
        return Fail(NTE_BAD_DATA);
    }
    std::shared_ptr<Key> key = MakeRc4Key(out.data(), false);
    OPENSSL_cleanse(out.data(), out.size());
    if (!key) {
        return Fail(NTE_FAIL);
    }
    return AddKey(std::move(key), phKey);
}

BOOL CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                  DWORD* pdwDataLen, DWORD dwBufLen)
{
    if (MORVA_FAULT_INJECTED(Op::CryptEncrypt)) {
        return FALSE;
    }
    if (pdwDataLen == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return Rc4(hKey, hHash, Final, dwFlags, pbData, *pdwDataLen, dwBufLen);
}

BOOL CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags, BYTE* pbData,
                  DWORD* pdwDataLen)
{
    if (MORVA_FAULT_INJECTED(Op::CryptDecrypt)) {
        return FALSE;
    }
    if (pdwDataLen == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return Rc4(hKey, hHash, Final, dwFlags, pbData, *pdwDataLen, *pdwDataLen);
}

BOOL CryptDestroyKey(HCRYPTKEY hKey)
{
    const bool fail = MORVA_FAULT_INJECTED(Op::CryptDestroyKey);
    const bool removed = g_keys.Remove(hKey);
    if (fail) {
        return FALSE;
    }
    if (!removed) {
        return Fail(NTE_BAD_UID);
    }
    return TRUE;
}
