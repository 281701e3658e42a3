// A client connection to a simulated device on loopback, for the tests that run the simulator.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "kova/client/manager.hpp"
#include "sim_process.hpp"

namespace kova::sdk::test {

// No clock sync; a one-second heartbeat and a minute of misses before the link counts as lost: a
// loaded machine (sanitizer builds on two cores) can hold replies back behind the streams for
// seconds (ten heartbeats in a row seen missed). None of these tests ends the simulator to watch
// the link go.
inline client::ClientConnectOptions fast_options() {
    client::ClientConnectOptions o;
    o.auto_time_sync_interval.reset();
    o.timeout_ms = 5000;
    o.link_timeout_ms = 1000;
    o.heartbeat_failure_threshold = 60;
    return o;
}

// Connects to the simulator's UDP port under the given name; throws on failure.
inline std::shared_ptr<client::DeviceHandle> connect_sim(client::ClientManager& manager, const kova::test::SimProcess& sim,
                                                         const std::string& name) {
    client::DiscoveredDevice where{"127.0.0.1:" + std::to_string(sim.udp_port), "CALLER-SN", "127.0.0.1",
                                   client::TransportType::Udp};
    auto h = client::create_protocol_connection(manager, name, "CALLER-SN", where, fast_options());
    if (!h) throw std::runtime_error(h.error().to_string());
    return *h;
}

}  // namespace kova::sdk::test
