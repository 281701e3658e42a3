// Glove bridge functions, the frame path from the library's thread, and the glove session.
#include "kova/hand_native/glove.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <vector>

#include "bridge_internal.hpp"

namespace kova::hand_native {

namespace tactile = vedozuvicpp::tactile;

// Sole owner of the library's glove, unlike HandHandle, which shares its hand with controllers.
struct GloveHandle {
    std::unique_ptr<tactile::Glove> glove;
};

void GloveHandleDeleter::operator()(GloveHandle* h) const noexcept { delete h; }

namespace {

// Maps the status byte on the wire to the name that parse_native_error looks up. The bytes are not
// contiguous, so they can't be cast to TactileWireStatus, whose values index the name table.
const char* status_name(std::uint8_t b) {
    switch (b) {
        case 0: return "Ok";
        case 16: return "BadLength";
        case 17: return "BadCrc";
        case 18: return "UnknownCmd";
        case 19: return "BadPayload";
        default: return "";
    }
}

// The library's glove errors as bridge texts; the first matching kind decides.
template <class F>
auto tactile_guard(F&& f) -> BridgeResult<std::invoke_result_t<F>> {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
            f();
            return {};
        } else {
            return f();
        }
    } catch (const tactile::ConnectionLostError&) {
        return std::unexpected(std::string("tactile_connection_lost"));
    } catch (const tactile::NotConnectedError&) {
        return std::unexpected(std::string("tactile_connection_lost"));
    } catch (const tactile::ResponseTimeoutError&) {
        return std::unexpected(std::string("tactile_frame_timeout"));
    } catch (const tactile::DisconnectedDuringRequestError&) {
        return std::unexpected(std::string("tactile_connection_lost"));
    } catch (const tactile::Error& e) {
        return std::unexpected(std::string("tactile_bad_status: ") + status_name(e.status()));
    } catch (const std::logic_error& e) {
        // Must stay above std::exception, its base class, or bad arguments would be reported as
        // usb_io. The std::invalid_argument thrown in glove_get_device_info lands here.
        return std::unexpected(std::string("invalid_arg: ") + e.what());
    } catch (const std::exception& e) {
        return std::unexpected(std::string("usb_io: ") + e.what());
    }
}

std::string trim_blanks(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// Classifies a runtime error of the glove open.
std::string classify_open_error(const std::string& m) {
    // A text already in bridge form passes through unchanged, so its ids and serial can still be
    // parsed.
    if (m.size() >= 14 && m.starts_with("usb_not_found:")) return m;
    std::string lower = m;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The library gives no separate type for several gloves, so the message is recognised by the
    // word "serial" in any case together with a comma or a line break.
    if (lower.find("serial") != std::string::npos &&
        (m.find(',') != std::string::npos || m.find('\n') != std::string::npos)) {
        // The list is what follows the last colon: "Multiple gloves, give a serial: A1, B2"
        // becomes "tactile_multiple_devices: A1, B2". Without a colon the whole message is split.
        const auto colon = m.rfind(':');
        std::string_view list = m;
        if (colon != std::string::npos) list = list.substr(colon + 1);
        std::string joined;
        for (;;) {
            const auto comma = list.find(',');
            auto item = trim_blanks(list.substr(0, comma));
            // Empty items are left out, so a trailing comma adds no blank serial.
            if (!item.empty()) joined += (joined.empty() ? "" : ", ") + item;
            if (comma == std::string_view::npos) break;
            list = list.substr(comma + 1);
        }
        return "tactile_multiple_devices: " + joined;
    }
    return "usb_io: " + m;
}

}  // namespace

// An exception from the scan is swallowed: the caller gets whatever was collected so far, possibly
// an empty list, and no error.
std::unique_ptr<TactileInfoVec> bridge_list_glove_devices() {
    auto v = std::make_unique<TactileInfoVec>();
    try {
        for (auto& r : usb_scan(kVendor, kGloveProduct)) v->items.push_back({r.serial});
    } catch (const std::exception&) {
    }
    return v;
}

std::size_t tactile_info_vec_len(const TactileInfoVec& v) { return v.items.size(); }
const TactileInfo& tactile_info_vec_at(const TactileInfoVec& v, std::size_t i) { return v.items.at(i); }
std::string tactile_info_serial(const TactileInfo& t) { return t.serial; }

BridgeResult<GloveHandlePtr> bridge_open_glove(std::string_view serial) {
    const std::string sn(serial);
    try {
        auto glove = std::make_unique<tactile::Glove>(sn.empty() ? nullptr : sn.c_str());
        // A false return from connect is reported as not found, in the same format as for a hand
        // but with the glove's pid.
        if (!glove->connect()) return std::unexpected(usb_not_found_text(kGloveProduct, sn));
        return GloveHandlePtr(new GloveHandle{std::move(glove)});
    } catch (const std::runtime_error& e) {
        // Only runtime errors are classified by their message, since the library reports several
        // gloves or a missing one that way.
        return std::unexpected(classify_open_error(e.what()));
    } catch (const std::exception& e) {
        // Sent without a prefix, so parse_native_error files it under Internal unless the message
        // itself has a known form.
        return std::unexpected(std::string(e.what()));
    }
}

BridgeResult<void> glove_start_streaming(GloveHandle& g, std::uintptr_t context, std::shared_ptr<const void> keep_alive) {
    try {
        // The callback keeps its own copy of keep_alive because context is a bare address that
        // owns nothing. The sink behind it therefore lives as long as the library holds the
        // callback, even if the session lets go first.
        g.glove->start_streaming([context, keep_alive](const tactile::Frame& f) {
            // The pressure rows are passed as one flat run of floats, which the push function
            // copies before it returns, so the frame is needed only during the call.
            kova_hand_native_push_tactile_frame(reinterpret_cast<void*>(context), f.handedness, f.sequence,
                                                f.timestamp_ms, &f.pressure[0][0]);
        });
        return {};
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

BridgeResult<void> bridge_glove_stop_streaming(GloveHandle& g) {
    return tactile_guard([&] { g.glove->stop_streaming(); });
}

BridgeResult<std::string> glove_get_device_info(GloveHandle& g, std::span<std::uint8_t> hw_revision,
                                                std::span<std::uint8_t> fw_version) {
    return tactile_guard([&] {
        // Checked before the request is sent; the throw comes back to the caller as an invalid_arg
        // result. The buffers are written only after the library has answered, so a failure leaves
        // them untouched.
        if (hw_revision.size() != 4 || fw_version.size() != 4)
            throw std::invalid_argument("glove_get_device_info expects 4-byte revision buffers");
        const auto info = g.glove->get_device_info();
        std::copy(info.hw_revision.begin(), info.hw_revision.end(), hw_revision.begin());
        std::copy(info.fw_version.begin(), info.fw_version.end(), fw_version.begin());
        return info.serial;
    });
}

BridgeResult<std::uint8_t> bridge_glove_get_handedness(GloveHandle& g) {
    return tactile_guard([&] { return g.glove->get_handedness(); });
}

BridgeResult<GloveDiagnostics> bridge_glove_get_diagnostics(GloveHandle& g) {
    return tactile_guard([&] {
        const auto d = g.glove->get_diagnostics();
        // Filled by position, so the order must match the fields of GloveDiagnostics.
        return GloveDiagnostics{d.uptime_ms, d.frame_count, d.crc_err_count, d.dropout_count, d.usb_reset_count};
    });
}

// ---------------------------------------------------------------- frame channel

namespace detail {
// A fixed ring guarded by mu: the queued frames are the count slots from head on, wrapping at the
// end. With 4 slots, head 3 and count 2, they sit in slots 3 and 0 and the next one goes to (3 +
// 2) % 4 = 1.
struct FrameChannelState {
    explicit FrameChannelState(std::size_t cap) : slots(cap) {}
    mutable std::mutex mu;
    std::vector<TactileFrameRecord> slots;
    std::size_t head = 0;  // oldest
    std::size_t count = 0;
    // Live senders; at zero, an empty channel reports Disconnected instead of Empty.
    std::size_t senders = 0;
    bool receiver_open = true;
};
}  // namespace detail

FrameSender::FrameSender(std::shared_ptr<detail::FrameChannelState> s) : s_(std::move(s)) {
    std::lock_guard l(s_->mu);
    ++s_->senders;
}
// Goes through the main constructor so that a copy is counted too; the destructor counts each one
// down again.
FrameSender::FrameSender(const FrameSender& o) : FrameSender(o.s_) {}
FrameSender::~FrameSender() {
    if (!s_) return;
    std::lock_guard l(s_->mu);
    --s_->senders;
}

// Neither waits for room nor overwrites: a full channel refuses the frame and leaves the choice to
// the caller. A closed receiver is reported first.
FrameSendStatus FrameSender::try_send(const TactileFrameRecord& r) const {
    std::lock_guard l(s_->mu);
    if (!s_->receiver_open) return FrameSendStatus::Disconnected;
    if (s_->count == s_->slots.size()) return FrameSendStatus::Full;
    s_->slots[(s_->head + s_->count) % s_->slots.size()] = r;
    ++s_->count;
    return FrameSendStatus::Sent;
}

FrameReceiver::FrameReceiver(std::shared_ptr<detail::FrameChannelState> s) : s_(std::move(s)) {}
FrameReceiver::~FrameReceiver() { close(); }

FrameRecvStatus FrameReceiver::try_recv(TactileFrameRecord& out) const {
    std::lock_guard l(s_->mu);
    // Frames already queued are still delivered after the last sender is gone, because the sender
    // count matters only when nothing is left. Here out is not touched.
    if (s_->count == 0) return s_->senders == 0 ? FrameRecvStatus::Disconnected : FrameRecvStatus::Empty;
    out = s_->slots[s_->head];
    s_->head = (s_->head + 1) % s_->slots.size();
    --s_->count;
    return FrameRecvStatus::Received;
}

// Discards the queued frames and makes later sends return Disconnected. It may be called again, as
// the destructor does after an explicit close.
void FrameReceiver::close() const {
    if (!s_) return;
    std::lock_guard l(s_->mu);
    s_->receiver_open = false;
    s_->count = 0;
}

std::size_t FrameReceiver::len() const {
    std::lock_guard l(s_->mu);
    return s_->count;
}

std::pair<FrameSender, FrameReceiver> frame_channel(std::size_t capacity) {
    // With no slots, every send would be answered with Full.
    if (capacity == 0) throw std::invalid_argument("frame_channel: capacity must be at least 1");
    auto s = std::make_shared<detail::FrameChannelState>(capacity);
    return {FrameSender(s), FrameReceiver(s)};
}

// The sink holds both ends of its channel, so one sender exists as long as the sink does and an
// empty channel reads as Empty, not Disconnected.
std::shared_ptr<TactileFrameSink> TactileFrameSink::create(std::size_t capacity) {
    auto [tx, rx] = frame_channel(capacity);
    return std::shared_ptr<TactileFrameSink>(new TactileFrameSink{std::move(tx), std::move(rx), {}});
}

// ---------------------------------------------------------------- glove session

NativeResult<std::unique_ptr<GloveSession>> GloveSession::open(std::string_view serial) {
    // The sink is created only once the glove is open, so a failed open leaves nothing behind.
    auto h = native_result_from_bridge(bridge_open_glove(serial));
    if (!h) return std::unexpected(std::move(h.error()));
    return std::make_unique<GloveSession>(std::move(*h), TactileFrameSink::create());
}

GloveSession::GloveSession(GloveHandlePtr handle, std::shared_ptr<TactileFrameSink> sink)
    : sink_(std::move(sink)), handle_(std::move(handle)) {}

GloveSession::~GloveSession() { close(); }

void GloveSession::close() {
    // The stop result is ignored because the handle is released next in any case. A repeated close
    // finds no handle and does nothing more.
    if (handle_ && streaming_) (void)bridge_glove_stop_streaming(*handle_);
    // Destroying the glove joins its streaming thread even when the stop above failed.
    handle_.reset();
    streaming_ = false;
}

NativeResult<GloveHandle*> GloveSession::glove_handle_from_bridge() {
    // After close every request that needs the glove ends here with SessionClosed.
    if (!handle_) return std::unexpected(NativeError::of(NativeError::Kind::SessionClosed));
    return handle_.get();
}

NativeResult<void> GloveSession::start_streaming() {
    auto g = glove_handle_from_bridge();
    if (!g) return std::unexpected(std::move(g.error()));
    {
        // Frames left from an earlier streaming run are stale: a new run starts empty.
        std::lock_guard l(sink_->mutex);
        // Holds the discarded frames, as try_recv needs somewhere to write. The sink mutex is
        // taken before the channel's own lock, the same order as in the push function; reversing
        // it in one place could deadlock.
        TactileFrameRecord stale;
        while (sink_->receiver.try_recv(stale) == FrameRecvStatus::Received) {
        }
    }
    // The sink goes in twice: its address as the context handed back with each frame, and the
    // shared pointer that keeps that address valid.
    auto r = native_result_from_bridge(glove_start_streaming(**g, reinterpret_cast<std::uintptr_t>(sink_.get()), sink_));
    if (r) streaming_ = true;
    return r;
}

NativeResult<void> GloveSession::stop_streaming() {
    // Stopping an idle session succeeds, and so does stopping a closed one, since close clears
    // streaming_.
    if (!streaming_) return {};
    auto g = glove_handle_from_bridge();
    if (!g) return std::unexpected(std::move(g.error()));
    auto r = native_result_from_bridge(bridge_glove_stop_streaming(**g));
    // The flag stays set when the stop fails, so a later stop or close tries again.
    if (r) streaming_ = false;
    return r;
}

NativeResult<GloveDeviceInfo> GloveSession::device_info() {
    auto g = glove_handle_from_bridge();
    if (!g) return std::unexpected(std::move(g.error()));
    GloveDeviceInfo info;
    // The two revision fields are filled in place and must be 4 bytes each; the serial comes back
    // as the result. On failure the partly filled info is dropped.
    auto sn = native_result_from_bridge(glove_get_device_info(**g, info.hw_revision, info.fw_version));
    if (!sn) return std::unexpected(std::move(sn.error()));
    info.serial = std::move(*sn);
    return info;
}

NativeResult<std::uint8_t> GloveSession::handedness() {
    auto g = glove_handle_from_bridge();
    if (!g) return std::unexpected(std::move(g.error()));
    return native_result_from_bridge(bridge_glove_get_handedness(**g));
}

NativeResult<GloveDiagnostics> GloveSession::diagnostics() {
    auto g = glove_handle_from_bridge();
    if (!g) return std::unexpected(std::move(g.error()));
    return native_result_from_bridge(bridge_glove_get_diagnostics(**g));
}

}  // namespace kova::hand_native

// Entry point with C linkage, called for each frame by the streaming callback. It has no return
// value, so a frame it can't deliver is dropped silently.
extern "C" __attribute__((visibility("default"))) void kova_hand_native_push_tactile_frame(
    void* context, std::uint8_t handedness, std::uint16_t sequence, std::uint32_t timestamp_ms, const float* pressure) {
    using namespace kova::hand_native;
    if (!context || !pressure) return;
    auto* sink = static_cast<TactileFrameSink*>(context);
    TactileFrameRecord rec;
    // The caller must supply at least kTactileCells floats; the length isn't passed and can't be
    // checked here.
    std::memcpy(rec.pressure.data(), pressure, sizeof(float) * kTactileCells);
    rec.sequence = sequence;
    rec.timestamp_ms = timestamp_ms;
    rec.handedness = handedness;
    // Arrival is stamped with two clocks: wall time since the epoch, which can jump when the
    // system clock is set, and below it steady time, which suits measuring intervals.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A clock set before the epoch gives a negative count, which would turn into a huge unsigned
    // number; it is stored as 0.
    rec.received_ms = now > 0 ? static_cast<std::uint64_t>(now) : 0;
    rec.received_at = std::chrono::steady_clock::now();
    // Held until return so that the drop and second send below act as one step against the drain
    // in start_streaming.
    std::lock_guard l(sink->mutex);
    switch (sink->sender.try_send(rec)) {
        case FrameSendStatus::Sent: return;
        case FrameSendStatus::Disconnected: return;
        // With 3 slots holding frames 5, 6 and 7, frame 8 pushes out 5 and leaves 6, 7 and 8. A
        // slow reader thus loses old frames and the streaming thread never waits for room.
        case FrameSendStatus::Full: {
            // Keep the newest frames: drop the oldest and try once more.
            TactileFrameRecord dropped;
            (void)sink->receiver.try_recv(dropped);
            (void)sink->sender.try_send(rec);
            return;
        }
    }
}
