#pragma once
// The test's own web server for a venue page, as a session of a WebSocket server that it is
// registered on before any page session: it serves the page on "/page" (with any query), runs a
// hook for each path it is given (answering once the hook returns, so a hook can hold the page
// until the test's condition holds), and keeps the pages' reports ("/report?<text>"). It never
// admits an upgrade.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/PagePeers.h"
#include "net/WebSocket.h"
#include "net/WebSocketSession.h"

class PageServer : public WebSocketSession {
public:
    bool OnRequest(WebSocket* c, const char*, const char* target, const char*) override {
        const std::string t = target;
        std::string body;
        if (t == "/page" || t.rfind("/page?", 0) == 0) {
            body = page;
        } else if (t.rfind("/report?", 0) == 0) {
            std::lock_guard<std::mutex> lock(m);
            reports.push_back(page_peers::PercentDecode(t.substr(8)));
            cv.notify_all();
        } else if (auto it = hooks.find(t); it != hooks.end()) {
            if (it->second) it->second();
        } else {
            return false;
        }
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Content-Length: " +
            std::to_string(body.size()) + "\r\nConnection: Close\r\n\r\n" + body;
        c->Write(answer.data(), static_cast<int>(answer.size()));
        return true;
    }
    std::string WaitReport(int ms) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return !reports.empty(); });
        return reports.empty() ? "" : reports.front();
    }
    void ClearReports() {
        std::lock_guard<std::mutex> lock(m);
        reports.clear();
    }

    std::string page;
    // Set before the server starts; run on the connection's thread.
    std::map<std::string, std::function<void()>> hooks;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> reports;
};
