#include "net/FileHash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <openssl/evp.h>

#include "platform/fs.h"

namespace {

constexpr std::size_t kPiece = 1024;

std::string Digest(const std::string& path, bool emptyWhenNotOpened) {
    int fd = ::open(platform::fs::ToNative(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (emptyWhenNotOpened) {
        // A folder opens here but is no program file.
        struct stat st {};
        if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            fd = -1;
        }
        if (fd < 0) return {};
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
        return {};
    }
    if (fd >= 0) {
        unsigned char piece[kPiece];
        for (;;) {
            const ssize_t n = ::read(fd, piece, sizeof piece);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            EVP_DigestUpdate(ctx, piece, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

}  // namespace

std::string Sha256File(const std::string& path) { return Digest(path, false); }

std::string Sha256FileOrEmpty(const std::string& path) { return Digest(path, true); }
