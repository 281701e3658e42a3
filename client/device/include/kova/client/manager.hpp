// The process-wide registry of connected devices, its events, and the direct connection set-up.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kova/client/device_handle.hpp"
#include "kova/rt/broadcast.hpp"

namespace kova::client {

struct ManagerEvent {
    enum class Kind : std::uint8_t { DeviceConnected = 0, DeviceDisconnected = 1 };
    Kind kind = Kind::DeviceConnected;
    TransportType transport = TransportType::Udp;      // DeviceConnected
    CloseReason reason = CloseReason::UserInitiated;  // DeviceDisconnected
    std::string name;
    std::string sn;
    friend bool operator==(const ManagerEvent&, const ManagerEvent&) = default;
};

inline constexpr std::size_t kManagerEventCapacity = 64;

// The device a connect by serial number asks for. A DISCOVER reply holds only the first 16 bytes
// of a serial number (`field`); the device's full serial number is what its "serial_number"
// resource reports. Asked for by the whole serial number, the device must report exactly `sn`;
// asked for by a discovery record's (`from_record`), `sn` is that record's field, and the device
// is taken with the full serial number it reports for it.
struct AskedSerial {
    AskedSerial(std::string s, bool record = false)
        : sn(std::move(s)), from_record(record), field(record ? sn : discover_serial_form(sn)) {}
    std::string sn;
    bool from_record = false;
    std::string field;

    // Whether a discovery record of this serial number (a direct one gives the field, a Zenoh one
    // the whole) may lead to the device.
    bool record_may_be(std::string_view record_sn) const { return record_sn == sn || record_sn == field; }
    // Whether `full`, the serial number a device reports, is the asked one.
    bool is(std::string_view full) const { return from_record ? discover_serial_form(full) == sn : full == sn; }
};

class ClientManager {
public:
    ClientManager();
    ClientManager(const ClientManager&) = delete;
    ClientManager& operator=(const ClientManager&) = delete;

    // Refused with Protocol while the serial number is connected under another name, and with
    // OnHeld::Refuse while the name is held by a connected device (a disconnected holder is
    // replaced). With OnHeld::Replace a connected holder gives the name up and is closed as
    // disconnect closes it, after the new device is in the table.
    std::expected<void, ClientError> register_device(const std::string& name, const std::string& sn,
                                                     std::shared_ptr<DeviceHandle> handle,
                                                     OnHeld on_held = OnHeld::Refuse);
    // The refusal register_device gives when `sn` is connected under a name other than `name`;
    // lets a connect refuse before it opens anything. With `field`, `sn` is what a DISCOVER reply
    // gave, and a connected serial number whose first 16 bytes give it is refused as well: the
    // device may be that one.
    std::expected<void, ClientError> check_sn_free(const std::string& name, const std::string& sn, bool field = false) const;
    // The refusal, before HELLO, of a device whose DISCOVER reply `id` may be that of a device
    // connected under another name: its serial number begins with the reply's field, the two do not
    // advertise two different addresses, and (held directly over `transport`) an address one
    // advertises is where the other was dialled (`dialled`: this connect's address and endpoints).
    std::expected<void, ClientError> check_field_free(const std::string& name, const DeviceIdentity& id,
                                                      TransportType transport,
                                                      const std::vector<std::string>& dialled) const;
    // With OnHeld::Refuse, the refusal register_device gives while the name is held by a connected
    // device; lets a connect refuse before it sends anything.
    std::expected<void, ClientError> check_name_free(const std::string& name, OnHeld on_held = OnHeld::Refuse) const;
    // Every refusal known before any packet goes to the device: the name held (as check_name_free),
    // the serial number its discovery record gives connected under another name, or, without one,
    // a connected device under another name at its address (a UDP address compared by `endpoints`,
    // what it resolved to, with those each held device resolved at its connect, so any spelling of
    // a held address is refused). With `asked` (a connect by serial number) that serial number is
    // the one checked, and a connected device of another serial number at the address marks the
    // record out of date (ClientError::stale_record).
    std::expected<void, ClientError> check_record_free(const std::string& name, const DiscoveredDevice& device,
                                                       const std::vector<std::string>& endpoints = {},
                                                       OnHeld on_held = OnHeld::Refuse,
                                                       const std::optional<AskedSerial>& asked = std::nullopt) const;
    // Removes the device and shuts its backend down; an unknown name succeeds without an event.
    // With `only`, nothing happens unless the name still holds that handle: a cleanup for a lost
    // connection must not close a newer one that took the name meanwhile.
    std::expected<void, ClientError> disconnect(const std::string& name, const DeviceHandle* only = nullptr);
    rt::broadcast::Receiver<ManagerEvent> subscribe_events() const;
    std::shared_ptr<DeviceHandle> get_device(const std::string& name) const;
    std::vector<std::pair<std::string, std::shared_ptr<DeviceHandle>>> list_devices() const;
    std::optional<std::string> device_sn(const std::string& name) const;
    rt::broadcast::Sender<ManagerEvent> event_sender() const;

private:
    // Closes a device already taken out of the table (a direct session with its goodbye unless
    // told otherwise) and announces its DeviceDisconnected.
    std::expected<void, ClientError> close_removed(const std::string& name, DeviceHandle& h, bool goodbye = true);
    std::expected<void, ClientError> check_sn_free_locked(const std::string& name, const std::string& sn,
                                                          bool field = false) const;
    std::expected<void, ClientError> check_name_free_locked(const std::string& name, OnHeld on_held) const;

    mutable std::shared_mutex lock_;
    std::unordered_map<std::string, std::shared_ptr<DeviceHandle>> device_table_;
    std::unordered_map<std::string, std::string> device_sns_;
    rt::broadcast::Sender<ManagerEvent> event_sender_;
};

// The one manager of the process: made on first use, never destroyed.
ClientManager& client_manager();

// Every place that decides a device's identity, the serial number a new handle carries (tests/
// manager/test_identity_places.py reads this table and finds every place that makes a handle or
// registers one in it). A device's identity is its whole serial number or the connect fails.
//
// | file | place | identity | checked by |
// |---|---|---|---|
// | client/device/src/manager.cpp | create_protocol_connection: USB and UDP, by address, serial number or handedness, auto connect, reconnects and takeovers of a direct device | the whole serial number the device reports; a DISCOVER field of 16 bytes (perhaps the beginning of a longer one) is asked for it again within the time-out on any other answer, and the connect fails without it; a field under 16 bytes, or a device that lists no "serial_number" resource, keeps its field | ProfileConnect.TheWholeSerialNumberOrNoConnect |
// | client/zenoh/src/connect.cpp | zenoh_connect: by serial number through a bridge or at the device's endpoint, an address at port 7447 | the asked whole serial number, which the capability answer names (or, naming none, is its key) | scenario_serial_number_read_outcomes |
// | sdk/manager/src/native.cpp | connect_cpp_native: a first-generation hand on USB | the serial number the hand reports, else the one asked, else the name | NativeConnect.SerialNumberFallsBackToTheTargetThenToTheName |
//
// Connects a device found by a scan over USB serial or UDP: session, handshake, capability, the
// device's own serial number, registration (see register_device for `on_held`) and the
// DeviceConnected event. The handle carries the serial number the device reports in its
// "serial_number" resource, which must agree with its DISCOVER reply (a device whose two answers
// disagree is refused); a device without one keeps its DISCOVER reply's, and `sn` stands in for a
// device that reports none. With `asked` (a connect by serial number) the device must be that one:
// another one at the record's address fails the connect, before HELLO when its DISCOVER reply tells,
// the error marked as a stale record (a Zenoh record's answer is checked by zenoh_connect).
std::expected<std::shared_ptr<DeviceHandle>, ClientError> create_protocol_connection(
    ClientManager& manager, const std::string& name, const std::string& sn, DiscoveredDevice device,
    std::optional<ClientConnectOptions> options = std::nullopt, OnHeld on_held = OnHeld::Refuse,
    std::optional<AskedSerial> asked = std::nullopt);

inline constexpr std::string_view kNativeConnectRefused =
    "Cannot create protocol connection for CppNative transport. Use SdkManager::connect with ConnectTarget::CppNative "
    "instead.";

}  // namespace kova::client
