// Connect of a first-generation hand served in process, with the tactile glove module of its side.

#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kova/hand_native/glove.hpp"
#include "kova/hand_native/hand/session.hpp"
#include "kova/sdk/devices/kova_hand/composite.hpp"
#include "kova/sdk/storage.hpp"
#include "kova/sdk/telemetry.hpp"
#include "manager_state.hpp"

namespace kova::sdk {

namespace {

// Lists and connects hands that this process drives itself over USB. A scan turns each listed hand
// into a scan entry, while a connect opens the hand, reads its side, optionally pairs a glove
// module of that side, wraps both in one composite backend and registers the handle with the
// client before admitting it to the manager. A missing glove never fails the connect, but a hand
// whose side can't be read does. The tty root is the state shared here, read and replaced under
// its mutex.
std::mutex g_tty_mu;
std::filesystem::path g_tty_root = "/sys/class/tty";

// Returns a copy, so callers walk the directory without holding the lock.
std::filesystem::path tty_root() {
    std::lock_guard l(g_tty_mu);
    return g_tty_root;
}

// Text of whitespace alone gives an empty string; "AB12\n" has b=0 and e=3, so four characters are
// kept.
std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\v\f");
    return std::string(s.substr(b, e - b + 1));
}

// Through the regular-file opener: a FIFO or device under the tty directory is passed over unread.
// A sysfs attribute is at most one page.
std::optional<std::string> read_text(const std::filesystem::path& p) {
    auto bytes = read_file_bytes(p, 4096);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The "/dev/ttyACM*" device whose USB serial attribute equals the glove module's serial number.
std::optional<std::string> glove_tty(std::string_view serial) {
    const std::string want = trim(serial);
    if (want.empty()) return std::nullopt;
    std::error_code ec;
    std::filesystem::directory_iterator it(tty_root(), ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // A failed step ends the listing, but the names gathered so far are still searched.
        if (ec) break;
        const std::string n = it->path().filename().string();
        if (n.starts_with("ttyACM")) names.push_back(n);
    }
    for (const auto& n : names) {
        const auto dev = tty_root() / n / "device";
        // For a ttyACM node, "device" links to the USB interface, while the serial attribute
        // belongs to the USB device one level up, hence the second path.
        for (const auto& f : {dev / "serial", dev / ".." / "serial"}) {
            auto text = read_text(f);
            if (!text) continue;
            const std::string got = trim(*text);
            if (!got.empty() && got == want) return "/dev/" + n;
        }
    }
    return std::nullopt;
}

std::string pad3(unsigned v) {
    std::string s = std::to_string(v);
    // The size test keeps the unsigned subtraction from wrapping: 7 becomes "007", and 1234 stays
    // as it is.
    return std::string(s.size() < 3 ? 3 - s.size() : 0, '0') + s;
}

std::string_view side_text(Handedness h) { return h == Handedness::Left ? "left" : "right"; }

// Null means the hand goes on without tactile, whether the listing failed, nothing matched or the
// open failed. The first match is final: if it won't open, no other module is tried.
std::unique_ptr<hand_native::GloveSession> pair_glove(Handedness side) {
    using client::LogLevel;
    auto list = hand_native::bridge_list_glove_devices();
    std::optional<std::string> picked;
    for (std::size_t i = 0; list && i < hand_native::tactile_info_vec_len(*list); ++i) {
        const std::string sn = hand_native::tactile_info_serial(hand_native::tactile_info_vec_at(*list, i));
        // A module without a matching tty node is passed over even when its side would fit.
        if (!glove_tty(sn)) continue;
        const char want = side == Handedness::Left ? 'J' : 'K';
        // The fourth character of the serial tells the side; the length test guards the index
        // against short serials.
        if (sn.size() >= 4 && sn[3] == want) {
            picked = sn;
            break;
        }
    }
    if (!picked) {
        client::log(LogLevel::Info, kManagerLog,
                    "no tactile glove matching handedness {} on bus \u2014 hand will register without tactile", side_text(side));
        return nullptr;
    }
    auto g = hand_native::GloveSession::open(*picked);
    if (!g) {
        client::log(LogLevel::Warn, kManagerLog, "tactile open failed for {}: {} \u2014 hand will register without tactile",
                    *picked, g.error().to_string());
        return nullptr;
    }
    client::log(LogLevel::Info, kManagerLog, "tactile glove paired (handedness {}, sn {})", side_text(side), *picked);
    return std::move(*g);
}

}  // namespace

void set_tty_class_root(std::filesystem::path root) {
    std::lock_guard l(g_tty_mu);
    g_tty_root = std::move(root);
}

// With no hand attached this is an empty list, not an error.
SdkResult<std::vector<client::ZenohScanEntry>> scan_cpp_native() {
    std::vector<client::ZenohScanEntry> out;
    for (const auto& h : hand_native::HandSession::list_devices()) {
        client::ZenohScanEntry e;
        e.sn = h.serial;
        e.model = std::string(kNativeHandModel);
        e.address = std::string(kNativeAddressPrefix) + h.serial;
        e.port = "usb:bus=" + pad3(h.bus) + " addr=" + pad3(h.address);
        e.transport_type = client::TransportType::Usb;
        out.push_back(std::move(e));
    }
    return out;
}

namespace manager_detail {

SdkResult<Device> connect_cpp_native(const ConnectTarget& target, const std::string& name) {
    auto hand = hand_native::HandSession::open(target.serial.value_or(""));
    if (!hand) return std::unexpected(SdkError::internal("hand open: " + hand.error().to_string()));
    auto byte = (*hand)->read_handedness();
    if (!byte) return std::unexpected(SdkError::internal("handedness read: " + byte.error().to_string()));
    // Only 0 (right) and 1 (left) are accepted; a 2 would otherwise pass as left below.
    if (*byte > 1) return std::unexpected(SdkError::internal("invalid handedness from device: " + std::to_string(*byte)));
    const Handedness side = *byte == 0 ? Handedness::Right : Handedness::Left;
    auto reported = (*hand)->read_serial();
    // The hand's own serial wins, then the requested one, then the connection name, so a failed
    // serial read does not stop the connect.
    std::string sn = reported && !reported->empty() ? *reported : target.serial.value_or(name);
    const std::string address = std::string(kNativeAddressPrefix) + target.serial.value_or(sn);

    std::unique_ptr<hand_native::GloveSession> glove;
    if (target.pair_tactile) glove = pair_glove(side);
    // Taken before the glove is moved into the composite, after which the pointer would be null.
    const bool tactile = glove != nullptr;

    auto composite = std::make_shared<kova_hand::VedoZuviComposite>(kova_hand::kova_hand_capability(), sn, *hand,
                                                                    std::move(glove), static_cast<std::uint8_t>(side));
    composite->set_arc_self(composite);
    auto handle = std::make_shared<client::DeviceHandle>(
        std::static_pointer_cast<client::CppNativeBackend>(composite), name, sn,
        client::DiscoveredDevice{address, sn, std::nullopt, client::TransportType::Usb}, std::nullopt,
        kova_hand::kova_hand_capability());
    if (auto r = state().clients.register_device(name, sn, handle); !r) {
        // Release the hand and the glove module we just opened.
        composite->disconnect();
        return std::unexpected(into_sdk_error(std::move(r.error())));
    }
    // No background step is passed, so no bridge, presence token or watcher is started through it.
    // If it throws, it has already closed the connection and freed the name, so nothing is undone
    // here.
    Device d = admit_connection(name, handle);
    // Reached only after admission succeeded; the serial goes out as a hash.
    telemetry_capture("sdk.device.connected", nlohmann::json{{"device_type", kDeviceTypeNativeHand},
                                                             {"handedness", side_text(side)},
                                                             {"tactile_attached", tactile},
                                                             {"device_hash", sha256_hex(sn)}});
    return d;
}

}  // namespace manager_detail

}  // namespace kova::sdk
