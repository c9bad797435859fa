#pragma once
// Test doubles for the bridge: the application's side of AppLink, the hall keys and audio
// streams a page client uses, and a connection socket that collects the frames the client sends.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/AppLink.h"
#include "bridge/ZAVO3Client.h"
#include "bridge/ZAVO3Session.h"
#include "fakes/InputScript.h"
#include "fakes/WebSocketFakes.h"
#include "platform/input/input.h"

// Records the posted commands; on COMMAND_DEVICES_CHANGED it does what the command thread does.
class FakeAppLink : public AppLink {
public:
    void PostCommand(int code, int param, const char*) override {
        std::lock_guard<std::mutex> lock(m);
        posted.push_back(std::to_string(code) + "/" + std::to_string(param));
        if (code == COMMAND_DEVICES_CHANGED && session) session->DevicesChanged();
        cv.notify_all();
    }
    std::unique_ptr<std::string> GetProxy() override {
        std::lock_guard<std::mutex> lock(m);
        return proxy.empty() ? nullptr : std::make_unique<std::string>(proxy);
    }
    bool RequestUpdate() override {
        std::lock_guard<std::mutex> lock(m);
        ++updateRequests;
        return updatePending;
    }
    std::vector<std::string> Posted() {
        std::lock_guard<std::mutex> lock(m);
        return posted;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m);
        posted.clear();
    }
    bool WaitPosted(const std::string& what, int ms = 10000) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            return std::find(posted.begin(), posted.end(), what) != posted.end();
        });
    }

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> posted;  // "code/param"
    std::string proxy;
    bool updatePending = false;
    int updateRequests = 0;
    ZAVO3Session* session = nullptr;
};

// Plays the notification window's part: each change of the input devices that the system
// reports becomes COMMAND_DEVICES_CHANGED.
class DeviceChangeReporter {
public:
    explicit DeviceChangeReporter(AppLink& app) {
        if (!watch.Open()) ADD_FAILURE() << "the device watch cannot be opened";
        thread = std::thread([this, &app] {
            while (watch.Wait()) app.PostCommand(COMMAND_DEVICES_CHANGED, 0, "");
        });
    }
    ~DeviceChangeReporter() {
        watch.Stop();
        thread.join();
    }
    DeviceChangeReporter(const DeviceChangeReporter&) = delete;
    DeviceChangeReporter& operator=(const DeviceChangeReporter&) = delete;

private:
    platform::InputDeviceWatch watch;
    std::thread thread;
};

// Streams that write what is asked of them into one shared journal: "name call args".
class FakeServices : public ClientServices {
public:
    class Stream : public ClientStream {
    public:
        Stream(FakeServices& owner, std::string name) : owner(owner), name(std::move(name)) {
            owner.Note(this->name + " create");
        }
        ~Stream() override { owner.Note(name + " destroy"); }
        bool Invite(const char* venue, const char* channel, const char* identity) override {
            owner.Note(name + " invite " + venue + " " + channel + " " + identity);
            return true;
        }
        bool Bye() override {
            owner.Note(name + " bye");
            return true;
        }
        bool SetMute(bool mute) override {
            owner.Note(name + (mute ? " mute" : " unmute"));
            return true;
        }
        bool SetMuteAll(bool mute) override {
            owner.Note(name + (mute ? " muteall" : " unmuteall"));
            return true;
        }
        FakeServices& owner;
        std::string name;
    };

    bool HasSipHost(const std::string& venue) override {
        std::lock_guard<std::mutex> lock(m);
        return halls.count(venue) > 0;
    }
    std::unique_ptr<ClientStream> CreateStream(const std::string& name) override {
        return std::make_unique<Stream>(*this, name);
    }
    void Note(const std::string& what) {
        std::lock_guard<std::mutex> lock(m);
        journal.push_back(what);
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(m);
        std::vector<std::string> out;
        out.swap(journal);
        return out;
    }

    std::mutex m;
    std::set<std::string> halls;
    std::vector<std::string> journal;
};

// A connection's socket that keeps every frame the server side writes, one write a frame.
class FrameSink : public ScriptSocket {
public:
    using ScriptSocket::ScriptSocket;
    int Write(const char* data, int length) override {
        {
            std::unique_lock<std::mutex> lock(gate);
            ++writing;
            writingSignal.notify_all();
            gateSignal.wait(lock, [&] { return !held; });
        }
        int n = ScriptSocket::Write(data, length);
        cv.notify_all();
        return n;
    }
    bool Close() override {
        ++closes;
        return true;
    }
    // While held, every write waits (a page that does not read).
    void Hold(bool hold) {
        std::lock_guard<std::mutex> lock(gate);
        held = hold;
        gateSignal.notify_all();
    }
    // Waits until n writes have begun (also those held).
    bool WaitWriting(int n, int ms = 10000) {
        std::unique_lock<std::mutex> lock(gate);
        return writingSignal.wait_for(lock, std::chrono::milliseconds(ms),
                                      [&] { return writing >= n; });
    }
    // The payloads of the unmasked frames written so far, after the first `skip` writes.
    std::vector<std::string> Texts(std::size_t skip = 0) {
        std::lock_guard<std::mutex> lock(m);
        std::vector<std::string> out;
        for (std::size_t i = skip; i < writes.size(); ++i) out.push_back(Payload(writes[i]));
        return out;
    }
    bool WaitWrites(std::size_t n, int ms = 10000) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return writes.size() >= n; });
    }
    static std::string Payload(const std::string& frame) {
        if (frame.size() < 2) return frame;
        std::size_t code = static_cast<unsigned char>(frame[1]) & 0x7F;
        std::size_t at = code == 126 ? 4 : code == 127 ? 10 : 2;
        return frame.substr(std::min(at, frame.size()));
    }
    std::condition_variable cv;
    std::mutex gate;
    std::condition_variable gateSignal, writingSignal;
    bool held = false;
    int writing = 0;
    std::atomic<int> closes{0};
};
