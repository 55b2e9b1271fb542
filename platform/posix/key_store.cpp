// The key container on disk. The pair is written once, atomically, and never
// replaced: a user's existing key-blob files depend on it.
//
// Everything in the store is reached through a descriptor of the store
// folder, opened without following a link and checked once: a name swapped
// for a link after the check changes nothing that is read or made.
#include "platform/posix/key_store.h"
#include "platform/key_store_location.h"
#include "platform/key_store_refusal.h"
#include "platform/posix/internal.h"
#include "platform/posix/io.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace morva::key_store {
namespace {

// A key file far larger than this is not a key we wrote or could read.
constexpr std::size_t kMaxFileSize = 1 << 20;

// Named temporary files, where the file system has no unnamed ones: this
// prefix and six letters or digits.
constexpr char kTempPrefix[] = ".exchange-key.";
constexpr std::size_t kTempLetters = 6;
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// What the last refusal of this thread's store said; see KeyStoreRefusal.
thread_local std::string t_refusal;

// The value of an environment variable that holds an absolute path, or
// empty: a relative XDG_DATA_HOME is invalid by the XDG rules and ignored,
// and so is a relative HOME.
std::string AbsoluteFromEnv(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '/' ? value : std::string();
}

std::string BaseFolder()
{
    const std::string xdg = AbsoluteFromEnv("XDG_DATA_HOME");
    if (!xdg.empty()) {
        return xdg;
    }
    const std::string home = AbsoluteFromEnv("HOME");
    return home.empty() ? home : home + "/.local/share";
}

// The home folder of the user's account in the password database, whatever
// HOME says; empty when there is none. Looked up once for each user.
std::string AccountHome()
{
    static std::mutex mutex;
    static uid_t known = static_cast<uid_t>(-1);
    static std::string home;
    const uid_t uid = geteuid();
    std::lock_guard lock(mutex);
    if (uid != known) {
        home.clear();
        const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
        passwd pw{};
        passwd* found = nullptr;
        while (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE &&
               buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
        }
        if (found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
            home = found->pw_dir;
        }
        known = uid;
    }
    return home;
}

// Every store folder the user's own account would use: those of
// XDG_DATA_HOME, HOME and the account's home in the password database. The
// first of them that is set is the one of this environment (BaseFolder);
// the others a run under another environment (a changed XDG_DATA_HOME, no
// HOME, sudo) does not look at, but they hold the pair all the same.
std::vector<std::string> AccountStoreFolders()
{
    std::vector<std::string> folders;
    auto add = [&](const std::string& base) {
        if (!base.empty() &&
            std::find(folders.begin(), folders.end(), base + "/morva") == folders.end()) {
            folders.push_back(base + "/morva");
        }
    };
    add(AbsoluteFromEnv("XDG_DATA_HOME"));
    const std::string home = AbsoluteFromEnv("HOME");
    add(home.empty() ? home : home + "/.local/share");
    const std::string account = AccountHome();
    add(account.empty() ? account : account + "/.local/share");
    return folders;
}

// The store folder whose key file st is; empty when it is none of them.
std::string PairFolderOf(const struct stat& st)
{
    for (const std::string& folder : AccountStoreFolders()) {
        struct stat pair {};
        if (stat((folder + "/" + kFileName).c_str(), &pair) == 0 && pair.st_dev == st.st_dev &&
            pair.st_ino == st.st_ino) {
            return folder;
        }
    }
    return {};
}

// How much of a file is searched for a private key: a PEM file that bundles
// a key with its certificates keeps them well within this.
constexpr std::size_t kKeySearchBytes = 64 * 1024;

// Whether the first bytes of the file st hold a line that begins a private
// key in PEM ("-----BEGIN PRIVATE KEY-----", "-----BEGIN RSA PRIVATE
// KEY-----", an encrypted one...). The file is read through a descriptor of
// its own, from the open one (opened) where there is one, so that the name
// cannot lead elsewhere meanwhile, else from path. A file the user may not
// read is none the user could lose.
bool HoldsPrivateKey(int opened, const std::string& path, const struct stat& st)
{
    if (!S_ISREG(st.st_mode) || st.st_size == 0) {
        return false;
    }
    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = -1;
    if (opened >= 0) {
        fd = open(("/proc/self/fd/" + std::to_string(opened)).c_str(), kFlags);
    }
    if (fd < 0 && (opened < 0 || errno == ENOENT)) {
        fd = open(path.c_str(), kFlags);  // no /proc here (a chroot, a sandbox)
    }
    if (fd < 0) {
        return false;
    }
    struct stat now {};
    std::string head(kKeySearchBytes, '\0');
    std::size_t got = 0;
    if (fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
        layer::ReadAt(fd, reinterpret_cast<unsigned char*>(head.data()), head.size(), 0, got);
    }
    close(fd);
    head.resize(got);
    constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "PRIVATE KEY-----";
    for (std::size_t at = 0; at < head.size();) {
        std::size_t end = head.find('\n', at);
        end = end == std::string::npos ? head.size() : end;
        std::string_view line(head.data() + at, end - at);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.starts_with(kBegin) && line.ends_with(kEnd)) {
            OPENSSL_cleanse(head.data(), head.size());
            return true;
        }
        at = end + 1;
    }
    OPENSSL_cleanse(head.data(), head.size());
    return false;
}

// Never prompt on a terminal for an encrypted PEM: such a file is unusable.
int NoPassword(char*, int, int, void*) { return -1; }

// A path as a shell takes it, for the commands the refusals suggest.
std::string Quoted(const std::string& path)
{
    std::string q = "'";
    for (const char c : path) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

// Refuses the store as not to be trusted, saying why.
DWORD Refuse(const std::string& why)
{
    t_refusal = why;
    return NTE_BAD_KEYSET;
}

// A folder or key file that is a symbolic link, which anyone who could write
// where it points could have made.
DWORD RefuseLink(const std::string& path, const char* what)
{
    return Refuse(Quoted(path) + " is a symbolic link; put the " + what +
                  " it names in its place, with no rights for group or others");
}

// A store folder of another user: the user may not be able to move it (in a
// shared data folder), but can keep the store elsewhere.
DWORD RefuseForeignFolder(const std::string& folder)
{
    return Refuse(Quoted(folder) +
                  " belongs to another user; set XDG_DATA_HOME to a folder of your own");
}

DWORD RefuseForeignFile(const std::string& path)
{
    return Refuse(Quoted(path) +
                  " belongs to another user and may not be your pair; move it aside");
}

// Whether the store folder open at fd may hold a pair: 0 or the code.
DWORD CheckFolder(int fd, const std::string& folder)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return layer::ErrorFromErrno(errno);
    }
    if (st.st_uid != geteuid()) {
        return RefuseForeignFolder(folder);
    }
    if ((st.st_mode & 077) != 0) {
        return Refuse(Quoted(folder) + " is open to other users; run chmod 700 " + Quoted(folder));
    }
    return 0;
}

// Whether the key file open at fd, of path, may be read: 0 or the code.
DWORD CheckKeyFile(int fd, const std::string& path)
{
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return layer::ErrorFromErrno(errno);
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > kMaxFileSize) {
        return NTE_BAD_KEYSET;
    }
    if (st.st_uid != geteuid()) {
        return RefuseForeignFile(path);
    }
    if ((st.st_mode & 066) != 0) {
        const char* how =
            (st.st_mode & 044) != 0 ? " is readable by others" : " is writable by others";
        return Refuse(Quoted(path) + how + "; run chmod 600 " + Quoted(path));
    }
    return 0;
}

// Opens the store folder without following a link, and checks it. 0 with
// the descriptor (O_PATH) in fd, or the code: NTE_NO_KEY when there is none.
DWORD OpenStore(const std::string& folder, int& fd)
{
    fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        struct stat st {};
        if (e == ENOENT) {
            return NTE_NO_KEY;
        }
        if (lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return RefuseLink(folder, "folder");
        }
        return e == ENOTDIR ? NTE_BAD_KEYSET : layer::ErrorFromErrno(e);
    }
    if (const DWORD e = CheckFolder(fd, folder)) {
        close(fd);
        fd = -1;
        return e;
    }
    return 0;
}

// The pair in the store open at dir.
EVP_PKEY* LoadAt(OSSL_LIB_CTX* lib, int dir, const std::string& folder, DWORD& err)
{
    const std::string path = folder + "/" + kFileName;
    // O_NONBLOCK: a named pipe in the file's place must not wait for a
    // writer; it is refused below like anything else that is not a file.
    const int fd =
        openat(dir, kFileName, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        const int e = errno;
        // A link, also one to a missing file (a pair on a drive not mounted
        // just now), is refused, never taken for a missing pair: NTE_NO_KEY
        // would have the caller make a new one.
        err = e == ENOENT  ? NTE_NO_KEY
              : e == ELOOP ? RefuseLink(path, "key file")
                           : layer::ErrorFromErrno(e);
        return nullptr;
    }
    if ((err = CheckKeyFile(fd, path)) != 0) {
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

// Makes a folder made just now in parent 0700, whatever the umask took away.
int MakePrivate(int parent, const char* name)
{
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        const int r = fchmod(fd, 0700);
        const int e = errno;
        close(fd);
        return r == 0 ? 0 : e;
    }
    if (errno != EACCES) {
        return errno;
    }
    // The umask took the owner's right to read it, which an open needs.
    return fchmodat(parent, name, 0700, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// Opens the store folder, making it and its missing parents first. Parents
// that exist are followed also when they are links (a home on another
// drive); the store folder is never, and a folder made here is opened
// without following a link, so one put in its place is refused. 0 with the
// checked store's descriptor (O_PATH) in store, or the code.
DWORD MakeStore(const std::string& folder, int& store)
{
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < folder.size();) {
        const std::size_t end = std::min(folder.find('/', at), folder.size());
        if (end > at) {
            parts.push_back(folder.substr(at, end - at));
        }
        at = end + 1;
    }
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return layer::ErrorFromErrno(errno);
    }
    auto fail = [&](DWORD code) {
        close(fd);
        return code;
    };
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const char* name = parts[i].c_str();
        const bool last = i + 1 == parts.size();
        int flags = O_PATH | O_DIRECTORY | O_CLOEXEC | (last ? O_NOFOLLOW : 0);
        int next = openat(fd, name, flags);
        if (next < 0 && errno == ENOENT) {
            if (mkdirat(fd, name, 0700) == 0) {
                if (const int e = MakePrivate(fd, name)) {
                    return fail(layer::ErrorFromErrno(e));
                }
                flags |= O_NOFOLLOW;
            } else if (errno != EEXIST) {
                return fail(layer::ErrorFromErrno(errno));
            }
            next = openat(fd, name, flags);
        }
        if (next < 0) {
            const int e = errno;
            struct stat st {};
            if (last && fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                return fail(RefuseLink(folder, "folder"));
            }
            if ((flags & O_NOFOLLOW) != 0 && (e == ENOTDIR || e == ELOOP)) {
                return fail(NTE_BAD_KEYSET);  // a link put in the place of one made here
            }
            return fail(layer::ErrorFromErrno(e));
        }
        close(fd);
        fd = next;
    }
    if (const DWORD e = CheckFolder(fd, folder)) {
        return fail(e);
    }
    store = fd;
    return 0;
}

bool IsTempName(const char* name)
{
    const std::size_t prefix = sizeof kTempPrefix - 1;
    if (std::strncmp(name, kTempPrefix, prefix) != 0 ||
        std::strlen(name) != prefix + kTempLetters) {
        return false;
    }
    for (const char* c = name + prefix; *c != 0; ++c) {
        if (std::strchr(kLetters, *c) == nullptr) {
            return false;
        }
    }
    return true;
}

// A lock on the whole of a temporary file, held while it has a name: a file
// that nobody holds so is one a killed run left.
bool LockWhole(int fd)
{
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Removes the named temporary files that killed runs left in the store open
// at dir: files of the store's pattern, owned by the user, that no run holds.
// They may hold a whole private key. Where the file system has no
// open-file-description locks, no run can be told from a killed one, and
// they stay.
void RemoveLeftovers(int dir)
{
    const int listing = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        return;
    }
    DIR* d = fdopendir(listing);
    if (d == nullptr) {
        close(listing);
        return;
    }
    while (const dirent* e = readdir(d)) {
        if (!IsTempName(e->d_name)) {
            continue;
        }
        const int fd =
            openat(dir, e->d_name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat st {
        }, now{};
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && LockWhole(fd) &&
            fstatat(dir, e->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino) {
            unlinkat(dir, e->d_name, 0);
        }
        close(fd);
    }
    closedir(d);
}

// Makes a named temporary file in the store open at dir, held by a lock for
// as long as it has its name. The descriptor with the name in name, or -1
// with the errno in err.
int OpenTemp(int dir, std::string& name, int& err)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[kTempLetters];
        if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            err = errno;
            return -1;
        }
        name = kTempPrefix;
        for (const unsigned char r : random) {
            name += kLetters[r % (sizeof kLetters - 1)];
        }
        const int fd =
            openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST || errno == EINTR) {
                continue;
            }
            err = errno;
            return -1;
        }
        LockWhole(fd);
        // Another run may have taken it for a leftover before the lock.
        struct stat st {};
        if (fstat(fd, &st) == 0 && st.st_nlink > 0) {
            return fd;
        }
        close(fd);
    }
    err = EEXIST;
    return -1;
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

// Makes and stores a pair in the store open at dir.
EVP_PKEY* CreateAt(OSSL_LIB_CTX* lib, int dir, const std::string& folder, int bits, DWORD& err)
{
    // The pair is written into a file without a name (O_TMPFILE) and only
    // then linked into place, so a run killed while it makes the pair leaves
    // nothing behind. Where the file system has no unnamed files, or there
    // is no /proc to link one through, a named temporary file takes its
    // place, and the next run that opens the store removes it should this run
    // be killed. Either way the file is made before the pair, so a folder we
    // cannot write fails before time is spent on it.
    std::string temp;
    int fd = -1;
    int e = EOPNOTSUPP;
    if (access("/proc/self/fd", X_OK) == 0) {
        fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        e = errno;
    }
    if (fd < 0 && (e == EOPNOTSUPP || e == EISDIR || e == EINVAL)) {
        fd = OpenTemp(dir, temp, e);
    }
    if (fd < 0) {
        err = layer::ErrorFromErrno(e);
        return nullptr;
    }
    EVP_PKEY* pkey = nullptr;
    auto fail = [&](DWORD code) -> EVP_PKEY* {
        err = code;
        EVP_PKEY_free(pkey);
        if (!temp.empty()) {
            unlinkat(dir, temp.c_str(), 0);
        }
        close(fd);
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

    // A link never replaces: whoever links first owns the store.
    int linked;
    if (temp.empty()) {
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        linked = linkat(AT_FDCWD, self.c_str(), dir, kFileName, AT_SYMLINK_FOLLOW);
    } else {
        linked = linkat(dir, temp.c_str(), dir, kFileName, 0);
    }
    const int linkErr = errno;
    if (linked != 0 && linkErr == EEXIST) {
        fail(0);
        return LoadAt(lib, dir, folder, err);
    }
    if (linked != 0) {
        return fail(layer::ErrorFromErrno(linkErr));
    }
    if (!temp.empty()) {
        unlinkat(dir, temp.c_str(), 0);
    }
    // The pair is stored; a failed close cannot take it back.
    close(fd);
    const int sync = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sync >= 0) {
        fsync(sync);
        close(sync);
    }
    return pkey;
}

// Finds the store folder without creating anything. False with the code in
// err when the location cannot be known or is there but cannot serve as a
// folder, the refusal saying why.
bool Locate(std::string& folder, DWORD& err)
{
    const std::string base = BaseFolder();
    if (base.empty()) {
        err = Refuse("there is no key store, as neither XDG_DATA_HOME nor HOME is an absolute "
                     "path; set HOME to your home folder");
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
        err = Refuse(Quoted(folder) + (errno == ENOTDIR ? " lies under a file, not a folder"
                                                        : " cannot be reached: " +
                                                              std::string(std::strerror(errno))));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        err = Refuse(Quoted(folder) + " is not a folder; move it aside");
        return false;
    }
    if (access(folder.c_str(), X_OK) != 0) {
        err = Refuse(Quoted(folder) + " cannot be searched; run chmod 700 " + Quoted(folder));
        return false;
    }
    return true;
}

}  // namespace

EVP_PKEY* Load(OSSL_LIB_CTX* lib, DWORD& err)
{
    t_refusal.clear();
    std::string folder;
    int dir = -1;
    if (!Locate(folder, err) || (err = OpenStore(folder, dir)) != 0) {
        return nullptr;
    }
    // Every run that opens the store takes away what killed runs left, not
    // only a run that makes a pair: once a pair is there, no run makes one.
    RemoveLeftovers(dir);
    EVP_PKEY* pkey = LoadAt(lib, dir, folder, err);
    close(dir);
    return pkey;
}

EVP_PKEY* Create(OSSL_LIB_CTX* lib, int bits, DWORD& err)
{
    t_refusal.clear();
    std::string folder;
    int dir = -1;
    if (!Locate(folder, err) || (err = MakeStore(folder, dir)) != 0) {
        return nullptr;
    }
    // A pair that is there already, or a key file that is refused, is
    // answered before time is spent on a new pair.
    RemoveLeftovers(dir);
    EVP_PKEY* pkey = LoadAt(lib, dir, folder, err);
    if (pkey == nullptr && err == NTE_NO_KEY) {
        pkey = CreateAt(lib, dir, folder, bits, err);
    }
    close(dir);
    return pkey;
}

std::string NeverARunsFile(int fd, const std::string& path, const struct stat& st, bool writing)
{
    if (const std::string folder = PairFolderOf(st); !folder.empty()) {
        return "it is the key pair of the key store " + Quoted(folder) +
               ", which no run reads or writes";
    }
    if (writing && HoldsPrivateKey(fd, path, st)) {
        return "it holds a private key in PEM, which no run writes over";
    }
    return {};
}

}  // namespace morva::key_store

namespace morva::platform {

std::string KeyStoreRefusal() { return key_store::t_refusal; }

std::string KeyStoreFolder()
{
    const std::string base = key_store::BaseFolder();
    return base.empty() ? base : base + "/morva";
}

std::string KeyPairFile()
{
    const std::string folder = KeyStoreFolder();
    return folder.empty() ? folder : folder + "/" + key_store::kFileName;
}

std::string KeyFileRefusal(const std::string& path, bool writing)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? key_store::NeverARunsFile(-1, path, st, writing)
                                        : std::string();
}

}  // namespace morva::platform
