/*
 * Tests for a client that speaks HTTP-style text over plain TCP or TLS: it writes a request head
 * whose fields go out in name order, reads a response head of at most 4096 bytes, and then serves
 * the body through Read. Most tests start a ScriptServer whose script reads the request head and
 * answers with chosen bytes. They then compare the status, the parsed fields, the body and the
 * exact bytes the server received. Without Request, a test calls Open, WriteRequest and
 * ReadResponse in that order. Other tests cover URL parsing, proxies, one deadline, a cut from
 * another thread, and certificate checks over TLS.
 */
#include "net/HttpClient.h"

#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <future>

#include "net/ConnectionCut.h"
#include "net/OpenSSL.h"
#include "net/SecureSocket.h"
#include "platform/net/socket.h"
#include "tests/net/TlsTestSupport.h"

using namespace tlstest;
using namespace std::chrono_literals;

namespace {

// A head with no Content-Length, so the body ends only when the server closes; tests append body
// text after it.
const std::string kOk = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// Reads the request head, answers with `reply`, then ends the connection.
ScriptServer::Script Answer(std::string reply) {
    // The reply is captured by value because the returned Script is kept and run after Answer's
    // own scope has ended.
    return [reply](int fd, std::string& got) {
        ScriptServer::ReadUntil(fd, got, "\r\n\r\n");
        ScriptServer::SendAll(fd, reply);
    };
}

// Reads in `chunk`-sized pieces until Read gives 0 for the end or a negative value for failure;
// both just stop, so the caller sees only the bytes gathered. With chunk 3 and "456789" left, this
// takes two reads of 3, then a 0.
std::string ReadAll(HttpClient& c, int chunk = 4096) {
    std::string body;
    std::vector<char> buf(static_cast<std::size_t>(chunk));
    for (;;) {
        int n = c.Read(buf.data(), chunk);
        if (n <= 0) break;
        body.append(buf.data(), static_cast<std::size_t>(n));
    }
    return body;
}

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::WSAStartup();
        OpenSSL::Initialize();
    }
    // An empty `rest` gives a URL with no path, which the client must turn into "/".
    static std::string Local(int port, const std::string& rest = "") {
        return "http://127.0.0.1:" + std::to_string(port) + rest;
    }
};

// The expected head lists Accept, Host and User-Agent in that order, although User-Agent was set
// first. Host comes from the URL's host without its port.
TEST_F(HttpClientTest, GetSendsFieldsInNameOrderAndReadsTheBody) {
    ScriptServer server(Answer(kOk + "hello"));
    HttpClient c("HTTP/1.0");
    c.request["User-Agent"] = "zavo";
    c.request["Accept"] = "*/*";
    EXPECT_EQ(c.Request(Local(server.Port(), "/path?q=1").c_str(), "GET", nullptr, -1), 200);
    EXPECT_EQ(c.response["Content-Type"], "text/plain");
    char buf[100];
    // Without a Content-Length, 5 bytes come and then 0 marks the server's close.
    EXPECT_EQ(c.Read(buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(c.Read(buf, sizeof buf), 0);
    EXPECT_EQ(
        server.Received(),
        "GET /path?q=1 HTTP/1.0\r\nAccept: */*\r\nHost: 127.0.0.1\r\nUser-Agent: zavo\r\n\r\n");
}

// The body bytes that arrived with the head are kept and served before the socket is read again: a
// read of 4 gives "0123", then reads of 3 give "456" and "789".
TEST_F(HttpClientTest, BodyBytesThatCameWithTheHeadAreServedFirst) {
    ScriptServer server(Answer(kOk + "0123456789"));
    HttpClient c("HTTP/1.0");
    ASSERT_EQ(c.Request(Local(server.Port(), "/").c_str(), "GET", nullptr, -1), 200);
    char buf[4];
    EXPECT_EQ(c.Read(buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(ReadAll(c, 3), "456789");
}

TEST_F(HttpClientTest, HeadSplitOverManyReads) {
    ScriptServer server([](int fd, std::string& got) {
        ScriptServer::ReadUntil(fd, got, "\r\n\r\n");
        // TCP_NODELAY with a 1 ms pause keeps the one-byte sends apart, so the client must put its
        // head together over many reads.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string reply = "HTTP/1.0 201 Created\r\nA: b\r\n\r\nbody";
        for (char ch : reply) {
            ScriptServer::SendAll(fd, std::string(1, ch));
            std::this_thread::sleep_for(1ms);
        }
    });
    HttpClient c("HTTP/1.0");
    EXPECT_EQ(c.Request(Local(server.Port()).c_str(), "GET", nullptr, -1), 201);
    EXPECT_EQ(c.response["A"], "b");
    EXPECT_EQ(ReadAll(c), "body");
}

TEST_F(HttpClientTest, HeadMustFitIn4096Bytes) {
    // A head of exactly 4096 bytes including its blank line fits; 4096 bytes without one do not.
    std::string start = "HTTP/1.0 200 OK\r\nX: ";
    // The prefix is 20 bytes, so 4072 'a's plus "\r\n\r\n" make exactly 4096.
    std::string fits = start + std::string(4096 - start.size() - 4, 'a') + "\r\n\r\n";
    ASSERT_EQ(fits.size(), 4096u);
    {
        ScriptServer server(Answer(fits + "tail"));
        HttpClient c("HTTP/1.0");
        EXPECT_EQ(c.Request(Local(server.Port()).c_str(), "GET", nullptr, -1), 200);
        EXPECT_EQ(ReadAll(c), "tail");
    }
    {
        // 5020 bytes with no blank line go past 4096: Request fails with WSAENOBUFS and releases
        // the socket.
        ScriptServer server(Answer(start + std::string(5000, 'a')));
        HttpClient c("HTTP/1.0");
        EXPECT_EQ(c.Request(Local(server.Port()).c_str(), "GET", nullptr, -1), -1);
        EXPECT_EQ(c.lastError.load(), platform::WSAENOBUFS);
        EXPECT_EQ(c.socket, nullptr);
    }
}

TEST_F(HttpClientTest, PeerClosingEndsHeadAndBody) {
    // Closed right after the head: the status, then the end of the body.
    {
        ScriptServer server(Answer(kOk));
        HttpClient c("HTTP/1.0");
        EXPECT_EQ(c.Request(Local(server.Port()).c_str(), "GET", nullptr, -1), 200);
        // The blank line arrived before the close, so the head counts as whole and the body is
        // empty.
        EXPECT_TRUE(c.HeadComplete());
        char buf[16];
        EXPECT_EQ(c.Read(buf, sizeof buf), 0);
    }
    // Closed before the blank line: what came is the head, and the head is not whole.
    {
        ScriptServer server(Answer("HTTP/1.0 503 Busy\r\nRetry-After: 5"));
        HttpClient c("HTTP/1.0");
        // Request still returns the status and the fields parsed so far when the peer closes
        // mid-head.
        EXPECT_EQ(c.Request(Local(server.Port()).c_str(), "GET", nullptr, -1), 503);
        EXPECT_EQ(c.response["Retry-After"], "5");
        EXPECT_FALSE(c.HeadComplete());
    }
    // A body shorter than its Content-Length: the close proves nothing, the read fails.
    {
        ScriptServer server(Answer("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nshort"));
        HttpClient c("HTTP/1.0");
        EXPECT_EQ(c.Request(Local(server.Port()).c_str(), "GET", nullptr, -1), 200);
        char buf[200];
        // The first Read returns -1 even though 5 body bytes arrived.
        EXPECT_EQ(c.Read(buf, sizeof buf), -1);
    }
}

// A server that trickles its head a byte at a time: the exchange's one deadline ends it however
// often a byte comes, and a cut from another thread ends it at once, as a failure.
TEST_F(HttpClientTest, OneDeadlineBoundsTheExchangeAndACutEndsItAtOnce) {
    std::promise<void> asked;
    auto release = std::make_shared<std::promise<void>>();
    auto done = release->get_future().share();
    // `asked` is signalled once the request head is read. `done` lets the test stop the trickle
    // early.
    ScriptServer server([&asked, done](int fd, std::string& got) {
        ScriptServer::ReadUntil(fd, got, "\r\n\r\n");
        // set_value throws future_error if the promise already holds a value, and the script may
        // run for more than one connection. The catch keeps that from ending the script.
        try {
            asked.set_value();
        } catch (const std::future_error&) {}
        // kOk is 45 bytes, sent one at a time with a 50 ms wait before each, so the whole head
        // needs about 2.25 s. That is far past the 300 ms deadline, although some byte comes every
        // 50 ms.
        for (char ch : kOk) {
            if (done.wait_for(50ms) == std::future_status::ready) return;
            // MSG_NOSIGNAL turns a send to a closed client into an error return instead of a
            // SIGPIPE that would end the test process.
            if (::send(fd, &ch, 1, MSG_NOSIGNAL) != 1) return;
        }
    });
    {
        HttpClient c("HTTP/1.0");
        // The deadline is an absolute steady-clock time in milliseconds, here 300 ms from now.
        c.SetDeadline(platform::SteadyNowMs() + 300);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.Request(Local(server.Port()).c_str(), "GET", nullptr, -1), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a byte every 50 ms";
    }
    // A fresh promise lets the second connection signal again.
    asked = std::promise<void>();
    ConnectionCut cut;
    HttpClient c("HTTP/1.0");
    c.SetCut(&cut);
    auto result = std::async(std::launch::async, [&] {
        return c.Request(Local(server.Port()).c_str(), "GET", nullptr, -1);
    });
    // Cutting only after the server has read the request makes the cut land while Request waits
    // for the head.
    asked.get_future().wait_for(10s);
    cut.Cut();
    ASSERT_EQ(result.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(result.get(), -1);
    // While the cut holds, a new Request fails without reaching the server.
    EXPECT_EQ(c.Request(Local(server.Port()).c_str(), "GET", nullptr, -1), -1)
        << "no new connection while the cut is in force";
    // Releasing makes the trickle loop return at its next wait, so the server can finish.
    release->set_value();
}

TEST_F(HttpClientTest, ResetInTheMiddleOfTheBodyFailsTheRead) {
    std::promise<void> headRead;
    auto go = headRead.get_future().share();
    ScriptServer server([go](int fd, std::string& got) {
        ScriptServer::ReadUntil(fd, got, "\r\n\r\n");
        ScriptServer::SendAll(fd, kOk + "partial");
        // The reset waits until the test has its status, so the head is complete before the
        // connection breaks.
        go.wait_for(10s);
        ScriptServer::Reset(fd);
    });
    HttpClient c("HTTP/1.0");
    ASSERT_EQ(c.Request(Local(server.Port()).c_str(), "GET", nullptr, -1), 200);
    headRead.set_value();
    char buf[65535];
    // Although "partial" was sent before the reset, the test expects this read to fail and the
    // socket to be released.
    EXPECT_EQ(c.Read(buf, sizeof buf), -1);
    EXPECT_EQ(c.socket, nullptr);
}

// The start line a server sends and the status ReadResponse should return; 0 where no number
// follows the version.
struct StatusCase {
    const char* startLine;
    int status;
};

TEST_F(HttpClientTest, SipRequestTextAndStatusLines) {
    const StatusCase cases[] = {{"SIP/2.0 200 OK", 200},
                                {"SIP/2.0 486 Busy Here", 486},
                                {"SIP/2.0", 0},
                                {"SIP/2.0 abc", 0},
                                {"", 0}};
    // The fields after the start line are parsed even in the cases whose status is 0.
    for (const auto& sc : cases) {
        ScriptServer server(
            Answer(std::string(sc.startLine) + "\r\nCia: 42\r\nDis: 10.0.0.1 5000\r\n\r\n"));
        HttpClient c("SIP/2.0");
        ASSERT_TRUE(c.Open("127.0.0.1", server.Port(), false));
        // Clearing the defaults leaves only the three fields set here. The expected text has no
        // Host line, so WriteRequest adds none itself.
        c.request.values.clear();
        c.request["Via"] = "SIP/2.0/TCP 127.0.0.1";
        c.request["To"] = "<sip:hall@venue>";
        c.request["From"] = "<sip:user@venue>";
        ASSERT_TRUE(c.WriteRequest("INVITE", "sip:127.0.0.1"));
        EXPECT_EQ(c.ReadResponse(), sc.status) << sc.startLine;
        EXPECT_EQ(c.response["Cia"], "42");
        EXPECT_EQ(c.response["Dis"], "10.0.0.1 5000");
        const sockaddr_in& local = c.socket->GetAddress();
        EXPECT_EQ(ntohl(local.sin_addr.s_addr), INADDR_LOOPBACK);
        c.Close();
        EXPECT_EQ(
            server.Received(),
            "INVITE sip:127.0.0.1 SIP/2.0\r\nFrom: <sip:user@venue>\r\nTo: <sip:hall@venue>\r\n"
            "Via: SIP/2.0/TCP 127.0.0.1\r\n\r\n");
    }
}

TEST_F(HttpClientTest, RequestLineWithoutTargetOrVersion) {
    ScriptServer server(Answer(kOk));
    // With an empty version and a null target, the request line is the method alone.
    HttpClient c("");
    ASSERT_TRUE(c.Open("127.0.0.1", server.Port(), false));
    ASSERT_TRUE(c.WriteRequest("PING", nullptr));
    EXPECT_EQ(c.ReadResponse(), 200);
    c.Close();
    EXPECT_EQ(server.Received(), "PING\r\n\r\n");
}

struct UrlCase {
    const char* name;
    std::string url;  // "PORT" stands for the server's port
    bool connects;
    std::string requestHead;
};

class HttpClientUrl : public HttpClientTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(HttpClientUrl, ParsesHostPortAndPath) {
    const UrlCase& uc = GetParam();
    ScriptServer server(Answer(kOk));
    std::string url = uc.url;
    std::size_t p = url.find("PORT");
    // Only the first "PORT" is replaced; cases without it keep their fixed port text.
    if (p != std::string::npos) url.replace(p, 4, std::to_string(server.Port()));
    HttpClient c("HTTP/1.0");
    int status = c.Request(url.c_str(), "GET", nullptr, -1);
    EXPECT_EQ(status, uc.connects ? 200 : -1);
    c.Close();
    // Refused URLs must fail before any connection is made, so the server counts none and receives
    // nothing.
    EXPECT_EQ(server.Connections(), uc.connects ? 1 : 0);
    EXPECT_EQ(server.Received(), uc.requestHead);
}

// The userinfo is dropped, and the port digits stop at the first non-digit, so "x" is discarded.
// The scheme must be lower-case "http". Port 99999 and an empty port are refused, and so is a
// target with a line break or a space.
const UrlCase kUrlCases[] = {
    {"UserInfoAndPort", "http://user:pw@127.0.0.1:PORT/file.conf", true,
     "GET /file.conf HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"},
    {"NoPathSendsSlash", "http://127.0.0.1:PORT", true,
     "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"},
    {"ColonAndAtInPathOnly", "http://127.0.0.1:PORT/a:b@c?d=e:f", true,
     "GET /a:b@c?d=e:f HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"},
    {"PortDigitsEndAtNonDigit", "http://127.0.0.1:PORTx/p", true,
     "GET /p HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"},
    {"CapitalSchemeRefused", "HTTP://127.0.0.1:PORT/", false, ""},
    {"OtherSchemeRefused", "ftp://127.0.0.1:PORT/", false, ""},
    {"PortTooLarge", "http://127.0.0.1:99999/", false, ""},
    {"PortZero", "http://127.0.0.1:/", false, ""},
    {"LineBreakInUrl", "http://127.0.0.1:PORT/a\r\nX-Injected: 1", false, ""},
    {"SpaceInTarget", "http://127.0.0.1:PORT/a HTTP/1.1", false, ""},
};

INSTANTIATE_TEST_SUITE_P(Table, HttpClientUrl, ::testing::ValuesIn(kUrlCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, SchemeErrorIsLogged) {
    LogCapture log;
    HttpClient c("HTTP/1.0");
    EXPECT_EQ(c.Request("Https://example.invalid/", "GET", nullptr, -1), -1);
    // Only that log text followed by the rejected URL is checked for. "Https" differs from the
    // accepted scheme only in case.
    EXPECT_NE(log.Text().find("不明なスキーマ:Https://example.invalid/"), std::string::npos);
}

TEST_F(HttpClientTest, FieldWithLineBreakSendsNothing) {
    ScriptServer server(Answer(kOk));
    // Each line-break form in a value fails Request. It also fails WriteRequest on a connection
    // opened for the purpose, which WriteRequest then closes.
    for (const char* bad : {"a\r\nX-Injected: 1", "a\nb", "a\rb"}) {
        HttpClient c("SIP/2.0");
        c.request["From"] = bad;
        EXPECT_EQ(c.Request(Local(server.Port()).c_str(), "GET", nullptr, -1), -1);
        // The lower operations refuse as well, and close the connection.
        ASSERT_TRUE(c.Open("127.0.0.1", server.Port(), false));
        EXPECT_FALSE(c.WriteRequest("INVITE", "sip:x"));
        EXPECT_EQ(c.socket, nullptr);
    }
    HttpClient c("HTTP/1.0");
    std::string withNul("a\0b", 3);
    // The value is stored through `values` with an explicit length, so the NUL byte stays inside
    // it.
    c.request.values["X"] = withNul;
    EXPECT_EQ(c.Request(Local(server.Port()).c_str(), "GET", nullptr, -1), -1);
    HttpClient m("HTTP/1.0");
    ASSERT_TRUE(m.Open("127.0.0.1", server.Port(), false));
    EXPECT_FALSE(m.WriteRequest("GET /x", "/"));
    // Several connections were opened, yet not one byte of any refused request reached the server.
    EXPECT_EQ(server.Received(), "");
}

// BuildRequest is static: on success it fills `text` with the head, and on refusal it names the
// offending part in `bad`. An empty value is allowed, and fields come out in name order ("A"
// before "Host"). A space in the method or target, a colon, line break or NUL in a name, and a CR
// in a value are refused.
TEST_F(HttpClientTest, BuildRequestTable) {
    struct Case {
        const char* method;
        const char* target;
        const char* version;
        std::map<std::string, std::string> fields;
        bool ok;
        std::string text;
    } cases[] = {
        {"GET", "/", "HTTP/1.0", {{"Host", "h"}}, true, "GET / HTTP/1.0\r\nHost: h\r\n\r\n"},
        {"CONNECT",
         "h:443",
         "HTTP/1.0",
         {{"Host", "h"}, {"A", ""}},
         true,
         "CONNECT h:443 HTTP/1.0\r\nA: \r\nHost: h\r\n\r\n"},
        {"PING", nullptr, "", {}, true, "PING\r\n\r\n"},
        {"", "/", "HTTP/1.0", {}, false, ""},
        {"GE T", "/", "HTTP/1.0", {}, false, ""},
        {"GET", "/a b", "HTTP/1.0", {}, false, ""},
        {"GET", "/", "HTTP/1.0", {{"Bad: name", "v"}}, false, ""},
        {"GET", "/", "HTTP/1.0", {{"Bad\nname", "v"}}, false, ""},
        {"GET", "/", "HTTP/1.0", {{"V", "x\ry"}}, false, ""},
        {"GET", "/", "HTTP/1.0", {{std::string("Na\0me", 5), "v"}}, false, ""},
    };
    for (auto& tc : cases) {
        HttpHeader h;
        h.values = tc.fields;
        std::string text, bad;
        EXPECT_EQ(HttpClient::BuildRequest(tc.method, tc.target, tc.version, h, text, bad), tc.ok)
            << tc.method;
        if (tc.ok)
            EXPECT_EQ(text, tc.text);
        else
            EXPECT_FALSE(bad.empty());
    }
}

TEST_F(HttpClientTest, EmptyBodyWriteFailsAndCloses) {
    ScriptServer server(Answer(kOk));
    HttpClient c("HTTP/1.0");
    ASSERT_TRUE(c.Open("127.0.0.1", server.Port(), false));
    // A write of zero bytes counts as failure and closes the connection, so the WriteRequest that
    // follows has nothing to write to.
    EXPECT_EQ(c.Write("", 0), -1);
    EXPECT_EQ(c.socket, nullptr);
    EXPECT_FALSE(c.WriteRequest("GET", "/"));
}

TEST_F(HttpClientTest, BodyIsSentAfterTheHead) {
    ScriptServer server([](int fd, std::string& got) {
        // The script waits for "payload" itself, so it answers only after the body follows the
        // head.
        ScriptServer::ReadUntil(fd, got, "payload");
        ScriptServer::SendAll(fd, kOk);
    });
    HttpClient c("HTTP/1.0");
    // The client sends the Content-Length that the test sets.
    c.request["Content-Length"] = "7";
    EXPECT_EQ(c.Request(Local(server.Port(), "/up").c_str(), "POST", "payload", -1), 200);
    EXPECT_EQ(server.Received(),
              "POST /up HTTP/1.0\r\nContent-Length: 7\r\nHost: 127.0.0.1\r\n\r\npayload");
}

TEST_F(HttpClientTest, WithoutConnectionEverythingFails) {
    HttpClient c("HTTP/1.0");
    char buf[4];
    // No Open was called, so each operation fails.
    EXPECT_FALSE(c.WriteRequest("GET", "/"));
    EXPECT_EQ(c.Write("x", 1), -1);
    EXPECT_EQ(c.ReadResponse(), -1);
    EXPECT_EQ(c.Read(buf, 4), -1);
}

TEST_F(HttpClientTest, FailedConnectKeepsTheErrorAndTheClosedSocket) {
    // RefusingPort gives a port where connection attempts are refused; the test requires it to be
    // non-zero.
    RefusingPort port;
    ASSERT_NE(port.Port(), 0);
    HttpClient c("HTTP/1.0");
    EXPECT_EQ(c.Request(Local(port.Port()).c_str(), "GET", nullptr, -1), -1);
    EXPECT_EQ(c.lastError.load(), platform::WSAECONNREFUSED);
    // The socket object survives with handle 0, so the refusal stays inspectable until Close
    // releases it.
    ASSERT_NE(c.socket, nullptr);
    EXPECT_EQ(c.socket->GetHandle(), 0u);
    c.Close();
    EXPECT_EQ(c.socket, nullptr);
}

TEST_F(HttpClientTest, SilentServerRunsIntoTheReadLimit) {
    std::promise<void> release;
    auto done = release.get_future().share();
    ScriptServer server([done](int fd, std::string& got) {
        ScriptServer::ReadUntil(fd, got, "\r\n\r\n");
        done.wait_for(20s);
    });
    // With the limits given to the constructor, Request fails against a server that reads the
    // request and never answers.
    HttpClient c("HTTP/1.0", Socket::Limits{2000, 300});
    EXPECT_EQ(c.Request(Local(server.Port()).c_str(), "GET", nullptr, -1), -1);
    release.set_value();
}

struct ProxyCase {
    const char* name;
    const char* proxy;
    std::string host;
    int port;
    bool valid;
};

TEST(HttpClientProxy, SetProxyTable) {
    // Each case first sets "other:1", so the table also shows what replaces it. With no port
    // given, the port is 8080; "host:" gives port 0; null clears the proxy. SetProxy returns true
    // in every case.
    const ProxyCase cases[] = {
        {"HostAndPort", "proxy.example:3128", "proxy.example", 3128, true},
        {"HostOnly", "proxy.example", "proxy.example", 8080, true},
        {"EmptyPort", "proxy.example:", "proxy.example", 0, true},
        {"Null", nullptr, "", 0, true},
    };
    for (const auto& pc : cases) {
        HttpClient c("HTTP/1.0");
        c.SetProxy("other:1");
        EXPECT_TRUE(c.SetProxy(pc.proxy));
        EXPECT_EQ(c.proxyHost, pc.host) << pc.name;
        EXPECT_EQ(c.proxyPort, pc.port) << pc.name;
    }
}

// Through a proxy, the request line carries the whole URL, with "/" added when there is no path.
// Host carries the name without its port.
TEST_F(HttpClientTest, PlainRequestThroughProxyUsesTheWholeAddress) {
    ScriptServer proxy(Answer(kOk + "via proxy"));
    struct {
        std::string url;
        std::string line;
    } cases[] = {
        {"http://config.example.invalid:8081/server.conf?x=1",
         "GET http://config.example.invalid:8081/server.conf?x=1 HTTP/1.0\r\n"},
        {"http://config.example.invalid/server.conf",
         "GET http://config.example.invalid/server.conf HTTP/1.0\r\n"},
        {"http://config.example.invalid", "GET http://config.example.invalid/ HTTP/1.0\r\n"},
    };
    std::string expected;
    for (const auto& pc : cases) {
        HttpClient c("HTTP/1.0");
        c.SetProxy(("127.0.0.1:" + std::to_string(proxy.Port())).c_str());
        EXPECT_EQ(c.Request(pc.url.c_str(), "GET", nullptr, -1), 200);
        EXPECT_EQ(ReadAll(c), "via proxy");
        expected += pc.line + "Host: config.example.invalid\r\n\r\n";
    }
    EXPECT_EQ(proxy.Received(), expected);
}

// For https, the proxy first receives CONNECT host:port with the same fields. The 403 answer fails
// Request before anything else is sent.
TEST_F(HttpClientTest, TlsThroughProxyStartsWithConnectAndNeeds200) {
    ScriptServer proxy(Answer("HTTP/1.0 403 Forbidden\r\n\r\n"));
    HttpClient c("HTTP/1.0");
    c.SetProxy(("127.0.0.1:" + std::to_string(proxy.Port())).c_str());
    c.request["User-Agent"] = "zavo";
    EXPECT_EQ(c.Request("https://config.example.invalid:8443/server.conf", "GET", nullptr, -1), -1);
    EXPECT_EQ(proxy.Received(),
              "CONNECT config.example.invalid:8443 HTTP/1.0\r\nHost: "
              "config.example.invalid\r\nUser-Agent: zavo\r\n\r\n");
}

TEST_F(HttpClientTest, ProxyTextEndingInColonGoesDirect) {
    ScriptServer server(Answer(kOk));
    HttpClient c("HTTP/1.0");
    c.SetProxy("127.0.0.1:");
    EXPECT_EQ(c.Request(Local(server.Port(), "/d").c_str(), "GET", nullptr, -1), 200);
    EXPECT_EQ(server.Received(), "GET /d HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST_F(HttpClientTest, HttpsToLocalTlsServer) {
    TempDir dir;
    Pki pki(dir);
    // The test CA file is trusted, so the server's certificate checks out for "localhost".
    TrustFile trust(pki.caFile);
    TlsServer server(pki.server, [](SecureSocket& conn) {
        std::string got;
        char buf[512];
        while (got.find("\r\n\r\n") == std::string::npos) {
            int n = conn.Read(buf, sizeof buf);
            if (n <= 0) return;
            got.append(buf, static_cast<std::size_t>(n));
        }
        std::string reply = "HTTP/1.0 200 OK\r\n\r\n" + std::string(10000, 'z');
        conn.Write(reply.data(), static_cast<int>(reply.size()));
    });
    HttpClient c("HTTP/1.0");
    std::string url = "https://localhost:" + std::to_string(server.Port()) + "/server.conf";
    EXPECT_EQ(c.Request(url.c_str(), "GET", nullptr, -1), 200);
    // 10000 bytes need more than one 4096-byte read in ReadAll.
    EXPECT_EQ(ReadAll(c), std::string(10000, 'z'));

    // The same server under a name its certificate does not carry.
    HttpClient wrong("HTTP/1.0");
    url = "https://127.0.0.2:" + std::to_string(server.Port()) + "/server.conf";
    // Request returns -1 there instead of a status.
    EXPECT_EQ(wrong.Request(url.c_str(), "GET", nullptr, -1), -1);
}

}  // namespace

// Over TLS a missing close notice is accepted, so only the Content-Length tells a cut connection
// from a whole body.
class HttpClientTls : public TlsTest {
protected:
    // Trusting the fixture's CA lets the client accept the server's certificate.
    TrustFile trust{pki.caFile};
};

TEST_F(HttpClientTls, SecureBodyShorterThanItsLengthIsAFailedRead) {
    struct Row {
        const char* name;
        std::string answer;
        int result;  // of the first Read of 4096 bytes
    } rows[] = {
        {"cut short", "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", -1},
        {"whole", "HTTP/1.0 200 OK\r\ncontent-length: 10\r\n\r\n0123456789", 10},
        {"no length", "HTTP/1.0 200 OK\r\n\r\n0123456789", 10},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TlsServer server(pki.server, [&](SecureSocket& c) {
            char head[4096];
            std::string got;
            while (got.find("\r\n\r\n") == std::string::npos) {
                int n = c.Read(head, sizeof head);
                if (n <= 0) return;
                got.append(head, static_cast<std::size_t>(n));
            }
            c.Write(row.answer.data(), static_cast<int>(row.answer.size()));
            // The connection ends without a close notice.
            platform::closesocket(c.Detach());
        });
        HttpClient client("HTTP/1.0");
        std::string url = "https://localhost:" + std::to_string(server.Port()) + "/x";
        ASSERT_EQ(client.Request(url.c_str(), "GET", nullptr, -1), 200);
        char buf[4096];
        EXPECT_EQ(client.Read(buf, sizeof buf), row.result);
        if (row.result < 0) {
            // A body cut short is reported as WSAECONNRESET.
            EXPECT_EQ(client.lastError, platform::WSAECONNRESET);
        }
    }
}
