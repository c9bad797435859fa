/*
 * Hashes a file with SHA-256 through OpenSSL's EVP digest calls, reading pieces of 1,024 bytes. It
 * renders the digest as two lower-case hex digits per byte. Both public functions share Digest,
 * and its flag chooses between the empty text and the hash of the bytes read so far when the file
 * cannot be read.
 */
#include "net/FileHash.h"

#include <openssl/evp.h>

#include "core/Format.h"
#include "platform/files/fs.h"

namespace {

constexpr std::size_t kPiece = 1024;

std::string Digest(const std::string& path, bool emptyWhenNotRead) {
    platform::fs::InputFile file;
    const bool opened = file.Open(path);
    // A folder opens here but is no program file.
    if (emptyWhenNotRead && (!opened || !file.IsRegular())) return {};
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx);
        return {};
    }
    long n = 0;
    if (opened) {
        unsigned char piece[kPiece];
        while ((n = file.Read(piece, sizeof piece)) > 0)
            EVP_DigestUpdate(ctx, piece, static_cast<std::size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, digest, &size);
    EVP_MD_CTX_free(ctx);
    // n holds the last Read result: 0 at end of file and negative only when the loop stopped on a
    // failed read.
    if (n < 0 && emptyWhenNotRead) return {};
    std::string hex;
    // The 32 digest bytes of SHA-256 give 64 characters.
    for (unsigned int i = 0; i < size; ++i) hex += zavo_format::Format("{%02x}", digest[i]);
    return hex;
}

}  // namespace

std::string Sha256File(const std::string& path) { return Digest(path, false); }

std::string Sha256FileOrEmpty(const std::string& path) { return Digest(path, true); }
