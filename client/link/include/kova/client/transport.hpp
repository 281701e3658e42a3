// The transport interface of a direct connection and the two transports (UDP, USB serial).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "kova/client/errors.hpp"
#include "kova/rt/core.hpp"

namespace kova::client {

enum class TransportType : std::uint8_t { Usb = 0, Udp = 1, Zenoh = 2, CppNative = 3 };

struct DiscoveredDevice {
    std::string serial_number;
    std::optional<std::string> address;
    std::optional<std::string> firmware_version;
    TransportType transport = TransportType::Udp;
};

// Moves whole frames. Used by one task at a time (the message actor). A recv that is dropped
// unfinished loses no received byte.
class Transport {
public:
    virtual ~Transport() = default;
    virtual rt::Task<std::expected<void, TransportError>> send(std::span<const std::uint8_t> frame) = 0;
    // Bytes placed into buf; 0 when nothing arrived in time.
    virtual rt::Task<std::expected<std::size_t, TransportError>> recv(std::span<std::uint8_t> buf) = 0;
    virtual const DiscoveredDevice& device() const noexcept = 0;
    // Does nothing: the link is released when the transport is destroyed.
    virtual rt::Task<void> close() { co_return; }
};

struct UsbOptions {
    std::uint32_t baud = 115200;
    // Longest wait of one recv for a complete frame.
    std::uint64_t recv_limit_ms = 100;
    // Bound on writing one frame and draining it, so a peer that stops reading cannot stall the link.
    std::uint64_t write_limit_ms = 2000;
};

}  // namespace kova::client
