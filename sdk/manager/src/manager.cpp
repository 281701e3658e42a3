// The manager's state, scan, connect, snapshot and disconnect.
#include "kova/sdk/manager.hpp"

#include <algorithm>
#include <charconv>
#include <exception>
#include <map>
#include <set>
#include <thread>
#include <unordered_set>

#include "kova/client/zenoh/connect.hpp"
#include "kova/client/zenoh/keys.hpp"
#include "kova/client/zenoh/session.hpp"
#include "kova/rt/oneshot.hpp"
#include "kova/rt/process.hpp"
#include "kova/rt/rt.hpp"
#include "kova/sdk/device_hooks.hpp"
#include "kova/sdk/users.hpp"
#include "manager_state.hpp"
#include "kova/rt/threads.hpp"

namespace kova::sdk {

using namespace manager_detail;
using client::DiscoveredDevice;
using client::TransportType;
using client::ZenohScanEntry;

namespace manager_detail {

namespace {
void install_hooks() {
    install_manager_disconnect_hook(&sdk_manager_disconnect);
    set_connected_stores_source([] {
        std::vector<ConnectedParamStore> out;
        for (auto& d : connected_device_entries()) out.push_back({d.sn, d.param_store});
        return out;
    });
}
}  // namespace

State& state() {
    // Leaked: background threads may still reach it while the process exits. A forked child gets
    // its own: the parent's devices and tasks are not the child's.
    static auto* s = new rt::PerProcess<State>();
    return s->get([] {
        auto* st = new State{client::client_manager(), {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
        install_hooks();
        return st;
    });
}

const rt::Runtime& manager_runtime() {
    static auto* r = new rt::PerProcess<rt::Runtime>();
    return r->get([] { return new rt::Runtime(rt::Runtime::multi_thread("kova-sdk-manager", 2)); });
}

void store_task(std::mutex& mu, std::unordered_map<std::string, rt::JoinHandle<void>>& table, const std::string& name,
                rt::JoinHandle<void> task) {
    rt::JoinHandle<void> old;
    {
        std::lock_guard l(mu);
        auto& slot = table[name];
        old = std::exchange(slot, std::move(task));
    }
    if (old.valid()) old.abort();
}

std::function<void()>& snapshot_listed_hook() {
    static auto* f = new std::function<void()>;  // leaked: snapshots may run at exit
    return *f;
}

void insert_device(const std::string& name, Device d) {
    std::optional<Device> replaced;
    {
        std::unique_lock l(state().devices_mu);
        auto it = state().devices.find(name);
        if (it != state().devices.end()) {
            replaced = std::move(it->second);
            it->second = std::move(d);
        } else {
            state().devices.emplace(name, std::move(d));
        }
    }
}

Device admit_connection(const std::string& name, const std::shared_ptr<client::DeviceHandle>& h,
                        const std::function<void()>& background) {
    try {
        Device d = device_new(h);
        insert_device(name, d);
        join_global_subscriptions(d.sn);
        if (background) background();
        return d;
    } catch (...) {
        // The undoing itself may be short of threads too: each step is tried, the first failure kept.
        const auto quietly = [](auto&& step) {
            try {
                step();
            } catch (...) {
            }
        };
        bool entered = false;
        {
            std::shared_lock l(state().devices_mu);
            auto it = state().devices.find(name);
            entered = it != state().devices.end() && it->second.handle == h;
        }
        quietly([&] { stop_background(name); });
        if (entered) quietly([&] { remove_device_entry_of(name, h); });
        quietly([&] { unregister_device(h->sn); });
        quietly([&] { (void)state().clients.disconnect(name, h.get()); });
        throw;
    }
}

std::shared_ptr<NameSlot> name_slot(const std::string& name) {
    std::lock_guard l(state().slots_mu);
    auto& slot = state().slots[name];
    if (!slot) slot = std::make_shared<NameSlot>();
    return slot;
}

rt::Permit take_turn(NameSlot& slot) {
    auto p = rt::wait(slot.turn.acquire());
    return std::move(*p);  // the turn is never closed
}

std::uint64_t name_epoch(const std::string& name) {
    auto slot = name_slot(name);
    std::lock_guard l(state().slots_mu);
    return slot->epoch;
}

void bump_name_epoch(const std::string& name) {
    auto slot = name_slot(name);
    std::lock_guard l(state().slots_mu);
    ++slot->epoch;
}

}  // namespace manager_detail

void sdk_manager_init() { (void)state(); }

// -- helpers ---------------------------------------------------------------------------------

SdkResult<> validate_device_name(std::string_view name) {
    const char* reason = nullptr;
    if (name.empty()) reason = "device name cannot be empty";
    else if (name.find('/') != std::string_view::npos) reason = "device name cannot contain '/' character";
    else if (name.find('.') != std::string_view::npos) reason = "device name cannot contain '.' character";
    if (reason) return std::unexpected(SdkError::invalid_device_name(std::string(name), reason));
    return {};
}

std::optional<std::string> strip_native_address_prefix(std::string_view address) {
    if (!address.starts_with(kNativeAddressPrefix)) return std::nullopt;
    return std::string(address.substr(kNativeAddressPrefix.size()));
}

std::optional<Handedness> handedness_of_sn(std::string_view sn) {
    if (sn.size() < 4) return std::nullopt;
    if (sn[3] == 'J') return Handedness::Left;
    if (sn[3] == 'K') return Handedness::Right;
    return std::nullopt;
}

ZenohScanEntry scan_entry_from_discovered(const DiscoveredDevice& d) {
    ZenohScanEntry e;
    e.sn = d.sn.value_or("");
    e.address = d.address;
    if (d.transport_type == TransportType::Usb) e.port = d.address;
    if (d.transport_type == TransportType::Udp || d.transport_type == TransportType::Zenoh) e.ip = d.address;
    e.local_ip = d.local_ip;
    e.transport_type = d.transport_type;
    return e;
}

DiscoveredDevice discovered_from_scan_entry(const ZenohScanEntry& e) {
    return DiscoveredDevice{e.address, e.sn, e.local_ip, e.transport_type};
}

namespace {

std::string_view transport_label(const ZenohScanEntry& e) {
    switch (e.transport_type) {
    case TransportType::Usb: return "Usb";
    case TransportType::Udp: return "Udp";
    case TransportType::Zenoh: return e.address.starts_with("zenoh://") ? "Zenoh" : "Udp";
    case TransportType::CppNative: return "CppNative";
    }
    return "Udp";
}

// A decimal u16 with an optional leading '+'.
std::optional<std::uint16_t> parse_port(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint16_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

void replace_cache(std::vector<DiscoveredDevice> list) {
    std::unique_lock l(state().cache_mu);
    state().scan_cache.swap(list);
}

std::optional<std::string> find_cached_zenoh_sn(std::string_view address) {
    std::shared_lock l(state().cache_mu);
    for (const auto& d : state().scan_cache) {
        if (d.transport_type == TransportType::Zenoh && d.address == address) return d.sn;
    }
    return std::nullopt;
}

client::ClientConnectOptions client_options(const ConnectOptions& o) {
    client::ClientConnectOptions c;
    if (o.auto_time_sync_interval_ms) c.auto_time_sync_interval = std::chrono::milliseconds(*o.auto_time_sync_interval_ms);
    else c.auto_time_sync_interval.reset();
    c.timeout_ms = o.timeout_ms;
    c.retry_count = o.retry_count;
    c.link_timeout_ms = o.heartbeat_interval_ms;
    c.heartbeat_failure_threshold = o.session_timeout_count;
    return c;
}

std::string duration_text(std::uint64_t ms) {
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    std::string frac = std::to_string(1000 + ms % 1000).substr(1);
    while (frac.ends_with('0')) frac.pop_back();
    return std::to_string(ms / 1000) + "." + frac + "s";
}

using HandleResult = std::expected<std::shared_ptr<client::DeviceHandle>, client::ClientError>;

HandleResult zenoh_attempt(const std::string& name, const std::string& sn, std::optional<std::string> address = {}) {
    client::ZenohConnectOptions zo;
    zo.address = std::move(address);
    auto r = client::zenoh_connect(state().clients, name, sn, std::move(zo));
    if (!r) client::log(LogLevel::Info, kManagerLog, "Zenoh connect of '{}' failed: {}", sn, r.error().to_string());
    return r;
}

// A connection the new one `h` replaces under the name (its own lost, or given up) keeps nothing
// there: neither its bridge, presence token or watcher, nor its hub entry, which goes before the new
// device registers (the hub is keyed by serial number, which the two may share).
void release_replaced(const std::string& name, const std::shared_ptr<client::DeviceHandle>& h) {
    std::optional<std::string> old_sn;
    {
        std::shared_lock l(state().devices_mu);
        auto it = state().devices.find(name);
        if (it != state().devices.end() && it->second.handle != h) old_sn = it->second.sn;
    }
    if (!old_sn) return;
    stop_background(name);
    unregister_device(*old_sn);
}

bool is_native_record(const DiscoveredDevice& d) {
    return d.transport_type == TransportType::Usb && d.address.starts_with(kNativeAddressPrefix);
}

// Discovery records whose DISCOVER field begins the serial number of the device connected at
// their address, given that whole serial number: the one the device is known by everywhere else.
std::vector<DiscoveredDevice> with_whole_serial_numbers(std::vector<DiscoveredDevice> found) {
    std::vector<std::shared_ptr<client::DeviceHandle>> held;
    for (auto& [name, h] : state().clients.list_devices()) {
        if (h->kind() == client::BackendKind::Direct && h->sn.size() > client::kDiscoverSerialBytes &&
            client::device_is_connected(*h))
            held.push_back(std::move(h));
    }
    if (held.empty()) return found;
    for (auto& d : found) {
        if (!d.sn || !client::discover_field_may_be_cut(*d.sn)) continue;
        for (const auto& h : held) {
            if (h->discovered.transport_type == d.transport_type && h->discovered.address == d.address &&
                client::discover_serial_form(h->sn) == *d.sn) {
                d.sn = h->sn;
                break;
            }
        }
    }
    return found;
}

void drop_cached(const DiscoveredDevice& d) {
    std::unique_lock l(state().cache_mu);
    std::erase(state().scan_cache, d);
}

// The record's serial number made whole where it is the field of another device's that was found
// at the record's address: the next connect by either serial number knows which record is whose.
void learn_cached_sn(const DiscoveredDevice& record, const std::string& whole) {
    std::unique_lock l(state().cache_mu);
    for (auto& d : state().scan_cache) {
        if (d == record) d.sn = whole;
    }
}

// Step 8: the direct connection of discovered records, with the Zenoh fallback. `candidates` are
// the records that may lead to the device, its whole serial number's first: a record of its 16-byte
// DISCOVER field may be another device's that begins alike, which is then asked for its whole
// serial number and passed over (its record stays, made whole). A record that leads elsewhere
// (another device answers at its address, or nothing does on Zenoh) is dropped from the cache.
// `rediscover`, for records from the scan cache, finds the device again when no cached record led
// to it (its address refused, was silent or led elsewhere; it may have come back elsewhere): the
// records it finds are tried once more, before the fallback (at the same address too, unless
// another device answered there). A serial number only ever gets its own device: where no road
// leads to it, the connect fails naming it.
SdkResult<std::shared_ptr<client::DeviceHandle>> connect_discovered(
    const std::vector<DiscoveredDevice>& candidates, const std::string& name, const client::AskedSerial& asked,
    const ConnectOptions& o, std::optional<Handedness> side,
    const std::function<std::vector<DiscoveredDevice>()>& rediscover = {}) {
    const std::string& sn = asked.sn;
    // Refused before a session is opened: no fallback, no second session on a held device.
    if (auto free = state().clients.check_sn_free(name, sn, asked.from_record); !free) {
        return std::unexpected(into_sdk_error(std::move(free.error())));
    }
    // The Zenoh fallback asks the process session by key: after a record of that very road went
    // unanswered or answered as another device, asking again tells nothing new.
    bool asked_by_key = false;
    std::vector<DiscoveredDevice> gone, others;  // records that led elsewhere; records of others of the field
    const auto attempt = [&](const DiscoveredDevice& record) {
        auto r = client::create_protocol_connection(state().clients, name, sn, record, client_options(o), client::OnHeld::Refuse,
                                                    asked);
        if (!r && r.error().stale_record()) {
            const std::string& other = r.error().answered_sn();
            if (!asked.from_record && record.sn && !other.empty() && other != sn &&
                client::discover_serial_form(other) == *record.sn) {
                client::log(LogLevel::Debug, kManagerLog, "Record '{}' at '{}' is device '{}', not '{}'", *record.sn,
                            record.address, other, sn);
                others.push_back(record);
                learn_cached_sn(record, other);
            } else {
                client::log(LogLevel::Info, kManagerLog, "Record of '{}' at '{}' is out of date: {}", sn, record.address,
                            r.error().text());
                drop_cached(record);
                gone.push_back(record);
                asked_by_key = asked_by_key || record.address.starts_with("zenoh://");
            }
        }
        return r;
    };
    // The failure told: the last that is not another device's answer, if any.
    HandleResult h = std::unexpected(client::ClientError::of(client::ClientError::Kind::DeviceNotFound));
    bool told = false;
    const auto try_each = [&](const std::vector<DiscoveredDevice>& list, bool again) -> std::optional<HandleResult> {
        for (const auto& record : list) {
            if (std::ranges::find(others, record) != others.end()) continue;
            if (again && std::ranges::find(gone, record) != gone.end()) continue;
            auto r = attempt(record);
            if (r) return r;
            const bool other = std::ranges::find(others, record) != others.end();
            if (!other || !told) {
                told = told || !other;
                h = std::move(r);
            }
        }
        return std::nullopt;
    };
    if (auto got = try_each(candidates, false)) return **got;
    const auto kind = h.error().kind();
    if (rediscover && (h.error().stale_record() || kind == client::ClientError::Kind::Transport ||
                       kind == client::ClientError::Kind::ConnectionTimeout)) {
        auto again = rediscover();
        std::erase_if(again, [](const DiscoveredDevice& d) { return is_native_record(d); });
        if (auto got = try_each(again, true)) return **got;
    }
    const auto failed = [&] {
        if (!h.error().stale_record()) return into_sdk_error(std::move(h.error()));
        return SdkError::device_not_found(
            client::format("'{}' (another device, or none, answers where it was last found)", sn));
    };
    if (!o.enable_bridge || asked_by_key) return std::unexpected(failed());
    const std::string key = client::dots_to_underscores(sn);
    if (side) {
        client::log(LogLevel::Info, kManagerLog, "Direct connect failed for handedness {} (sn '{}'), trying Zenoh (sn: {})...",
                    to_string(*side), sn, key);
    } else {
        client::log(LogLevel::Info, kManagerLog, "Direct connect failed for '{}', trying Zenoh (sn: {})...", sn, key);
    }
    // Asked by the serial number itself: only that device's answer is taken, not one of another
    // device sharing its key.
    auto z = zenoh_attempt(name, sn);
    if (z) return *z;
    return std::unexpected(failed());
}

// Step 11: the background work of a new connection.
void start_background(const std::string& name, const std::shared_ptr<client::DeviceHandle>& h, const ConnectOptions& o) {
    switch (h->kind()) {
    case client::BackendKind::Direct:
        spawn_disconnect_event_watcher(name, h);
        if (o.enable_bridge) {
            (void)declare_node_token(name, *h);
            start_device_bridge(name, h);
        }
        break;
    case client::BackendKind::Zenoh: {
        if (h->reached_at_device_endpoint) {
            store_task(state().watchers_mu, state().watchers, name, start_disconnect_watcher(name, h->sn, h));
        } else if (o.enable_bridge) {
            const std::string protocol = h->device_info ? h->device_info->protocol : std::string(kTakeoverProtocol);
            if (protocol != kTakeoverProtocol) {
                store_task(state().watchers_mu, state().watchers, name, start_disconnect_watcher(name, h->sn, h));
            } else {
                const std::uint32_t priority = declare_node_token(name, *h);
                store_task(state().watchers_mu, state().watchers, name,
                           start_bridge_watcher(name, h->sn, takeover_timing().base_delay_ms, priority, h, name_epoch(name)));
            }
        }
        break;
    }
    case client::BackendKind::CppNative: break;
    }
}

}  // namespace

std::string scan_summary(const std::vector<ZenohScanEntry>& entries) {
    if (entries.empty()) return "scan complete: no devices found";
    std::map<std::string_view, std::size_t> counts;
    for (const auto& e : entries) ++counts[transport_label(e)];
    std::string joined;
    for (const auto& [label, n] : counts) {
        if (!joined.empty()) joined += ", ";
        joined += std::string(label) + ": " + std::to_string(n);
    }
    return "scan complete: " + std::to_string(entries.size()) + " device(s) total (" + joined + ")";
}

// -- scan ------------------------------------------------------------------------------------

std::vector<ZenohScanEntry> sdk_manager_scan() {
    (void)state();
    std::vector<ZenohScanEntry> merged;
    for (const auto& d : with_whole_serial_numbers(client::discover_devices())) merged.push_back(scan_entry_from_discovered(d));

    std::vector<ZenohScanEntry> zenoh;
    {
        // Waited for interruptibly: a caller's Ctrl-C ends the wait, and the thread finishes the
        // scan (within its time-outs) on its own.
        auto [tx, rx] = rt::oneshot::channel<std::optional<std::vector<ZenohScanEntry>>>();
        // Without a thread the sender goes unsent: the scan finds nothing, as a failed one.
        (void)rt::start_detached([tx = std::move(tx)]() mutable {
            std::optional<std::vector<ZenohScanEntry>> found;
            try {
                found = client::zenoh_scan_blocking();
            } catch (...) {
            }
            (void)tx.send(std::move(found));
        });
        auto got = rt::wait(rx.recv());
        if (got && *got) {
            zenoh = std::move(**got);
        } else {
            client::log(LogLevel::Warn, "kova_client::manager", "Zenoh scan thread panicked");
        }
    }
    // By normalised serial number, in one pass over each list. A direct record's field that may be
    // cut is no device's key (a Zenoh entry of it is a whole serial number, perhaps another
    // device's), unless it is the whole serial number of the device held here at its address: the
    // Zenoh entries of that key are its own bridge.
    std::unordered_set<std::string> keys, held_whole;
    for (const auto& [n, h] : state().clients.list_devices()) {
        if (h->kind() == client::BackendKind::Direct && client::device_is_connected(*h))
            held_whole.insert(h->discovered.address + '\0' + h->sn);
    }
    const auto direct = [](const ZenohScanEntry& e) {
        return e.transport_type == TransportType::Usb || e.transport_type == TransportType::Udp;
    };
    for (const auto& m : merged) {
        if (direct(m) && m.sn.size() == client::kDiscoverSerialBytes && !held_whole.contains(m.address + '\0' + m.sn))
            continue;
        keys.insert(client::dots_to_underscores(m.sn));
    }
    for (auto& z : zenoh) {
        if (keys.insert(client::dots_to_underscores(z.sn)).second) merged.push_back(std::move(z));
    }

    std::vector<DiscoveredDevice> cache;
    for (const auto& e : merged) cache.push_back(discovered_from_scan_entry(e));
    if (auto native = scan_cpp_native()) {
        for (auto& e : *native) {
            cache.push_back(discovered_from_scan_entry(e));
            merged.push_back(std::move(e));
        }
    } else {
        client::log(LogLevel::Warn, kManagerLog, "scan_cpp_native failed during aggregate scan: {}", native.error().to_string());
    }
    replace_cache(std::move(cache));
    if (client::log_enabled(LogLevel::Info)) client::log(LogLevel::Info, kManagerLog, "{}", scan_summary(merged));
    return merged;
}

std::vector<DiscoveredDevice> sdk_manager_scan_cache() {
    std::shared_lock l(state().cache_mu);
    return state().scan_cache;
}

// -- connect ---------------------------------------------------------------------------------

SdkResult<Device> sdk_manager_connect(ConnectTarget target, const std::string& name, std::optional<ConnectOptions> options) {
    if (auto ok = validate_device_name(name); !ok) return std::unexpected(ok.error());
    // A connect that meets a takeover of its name waits for it and, asking for the serial number
    // the takeover connected, takes its outcome; otherwise it goes on as after the takeover.
    auto slot = name_slot(name);
    bool met = false;
    std::uint64_t ended = 0;
    {
        std::lock_guard l(state().slots_mu);
        met = slot->takeover;
        ended = slot->takeovers_ended;
    }
    const rt::Permit turn = take_turn(*slot);
    if (target.kind == ConnectTarget::Kind::Sn) {
        std::shared_ptr<client::DeviceHandle> taken;
        {
            std::lock_guard l(state().slots_mu);
            if (met || slot->takeovers_ended != ended) taken = slot->taken.lock();
        }
        if (taken && taken->sn == target.text && state().clients.get_device(name) == taken &&
            client::device_is_connected(*taken)) {
            std::shared_lock l(state().devices_mu);
            auto it = state().devices.find(name);
            if (it != state().devices.end() && it->second.handle == taken) return it->second;
        }
    }
    return connect_named(std::move(target), name, std::move(options), true);
}

SdkResult<Device> manager_detail::connect_named(ConnectTarget target, const std::string& name,
                                                std::optional<ConnectOptions> options, bool by_application,
                                                bool through_bridge) {
    if (auto ok = validate_device_name(name); !ok) return std::unexpected(ok.error());
    const ConnectOptions o = options.value_or(ConnectOptions{});
    if (o.auto_time_sync_interval_ms) {
        const std::uint64_t ms = *o.auto_time_sync_interval_ms;
        if (ms == 0) return std::unexpected(SdkError::invalid_config("auto_time_sync_interval cannot be zero; use None to disable"));
        if (ms < 100) return std::unexpected(SdkError::invalid_config("auto_time_sync_interval must be >= 100ms"));
        if (ms > 3'600'000) {
            client::log(LogLevel::Warn, "kova_client::device",
                        "auto_time_sync_interval = {}, > 1h. Device clock may drift noticeably between syncs.",
                        duration_text(ms));
        }
    }
    client::set_zenoh_lease_ms(std::uint64_t{o.heartbeat_interval_ms} * o.session_timeout_count);
    (void)state();
    // A held name is refused before any discovery or session: nothing reaches the held device.
    if (auto free = state().clients.check_name_free(name); !free) return std::unexpected(into_sdk_error(std::move(free.error())));

    SdkResult<std::shared_ptr<client::DeviceHandle>> handle = std::unexpected(SdkError::of(SdkError::Kind::DeviceNotFound));
    switch (target.kind) {
    case ConnectTarget::Kind::CppNative: return connect_cpp_native(target, name);
    case ConnectTarget::Kind::Sn: {
        const std::string& sn = target.text;
        if (auto free = state().clients.check_sn_free(name, sn); !free) {
            return std::unexpected(into_sdk_error(std::move(free.error())));
        }
        const client::AskedSerial asked(sn);
        // The records that may lead to it: its whole serial number's, then its field's.
        const auto find = [&asked](const std::vector<DiscoveredDevice>& list) {
            std::vector<DiscoveredDevice> out;
            for (const auto& d : list)
                if (d.sn && *d.sn == asked.sn) out.push_back(d);
            for (const auto& d : list)
                if (d.sn && *d.sn != asked.sn && asked.record_may_be(*d.sn)) out.push_back(d);
            return out;
        };
        // Discovery (and the native listing) replaces the cache with all it found, matched or not; a
        // second look for a cached device that failed replaces it only when it finds the device (the
        // record of a silent address stays for the next connect's direct attempt otherwise; one that
        // led to another device, or to no answer on Zenoh, is gone already).
        const auto discover = [&find](bool again) {
            auto candidates = with_whole_serial_numbers(client::discover_devices());
            if (auto native = scan_cpp_native()) {
                for (const auto& e : *native) candidates.push_back(discovered_from_scan_entry(e));
            } else {
                client::log(LogLevel::Warn, kManagerLog, "scan_cpp_native failed during SN fallback scan: {}",
                            native.error().to_string());
            }
            auto found = find(candidates);
            if (!found.empty() || !again) replace_cache(std::move(candidates));
            return found;
        };
        std::vector<DiscoveredDevice> found;
        if (!through_bridge) {
            std::shared_lock l(state().cache_mu);
            found = find(state().scan_cache);
        }
        const bool cached = !found.empty();
        if (!cached && !through_bridge) found = discover(false);
        if (!found.empty()) {
            if (is_native_record(found.front())) return connect_cpp_native(ConnectTarget::cpp_native(sn, true), name);
            std::function<std::vector<DiscoveredDevice>()> again;
            if (cached) again = [&discover] { return discover(true); };
            handle = connect_discovered(found, name, asked, o, std::nullopt, again);
        } else if (o.enable_bridge) {
            const std::string key = client::dots_to_underscores(sn);
            if (!through_bridge) {
                client::log(LogLevel::Info, kManagerLog, "Device '{}' not found via scan, trying Zenoh (sn: {})...", sn, key);
            }
            auto z = zenoh_attempt(name, sn);
            if (!z) return std::unexpected(SdkError::of(SdkError::Kind::DeviceNotFound));
            handle = *z;
        } else {
            return std::unexpected(SdkError::of(SdkError::Kind::DeviceNotFound));
        }
        break;
    }
    case ConnectTarget::Kind::Address: {
        const std::string& address = target.text;
        if (auto rest = strip_native_address_prefix(address)) {
            return connect_cpp_native(ConnectTarget::cpp_native(*rest, true), name);
        }
        if (address.find(':') == std::string::npos || address.starts_with('/')) {
            return std::unexpected(SdkError::unsupported("Direct USB path connection not yet supported. Use scan() + connect by SN."));
        }
        std::optional<std::string> zenoh_sn;
        if (parse_port(std::string_view(address).substr(address.rfind(':') + 1)) == client::kDeviceZenohPort) {
            zenoh_sn = find_cached_zenoh_sn(address);
            if (!zenoh_sn) {
                (void)sdk_manager_scan();
                zenoh_sn = find_cached_zenoh_sn(address);
            }
        }
        if (zenoh_sn) {
            auto z = zenoh_attempt(name, *zenoh_sn, address);
            if (!z) return std::unexpected(into_sdk_error(std::move(z.error())));
            handle = *z;
        } else {
            // The device's own serial number when it reports one, else the address stands in.
            auto h = client::create_protocol_connection(state().clients, name, address,
                                                        DiscoveredDevice{address, std::nullopt, std::nullopt, TransportType::Udp},
                                                        client_options(o));
            if (!h) return std::unexpected(into_sdk_error(std::move(h.error())));
            handle = *h;
        }
        break;
    }
    case ConnectTarget::Kind::Handedness: {
        const Handedness side = target.handedness;
        auto discovered = client::discover_devices();
        replace_cache(discovered);
        std::vector<DiscoveredDevice> matches;
        for (const auto& d : discovered) {
            if (d.sn && handedness_of_sn(*d.sn) == side) matches.push_back(d);
        }
        // Devices, not records, by the evidence the records give: grouped by their first 16 bytes,
        // a group is as many devices as the most addresses one direct transport finds it at, or
        // the Zenoh keys (whole serial numbers) it has, whichever is more. One device found over
        // USB and the network is one; two addresses of one transport, or two keys, are two devices
        // whose serial numbers begin alike. A serial number under 16 bytes is whole: one device.
        struct Group {
            std::map<TransportType, std::set<std::string>> at;  // Zenoh: by key
            std::vector<std::string> sns;                       // as first found
            std::set<std::string> direct_sns;                   // each reported by its own device
            std::optional<DiscoveredDevice> record;             // the one connected: a direct one first
        };
        std::map<std::string, Group> groups;
        std::vector<std::string> order;
        for (const auto& m : matches) {
            const std::string key = client::dots_to_underscores(client::discover_serial_form(*m.sn));
            auto [it, fresh] = groups.try_emplace(key);
            if (fresh) order.push_back(key);
            Group& g = it->second;
            const bool zenoh = m.transport_type == TransportType::Zenoh;
            g.at[m.transport_type].insert(zenoh ? client::dots_to_underscores(*m.sn) : m.address);
            if (std::ranges::find(g.sns, *m.sn) == g.sns.end()) g.sns.push_back(*m.sn);
            if (!zenoh) g.direct_sns.insert(*m.sn);
            if (!g.record || (g.record->transport_type == TransportType::Zenoh && !zenoh)) g.record = m;
        }
        std::vector<std::string> sns;
        for (const auto& key : order) {
            Group& g = groups[key];
            std::size_t devices = std::max<std::size_t>(1, g.direct_sns.size());
            if (client::discover_field_may_be_cut(key)) {
                for (const auto& [t, seen] : g.at) devices = std::max(devices, seen.size());
            }
            g.sns.resize(devices, g.sns.front());
            sns.insert(sns.end(), g.sns.begin(), g.sns.end());
        }
        if (sns.empty()) return std::unexpected(SdkError::of(SdkError::Kind::DeviceNotFound));
        if (sns.size() > 1) return std::unexpected(SdkError::multiple_devices_found(side, std::move(sns)));
        matches = {*groups[order.front()].record};
        handle = connect_discovered({matches.front()}, name, client::AskedSerial(*matches.front().sn, true), o, side);
        break;
    }
    }
    if (!handle) return std::unexpected(handle.error());

    if (by_application) bump_name_epoch(name);
    release_replaced(name, *handle);
    return admit_connection(name, *handle, [&] { start_background(name, *handle, o); });
}

// -- auto-connect ----------------------------------------------------------------------------

SdkResult<Device> sdk_manager_auto_connect(const std::string& name) {
    if (auto ok = validate_device_name(name); !ok) return std::unexpected(ok.error());
    (void)state();
    return sdk_manager_auto_connect_to(name, client::discover_devices());
}

SdkResult<Device> sdk_manager_auto_connect_to(const std::string& name, const std::vector<DiscoveredDevice>& found) {
    if (auto ok = validate_device_name(name); !ok) return std::unexpected(ok.error());
    if (found.empty()) return std::unexpected(SdkError::of(SdkError::Kind::DeviceNotFound));
    auto key_of = [](const DiscoveredDevice& d) { return d.address.empty() ? d.sn.value_or("") : d.address; };
    if (found.size() > 1) {
        std::string keys;
        for (const auto& d : found) {
            if (!keys.empty()) keys += ", ";
            keys += key_of(d);
        }
        return std::unexpected(SdkError::internal(
            client::format("Found {} devices, please specify SN to connect. Available: {}", found.size(), keys)));
    }
    const DiscoveredDevice& d = found.front();
    const rt::Permit turn = take_turn(*name_slot(name));
    // The device held under the name is closed only once the new one is open and registered.
    auto h = client::create_protocol_connection(state().clients, name, key_of(d), d, std::nullopt, client::OnHeld::Replace);
    if (!h) return std::unexpected(into_sdk_error(std::move(h.error())));
    bump_name_epoch(name);
    release_replaced(name, *h);
    return admit_connection(name, *h);
}

// -- snapshot and look-ups -------------------------------------------------------------------

std::vector<std::pair<std::string, Device>> connected_devices_snapshot() {
    // A connect registers with the client before its entry goes in, and a disconnect leaves the
    // client before its entry goes. So the client's list judges only the entries seen before it was
    // taken: one put in after it would look gone and be dropped under its connect.
    std::vector<std::pair<std::string, std::shared_ptr<client::DeviceHandle>>> seen;
    {
        std::shared_lock l(state().devices_mu);
        for (const auto& [n, d] : state().devices) seen.emplace_back(n, d.handle);
    }
    auto conns = state().clients.list_devices();
    if (const auto& hook = snapshot_listed_hook()) hook();
    std::unordered_set<std::string> keys;
    for (const auto& [k, _] : conns) keys.insert(k);
    std::vector<std::pair<std::string, Device>> out;
    std::vector<std::pair<std::string, std::shared_ptr<client::DeviceHandle>>> added;
    std::vector<Device> dropped;  // released after the lock
    {
        std::unique_lock l(state().devices_mu);
        for (const auto& [n, h] : seen) {
            auto it = state().devices.find(n);
            if (keys.contains(n) || it == state().devices.end() || it->second.handle != h) continue;
            dropped.push_back(std::move(it->second));
            state().devices.erase(it);
        }
        for (const auto& [k, h] : conns) {
            auto it = state().devices.find(k);
            if (it == state().devices.end()) {
                it = state().devices.emplace(k, device_new(h)).first;
                added.emplace_back(k, h);
            }
            out.emplace_back(k, it->second);
        }
    }
    // A connection of the list may have been disconnected, its entry removed, before the one made
    // here went in: that entry must not outlive it.
    for (const auto& [k, h] : added) {
        if (state().clients.get_device(k) == h) {
            join_global_subscriptions(h->sn);
            continue;
        }
        std::unique_lock l(state().devices_mu);
        auto it = state().devices.find(k);
        if (it == state().devices.end() || it->second.handle != h) continue;
        dropped.push_back(std::move(it->second));
        state().devices.erase(it);
    }
    return out;
}

std::vector<Device> connected_device_entries() {
    std::vector<Device> out;
    std::shared_lock l(state().devices_mu);
    for (const auto& [_, d] : state().devices) {
        if (d.handle && client::device_is_connected(*d.handle)) out.push_back(d);
    }
    return out;
}

std::optional<Device> sdk_manager_get_device(const std::string& name) {
    std::optional<Device> d;
    {
        std::shared_lock l(state().devices_mu);
        auto it = state().devices.find(name);
        if (it != state().devices.end()) d = it->second;
    }
    if (!d || !d->handle || !client::device_is_connected(*d->handle)) return std::nullopt;
    return d;
}

ManagerEntries sdk_manager_entries(const std::string& name) {
    ManagerEntries e;
    {
        std::shared_lock l(state().devices_mu);
        e.device = state().devices.contains(name);
    }
    {
        std::lock_guard l(state().bridges_mu);
        e.bridge = state().bridges.contains(name);
    }
    {
        std::lock_guard l(state().tokens_mu);
        e.node_token = state().node_tokens.contains(name);
    }
    {
        std::lock_guard l(state().watchers_mu);
        e.watcher = state().watchers.contains(name);
    }
    return e;
}

// -- disconnect ------------------------------------------------------------------------------

namespace manager_detail {

void stop_background(const std::string& name) {
    shutdown_bridge(name);
    std::optional<NodeTokenEntry> token;
    {
        std::lock_guard l(state().tokens_mu);
        if (auto n = state().node_tokens.extract(name)) token = std::move(n.mapped());
    }
    if (token) token->task.abort();
    rt::JoinHandle<void> watcher;
    {
        std::lock_guard l(state().watchers_mu);
        if (auto n = state().watchers.extract(name)) watcher = std::move(n.mapped());
    }
    if (watcher.valid()) watcher.abort();
}

void remove_device_entry(const std::string& name, const std::optional<std::string>& sn) {
    stop_background(name);
    std::optional<Device> gone;
    {
        std::unique_lock l(state().devices_mu);
        if (auto n = state().devices.extract(name)) gone = std::move(n.mapped());
    }
    gone.reset();
    if (sn) unregister_device(*sn);
}

void remove_device_entry_of(const std::string& name, const std::shared_ptr<client::DeviceHandle>& h) {
    const auto ours = [&] {
        auto it = state().devices.find(name);
        return it != state().devices.end() && it->second.handle == h;
    };
    {
        std::shared_lock l(state().devices_mu);
        if (!ours()) return;
    }
    stop_background(name);
    std::optional<Device> gone;
    {
        std::unique_lock l(state().devices_mu);
        if (!ours()) return;
        auto n = state().devices.extract(name);
        gone = std::move(n.mapped());
    }
    const std::string sn = gone->sn;
    gone.reset();
    unregister_device(sn);
}

}  // namespace manager_detail

SdkResult<> sdk_manager_disconnect(const std::string& name) {
    bump_name_epoch(name);
    return disconnect_named(name);
}

SdkResult<> manager_detail::disconnect_named(const std::string& name) {
    std::optional<std::string> sn;
    {
        std::shared_lock l(state().devices_mu);
        auto it = state().devices.find(name);
        if (it != state().devices.end()) sn = it->second.sn;
    }
    auto r = state().clients.disconnect(name);
    remove_device_entry(name, sn);
    if (!r) return std::unexpected(into_sdk_error(std::move(r.error())));
    return {};
}

namespace {

// Client disconnects that report a failure once, keyed by name (tests only).
struct InjectedFailures {
    std::mutex mu;
    std::unordered_map<std::string, client::ClientError> by_name;
};
InjectedFailures& injected_failures() {
    static auto* f = new InjectedFailures;  // leaked: reached from exit hooks
    return *f;
}

std::expected<void, client::ClientError> client_disconnect(const std::string& name) {
    auto r = state().clients.disconnect(name);
    auto& f = injected_failures();
    std::lock_guard l(f.mu);
    if (auto n = f.by_name.extract(name)) return std::unexpected(std::move(n.mapped()));
    return r;
}

}  // namespace

void fail_next_client_disconnect(const std::string& name, client::ClientError error) {
    auto& f = injected_failures();
    std::lock_guard l(f.mu);
    f.by_name.insert_or_assign(name, std::move(error));
}

SdkResult<> sdk_manager_disconnect_all() {
    std::vector<std::string> sns;
    {
        std::shared_lock l(state().devices_mu);
        for (const auto& [_, d] : state().devices) sns.push_back(d.sn);
    }
    {
        // Ends every takeover under way, including one whose name is between its two connections.
        std::lock_guard l(state().slots_mu);
        for (auto& [_, slot] : state().slots) ++slot->epoch;
    }
    // Every name is disconnected and the tables emptied even when one fails: at exit this is what
    // closes the other sessions with a goodbye. The first failure is reported afterwards.
    std::optional<client::ClientError> first_failure;
    for (const auto& [n, _] : state().clients.list_devices()) {
        auto r = client_disconnect(n);
        if (!r && !first_failure) first_failure = std::move(r.error());
    }
    std::vector<std::string> bridged;
    {
        std::lock_guard l(state().bridges_mu);
        for (const auto& [n, _] : state().bridges) bridged.push_back(n);
    }
    for (const auto& n : bridged) shutdown_bridge(n);
    std::unordered_map<std::string, NodeTokenEntry> tokens;
    {
        std::lock_guard l(state().tokens_mu);
        tokens.swap(state().node_tokens);
    }
    for (auto& [_, t] : tokens) t.task.abort();
    std::unordered_map<std::string, rt::JoinHandle<void>> watchers;
    {
        std::lock_guard l(state().watchers_mu);
        watchers.swap(state().watchers);
    }
    for (auto& [_, w] : watchers) w.abort();
    std::unordered_map<std::string, Device> devices;
    {
        std::unique_lock l(state().devices_mu);
        devices.swap(state().devices);
    }
    devices.clear();
    for (const auto& sn : sns) unregister_device(sn);
    if (first_failure) return std::unexpected(into_sdk_error(std::move(*first_failure)));
    return {};
}

}  // namespace kova::sdk
