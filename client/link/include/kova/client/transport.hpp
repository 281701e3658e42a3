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

// One device found by a scan, or the device a transport reaches.
struct DiscoveredDevice {
    std::string address;  // serial port path, "a.b.c.d:port" or "zenoh://<sn>"
    std::optional<std::string> sn;
    std::optional<std::string> local_ip;  // UDP: the local interface the reply came in on
    TransportType transport_type = TransportType::Udp;
    friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

// Moves whole frames. Used by one task at a time (the message actor). A recv that is dropped
// unfinished loses no received byte.
class Transport {
public:
    virtual ~Transport() = default;
    virtual rt::Task<std::expected<void, TransportError>> send(std::span<const std::uint8_t> frame) = 0;
    // Bytes placed into buf; 0 when nothing arrived in time.
    virtual rt::Task<std::expected<std::size_t, TransportError>> recv(std::span<std::uint8_t> buf) = 0;
    // recv() as a plain poll, which spares a task per frame; only used when polls_recv() is true.
    // Empty while nothing has arrived (the context's waker is woken when something may have).
    virtual bool polls_recv() const noexcept { return false; }
    virtual std::optional<std::expected<std::size_t, TransportError>> poll_recv(std::span<std::uint8_t> buf,
                                                                                rt::Context& cx);
    // poll_recv for the frames already waiting, up to bufs.size() of them (at least one), each
    // into its own buffer and its length into lens (as long as bufs), in the order received: how
    // many were read. A burst then costs one call instead of one per frame. By default one frame.
    virtual std::optional<std::expected<std::size_t, TransportError>> poll_recv_many(
        std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> lens, rt::Context& cx);
    virtual const DiscoveredDevice& device() const noexcept = 0;
    // True when send_now may be called from any thread beside the task using the transport.
    virtual bool sends_from_any_thread() const noexcept { return false; }
    // Sends the whole frame at once without waiting; nullopt when it cannot go out right now
    // (the caller then hands it to send()).
    virtual std::optional<std::expected<void, TransportError>> send_now(std::span<const std::uint8_t>) {
        return std::nullopt;
    }
    // For a caller on another thread waiting for its own reply beside the task that reads the
    // transport: takes the next received frame into buf only when `mine(frame, ctx)` accepts it,
    // leaving any other frame (and the order of frames) to the reader. Nullopt when nothing, or
    // another's frame, is next, or when this transport cannot share its reads.
    using FrameFilter = bool (*)(std::span<const std::uint8_t> frame, const void* ctx);
    virtual std::optional<std::size_t> take_next_if(std::span<std::uint8_t> /*buf*/, FrameFilter /*mine*/,
                                                    const void* /*ctx*/) {
        return std::nullopt;
    }
    // Called by such a caller around its request: until the matching release_reads(), frames
    // arriving need not wake the reader, the caller looking at them itself (take_next_if leaves
    // the transport to the reader again once another's frame is next). False when the reader
    // stays woken as usual (then release_reads is not called).
    virtual bool hold_reads() { return false; }
    virtual void release_reads() {}
    // Frames the system lost before this transport could read them (a full socket buffer), each
    // also logged as a warning when its loss shows; 0 where no such count exists.
    virtual std::uint64_t frames_dropped() const noexcept { return 0; }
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
