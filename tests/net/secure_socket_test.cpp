/*
 * Tests `SecureSocket`, the TLS socket, against a `TlsServer` built from the fixture's test
 * certificates. The covered ground is data both ways, close with and without a close notice, and
 * client checks of chain and name. It also covers taking over a plain connection, closing from
 * another thread, one reader with two writers, and which server handshake failures count. The
 * static `sslAcceptFailures` counter, the fixture's `restarts` counter and the `crush.restarts`
 * file in `dir` tie the restart tests together: a third refused certificate in a row leads to one
 * restart, if the allowance and the means to record it exist. Further tests cover OpenSSL start-up
 * and PEM reading, a server context shared by connections, and rate-limited handshake warnings.
 */
#include "net/SecureSocket.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <condition_variable>
#include <ctime>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "net/OpenSSL.h"
#include "platform/net/socket.h"
#include "platform/system/clock.h"
#include "tests/net/TlsTestSupport.h"

using namespace tlstest;
using namespace std::chrono_literals;

namespace {

// Raw TCP client for the handshake cases that are not TLS.
int RawConnect(int port) {
    // `SOCK_CLOEXEC` keeps the descriptor from passing into child processes, such as the servers
    // the fixtures start.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On a failed connect, the descriptor is closed and -1 is returned, which callers check with
    // `ASSERT_GE`.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A TLS `Read` may return fewer bytes than asked for, so this loops until `n` bytes have arrived;
// it returns false on 0 (closed) or a negative result (error).
bool ReadExactly(Socket& s, char* buf, int n) {
    int got = 0;
    while (got < n) {
        int r = s.Read(buf + got, n - got);
        if (r <= 0) return false;
        got += r;
    }
    return true;
}

class SecureSocketTest : public TlsTest {
protected:
    // A member, so the client's trust in the test authority holds for every test of this fixture.
    TrustFile trust{pki.caFile};
};

// The server reads "hello", answers "world", then blocks on a 1-byte read so that the connection
// stays open until the client closes it.
TEST_F(SecureSocketTest, ClientAndServerExchangeDataBothWays) {
    TlsServer server(pki.server, [](SecureSocket& c) {
        char buf[5];
        if (ReadExactly(c, buf, 5)) c.Write("world", 5);
        char end;
        c.Read(&end, 1);  // until the client closes
    });
    SecureSocket client;
    ASSERT_TRUE(client.Open("localhost", server.Port()));
    EXPECT_NE(client.GetHandle(), 0u);
    // The peer address is in network byte order; its port must equal the server's.
    EXPECT_EQ(ntohs(client.GetPeer().sin_port), server.Port());
    EXPECT_EQ(client.Write("hello", 5), 5);
    char buf[6] = {};
    ASSERT_TRUE(ReadExactly(client, buf, 5));
    EXPECT_STREQ(buf, "world");
    EXPECT_TRUE(client.Close());
    EXPECT_EQ(client.GetHandle(), 0u);
    // Exactly one handshake, and it succeeded; no accept failure is counted.
    EXPECT_EQ(server.Results(1), std::vector<bool>{true});
    EXPECT_EQ(SecureSocket::sslAcceptFailures.load(), 0);
}

TEST_F(SecureSocketTest, PeerCloseReadsAsZeroWithAndWithoutCloseNotice) {
    // The server closes with its notice; then a server that drops the connection without one.
    for (bool notice : {true, false}) {
        TlsServer server(pki.server, [notice](SecureSocket& c) {
            c.Write("x", 1);
            // Calling the base `Socket::Close` closes the connection underneath without sending
            // the TLS close notice. The client must still read 1 byte, then 0, in both cases.
            if (!notice) c.Socket::Close();  // plain close underneath, no TLS notice
        });
        SecureSocket client;
        ASSERT_TRUE(client.Open("127.0.0.1", server.Port()));
        char buf[4];
        EXPECT_EQ(client.Read(buf, sizeof buf), 1);
        EXPECT_EQ(client.Read(buf, sizeof buf), 0) << "notice " << notice;
    }
}

// One verification row: which key pair the server presents, the host name the client connects
// with, and whether `Open` should succeed.
struct VerifyCase {
    const char* name;
    KeyPair Pki::*pair;
    const char* host;
    bool ok;
};

class SecureSocketVerify : public SecureSocketTest,
                           public ::testing::WithParamInterface<VerifyCase> {};

// A failed `Open` must leave the handle 0, record a nonzero `sslError` and fill `errorText`;
// `Close` runs in either case.
TEST_P(SecureSocketVerify, ClientChecksChainAndName) {
    const VerifyCase& c = GetParam();
    TlsServer server(pki.*c.pair, nullptr);
    SecureSocket client;
    EXPECT_EQ(client.Open(c.host, server.Port()), c.ok);
    if (!c.ok) {
        EXPECT_EQ(client.GetHandle(), 0u);
        EXPECT_NE(client.sslError.load(), 0);
        EXPECT_NE(client.errorText[0], '\0');
    }
    client.Close();
}

const VerifyCase kVerifyCases[] = {
    {"NameMatches", &Pki::server, "localhost", true},
    {"AddressMatches", &Pki::server, "127.0.0.1", true},
    {"WrongName", &Pki::wrongName, "localhost", false},
    {"AddressNotInCertificate", &Pki::wrongName, "127.0.0.1", false},
    {"Expired", &Pki::expired, "localhost", false},
    {"UntrustedAuthority", &Pki::untrusted, "localhost", false},
};

INSTANTIATE_TEST_SUITE_P(Table, SecureSocketVerify, ::testing::ValuesIn(kVerifyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Opening over a plain `Socket` takes its handle: the plain socket's handle is 0 afterwards
// whether the handshake succeeds or fails. On success the TLS socket holds the same handle and
// reads the server's "ok"; on failure its handle is 0 too.
TEST_F(SecureSocketTest, TunnelTakesOverThePlainConnection) {
    TlsServer server(pki.server, [](SecureSocket& c) { c.Write("ok", 2); });
    for (bool good : {true, false}) {
        Socket plain;
        ASSERT_TRUE(plain.Open("127.0.0.1", server.Port()));
        platform::SOCKET before = plain.GetHandle();
        SecureSocket tls;
        EXPECT_EQ(tls.Open(&plain, good ? "localhost" : "wrong.example", server.Port()), good);
        EXPECT_EQ(plain.GetHandle(), 0u);
        if (good) {
            EXPECT_EQ(tls.GetHandle(), before);
            char buf[2];
            EXPECT_TRUE(ReadExactly(tls, buf, 2));
        } else {
            EXPECT_EQ(tls.GetHandle(), 0u);
        }
    }
}

// The server callback passes out its own connection object, then blocks in `Read`. The `closed`
// promise keeps the callback, and so that object, alive until the end of the test, while the main
// thread closes it underneath the reader.
TEST_F(SecureSocketTest, CloseFromAnotherThreadWakesBlockedRead) {
    std::promise<SecureSocket*> conn;
    std::promise<int> readResult;
    std::promise<void> closed;
    TlsServer server(pki.server, [&](SecureSocket& c) {
        conn.set_value(&c);
        char buf[16];
        readResult.set_value(c.Read(buf, sizeof buf));
        closed.get_future().wait_for(10s);
    });
    SecureSocket client;
    ASSERT_TRUE(client.Open("localhost", server.Port()));
    auto f = conn.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    SecureSocket* blocked = f.get();
    auto r = readResult.get_future();
    // Still pending after 200 ms shows that the server's `Read` is blocked before `Close` is
    // called.
    EXPECT_EQ(r.wait_for(200ms), std::future_status::timeout);  // really blocked
    EXPECT_TRUE(blocked->Close());
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
    // `Close` ends the blocked `Read` with -1, and later `Read` and `Write` calls fail at once.
    EXPECT_EQ(r.get(), -1);
    char buf[4];
    EXPECT_EQ(blocked->Read(buf, sizeof buf), -1);
    EXPECT_EQ(blocked->Write("x", 1), -1);
    closed.set_value();
}

// On the server, two threads each write 2000 messages of 64 identical bytes while a third reads
// the client's 2000 messages. The client must receive 4000 messages, each whole and made of one
// letter only, which shows that concurrent writes do not interleave inside a message.
TEST_F(SecureSocketTest, OneReaderAndTwoWritersShareAConnection) {
    constexpr int kMessages = 2000;
    constexpr int kSize = 64;
    std::atomic<int> serverGot{0};
    std::promise<void> done;
    TlsServer server(pki.server, [&](SecureSocket& c) {
        // The page side: this thread reads while two others write whole messages.
        auto writer = [&c](char mark) {
            std::string msg(kSize, mark);
            for (int i = 0; i < kMessages; ++i)
                if (c.Write(msg.data(), kSize) != kSize) return;
        };
        std::thread a(writer, 'a'), b(writer, 'b');
        char buf[kSize];
        while (serverGot < kMessages && ReadExactly(c, buf, kSize)) ++serverGot;
        a.join();
        b.join();
        done.set_value();
        // Keeps the connection open until the client closes, so the client's reads are not cut
        // short.
        c.Read(buf, 1);  // until the client closes
    });
    SecureSocket client;
    ASSERT_TRUE(client.Open("localhost", server.Port()));
    std::thread sender([&] {
        std::string msg(kSize, 'c');
        for (int i = 0; i < kMessages; ++i) client.Write(msg.data(), kSize);
    });
    int a = 0, b = 0;
    char buf[kSize];
    for (int i = 0; i < 2 * kMessages; ++i) {
        ASSERT_TRUE(ReadExactly(client, buf, kSize));
        // Every byte of a message must equal its first byte; a mix of 'a' and 'b' in one message
        // is a torn write.
        ASSERT_EQ(std::string(buf, kSize), std::string(kSize, buf[0])) << "message torn at " << i;
        (buf[0] == 'a' ? a : b)++;
    }
    sender.join();
    EXPECT_EQ(a, kMessages);
    EXPECT_EQ(b, kMessages);
    // `done` is set only after the server has read all of the client's messages and both writers
    // have finished.
    EXPECT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_EQ(serverGot.load(), kMessages);
    client.Close();
}

// Handshakes that are not TLS protocol failures: nothing counts, nothing restarts.
struct NotCountedCase {
    const char* name;
    // Acts as the client on the raw descriptor; the test closes the descriptor after it returns.
    std::function<void(int fd)> peer;
};

class SecureSocketNotCounted : public SecureSocketTest,
                               public ::testing::WithParamInterface<NotCountedCase> {};

// Three connections per row: each handshake fails, yet none counts as a TLS failure and none leads
// to a restart.
TEST_P(SecureSocketNotCounted, FailsWithoutCounting) {
    TlsServer server(pki.server, nullptr);
    for (int i = 0; i < 3; ++i) {
        int fd = RawConnect(server.Port());
        ASSERT_GE(fd, 0);
        GetParam().peer(fd);
        ::close(fd);
    }
    EXPECT_EQ(server.Results(3), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(SecureSocket::sslAcceptFailures.load(), 0);
    EXPECT_EQ(restarts.load(), 0);
}

// The cases are: a connection closed at once, a reset, a plain HTTP request, arbitrary bytes, and
// a partial TLS record followed by a close.
const NotCountedCase kNotCounted[] = {
    {"ConnectAndClose", [](int) {}},
    {"Reset", [](int fd) { ScriptServer::Reset(fd); }},
    {"PlainHttpRequest",
     [](int fd) {
         ScriptServer::SendAll(fd, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
         char b[256];
         while (::recv(fd, b, sizeof b, 0) > 0) {}
     }},
    {"PortProbeBytes",
     [](int fd) {
         // The length of 13 is given explicitly because the text starts with NUL bytes, which
         // would end a plain C-string literal.
         ScriptServer::SendAll(fd, std::string("\x00\x01\x02\x03garbage\r\n", 13));
         char b[256];
         while (::recv(fd, b, sizeof b, 0) > 0) {}
     }},
    {"HelloThenClose",
     [](int fd) {
         // The start of a TLS record, then the peer goes away.
         ScriptServer::SendAll(fd, std::string("\x16\x03\x01\x00\x80\x01", 6));
     }},
};

INSTANTIATE_TEST_SUITE_P(Table, SecureSocketNotCounted, ::testing::ValuesIn(kNotCounted),
                         [](const auto& info) { return std::string(info.param.name); });

// A single raw connection closed at once makes the server try the accept three times: the
// accept-failure line appears three times, and the lines ending in attempt counts 1 and 0 appear
// once each.
TEST_F(SecureSocketTest, EarlyCloseMakesThreeAttemptsAndOneWarning) {
    LogCapture log;
    TlsServer server(pki.server, nullptr);
    int fd = RawConnect(server.Port());
    ::close(fd);
    EXPECT_EQ(server.Results(1), std::vector<bool>{false});
    std::string text = log.Text();
    EXPECT_EQ(LogCapture::Count(text, "残試行数:1)"), 1) << text;
    EXPECT_EQ(LogCapture::Count(text, "残試行数:0)"), 1) << text;
    EXPECT_EQ(LogCapture::Count(text, "SSL接続の受理(accept)に失敗しました。(ソケット:"), 3)
        << text;
}

TEST_F(SecureSocketTest, SilentPeerRunsOutOfTime) {
    // The handshake time limit is set to 300 ms, so a peer that never sends fails quickly.
    TlsServer server(pki.server, nullptr, {.handshakeMs = 300});
    // The descriptor stays open until the checks are done, so the peer stays silent rather than
    // closing.
    int fd = RawConnect(server.Port());
    EXPECT_EQ(server.Results(1), std::vector<bool>{false});
    // The failure is a timeout, recorded as `WSAETIMEDOUT`, and it is not counted as a TLS
    // failure.
    EXPECT_EQ(server.Errors(), std::vector<int>{platform::WSAETIMEDOUT});
    EXPECT_EQ(SecureSocket::sslAcceptFailures.load(), 0);
    ::close(fd);
}

TEST_F(SecureSocketTest, CloseDuringTheHandshakeEndsIt) {
    X509* cert = OpenSSL::ReadCertificate(pki.server.certPem);
    EVP_PKEY* key = OpenSSL::ReadPrivateKey(pki.server.keyPem);
    // Built as a listener from the certificate and key read here; both are freed only after the
    // listener is closed.
    SecureSocket listener(cert, key);
    ASSERT_TRUE(listener.Listen(0, "127.0.0.1", 4));
    int fd = RawConnect(ntohs(listener.GetAddress().sin_port));
    std::unique_ptr<Socket> conn(listener.Accept());
    ASSERT_NE(conn, nullptr);
    // `HandShake` runs on another thread and blocks, because the raw client never sends a hello.
    auto result = std::async(std::launch::async, [&] { return conn->HandShake(); });
    EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);  // waiting for a hello
    // `Close` from this thread must end the blocked handshake with false, without counting a
    // failure, and leave the connection unreadable.
    EXPECT_TRUE(conn->Close());
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(result.get());
    EXPECT_EQ(SecureSocket::sslAcceptFailures.load(), 0);
    char buf[4];
    EXPECT_EQ(conn->Read(buf, 4), -1);
    ::close(fd);
    listener.Close();
    X509_free(cert);
    EVP_PKEY_free(key);
}

TEST_F(SecureSocketTest, ThirdRefusedCertificateRestartsOnceAndSuccessResets) {
    TlsServer server(pki.server, nullptr);
    auto refuse = [&] {
        // The client trusts only another authority, so it refuses the server's certificate and
        // ends the handshake; the server counts each such refusal.
        TrustFile other(pki.otherCaFile);  // the client does not trust our authority and says so
        SecureSocket client;
        EXPECT_FALSE(client.Open("localhost", server.Port()));
    };
    refuse();
    refuse();
    // The count is checked only after the server has results for both handshakes.
    server.Results(2);
    EXPECT_EQ(SecureSocket::sslAcceptFailures.load(), 2);
    {
        SecureSocket client;
        EXPECT_TRUE(client.Open("localhost", server.Port()));
        server.Results(3);
    }
    // A successful handshake resets the failure count to 0, so two more refusals do not reach the
    // restart; only the third refusal in a row restarts, once.
    EXPECT_EQ(SecureSocket::sslAcceptFailures.load(), 0);
    refuse();
    refuse();
    server.Results(5);
    EXPECT_EQ(restarts.load(), 0);
    refuse();
    server.Results(6);
    EXPECT_EQ(restarts.load(), 1);
}

TEST_F(SecureSocketTest, RestartsOfFailuresShareTheAllowanceOfTheFaultRestarts) {
    TlsServer server(pki.server, nullptr);
    auto refuseThrice = [&](int before) {
        TrustFile other(pki.otherCaFile);
        for (int i = 0; i < 3; ++i) {
            SecureSocket client;
            EXPECT_FALSE(client.Open("localhost", server.Port()));
        }
        server.Results(static_cast<std::size_t>(before + 3));
    };
    // Four restarts in the last minutes: the fifth is allowed and recorded.
    const long now = static_cast<long>(std::time(nullptr));
    // Writes four restart times within the last 500 seconds, one per line. After three refusals
    // the fifth restart happens and is appended, so the file has 5 line feeds.
    std::ofstream(dir / "crush.restarts") << now - 500 << "\n"
                                          << now - 400 << "\n"
                                          << now - 300 << "\n"
                                          << now - 200 << "\n";
    refuseThrice(0);
    EXPECT_EQ(restarts.load(), 1);
    EXPECT_EQ(LogCapture::Count(ReadFile(dir / "crush.restarts"), "\n"), 5);

    // The allowance is used up: the next three failures are only logged.
    SecureSocket::ResetAcceptFailuresForTest();
    LogCapture log;
    refuseThrice(3);
    EXPECT_EQ(restarts.load(), 1);
    EXPECT_EQ(LogCapture::Count(log.Text(),
                                "TLSハンドシェイクの失敗が続きましたが、再起動の上限に達した"
                                "ため再起動しません。"),
              1);
}

// Sets a variable of this process for a scope, or fills the environment with `count` entries
// of its own.
class ScopedEnvironment {
public:
    // `Keep` saves the old value before `setenv` overwrites it, so the destructor can restore it.
    ScopedEnvironment(const char* name, const std::string& value) {
        Keep(name);
        ::setenv(name, value.c_str(), 1);
    }
    // Adds `count` variables named "ZAVO_TEST_FILL_0" onward, each set to "x", saving any earlier
    // values.
    explicit ScopedEnvironment(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string name = "ZAVO_TEST_FILL_" + std::to_string(i);
            Keep(name.c_str());
            ::setenv(name.c_str(), "x", 1);
        }
    }
    ~ScopedEnvironment() {
        // Each saved name gets its old value back, or is removed if it had none before.
        for (const auto& [name, old] : kept_)
            old ? ::setenv(name.c_str(), old->c_str(), 1) : ::unsetenv(name.c_str());
    }

private:
    void Keep(const char* name) {
        const char* old = std::getenv(name);
        kept_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> kept_;
};

// A restart of failures that can be counted nowhere (neither the program's folder nor the
// platform's state folder takes the count, and the environment is too large to hand it to the
// new copy) is not taken, and its line gives that reason, not the limit.
TEST_F(SecureSocketTest, ARestartOfFailuresThatCannotBeCountedIsNotTakenAndSaysSo) {
    // A folder where each file would be written beside its place.
    const std::filesystem::path folder = dir.path();
    // A directory with the temporary file's name, so a temporary count file cannot be written
    // there.
    std::filesystem::create_directory(folder / "crush.restarts.tmp");
    std::filesystem::create_directory(folder / "platform");
    // A plain file stands where the state folder would need to be created.
    std::ofstream(folder / "platform" / "crash") << "a file where the state folder belongs\n";
    ScopedEnvironment root("ZAVO_PLATFORM_ROOT", (folder / "platform").string());
    Exception::RestartHooks hooks;
    hooks.exeDir = dir.path();
    Exception::SetRestartHooks(hooks);
    // The 1024 added variables make the environment large; they are removed again when `full`
    // leaves scope.
    ScopedEnvironment full(1024);

    TlsServer server(pki.server, nullptr);
    LogCapture log;
    {
        TrustFile other(pki.otherCaFile);
        for (int i = 0; i < 3; ++i) {
            SecureSocket client;
            EXPECT_FALSE(client.Open("localhost", server.Port()));
        }
        server.Results(3);
    }
    // Three refusals reach the threshold, but no restart happens: the one log line gives the
    // recording reason, and no line mentions the limit.
    EXPECT_EQ(restarts.load(), 0);
    const std::string text = log.Text();
    EXPECT_EQ(LogCapture::Count(text,
                                "TLSハンドシェイクの失敗が続きましたが、再起動の回数を記録"
                                "できないため再起動しません。"),
              1)
        << text;
    EXPECT_EQ(LogCapture::Count(text, "上限に達したため"), 0) << text;
}

// Eight refused clients in parallel count eight failures, yet only one restart is taken.
TEST_F(SecureSocketTest, ManyFailuresAtOnceRestartExactlyOnce) {
    TlsServer server(pki.server, nullptr);
    TrustFile other(pki.otherCaFile);
    std::vector<std::thread> clients;
    for (int i = 0; i < 8; ++i)
        clients.emplace_back([&] {
            SecureSocket client;
            client.Open("localhost", server.Port());
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(server.Results(8).size(), 8u);
    EXPECT_EQ(SecureSocket::sslAcceptFailures.load(), 8);
    EXPECT_EQ(restarts.load(), 1);
}

TEST_F(SecureSocketTest, SetUpFailuresKeepTheConnectionOpen) {
    // A listener whose key does not belong to its certificate.
    KeyPair mismatched = pki.server;
    // The listener's key comes from another pair, so the server's own set-up fails before any
    // exchange. The result is false, and nothing is counted.
    mismatched.keyPem = pki.wrongName.keyPem;
    TlsServer server(mismatched, nullptr);
    int fd = RawConnect(server.Port());
    EXPECT_EQ(server.Results(1), std::vector<bool>{false});
    EXPECT_EQ(SecureSocket::sslAcceptFailures.load(), 0);
    ::close(fd);
}

// `Close` on a socket never opened returns true and logs nothing under `SecureSocket::Close`;
// `Read` and `Write` return -1.
TEST_F(SecureSocketTest, CloseOfUnopenedSocketIsQuietSuccess) {
    LogCapture log;
    SecureSocket s;
    EXPECT_TRUE(s.Close());
    char buf[4];
    EXPECT_EQ(s.Read(buf, 4), -1);
    EXPECT_EQ(s.Write("x", 1), -1);
    std::string text = log.Text();
    EXPECT_EQ(text.find("SecureSocket::Close"), std::string::npos) << text;
}

// --- OpenSSL set-up -------------------------------------------------------------------------

TEST(OpenSSLSetUp, InitializeOnceTerminateOnce) {
    // Ends any state left by an earlier test, so the counts below start from nothing.
    OpenSSL::Terminate();  // whatever an earlier test left
    LogCapture log;
    // Repeated `Initialize` and `Terminate` calls each log once, so repeated calls are no-ops.
    OpenSSL::Initialize();
    OpenSSL::Initialize();
    OpenSSL::Terminate();
    OpenSSL::Terminate();
    std::string text = log.Text();
    EXPECT_EQ(LogCapture::Count(text, "OpenSSL を初期化しました。"), 1) << text;
    EXPECT_EQ(LogCapture::Count(text, "OpenSSL 終了しました。"), 1) << text;
    // Initializes again so that later tests find OpenSSL ready.
    OpenSSL::Initialize();
}

TEST(OpenSSLSetUp, PemReadersTakeOnlyTheirObject) {
    TempDir dir;
    Pki pki(dir);
    const std::string& cert = pki.server.certPem;
    const std::string& key = pki.server.keyPem;

    // Text before the PEM block is skipped, so a certificate with a leading dump still reads.
    X509* c = OpenSSL::ReadCertificate("Certificate:\n    Data: (text before the object)\n" + cert);
    EXPECT_NE(c, nullptr);
    // The trusted-certificate form.
    BIO* bio = BIO_new(BIO_s_mem());
    // Writes the certificate in the trusted-certificate PEM form, which `ReadCertificate` must
    // also accept.
    PEM_write_bio_X509_AUX(bio, c);
    std::string aux = TakeText(bio);
    X509_free(c);
    EXPECT_NE(aux.find("TRUSTED CERTIFICATE"), std::string::npos);
    c = OpenSSL::ReadCertificate(aux);
    EXPECT_NE(c, nullptr);
    X509_free(c);

    // Garbage, empty text and a private key all give null rather than a certificate.
    EXPECT_EQ(OpenSSL::ReadCertificate("garbage"), nullptr);
    EXPECT_EQ(OpenSSL::ReadCertificate(""), nullptr);
    EXPECT_EQ(OpenSSL::ReadCertificate(key), nullptr);

    EVP_PKEY* k = OpenSSL::ReadPrivateKey(key);
    EXPECT_NE(k, nullptr);
    // An encrypted key fails at once instead of asking for a password.
    bio = BIO_new(BIO_s_mem());
    // Encrypts the key with AES-128-CBC, with "secret" handed to OpenSSL's default password
    // callback.
    PEM_write_bio_PrivateKey(bio, k, EVP_aes_128_cbc(), nullptr, 0, nullptr,
                             const_cast<char*>("secret"));
    std::string encrypted = TakeText(bio);
    EVP_PKEY_free(k);
    // An encrypted key gives null without a password prompt; a certificate or garbage also gives
    // null.
    EXPECT_EQ(OpenSSL::ReadPrivateKey(encrypted), nullptr);
    EXPECT_EQ(OpenSSL::ReadPrivateKey(cert), nullptr);
    EXPECT_EQ(OpenSSL::ReadPrivateKey("garbage"), nullptr);
    // All these failures must leave OpenSSL's error queue empty.
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(OpenSSLSetUp, ReadsTheBuildsKeyMaterialWhenThereIsAny) {
    std::string ca, cert, key;
    // `BuildKeyMaterial` returns false when the build produced no key material, and the test stops
    // there.
    ASSERT_TRUE(BuildKeyMaterial(ca, cert, key)) << "the build generated no key material";
    X509* c = OpenSSL::ReadCertificate(cert);
    EVP_PKEY* k = OpenSSL::ReadPrivateKey(key);
    EXPECT_NE(c, nullptr);
    EXPECT_NE(k, nullptr);
    if (c != nullptr && k != nullptr) {
        // `X509_check_private_key` returns 1 only when the key belongs to the certificate.
        EXPECT_EQ(X509_check_private_key(c, k), 1);
    }
    X509_free(c);
    EVP_PKEY_free(k);
}

}  // namespace

// Each server callback records its connection's `context` under the mutex, then waits until two
// have been seen, so both connections are alive together. Both must point to the same non-null
// `SSL_CTX`.
TEST_F(SecureSocketTest, ConnectionsOfOneListenerShareItsServerContext) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<SSL_CTX*> contexts;
    TlsServer server(pki.server, [&](SecureSocket& c) {
        std::unique_lock<std::mutex> lock(m);
        contexts.push_back(c.context);
        cv.notify_all();
        // Both connections stay open until both have been seen.
        cv.wait_for(lock, 10s, [&] { return contexts.size() >= 2; });
    });
    SecureSocket a, b;
    ASSERT_TRUE(a.Open("localhost", server.Port()));
    ASSERT_TRUE(b.Open("localhost", server.Port()));
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return contexts.size() >= 2; }));
        EXPECT_NE(contexts[0], nullptr);
        EXPECT_EQ(contexts[0], contexts[1]);
    }
    a.Close();
    b.Close();
}

TEST_F(SecureSocketTest, FailedHandshakesAreLoggedOnceASecond) {
    // A manual clock makes the log interval controllable; the three failures before the advance
    // happen at one clock time.
    platform::UseManualClockForTest(1'000'000, platform::WallNowUs());
    LogCapture log;
    {
        TlsServer server(pki.server, nullptr);
        auto fail = [&](std::size_t n) {
            int fd = RawConnect(server.Port());
            ScriptServer::SendAll(fd, "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
            server.Results(n);
            ::close(fd);
        };
        // Failures 1 to 3 give one warning, and the next two are held back. After the clock
        // advances, failure 4 logs a second warning whose suffix reports those 2 held-back
        // failures.
        for (std::size_t i = 1; i <= 3; ++i) fail(i);
        platform::AdvanceClockForTest(1000);
        fail(4);
    }
    // The real clock is restored before the log is read, so later tests are not affected.
    platform::UseRealClockForTest();
    std::vector<std::string> warnings;
    for (const std::string& l : log.Lines())
        if (l.find("[WARN]") != std::string::npos) warnings.push_back(l);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].find("省略"), std::string::npos);
    EXPECT_NE(warnings[1].find(")(同様の2件を省略しました)"), std::string::npos) << warnings[1];
}

// The sender thread reads the error of a connection while another thread's failing call sets it
// (ThreadSanitizer shows it when the error is a plain integer).
TEST_F(SecureSocketTest, ErrorIsReadWhileAnotherThreadSetsIt) {
    // The server closes every connection at once, so the client's writes soon fail. Two threads
    // then write and read the connection's error at the same time, and each must see a nonzero
    // error.
    TlsServer server(pki.server, [](SecureSocket& c) { c.Close(); });
    SecureSocket client;
    ASSERT_TRUE(client.Open("localhost", server.Port()));
    auto writeUntilItFails = [&] {
        auto until = std::chrono::steady_clock::now() + 10s;
        while (client.Write("x", 1) > 0 && std::chrono::steady_clock::now() < until) {}
        return client.GetError();
    };
    auto other = std::async(std::launch::async, writeUntilItFails);
    EXPECT_NE(writeUntilItFails(), 0);
    EXPECT_NE(other.get(), 0);
}
