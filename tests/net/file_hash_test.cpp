// The SHA-256 text of a file, read in pieces, against the digest of the whole content at once.
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "net/FileHash.h"

namespace {

namespace fs = std::filesystem;

std::string Expected(const std::string& content) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(content.data(), content.size(), digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

const char* const kNothing = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(FileHash, PiecesAroundTheReadSizeGiveTheDigestOfTheWholeFile) {
    const fs::path dir = fs::temp_directory_path() / ("zavo-hash-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (std::size_t size : {0u, 1u, 1023u, 1024u, 1025u, 4097u}) {
        std::string content;
        for (std::size_t i = 0; i < size; ++i) content += static_cast<char>((i * 131 + 7) & 0xFF);
        const fs::path file = dir / ("f" + std::to_string(size));
        std::ofstream(file, std::ios::binary) << content;
        EXPECT_EQ(Sha256File(file.string()), Expected(content)) << size;
    }
    EXPECT_EQ(Expected(""), kNothing);
    // Nothing can be read: the digest of no bytes.
    EXPECT_EQ(Sha256File((dir / "missing").string()), kNothing);
    EXPECT_EQ(Sha256File(dir.string()), kNothing) << "a folder opens but cannot be read";
    // A stored program that is missing has no hash at all.
    EXPECT_EQ(Sha256FileOrEmpty((dir / "missing").string()), "");
    EXPECT_EQ(Sha256FileOrEmpty(dir.string()), "");
    EXPECT_EQ(Sha256FileOrEmpty((dir / "f0").string()), kNothing);
    EXPECT_EQ(Sha256FileOrEmpty((dir / "f1025").string()), Sha256File((dir / "f1025").string()));
    fs::remove_all(dir);
}

TEST(FileHash, AFailedReadLeavesAStoredProgramWithoutHash) {
    // A regular file whose first read fails: the process's memory at address 0.
    const std::string unreadable = "/proc/self/mem";
    ASSERT_TRUE(fs::is_regular_file(unreadable));
    EXPECT_EQ(Sha256File(unreadable), kNothing);
    EXPECT_EQ(Sha256FileOrEmpty(unreadable), "");
}

}  // namespace
