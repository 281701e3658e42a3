// The upgrade session and its phases: erase, chunked transfer, processing wait, reboot wait.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "kova/client/manager.hpp"
#include "kova/sdk/device_ops.hpp"
#include "kova/sdk/manager.hpp"
#include "session.hpp"

namespace kova::sdk::upgrade {

using client::LogLevel;
using client::log;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// -- the device's forms ----------------------------------------------------------------------

namespace {

// Seven bits to a byte, lowest group first, with the high bit set on all but the last byte. 300
// gives 0xAC (its low seven bits, 0x2C, with the high bit) and then 300 >> 7 = 2, so AC 02. Zero
// still takes one byte.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// Moves `pos` past the bytes it reads, on failure too. It fails when the input ends inside a
// number or when `max_bytes` bytes all ask for another. The limit bounds the length and not the
// value: three bytes can carry 21 bits and five can carry 35, so callers check the range of a
// 16-bit or 32-bit field themselves.
std::optional<std::uint64_t> get_varint(std::span<const std::uint8_t> b, std::size_t& pos, unsigned max_bytes) {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
        if (pos >= b.size()) return std::nullopt;
        const std::uint8_t c = b[pos++];
        v |= std::uint64_t(c & 0x7F) << (7 * i);
        if (!(c & 0x80)) return v;
    }
    return std::nullopt;
}

// Indexed by the enumerator's value, so the names must stay in the order of Phase, and a new phase
// needs its name at the same place.
std::string_view phase_name(Phase p) {
    static constexpr std::string_view kNames[] = {"Idle", "Preparing", "WaitingErase", "Transferring",
                                                  "WaitingDevice", "WaitingReboot", "WaitingStable", "Done"};
    return kNames[static_cast<int>(p)];
}

// Seconds from one second up, milliseconds below: 1500 ms reads 1.500s and 250 ms reads 250.000ms.
std::string duration_text(std::chrono::nanoseconds d) {
    char buf[48];
    const double s = std::chrono::duration<double>(d).count();
    if (s >= 1.0) std::snprintf(buf, sizeof buf, "%.3fs", s);
    else std::snprintf(buf, sizeof buf, "%.3fms", s * 1000.0);
    return buf;
}

std::string one_decimal(double v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

std::uint64_t micros(std::chrono::nanoseconds d) { return static_cast<std::uint64_t>(d.count() / 1000); }

}  // namespace

// The names must follow the numeric values of DeviceState. There is no bounds check here;
// decode_upgrade_status keeps the index in range by refusing a state of 8 or more.
std::string_view state_name(DeviceState s) noexcept {
    static constexpr std::string_view kNames[] = {"Idle", "Receiving", "Upgrading", "Rebooting",
                                                  "Failed", "Erasing", "Ready", "Completed"};
    return kNames[static_cast<int>(s)];
}

// Reads a varint state, one plain byte of progress, a tag byte, and after tag 1 a varint error
// code. 01 32 00 is Receiving at 50 % without a code, and 04 00 01 02 is Failed with code 2. A
// short input, an unknown state or another tag gives none; bytes after the status are ignored, and
// the progress is passed on as sent.
std::optional<DeviceStatus> decode_upgrade_status(std::span<const std::uint8_t> b) {
    std::size_t pos = 0;
    auto state = get_varint(b, pos, 5);
    if (!state || *state >= 8 || pos >= b.size()) return std::nullopt;
    DeviceStatus s{static_cast<DeviceState>(*state), b[pos++], std::nullopt};
    if (pos >= b.size()) return std::nullopt;
    const std::uint8_t tag = b[pos++];
    if (tag == 1) {
        auto code = get_varint(b, pos, 3);
        if (!code || *code > 0xFFFF) return std::nullopt;
        s.error_code = static_cast<std::uint16_t>(*code);
    } else if (tag != 0) {
        return std::nullopt;
    }
    return s;
}

std::string_view upgrade_device_error_text(std::optional<std::uint16_t> code) noexcept {
    // A missing code counts as 0, which has no text of its own and so reads as the unknown error.
    switch (code.value_or(0)) {
    case 1: return "Flash write failed";
    case 2: return "SHA-256 verification failed";
    case 3: return "Firmware too large";
    case 4: return "Invalid offset";
    case 5: return "Upgrade timeout";
    case 6: return "Channel full";
    case 13: return "Firmware product does not match this device";
    default: return "Unknown error";
    }
}

namespace {

// Place of a state in one upgrade; none for the states that tell nothing about it.
std::optional<int> upgrade_rank(DeviceState s) {
    switch (s) {
    case DeviceState::Erasing: return 0;
    case DeviceState::Ready: return 1;
    case DeviceState::Receiving: return 2;
    case DeviceState::Upgrading: return 3;
    // These two share a rank, so that neither order of them looks like a step back.
    case DeviceState::Rebooting:
    case DeviceState::Completed: return 4;
    case DeviceState::Idle:
    case DeviceState::Failed: return std::nullopt;
    }
    return std::nullopt;
}

// The states whose progress byte is used. For the others it is left out of messages and counted as
// 0 by UpgradeEvidence::observe, so that a leftover value cannot look like movement.
bool has_progress(DeviceState s) {
    return s == DeviceState::Erasing || s == DeviceState::Receiving || s == DeviceState::Upgrading;
}

std::string status_words(const DeviceStatus& st) {
    if (!has_progress(st.state)) return std::string(state_name(st.state));
    return client::format("{} {}%", state_name(st.state), st.progress);
}

}  // namespace

// Begins at Receiving 0 %, as if that had been seen. An Erasing or Ready that follows is then a
// step back at the very first status, while Receiving at any percentage is not.
UpgradeEvidence UpgradeEvidence::after_transfer(std::uint32_t boards) {
    UpgradeEvidence e(boards);
    e.last_ = Point{0, 2, 0};
    e.last_seen_ = DeviceStatus{DeviceState::Receiving, 0, std::nullopt};
    return e;
}

// Begins at Rebooting, the highest rank, with a single board. Erasing, Ready, Receiving and
// Upgrading are therefore all steps back, and no further board can excuse one.
UpgradeEvidence UpgradeEvidence::after_reboot() {
    UpgradeEvidence e(1);
    e.last_ = Point{0, 4, 0};
    e.last_seen_ = DeviceStatus{DeviceState::Rebooting, 0, std::nullopt};
    return e;
}

// Compares each status with the one before it by board, rank and progress, and returns a text when
// it went back. With two boards, Upgrading 80 % followed by Receiving 0 % is taken for the start
// of the second board, and board_ goes from 0 to 1. The same drop once more finds no board left
// and is reported. With one board the first such drop is reported.
std::optional<std::string> UpgradeEvidence::observe(const DeviceStatus& st) {
    const auto rank = upgrade_rank(st.state);
    // Returns before last_ is touched, so an Idle or Failed in between hides nothing: Upgrading,
    // Idle, Erasing is still a step back from Upgrading to Erasing.
    if (!rank) return std::nullopt;
    Point at{board_, *rank, has_progress(st.state) ? int(st.progress) : 0};
    std::optional<std::string> back;
    if (last_ && at < *last_) {
        // Only Receiving and Upgrading can begin a further board. A return to Erasing or Ready, or
        // one from Rebooting or Completed, is a new upgrade however many boards remain.
        const bool board_stage = [](int r) { return r == 2 || r == 3; }(*rank);
        const bool from_board = last_->rank == 2 || last_->rank == 3;
        if (board_stage && from_board && board_ + 1 < boards_) {
            at.board = ++board_;
        } else {
            back = client::format("the device's upgrade status went back from {} to {}: the device started another upgrade",
                                  status_words(last_seen_), status_words(st));
        }
    }
    last_ = at;
    last_seen_ = st;
    return back;
}

// The fields go out as total size, offset and data length in varints, then the data, then one byte
// for the last chunk. A total of 300 at offset 0 with two data bytes, as the last chunk, gives AC
// 02, 00, 02, the two bytes and 01. The order is part of the wire format.
std::vector<std::uint8_t> encode_data_request(std::uint32_t total_size, std::uint32_t offset,
                                              std::span<const std::uint8_t> data, bool is_last) {
    std::vector<std::uint8_t> out;
    out.reserve(data.size() + 16);
    put_varint(out, total_size);
    put_varint(out, offset);
    put_varint(out, data.size());
    out.insert(out.end(), data.begin(), data.end());
    out.push_back(is_last ? 1 : 0);
    return out;
}

std::vector<std::uint8_t> encode_prepare_request(std::uint32_t total_size) {
    std::vector<std::uint8_t> out{1};  // Prepare
    put_varint(out, total_size);
    return out;
}

// Two varints, version and then polls, each checked against the width of its type because the byte
// limits let larger values through. Bytes after the second number are ignored.
std::optional<std::pair<std::uint16_t, std::uint32_t>> decode_capability(std::span<const std::uint8_t> b) {
    std::size_t pos = 0;
    auto version = get_varint(b, pos, 3);
    if (!version || *version > 0xFFFF) return std::nullopt;
    auto polls = get_varint(b, pos, 5);
    if (!polls || *polls > 0xFFFFFFFFu) return std::nullopt;
    return std::pair{static_cast<std::uint16_t>(*version), static_cast<std::uint32_t>(*polls)};
}

// A fixed form of nine bytes without varints, low byte first: a device_type of 0x0102 goes out as
// 02 01. The bitmap takes the next four bytes in the same order, and the last byte is 0 or 1.
std::vector<std::uint8_t> encode_bundle_target(const BundleTarget& t) {
    return {8,
            2,
            static_cast<std::uint8_t>(t.device_type),
            static_cast<std::uint8_t>(t.device_type >> 8),
            static_cast<std::uint8_t>(t.slave_bitmap),
            static_cast<std::uint8_t>(t.slave_bitmap >> 8),
            static_cast<std::uint8_t>(t.slave_bitmap >> 16),
            static_cast<std::uint8_t>(t.slave_bitmap >> 24),
            static_cast<std::uint8_t>(t.upgrade_self ? 1 : 0)};
}

// The environment text counts for the Zenoh backend alone. Text that is not all digits, or has
// more than 19 of them, is passed over and the default stays; a readable number that is 0 or too
// large is an error instead.
SdkResult<std::size_t> upgrade_chunk_size(client::BackendKind kind, const char* env) {
    std::size_t size = kDefaultChunkSize;
    if (kind == client::BackendKind::Zenoh && env && *env) {
        std::string_view text(env);
        std::uint64_t v = 0;
        bool digits = std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
        // Nineteen digits make at most 9999999999999999999, which is below 2 to the power 64, so
        // the loop cannot overflow. Twenty digits could.
        if (digits && text.size() <= 19) {
            for (char c : text) v = v * 10 + static_cast<std::uint64_t>(c - '0');
            size = static_cast<std::size_t>(v);
        }
    }
    if (size == 0) return std::unexpected(SdkError::invalid_config("KOVA_ZENOH_CHUNK must be a chunk size above 0"));
    // The largest request: total_size and offset at their widest varints, then the data and is_last.
    std::vector<std::uint8_t> len;
    put_varint(len, size);
    // The size is compared by itself first, so that the sum after it cannot wrap around for a huge
    // value. A chunk of 4096 has a length varint of two bytes, and its largest request is 5 + 5 +
    // 2 + 4096 + 1 = 4109 bytes.
    if (size > kMaxSetValue || 5 + 5 + len.size() + size + 1 > kMaxSetValue) {
        return std::unexpected(SdkError::invalid_config(client::format(
            "KOVA_ZENOH_CHUNK {} is too large: one chunk request must fit {} bytes", size, kMaxSetValue)));
    }
    return size;
}

SdkResult<> check_image_size(std::size_t size) {
    if (size > kMaxImageBytes) {
        return std::unexpected(SdkError::internal(
            client::format("Firmware file is too large: {} bytes (at most {})", size, kMaxImageBytes)));
    }
    return {};
}

// -- session ---------------------------------------------------------------------------------

Session new_session(const Device& device, UpgradeTiming timing) {
    Session s;
    s.name = device.handle->name;
    s.sn = device.handle->sn;
    s.device = device;
    s.timing = timing;
    // Kept for confirm_after_reconnect, which may take a changed version as proof of the upgrade.
    // Without device_info it stays empty and that proof is not available.
    if (device.handle->device_info) s.old_version = device.handle->device_info->firmware_version;
    return s;
}

void negotiate_capability(Session& s, bool type_known, std::uint8_t type) {
    const std::uint32_t fallback = type_known && type == 2 ? 5 : 3;
    // Set before anything can fail, so each early return below leaves a usable limit. The limit is
    // the number of failed polls in a row after which wait_device_processing takes the device to
    // be rebooting.
    s.max_poll_failures = fallback;
    if (!s.device) {
        log(LogLevel::Warn, kBaseLog, "No device handle, skipping capability negotiation");
        return;
    }
    auto raw = client::device_get_raw(*s.device->handle, "upgrade_capability");
    if (!raw) {
        log(LogLevel::Info, kBaseLog, "No upgrade_capability resource, using device-specific defaults");
        return;
    }
    auto cap = decode_capability(*raw);
    if (!cap) {
        log(LogLevel::Warn, kBaseLog, "Failed to deserialize upgrade_capability: {}, using device-specific defaults",
            "Deserialization error");
        return;
    }
    // The device's own number is kept within 1 to 30: a 0 becomes 1 and a 100 becomes 30, so a
    // device cannot make the polling go on through an unbounded number of failures.
    s.max_poll_failures = std::clamp<std::uint32_t>(cap->second, 1, 30);
    log(LogLevel::Info, kBaseLog, "Negotiated upgrade capability: version={}, max_poll_failures={}", cap->first,
        s.max_poll_failures);
}

void set_phase(Session& s, Phase p) {
    log(LogLevel::Debug, kBaseLog, "Upgrade phase: {} -> {}", phase_name(s.phase), phase_name(p));
    s.phase = p;
}

void start_timer(Session& s) { s.started = Clock::now(); }

// Zero until start_timer has been called. The clock is a steady one, so a change of the system
// time during an upgrade does not show here.
std::uint64_t elapsed_ms(const Session& s) {
    if (!s.started) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *s.started).count());
}

void report(const Session& s, std::uint8_t state, std::uint8_t percent, std::string message) {
    if (!s.sink || !*s.sink) return;
    auto f = execute_feedback_new("upgrade");
    f = execute_feedback_with_int(std::move(f), "state", state);
    f = execute_feedback_with_int(std::move(f), "percent", percent);
    f = execute_feedback_with_str(std::move(f), "message", message);
    (*s.sink)(std::move(f));
}

std::uint8_t scaled_percent(std::uint8_t base, std::uint8_t progress, double factor) {
    const double v = std::clamp(double(progress) * factor, 0.0, 255.0);
    return static_cast<std::uint8_t>(base + static_cast<std::uint8_t>(v));
}

namespace {

SdkError disconnected() { return SdkError::of(SdkError::Kind::Disconnected); }

rt::Task<SdkResult<client::RawStream>> status_stream(rt::Task<std::expected<client::RawStream, client::ClientError>> sub) {
    auto r = co_await std::move(sub);
    if (!r) {
        // A missing path gets an error that names upgrade_status; other client errors go through
        // the common mapping.
        if (r.error().kind() == client::ClientError::Kind::PathNotFound) {
            co_return std::unexpected(SdkError::path_not_found("upgrade_status"));
        }
        co_return std::unexpected(device_detail::map_client_error(std::move(r.error()), "upgrade_status"));
    }
    co_return std::move(*r);
}

// Awaited, not blocked on: the device's lock is not held while it answers, so another thread's
// GET or SET on the device does not queue behind a status subscription left waiting.
rt::Task<SdkResult<client::RawStream>> subscribe_status(const Device& d) {
    return status_stream(client::client_subscribe_raw_task(*d.handle, "upgrade_status"));
}

// The next status sample before `until`; none at the deadline, for bytes that do not decode and
// for a receive error. After an error it waits out the window: a closed stream fails every
// receive at once, and the waits around it must not spin on it.
rt::Task<std::optional<DeviceStatus>> status_before(client::RawStream& stream, Clock::time_point until,
                                                    bool trace_errors = false) {
    auto op = rt::timeout_at(until, client::stream_recv_poll(stream));
    auto r = co_await std::move(op);
    if (!r) co_return std::nullopt;
    if (!*r) {
        if (trace_errors) log(LogLevel::Trace, kBaseLog, "Status subscription error: {}", r->error().to_string());
        auto rest = rt::sleep_until(until);
        co_await std::move(rest);
        co_return std::nullopt;
    }
    if (!**r) co_return std::nullopt;
    // Returns as soon as a sample is there, readable or not. An empty result therefore does not
    // mean that `until` has been reached, and callers have to look at the clock themselves.
    co_return decode_upgrade_status(***r);
}

std::string_view close_reason_name(client::CloseReason r) {
    switch (r) {
    case client::CloseReason::UserInitiated: return "UserInitiated";
    case client::CloseReason::HeartbeatTimeout: return "HeartbeatTimeout";
    case client::CloseReason::TransportError: return "TransportError";
    case client::CloseReason::SessionInvalid: return "SessionInvalid";
    }
    return "Unknown";
}

SdkResult<> set_bytes(const Device& d, std::string_view path, std::span<const std::uint8_t> bytes) {
    return device_action_request(d, path, bytes);
}

// `ended` is the run's: once it has ended, the attempt connects nothing, and a connection it made
// meanwhile is taken down again, so a dropped run leaves no device registered behind it.
rt::Task<std::optional<Device>> reconnect_once(std::string sn, std::string name, std::chrono::milliseconds limit,
                                               std::shared_ptr<const std::atomic<bool>> ended) {
    // Captures copies and a shared flag, so that the work does not depend on this coroutine's
    // frame or on the session while it runs on the blocking side.
    auto attempt = [sn, name, ended]() -> std::optional<Device> {
        sdk_manager_init();
        const auto found = sdk_manager_scan();
        // A direct record holds the first 16 bytes of a longer serial number.
        const client::AskedSerial asked(sn);
        // A match may rest on a shortened serial number, so it only decides whether an attempt is
        // worth making; the connection below asks for the whole one.
        auto it = std::ranges::find_if(found, [&](const client::ZenohScanEntry& e) { return asked.record_may_be(e.sn); });
        if (it == found.end() || ended->load()) return std::nullopt;
        ConnectOptions o;
        o.timeout_ms = 1000;
        o.retry_count = 3;
        o.enable_bridge = false;
        o.auto_time_sync_interval_ms = 30000;
        auto d = sdk_manager_connect(ConnectTarget::sn(sn), name, o);
        if (!d) {
            log(LogLevel::Warn, kBaseLog, "Failed to reconnect: {}, retrying...", d.error().to_string());
            return std::nullopt;
        }
        // Looked at a second time because connecting takes a while, and the run may have ended
        // since the check after the scan.
        if (ended->load()) {
            log(LogLevel::Info, kBaseLog, "Upgrade of {} ended during its reconnection; disconnecting again", name);
            for (const auto& [n, now] : connected_devices_snapshot()) {
                // The handle is compared as well as the name, so that a connection somebody else
                // has meanwhile made under this name is left alone.
                if (n == name && now.handle == d->handle) (void)sdk_manager_disconnect(name);
            }
            return std::nullopt;
        }
        return std::move(*d);
    };
    // Running out of time, not finding the device and failing to connect all come back as none;
    // connect_again treats them alike and tries again.
    auto r = co_await run_blocking_for(limit, attempt);
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
}

rt::Task<void> disconnect_stale_entry(std::string name) {
    auto work = [name] {
        sdk_manager_init();
        return sdk_manager_disconnect(name).has_value();
    };
    // Bounded to ten seconds, and the result is dropped: the entry may be gone already, and the
    // reconnection goes on either way.
    auto op = run_blocking_for(10s, work);
    (void)co_await std::move(op);
}

// The device's link is gone: forget the connection, in the session and in the SDK manager.
rt::Task<void> drop_connection(Session& s) {
    // The stream belongs to the connection being given up, so it goes before the device does. From
    // here until connect_again succeeds the session has no device, and code that uses one must
    // check.
    s.status.reset();
    s.device.reset();
    auto op = disconnect_stale_entry(s.name);
    co_await std::move(op);
}

// Scans for the device by its serial number and connects it under its old name, one attempt
// after another until `limit` has passed; the new connection becomes the session's device.
rt::Task<bool> connect_again(Session& s, std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    // The limit is looked at only between attempts. One that starts just before the end can still
    // run for its own 60 s, and the pause after it adds to that. A limit of zero makes no attempt
    // at all.
    while (Clock::now() - start < limit) {
        auto attempt = reconnect_once(s.sn, s.name, 60s, s.ended.watch());
        if (auto d = co_await std::move(attempt)) {
            s.device = std::move(*d);
            co_return true;
        }
        auto pause = rt::sleep(s.timing.reconnect_interval);
        co_await std::move(pause);
    }
    co_return false;
}

SdkError connection_timeout() { return SdkError::of(SdkError::Kind::ConnectionTimeout); }

// Every status the stream holds now, unjudged: those the device sent before it answered a request.
void skip_queued(client::RawStream& stream) {
    while (true) {
        // A lag means that older statuses were overwritten and newer ones are still held, so the
        // draining goes on. Any other error, such as an empty queue, ends it.
        auto got = stream.receiver().try_recv();
        if (!got && got.error().kind != rt::broadcast::TryRecvError::Lagged) return;
    }
}

// The link dropped during the erase: connect the device again and wait on the new connection
// for the end of the erase, within what is left of the erase time-out.
rt::Task<SdkResult<>> erase_after_drop(Session& s, client::CloseReason reason, Clock::time_point erase_start) {
    const auto& t = s.timing;
    log(LogLevel::Info, kBaseLog, "Device disconnected during erase: {}", close_reason_name(reason));
    report(s, 0, 6, "Reconnecting...");
    log(LogLevel::Info, kBaseLog, "Reconnecting to device {} after erase disconnect", s.name);
    auto drop = drop_connection(s);
    co_await std::move(drop);
    auto settle = rt::sleep(t.reconnect_interval);
    co_await std::move(settle);
    auto search = connect_again(s, t.erase_reconnect);
    if (!co_await std::move(search)) co_return std::unexpected(connection_timeout());
    log(LogLevel::Info, kBaseLog, "Reconnected to device {} after erase", s.name);
    report(s, 0, 7, "Waiting for device ready...");

    // The time the first connection spent counts against the same limit. With a time-out of 60 s
    // and 20 s gone by now, 40 s are left; with more than 60 s gone the remainder is 0, the loop
    // below does not run and the result is a time-out.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - erase_start);
    const auto remaining = std::max(t.erase_timeout - spent, std::chrono::milliseconds(0));
    if (!s.device) co_return std::unexpected(disconnected());
    auto subscribing = subscribe_status(*s.device);
    auto stream = co_await std::move(subscribing);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    log(LogLevel::Info, kBaseLog, "Re-subscribed to upgrade/status, waiting for immediate status push");
    // A new connection: its statuses are judged from its first one on.
    s.streamed = UpgradeEvidence(s.boards);
    const auto subscribed = Clock::now();
    while (Clock::now() - subscribed < remaining) {
        // Waits in slices of at most 500 ms, and the last one is cut to end with the remaining
        // time, so the wait does not run past the limit.
        auto next = status_before(*stream, std::min(Clock::now() + 500ms, subscribed + remaining), true);
        auto st = co_await std::move(next);
        if (!st) continue;
        log(LogLevel::Info, kBaseLog, "Status update via subscription: {}, progress: {}", state_name(st->state), st->progress);
        if (auto back = s.streamed.observe(*st)) co_return std::unexpected(another_upgrade(*back));
        switch (st->state) {
        // After a reconnection Idle ends the wait as success, whereas run_erase_phase keeps
        // waiting when it sees Idle on the first connection.
        case DeviceState::Idle:
            log(LogLevel::Warn, kBaseLog, "Device reset to Idle, treating as ready");
            // The stream is handed to the session rather than closed, so that check_streamed and
            // wait_device_processing read on from here without a gap between subscriptions.
            s.status.emplace(std::move(*stream));
            co_return SdkResult<>{};
        case DeviceState::Erasing:
            // Runs from 7 to 9 while the device goes from 0 to 100 %, which joins up with the 9
            // reported when it is ready.
            report(s, 0, scaled_percent(7, st->progress, 0.02), client::format("Still preparing {}%", st->progress));
            break;
        case DeviceState::Ready:
            log(LogLevel::Info, kBaseLog, "Device ready");
            report(s, 0, 9, "Device ready");
            s.status.emplace(std::move(*stream));
            co_return SdkResult<>{};
        case DeviceState::Failed:
            co_return std::unexpected(SdkError::internal(
                client::format("Device preparation failed: {}", upgrade_device_error_text(st->error_code))));
        default: break;
        }
    }
    log(LogLevel::Error, kBaseLog, "Timeout waiting for Ready state after reconnection");
    co_return std::unexpected(SdkError::of(SdkError::Kind::OperationTimeout));
}

}  // namespace

SdkError another_upgrade(const std::string& text) {
    log(LogLevel::Error, kBaseLog, "Upgrade overtaken: {}", text);
    return SdkError::internal(text);
}

// Takes what the stream holds now and does not wait for more, so it can be called between two
// chunks without slowing the transfer. Empty and unreadable samples are skipped. The first step
// back is returned as an error, and without a stream there is nothing to judge.
std::optional<SdkError> check_streamed(Session& s) {
    if (!s.status) return std::nullopt;
    while (true) {
        auto got = s.status->receiver().try_recv();
        if (!got) {
            if (got.error().kind == rt::broadcast::TryRecvError::Lagged) continue;  // the oldest still held is next
            return std::nullopt;
        }
        if (!*got) continue;
        const auto st = decode_upgrade_status(**got);
        if (!st) continue;
        if (auto back = s.streamed.observe(*st)) return another_upgrade(*back);
    }
}

// -- erase -----------------------------------------------------------------------------------

rt::Task<SdkResult<>> run_erase_phase(Session& s, std::uint32_t total_size) {
    const auto& t = s.timing;
    log(LogLevel::Info, kBaseLog, "Starting erase phase, total_size={}", total_size);
    report(s, 0, 3, "Initializing device...");
    // Both are left over if the session went through an erase before: the old stream would keep
    // delivering, and the old evidence, being further on, would turn the first Erasing into a step
    // back.
    s.status.reset();
    s.streamed = UpgradeEvidence(s.boards);
    if (!s.device) co_return std::unexpected(disconnected());
    // Subscribed before the Prepare is sent, so that an answer which comes at once is not missed.
    auto subscribing = subscribe_status(*s.device);
    auto stream = co_await std::move(subscribing);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    log(LogLevel::Info, kBaseLog, "Subscribed to upgrade/status for erase phase");
    const auto prepare = encode_prepare_request(total_size);
    if (auto r = set_bytes(*s.device, "upgrade_control", prepare); !r) co_return std::unexpected(std::move(r.error()));
    log(LogLevel::Info, kBaseLog, "Sent prepare command, waiting for Erasing state...");
    report(s, 0, 4, "Device preparing...");
    // What the device said before it took the Prepare is an earlier run's (a leftover Failed or
    // Completed); the run's own upgrade starts at the first Erasing or Ready after it.
    skip_queued(*stream);
    bool armed = false;
    auto went_back = [&](const DeviceStatus& st) -> std::optional<SdkError> {
        // Latches at the first Erasing or Ready. Statuses before it are not recorded at all, so a
        // leftover Completed does not make the Erasing after it look like a second upgrade.
        armed = armed || st.state == DeviceState::Erasing || st.state == DeviceState::Ready;
        if (!armed) return std::nullopt;
        if (auto back = s.streamed.observe(st)) return another_upgrade(*back);
        return std::nullopt;
    };

    // A quick device may already be Ready (or Failed) while we wait for its Erasing confirmation:
    // that sample ends the phase here instead of being lost.
    std::optional<DeviceStatus> early;
    bool confirmed = false;
    const auto confirm_end = Clock::now() + t.erase_confirm;
    // This wait only looks for a first sign. States other than the three handled here are passed
    // over, and running out of time is a warning and not a failure, since the main loop below goes
    // on waiting for Ready.
    while (Clock::now() < confirm_end) {
        auto next = status_before(*stream, std::min(Clock::now() + 100ms, confirm_end));
        auto st = co_await std::move(next);
        if (!st) continue;
        if (auto e = went_back(*st)) co_return std::unexpected(std::move(*e));
        if (st->state == DeviceState::Erasing) {
            confirmed = true;
            break;
        }
        if (st->state == DeviceState::Ready || st->state == DeviceState::Failed) {
            early = st;
            break;
        }
    }
    if (confirmed) report(s, 0, 5, "Device preparing...");
    else log(LogLevel::Warn, kBaseLog, "Did not receive Erasing confirmation, assuming erase started");

    sdk_manager_init();
    auto events = client::client_manager().subscribe_events();
    // Starts after the confirmation wait, so the phase can take up to erase_confirm and
    // erase_timeout together.
    const auto erase_start = Clock::now();
    while (true) {
        // Takes the early sample once and leaves none behind. It skips went_back below because the
        // confirmation loop has already judged it; observing it a second time would add nothing.
        std::optional<DeviceStatus> st = std::exchange(early, std::nullopt);
        if (!st) {
            if (Clock::now() - erase_start > t.erase_timeout) {
                log(LogLevel::Error, kBaseLog, "Erase phase timeout after {}", duration_text(t.erase_timeout));
                co_return std::unexpected(SdkError::of(SdkError::Kind::OperationTimeout));
            }
            std::optional<client::CloseReason> dropped;
            {
                // Waits for a manager event or a status, whichever comes first, and for 100 ms at
                // most, so that the time-out above is looked at regularly even when the device is
                // silent.
                auto next = rt::select(events.recv(), status_before(*stream, Clock::now() + 100ms));
                auto got = co_await std::move(next);
                // An event for another device or of another kind leaves both `st` and `dropped`
                // empty, and the loop simply goes round again.
                if (got.index() == 1) {
                    st = std::move(std::get<1>(got));
                } else if (const auto& ev = std::get<0>(got);
                           ev && ev->kind == client::ManagerEvent::Kind::DeviceDisconnected && ev->name == s.name) {
                    dropped = ev->reason;
                }
            }
            if (dropped) {
                // One drop per erase: from here on only the new connection's status counts.
                client::drop_stream_receiver(std::move(*stream));
                { auto gone = std::move(events); }
                // The original start is passed on, so that a reconnection does not grant the erase
                // a fresh time-out.
                auto resumed = erase_after_drop(s, *dropped, erase_start);
                co_return co_await std::move(resumed);
            }
            if (!st) continue;
            if (auto e = went_back(*st)) co_return std::unexpected(std::move(*e));
        }
        log(LogLevel::Info, kBaseLog, "Erase phase status: {}, progress: {}", state_name(st->state), st->progress);
        switch (st->state) {
        case DeviceState::Erasing:
            // Runs from 5 to 8. At 50 % the product is 1.5, which is cut to 1, and 6 is reported.
            report(s, 0, scaled_percent(5, st->progress, 0.03), client::format("Device preparing {}%", st->progress));
            break;
        case DeviceState::Ready:
            log(LogLevel::Info, kBaseLog, "Device ready (erase complete)");
            report(s, 0, 9, "Device ready");
            s.status.emplace(std::move(*stream));
            co_return SdkResult<>{};
        case DeviceState::Failed: {
            const auto text = upgrade_device_error_text(st->error_code);
            log(LogLevel::Error, kBaseLog, "Device erase failed: {}", text);
            co_return std::unexpected(SdkError::internal(client::format("Device preparation failed: {}", text)));
        }
        default: break;
        }
    }
}

// -- transfer --------------------------------------------------------------------------------

rt::Task<SdkResult<>> run_transfer_phase(Session& s, std::span<const std::uint8_t> image) {
    if (!s.device) co_return std::unexpected(disconnected());
    const std::size_t size = image.size();
    const std::size_t chunk = s.chunk_size;
    // Division rounded up. 10000 bytes in chunks of 4096 give 14095 / 4096 = 3 chunks, the last
    // with 10000 - 8192 = 1808 bytes. The chunk size must not be 0, which upgrade_chunk_size
    // refuses. An empty image gives no chunks: nothing is sent and the phase succeeds.
    const std::size_t n = (size + chunk - 1) / chunk;
    log(LogLevel::Info, kBaseLog, "Transferring {} bytes in {} chunks (chunk_size={})", size, n, chunk);
    const auto transfer_start = Clock::now();
    std::vector<std::uint64_t> durations;
    durations.reserve(n);
    const auto retries = s.timing.max_chunk_retries;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t offset = i * chunk;
        const auto data = image.subspan(offset, std::min(chunk, size - offset));
        const bool last = i + 1 == n;
        // Encoded once and shared by all attempts, each of which holds its own reference to the
        // bytes. The total size travels with the first chunk alone, and later chunks carry 0 in
        // its place.
        auto request = std::make_shared<const std::vector<std::uint8_t>>(encode_data_request(
            i == 0 ? static_cast<std::uint32_t>(size) : 0, static_cast<std::uint32_t>(offset), data, last));
        const auto chunk_start = Clock::now();
        // The limit counts attempts, the first send included: 3 means three sends and not four.
        // With 0 there is no attempt to make, so the transfer stops before sending.
        if (retries == 0) co_return std::unexpected(SdkError::internal("Max retries exceeded"));
        if (!s.device) co_return std::unexpected(disconnected());
        const Device device = *s.device;
        for (std::uint32_t attempt = 1;; ++attempt) {
            auto send = [device, request] { return set_bytes(device, "upgrade_data", *request); };
            // A send that runs out of time is handled like one that was refused, and the next
            // attempt sends the same bytes at the same offset.
            auto r = co_await run_blocking_for(s.timing.chunk_timeout, send);
            SdkResult<> outcome;
            if (!r) {
                log(LogLevel::Warn, kBaseLog, "Chunk transfer timeout after {}ms", s.timing.chunk_timeout.count());
                outcome = std::unexpected(SdkError::of(SdkError::Kind::OperationTimeout));
            } else {
                outcome = std::move(*r);
            }
            if (outcome) break;
            // Refused because another upgrade took the device over: say so rather than retry.
            if (auto e = check_streamed(s)) co_return std::unexpected(std::move(*e));
            if (attempt < retries) {
                log(LogLevel::Warn, kBaseLog, "Chunk send failed (attempt {}/{}): {}, retrying...", attempt, retries,
                    outcome.error().to_string());
                continue;
            }
            log(LogLevel::Error, kBaseLog, "Chunk send failed after {} attempts: {}", retries, outcome.error().to_string());
            co_return std::unexpected(std::move(outcome.error()));
        }
        // Looked at after an accepted chunk too, since the device may take chunks while its
        // statuses already tell of another upgrade.
        if (auto e = check_streamed(s)) co_return std::unexpected(std::move(*e));
        // Measured from before the first attempt, so the time of failed attempts is part of the
        // chunk's duration and of the averages logged.
        durations.push_back(micros(Clock::now() - chunk_start));
        if ((i + 1) % 100 == 0 || last) {
            std::uint64_t sum = 0;
            for (auto d : durations) sum += d;
            log(LogLevel::Info, kBaseLog, "Chunk {}/{}: elapsed={}, avg_chunk={}us", i + 1, n,
                duration_text(Clock::now() - transfer_start), sum / durations.size());
        }
        const float pct_f = std::clamp(float(i + 1) / float(n) * 100.0f, 0.0f, 255.0f);
        const auto pct = static_cast<std::uint8_t>(pct_f);
        // Integer arithmetic that maps the transfer to 10 to 45 of the whole: 50 % gives 10 + 1750
        // / 100 = 27. The upper end, 45, is where wait_device_processing begins its own reports.
        report(s, 1, static_cast<std::uint8_t>(10 + 35 * pct / 100),
               client::format("Transferring {}/{}  ({}%)", i + 1, n, one_decimal(pct)));
        log(LogLevel::Trace, kBaseLog, "Sent chunk {}/{}, offset={}, size={}, is_last={}", i + 1, n, offset, data.size(), last);
    }
    const auto total = Clock::now() - transfer_start;
    std::uint64_t sum = 0, lo = std::numeric_limits<std::uint64_t>::max(), hi = 0;
    for (auto d : durations) {
        sum += d;
        lo = std::min(lo, d);
        hi = std::max(hi, d);
    }
    // Kept above zero because the throughput below divides by it. An empty image is covered by the
    // checks for empty durations, which also keep the starting value of `lo` out of the log.
    const double seconds = std::max(std::chrono::duration<double>(total).count(), 1e-9);
    log(LogLevel::Info, kBaseLog, "Transfer complete: {} chunks in {}, avg={}us, min={}us, max={}us, throughput={}KB/s", n,
        duration_text(total), durations.empty() ? 0 : sum / durations.size(), durations.empty() ? 0 : lo, hi,
        one_decimal(double(size) / seconds / 1024.0));
    co_return SdkResult<>{};
}

// -- processing and reboot -------------------------------------------------------------------

rt::Task<SdkResult<bool>> wait_device_processing(Session& s, bool report_completed) {
    // A result of true means that the device is taken to be rebooting and has to be found again;
    // false means that it completed without a reboot. An error ends the upgrade. Losing contact
    // with the device is not an error here, as it is what a reboot looks like from this side.
    const auto& t = s.timing;
    log(LogLevel::Info, kBaseLog, "Waiting for device processing (GET poll mode, max_failures={})", s.max_poll_failures);
    const auto started = Clock::now();
    auto last_ok = started;
    // A device that answers but does not move on (back in Idle after a reset, stuck at one
    // percentage, or going round Receiving and Upgrading again and again) would otherwise be waited
    // for without end: every answer restarts the idle time-out, so the stall is counted from the
    // last move past the furthest point reached instead. Going back is no progress, except that a
    // bundle starts each further board at Receiving 0 %: one step back per board after the first
    // counts as the next board's start (the status does not say which board it is about), any
    // beyond that is a loop over the same work.
    auto last_progress = started;
    // Each board may take as long as a single image.
    const auto limit = t.processing_timeout * s.boards;
    // Compared field by field in this order, so a later board counts as further on than any
    // progress of an earlier one: board 1 at Receiving 0 % is past board 0 at Upgrading 90 %.
    struct Point {
        std::uint32_t board;
        int stage;  // Receiving before Upgrading
        int progress;
        auto operator<=>(const Point&) const = default;
    };
    std::uint32_t board = 0;
    // Two marks with different uses: last_point is where the device was at the previous poll and
    // shows a step back, while furthest is the best place so far and alone decides whether there
    // was progress.
    std::optional<Point> last_point, furthest;
    std::optional<DeviceStatus> last_seen, furthest_seen;
    auto status_text = [&] {
        if (!last_seen) return std::string("no readable status");
        auto text = client::format("last status: {} {}%", state_name(last_seen->state), last_seen->progress);
        // The furthest point is added only when it differs from the last status, so the message
        // does not give the same state twice.
        if (furthest_seen && (furthest_seen->state != last_seen->state || furthest_seen->progress != last_seen->progress))
            text += client::format(", after {} {}%", state_name(furthest_seen->state), furthest_seen->progress);
        return text;
    };
    std::uint32_t failures = 0;
    // The polls' own order: the device took the whole image, so it is past Ready.
    auto polled = UpgradeEvidence::after_transfer(s.boards);
    // Once the device says it reboots, it is watched until it goes away: another upgrade started
    // in between would otherwise be taken for the outcome of this one's reboot.
    std::optional<Clock::time_point> rebooting_since;
    while (true) {
        if (rebooting_since) {
            // The device may keep answering for this long after it announced the reboot. The
            // reconnection is then tried anyway instead of waiting on.
            if (Clock::now() - *rebooting_since > t.reboot_timeout) co_return true;
        } else if (Clock::now() - last_ok > t.processing_idle_timeout) {
            log(LogLevel::Info, kBaseLog, "Idle timeout ({}s) exceeded since last successful poll, assuming device is rebooting",
                std::chrono::duration_cast<std::chrono::seconds>(t.processing_idle_timeout).count());
            report(s, 4, 80, "Timeout, device may be rebooting...");
            co_return true;
        }
        std::string failure;
        // The order of the checks tells two cases apart that use the same time-out. A device that
        // stopped answering has been dealt with above as a reboot, so the stall below concerns one
        // that still answers without moving on, and that is a failure.
        if (rebooting_since) {
            // Its reboot is bounded above; the processing is over.
        } else if (Clock::now() - last_progress > t.processing_idle_timeout) {
            const auto idle = duration_text(t.processing_idle_timeout);
            failure = last_seen && last_seen->state == DeviceState::Idle
                          ? client::format("Device returned to idle without confirming the upgrade (no progress for {})", idle)
                          : client::format("Device made no progress for {} without confirming the upgrade ({})", idle, status_text());
        } else if (Clock::now() - started > limit) {
            failure = client::format("Device did not finish processing the upgrade within {} ({})", duration_text(limit),
                                     status_text());
        }
        if (!failure.empty()) {
            log(LogLevel::Error, kBaseLog, "{}", failure);
            co_return std::unexpected(SdkError::internal(std::move(failure)));
        }
        // Between two polls the status stream shows every state the device passes through.
        const auto next_poll = Clock::now() + t.poll_interval;
        // The pause between polls is either a plain sleep or, with a stream, the time spent
        // reading it. A stream that fails does not shorten the pause, because status_before waits
        // out its window after an error.
        if (!s.status) co_await rt::sleep(t.poll_interval);
        while (s.status && Clock::now() < next_poll) {
            auto next = status_before(*s.status, next_poll);
            auto st = co_await std::move(next);
            if (!st) continue;
            if (auto back = s.streamed.observe(*st)) co_return std::unexpected(another_upgrade(*back));
        }
        // Without a device there is nothing to poll; the result sends the caller on to the
        // reconnection.
        if (!s.device) co_return true;
        const Device device = *s.device;
        auto poll = [device] { return client::device_get_raw(*device.handle, "upgrade_status"); };
        auto got = co_await run_blocking_for(t.poll_timeout, poll);
        // Both levels must hold: the outer one is empty when the poll ran out of time, the inner
        // one when the read itself failed. Either counts as a failed poll further down.
        if (got && *got) {
            failures = 0;
            last_ok = Clock::now();
            auto st = decode_upgrade_status(**got);
            // Unreadable bytes still show that the device answers, so the failure count and the
            // idle time have been reset by now. last_progress has not, and a device that sends
            // nothing readable runs into the stall check.
            if (!st) continue;
            log(LogLevel::Info, kBaseLog, "Device status: {}, progress: {}", state_name(st->state), st->progress);
            // Judged apart from s.streamed. The stream may still hold a status older than the
            // answer to this poll, and a single record for both would take that for a step back.
            if (auto back = polled.observe(*st)) co_return std::unexpected(another_upgrade(*back));
            if (st->state == DeviceState::Receiving || st->state == DeviceState::Upgrading) {
                Point at{board, st->state == DeviceState::Upgrading ? 1 : 0, int(st->progress)};
                // With two boards, Upgrading 100 % is (0, 1, 100) and the Receiving 0 % after it
                // is (0, 0, 0), which is lower. The board becomes 1 and the point (1, 0, 0), past
                // the furthest one, so the stall time starts afresh for the second board.
                if (last_point && at < *last_point && board + 1 < s.boards) at.board = ++board;
                if (!furthest || at > *furthest) {
                    furthest = at;
                    furthest_seen = st;
                    last_progress = Clock::now();
                }
                last_point = at;
            }
            last_seen = st;
            // Back already, its link kept: the reboot is over, and the reconnection confirms it.
            if (rebooting_since && st->state != DeviceState::Rebooting && st->state != DeviceState::Failed) co_return true;
            // Once a reboot has been announced, only a repeated Rebooting or a Failed gets this
            // far. The Failed still ends the upgrade with the device's own error.
            switch (st->state) {
            case DeviceState::Idle: break;
            case DeviceState::Receiving:
                report(s, 1, scaled_percent(45, st->progress, 0.2), client::format("Device receiving {}%", st->progress));
                break;
            case DeviceState::Upgrading:
                report(s, 2, scaled_percent(60, st->progress, 0.2), client::format("Device upgrading {}%", st->progress));
                break;
            case DeviceState::Rebooting:
                // Only the first Rebooting sets the time. Repeated ones would otherwise push back
                // the end of the watch at every poll.
                if (!rebooting_since) {
                    log(LogLevel::Info, kBaseLog, "Device entering reboot state");
                    report(s, 4, 80, "Device preparing to reboot...");
                    rebooting_since = Clock::now();
                }
                break;
            case DeviceState::Failed: {
                const auto text = upgrade_device_error_text(st->error_code);
                log(LogLevel::Error, kBaseLog, "Device upgrade failed: {}", text);
                co_return std::unexpected(SdkError::internal(client::format("Device upgrade failed: {}", text)));
            }
            case DeviceState::Completed:
                log(LogLevel::Info, kBaseLog, "Device upgrade completed without reboot (all targets version-matched)");
                if (report_completed) report(s, 5, 100, "Upgrade completed (no reboot needed)");
                // Tells run_flow_tail that there is no reboot to wait for, so it skips the
                // reconnection and the confirmation after it.
                co_return false;
            case DeviceState::Erasing:
            case DeviceState::Ready:
                log(LogLevel::Warn, kBaseLog, "Unexpected state {} during device processing", state_name(st->state));
                break;
            }
            continue;
        }
        // After an announced reboot a single failed poll is enough; the count of failures below is
        // for a device that fell silent without a word.
        if (rebooting_since) {
            log(LogLevel::Info, kBaseLog, "Device stopped answering, rebooting");
            co_return true;
        }
        // Counts failures in a row, since any answer sets the count back to 0. With a limit of 3,
        // two failures followed by an answer start again at nothing, and a third failure in a row
        // ends the wait.
        ++failures;
        log(LogLevel::Info, kBaseLog, "GET poll failed ({}/{})", failures, s.max_poll_failures);
        if (failures >= s.max_poll_failures) {
            log(LogLevel::Info, kBaseLog, "Device unreachable after {} consecutive failures, assuming reboot", s.max_poll_failures);
            report(s, 4, 80, "Device disconnected, waiting for reboot...");
            co_return true;
        }
    }
}

rt::Task<SdkResult<>> wait_reboot_and_reconnect(Session& s) {
    const auto& t = s.timing;
    log(LogLevel::Info, kBaseLog, "Waiting for device {} to reboot...", s.name);
    report(s, 4, 85, "Waiting for device reboot...");
    log(LogLevel::Info, kBaseLog, "Removing stale connection entry for '{}'", s.name);
    // The old entry is removed first because connect_again registers the new connection under the
    // same name.
    auto drop = drop_connection(s);
    co_await std::move(drop);
    log(LogLevel::Info, kBaseLog, "Waiting {}s for device to reboot...",
        std::chrono::duration_cast<std::chrono::seconds>(t.reboot_settle).count());
    // A scan right away could still find the device before it has gone down, and connect to the
    // firmware that is about to stop.
    auto settle = rt::sleep(t.reboot_settle);
    co_await std::move(settle);
    report(s, 4, 90, "Scanning devices...");
    log(LogLevel::Info, kBaseLog, "Scanning for device to come back online...");
    auto search = connect_again(s, t.reboot_timeout);
    if (!co_await std::move(search)) co_return std::unexpected(connection_timeout());
    log(LogLevel::Info, kBaseLog, "Reconnected to device {} after reboot", s.name);
    report(s, 4, 95, "Reconnected, verifying...");
    co_return SdkResult<>{};
}

// Weighs the evidence in a fixed order. A Failed status is the device's own error, and a status
// from the middle of an upgrade means another one. Completed confirms, and so does a firmware
// version other than the old one. Anything else is reported as unconfirmed: an Idle with a changed
// version passes, an Idle with the same version does not.
SdkResult<> confirm_after_reconnect(Session& s) {
    auto unconfirmed = [&](std::string why) -> SdkResult<> {
        log(LogLevel::Error, kBaseLog, "Could not confirm the upgrade of {}: {}", s.name, why);
        return std::unexpected(SdkError::internal(client::format(
            "could not confirm the upgrade of '{}': {}; the device is connected again, check its firmware", s.name, why)));
    };
    if (!s.device) return unconfirmed("the device is not connected");
    std::optional<DeviceStatus> st;
    std::string why;
    // A status that cannot be read or decoded does not end the check; the reason is kept, and a
    // changed firmware version can still confirm the upgrade.
    if (auto raw = client::device_get_raw(*s.device->handle, "upgrade_status"); !raw) {
        why = "its upgrade status could not be read after reconnection (" +
              device_detail::map_client_error(std::move(raw.error()), "upgrade_status").to_string() + ")";
    } else if (st = decode_upgrade_status(*raw); !st) {
        why = "its upgrade status after reconnection does not decode";
    }
    if (st && st->state == DeviceState::Failed) {
        const auto text = upgrade_device_error_text(st->error_code);
        log(LogLevel::Error, kBaseLog, "Device upgrade failed: {}", text);
        return std::unexpected(SdkError::internal(client::format("Device upgrade failed: {}", text)));
    }
    // Taken for rebooted with the image: a device on its way through an upgrade again has taken another.
    if (st) {
        // A fresh record that begins at Rebooting: Erasing, Ready, Receiving or Upgrading comes
        // back as another upgrade, while Idle and Completed pass.
        if (auto back = UpgradeEvidence::after_reboot().observe(*st)) return std::unexpected(another_upgrade(*back));
    }
    if (st && st->state == DeviceState::Completed) return {};
    const auto& info = s.device->handle->device_info;
    // Both versions must be known. An empty one on either side proves nothing, so it does not
    // count as a change.
    if (info && !info->firmware_version.empty() && !s.old_version.empty() && info->firmware_version != s.old_version) {
        log(LogLevel::Info, kBaseLog, "Device {} reports firmware {} (was {})", s.name, info->firmware_version, s.old_version);
        return {};
    }
    if (st) {
        why = client::format("it reports {} after reconnection, not Completed, and its firmware version is unchanged",
                             state_name(st->state));
    }
    return unconfirmed(std::move(why));
}

// -- the flows' common tail ------------------------------------------------------------------

namespace {

// The heartbeat failure threshold raised for the erase, put back on the session's connection of
// the moment (a new one after a reconnection) when restored, and on every other way out: a
// failure, or the run dropped or cancelled mid-erase. The connection the run started with gets
// it back too: the caller still holds it, also when a reconnection replaced it in the session.
class RaisedThreshold {
public:
    // The session must have a device, as its handle is dereferenced here; run_flow_tail checks
    // that beforehand. The old value is read before the raised one is set.
    RaisedThreshold(Session& s, std::uint32_t raised)
        : s_(s), first_(s.device->handle), saved_(client::session_timeout_count(*first_)) {
        client::set_session_timeout_count(*first_, raised);
    }
    RaisedThreshold(const RaisedThreshold&) = delete;
    RaisedThreshold& operator=(const RaisedThreshold&) = delete;
    ~RaisedThreshold() { restore(); }
    void restore() {
        // Works once: the call after the erase disarms it, so the destructor does not write the
        // saved value again later.
        if (!std::exchange(armed_, false)) return;
        client::set_session_timeout_count(*first_, saved_);
        // After a reconnection during the erase the session has another handle, which gets the
        // saved value as well. If the device is gone, only the first handle is set.
        if (s_.device && s_.device->handle != first_) client::set_session_timeout_count(*s_.device->handle, saved_);
    }

private:
    // A reference, so the session has to outlive this object.
    Session& s_;
    // Its own copy of the handle, because a reconnection resets the one in the session. It stands
    // before saved_ on purpose: members are initialised in the order of declaration, and saved_ is
    // read through it.
    decltype(Device::handle) first_;
    std::uint32_t saved_;
    bool armed_ = true;
};

}  // namespace

// Takes a session through erase, transfer, processing and, when the device reboots, reconnection
// and confirmation. The order matters, as each phase relies on what the one before left in the
// session: the status stream and its evidence from the erase, and the new device from the
// reconnection. The first error is returned at once, and the phase then stays at the one that
// failed.
rt::Task<SdkResult<>> run_flow_tail(Session& s, std::span<const std::uint8_t> image, std::string_view target,
                                    bool report_completed, std::string_view done_text) {
    set_phase(s, Phase::WaitingErase);
    if (!s.device) co_return std::unexpected(disconnected());
    // From milliseconds to whole seconds, and two more for the threshold: an erase time-out of
    // 60000 ms gives 60 and a threshold of 62.
    const auto erase_s = static_cast<std::uint32_t>(s.timing.erase_timeout.count() / 1000);
    RaisedThreshold raised(s, erase_s + 2);
    auto erased = co_await run_erase_phase(s, static_cast<std::uint32_t>(image.size()));
    // Restored before the result is looked at, so that the transfer runs with the usual threshold;
    // the destructor covers the ways out that do not reach this line.
    raised.restore();
    if (!erased) co_return erased;

    set_phase(s, Phase::Transferring);
    if (auto r = co_await run_transfer_phase(s, image); !r) co_return r;

    set_phase(s, Phase::WaitingDevice);
    auto reboot = co_await wait_device_processing(s, report_completed);
    if (!reboot) co_return std::unexpected(std::move(reboot.error()));
    if (*reboot) {
        set_phase(s, Phase::WaitingReboot);
        if (auto r = co_await wait_reboot_and_reconnect(s); !r) co_return r;
        if (auto r = confirm_after_reconnect(s); !r) co_return r;
    } else {
        log(LogLevel::Info, target, "Device completed without reboot, skipping wait_reboot");
    }
    set_phase(s, Phase::Done);
    const auto ms = elapsed_ms(s);
    report(s, 5, 100, client::format("Upgrade completed in {}s", one_decimal(double(ms) / 1000.0)));
    log(LogLevel::Info, target, std::string(done_text), s.name, ms);
    co_return SdkResult<>{};
}

}  // namespace kova::sdk::upgrade
