#include "platform/protect/protect.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "platform/log/log.h"
#include "platform/registry/user_dirs.h"

namespace platform::protect {

namespace {

constexpr size_t kKeyBytes = 32;
constexpr const char* kKeyFile = "/protect.key";

// The key lives only as long as one call needs it.
struct Key {
    std::array<unsigned char, kKeyBytes> bytes{};
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Two threads making the first key at once would otherwise race to create it.
std::mutex g_key_mutex;

uint32_t fail(uint32_t code)
{
    set_last_error(code);
    return code;
}

std::string errno_text(int e) { return std::generic_category().message(e); }

bool read_all(int fd, unsigned char* out, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t r = read(fd, out + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

bool write_all(int fd, const unsigned char* data, size_t n)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t r = write(fd, data + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// Reads an existing key file; it must be the user's own and private to them.
uint32_t load_key(const std::string& path, Key& key)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? kErrFileNotFound : kErrAccessDenied;
    struct stat st {};
    uint32_t res = kErrSuccess;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        DUVO_ERR("Protection key %s is not private to this user; it is not used", path.c_str());
        res = kErrAccessDenied;
    } else if (st.st_size != static_cast<off_t>(kKeyBytes) || !read_all(fd, key.bytes.data(), kKeyBytes)) {
        DUVO_ERR("Protection key %s is damaged", path.c_str());
        res = kErrInvalidData;
    }
    close(fd);
    return res;
}

// Makes a fresh key: written whole to a private temporary file, then linked into place, so that no
// reader ever sees half a key and a concurrent maker's key wins cleanly.
uint32_t create_key(const std::string& dir, const std::string& path, Key& key)
{
    const int derr = make_dirs(dir, 0700);
    if (derr != 0) {
        DUVO_ERR("Cannot create folder %s: %s", dir.c_str(), errno_text(derr).c_str());
        return kErrAccessDenied;
    }
    Key fresh;
    if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1)
        return kErrInvalidData;
    std::string tmp = path + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        DUVO_ERR("Cannot create protection key in %s: %s", dir.c_str(), errno_text(errno).c_str());
        return kErrAccessDenied;
    }
    const bool ok = fchmod(fd, 0600) == 0 && write_all(fd, fresh.bytes.data(), fresh.bytes.size()) && fsync(fd) == 0;
    close(fd);
    const int linked = ok ? link(tmp.c_str(), path.c_str()) : -1;
    const int link_err = errno;
    unlink(tmp.c_str());
    if (!ok || (linked != 0 && link_err != EEXIST)) {
        DUVO_ERR("Cannot create protection key %s", path.c_str());
        return kErrAccessDenied;
    }
    return load_key(path, key);
}

uint32_t get_key(bool create, Key& key)
{
    const std::string dir = user_config_dir();
    if (dir.empty())
        return kErrFileNotFound;
    const std::string path = dir + kKeyFile;
    std::lock_guard lock(g_key_mutex);
    const uint32_t res = load_key(path, key);
    if (res == kErrFileNotFound && create)
        return create_key(dir, path, key);
    return res;
}

const unsigned char* bytes_of(std::span<const std::byte> s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes_of(std::span<std::byte> s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

std::string key_path()
{
    const std::string dir = user_config_dir();
    return dir.empty() ? std::string() : dir + kKeyFile;
}

void wipe(std::span<std::byte> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

uint32_t protect(std::span<const std::byte> plain, std::vector<std::byte>& blob)
{
    if (plain.size() > kMaxPlainBytes)
        return fail(kErrInvalidParameter);
    Key key;
    const uint32_t res = get_key(true, key);
    if (res != kErrSuccess)
        return fail(res);

    std::vector<std::byte> out(kBlobOverhead + plain.size());
    const std::span<std::byte> all(out);
    const std::span<std::byte> nonce = all.subspan(1, kNonceBytes);
    const std::span<std::byte> body = all.subspan(1 + kNonceBytes, plain.size());
    const std::span<std::byte> tag = all.subspan(1 + kNonceBytes + plain.size(), kTagBytes);
    out[0] = kBlobVersion;
    if (RAND_bytes(bytes_of(nonce), static_cast<int>(nonce.size())) != 1)
        return fail(kErrInvalidData);

    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
                    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), bytes_of(nonce)) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(all.first(1)), 1) == 1 &&
                    (plain.empty() || EVP_EncryptUpdate(ctx.get(), bytes_of(body), &len, bytes_of(plain),
                                                        static_cast<int>(plain.size())) == 1) &&
                    EVP_EncryptFinal_ex(ctx.get(), bytes_of(body) + plain.size(), &len) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), bytes_of(tag)) == 1;
    if (!ok)
        return fail(kErrInvalidData);
    blob = std::move(out);
    return kErrSuccess;
}

uint32_t unprotect(std::span<const std::byte> blob, std::vector<std::byte>& plain)
{
    if (blob.size() < kBlobOverhead || blob.size() > kBlobOverhead + kMaxPlainBytes || blob[0] != kBlobVersion)
        return fail(kErrInvalidData);
    Key key;
    const uint32_t res = get_key(false, key);
    if (res != kErrSuccess)
        return fail(res);

    const size_t n = blob.size() - kBlobOverhead;
    const std::span<const std::byte> nonce = blob.subspan(1, kNonceBytes);
    const std::span<const std::byte> body = blob.subspan(1 + kNonceBytes, n);
    const std::span<const std::byte> tag = blob.subspan(1 + kNonceBytes + n, kTagBytes);
    std::vector<std::byte> out(n);
    std::array<unsigned char, kTagBytes> tag_copy{};
    std::copy(bytes_of(tag), bytes_of(tag) + kTagBytes, tag_copy.begin());

    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    unsigned char tail[16];
    const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
                    EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), bytes_of(nonce)) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(blob.first(1)), 1) == 1 &&
                    (n == 0 || EVP_DecryptUpdate(ctx.get(), bytes_of(std::span<std::byte>(out)), &len, bytes_of(body),
                                                 static_cast<int>(n)) == 1) &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag_copy.data()) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), tail, &len) == 1;
    if (!ok) {
        wipe(out);
        return fail(kErrInvalidData);
    }
    plain = std::move(out);
    return kErrSuccess;
}

}  // namespace platform::protect
