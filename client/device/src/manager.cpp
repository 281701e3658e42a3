#include "kova/client/manager.hpp"

#include "kova/client/discovery.hpp"

#include "kova/client/zenoh/connect.hpp"
#include "kova/client/zenoh/keys.hpp"

#include "kova/client/log.hpp"
#include "kova/client/message.hpp"
#include "kova/rt/process.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kova::client {
namespace {

constexpr std::string_view kClientManagerLog = "kova_client::manager";

void send_event(const rt::broadcast::Sender<ManagerEvent>& tx, ManagerEvent e) {
    (void)tx.send(std::move(e));  // nobody listening is fine
}

}  // namespace

ClientManager::ClientManager() : event_sender_(rt::broadcast::channel<ManagerEvent>(kManagerEventCapacity).first) {}

ClientManager& client_manager() {
    static auto* m = new rt::PerProcess<ClientManager>();  // a forked child's devices are its own
    return m->get([] { return new ClientManager(); });
}

std::expected<void, ClientError> ClientManager::check_sn_free_locked(const std::string& name, const std::string& sn,
                                                                    bool field) const {
    // Everything downstream (streams, host-computed resources, parameters) is keyed by serial
    // number: a second live connection of one would take over the first one's state.
    for (const auto& [other, other_sn] : device_sns_) {
        if (other == name || (other_sn != sn && !(field && discover_serial_form(other_sn) == sn))) continue;
        auto it = device_table_.find(other);
        if (it != device_table_.end() && device_is_connected(*it->second)) {
            return std::unexpected(
                ClientError::protocol("Serial number '" + other_sn + "' already connected as '" + other + "'"));
        }
    }
    return {};
}

std::expected<void, ClientError> ClientManager::check_sn_free(const std::string& name, const std::string& sn,
                                                             bool field) const {
    std::shared_lock l(lock_);
    return check_sn_free_locked(name, sn, field);
}

std::expected<void, ClientError> ClientManager::check_name_free_locked(const std::string& name, OnHeld on_held) const {
    if (on_held == OnHeld::Replace) return {};
    auto it = device_table_.find(name);
    if (it != device_table_.end() && device_is_connected(*it->second)) {
        return std::unexpected(ClientError::protocol("Alias '" + name + "' already in use by a connected device"));
    }
    return {};
}

std::expected<void, ClientError> ClientManager::check_field_free(const std::string& name, const DeviceIdentity& id,
                                                                TransportType transport,
                                                                const std::vector<std::string>& dialled) const {
    const auto advertised = [](const std::optional<DeviceIdentity>& i) -> std::optional<std::string> {
        if (!i || i->port == 0 || !i->ip) return std::nullopt;
        return *i->ip + ":" + std::to_string(i->port);
    };
    const std::optional<std::string> here = advertised(id);
    std::shared_lock l(lock_);
    for (const auto& [other, other_sn] : device_sns_) {
        if (other == name || discover_serial_form(other_sn) != id.serial_number) continue;
        auto it = device_table_.find(other);
        if (it == device_table_.end() || !device_is_connected(*it->second)) continue;
        // A field under 16 bytes is the whole serial number. Two devices whose serial numbers
        // begin alike answer DISCOVER alike. Held directly over
        // this transport (never at the address dialled now: the record check refuses that), it is
        // this device only where an address says so: the one either advertises is where the other
        // was dialled. Two advertising one address (a factory default) or none are two devices until
        // the whole serial number, asked in the session, says otherwise.
        const DeviceHandle& h = *it->second;
        const std::optional<std::string> there = advertised(h.device_info);
        if (id.serial_number.size() < kDiscoverSerialBytes) {  // the whole serial number: that one's
            return std::unexpected(
                ClientError::protocol("Serial number '" + other_sn + "' already connected as '" + other + "'"));
        }
        if (here && there && *here != *there) continue;
        if (h.discovered.transport_type == transport && h.kind() == BackendKind::Direct) {
            std::vector<std::string> theirs = h.endpoints;
            theirs.push_back(h.discovered.address);
            const auto in = [](const std::vector<std::string>& v, const std::optional<std::string>& a) {
                return a && std::ranges::find(v, *a) != v.end();
            };
            if (!in(theirs, here) && !in(dialled, there)) continue;
        }
        return std::unexpected(ClientError::protocol("Serial number '" + other_sn + "' already connected as '" + other + "'"));
    }
    return {};
}

std::expected<void, ClientError> ClientManager::check_name_free(const std::string& name, OnHeld on_held) const {
    std::shared_lock l(lock_);
    return check_name_free_locked(name, on_held);
}

std::expected<void, ClientError> ClientManager::check_record_free(const std::string& name, const DiscoveredDevice& device,
                                                                 const std::vector<std::string>& endpoints,
                                                                 OnHeld on_held,
                                                                 const std::optional<AskedSerial>& asked) const {
    struct Held {
        std::string name, sn;
        std::shared_ptr<DeviceHandle> handle;
    };
    std::vector<Held> held;  // the devices held there under other names
    {
        std::shared_lock l(lock_);
        if (auto free = check_name_free_locked(name, on_held); !free) return free;
        if (asked) {
            if (auto free = check_sn_free_locked(name, asked->sn, asked->from_record); !free) return free;
        } else if (device.sn) {
            return check_sn_free_locked(name, *device.sn);
        }
        for (const auto& [other, h] : device_table_) {
            if (other == name || h->discovered.transport_type != device.transport_type) continue;
            bool same = h->discovered.address == device.address;
            for (const auto& e : h->endpoints) same = same || std::ranges::find(endpoints, e) != endpoints.end();
            if (!same) continue;
            auto it = device_sns_.find(other);
            held.push_back({other, it == device_sns_.end() ? h->sn : it->second, h});
        }
    }
    if (asked) {
        // One address, one device: a record of another serial number where a connected device is
        // held is out of date, and nothing is sent there (a DISCOVER would disturb the held one).
        for (const auto& h : held) {
            if (asked->is(h.sn) || !device_is_connected(*h.handle)) continue;
            return std::unexpected(ClientError::protocol(format("The address '{}' of '{}' is held by device '{}' as '{}'",
                                                                device.address, asked->sn, h.sn, h.name))
                                       .as_stale_record()
                                       .answered_as(h.sn));
        }
        return {};
    }
    for (const auto& h : held) {
        if (auto free = check_sn_free(name, h.sn); !free) return free;
    }
    return {};
}

std::expected<void, ClientError> ClientManager::register_device(const std::string& name, const std::string& sn,
                                                                std::shared_ptr<DeviceHandle> handle, OnHeld on_held) {
    std::shared_ptr<DeviceHandle> replaced;
    {
        std::unique_lock l(lock_);
        auto it = device_table_.find(name);
        const bool held = it != device_table_.end() && device_is_connected(*it->second);
        if (!held || on_held == OnHeld::Replace) {
            if (auto free = check_sn_free_locked(name, sn); !free) return free;
        }
        if (it == device_table_.end()) {
            device_table_.emplace(name, std::move(handle));
            device_sns_.insert_or_assign(name, sn);
            return {};
        }
        if (auto free = check_name_free_locked(name, on_held); !free) return free;
        log(LogLevel::Info, kClientManagerLog, "Replacing {} device '{}' (old sn: {}) with new connection (sn: {})",
            held ? "connected" : "disconnected", name, it->second->sn, sn);
        if (held) replaced = it->second;
        it->second = std::move(handle);
        device_sns_.insert_or_assign(name, sn);
    }
    // The name already belongs to the new device; a failed close of the old one cannot undo that.
    // The same device reopened shares its session with the new connection: the old one's goodbye
    // would end it on the device.
    if (replaced) {
        if (auto r = close_removed(name, *replaced, replaced->sn != sn); !r) {
            log(LogLevel::Warn, kClientManagerLog, "Closing the replaced device '{}' (sn: {}) failed: {}", name, replaced->sn,
                r.error().to_string());
        }
    }
    return {};
}

std::expected<void, ClientError> ClientManager::close_removed(const std::string& name, DeviceHandle& h, bool goodbye) {
    if (auto* d = h.direct()) {
        std::unique_lock sl(d->lock);
        if (auto r = d->session->close(goodbye); !r) return std::unexpected(r.error());
    } else if (auto* z = h.zenoh()) {
        z->disconnect();
    } else {
        h.native()->disconnect();
    }
    send_event(event_sender(), ManagerEvent{ManagerEvent::Kind::DeviceDisconnected, h.discovered.transport_type,
                                            CloseReason::UserInitiated, name, h.sn});
    return {};
}

std::expected<void, ClientError> ClientManager::disconnect(const std::string& name, const DeviceHandle* only) {
    std::shared_ptr<DeviceHandle> h;
    {
        // Only the removal holds the lock: closing waits on the device's runtime, whose workers
        // may themselves be waiting for this lock.
        std::unique_lock l(lock_);
        auto it = device_table_.find(name);
        if (it == device_table_.end() || (only && it->second.get() != only)) return {};
        h = std::move(it->second);
        device_table_.erase(it);
        device_sns_.erase(name);
    }
    return close_removed(name, *h);
}

rt::broadcast::Receiver<ManagerEvent> ClientManager::subscribe_events() const {
    std::shared_lock l(lock_);
    return event_sender_.subscribe();
}

std::shared_ptr<DeviceHandle> ClientManager::get_device(const std::string& name) const {
    std::shared_lock l(lock_);
    auto it = device_table_.find(name);
    return it == device_table_.end() ? nullptr : it->second;
}

std::vector<std::pair<std::string, std::shared_ptr<DeviceHandle>>> ClientManager::list_devices() const {
    std::shared_lock l(lock_);
    return {device_table_.begin(), device_table_.end()};
}

std::optional<std::string> ClientManager::device_sn(const std::string& name) const {
    std::shared_lock l(lock_);
    auto it = device_sns_.find(name);
    if (it == device_sns_.end()) return std::nullopt;
    return it->second;
}

rt::broadcast::Sender<ManagerEvent> ClientManager::event_sender() const {
    std::shared_lock l(lock_);
    return event_sender_;
}

namespace {

ClientError answers_as_another(const DiscoveredDevice& device, std::string_view answered, const AskedSerial& asked) {
    return ClientError::protocol(format("The device at '{}' answers as serial number '{}', not '{}'", device.address,
                                        answered, asked.sn))
        .as_stale_record()
        .answered_as(std::string(answered));
}

// The serial number a device reports in its "serial_number" resource; none when it lists no such
// text resource. A device whose DISCOVER field `told` is whole (under 16 bytes, or none) and that
// answers the read with nothing or refuses it keeps that field; one that stops answering fails the
// connect. A field of 16 bytes may be the first bytes of a longer serial number, which only this
// read gives: every answer short of a serial number (a status, a time-out, text that does not
// decode, nothing) is asked again until `limit` after the first ask (at least once more), and
// the connect then fails naming the last answer.
std::expected<std::optional<std::string>, ClientError> reported_serial_number(const DeviceHandle& h, std::string_view told,
                                                                              std::chrono::milliseconds limit) {
    constexpr std::string_view path = "serial_number";
    auto r = find_resource(h, path);
    if (!r || !r->can_get() || (r->schema_id != 0 && r->schema_id != schema_id_of<std::string>())) return std::nullopt;
    using K = ClientError::Kind;
    const bool may_be_cut = told.size() >= kDiscoverSerialBytes;  // as discover_field_may_be_cut
    const auto start = std::chrono::steady_clock::now();
    for (int ask = 1;; ++ask) {
        auto v = device_get<std::string>(h, path);
        std::string why;
        if (v) {
            // A firmware's fixed text buffer pads with NULs, as the DISCOVER field does: the same
            // device is the same serial number on every road.
            while (!v->empty() && v->back() == '\0') v->pop_back();
            if (!v->empty()) return std::optional<std::string>(std::move(*v));
            if (!may_be_cut) return std::nullopt;
            why = "an empty serial number";
        } else {
            const K kind = v.error().kind();
            if (kind == K::Transport || kind == K::Session || kind == K::Disconnected) return std::unexpected(v.error());
            if (!may_be_cut) {
                if (kind == K::ConnectionTimeout || kind == K::OperationTimeout) return std::unexpected(v.error());
                log(LogLevel::Warn, kClientManagerLog, "Device at '{}' gave no serial number: {}", h.discovered.address,
                    v.error().to_string());
                return std::nullopt;
            }
            why = v.error().to_string();
        }
        const auto spent = std::chrono::steady_clock::now() - start;
        if (ask >= 2 && spent >= limit) {
            return std::unexpected(ClientError::protocol(
                format("The device at '{}' answers DISCOVER as serial number '{}', which may begin a longer one, and its "
                       "whole serial number could not be read within {} ms ({} asks; the last answer: {})",
                       h.discovered.address, told, limit.count(), ask, why)));
        }
        log(LogLevel::Debug, kClientManagerLog, "Device at '{}' gave no whole serial number ({}); asking again",
            h.discovered.address, why);
        // A busy device answers again soon; the pause grows so a slow one is not flooded.
        const auto pause = std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10 * ask),
                                                                         std::chrono::milliseconds(200));
        const auto left = limit - spent;
        std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(1), std::min<std::chrono::steady_clock::duration>(pause, left)));
    }
}

}  // namespace

std::expected<std::shared_ptr<DeviceHandle>, ClientError> create_protocol_connection(
    ClientManager& manager, const std::string& name, const std::string& sn, DiscoveredDevice device,
    std::optional<ClientConnectOptions> options, OnHeld on_held, std::optional<AskedSerial> asked) {
    const ClientConnectOptions opts = options.value_or(ClientConnectOptions{});
    std::expected<std::unique_ptr<DeviceSession>, ClientError> session = std::unexpected(ClientError{});
    // The serial number the DISCOVER reply gives is checked before HELLO: a device held under
    // another name keeps its one session undisturbed (a second HELLO would join it, and the
    // refused connection's CLOSE would end it). Registration checks again, for a connect racing this one.
    // Only this check knows a held device reached at an address the table does not hold for it
    // (another of its addresses, or a record without a serial number): that costs one DISCOVER.
    // The reply holds 16 bytes: a held serial number that begins with them may be this device.
    // (No key is made on this road: a serial number unfit for a Zenoh key is refused where one is.)
    // Asked for by serial number, only that device will do: another one answering at the record's
    // address (reassigned, swapped) is refused, the record marked out of date: before HELLO when its
    // DISCOVER reply tells, else once it reports its serial number.
    std::optional<UdpAddress> resolved;
    const BeforeHello held_check = [&manager, &name, &sn, &device, &asked,
                                    &resolved](const DeviceIdentity& id) -> std::expected<void, ClientError> {
        if (asked && id.serial_number != asked->field) {
            return std::unexpected(answers_as_another(device, id.serial_number, *asked));
        }
        if (id.serial_number.empty()) return manager.check_sn_free(name, sn);
        std::vector<std::string> dialled = resolved ? resolved->same_as : std::vector<std::string>{};
        dialled.push_back(device.address);
        return manager.check_field_free(name, id, device.transport_type, dialled);
    };
    // Even a DISCOVER from a second socket can draw a device's stream away from the connection
    // that holds it: a device known to be held is refused before anything is sent to it.
    // The address is resolved once for the whole connect, and the held devices are compared by what
    // theirs resolved to at their connect.
    if (device.transport_type == TransportType::Udp) {
        auto r = resolve_udp_address(device.address);
        if (!r) return std::unexpected(ClientError::transport(std::move(r.error())));
        resolved = std::move(*r);
    }
    if (device.transport_type == TransportType::Udp || device.transport_type == TransportType::Usb) {
        if (auto free = manager.check_record_free(name, device, resolved ? resolved->same_as : std::vector<std::string>{},
                                                  on_held, asked);
            !free) {
            return std::unexpected(free.error());
        }
    }
    switch (device.transport_type) {
    case TransportType::Zenoh: {
        ZenohConnectOptions zo;
        zo.address = device.address;
        zo.on_held = on_held;
        return zenoh_connect(manager, name, sn, std::move(zo));
    }
    case TransportType::CppNative: return std::unexpected(ClientError::protocol(std::string(kNativeConnectRefused)));
    case TransportType::Udp: session = DeviceSession::connect_udp(resolved->connect_to, device.local_ip, opts, held_check); break;
    case TransportType::Usb: session = DeviceSession::connect_usb(device.address, opts, {}, held_check); break;
    }
    if (!session) return std::unexpected(session.error());
    std::optional<DeviceIdentity> info = (*session)->identity();
    auto backend = std::make_shared<DirectBackend>(std::move(*session));
    // The table first, then the serial number in it: the handle is made once its serial number is known.
    // A refusal from here on drops the session without a CLOSE, as any failed connect after HELLO does.
    DeviceHandle probe(backend, name, sn, device, info);
    if (auto r = capability_negotiation(probe); !r) return std::unexpected(r.error());
    const std::string told = info ? info->serial_number : std::string();
    // As the session's requests take it: beyond about a century the time-out counts as none.
    const auto limit = std::chrono::milliseconds(std::min<std::uint64_t>(opts.timeout_ms, 100ull * 365 * 24 * 3600 * 1000));
    auto reported = reported_serial_number(probe, told, limit);
    if (!reported) return std::unexpected(reported.error());
    if (*reported && !told.empty() && discover_serial_form(**reported) != told) {
        auto e = ClientError::protocol(format("The device at '{}' answers DISCOVER as serial number '{}' but reports "
                                              "serial number '{}'",
                                              device.address, told, **reported));
        return std::unexpected(asked ? std::move(e).as_stale_record() : std::move(e));
    }
    const std::string own = reported->value_or(told);
    if (asked && !asked->is(own)) {
        // Another device whose serial number begins alike (its DISCOVER reply was the asked one's):
        // unless it is held here, reached at another of its addresses, its session ends as any
        // connection's does, free at once for whoever asks for it next.
        if (!own.empty() && manager.check_sn_free(name, own)) {
            std::unique_lock sl(backend->lock);
            (void)backend->session->close(true);
        }
        return std::unexpected(answers_as_another(device, own, *asked));
    }
    const std::string handle_sn = own.empty() ? sn : own;
    if (info && *reported) info->serial_number = **reported;
    auto tx = manager.event_sender();
    const TransportType transport = device.transport_type;
    backend->session->set_disconnect_handler([tx, transport, name, handle_sn](std::uint8_t reason) {
        send_event(tx, ManagerEvent{ManagerEvent::Kind::DeviceDisconnected, transport, static_cast<CloseReason>(reason),
                                    name, handle_sn});
    });
    auto handle = std::make_shared<DeviceHandle>(backend, name, handle_sn, std::move(device), std::move(info),
                                                 Capability(probe.lock_resource_table().table));
    handle->capability_request_counter = probe.capability_request_counter.load();
    if (resolved) handle->endpoints = std::move(resolved->same_as);
    if (auto r = manager.register_device(name, handle_sn, handle, on_held); !r) return std::unexpected(r.error());
    send_event(tx, ManagerEvent{ManagerEvent::Kind::DeviceConnected, transport, CloseReason::UserInitiated, name, handle_sn});
    return handle;
}

}  // namespace kova::client
