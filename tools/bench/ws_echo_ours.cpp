// Echo server on our WebSocket endpoint (TLS Listen): every text message is sent back whole as
// one final text frame from the connection thread.
//   ws_echo_ours CERT KEY   -> prints "READY <port>" and serves until SIGTERM or SIGINT
#include <openssl/pem.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "net/WebSocket.h"
#include "platform/net/socket.h"
#include "tools/bench/ws_echo_session.h"

namespace {

std::string Slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s CERT KEY\n", argv[0]);
        return 2;
    }
    // Only the main thread takes the stop signals.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    platform::WSAStartup();
    std::string crt = Slurp(argv[1]), key = Slurp(argv[2]);
    BIO* b = BIO_new_mem_buf(crt.data(), static_cast<int>(crt.size()));
    X509* certificate = PEM_read_bio_X509_AUX(b, nullptr, nullptr, nullptr);
    BIO_free_all(b);
    b = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
    EVP_PKEY* privateKey = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free_all(b);
    if (!certificate || !privateKey) {
        std::fprintf(stderr, "cannot read the certificate or the key\n");
        return 1;
    }
    EchoSession session;
    {
        WebSocket server;
        if (!server.Listen(certificate, privateKey, 0, "127.0.0.1", 64, 2048)) {
            std::fprintf(stderr, "listen failed: %d\n", server.lastError.load());
            return 1;
        }
        server.AddSession(&session);
        std::printf("READY %d\n", server.ListeningPort());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stop, &sig);
        server.Close();
    }
    X509_free(certificate);
    EVP_PKEY_free(privateKey);
    return 0;
}
