// Device discovery: USB serial ports, UDP broadcast on every local IPv4 interface, and the
// merge of their results with the Zenoh liveliness scan.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kova/client/transport.hpp"
#include "kova/client/zenoh/scan.hpp"

namespace kova::client {

inline constexpr std::uint16_t kUsbVendorId = 0x0483;
inline constexpr std::uint16_t kUsbProductId = 0x5700;
inline constexpr std::uint16_t kDiscoveryPort = 50000;
inline constexpr std::uint16_t kDeviceZenohPort = 7447;
// Devices kept from one interface in one UDP scan: a /24 holds 254 hosts, so this is far above
// any real network; a flood of replies with made-up serial numbers stops growing the list here.
inline constexpr std::size_t kMaxUdpDevicesPerInterface = 4096;

struct SerialPortInfo {
    std::string path;
    // USB ports only.
    std::optional<std::uint16_t> vendor_id;
    std::optional<std::uint16_t> product_id;
    std::optional<std::string> serial_number;
};

// Every serial port of the system (through libudev), in listing order; or the failure's text.
std::expected<std::vector<SerialPortInfo>, std::string> list_serial_ports();
using SerialPortLister = std::function<std::expected<std::vector<SerialPortInfo>, std::string>()>;

// (interface name, dotted IPv4 address) of every IPv4 address outside 127.0.0.0/8.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> local_ipv4_interfaces();

std::vector<DiscoveredDevice> scan_usb();
std::vector<DiscoveredDevice> scan_usb(const SerialPortLister& lister);
std::vector<DiscoveredDevice> scan_udp();

using DeviceScan = std::function<std::vector<DiscoveredDevice>()>;

// The three scans of discover_devices.
struct DiscoveryScans {
    DeviceScan usb = [] { return scan_usb(); };
    DeviceScan udp = [] { return scan_udp(); };
    // Liveliness scan through the process Zenoh session; finds nothing while that is unset.
    DeviceScan zenoh = [] { return scan_zenoh(); };
};

// The UDP scan's records in the order of their first discovery, indexed by serial number so that
// merging stays linear in the replies. A record's serial number seen before: the new record takes
// the old one's place only when its interface lies in the device's /24 and the old one's does not;
// otherwise it is dropped. A serial number that may be cut is indexed with its address: another
// address is another record. Records without a serial number are always added.
class UdpScanResult {
public:
    void merge(DiscoveredDevice rec);
    std::vector<DiscoveredDevice> take() && { return std::move(records_); }

private:
    std::vector<DiscoveredDevice> records_;
    std::unordered_map<std::string, std::size_t> by_sn_;  // the record of each serial number
};

// Runs the three scans in parallel and merges their results; never fails. The wait for them is
// interruptible (an interrupt check of the caller's thread ends it by throwing); each scan then
// finishes on its own copy of the scan.
std::vector<DiscoveredDevice> discover_devices();
std::vector<DiscoveredDevice> discover_devices(const DiscoveryScans& scans);

// First record of a serial number wins, except that a direct record replaces a "zenoh://" one, and
// that direct records of a field that may be cut (below) are kept one per address unless
// `per_address` is false (a choice by handedness takes one device per serial number it lists).
std::vector<DiscoveredDevice> dedup_discovered_devices(std::vector<DiscoveredDevice> devices, bool per_address = true);
// The serial number field of a DISCOVER reply holds 16 bytes: a text of that many (or more, with
// invalid bytes replaced) may be the beginning of a longer serial number that another device shares.
inline constexpr std::size_t kDiscoverSerialBytes = 16;
bool discover_field_may_be_cut(std::string_view field);
// Same /24: both texts have four dot-separated parts and the first three are equal.
bool same_subnet(std::string_view a, std::string_view b);

}  // namespace kova::client
