// The RC4 stream of one key, made ahead of the caller on a thread of the
// key's own once the key proves to cipher a large file.
//
// RC4 cannot be split: each byte of its stream needs the state the previous
// byte left, so one file runs at the speed of one thread doing RC4, which is
// slower than the disk. But the stream does not depend on the data: it is RC4
// over zeros, and ciphering is the XOR of the data with it. So once a key has
// gone through kAheadAfter bytes since its start, a thread of its own takes
// over the RC4 state and keeps up to kAhead bytes of stream ready in a ring,
// and each call XORs its data with the next bytes of the ring, which costs a
// small part of what RC4 costs. The caller's thread then does the file work
// and the XOR while the key's thread does RC4, and a run goes about as fast
// as RC4 alone. A small file never starts the thread.
//
// Rules:
// - Calls come one at a time (the provider holds the key's lock around them),
//   from any thread. The key's thread works only on the ring and on its own
//   RC4 state.
// - The output is the same whatever the calls' sizes and whether the thread
//   runs: the stream's position is what counts.
// - Restart() (the stream from the key's start again) and the end of the key
//   stop the thread and wait for it; the ring is wiped and freed, and so is
//   the RC4 state at the end.
// - Where the system gives no thread, the caller does the RC4 itself, as
//   before the thread.
// - In a child process made by fork() while the thread ran, the thread does
//   not exist: the child's key goes on from its position on the caller's
//   thread, with the RC4 state made again from the key, and may start a
//   thread of its own later.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace morva::layer {

class Keystream {
public:
    static constexpr std::size_t kKeyBytes = 16;
    // After this much of one stream on the caller's thread, the key's thread
    // takes over: about one MiB, so that a small file never pays for one.
    static constexpr std::uint64_t kAheadAfter = 1024 * 1024;
    // How far the key's thread may be ahead of the caller: a few MiB, so that
    // the caller, which waits for the device now and then, finds stream ready
    // when it comes back.
    static constexpr std::size_t kAhead = 4 * 1024 * 1024;

    // Null when OpenSSL cannot set up rc4 with key.
    static std::unique_ptr<Keystream> Create(const EVP_CIPHER* rc4,
                                             const unsigned char (&key)[kKeyBytes]);
    ~Keystream();
    Keystream(const Keystream&) = delete;
    Keystream& operator=(const Keystream&) = delete;

    // XORs n bytes of data in place with the stream's next n bytes. False when
    // OpenSSL failed; the stream's position is then undefined.
    bool Apply(unsigned char* data, std::size_t n);
    // The stream from the key's start again. False when OpenSSL failed.
    bool Restart();

    // The key's thread and its ring (keystream.cpp).
    struct Ahead;

private:
    Keystream() = default;
    void StartAhead();
    bool ApplyAhead(unsigned char* data, std::size_t n);
    void StopAhead();
    bool Inherited() const;
    bool Adopt();

    const EVP_CIPHER* m_rc4 = nullptr;
    unsigned char m_key[kKeyBytes] = {};
    // The RC4 state on the caller's thread; while the key's thread runs, it
    // has it.
    EVP_CIPHER_CTX* m_cipher = nullptr;
    std::uint64_t m_position = 0;  // bytes of the stream used since its start
    bool m_noThread = false;       // the system gave none: RC4 here for good
    Ahead* m_ahead = nullptr;      // the key's thread and its ring, while it runs
};

}  // namespace morva::layer
