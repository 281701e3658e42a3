// The connection value classes: what Python exchanges with the SDK manager around scanning and
// connecting, and what a device reports about itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/kit.hpp"
#include "kova/client/transport.hpp"
#include "kova/sdk/error.hpp"

namespace kova::pymod {

// The signature text given to KOVA_PY_CLASS below repeats the first three defaults by hand, so
// change a default in both places or Python's help shows the old value.
struct ConnectOptions {
    // Sixteen bits hold at most 65535 ms, a little over 65 seconds, so a longer wait needs a wider
    // type.
    std::uint16_t timeout_ms = 1000;
    std::uint16_t retry_count = 3;
    bool enable_bridge = true;
    // None disables the background time sync; the connect operation refuses 0 and values under 100.
    std::optional<std::uint64_t> auto_time_sync_interval_ms = 30000;
};

// The zero defaults are ordinary values: nothing in the struct marks a result that was not
// measured. The offset is signed so that it can lean either way.
struct TimeSyncResult {
    std::int64_t offset_us = 0;
    std::int64_t round_trip_us = 0;
    std::uint64_t synced_at_us = 0;
};

struct DiscoveredDevice {
    std::string sn;
    // Port and ip are separate optionals, so a reader has to test each one before use; the types
    // allow both, one or neither to be set.
    std::optional<std::string> port;
    std::optional<std::string> ip;
    std::string firmware_version;
    std::string address;
    // Code that fills this in for another transport has to set the field, as it otherwise reads
    // Udp.
    client::TransportType transport_type = client::TransportType::Udp;
};

struct DeviceInfo {
    std::string serial_number;
    std::string firmware_version;
};

struct NodeInfo {
    std::string path;
};

// The flags start false, here and in Resource and Param, so a descriptor claims no access until
// the code that fills it turns one on.
struct Topic {
    std::string path;
    bool can_sub = false;
    bool can_pub = false;
};

struct Resource {
    std::string path;
    bool can_get = false;
    bool can_set = false;
    bool can_sub = false;
    bool can_pub = false;
    bool can_exec = false;
};

struct Param {
    std::string path;
    bool can_get = false;
    bool can_set = false;
};

}  // namespace kova::pymod

namespace kova::pyk {

KOVA_PY_CLASS(sdk::Handedness, "Handedness",
              "Handedness (left / right) for bimanual devices.\n\n"
              "Used with `SdkManager.connect(handedness=...)` to discover and connect a\n"
              "device by side. Currently relies on the Kova Hand 2 firmware convention that\n"
              "the 4th character of the SN encodes the side ('J' = left / 'K' = right).",
              nullptr)
KOVA_PY_CLASS(client::TransportType, "TransportType", "Transport type enumeration", nullptr)
KOVA_PY_CLASS(pymod::ConnectOptions, "ConnectOptions",
              "ConnectOptions(timeout_ms=1000, retry_count=3, enable_bridge=True, auto_time_sync_interval_ms=...)\n"
              "--\n\nConnection options",
              nullptr)
KOVA_PY_CLASS(pymod::TimeSyncResult, "kova_sdk.TimeSyncResult", "", nullptr)
KOVA_PY_CLASS(pymod::DiscoveredDevice, "DiscoveredDevice", "Discovered device information", nullptr)
KOVA_PY_CLASS(pymod::DeviceInfo, "DeviceInfo", "Device information", nullptr)
KOVA_PY_CLASS(pymod::NodeInfo, "NodeInfo", "Node information", nullptr)
KOVA_PY_CLASS(pymod::Topic, "Topic",
              "Topic descriptor\n\n"
              "A Topic represents a data stream accessible via the subscribe/publish methods.\n"
              "The path uses `/` to separate node levels (e.g. `sensor/tactile_matrix`).",
              nullptr)
KOVA_PY_CLASS(pymod::Resource, "Resource", "Resource descriptor", nullptr)
KOVA_PY_CLASS(pymod::Param, "Param",
              "Parameter descriptor\n\n"
              "A Param represents a configuration parameter accessible via the get/set methods.\n"
              "The path uses `.` to separate node levels (e.g. `sensor.gain`).",
              nullptr)

template <> void define<sdk::Handedness>(ClassDef<sdk::Handedness>& c);
// These specialisations are declared in the header because C++ wants an explicit specialisation
// declared before the first use that would instantiate the primary template. A new class needs its
// line here as well as its KOVA_PY_CLASS entry.
template <> void define<client::TransportType>(ClassDef<client::TransportType>& c);
template <> void define<pymod::ConnectOptions>(ClassDef<pymod::ConnectOptions>& c);
template <> void define<pymod::TimeSyncResult>(ClassDef<pymod::TimeSyncResult>& c);
template <> void define<pymod::DiscoveredDevice>(ClassDef<pymod::DiscoveredDevice>& c);
template <> void define<pymod::DeviceInfo>(ClassDef<pymod::DeviceInfo>& c);
template <> void define<pymod::NodeInfo>(ClassDef<pymod::NodeInfo>& c);
template <> void define<pymod::Topic>(ClassDef<pymod::Topic>& c);
template <> void define<pymod::Resource>(ClassDef<pymod::Resource>& c);
template <> void define<pymod::Param>(ClassDef<pymod::Param>& c);

}  // namespace kova::pyk
