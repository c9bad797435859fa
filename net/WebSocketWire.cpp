#include "net/WebSocket.h"

#include <cstring>

#include <openssl/bio.h>
#include <openssl/evp.h>

// The pure pieces of the wire format: the accept value of the handshake and the header of a frame
// the endpoint sends.

namespace {

const char GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The piece flags that reach the first header byte of a sent frame: the last piece carries FIN,
// the first the text opcode (a later piece is a continuation, opcode 0). The others stay off the
// wire.
struct WireBit {
    unsigned flag;
    unsigned wire;
};
constexpr WireBit WIRE_BITS[] = {{FRAME_FIN, FIN_BIT}, {FRAME_FIRST, OPCODE_TEXT}};

unsigned char FirstHeaderByte(unsigned flags) {
    unsigned byte = 0;
    for (const WireBit& bit : WIRE_BITS)
        if (flags & bit.flag) byte |= bit.wire;
    return static_cast<unsigned char>(byte);
}

}  // namespace

std::string& WebSocket::Base64(const std::string& input, std::string& output) {
    output.clear();
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        return output;
    }
    BIO* chain = BIO_push(b64, mem);
    if (!input.empty()) BIO_write(chain, input.data(), static_cast<int>(input.size()));
    (void)BIO_flush(chain);
    char* data = nullptr;
    long n = BIO_get_mem_data(mem, &data);
    if (n > 0 && data) output.assign(data, static_cast<std::size_t>(n));
    if (!output.empty() && output.back() == '\n') output.pop_back();
    BIO_free_all(chain);
    return output;
}

std::string& WebSocket::SHA1(const std::string& input, std::string& output) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    output.clear();
    if (EVP_Digest(input.data(), input.size(), digest, &n, EVP_sha1(), nullptr) == 1)
        output.assign(reinterpret_cast<char*>(digest), n);
    return output;
}

std::string WebSocket::AcceptValue(const std::string& key) {
    std::string digest, accept;
    SHA1(key + GUID, digest);
    return Base64(digest, accept);
}

uint64_t WebSocket::HostToNetwork64(uint64_t value) {
    uint64_t out = 0;
    for (int i = 0; i < 8; ++i) out = (out << 8) | ((value >> (8 * i)) & 0xFF);
    return out;
}

int WebSocket::EncodeFrameHeader(unsigned flags, uint64_t length, unsigned char out[10]) {
    out[0] = FirstHeaderByte(flags);
    if (length < 126) {
        out[1] = static_cast<unsigned char>(length);
        return 2;
    }
    if (length <= 0xFFFF) {
        out[1] = 126;
        out[2] = static_cast<unsigned char>(length >> 8);
        out[3] = static_cast<unsigned char>(length);
        return 4;
    }
    out[1] = 127;
    uint64_t be = HostToNetwork64(length);
    std::memcpy(out + 2, &be, 8);
    return 10;
}
