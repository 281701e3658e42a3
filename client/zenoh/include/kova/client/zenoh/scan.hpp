// Listing the devices that announce themselves on the Zenoh network (alive tokens under
// "kova/*/@alive"). Both scans block the calling thread on a runtime of their own and never fail:
// any failure gives an empty list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kova/client/transport.hpp"
#include "kova/rt/rt.hpp"
#include "kova/zenoh/zenoh.hpp"

namespace kova::client {

// A device as the SDK manager's device list shows it.
struct ZenohScanEntry {
    std::string sn;
    std::string model;
    std::string firmware_version;
    std::string address;
    std::optional<std::string> port;
    std::optional<std::string> ip;
    std::optional<std::string> local_ip;
    TransportType transport_type = TransportType::Zenoh;
    friend bool operator==(const ZenohScanEntry&, const ZenohScanEntry&) = default;
};

// The devices alive on the process session, as { "zenoh://<key sn>", <key sn>, -, Zenoh }, in reply
// order and not de-duplicated. Empty at once, without any traffic, while the process session is unset.
// Must not be called from a thread that drives asynchronous tasks.
std::vector<DiscoveredDevice> scan_zenoh();
rt::Task<std::vector<DiscoveredDevice>> scan_zenoh_query(zenoh::Session session);

// The devices alive on the process session, or on a short-lived scan session with multicast
// scouting when the process session is unset; each entry's serial number is the one the device's
// capability reply gives (the key's underscore form when it gives none within 1 s).
std::vector<ZenohScanEntry> zenoh_scan_blocking();
rt::Task<std::vector<ZenohScanEntry>> zenoh_scan_session_query();

}  // namespace kova::client
