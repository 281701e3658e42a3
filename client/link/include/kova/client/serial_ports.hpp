// Serial ports that a transport of this process has open, and the short probes of the USB
// discovery scan. A probe never starts on a held port (its DISCOVER would reach the device in the
// middle of a session and its reads would swallow that session's replies and samples), and a
// transport that opens a port being probed waits for the probe to end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kova::client {

class SerialPortClaim {
public:
    SerialPortClaim() = default;
    SerialPortClaim(SerialPortClaim&& o) noexcept : key_(std::move(o.key_)), probe_(o.probe_) { o.key_.clear(); }
    SerialPortClaim& operator=(SerialPortClaim&& o) noexcept;
    SerialPortClaim(const SerialPortClaim&) = delete;
    SerialPortClaim& operator=(const SerialPortClaim&) = delete;
    ~SerialPortClaim() { release(); }
    void release() noexcept;

private:
    friend std::optional<SerialPortClaim> claim_serial_port_for_probe(const std::string& path);
    friend SerialPortClaim hold_serial_port(const std::string& path, std::chrono::milliseconds wait_limit);
    SerialPortClaim(std::string key, bool probe) : key_(std::move(key)), probe_(probe) {}
    std::string key_;  // empty: nothing claimed
    bool probe_ = false;
};

// Nothing when a transport of this process holds the port or another probe runs on it.
std::optional<SerialPortClaim> claim_serial_port_for_probe(const std::string& path);
// Marks the port held for the claim's lifetime; waits (at most wait_limit) for a running probe.
SerialPortClaim hold_serial_port(const std::string& path,
                                 std::chrono::milliseconds wait_limit = std::chrono::milliseconds(2000));
bool serial_port_held(const std::string& path);

// Opens the port non-blocking and exclusive, raw 8N1 without flow control at the baud rate
// (115200 for rates the line does not know). The descriptor, or -errno.
int open_serial_port(const std::string& path, std::uint32_t baud);

}  // namespace kova::client
