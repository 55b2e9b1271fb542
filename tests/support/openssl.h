// Expectations from outside our code: what the openssl command line computes
// and makes. Every function throws when openssl fails.
#pragma once

#include "tests/support/support.h"

#include <string>

namespace morva::test {

// Runs `openssl ARGS`, its error output dropped; out, if given, gets its
// standard output.
void Openssl(const std::string& args, std::string* out = nullptr);
// Whether openssl reads file as a private key.
bool OpensslReadsKey(const path& file);
// The private key in file as openssl prints it (openssl pkey -text).
std::string OpensslKeyText(const path& file);
// A new RSA pair of bits bits in file, PKCS #8 PEM, by openssl genpkey.
void OpensslNewPair(const path& file, int bits);
// A pair made once per test program (kept in a temporary folder of the
// process) for each size asked for.
const path& SharedKeyPair(int bits);

// The MD5 of data, in hex.
std::string OpensslMd5Hex(const Bytes& data);
// The RC4 key (hex) of a password, the MD5 of its hashed bytes.
std::string PasswordKeyHex(const std::string& password);

// RC4 under a hex key: of data, or of the file in into the file out.
Bytes OpensslRc4(const std::string& keyHex, const Bytes& data);
void OpensslRc4File(const std::string& keyHex, const path& in, const path& out);
// A password-mode file of plain: the RC4 stream under the password's key.
Bytes PasswordModeFile(const std::string& password, const Bytes& plain);

// The twelve header bytes of a SIMPLEBLOB of an RC4 key wrapped by an RSA
// key-exchange pair: type, version, reserved, CALG_RC4, CALG_RSA_KEYX.
Bytes SimpleBlobHeader();
// The session key that a SIMPLEBLOB wraps, unwrapped by openssl pkeyutl
// (PKCS #1 v1.5) with the pair in pem; the blob stores the RSA output least
// significant byte first.
Bytes OpensslUnwrap(const path& pem, const Bytes& blob);
// A SIMPLEBLOB of session, wrapped by openssl pkeyutl with the pair in pem.
Bytes OpensslWrap(const path& pem, const Bytes& session);

}  // namespace morva::test
