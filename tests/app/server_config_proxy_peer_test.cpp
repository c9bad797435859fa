// The server configuration fetched through a real proxy (tinyproxy) named by the proxy choice 2.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ProgramFixture.h"
#include "app/ZAVO3.h"
#include "fakes/ConfigServer.h"
#include "tests/net/TlsTestSupport.h"

namespace {

using zavo_test::ConfigServer;

// Runs the same fetch twice, over plain HTTP and then over HTTPS, and checks both the value that
// was fetched and the proxy's log. A plain request reaches the proxy as a GET with the full
// address, while an HTTPS one opens a CONNECT tunnel to the origin's port.
TEST(ServerConfigProxy, TheFetchGoesThroughTheConfiguredProxyPlainAndTunnelled) {
    testenv::Session session;
    session.Enter();
    ::setenv("SSL_CERT_FILE", ConfigServer::AuthorityFile().c_str(), 1);
    zavo_test::TempDir dir;
    tlstest::Tinyproxy proxy(dir);
    ASSERT_TRUE(proxy.Ready());
    ZAVO3 app;  // the proxy choice of its configuration
    // Proxy choice 2 sends the fetch to the server named by network.proxy.server.
    app.config.LoadFromText("network.proxy.use: 2\nnetwork.proxy.server: " + proxy.Text() + "\n");

    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        ConfigServer origin(tls);
        origin.Script("/c", {ConfigServer::Ok("H.sip.hostname: sip.example\n")});
        ServerConfig config;
        config.Add(origin.Url("/c", "localhost").c_str());
        config.Start(app, 0, 3600000, 3600000);
        ASSERT_TRUE(origin.WaitForRequests(1));
        // A request that has reached the origin does not mean the turn is done, so this waits up
        // to 30 s for a finished turn before stopping and reading.
        ASSERT_TRUE(testenv::WaitUntil([&] { return config.TurnsForTest() >= 1; }, 30000));
        config.Stop();
        EXPECT_EQ(config.GetString("H.sip.hostname"), "sip.example");
        const std::string seen = tls ? "CONNECT localhost:" + std::to_string(origin.Port())
                                     : "GET http://localhost:" + std::to_string(origin.Port());
        EXPECT_TRUE(proxy.Logged(seen)) << proxy.Log();
    }
    ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
