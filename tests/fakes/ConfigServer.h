#pragma once
// A local server of the server-side configuration file on 127.0.0.1, port 0, plain HTTP or TLS
// with the build's localhost certificate. Each request is answered with the next scripted answer
// of its path (the last one repeats; a path without a script gets 404) and noted with its path,
// its head and the platform clock's time at its arrival.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/OpenSSL.h"
#include "net/SecureSocket.h"
#include "net/Socket.h"
#include "platform/net/socket.h"
#include "platform/system/clock.h"

namespace zavo_test {

class ConfigServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
        bool hang = false;        // read the request, then send nothing until the server ends
        long long declared = -1;  // the Content-Length sent when not negative, else the body's
        int trickleMs = 0;        // above 0: the answer one byte per this many ms ...
        bool headAtOnce = false;  // ... after its head, which goes at once
    };
    static Answer Ok(std::string body) { return {200, std::move(body), false}; }
    static Answer Status(int status) { return {status, {}, false}; }
    static Answer Hang() { return {0, {}, true}; }
    // 200 with a Content-Length of `declared`, then the body and the close.
    static Answer Cut(std::string body, long long declared) {
        return {200, std::move(body), false, declared};
    }
    // 200 with the body, head and body one byte every `everyMs`, until the server ends.
    static Answer Trickle(std::string body, int everyMs) {
        return {200, std::move(body), false, -1, everyMs};
    }
    // The head at once, then the body one byte every `everyMs`.
    static Answer TrickleBody(std::string body, int everyMs) {
        return {200, std::move(body), false, -1, everyMs, true};
    }

    struct Request {
        std::string path;
        std::string head;
        std::int64_t atMs = 0;
    };

    explicit ConfigServer(bool tls = false) {
        platform::WSAStartup();
        if (tls) {
            OpenSSL::Initialize();
            certificate_ = OpenSSL::ReadCertificate(ReadGenerated("server.crt"));
            key_ = OpenSSL::ReadPrivateKey(ReadGenerated("server.key"));
            listener_ = std::make_unique<SecureSocket>(certificate_, key_);
        } else {
            listener_ = std::make_unique<Socket>();
        }
        tls_ = tls;
        if (listener_->Listen(0, "127.0.0.1", 16)) port_ = ntohs(listener_->GetAddress().sin_port);
        thread_ = std::thread([this] { Loop(); });
    }
    ~ConfigServer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        listener_->Close();
        thread_.join();
        for (auto& w : workers_) w.join();
        if (certificate_ != nullptr) X509_free(certificate_);
        if (key_ != nullptr) EVP_PKEY_free(key_);
    }
    ConfigServer(const ConfigServer&) = delete;
    ConfigServer& operator=(const ConfigServer&) = delete;

    // The build's certificate authority (a trust bundle for the client).
    static std::string AuthorityFile() { return std::string(ZAVO_GENERATED_DIR) + "/ca.crt"; }

    int Port() const { return port_; }
    std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) +
               path;
    }
    void Script(const std::string& path, std::vector<Answer> answers) {
        std::lock_guard<std::mutex> lock(mutex_);
        scripts_[path] = std::move(answers);
    }
    std::vector<Request> Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::vector<std::int64_t> Times() {
        std::vector<std::int64_t> out;
        for (const auto& r : Requests()) out.push_back(r.atMs);
        return out;
    }
    // Waits (real time) until n requests have arrived.
    bool WaitForRequests(std::size_t n, int ms = 20000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(ms),
                                 [&] { return requests_.size() >= n; });
    }

private:
    static std::string ReadGenerated(const char* name) {
        std::ifstream in(std::string(ZAVO_GENERATED_DIR) + "/" + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    void Loop() {
        for (;;) {
            Socket* accepted = listener_->Accept();
            if (accepted == nullptr) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) return;
                continue;
            }
            workers_.emplace_back([this, accepted] { Serve(accepted); });
        }
    }

    void Serve(Socket* raw) {
        OpenSSL guard;
        std::unique_ptr<Socket> conn(raw);
        if (tls_ && !conn->HandShake()) return;
        std::string head;
        char chunk[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            int n = conn->Read(chunk, sizeof chunk);
            if (n <= 0) return;
            head.append(chunk, static_cast<std::size_t>(n));
        }
        // "GET <target> HTTP/1.0": the path of an absolute target (through a proxy) too.
        std::string target = head.substr(0, head.find("\r\n"));
        target = target.substr(target.find(' ') + 1);
        target = target.substr(0, target.find(' '));
        if (auto scheme = target.find("://"); scheme != std::string::npos)
            target = target.substr(target.find('/', scheme + 3));

        Answer answer = Status(404);
        {
            std::unique_lock<std::mutex> lock(mutex_);
            auto it = scripts_.find(target);
            if (it != scripts_.end() && !it->second.empty()) {
                answer = it->second.front();
                if (it->second.size() > 1) it->second.erase(it->second.begin());
            }
            requests_.push_back({target, head, platform::SteadyNowMs()});
            changed_.notify_all();
            if (answer.hang) {
                changed_.wait(lock, [this] { return stopping_; });
                return;
            }
        }
        std::string text =
            "HTTP/1.0 " + std::to_string(answer.status) + " X\r\nContent-Length: " +
            std::to_string(answer.declared >= 0 ? static_cast<unsigned long long>(answer.declared)
                                                : answer.body.size()) +
            "\r\n\r\n" + answer.body;
        if (answer.trickleMs > 0) {
            const std::size_t head = answer.headAtOnce ? text.size() - answer.body.size() : 0;
            if (head > 0) conn->Write(text.data(), static_cast<int>(head));
            for (char c : text.substr(head)) {
                std::unique_lock<std::mutex> lock(mutex_);
                if (changed_.wait_for(lock, std::chrono::milliseconds(answer.trickleMs),
                                      [this] { return stopping_; }))
                    break;
                lock.unlock();
                if (conn->Write(&c, 1) != 1) break;
            }
        } else {
            conn->Write(text.data(), static_cast<int>(text.size()));
        }
        conn->Close();
    }

    bool tls_ = false;
    X509* certificate_ = nullptr;
    EVP_PKEY* key_ = nullptr;
    std::unique_ptr<Socket> listener_;
    int port_ = 0;
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::string, std::vector<Answer>> scripts_;
    std::vector<Request> requests_;
};

}  // namespace zavo_test
