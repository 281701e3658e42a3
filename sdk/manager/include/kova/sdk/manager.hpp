// sdk/manager/include/kova/sdk/manager.hpp
// The process-wide SDK manager: aggregate scan, connect (by serial number, address, handedness or
// a first-generation hand in process), the tables of connected devices and of the background
// tasks that share a device between hosts (bridge, presence token, watcher), and disconnect.
// One per process, created on first use, never destroyed. Every call blocks its caller and must
// not be made from a thread that drives asynchronous tasks.
//
// A device's identity is its whole serial number, as the device reports it in its "serial_number"
// resource. A DISCOVER reply holds only the first 16 bytes (the field), which devices whose serial
// numbers begin alike share: a record of the field is a candidate, never the device. Every place
// keyed by a device's identity, and how it comes by the whole serial number (tests/manager/
// test_identity_places.py reads this table and finds every such place in the code in it):
//
// | file | place | keyed by | checked by |
// |---|---|---|---|
// | client/link/src/link_frame.cpp | discover_serial_form, serial_text | the field's text, nothing else | LinkFrame.DiscoverSerialFormIsTheFieldsText |
// | client/link/include/kova/client/link_frame.hpp | discover_serial_form, serial_text | as above | LinkFrame.DiscoverSerialFormIsTheFieldsText |
// | client/session/src/session.cpp | DeviceIdentity of the handshake | the field, until the device reports the whole | test_every_serial_number_is_one_identity_from_scan_to_stored_files |
// | client/device/src/discovery.cpp | UdpScanResult::merge, dedup_discovered_devices | a field that may be cut with its address: one record per answering address | DiscoveryMerge.UdpRepliesOfAFullFieldAreKeptPerAddress |
// | client/device/include/kova/client/discovery.hpp | UdpScanResult::by_sn_, discover_field_may_be_cut | as above | DiscoveryMerge.SameSubnetAndDedupTable |
// | client/device/include/kova/client/manager.hpp | AskedSerial (the asked whole and its field), ClientManager::device_sns_ | whole | test_every_serial_number_is_one_identity_from_scan_to_stored_files |
// | client/device/src/manager.cpp | check_sn_free, check_field_free, check_record_free, the handle made by create_protocol_connection | whole (the reported one); a held field only where the addresses do not tell two devices apart | test_every_serial_number_is_one_identity_from_scan_to_stored_files |
// | sdk/manager/src/manager.cpp | scan listing, scan cache, connect candidates, device table entries | whole where known (a connected device at the address, a record made whole by a connect) | test_every_serial_number_is_one_identity_from_scan_to_stored_files |
// | client/zenoh/include/kova/client/zenoh/keys.hpp | key_sn | whole, dots as underscores | scenario_bridged_serial_numbers |
// | client/zenoh/src/keys.cpp | key_sn | whole, dots as underscores | scenario_bridged_serial_numbers |
// | client/zenoh/src/connect.cpp | Zenoh records and the proxy's keys | whole, dots as underscores | scenario_bridged_serial_numbers |
// | client/zenoh/src/bridge.cpp | the bridge's keys | the handle's whole | scenario_bridged_serial_numbers |
// | client/zenoh/src/scan.cpp | Zenoh scan entries | whole | scenario_bridged_serial_numbers |
// | sdk/manager/src/tasks.cpp | presence tokens, watchers, takeover | the handle's whole | scenario_bridged_serial_numbers |
// | sdk/device/src/device.cpp | parameter store, hub entry, device-log state of a new device | the handle's whole | test_every_serial_number_is_one_identity_from_scan_to_stored_files |
// | sdk/device/src/device_ops.cpp | device-log state | the device's whole | test_every_serial_number_is_one_identity_from_scan_to_stored_files |
// | sdk/log/include/kova/sdk/device_log.hpp | DeviceLogState per serial number | whole | test_every_serial_number_is_one_identity_from_scan_to_stored_files |
// | sdk/log/src/device_log.cpp | DeviceLogState table | whole | test_every_serial_number_is_one_identity_from_scan_to_stored_files |
// | sdk/subscription_hub/include/kova/sdk/subscription_hub.hpp | HubDeviceEntry table | whole | test_every_serial_number_is_one_identity_from_scan_to_stored_files |
// | sdk/subscription_hub/src/subscription_hub.cpp | HubDeviceEntry table: registration, topics, resources | the Device's whole | test_every_serial_number_is_one_identity_from_scan_to_stored_files |
// | sdk/subscription_hub/src/virtual_subscriptions.cpp | host-computed streams of a device | the Device's whole | test_every_serial_number_is_one_identity_from_scan_to_stored_files |
// | sdk-python/src/recording/recording.cpp | recorded devices | the Device's whole | test_every_serial_number_is_one_identity_from_scan_to_stored_files |
// | sdk/execute/src/executors/upgrade/entry.cpp | g_locks, the upgrades in progress; their lock across processes | the handle's whole; its storage name | UpgradeSim.SecondUpgradeInEachPhaseIsRefusedOrFailsTheFirst |
// | sdk/execute/src/executors/upgrade/base.cpp | the upgraded device's serial number; reconnect_once's scan record and connect | the handle's whole; a record whose field begins it is a candidate | UpgradeReboot.ALongerSerialNumberIsReconnectedByItsWholeText |
// | sdk/execute/src/executors/calibrate/running.cpp | the calibrations in progress; their lock across processes | the Device's whole; its storage name | test_second_calibration_of_a_glove_is_refused_while_one_runs |
// | sdk/devices/kova_glove/src/hand.cpp | the forward-kinematics share of a glove | the parameter store's whole | HandJointAnglesStep.PublishesSnapshotAndLatestAnglesBeforeReturning |
// | sdk/algorithms/src/fk_snapshot_share.cpp | forward-kinematics shares, latest joint angles | as given: the store's or the Device's whole | FkSnapshotShare.RegistryGivesOneSharePerKey |
// | sdk/algorithms/src/tactile_state.cpp | latest contact scores, tactile caches and length states | as given: the Device's whole | TactileStores.AForkedChildHasStoresOfItsOwn |
// | recording/src/recorder.cpp | a device-scope channel's device | the recorded Devices' whole | test_every_serial_number_is_one_identity_from_scan_to_stored_files |
// | client/zenoh/src/backend.cpp | resource keys of a device reached over Zenoh | the proxy's whole, dots as underscores | scenario_bridged_serial_numbers |
// | client/zenoh/src/watcher.cpp | liveliness events, by the key's serial number | whole, dots as underscores | scenario_bridged_serial_numbers |
// | client/zenoh/src/session.cpp | the attach probe's liveliness key | the asked whole, dots as underscores | scenario_bridged_serial_numbers |
// | sdk/device/src/device_log_task.cpp | the device-log task's identity | the handle's reported whole | test_every_serial_number_is_one_identity_from_scan_to_stored_files |
// | sdk-python/src/device/device.cpp | serial_number, device info, repr | the handle's whole | test_every_serial_number_is_one_identity_from_scan_to_stored_files |
// | sdk-python/src/kova_hand_ext/hand1.cpp | serial_number, device info | the handle's whole | test_every_serial_number_is_one_identity_from_scan_to_stored_files |
// | sdk/manager/src/native.cpp | telemetry device_hash of a first-generation hand | its whole | test_identity_places_are_listed |
// | sdk/params/include/kova/sdk/storage.hpp | device_sn_storage_name and the earlier name | whole; the field only to read the previous version's files | Storage.SerialNumberNames |
// | sdk/params/src/storage.cpp | device_sn_storage_name, earlier_device_sn_storage_name, the path builders, lock_device_run's lock names | as above | Storage.EarlierNamesOfLongSerialNumbers |
// | sdk/params/src/param_store.cpp | the files read and saved | whole's name; the earlier name's file read until today's exists, unless this version wrote it | ParamStoreFiles.UpgradeReadsWhatTheEarlierNameHolds |
// | sdk/params/include/kova/sdk/param_store.hpp | whether the earlier name's files may be the device's own | unmarked file under the earlier name | ParamStoreFiles.AFileWrittenForAnotherDeviceIsNeverTakenByTheEarlierName |
// | sdk/params/src/users.cpp | a user switch's files, users' per-device folders | whole's name | test_every_serial_number_is_one_identity_from_scan_to_stored_files |
// | sdk/devices/kova_glove/src/shared.cpp | calibrated model paths | whole's name, and the earlier one while its parameter file is unmarked | HandModelTest.ManagedModelPaths |
// | sdk/execute/src/executors/calibrate/outputs.cpp | calibrated model file names | whole's name | test_every_serial_number_is_one_identity_from_scan_to_stored_files |
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/client/discovery.hpp"
#include "kova/client/zenoh/scan.hpp"
#include "kova/sdk/device.hpp"
#include "kova/sdk/error.hpp"

namespace kova::sdk {

inline constexpr std::string_view kManagerLog = "kova_sdk::manager";
inline constexpr std::string_view kNativeAddressPrefix = "usb:0483:2000:";
inline constexpr std::string_view kNativeHandModel = "VedoZuvi";
inline constexpr std::string_view kTakeoverProtocol = "kova-proto";

// What connect receives. The defaults are those of a connect without options.
struct ConnectOptions {
    std::optional<std::uint64_t> auto_time_sync_interval_ms = 30000;  // none: no automatic sync
    std::optional<std::string> zenoh_connect_text;
    std::uint16_t timeout_ms = 1000;
    std::uint16_t retry_count = 3;
    std::uint16_t heartbeat_interval_ms = 1000;
    bool enable_bridge = true;
    bool zenoh_connect_flag = false;
    std::uint8_t session_timeout_count = 3;
};

struct ConnectTarget {
    enum class Kind : std::uint8_t { Sn, Address, CppNative, Handedness };
    Kind kind = Kind::Sn;
    std::string text;  // Sn: the serial number; Address: the address
    std::optional<std::string> serial;  // CppNative: the hand's serial number (none: the first hand)
    bool pair_tactile = false;          // CppNative
    Handedness handedness = Handedness::Left;  // Handedness

    static ConnectTarget sn(std::string s) { return {Kind::Sn, std::move(s), {}, false, Handedness::Left}; }
    static ConnectTarget address(std::string a) { return {Kind::Address, std::move(a), {}, false, Handedness::Left}; }
    static ConnectTarget cpp_native(std::optional<std::string> serial, bool pair_tactile) {
        return {Kind::CppNative, {}, std::move(serial), pair_tactile, Handedness::Left};
    }
    static ConnectTarget by_handedness(Handedness h) { return {Kind::Handedness, {}, {}, false, h}; }
};

// -- the manager's operations ----------------------------------------------------------------

// Creates the manager on the first call of the process (other callers wait); cheap afterwards.
void sdk_manager_init();

// Every device this host reaches: discovery (USB, UDP, Zenoh), the Zenoh scan (deduplicated by
// key serial number) and the first-generation hands on USB (never deduplicated). Replaces the scan
// cache with the same devices. Never fails.
std::vector<client::ZenohScanEntry> sdk_manager_scan();
// The first-generation hands listed by the native bridge.
SdkResult<std::vector<client::ZenohScanEntry>> scan_cpp_native();

// Connects `target` under the local `name` and registers it; see ConnectTarget. The connects of one
// name run one at a time; one that meets a takeover of the name (its bridge's host gone) waits for
// it and, asking for the serial number the takeover connected, is given that device. A refused or
// failed connect changes nothing the takeover goes by.
SdkResult<Device> sdk_manager_connect(ConnectTarget target, const std::string& name,
                                      std::optional<ConnectOptions> options = std::nullopt);
// Connects the single device that discovery (USB, UDP, Zenoh liveliness; not the scan cache) finds,
// directly, under `name`, with the client's default options and no background work. A device
// already held under the name keeps working until the new one is open, then gives the name up
// and is disconnected; a failed call leaves every table as it was.
SdkResult<Device> sdk_manager_auto_connect(const std::string& name);
// The same over the devices a discovery found (tests hand it their records).
SdkResult<Device> sdk_manager_auto_connect_to(const std::string& name, const std::vector<client::DiscoveredDevice>& found);
// Closes the connection and removes everything the manager holds for the name (bridge, presence
// token, watcher, device, hub entries). An unknown name succeeds with no effect.
SdkResult<> sdk_manager_disconnect(const std::string& name);
// Disconnects every name the client holds and empties every table, even when a disconnect fails;
// the first failure is returned afterwards.
SdkResult<> sdk_manager_disconnect_all();

// The device table brought into line with the client manager's connections: entries whose
// connection is gone are dropped, connections without an entry get one. (name, device) pairs.
std::vector<std::pair<std::string, Device>> connected_devices_snapshot();
// The devices of the table whose connection reports itself connected (used by the user switch).
std::vector<Device> connected_device_entries();
// The named device when it is in the table and connected.
std::optional<Device> sdk_manager_get_device(const std::string& name);

// A copy of the scan cache.
std::vector<client::DiscoveredDevice> sdk_manager_scan_cache();

// What the manager holds under one name; for tests and diagnostics.
struct ManagerEntries {
    bool device = false, bridge = false, node_token = false, watcher = false;
    friend bool operator==(const ManagerEntries&, const ManagerEntries&) = default;
};
ManagerEntries sdk_manager_entries(const std::string& name);
// Tests only: the next client disconnect of `name` still closes it, then reports `error`.
void fail_next_client_disconnect(const std::string& name, client::ClientError error);

// The times of a takeover (milliseconds). Its election waits settle + base + per_rank × rank + a
// jitter below `jitter`; after a takeover that failed, the manager keeps trying to get the device
// back under its name, pausing `retry_first` before the first try and twice as long after each
// failed one, up to `retry_max` (a bridge of the device that appears ends the pause at once).
struct TakeoverTiming {
    std::uint64_t settle_ms = 1000;
    std::uint64_t base_delay_ms = 3000;  // given to the watcher of a device reached through a bridge
    std::uint64_t per_rank_ms = 2000;
    std::uint64_t jitter_ms = 500;
    std::uint64_t retry_first_ms = 1000;
    std::uint64_t retry_max_ms = 15000;
    friend bool operator==(const TakeoverTiming&, const TakeoverTiming&) = default;
};
TakeoverTiming takeover_timing();
// Tests only: shorter times, so a test's cost is mostly the outage it plays. A first pause below
// 10 ms counts as 10 ms (never a busy loop). Set while no takeover runs.
void set_takeover_timing(const TakeoverTiming& t);

// Where the native connect looks for the tty class directory ("/sys/class/tty"); tests point it
// at a fake tree.
void set_tty_class_root(std::filesystem::path root);

// -- helpers ---------------------------------------------------------------------------------

SdkResult<> validate_device_name(std::string_view name);
// The rest after "usb:0483:2000:", or none.
std::optional<std::string> strip_native_address_prefix(std::string_view address);
// Fourth byte 'J': Left, 'K': Right; otherwise none.
std::optional<Handedness> handedness_of_sn(std::string_view sn);

client::ZenohScanEntry scan_entry_from_discovered(const client::DiscoveredDevice& d);
client::DiscoveredDevice discovered_from_scan_entry(const client::ZenohScanEntry& e);
// "scan complete: ..." for a merged list.
std::string scan_summary(const std::vector<client::ZenohScanEntry>& entries);

}  // namespace kova::sdk
