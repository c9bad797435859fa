// Reference echo server: Boost.Beast over Boost.Asio SSL, synchronous, one thread per
// connection (the same model as our endpoint), TLS 1.2 only, TCP_NODELAY on every connection.
//   ws_echo_beast CERT KEY   -> prints "READY <port>" and serves until killed
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>
#include <thread>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

static void Serve(tcp::socket socket, ssl::context& ctx) {
    try {
        socket.set_option(tcp::no_delay(true));
        websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), ctx);
        ws.next_layer().handshake(ssl::stream_base::server);
        ws.accept();
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            ws.read(buffer);
            ws.text(ws.got_text());
            ws.write(buffer.data());
        }
    } catch (const std::exception&) {
        // peer closed
    }
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CERT KEY\n", argv[0]);
        return 2;
    }
    ssl::context ctx(ssl::context::tlsv12_server);
    ctx.use_certificate_chain_file(argv[1]);
    ctx.use_private_key_file(argv[2], ssl::context::pem);
    net::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    std::printf("READY %d\n", acceptor.local_endpoint().port());
    std::fflush(stdout);
    for (;;) {
        tcp::socket socket(ioc);
        acceptor.accept(socket);
        std::thread(Serve, std::move(socket), std::ref(ctx)).detach();
    }
}
