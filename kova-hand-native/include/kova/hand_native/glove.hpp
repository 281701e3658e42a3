// Tactile glove session and the bounded frame channel that the glove's streaming thread fills.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "kova/hand_native/bridge.hpp"
#include "kova/hand_native/error.hpp"

namespace kova::hand_native {

inline constexpr std::size_t kTactileRows = 24;
inline constexpr std::size_t kTactileCols = 32;
inline constexpr std::size_t kTactileCells = kTactileRows * kTactileCols;
inline constexpr std::size_t kFrameChannelCapacity = 4;

struct TactileFrameRecord {
    std::array<float, kTactileCells> pressure{};  // 24 rows of 32
    std::uint32_t sequence = 0;
    std::uint32_t timestamp_ms = 0;
    std::uint8_t handedness = 0;
    std::uint64_t received_ms = 0;  // host wall clock when the library handed the frame over
    std::chrono::steady_clock::time_point received_at{};  // the same moment, for ordering against subscribers
};

namespace detail {
struct FrameChannelState;
}

enum class FrameSendStatus { Sent, Full, Disconnected };
enum class FrameRecvStatus { Received, Empty, Disconnected };

// Bounded multi-producer queue of frames with non-blocking send and receive; slots are
// allocated once, so sending and receiving never allocate.
class FrameSender {
public:
    explicit FrameSender(std::shared_ptr<detail::FrameChannelState> s);
    FrameSender(const FrameSender&);
    FrameSender(FrameSender&&) noexcept = default;
    FrameSender& operator=(const FrameSender&) = delete;
    ~FrameSender();
    FrameSendStatus try_send(const TactileFrameRecord& r) const;

private:
    std::shared_ptr<detail::FrameChannelState> s_;
};

class FrameReceiver {
public:
    explicit FrameReceiver(std::shared_ptr<detail::FrameChannelState> s);
    FrameReceiver(const FrameReceiver&) = delete;
    FrameReceiver(FrameReceiver&&) noexcept = default;
    FrameReceiver& operator=(const FrameReceiver&) = delete;
    ~FrameReceiver();
    FrameRecvStatus try_recv(TactileFrameRecord& out) const;
    // Refuses further frames; senders see Disconnected.
    void close() const;
    std::size_t len() const;

private:
    std::shared_ptr<detail::FrameChannelState> s_;
};

std::pair<FrameSender, FrameReceiver> frame_channel(std::size_t capacity);

// Context of one glove's streaming callback, shared between the glove session and the drain.
struct TactileFrameSink {
    FrameSender sender;
    FrameReceiver receiver;
    std::mutex mutex;  // serialises producers

    static std::shared_ptr<TactileFrameSink> create(std::size_t capacity = kFrameChannelCapacity);
};

struct GloveDeviceInfo {
    std::string serial;
    std::array<std::uint8_t, 4> hw_revision{};
    std::array<std::uint8_t, 4> fw_version{};
};

// The glove and its frame sink. Not thread-safe: the device backend holds it under its mutex.
class GloveSession {
public:
    static NativeResult<std::unique_ptr<GloveSession>> open(std::string_view serial);
    GloveSession(GloveHandlePtr handle, std::shared_ptr<TactileFrameSink> sink);
    // Stops streaming. The library's callback shares ownership of the sink, so a library that
    // does not join its streaming thread cannot deliver into a freed sink.
    ~GloveSession();
    GloveSession(const GloveSession&) = delete;
    GloveSession& operator=(const GloveSession&) = delete;

    NativeResult<GloveHandle*> glove_handle_from_bridge();
    NativeResult<void> start_streaming();
    NativeResult<void> stop_streaming();  // glove_stop_streaming
    bool streaming() const noexcept { return streaming_; }
    const std::shared_ptr<TactileFrameSink>& sink() const noexcept { return sink_; }

    NativeResult<GloveDeviceInfo> device_info();
    NativeResult<std::uint8_t> handedness();
    NativeResult<GloveDiagnostics> diagnostics();

    // Drops the glove; later operations report SessionClosed.
    void close();

private:
    std::shared_ptr<TactileFrameSink> sink_;  // declared first: released after the handle
    GloveHandlePtr handle_;
    bool streaming_ = false;
};

}  // namespace kova::hand_native
