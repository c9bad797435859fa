// The evdev backend: one node of /dev/input per game controller, read with the key-state query.
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/input/input_backends.h"

namespace platform {
namespace evdev {
namespace {

// One bit per key code from 0 up to KEY_MAX inclusive; the +1 keeps the byte that holds the top
// codes, so these buffers can take the whole EVIOCGBIT and EVIOCGKEY replies.
constexpr std::size_t KEY_BYTES = KEY_MAX / 8 + 1;

// Reads bit `code` of a bitmap laid out as the kernel fills it, eight codes per byte with the
// lowest code in bit 0. Code 0x121 is byte 289/8 = 36, bit 289%8 = 1. A code past `bytes` reads as
// unset, so a short buffer is never read beyond its end.
bool Bit(const std::uint8_t* bits, std::size_t bytes, int code) {
    auto at = static_cast<std::size_t>(code) / 8;
    return at < bytes && (bits[at] >> (code % 8)) & 1;
}

}  // namespace

// A node passes when any key from BTN_JOYSTICK up to 0x13F, or from BTN_TRIGGER_HAPPY up to 0x2E7,
// is set. ProbeNode closes and skips any node whose keys all lie outside both ranges.
bool IsGameController(const std::uint8_t* keyBits, std::size_t bytes) {
    for (int c = BTN_JOYSTICK; c <= 0x13F; ++c)
        if (Bit(keyBits, bytes, c)) return true;
    for (int c = BTN_TRIGGER_HAPPY; c <= 0x2E7; ++c)
        if (Bit(keyBits, bytes, c)) return true;
    return false;
}

// Builds the index map that FillButtons uses. With codes 0x100 and 0x120 present, button 0 is
// 0x120 and button 1 is 0x100, because the upper range is collected in the first pass.
std::vector<int> ButtonCodes(const std::uint8_t* keyBits, std::size_t bytes) {
    std::vector<int> codes;
    for (int c = BTN_JOYSTICK; c <= KEY_MAX; ++c)
        if (Bit(keyBits, bytes, c)) codes.push_back(c);
    for (int c = BTN_MISC; c < BTN_JOYSTICK; ++c)
        if (Bit(keyBits, bytes, c)) codes.push_back(c);
    return codes;
}

// All 128 bytes are cleared first, so buttons the node lacks read as released. Codes past index
// 127 get no byte.
void FillButtons(const std::vector<int>& codes, const std::uint8_t* keyState, std::size_t bytes,
                 std::uint8_t buttons[128]) {
    std::memset(buttons, 0, 128);
    for (std::size_t i = 0; i < codes.size() && i < 128; ++i)
        if (Bit(keyState, bytes, codes[i])) buttons[i] = 0x80;
}

// Vendor 0x1234 with product 0x5678 gives data1 0x56781234. The other fields keep Guid's defaults.
Guid ProductGuid(std::uint16_t vendor, std::uint16_t product) {
    Guid g;
    g.data1 = (static_cast<std::uint32_t>(product) << 16) | vendor;
    return g;
}

Guid InstanceGuid(const std::string& phys, const std::string& uniq, std::uint16_t bus,
                  std::uint16_t vendor, std::uint16_t product, const std::string& node) {
    // NUL separators keep the fields apart, so a phys of "ab" with a uniq of "c" hashes
    // differently from "a" with "bc". Numbers enter as decimal text.
    std::string key = phys + '\0' + uniq + '\0' + std::to_string(bus) + '\0' +
                      std::to_string(vendor) + '\0' + std::to_string(product);
    // The node name is left out whenever the unit has a phys or uniq. The id then stays the same
    // when the unit comes back under another event number, and EvdevDevice::Reopen relies on that
    // to find it again.
    if (phys.empty() && uniq.empty()) key += '\0' + node;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    Guid g;
    // The first 16 bytes of the SHA-256 digest fill the Guid in big-endian order: bytes 0-3 go to
    // data1, 4-5 to data2, 6-7 to data3, and 8-15 to data4. If the digest fails, g keeps its
    // defaults.
    if (EVP_Digest(key.data(), key.size(), digest, &n, EVP_sha256(), nullptr) == 1 && n >= 16) {
        g.data1 = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                  (std::uint32_t{digest[2]} << 8) | digest[3];
        g.data2 = static_cast<std::uint16_t>((digest[4] << 8) | digest[5]);
        g.data3 = static_cast<std::uint16_t>((digest[6] << 8) | digest[7]);
        std::memcpy(g.data4, digest + 8, 8);
    }
    // CreateDevice refuses a zero instance, so a zero result becomes data1 = 1 to stay usable.
    if (g.IsZero()) g.data1 = 1;
    return g;
}

// Sorts by the numeric suffix rather than the text, so event9 comes before event10. A missing
// folder gives an empty list. An iteration error ends the scan early and keeps what was found so
// far.
std::vector<std::string> EventNodes(const std::string& folder) {
    std::vector<std::pair<long, std::string>> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Needs "event" plus at least one more character, and all of those characters must be
        // digits; "event", "event1a" and "mouse0" are skipped.
        if (name.size() <= 5 || name.compare(0, 5, "event") != 0) continue;
        if (!std::all_of(name.begin() + 5, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        found.emplace_back(std::strtol(name.c_str() + 5, nullptr, 10), name);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& f : found) names.push_back(f.second);
    return names;
}

}  // namespace evdev

namespace {

// What a node tells of itself; fd stays open for the caller.
struct Probe {
    int fd = -1;
    InputDeviceInfo info;
    std::vector<int> codes;
};

// A failing ioctl yields an empty string. The last byte is forced to NUL, so a reply that fills
// the buffer unterminated still ends inside it.
std::string IoctlText(int fd, unsigned long request) {
    char text[256] = {};
    if (::ioctl(fd, request, text) < 0) return {};
    text[sizeof text - 1] = 0;
    return text;
}

// Opens the node and keeps it when it is a game controller; false (and nothing open) otherwise.
bool ProbeNode(const std::string& path, const std::string& node, Probe& p) {
    // O_NONBLOCK lets Poll's draining read stop with EAGAIN instead of waiting for the next event.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    std::uint8_t bits[evdev::KEY_BYTES] = {};
    input_id id{};
    // The key bits are checked before the id query, so a node that is not a controller costs only
    // one ioctl. Every failure closes fd, so the caller never gets a descriptor on a false return.
    if (::ioctl(fd, EVIOCGBIT(EV_KEY, sizeof bits), bits) < 0 ||
        !evdev::IsGameController(bits, sizeof bits) || ::ioctl(fd, EVIOCGID, &id) < 0) {
        ::close(fd);
        return false;
    }
    p.fd = fd;
    p.codes = evdev::ButtonCodes(bits, sizeof bits);
    p.info.product = evdev::ProductGuid(id.vendor, id.product);
    p.info.instance =
        evdev::InstanceGuid(IoctlText(fd, EVIOCGPHYS(256)), IoctlText(fd, EVIOCGUNIQ(256)),
                            id.bustype, id.vendor, id.product, node);
    p.info.productName = IoctlText(fd, EVIOCGNAME(256));
    p.info.instanceName = p.info.productName;
    return true;
}

// Every game controller of the folder, in node order; each probe's fd is handed to visit, which
// keeps it (true) or lets it be closed.
template <class Visit>
void ScanNodes(const std::string& folder, Visit visit) {
    // Only the node the visitor keeps leaves this loop open. Every other probe's fd is closed
    // before the next node is tried. A false return from visit stops the scan.
    for (const std::string& node : evdev::EventNodes(folder)) {
        Probe p;
        if (!ProbeNode(folder + "/" + node, node, p)) continue;
        bool keep = false;
        bool more = visit(p, keep);
        if (!keep) ::close(p.fd);
        if (!more) break;
    }
}

// fd of -1 stands for unplugged. Acquire then looks for a node with the same instance GUID, while
// info stays as first probed.
class EvdevDevice : public InputDevice {
public:
    EvdevDevice(std::string folder, Probe p)
        : folder(std::move(folder)), fd(p.fd), info(std::move(p.info)), codes(std::move(p.codes)) {}
    ~EvdevDevice() override { CloseNode(); }

    int GetDeviceInfo(InputDeviceInfo& out) override {
        out = info;
        return INPUT_OK;
    }
    int SetDataFormat(int format) override {
        return format == INPUT_FORMAT_JOYSTICK ? INPUT_OK : INPUT_ERR_INVALID;
    }
    // The node is only read, never grabbed: every level is non-exclusive here.
    int SetCooperativeLevel(unsigned) override { return INPUT_OK; }
    int Acquire() override {
        if (fd < 0 && !Reopen()) return INPUT_ERR_UNPLUGGED;
        acquired = true;
        return INPUT_OK;
    }
    int Unacquire() override {
        acquired = false;
        return INPUT_OK;
    }
    // Queued events are read and thrown away, because state comes from EVIOCGKEY. The loop drains
    // until EAGAIN. A read of 0 or any other error means the node is gone.
    int Poll() override {
        if (fd < 0) return INPUT_ERR_UNPLUGGED;
        if (!acquired) return INPUT_ERR_NOT_ACQUIRED;
        input_event events[64];
        for (;;) {
            ssize_t n = ::read(fd, events, sizeof events);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return INPUT_OK;
            return Lost();
        }
    }
    int GetDeviceState(std::size_t size, void* state) override {
        if (size != sizeof(JoyState) || state == nullptr) return INPUT_ERR_INVALID;
        if (fd < 0) return INPUT_ERR_UNPLUGGED;
        if (!acquired) return INPUT_ERR_NOT_ACQUIRED;
        std::uint8_t keys[evdev::KEY_BYTES] = {};
        // EVIOCGKEY gives the keys held down right now, whether or not their events were drained.
        if (::ioctl(fd, EVIOCGKEY(sizeof keys), keys) < 0) return Lost();
        auto* s = static_cast<JoyState*>(state);
        std::memset(s, 0, sizeof *s);
        evdev::FillButtons(codes, keys, sizeof keys, s->buttons);
        return INPUT_OK;
    }

private:
    // The node is gone (ENODEV) or broken: drop it; Acquire may find the unit again.
    int Lost() {
        CloseNode();
        acquired = false;
        return INPUT_ERR_UNPLUGGED;
    }
    void CloseNode() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // Takes the first node whose instance GUID matches and adopts its fd and its button codes,
    // which may differ from before. On no match fd stays -1.
    bool Reopen() {
        ScanNodes(folder, [&](Probe& p, bool& keep) {
            if (!(p.info.instance == info.instance)) return true;
            keep = true;
            fd = p.fd;
            codes = std::move(p.codes);
            return false;
        });
        return fd >= 0;
    }

    std::string folder;
    int fd;
    InputDeviceInfo info;
    std::vector<int> codes;
    bool acquired = false;
};

class EvdevInterface : public InputInterface {
public:
    explicit EvdevInterface(std::string folder) : folder(std::move(folder)) {}

    int EnumDevices(const std::function<bool(const InputDeviceInfo&)>& report) override {
        // keep is never set, so every probed fd is closed right after its report. A false from
        // report ends the scan.
        ScanNodes(folder, [&](Probe& p, bool&) { return report(p.info); });
        return INPUT_OK;
    }
    int CreateDevice(const Guid& instance, std::unique_ptr<InputDevice>& device) override {
        device.reset();
        if (instance.IsZero()) return INPUT_ERR_NOT_FOUND;
        ScanNodes(folder, [&](Probe& p, bool& keep) {
            if (!(p.info.instance == instance)) return true;
            keep = true;
            // The probe's fd moves into the device, which closes it on destruction.
            device = std::make_unique<EvdevDevice>(folder, std::move(p));
            return false;
        });
        return device ? INPUT_OK : INPUT_ERR_NOT_FOUND;
    }

private:
    std::string folder;
};

}  // namespace

int CreateEvdevInterface(std::unique_ptr<InputInterface>& out, const std::string& folder) {
    out = std::make_unique<EvdevInterface>(folder);
    return INPUT_OK;
}

}  // namespace platform
