// The HTTP client against real peers: openssl s_server as the HTTPS origin and tinyproxy as the
// proxy, each started here on 127.0.0.1 with its own files in a temp folder.
#include <gtest/gtest.h>

#include "net/HttpClient.h"
#include "net/OpenSSL.h"
#include "platform/net/socket.h"
#include "tests/net/TlsTestSupport.h"

using namespace tlstest;
using namespace std::chrono_literals;

namespace {

// The content of the served file; each successful test compares the whole body against it byte for
// byte.
const std::string kBody = "server.version=3.1\r\napplication.version=3.1.1.5\r\n";

// Collects the body by reading until `Read` returns 0 or less, so the end of the stream and an
// error both stop the loop; a failed read can therefore only give a short body, which the
// comparisons with `kBody` catch.
std::string ReadAll(HttpClient& c) {
    std::string body;
    char buf[4096];
    for (;;) {
        int n = c.Read(buf, sizeof buf);
        if (n <= 0) break;
        body.append(buf, static_cast<std::size_t>(n));
    }
    return body;
}

// openssl s_server serving the files of a folder with HTTP/1.0 answers.
class HttpsOrigin {
public:
    // Writes `server.conf` under `www`, starts `s_server` in that folder with `-WWW` on port 0,
    // then waits for its accept line and parses the chosen port from the output. Extra arguments
    // are appended after the base ones, so they can add a second certificate.
    HttpsOrigin(const TempDir& dir, const KeyPair& kp, std::vector<std::string> extra = {}) {
        std::filesystem::create_directories(dir / "www");
        WriteFile(dir / "www/server.conf", kBody);
        std::vector<std::string> args{"openssl",   "s_server", "-accept",  "127.0.0.1:0", "-cert",
                                      kp.certFile, "-key",     kp.keyFile, "-WWW"};
        args.insert(args.end(), extra.begin(), extra.end());
        child_ = std::make_unique<Child>(args, dir / "www", dir.path());
        child_->WaitForAfter("ACCEPT 127.0.0.1:", "\n");
        // A port of 0 here means the output held no usable accept line; the tests check this with
        // `ASSERT_NE` and print the output.
        port_ = AcceptedPort(child_->Output());
    }
    int Port() const { return port_; }
    std::string Url(const std::string& host) const {
        return "https://" + host + ":" + std::to_string(port_) + "/server.conf";
    }
    const std::string& Output() const { return child_->Output(); }

private:
    std::unique_ptr<Child> child_;
    int port_ = 0;
};

// Builds `trust` from the test authority's file as a member, so it lives for the whole of each
// test.
class HttpClientPeer : public TlsTest {
protected:
    TrustFile trust{pki.caFile};
};

// A host name and an IP literal must both get status 200 from the same origin and read back the
// full body.
TEST_F(HttpClientPeer, HttpsGetFromOpensslServer) {
    HttpsOrigin origin(dir, pki.server);
    ASSERT_NE(origin.Port(), 0) << origin.Output();
    for (const char* host : {"localhost", "127.0.0.1"}) {
        HttpClient c("HTTP/1.0");
        EXPECT_EQ(c.Request(origin.Url(host).c_str(), "GET", nullptr, -1), 200) << host;
        EXPECT_EQ(ReadAll(c), kBody) << host;
    }
}

// `pair` is a pointer to a member of `Pki`, so each row picks which key pair the origin presents.
struct BadCertCase {
    const char* name;
    KeyPair Pki::*pair;
};

class HttpClientPeerBadCert : public HttpClientPeer,
                              public ::testing::WithParamInterface<BadCertCase> {};

// For every bad certificate, `Request` returns -1 instead of a status.
TEST_P(HttpClientPeerBadCert, RequestFails) {
    HttpsOrigin origin(dir, pki.*GetParam().pair);
    ASSERT_NE(origin.Port(), 0) << origin.Output();
    HttpClient c("HTTP/1.0");
    EXPECT_EQ(c.Request(origin.Url("localhost").c_str(), "GET", nullptr, -1), -1);
}

const BadCertCase kBadCerts[] = {
    {"WrongName", &Pki::wrongName},
    {"Expired", &Pki::expired},
    {"UntrustedAuthority", &Pki::untrusted},
};

// Each row's `name` becomes the test name, so a failure reports the case.
INSTANTIATE_TEST_SUITE_P(Table, HttpClientPeerBadCert, ::testing::ValuesIn(kBadCerts),
                         [](const auto& info) { return std::string(info.param.name); });

// With `-servername`, `s_server` answers with `-cert2`/`-key2` only to clients that send that
// name, so a 200 here shows that the client sends "localhost" as its server name.
TEST_F(HttpClientPeer, ServerNameSelectsTheRightCertificate) {
    // The default certificate is for another name; only a client that names "localhost" gets the
    // good one.
    HttpsOrigin origin(
        dir, pki.wrongName,
        {"-servername", "localhost", "-cert2", pki.server.certFile, "-key2", pki.server.keyFile});
    ASSERT_NE(origin.Port(), 0) << origin.Output();
    HttpClient c("HTTP/1.0");
    EXPECT_EQ(c.Request(origin.Url("localhost").c_str(), "GET", nullptr, -1), 200);
    EXPECT_EQ(ReadAll(c), kBody);
}

// The client reaches the HTTPS origin through the proxy's CONNECT tunnel; the proxy log must show
// a CONNECT to the origin's host and port.
TEST_F(HttpClientPeer, HttpsThroughTinyproxyTunnel) {
    HttpsOrigin origin(dir, pki.server);
    Tinyproxy proxy(dir);
    ASSERT_TRUE(proxy.Ready());
    HttpClient c("HTTP/1.0");
    c.SetProxy(proxy.Text().c_str());
    EXPECT_EQ(c.Request(origin.Url("localhost").c_str(), "GET", nullptr, -1), 200);
    EXPECT_EQ(ReadAll(c), kBody);
    EXPECT_TRUE(proxy.Logged("CONNECT localhost:" + std::to_string(origin.Port()))) << proxy.Log();

    // A tunnel whose far end has a certificate for another name fails after the CONNECT.
    HttpsOrigin wrong(dir, pki.wrongName);
    // The second origin shares the folder with the first, and its failure comes from certificate
    // checking after the tunnel is open, so `Request` gives -1.
    HttpClient w("HTTP/1.0");
    w.SetProxy(proxy.Text().c_str());
    EXPECT_EQ(w.Request(wrong.Url("localhost").c_str(), "GET", nullptr, -1), -1);
}

// The scripted origin reads up to the blank line that ends the request head and answers with a
// fixed HTTP/1.0 reply.
TEST_F(HttpClientPeer, PlainHttpThroughTinyproxy) {
    ScriptServer origin([](int fd, std::string& got) {
        ScriptServer::ReadUntil(fd, got, "\r\n\r\n");
        ScriptServer::SendAll(fd, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + kBody);
    });
    Tinyproxy proxy(dir);
    ASSERT_TRUE(proxy.Ready());
    HttpClient c("HTTP/1.0");
    c.SetProxy(proxy.Text().c_str());
    std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/server.conf";
    EXPECT_EQ(c.Request(url.c_str(), "GET", nullptr, -1), 200);
    EXPECT_EQ(ReadAll(c), kBody);
    // One connection shows that the proxy forwarded the request once.
    EXPECT_EQ(origin.Connections(), 1);
    // The origin must receive the request line in path form, "GET /server.conf", with any HTTP/1.x
    // version.
    EXPECT_NE(origin.Received().find("GET /server.conf HTTP/1."), std::string::npos)
        << origin.Received();
}

}  // namespace
