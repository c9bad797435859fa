/*
 * Provides the shared machinery of the TLS tests. A TlsTest fixture first creates a temp folder
 * and then a Pki that writes its authorities and server certificates there as PEM files. SetUp
 * then zeroes SecureSocket's failure count and routes its restart into a counter. TlsServer runs
 * SecureSocket's listen, accept and handshake cycle, with one thread per connection, and records
 * each handshake outcome. Child runs external tools such as openssl or tinyproxy with piped input
 * and combined output, read by polling against deadlines. ScriptServer is the plain-TCP
 * counterpart, keeping what each connection sent in connection order.
 */
#pragma once
// Helpers of the TLS and HTTP tests: a temp folder, a capturing log, a test PKI made in-process,
// child processes (openssl, tinyproxy) with pipes and time limits, and a scripted local server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Exception.h"
#include "core/Logger.h"
#include "fakes/LogCapture.h"
#include "fakes/RefusingPort.h"
#include "net/OpenSSL.h"
#include "net/SecureSocket.h"

// Lets Child copy the parent's environment into the spawned process.
extern char** environ;

namespace tlstest {

using namespace std::chrono_literals;

// A file that cannot be opened yields an empty string; BuildKeyMaterial relies on this to detect
// missing key material.
inline std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

using zavo_test::LogCapture;
using zavo_test::TempDir;

// What a memory BIO holds; frees the BIO.
inline std::string TakeText(BIO* bio) {
    char* data = nullptr;
    // The mem data is not NUL-terminated and points into the BIO's buffer, so it is copied with
    // its length before the BIO is freed.
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// ------------------------------------------------------------------------------------------------
// Test PKI, made with the library: EC P-256 keys, a v3 authority, certificates signed by it.

struct KeyPair {
    // PEM text kept in memory, which TlsServer parses directly.
    std::string certPem;
    std::string keyPem;
    // Paths under the test folder that hold the same PEM text, for tools that take files.
    std::string certFile;
    std::string keyFile;
};

class Pki {
public:
    // Both authorities are self-signed (no issuer, signed with their own key) and written out
    // first; the leaves are then issued from them. The CA certificates and keys are freed at the
    // end because callers keep only PEM text and paths. For the expired certificate, days -3 to -1
    // put notAfter one day in the past.
    explicit Pki(const TempDir& dir) {
        EVP_PKEY* caKey = NewKey();
        X509* ca = MakeCert("ZAVO Test CA", caKey, nullptr, caKey, true, "", 0, 2);
        EVP_PKEY* otherKey = NewKey();
        X509* other = MakeCert("Other Test CA", otherKey, nullptr, otherKey, true, "", 0, 2);
        caFile = dir / "ca.crt";
        otherCaFile = dir / "other-ca.crt";
        WriteFile(caFile, CertPem(ca));
        WriteFile(otherCaFile, CertPem(other));
        server = Issue(dir, "server", "localhost", "DNS:localhost,IP:127.0.0.1", ca, caKey, 0, 2);
        wrongName = Issue(dir, "wrong", "wrong.example", "DNS:wrong.example", ca, caKey, 0, 2);
        expired =
            Issue(dir, "expired", "localhost", "DNS:localhost,IP:127.0.0.1", ca, caKey, -3, -1);
        untrusted = Issue(dir, "untrusted", "localhost", "DNS:localhost,IP:127.0.0.1", other,
                          otherKey, 0, 2);
        X509_free(ca);
        X509_free(other);
        EVP_PKEY_free(caKey);
        EVP_PKEY_free(otherKey);
    }

    std::string caFile;       // trusted authority (tests point SSL_CERT_FILE at it)
    std::string otherCaFile;  // an unrelated authority
    KeyPair server;           // localhost and 127.0.0.1, signed by the authority
    KeyPair wrongName;        // wrong.example, signed by the authority
    KeyPair expired;          // localhost, signed by the authority, expired yesterday
    KeyPair untrusted;        // localhost, signed by the unrelated authority

private:
    // A fresh P-256 key per call; each leaf gets its own key.
    static EVP_PKEY* NewKey() { return EVP_EC_gen("P-256"); }

    // Builds the extension from its config text in a context that knows issuer and subject, which
    // "hash" and "keyid" need; when the library cannot build it, nothing is added and no error is
    // reported.
    static void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        if (ext != nullptr) {
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
    }

    static X509* MakeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                          bool isCa, const std::string& san, long fromDays, long toDays) {
        // The counter is shared by every Pki in the process, and the pid shifted left by 8 is
        // added to it; for example, with pid 1000 the first serial is 1 + 256000 = 256001.
        static std::atomic<long> serial{1};
        X509* cert = X509_new();
        // Version value 2 means X.509 v3, which is required for the extensions added below.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert),
                         serial++ + (static_cast<long>(::getpid()) << 8));
        // notBefore lies one hour before the start day, so a certificate with fromDays 0 is valid
        // at once; with 0 and 2 it runs from now-3600 s to now+172800 s.
        X509_gmtime_adj(X509_getm_notBefore(cert), fromDays * 86400 - 3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), toDays * 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
        // With no issuer the certificate names itself as issuer and acts as its own signer for the
        // key-identifier extensions.
        X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
        X509* signer = issuer != nullptr ? issuer : cert;
        // Only leaves get CA:FALSE, serverAuth and a subject alternative name; strict clients such
        // as s_client with -verify_hostname or -verify_ip check these.
        if (isCa) {
            AddExt(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
            AddExt(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        } else {
            AddExt(cert, signer, NID_basic_constraints, "CA:FALSE");
            AddExt(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
            AddExt(cert, signer, NID_ext_key_usage, "serverAuth");
            AddExt(cert, signer, NID_subject_alt_name, san.c_str());
        }
        // The subject key identifier is a hash of the public key; issued certificates also carry
        // the signer's identifier as authority key id, so a verifier can match a leaf to its
        // authority.
        AddExt(cert, signer, NID_subject_key_identifier, "hash");
        if (issuer != nullptr) AddExt(cert, signer, NID_authority_key_identifier, "keyid");
        // For a self-signed authority, issuerKey is the certificate's own key.
        X509_sign(cert, issuerKey, EVP_sha256());
        return cert;
    }

    static std::string CertPem(X509* cert) {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert);
        return TakeText(bio);
    }

    static std::string KeyPem(EVP_PKEY* key) {
        BIO* bio = BIO_new(BIO_s_mem());
        // The private key is written unencrypted (no cipher or password), so it can be read
        // without a passphrase.
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
        return TakeText(bio);
    }

    // Creates a new key and leaf, writes base.crt and base.key into the folder, and frees both
    // OpenSSL objects once their PEM text is taken.
    static KeyPair Issue(const TempDir& dir, const std::string& base, const char* cn,
                         const std::string& san, X509* issuer, EVP_PKEY* issuerKey, long fromDays,
                         long toDays) {
        EVP_PKEY* key = NewKey();
        X509* cert = MakeCert(cn, key, issuer, issuerKey, false, san, fromDays, toDays);
        KeyPair kp{CertPem(cert), KeyPem(key), dir / (base + ".crt"), dir / (base + ".key")};
        WriteFile(kp.certFile, kp.certPem);
        WriteFile(kp.keyFile, kp.keyPem);
        X509_free(cert);
        EVP_PKEY_free(key);
        return kp;
    }
};

// The build's own localhost certificate when the build generated a usable one.
inline bool BuildKeyMaterial(std::string& ca, std::string& cert, std::string& key) {
    // The folder comes from the build-time ZAVO_GENERATED_DIR definition. The ca path is returned
    // even when no such file exists; success depends only on the cert and key holding a PEM
    // header.
    std::filesystem::path dir = ZAVO_GENERATED_DIR;
    ca = (dir / "ca.crt").string();
    cert = ReadFile(dir / "server.crt");
    key = ReadFile(dir / "server.key");
    return cert.find("-----BEGIN") != std::string::npos &&
           key.find("-----BEGIN") != std::string::npos;
}

// Points the library's default trust store at `file` for this process.
class TrustFile {
public:
    // Saves any previous value so the destructor can restore it; the variable is process-wide and
    // affects every thread.
    explicit TrustFile(const std::string& file) {
        const char* old = std::getenv("SSL_CERT_FILE");
        had_ = old != nullptr;
        if (had_) old_ = old;
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    }
    ~TrustFile() {
        if (had_)
            ::setenv("SSL_CERT_FILE", old_.c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
    }

private:
    // Distinguishes a variable that was unset from one set to an empty value, so the destructor
    // can restore the right state.
    bool had_ = false;
    std::string old_;
};

// Base of the TLS suites: socket and TLS support started, no failed handshakes counted, the
// program restart of the third counted failure replaced by a count, the restart allowance kept
// in the test's folder, a test PKI of its own.
class TlsTest : public ::testing::Test {
protected:
    // The counter is reset so sslAcceptFailures counts only this test's handshakes. The hook
    // captures this fixture, so TearDown must clear it before the fixture is destroyed.
    void SetUp() override {
        platform::WSAStartup();
        OpenSSL::Initialize();
        SecureSocket::ResetAcceptFailuresForTest();
        SecureSocket::SetRestartHookForTest([this] { ++restarts; });
        Exception::RestartHooks hooks;
        hooks.exeDir = dir.path();
        Exception::SetRestartHooks(hooks);
    }
    // Clears the hook that refers to this fixture, and zeroes the count again for the next test.
    void TearDown() override {
        SecureSocket::SetRestartHookForTest(nullptr);
        SecureSocket::ResetAcceptFailuresForTest();
    }

    // Declared before pki so the folder exists when Pki's constructor writes into it; members are
    // built in declaration order.
    TempDir dir;
    Pki pki{dir};
    // Atomic because the hook can run while handshakes proceed on TlsServer worker threads and the
    // test thread reads it.
    std::atomic<int> restarts{0};
};

// ------------------------------------------------------------------------------------------------
// A child process with its stdin and merged stdout/stderr on pipes; killed by its own pid.

class Child {
public:
    // With `home`, the child gets HOME, the XDG folders and the platform root under it.
    Child(const std::vector<std::string>& args, const std::string& cwd = "",
          const std::string& home = "") {
        // Pipes are close-on-exec, so the child keeps only the ends duplicated onto 0, 1 and 2. If
        // pipe creation fails, pid_ stays -1 and Started() is false.
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // stdout and stderr share one pipe, so Output interleaves both streams.
        posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        std::vector<char*> argv;
        // argv points into args, which outlives the spawn call.
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<std::string> env;
        // Only when home is given are these variables dropped and replaced. The '=' in each prefix
        // limits matching to the exact name, so "HOMEDIR=x" is kept.
        const char* const kOwn[] = {"HOME=",           "XDG_CONFIG_HOME=", "XDG_DATA_HOME=",
                                    "XDG_STATE_HOME=", "XDG_CACHE_HOME=",  "ZAVO_PLATFORM_ROOT="};
        for (char** e = environ; *e != nullptr; ++e) {
            bool own = false;
            for (const char* k : kOwn)
                own = own || (!home.empty() && std::strncmp(*e, k, std::strlen(k)) == 0);
            if (!own) env.emplace_back(*e);
        }
        if (!home.empty()) {
            env.push_back("HOME=" + home);
            env.push_back("XDG_CONFIG_HOME=" + home + "/.config");
            env.push_back("XDG_DATA_HOME=" + home + "/.local/share");
            env.push_back("XDG_STATE_HOME=" + home + "/.local/state");
            env.push_back("XDG_CACHE_HOME=" + home + "/.cache");
            env.push_back("ZAVO_PLATFORM_ROOT=" + home + "/platform");
        }
        std::vector<char*> envp;
        // envp points into env, which stays alive until posix_spawnp returns.
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // posix_spawnp searches PATH for argv[0]. On failure pid_ is -1, and the output pipe then
        // reports its end at the first read.
        if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        // The child's pipe ends are closed here, so a read of stdout_ reaches its end once the
        // child and any process holding its output have exited.
        stdin_ = in[1];
        stdout_ = out[0];
    }
    // A child still running is killed and reaped here, so none outlives its Child; call Wait first
    // to collect its status.
    ~Child() {
        CloseInput();
        Kill();
        if (stdout_ >= 0) ::close(stdout_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return pid_ > 0; }

    // A single write whose result is ignored; after CloseInput it does nothing.
    void Send(const std::string& text) {
        if (stdin_ >= 0) {
            ssize_t n = ::write(stdin_, text.data(), text.size());
            (void)n;
        }
    }
    // The child sees end of input; the peer tests use this to make s_client end its session.
    void CloseInput() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }

    // Reads output until it holds `what` (true) or the time is up / the output ends (false).
    bool WaitFor(const std::string& what, std::chrono::milliseconds limit = 10s) {
        // output_ accumulates across calls, so text that arrived during an earlier wait matches at
        // once.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (output_.find(what) == std::string::npos) {
            if (!Pump(deadline)) return output_.find(what) != std::string::npos;
        }
        return true;
    }

    // Reads until `what` follows `prefix` in the output.
    bool WaitForAfter(const std::string& prefix, const std::string& what,
                      std::chrono::milliseconds limit = 10s) {
        // Only the first occurrence of prefix counts: with output "B A" and prefix "A", what "B"
        // is found only once a later B arrives.
        auto deadline = std::chrono::steady_clock::now() + limit;
        auto found = [&] {
            std::size_t p = output_.find(prefix);
            return p != std::string::npos &&
                   output_.find(what, p + prefix.size()) != std::string::npos;
        };
        while (!found()) {
            if (!Pump(deadline)) return found();
        }
        return true;
    }

    // Waits for the exit; the exit status, or -1 when it had to be killed.
    int Wait(std::chrono::milliseconds limit = 10s) {
        // Drains output until its end first, so a child blocked on a full pipe can finish. The
        // same deadline then covers polling waitpid every 10 ms. A signal gives 128 + its number,
        // for example 143 for SIGTERM. After Kill, status_ is still -1.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (Pump(deadline)) {}
        if (pid_ <= 0) return status_;
        for (;;) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                Kill();
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    // Sends SIGKILL and reaps the child with a blocking waitpid; status_ is left unchanged.
    void Kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
            pid_ = -1;
        }
    }

    const std::string& Output() const { return output_; }

private:
    // Reads what is there; false at the end of the output or the deadline.
    bool Pump(std::chrono::steady_clock::time_point deadline) {
        // poll returns 0 on timeout; a read of 0 means every writer has closed, so the descriptor
        // is closed and later calls return false at once.
        if (stdout_ < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{stdout_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r <= 0) return false;
        char buf[4096];
        ssize_t n = ::read(stdout_, buf, sizeof buf);
        if (n <= 0) {
            ::close(stdout_);
            stdout_ = -1;
            return false;
        }
        output_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int status_ = -1;
    std::string output_;
};

// A port on 127.0.0.1 that was free a moment ago (for peers that cannot report their own).
inline int FreePort() {
    // Binding port 0 lets the kernel pick the port, which is read back before the socket is
    // closed.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Port from an "ACCEPT 127.0.0.1:PORT" line of openssl s_server.
inline int AcceptedPort(const std::string& output) {
    std::size_t p = output.find("ACCEPT 127.0.0.1:");
    return p == std::string::npos ? 0 : std::atoi(output.c_str() + p + 17);
}

// tinyproxy on a free port with a config of its own.
class Tinyproxy {
public:
    explicit Tinyproxy(const TempDir& dir) {
        // A FreePort port may be taken before tinyproxy binds it, so up to five ports are tried.
        // Each attempt rewrites the config, and replacing child_ kills the previous process.
        for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
            port_ = FreePort();
            std::string conf = dir / "tinyproxy.conf";
            WriteFile(conf, "Port " + std::to_string(port_) +
                                "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 20\n"
                                "Allow 127.0.0.1\nPidFile \"" +
                                (dir / "tinyproxy.pid") + "\"\n");
            child_ = std::make_unique<Child>(
                std::vector<std::string>{"tinyproxy", "-d", "-c", conf}, "", dir.path());
            // -d keeps tinyproxy in the foreground, so its log reaches the pipe that WaitFor
            // reads.
            ready_ = child_->WaitFor("Accepting connections", 10s);
        }
    }
    bool Ready() const { return ready_; }
    std::string Text() const { return "127.0.0.1:" + std::to_string(port_); }
    // Whether tinyproxy's log (it goes to the pipe) comes to hold `what` within 10 s.
    bool Logged(const std::string& what) { return child_->WaitFor(what, 10s); }
    const std::string& Log() const { return child_->Output(); }

private:
    std::unique_ptr<Child> child_;
    int port_ = 0;
    bool ready_ = false;
};

// ------------------------------------------------------------------------------------------------
// A plain TCP server on 127.0.0.1 that answers each connection with a script and keeps what the
// client sent. Each connection runs `script` on its own thread with the raw descriptor.

class ScriptServer {
public:
    using Script = std::function<void(int fd, std::string& received)>;

    // Port 0 lets the kernel pick a free port, read back with getsockname. The accept thread
    // starts last, after port_ is set.
    explicit ScriptServer(Script script) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Loop(); });
    }
    // stop_ is set before shutdown makes the blocked accept4 fail, so Loop exits instead of
    // retrying. Worker scripts are joined last and must end by themselves.
    ~ScriptServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        for (auto& t : workers_) t.join();
    }
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    int Port() const { return port_; }
    int Connections() const { return connections_; }
    // Everything received, in order of the connections' start, once every script has ended
    // (10 s at most).
    std::string Received() {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (finished_ < connections_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const auto& r : received_) all += *r;
        return all;
    }

    // Reads until `what` arrived (true) or the peer stopped / 10 s passed.
    static bool ReadUntil(int fd, std::string& received, const std::string& what) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (received.find(what) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[4096];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            received.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    static void SendAll(int fd, const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error rather than SIGPIPE; on an
            // error the rest is dropped.
            ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    // Closes with a reset instead of an orderly end.
    static void Reset(int fd) {
        // A linger time of 0 makes the worker's later close send a reset; call it from a script
        // before it returns.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }

private:
    // Each slot is reserved under the mutex at accept time, so Received follows connection order
    // even when scripts finish out of order. The worker writes its text into the slot under the
    // same mutex, and finished_ is raised only after the close.
    void Loop() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stop_) break;
                continue;
            }
            ++connections_;
            auto slot = std::make_shared<std::string>();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(slot);
            }
            workers_.emplace_back([this, c, slot] {
                std::string got;
                script_(c, got);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    *slot = got;
                }
                ::close(c);
                ++finished_;
            });
        }
    }

    Script script_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> finished_{0};
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<std::string>> received_;
};

// ------------------------------------------------------------------------------------------------
// The TLS server side as the WebSocket server drives it: Listen, Accept in a loop, HandShake and
// the connection's work on a thread of its own.
class TlsServer {
public:
    using Work = std::function<void(SecureSocket&)>;

    TlsServer(const KeyPair& kp, Work work, const SecureSocket::Limits& limits = {})
        : work_(std::move(work)) {
        // cert_ and key_ belong to this object and are freed only after every worker has been
        // joined.
        cert_ = OpenSSL::ReadCertificate(kp.certPem);
        key_ = OpenSSL::ReadPrivateKey(kp.keyPem);
        listener_ = std::make_unique<SecureSocket>(cert_, key_, limits);
        // If Listen fails, port_ stays 0; the accept thread is started either way.
        if (listener_->Listen(0, "127.0.0.1", 16)) port_ = ntohs(listener_->GetAddress().sin_port);
        thread_ = std::thread([this] { Loop(); });
    }
    ~TlsServer() {
        // stop_ is set before Close so that, when Accept returns null, Loop exits instead of
        // retrying.
        stop_ = true;
        listener_->Close();
        thread_.join();
        for (auto& t : workers_) t.join();
        X509_free(cert_);
        EVP_PKEY_free(key_);
    }

    int Port() const { return port_; }

    // Results of the handshakes in the order they ended; waits for `count` of them.
    std::vector<bool> Results(std::size_t count, std::chrono::milliseconds limit = 20s) {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, limit, [&] { return results_.size() >= count; });
        return results_;
    }
    // Each handshake's GetError value, pushed together with its result, so the two vectors line up
    // entry by entry.
    std::vector<int> Errors() {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }

private:
    void Loop() {
        while (!stop_) {
            Socket* s = listener_->Accept();
            if (s == nullptr) {
                if (stop_) break;
                continue;
            }
            workers_.emplace_back([this, s] {
                OpenSSL guard;
                // The worker takes ownership of the accepted socket as a SecureSocket and deletes
                // it when the thread ends.
                std::unique_ptr<SecureSocket> conn(static_cast<SecureSocket*>(s));
                bool ok = conn->HandShake();
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    results_.push_back(ok);
                    errors_.push_back(conn->GetError());
                }
                // The result is published before work_ runs, so Results can return while the
                // connection's work is still going on.
                cv_.notify_all();
                // With no work, as in the refusal tests, only the handshake runs before the close.
                if (ok && work_) work_(*conn);
                conn->Close();
            });
        }
    }

    Work work_;
    X509* cert_ = nullptr;
    EVP_PKEY* key_ = nullptr;
    std::unique_ptr<SecureSocket> listener_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<bool> results_;
    std::vector<int> errors_;
};

}  // namespace tlstest
