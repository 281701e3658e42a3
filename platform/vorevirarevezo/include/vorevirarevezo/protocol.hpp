// The hand's protocol handler: object storage over USB, async requests, realtime exchange.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "vorevirarevezo/device.hpp"

namespace vedozuvicpp::protocol {

// Binds a storage id to one object: bits 0-15 index, 16-23 sub-index, 24-25 size code
// (0: 1 byte, 1: 2 bytes, 2: 4 bytes), 32-61 flags (given in place, e.g. 1 << 34).
struct StorageInfo {
    static constexpr std::uint64_t kFlagMask = 0x3FFFFFFF00000000ull;
    std::uint64_t raw = 0;

    static constexpr StorageInfo make(std::uint16_t index, std::uint8_t sub, std::uint8_t size_code,
                                      std::uint64_t flags = 0) {
        return {std::uint64_t{index} | std::uint64_t{sub} << 16 | std::uint64_t{size_code & 3u} << 24 |
                (flags & kFlagMask)};
    }
    constexpr std::uint16_t index() const { return static_cast<std::uint16_t>(raw); }
    constexpr std::uint8_t sub() const { return static_cast<std::uint8_t>(raw >> 16); }
    constexpr std::uint8_t size_code() const { return static_cast<std::uint8_t>((raw >> 24) & 3u); }
    constexpr std::uint64_t flags() const { return raw & kFlagMask; }
    friend constexpr bool operator==(StorageInfo, StorageInfo) = default;
};

class Handler {
public:
    // Values and request contexts: one 8-byte word (integers and f32 in the low bytes).
    using Buffer8 = std::uint64_t;
    using Callback = void (*)(Buffer8 context, bool ok);
    using JointMatrix = std::array<std::array<double, 4>, 5>;

    // Opens the device (serial may be null for any); throws std::runtime_error on failure.
    Handler(std::uint16_t vid, std::uint16_t pid, const char* serial, std::size_t storage_count);
    ~Handler();
    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    void init_storage_info(std::uint16_t id, StorageInfo info);
    void start_transmit_receive();

    // Queue one request; the callback runs once, on a library thread, with the context.
    void read_async(std::uint16_t id, std::uint64_t timeout_ns, Callback callback, Buffer8 context);
    void write_async(Buffer8 value, std::uint16_t id, std::uint64_t timeout_ns, Callback callback, Buffer8 context);
    // Latest cached value of an entry.
    Buffer8 get(std::uint16_t id) const;

    void realtime_set_joint_target_position(const JointMatrix& targets);
    JointMatrix realtime_get_joint_actual_position() const;
    JointMatrix realtime_get_joint_actual_effort() const;

    // Takes ownership; the realtime loop calls setup, then step per tick.
    void attach_realtime_controller(std::unique_ptr<device::IRealtimeController> controller, bool upstream);
    // Gives the controller back; never returns while a step of it runs.
    std::unique_ptr<device::IRealtimeController> detach_realtime_controller();

    bool has_transport_error() const;
    void throw_if_transport_error() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace vedozuvicpp::protocol
