// The host's links as Zenoh's multicast scouting sees them, and the process's watch on them.
// Zenoh picks its scouting interfaces (and reads the interface list at all) once, when a process
// first opens a session; a session opened before a link came up never scouts on that link. The
// sessions of the process therefore name their interfaces themselves, and the process session is
// opened again once the links it was opened with are no longer the host's.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "kova/zenoh/zenoh.hpp"

namespace kova::client {

struct ScoutingLink {
    std::string interface;  // name#index: a link made again under the same name is another link
    std::string address;    // its first IPv4 address
    bool operator==(const ScoutingLink&) const = default;
    auto operator<=>(const ScoutingLink&) const = default;
};
using ScoutingLinks = std::vector<ScoutingLink>;  // sorted

// Every interface that is up, running and takes multicast, loopback left out (zenoh's own "auto"
// choice, read now). Blocking (getifaddrs): never on a runtime worker.
ScoutingLinks read_scouting_links();

// The same, and the watch learns them at once (a session opened on them is not stale by the
// time the watch reads them again).
ScoutingLinks read_and_note_scouting_links();

// The links as the process's watch last read them, and whether it has read them yet. The first
// call starts the watch: a thread of its own reads the links every `kLinkPollPeriod`.
struct LinkView {
    bool known = false;
    std::uint64_t changes = 0;  // grows with every change the watch saw
    ScoutingLinks links;
};
LinkView current_scouting_links();
inline constexpr int kLinkPollMs = 1000;

// Where the configuration scouts on zenoh's automatic choice, names these links' addresses instead
// (no links: left automatic). Returns whether the configuration scouts over multicast at all.
zenoh::Result<bool> scout_on_links(zenoh::Config& config, const ScoutingLinks& links);

}  // namespace kova::client
