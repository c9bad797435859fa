// The scripted backend: devices, button masks and failures from <root>/input/script.txt
// (grammar in platform/input/input.h). One script for the whole process, read again when the file
// changes. The file is found when an interface is created and then watched: a device call looks
// at the file only when the watch saw a change, so a poll costs the program what a real device's
// would, not a path lookup and a stat.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "platform/files/paths.h"
#include "platform/input/input_backends.h"

namespace platform {
namespace {

struct ScriptDevice {
    std::uint32_t id = 0;
    std::uint32_t product = 0;
    std::vector<std::uint32_t> masks{0};
    std::map<std::string, std::set<long>> fails;  // call -> call numbers; 0: every call
    long unplugAfter = -1;
    std::uint32_t plugAfterId = 0;
    long plugAfterPolls = 0;
    // Counts since the script was read.
    std::map<std::string, long> calls;
    std::size_t reads = 0;
    bool unplugged = false;
};

struct Signature {
    bool exists = false;
    long long mtimeNs = 0, size = 0, inode = 0;
    friend bool operator==(const Signature&, const Signature&) = default;
};

class Script {
public:
    // Finds the file (the platform root may have changed since the last interface) and watches it
    // before its first look, so no change between the two is missed.
    void Use(const std::string& file) {
        if (file == path && watch && watch->Watching()) return;
        path = file;
        const std::size_t slash = file.rfind('/');
        watch = std::make_unique<InputDeviceWatch>(file.substr(0, slash), file.substr(slash + 1));
        if (!watch->Open()) watch.reset();
        Refresh();
    }
    // Reads the file again when it changed. Without a watch (it could not be made, or the folder
    // went) every call looks at the file.
    void Current() {
        const bool changed = watch && watch->Changed();
        if (changed || !watch || !watch->Watching()) Refresh();
    }
    std::size_t Looks() const { return looks; }

    bool unavailable = false;
    bool enumFails = false;
    std::vector<ScriptDevice> devices;

    ScriptDevice* Find(std::uint32_t id) {
        for (auto& d : devices)
            if (d.id == id) return &d;
        return nullptr;
    }
    bool Attached(const ScriptDevice& d) {
        if (d.unplugged) return false;
        if (d.plugAfterId == 0) return true;
        ScriptDevice* other = Find(d.plugAfterId);
        return other && other->calls["poll"] >= d.plugAfterPolls;
    }
    // Counts a call of the device; true when the script makes this one fail.
    static bool Fails(ScriptDevice& d, const std::string& call) {
        long n = ++d.calls[call];
        auto it = d.fails.find(call);
        return it != d.fails.end() && (it->second.count(0) || it->second.count(n));
    }

private:
    void Refresh() {
        Signature s = Stat();
        if (s == signature) return;
        signature = s;
        Parse();
    }

    Signature Stat() {
        ++looks;
        struct stat st {};
        Signature s;
        if (::stat(path.c_str(), &st) != 0) return s;
        s.exists = true;
        s.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
        s.size = static_cast<long long>(st.st_size);
        s.inode = static_cast<long long>(st.st_ino);
        return s;
    }

    void Parse() {
        unavailable = enumFails = false;
        devices.clear();
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            line = line.substr(0, line.find('#'));
            std::istringstream words(line);
            std::string word;
            if (!(words >> word)) continue;
            if (word == "unavailable") {
                unavailable = true;
            } else if (word == "enum-fails") {
                enumFails = true;
            } else if (word == "device") {
                ScriptDevice d;
                std::string id, product;
                words >> id >> product;
                d.id = static_cast<std::uint32_t>(std::strtoul(id.c_str(), nullptr, 16));
                d.product = static_cast<std::uint32_t>(std::strtoul(product.c_str(), nullptr, 16));
                while (words >> word) Option(d, word);
                devices.push_back(std::move(d));
            }
        }
    }

    static std::vector<std::string> List(const std::string& text) {
        std::vector<std::string> items;
        std::istringstream s(text);
        for (std::string item; std::getline(s, item, ',');)
            if (!item.empty()) items.push_back(item);
        return items;
    }

    static void Option(ScriptDevice& d, const std::string& option) {
        auto eq = option.find('=');
        if (eq == std::string::npos) return;
        std::string name = option.substr(0, eq), value = option.substr(eq + 1);
        if (name == "buttons") {
            d.masks.clear();
            for (auto& m : List(value))
                d.masks.push_back(static_cast<std::uint32_t>(std::strtoul(m.c_str(), nullptr, 16)));
            if (d.masks.empty()) d.masks.push_back(0);
        } else if (name == "fail") {
            for (auto& f : List(value)) {
                auto at = f.find('@');
                long n = at == std::string::npos ? 0 : std::strtol(f.c_str() + at + 1, nullptr, 10);
                d.fails[f.substr(0, at)].insert(n);
            }
        } else if (name == "unplug") {
            d.unplugAfter = std::strtol(value.c_str(), nullptr, 10);
        } else if (name == "plug") {
            auto colon = value.find(':');
            d.plugAfterId = static_cast<std::uint32_t>(std::strtoul(value.c_str(), nullptr, 16));
            d.plugAfterPolls = colon == std::string::npos
                                   ? 0
                                   : std::strtol(value.c_str() + colon + 1, nullptr, 10);
        }
    }

    std::string path;
    std::unique_ptr<InputDeviceWatch> watch;
    std::size_t looks = 0;
    Signature signature{true, -1, -1,
                        -1};  // differs from every file state, so the first look reads
};

std::mutex scriptMutex;
// Never destroyed: its watch must not go while the device watches' list may already be gone, and
// the POS threads may poll until the process ends.
Script& script = *new Script;

// Under scriptMutex: the script as it stands now.
Script& Current() {
    script.Current();
    return script;
}

Guid IdGuid(std::uint32_t id) {
    Guid g;
    g.data1 = id;
    return g;
}

class ScriptedDevice : public InputDevice {
public:
    explicit ScriptedDevice(std::uint32_t id) : id(id) {}

    int GetDeviceInfo(InputDeviceInfo& info) override {
        return Call("info", [&](ScriptDevice& d) {
            info.instance = IdGuid(d.id);
            info.product = IdGuid(d.product);
            char name[40];
            std::snprintf(name, sizeof name, "Scripted pad %08X", d.id);
            info.instanceName = info.productName = name;
            return INPUT_OK;
        });
    }
    int SetDataFormat(int format) override {
        if (format != INPUT_FORMAT_JOYSTICK) return INPUT_ERR_INVALID;
        return Call("format", [](ScriptDevice&) { return INPUT_OK; });
    }
    int SetCooperativeLevel(unsigned) override {
        return Call("level", [](ScriptDevice&) { return INPUT_OK; });
    }
    int Acquire() override {
        return Call("acquire", [&](ScriptDevice&) {
            acquired = true;
            return INPUT_OK;
        });
    }
    int Unacquire() override {
        acquired = false;
        return INPUT_OK;
    }
    int Poll() override {
        std::lock_guard<std::mutex> lock(scriptMutex);
        Script& s = Current();
        ScriptDevice* d = s.Find(id);
        if (d && s.Attached(*d)) {
            bool fails = Script::Fails(*d, "poll");
            long polls = d->calls["poll"];
            bool steps = false;
            if (d->unplugAfter >= 0 && polls > d->unplugAfter) steps = d->unplugged = true;
            for (auto& other : s.devices)
                if (other.plugAfterId == id && other.plugAfterPolls == polls) steps = true;
            if (steps) NotifyInputWatches();
            if (!d->unplugged) {
                if (fails) {
                    acquired = false;  // input lost
                    return INPUT_ERR_FAIL;
                }
                return acquired ? INPUT_OK : INPUT_ERR_NOT_ACQUIRED;
            }
        }
        acquired = false;
        return INPUT_ERR_UNPLUGGED;
    }
    int GetDeviceState(std::size_t size, void* state) override {
        if (size != sizeof(JoyState) || state == nullptr) return INPUT_ERR_INVALID;
        return Call("state", [&](ScriptDevice& d) {
            if (!acquired) return INPUT_ERR_NOT_ACQUIRED;
            std::uint32_t mask = d.masks[std::min(d.reads, d.masks.size() - 1)];
            ++d.reads;
            auto* s = static_cast<JoyState*>(state);
            std::memset(s, 0, sizeof *s);
            for (int i = 0; i < 32; ++i)
                if (mask & (1u << i)) s->buttons[i] = 0x80;
            return INPUT_OK;
        });
    }

private:
    // A call of an attached device: counted, failed when the script says so, else run.
    template <class Body>
    int Call(const char* name, Body body) {
        std::lock_guard<std::mutex> lock(scriptMutex);
        Script& s = Current();
        ScriptDevice* d = s.Find(id);
        if (!d || !s.Attached(*d)) {
            acquired = false;
            return INPUT_ERR_UNPLUGGED;
        }
        if (Script::Fails(*d, name)) return INPUT_ERR_FAIL;
        return body(*d);
    }

    std::uint32_t id;
    bool acquired = false;
};

class ScriptedInterface : public InputInterface {
public:
    int EnumDevices(const std::function<bool(const InputDeviceInfo&)>& report) override {
        std::vector<InputDeviceInfo> attached;
        {
            std::lock_guard<std::mutex> lock(scriptMutex);
            Script& s = Current();
            if (s.enumFails) return INPUT_ERR_FAIL;
            for (auto& d : s.devices) {
                if (!s.Attached(d)) continue;
                InputDeviceInfo info;
                info.instance = IdGuid(d.id);
                info.product = IdGuid(d.product);
                attached.push_back(info);
            }
        }
        for (auto& info : attached)
            if (!report(info)) break;
        return INPUT_OK;
    }
    int CreateDevice(const Guid& instance, std::unique_ptr<InputDevice>& device) override {
        device.reset();
        std::lock_guard<std::mutex> lock(scriptMutex);
        Script& s = Current();
        if (instance.IsZero() || !(instance == IdGuid(instance.data1))) return INPUT_ERR_NOT_FOUND;
        ScriptDevice* d = s.Find(instance.data1);
        if (!d || !s.Attached(*d)) return INPUT_ERR_NOT_FOUND;
        if (Script::Fails(*d, "create")) return INPUT_ERR_FAIL;
        device = std::make_unique<ScriptedDevice>(d->id);
        return INPUT_OK;
    }
};

}  // namespace

std::string InputScriptPath() { return PlatformRoot() + "/input/script.txt"; }

std::size_t ScriptLooksForTest() {
    std::lock_guard<std::mutex> lock(scriptMutex);
    return script.Looks();
}

int CreateScriptedInterface(std::unique_ptr<InputInterface>& out) {
    out.reset();
    const std::string path = InputScriptPath();
    std::lock_guard<std::mutex> lock(scriptMutex);
    script.Use(path);
    if (Current().unavailable) return INPUT_ERR_UNAVAILABLE;
    out = std::make_unique<ScriptedInterface>();
    return INPUT_OK;
}

}  // namespace platform
