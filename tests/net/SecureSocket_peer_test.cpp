// The TLS server side against a real client: openssl s_client.
#include <gtest/gtest.h>

#include "net/OpenSSL.h"
#include "net/SecureSocket.h"
#include "platform/net/socket.h"
#include "tests/net/TlsTestSupport.h"

using namespace tlstest;
using namespace std::chrono_literals;

namespace {

// Fixture for the s_client tests; through TlsTest each test gets its own folder, PKI, zeroed
// accept-failure count and a restart counter in place of a real restart.
class SecureSocketPeer : public TlsTest {
protected:
    // Builds the s_client command for the loopback port with SNI localhost; each test's own
    // options are appended after the common ones.
    std::vector<std::string> Client(int port, std::vector<std::string> extra) {
        std::vector<std::string> args{"openssl",     "s_client",
                                      "-connect",    "127.0.0.1:" + std::to_string(port),
                                      "-servername", "localhost"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
};

TEST_F(SecureSocketPeer, Tls12ClientVerifiesOurCertificateAndTalks) {
    // -2 means the worker has not yet done its last Read; the test expects 0 there once the client
    // has ended the session.
    std::atomic<int> closedRead{-2};
    TlsServer server(pki.server, [&](SecureSocket& c) {
        std::string got;
        char buf[64];
        // Reads until "ping" has arrived, however it is split across reads; on an error or end (n
        // <= 0) the worker returns without answering.
        while (got.find("ping") == std::string::npos) {
            int n = c.Read(buf, sizeof buf);
            if (n <= 0) return;
            got.append(buf, static_cast<std::size_t>(n));
        }
        c.Write("pong\n", 5);
        closedRead = c.Read(buf, sizeof buf);  // the client ends the connection
    });
    // -verify_return_error makes s_client abort when our chain does not verify against caFile or
    // the name localhost does not match; -brief prints the CONNECTION ESTABLISHED, protocol and
    // Verification lines checked below.
    Child client(Client(server.Port(), {"-tls1_2", "-CAfile", pki.caFile, "-verify_return_error",
                                        "-verify_hostname", "localhost", "-brief"}),
                 "", dir.path());
    ASSERT_TRUE(client.Started());
    ASSERT_TRUE(client.WaitFor("CONNECTION ESTABLISHED")) << client.Output();
    client.Send("ping\n");
    EXPECT_TRUE(client.WaitFor("pong")) << client.Output();
    // Closing s_client's input ends its session, which the worker's last Read sees as the end of
    // the connection.
    client.CloseInput();
    EXPECT_EQ(client.Wait(), 0) << client.Output();
    EXPECT_NE(client.Output().find("TLSv1.2"), std::string::npos) << client.Output();
    EXPECT_NE(client.Output().find("Verification: OK"), std::string::npos) << client.Output();
    EXPECT_EQ(server.Results(1), std::vector<bool>{true});
    // The worker runs apart from the client's exit, so this waits up to 500 × 10 ms = 5 s for its
    // last Read to be stored.
    for (int i = 0; i < 500 && closedRead == -2; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(closedRead.load(), 0);
    EXPECT_EQ(SecureSocket::sslAcceptFailures.load(), 0);
}

TEST_F(SecureSocketPeer, BuildCertificateSatisfiesAStrictClient) {
    KeyPair build;
    std::string ca;
    ASSERT_TRUE(BuildKeyMaterial(ca, build.certPem, build.keyPem)) << "no generated key material";
    TlsServer server(build, [](SecureSocket& c) {
        c.Write("hi\n", 3);
        char buf[16];
        c.Read(buf, sizeof buf);
    });
    // The certificate is checked once by DNS name, with SNI and -verify_hostname, and once by IP
    // address with -verify_ip and no SNI.
    for (const char* name : {"localhost", "127.0.0.1"}) {
        std::vector<std::string> args{
            "openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.Port()),
            "-tls1_2", "-CAfile",  ca,         "-verify_return_error",
            "-brief"};
        if (std::string(name) == "localhost") {
            args.insert(args.end(), {"-servername", "localhost", "-verify_hostname", "localhost"});
        } else {
            args.insert(args.end(), {"-verify_ip", "127.0.0.1"});
        }
        Child client(args, "", dir.path());
        ASSERT_TRUE(client.WaitFor("hi")) << client.Output();
        client.CloseInput();
        EXPECT_EQ(client.Wait(), 0) << client.Output();
        EXPECT_NE(client.Output().find("Verification: OK"), std::string::npos) << client.Output();
    }
}

struct RefusedCase {
    const char* name;
    std::vector<std::string> options;
};

class SecureSocketRefused : public SecureSocketPeer,
                            public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(SecureSocketRefused, IsRefusedAndCounted) {
    // Without work only the handshake outcome is recorded.
    TlsServer server(pki.server, nullptr);
    std::vector<std::string> options = GetParam().options;
    // "@ca" stands for options that need pki.otherCaFile, a path known only once the fixture
    // exists; a client trusting only that authority rejects our certificate.
    if (options.front() == "@ca")
        options = {"-tls1_2", "-CAfile", pki.otherCaFile, "-verify_return_error"};
    Child client(Client(server.Port(), options), "", dir.path());
    ASSERT_TRUE(client.Started());
    client.CloseInput();
    EXPECT_NE(client.Wait(), 0) << client.Output();
    EXPECT_EQ(server.Results(1), std::vector<bool>{false}) << client.Output();
    EXPECT_EQ(SecureSocket::sslAcceptFailures.load(), 1) << client.Output();
}

// SECLEVEL=0 lets s_client itself offer TLS 1.1 and 1.0; in every case the server is expected to
// refuse the handshake.
const RefusedCase kRefused[] = {
    {"Tls13Only", {"-tls1_3"}},
    {"Tls11Only", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}},
    {"Tls10Only", {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}},
    {"ClientRejectsOurAuthority", {"@ca"}},
};

INSTANTIATE_TEST_SUITE_P(Table, SecureSocketRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// Each client trusts only the other authority, so each handshake fails. Results(i) waits for the
// i-th outcome before restarts is read, which should go 0, 0, 1, 1.
TEST_F(SecureSocketPeer, ThirdRejectionRestartsOnce) {
    TlsServer server(pki.server, nullptr);
    for (int i = 1; i <= 4; ++i) {
        Child client(
            Client(server.Port(), {"-tls1_2", "-CAfile", pki.otherCaFile, "-verify_return_error"}),
            "", dir.path());
        client.CloseInput();
        client.Wait();
        server.Results(static_cast<std::size_t>(i));
        EXPECT_EQ(restarts.load(), i >= 3 ? 1 : 0) << "after " << i;
    }
}

TEST_F(SecureSocketPeer, ClientThatGoesAwayIsNotCounted) {
    TlsServer server(pki.server, nullptr);
    // The client is killed before it can answer; its hello was sent.
    for (int i = 0; i < 3; ++i) {
        Child client(Client(server.Port(), {"-tls1_2", "-CAfile", pki.caFile}), "", dir.path());
        ASSERT_TRUE(client.WaitFor("CONNECTED")) << client.Output();
        client.Kill();
    }
    // Waits for all three handshakes to end; a peer that vanished mid-handshake must neither
    // trigger a restart nor add to sslAcceptFailures.
    server.Results(3);
    EXPECT_EQ(restarts.load(), 0);
    EXPECT_LE(SecureSocket::sslAcceptFailures.load(), 0);
}

}  // namespace
