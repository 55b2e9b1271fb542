/*
 * Asks the openssl command line for keys, digests and ciphertexts, so that expected values do not
 * come from the code under test. Most functions build an argument string and hand it to Openssl,
 * which throws on a failed run; OpensslReadsKey calls Shell itself, because there a failure is the
 * answer. Bytes travel through files in a TempDir that goes away on return.
 */
#include "tests/support/openssl.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace morva::test {

void Openssl(const std::string& args, std::string* out)
{
    if (Shell("openssl " + args + " 2>/dev/null", out) != 0) {
        throw std::runtime_error("openssl " + args + " failed");
    }
}

bool OpensslReadsKey(const path& file)
{
    return Shell("openssl pkey -in " + Quote(file.string()) + " -noout 2>/dev/null") == 0;
}

std::string OpensslKeyText(const path& file)
{
    std::string text;
    Openssl("pkey -noout -text -in " + Quote(file.string()), &text);
    return text;
}

void OpensslNewPair(const path& file, int bits)
{
    Openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + " -out " +
            Quote(file.string()));
}

const path& SharedKeyPair(int bits)
{
    static std::map<int, path> made;
    static TempDir dir;  // removed at exit
    auto it = made.find(bits);
    if (it != made.end()) {
        // Map entries keep their address as others are added, so references handed out earlier
        // stay valid for the whole run.
        return it->second;
    }
    const path file = dir / ("pair-" + std::to_string(bits) + ".pem");
    // Runs before the entry is added: if openssl throws, nothing is remembered and the next call
    // tries again.
    OpensslNewPair(file, bits);
    return made.emplace(bits, file).first->second;
}

std::string OpensslMd5Hex(const Bytes& data)
{
    TempDir dir;
    WriteAll(dir / "in", data);
    std::string out;
    Openssl("dgst -md5 -r " + Quote((dir / "in").string()), &out);
    // With -r the line starts with the digest, 32 hex digits for MD5, and the file's name follows.
    if (out.size() < 32) {
        throw std::runtime_error("openssl dgst gave no digest");
    }
    return out.substr(0, 32);
}

std::string PasswordKeyHex(const std::string& password)
{
    return OpensslMd5Hex(HashedPasswordBytes(W(password)));
}

void OpensslRc4File(const std::string& keyHex, const path& in, const path& out)
{
    // RC4 sits in the legacy provider. Naming a provider stops the default one from loading by
    // itself, so both are named.
    Openssl("enc -rc4 -K " + keyHex + " -nosalt -provider legacy -provider default -in " +
            Quote(in.string()) + " -out " + Quote(out.string()));
}

Bytes OpensslRc4(const std::string& keyHex, const Bytes& data)
{
    TempDir dir;
    WriteAll(dir / "in", data);
    OpensslRc4File(keyHex, dir / "in", dir / "out");
    return ReadAll(dir / "out");
}

Bytes PasswordModeFile(const std::string& password, const Bytes& plain)
{
    return OpensslRc4(PasswordKeyHex(password), plain);
}

Bytes SimpleBlobHeader()
{
    // OpensslUnwrap skips twelve bytes, the length of this header; the two must change together.
    return {0x01, 0x02, 0x00, 0x00, 0x01, 0x68, 0x00, 0x00, 0x00, 0xA4, 0x00, 0x00};
}

Bytes OpensslUnwrap(const path& pem, const Bytes& blob)
{
    TempDir dir;
    // The minimum keeps the start inside a short blob: one of 5 bytes leaves nothing to unwrap
    // instead of reading past its end.
    Bytes wrapped(blob.begin() + static_cast<long>(std::min<std::size_t>(12, blob.size())),
                  blob.end());
    std::reverse(wrapped.begin(), wrapped.end());
    WriteAll(dir / "wrapped", wrapped);
    std::string out;
    Openssl("pkeyutl -decrypt -pkeyopt rsa_padding_mode:pkcs1 -inkey " + Quote(pem.string()) +
                " -in " + Quote((dir / "wrapped").string()),
            &out);
    return BytesOf(out);
}

Bytes OpensslWrap(const path& pem, const Bytes& session)
{
    TempDir dir;
    WriteAll(dir / "session", session);
    std::string out;
    Openssl("pkeyutl -encrypt -pkeyopt rsa_padding_mode:pkcs1 -inkey " + Quote(pem.string()) +
                " -in " + Quote((dir / "session").string()),
            &out);
    Bytes blob = SimpleBlobHeader();
    // Reverse iterators turn openssl's most significant byte first into the blob's order. A
    // 1024-bit pair gives 12 + 128 = 140 bytes.
    blob.insert(blob.end(), out.rbegin(), out.rend());
    return blob;
}

}  // namespace morva::test
