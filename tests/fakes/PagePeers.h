#pragma once
// What the tests with real pages need: the build's server certificate and key, a HOME of the
// test's own for the peers (with the build's authority trusted by Chromium's NSS database), and
// the way to start headless Chromium on a page.
#include <gtest/gtest.h>
#include <unistd.h>

#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/ChildProcess.h"
#include "fakes/TempDir.h"

namespace page_peers {

namespace fs = std::filesystem;

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string PercentDecode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The localhost certificate and key the build generated, and its authority's file.
struct ServerKeys {
    ServerKeys() {
        ca = std::string(ZAVO_GENERATED_DIR) + "/ca.crt";
        std::string crt = ReadFile(std::string(ZAVO_GENERATED_DIR) + "/server.crt");
        std::string key = ReadFile(std::string(ZAVO_GENERATED_DIR) + "/server.key");
        BIO* b = BIO_new_mem_buf(crt.data(), static_cast<int>(crt.size()));
        certificate = PEM_read_bio_X509_AUX(b, nullptr, nullptr, nullptr);
        BIO_free_all(b);
        b = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
        privateKey = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
        BIO_free_all(b);
    }
    ~ServerKeys() {
        X509_free(certificate);
        EVP_PKEY_free(privateKey);
    }
    ServerKeys(const ServerKeys&) = delete;
    ServerKeys& operator=(const ServerKeys&) = delete;

    std::string ca;
    X509* certificate = nullptr;
    EVP_PKEY* privateKey = nullptr;
};

// A HOME, XDG folders and platform root of the test's own for the peers it starts.
struct PeerHome {
    explicit PeerHome(const std::string& tag) {
        home = fs::temp_directory_path() /
               ("zavo-" + tag + "-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home);
        fs::create_directories(home / "state");
        // The browser keeps folders of its own in the temporary folder (a socket among them,
        // whose path must stay short): one of its own beside this home, removed with it.
        env = {{"HOME", home.string()},
               {"TMPDIR", tmp.path()},
               {"XDG_CONFIG_HOME", (home / "config").string()},
               {"XDG_CACHE_HOME", (home / "cache").string()},
               {"XDG_DATA_HOME", (home / "data").string()},
               {"XDG_STATE_HOME", (home / "state").string()},
               {"ZAVO_PLATFORM_ROOT", (home / "platform").string()}};
    }
    ~PeerHome() {
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    PeerHome(const PeerHome&) = delete;
    PeerHome& operator=(const PeerHome&) = delete;

    // Runs a peer to its end; returns its exit code and shows its lines on failure.
    int Run(const std::vector<std::string>& argv, const std::string& cwd = "") {
        ChildProcess p(argv, env, cwd);
        EXPECT_TRUE(p.Started()) << argv[0];
        int rc = p.Wait(90000);
        if (rc != 0)
            ADD_FAILURE() << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << " exit " << rc
                          << "\n"
                          << p.output;
        return rc;
    }
    // Chromium on Linux trusts what the NSS database in its HOME trusts.
    bool TrustInNss(const std::string& ca) {
        fs::path nss = home / ".pki" / "nssdb";
        fs::create_directories(nss);
        return Run({"/usr/bin/certutil", "-N", "-d", "sql:" + nss.string(), "--empty-password"}) ==
                   0 &&
               Run({"/usr/bin/certutil", "-A", "-d", "sql:" + nss.string(), "-t", "C,,", "-n",
                    "zavo-test-ca", "-i", ca}) == 0;
    }
    std::vector<std::string> Chromium(const std::string& url, const std::string& profile) const {
        return {"/usr/bin/chromium",
                "--headless",
                "--no-sandbox",
                "--disable-gpu",
                "--disable-quic",
                "--no-first-run",
                "--disable-background-networking",
                "--disable-component-update",
                "--disable-sync",
                "--user-data-dir=" + (home / profile).string(),
                url};
    }

    zavo_test::TempDir tmp{"zavo-peer-tmp"};
    fs::path home;
    std::map<std::string, std::string> env;
};

}  // namespace page_peers
