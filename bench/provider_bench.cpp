// The provider layer's CryptEncrypt on the engine's 1000-byte blocks, beside
// OpenSSL's RC4 called directly on the same blocks, both in wall time. Past
// its first MiB a key makes its stream ahead on a thread of its own, so the
// layer's wall time per block is that thread's RC4, and its CPU time (the
// second column) what is left to the caller: the XOR, the key's look-up and
// the checks.
#include "platform/platform.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <vector>

namespace {

constexpr DWORD kBlock = 1000;
constexpr DWORD kBufferLength = kBlock + 8;

void CryptEncryptBlocks(benchmark::State& state)
{
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    HCRYPTKEY key = 0;
    const BYTE password[] = {'a', 0, 'b'};
    if (!CryptAcquireContextW(&prov, nullptr, MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0) ||
        !CryptCreateHash(prov, CALG_MD5, 0, 0, &hash) ||
        !CryptHashData(hash, password, sizeof password, 0) ||
        !CryptDeriveKey(prov, CALG_RC4, hash, 128u << 16, &key)) {
        state.SkipWithError("the provider could not make a key");
        return;
    }
    std::vector<BYTE> buffer(kBufferLength, 0x5A);
    for (auto _ : state) {
        DWORD count = kBlock;
        if (!CryptEncrypt(key, 0, FALSE, 0, buffer.data(), &count, kBufferLength)) {
            state.SkipWithError("CryptEncrypt failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
    CryptDestroyKey(key);
    CryptDestroyHash(hash);
    CryptReleaseContext(prov, 0);
}
BENCHMARK(CryptEncryptBlocks)->UseRealTime();

void EvpRc4Blocks(benchmark::State& state)
{
    OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* legacy = lib ? OSSL_PROVIDER_load(lib, "legacy") : nullptr;
    EVP_CIPHER* rc4 = legacy ? EVP_CIPHER_fetch(lib, "RC4", nullptr) : nullptr;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const unsigned char keyBytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    if (rc4 == nullptr || ctx == nullptr ||
        EVP_CipherInit_ex2(ctx, rc4, keyBytes, nullptr, 1, nullptr) != 1) {
        state.SkipWithError("OpenSSL has no RC4 here");
    } else {
        std::vector<unsigned char> buffer(kBufferLength, 0x5A);
        for (auto _ : state) {
            int out = 0;
            EVP_CipherUpdate(ctx, buffer.data(), &out, buffer.data(), static_cast<int>(kBlock));
            benchmark::DoNotOptimize(buffer.data());
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBlock);
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(rc4);
    if (legacy != nullptr) {
        OSSL_PROVIDER_unload(legacy);
    }
    OSSL_LIB_CTX_free(lib);
}
BENCHMARK(EvpRc4Blocks)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
