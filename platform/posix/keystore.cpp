// The key container on disk. The pair is written once, atomically, and never
// replaced: a user's existing key-blob files depend on it.
#include "platform/posix/keystore.h"

#include "platform/posix/internal.h"
#include "platform/posix/io.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morva::keystore {
namespace {

// A key file far larger than this is not a key we wrote or could read.
constexpr std::size_t kMaxFileSize = 1 << 20;

std::string BaseFolder()
{
    // A relative XDG_DATA_HOME is invalid by the XDG rules and ignored.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') {
        return xdg;
    }
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        return {};
    }
    return std::string(home) + "/.local/share";
}

// Never prompt on a terminal for an encrypted PEM: such a file is unusable.
int NoPassword(char*, int, int, void*) { return -1; }

// Creates path and its missing parents with mode 0700, whatever the umask.
bool MakeFolders(const std::string& path, int& err)
{
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') {
            continue;
        }
        const std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0700) == 0) {
            // The umask may have taken bits away (0277 would leave the owner
            // unable to write the pair); a folder made here is 0700 exactly.
            if (chmod(part.c_str(), 0700) != 0) {
                err = errno;
                return false;
            }
        } else if (errno != EEXIST) {
            err = errno;
            return false;
        }
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        err = errno;
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        err = ENOTDIR;
        return false;
    }
    return true;
}

EVP_PKEY* Generate(OSSL_LIB_CTX* lib, int bits)
{
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(lib, "RSA", nullptr);
    if (ctx == nullptr) {
        return nullptr;
    }
    EVP_PKEY* pkey = nullptr;
    unsigned int e = 65537;
    size_t nbits = static_cast<size_t>(bits);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_RSA_BITS, &nbits),
        OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &e),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_CTX_set_params(ctx, params) <= 0 ||
        EVP_PKEY_generate(ctx, &pkey) <= 0) {
        EVP_PKEY_free(pkey);
        pkey = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    return pkey;
}

}  // namespace

bool Locate(std::string& folder, DWORD& err)
{
    const std::string base = BaseFolder();
    if (base.empty()) {
        err = NTE_BAD_KEYSET;
        return false;
    }
    folder = base + "/morva";
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0) {
        // Missing is fine: the first pair creates it. A parent that is not a
        // folder (ENOTDIR) or cannot be searched makes the store unusable.
        if (errno == ENOENT) {
            return true;
        }
        err = NTE_BAD_KEYSET;
        return false;
    }
    if (!S_ISDIR(st.st_mode) || access(folder.c_str(), X_OK) != 0) {
        err = NTE_BAD_KEYSET;
        return false;
    }
    return true;
}

EVP_PKEY* Load(OSSL_LIB_CTX* lib, const std::string& folder, DWORD& err)
{
    const std::string path = folder + "/" + kFileName;
    // O_NONBLOCK: a named pipe in the file's place must not wait for a
    // writer; it is refused below like anything else that is not a file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        const int e = errno;
        // A link to a missing file (a pair on a drive not mounted just now)
        // is a pair that cannot be read, not a missing pair: NTE_NO_KEY would
        // have the caller try to make a new one.
        struct stat entry {};
        err =
            e == ENOENT && lstat(path.c_str(), &entry) != 0 ? NTE_NO_KEY : layer::ErrorFromErrno(e);
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        err = layer::ErrorFromErrno(errno);
        close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxFileSize) {
        err = NTE_BAD_KEYSET;
        close(fd);
        return nullptr;
    }
    // Secure memory BIO: the PEM text is wiped when it is freed.
    BIO* mem = BIO_new(BIO_s_secmem());
    if (mem == nullptr) {
        err = NTE_NO_MEMORY;
        close(fd);
        return nullptr;
    }
    char buf[4096];
    std::size_t total = 0;
    for (;;) {
        const ssize_t r = layer::RetryOnInterrupt([&] { return read(fd, buf, sizeof buf); });
        if (r < 0) {
            err = layer::ErrorFromErrno(errno);
            OPENSSL_cleanse(buf, sizeof buf);
            BIO_free(mem);
            close(fd);
            return nullptr;
        }
        if (r == 0) {
            break;
        }
        total += static_cast<std::size_t>(r);
        if (total > kMaxFileSize || BIO_write(mem, buf, static_cast<int>(r)) != r) {
            err = total > kMaxFileSize ? NTE_BAD_KEYSET : NTE_NO_MEMORY;
            OPENSSL_cleanse(buf, sizeof buf);
            BIO_free(mem);
            close(fd);
            return nullptr;
        }
    }
    OPENSSL_cleanse(buf, sizeof buf);
    close(fd);

    EVP_PKEY* pkey = PEM_read_bio_PrivateKey_ex(mem, nullptr, NoPassword, nullptr, lib, nullptr);
    BIO_free(mem);
    if (pkey == nullptr || !EVP_PKEY_is_a(pkey, "RSA") || EVP_PKEY_get_bits(pkey) < kMinBits) {
        EVP_PKEY_free(pkey);
        err = NTE_BAD_KEYSET;
        return nullptr;
    }
    return pkey;
}

EVP_PKEY* Create(OSSL_LIB_CTX* lib, const std::string& folder, int bits, DWORD& err)
{
    int e = 0;
    if (!MakeFolders(folder, e)) {
        err = layer::ErrorFromErrno(e);
        return nullptr;
    }
    // The pair is written into a file without a name (O_TMPFILE) and only
    // then linked into place, so a run killed while it makes the pair leaves
    // nothing behind. Where the file system has no unnamed files, a named
    // temporary file takes its place. Either way the file is made before the
    // pair, so a folder we cannot write fails before time is spent on it.
    const std::string path = folder + "/" + kFileName;
    std::string temp;
    // An unnamed file is linked through /proc, so it needs /proc too.
    int fd = -1;
    errno = EOPNOTSUPP;
    if (access("/proc/self/fd", X_OK) == 0) {
        fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    }
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        temp = folder + "/.exchange-key.XXXXXX";
        fd = mkostemp(temp.data(), O_CLOEXEC);
    }
    if (fd < 0) {
        err = layer::ErrorFromErrno(errno);
        return nullptr;
    }
    EVP_PKEY* pkey = nullptr;
    auto fail = [&](DWORD code) -> EVP_PKEY* {
        err = code;
        EVP_PKEY_free(pkey);
        close(fd);
        if (!temp.empty()) {
            unlink(temp.c_str());
        }
        return nullptr;
    };
    if (fchmod(fd, 0600) != 0) {
        return fail(layer::ErrorFromErrno(errno));
    }

    pkey = Generate(lib, bits);
    if (pkey == nullptr) {
        return fail(NTE_FAIL);
    }
    BIO* mem = BIO_new(BIO_s_secmem());
    if (mem == nullptr || PEM_write_bio_PrivateKey_ex(mem, pkey, nullptr, nullptr, 0, nullptr,
                                                      nullptr, lib, nullptr) != 1) {
        BIO_free(mem);
        return fail(NTE_FAIL);
    }
    char* text = nullptr;
    const long len = BIO_get_mem_data(mem, &text);
    // The file is new, so its text starts at offset 0.
    std::size_t done = 0;
    const DWORD written = layer::WriteAt(fd, reinterpret_cast<const unsigned char*>(text),
                                         static_cast<std::size_t>(len), 0, done);
    BIO_free(mem);
    if (written != 0) {
        return fail(written);
    }
    if (fsync(fd) != 0) {
        return fail(layer::ErrorFromErrno(errno));
    }

    // link() never replaces: whoever links first owns the store.
    int linked;
    if (temp.empty()) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        linked = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
    } else {
        linked = link(temp.c_str(), path.c_str());
    }
    const int linkErr = errno;
    if (linked != 0 && linkErr == EEXIST) {
        fail(0);
        return Load(lib, folder, err);
    }
    if (linked != 0) {
        return fail(layer::ErrorFromErrno(linkErr));
    }
    if (!temp.empty()) {
        unlink(temp.c_str());
    }
    // The pair is stored; a failed close cannot take it back.
    close(fd);
    const int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return pkey;
}

}  // namespace morva::keystore
