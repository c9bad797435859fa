#pragma once
// Test doubles for the WebSocket endpoint: a session that records what the server tells it and
// answers as configured, and a socket that replays a script and captures what is written.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/Socket.h"
#include "net/WebSocket.h"
#include "net/WebSocketSession.h"

class RecordingSession : public WebSocketSession {
public:
    // Admission: the path must start with `path`; protocol null is admitted when
    // `admitNoProtocol`, a token when it is in `protocols`.
    std::string path = "/zavo3";
    bool admitNoProtocol = true;
    std::set<std::string> protocols = {"x-korvel-handshake"};
    // Plain requests: target -> raw answer written by the session.
    std::map<std::string, std::string> answers;
    // Text: ECHO answers every piece with the same text; REPLY as described in OnTextMessage.
    enum { NONE, ECHO, REPLY } mode = NONE;
    std::string name = "s";

    bool OnConnect(WebSocket* c, const char* p, const char* protocol) override {
        std::lock_guard<std::mutex> lock(m);
        const char* origin = c->RequestField("Origin");
        calls.push_back(name + " connect " + (p ? p : "(null)") + " " +
                        (protocol ? "[" + std::string(protocol) + "]" : "(null)"));
        origins.push_back(origin ? origin : "(none)");
        bool pathOk = p && std::strncmp(p, path.c_str(), path.size()) == 0;
        bool ok = pathOk && (protocol ? protocols.count(protocol) > 0 : admitNoProtocol);
        if (ok) ++admitted;
        return ok;
    }
    void OnClose(WebSocket* c) override {
        std::lock_guard<std::mutex> lock(m);
        calls.push_back(name + " close");
        closedConnections.push_back(c);
        ++closed;
        cv.notify_all();
    }
    bool OnRequest(WebSocket* c, const char* method, const char* target,
                   const char* version) override {
        std::string answer;
        {
            std::lock_guard<std::mutex> lock(m);
            const char* host = c->RequestField("Host");
            calls.push_back(name + " request " + method + " " + target + " " + version);
            origins.push_back(host ? std::string("host:") + host : "(none)");
            auto it = answers.find(target);
            if (it == answers.end()) return false;
            answer = it->second;
        }
        c->Write(answer.data(), static_cast<int>(answer.size()));
        return true;
    }
    bool OnTextMessage(WebSocket* c, const char* data, int length, unsigned flags) override {
        {
            std::lock_guard<std::mutex> lock(m);
            char f[16];
            std::snprintf(f, sizeof f, "%04X", flags);
            // The piece must be followed by a 0 byte.
            bool terminated = data[length] == 0;
            calls.push_back(name + " text " + f + " " + std::to_string(length) +
                            (terminated ? "" : " UNTERMINATED"));
            texts.push_back(std::string(data, static_cast<std::size_t>(length)));
            ++messages;
            cv.notify_all();
        }
        if (mode == ECHO) {
            c->SendTextMessage(data, static_cast<unsigned>(length), 0x81);
        } else if (mode == REPLY) {
            // "big N" is answered with N bytes of 'b'; anything else with "<word>#ok <text>".
            std::string cmd(data, static_cast<std::size_t>(length));
            std::string answer =
                cmd.rfind("big ", 0) == 0
                    ? std::string(std::strtoul(cmd.c_str() + 4, nullptr, 10) % 1000001, 'b')
                    : cmd.substr(0, cmd.find(' ')) + "#ok " + cmd;
            c->SendTextMessage(answer.data(), static_cast<unsigned>(answer.size()), 0x81);
        }
        return true;
    }

    bool WaitClosed(int n, int ms = 10000) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return closed >= n; });
    }
    bool WaitMessages(int n, int ms = 10000) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return messages >= n; });
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(m);
        return calls;
    }
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> lock(m);
        return texts;
    }
    std::vector<std::string> Origins() {
        std::lock_guard<std::mutex> lock(m);
        return origins;
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> calls, texts, origins;
    std::vector<WebSocket*> closedConnections;
    int admitted = 0, closed = 0, messages = 0;
};

// A socket that hands out scripted chunks (one per Read, cut to the size asked) and records
// every Write. When the script is used up Read reports the peer's close.
class ScriptSocket : public Socket {
public:
    explicit ScriptSocket(std::deque<std::string> script = {}) : script(std::move(script)) {}
    int Read(char* buffer, int size) override {
        std::lock_guard<std::mutex> lock(m);
        reads.push_back(size);
        if (script.empty()) return 0;
        std::string& front = script.front();
        int n =
            static_cast<int>(std::min<std::size_t>(front.size(), static_cast<std::size_t>(size)));
        std::memcpy(buffer, front.data(), static_cast<std::size_t>(n));
        front.erase(0, static_cast<std::size_t>(n));
        if (front.empty()) script.pop_front();
        return n;
    }
    int Write(const char* data, int length) override {
        std::lock_guard<std::mutex> lock(m);
        writes.emplace_back(data, static_cast<std::size_t>(length));
        return length;
    }
    bool Close() override { return true; }
    bool HandShake() override { return true; }

    std::string Written() {
        std::lock_guard<std::mutex> lock(m);
        std::string all;
        for (auto& w : writes) all += w;
        return all;
    }
    std::size_t Left() {
        std::lock_guard<std::mutex> lock(m);
        std::size_t n = 0;
        for (auto& s : script) n += s.size();
        return n;
    }

    std::mutex m;
    std::deque<std::string> script;
    std::vector<std::string> writes;
    std::vector<int> reads;
};

// Frame bytes as a client sends them.
inline std::string ClientFrame(unsigned opcode, bool fin, const std::string& payload,
                               bool masked = true, const unsigned char key[4] = nullptr) {
    static const unsigned char defaultKey[4] = {0x37, 0xFA, 0x21, 0x3D};
    if (!key) key = defaultKey;
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0F));
    std::size_t n = payload.size();
    char m = masked ? static_cast<char>(0x80) : 0;
    if (n < 126) {
        f += static_cast<char>(m | static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        f += static_cast<char>(m | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(m | 127);
        for (int i = 7; i >= 0; --i)
            f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
    }
    if (masked) {
        f.append(reinterpret_cast<const char*>(key), 4);
        for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
    } else {
        f += payload;
    }
    return f;
}
