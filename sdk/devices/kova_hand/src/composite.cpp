// The composite's state, routing, GET, SET, raw publish, realtime-controller slot and disconnect.
#include "kova/sdk/devices/kova_hand/composite.hpp"

#include <cmath>
#include <limits>

#include "kova/client/log.hpp"
#include "kova/core/debug_text.hpp"
#include "kova/core/postcard.hpp"
#include "kova/core/schemas.hpp"
#include "kova/hand_native/command_checks.hpp"

namespace kova::sdk::kova_hand {

using client::ClientError;
using client::LogLevel;
using hand_native::RealtimeController;
namespace schemas = core::schemas;

namespace {

// The client-facing form of "closed", used where a method returns ClientError. Methods that return
// a NativeResult use session_closed() instead.
ClientError disconnected() { return ClientError::of(ClientError::Kind::Disconnected); }

// native_to_client_error turns this kind back into Disconnected, so a command that finds the
// composite closed inside apply_joint_command reports the same error as one refused at the start
// of set or publish_raw.
NativeError session_closed() { return NativeError::of(NativeError::Kind::SessionClosed); }

// Shortest decimal text that reads back as the same number, positional (1000.0 gives "1000").
std::string shortest(double v) {
    std::string out;
    core::append_plain_number(out, v, false);
    return out;
}

// Joins the two error types for GET: a failed device read leaves as a translated ClientError, a
// good one as the postcard bytes of its value.
template <class T>
std::expected<std::vector<std::uint8_t>, ClientError> encode_reply(hand_native::NativeResult<T>&& r) {
    if (!r) return std::unexpected(native_to_client_error(r.error()));
    return core::postcard_to_vec(*r);
}

}  // namespace

// Sorts by text alone and touches no device, so a tactile route does not mean a glove is present.
// An unlisted name comes back as UnknownPath, and the caller words the refusal.
HandPathRoute route_path(std::string_view path) {
    using K = HandPathRoute::Kind;
    if (path.starts_with("tactile/") || path.starts_with("tactile.")) {
        // Both prefixes are 8 characters long, so one substr serves both: "tactile.status" and
        // "tactile/status" give "status". Other names pass unchecked: "tactile/foo" is a
        // TactilePath with rest "foo", and get or subscribe has to refuse it.
        const auto rest = path.substr(8);
        if (rest == "status") return {K::StatusPath, {}};
        return {K::TactilePath, rest};
    }
    if (path == "joint/state") return {K::JointStatePath, {}};
    if (path == "joint/target_position" || path == "joint_command") return {K::JointTargetPath, {}};
    if (path == "input_voltage" || path == "temperature" || path == "handedness" || path == "firmware_version" ||
        path == "product_sn")
        return {K::HandScalarPath, {}};
    return {K::UnknownPath, {}};
}

// Folds the native kinds into a few client errors. SessionClosed alone becomes Disconnected; the
// rest become protocol errors that differ just in their text, so a caller can no longer tell UsbIo
// from TactileConnectionLost.
ClientError native_to_client_error(const NativeError& e) {
    using K = NativeError::Kind;
    switch (e.kind) {
        case K::SessionClosed: return disconnected();
        case K::UsbNotFound:
        case K::UsbIo:
        case K::TactileConnectionLost: return ClientError::protocol("device disconnected");
        case K::UsbBusy: return ClientError::protocol("device busy");
        case K::Timeout:
        case K::TactileFrameTimeout: return ClientError::protocol("timeout");
        case K::FeatureUnsupported: return ClientError::protocol("unsupported: " + e.message);
        // Kinds without a case of their own keep their full native text behind the "native: "
        // prefix, so a newly added kind still reaches the client with its detail.
        default: return ClientError::protocol("native: " + e.to_string());
    }
}

client::Capability kova_hand_capability() {
    using client::kAccessGet, client::kAccessSet, client::kAccessSub, client::kAccessPub;
    // The SUB-only paths also carry GET, so a GET reaches the composite and gets its explanation.
    constexpr std::uint8_t kSubOnly = kAccessGet | kAccessSub;
    struct Row {
        const char* path;
        std::uint16_t schema;
        std::uint8_t access;
    };
    static constexpr Row kRows[] = {
        {"input_voltage", 9, kAccessGet},
        {"temperature", 9, kAccessGet},
        {"handedness", 1, kAccessGet},
        {"firmware_version", 3, kAccessGet},
        {"product_sn", 12, kAccessGet},
        {"joint/state", 0x211, kSubOnly},
        {"joint/target_position", 0x212, kAccessSet},
        {"joint_command", 0x212, kAccessPub},
        {"tactile/status", 0x215, kSubOnly},
        {"tactile/pressure_frame", 0x220, kSubOnly},
        {"tactile/device_info", 0x222, kAccessGet},
        {"tactile/handedness", 1, kAccessGet},
        {"tactile/diagnostics", 0x221, kAccessGet},
    };
    client::NodeType type{0, {}};
    std::uint16_t id = 1;
    // Ids follow row order from 1: "input_voltage" gets 1, "joint_command" 8 and
    // "tactile/diagnostics" 13. Inserting or moving a row renumbers the ones after it, so a new
    // row at the end disturbs the least.
    for (const auto& r : kRows) {
        type.resources.push_back({r.path, id++, r.schema, r.access, 2, false});
    }
    return client::build_capability({std::move(type)}, {{"", 0, 0}});
}

// Swaps the two values: device byte 0 gives 1 and 1 gives 0. Anything else, such as 2, is an error
// with the byte in its text rather than a guess at a side.
std::expected<std::uint8_t, std::string> composite_handedness(std::uint8_t device_byte) {
    if (device_byte == 0) return std::uint8_t{1};
    if (device_byte == 1) return std::uint8_t{0};
    return std::unexpected(client::format("invalid handedness from device: {}", static_cast<unsigned>(device_byte)));
}

// The three sample channels keep just their senders: the first receiver is dropped at once, and
// each subscriber makes its own through subscribe(), so receiver_count() starts at 0. The command
// channel needs both ends from one call, so its members start null and are filled in the body.
StreamChannels::StreamChannels()
    : joint_state_tx(rt::broadcast::channel<client::EncodedSample>(kStreamCapacity).first),
      tactile_status_tx(rt::broadcast::channel<client::EncodedSample>(kStreamCapacity).first),
      pressure_tx(rt::broadcast::channel<client::EncodedSample>(kStreamCapacity).first),
      command_tx(nullptr),
      command_rx(nullptr) {
    auto [tx, rx] = rt::mpsc::channel<client::NativeStreamCommand>(kStreamCapacity);
    command_tx = std::move(tx);
    command_rx = std::move(rx);
}

// The close flag, the frame time and the thread count live in shared atomics because detached
// threads use them and may outlast the composite. glove may be null, which means no tactile part;
// a frame time of 0 means that no frame has arrived yet.
VedoZuviComposite::VedoZuviComposite(client::Capability capability, std::string sn,
                                     std::shared_ptr<hand_native::HandSession> hand,
                                     std::unique_ptr<hand_native::GloveSession> glove, std::uint8_t handedness)
    : capability_(std::move(capability)), sn_(std::move(sn)), hand_(std::move(hand)),
      last_tactile_frame_ms_(std::make_shared<std::atomic<std::uint64_t>>(0)),
      closed_(std::make_shared<std::atomic<bool>>(false)), glove_(std::move(glove)), handedness_(handedness),
      threads_alive_(std::make_shared<std::atomic<std::size_t>>(0)) {}

// A composite dropped without disconnect still ends its status thread, which holds no reference
// to it (the other two threads do, so they are gone by now).
VedoZuviComposite::~VedoZuviComposite() { closed_->store(true); }

// Takes a weak reference, since a strong one would make the composite own itself and never be
// destroyed. The first call wins and later ones are ignored. The release store comes after the
// assignment, so a reader that sees arc_set_ true also sees arc_self_ complete.
void VedoZuviComposite::set_arc_self(std::weak_ptr<VedoZuviComposite> self) {
    std::call_once(arc_once_, [&] {
        arc_self_ = std::move(self);
        arc_set_.store(true, std::memory_order_release);
    });
}

std::shared_ptr<VedoZuviComposite> VedoZuviComposite::upgrade_self() const {
    // The acquire load pairs with the release store in set_arc_self and keeps arc_self_ from being
    // read while it is written. Null therefore means either that no self was set or that the last
    // owner has gone.
    if (!arc_set_.load(std::memory_order_acquire)) return nullptr;
    return arc_self_.lock();
}

// Built on first use, and call_once makes simultaneous first callers share one set. The reference
// stays valid as long as the composite.
StreamChannels& VedoZuviComposite::channels() {
    std::call_once(channels_once_, [&] { channels_ = std::make_unique<StreamChannels>(); });
    return *channels_;
}

// Answers from the device at the time of the call, with no cache. The hand and the glove have
// separate locks, so a slow glove read does not hold up a hand read.
std::expected<std::vector<std::uint8_t>, ClientError> VedoZuviComposite::get(std::string_view path) {
    using K = HandPathRoute::Kind;
    if (closed_->load()) return std::unexpected(disconnected());
    const auto route = route_path(path);
    switch (route.kind) {
        case K::StatusPath: return std::unexpected(ClientError::protocol("tactile/status is SUB-only; use subscribe()"));
        case K::JointStatePath: return std::unexpected(ClientError::protocol("joint/state is SUB-only; use subscribe()"));
        case K::JointTargetPath:
        case K::UnknownPath: return std::unexpected(ClientError::path_not_found(std::string(path)));
        case K::HandScalarPath: {
            // Held through the device call, so the read cannot interleave with a joint command or
            // another request on the same hand session.
            std::lock_guard l(hand_mu_);
            if (path == "input_voltage") return encode_reply(hand_->read_input_voltage());
            if (path == "temperature") return encode_reply(hand_->read_temperature());
            if (path == "handedness") return encode_reply(hand_->read_handedness());
            if (path == "firmware_version") return encode_reply(hand_->read_firmware_version());
            // Reached for "product_sn" as the last of the five names that route_path calls scalar.
            // A name added there without a branch here would be answered with the serial number.
            return encode_reply(hand_->read_serial());
        }
        case K::TactilePath: {
            if (!glove_) return std::unexpected(ClientError::protocol("tactile_not_present"));
            std::lock_guard l(glove_mu_);
            // The handle is asked for before the name is examined, so with an unreachable glove
            // even an unknown tactile name reports the glove's error and not path_not_found.
            if (auto g = glove_->glove_handle_from_bridge(); !g) return std::unexpected(native_to_client_error(g.error()));
            if (route.rest == "handedness") return encode_reply(glove_->handedness());
            if (route.rest == "device_info") {
                auto info = glove_->device_info();
                if (!info) return std::unexpected(native_to_client_error(info.error()));
                return core::postcard_to_vec(schemas::TactileDeviceInfo{info->serial, info->hw_revision, info->fw_version});
            }
            if (route.rest == "diagnostics") {
                auto d = glove_->diagnostics();
                if (!d) return std::unexpected(native_to_client_error(d.error()));
                return core::postcard_to_vec(schemas::TactileDiagnostics{d->uptime_ms, d->frame_count, d->crc_err_count,
                                                                         d->dropout_count, d->usb_reset_count});
            }
            // The name is rebuilt with a dot whichever separator was used: a request for
            // "tactile/foo" is reported as "tactile.foo".
            return std::unexpected(ClientError::path_not_found("tactile." + std::string(route.rest)));
        }
    }
    return std::unexpected(ClientError::path_not_found(std::string(path)));
}

namespace {

// Checks the encoding and nothing more. A well-formed command with the wrong number of positions
// passes here and is refused by apply_joint_command.
std::expected<schemas::HandJointCommand, ClientError> decode_command(std::span<const std::uint8_t> payload) {
    auto cmd = core::decode_postcard<schemas::HandJointCommand>(payload);
    if (!cmd) return std::unexpected(ClientError::protocol("decode: " + std::string(core::to_string(cmd.error()))));
    return std::move(*cmd);
}

}  // namespace

// Accepts the SET name alone; "joint_command" is refused here although route_path gives both names
// the same kind. publish_raw is the mirror image, and both end in apply_joint_command.
std::expected<void, ClientError> VedoZuviComposite::set(std::string_view path, std::span<const std::uint8_t> payload) {
    if (closed_->load()) return std::unexpected(disconnected());
    if (path != "joint/target_position")
        return std::unexpected(ClientError::unsupported(client::format("SET not supported for {}", path)));
    auto cmd = decode_command(payload);
    if (!cmd) return std::unexpected(cmd.error());
    if (auto r = apply_joint_command(cmd->position); !r) return std::unexpected(native_to_client_error(r.error()));
    return {};
}

std::expected<void, ClientError> VedoZuviComposite::publish_raw(std::string_view path,
                                                                std::span<const std::uint8_t> payload) {
    if (closed_->load()) return std::unexpected(disconnected());
    if (path != "joint_command")
        return std::unexpected(ClientError::unsupported(client::format("PUB not supported for {}", path)));
    auto cmd = decode_command(payload);
    if (!cmd) return std::unexpected(cmd.error());
    if (auto r = apply_joint_command(cmd->position); !r) return std::unexpected(native_to_client_error(r.error()));
    return {};
}

// The common end of SET and PUB. The count check has to come first, because the loop reads 20
// elements of the span without a bounds check of its own.
hand_native::NativeResult<void> VedoZuviComposite::apply_joint_command(std::span<const double> positions) {
    if (auto ok = hand_native::check_target_count(positions.size()); !ok) return ok;
    hand_native::JointRows rows;
    // Spreads the flat list over five rows of four: position 7 goes to rows[1][3] and position 19
    // to rows[4][3]. run_state_stream flattens with the same formula, so the two must change
    // together.
    for (std::size_t k = 0; k < 20; ++k) rows[k / 4][k % 4] = positions[k];
    // Looked at again because disconnect may have run on another thread since the caller's own
    // check, while the payload was being decoded.
    if (closed_->load()) return std::unexpected(session_closed());
    std::lock_guard l(hand_mu_);
    return hand_->set_target_position(rows);
}

hand_native::NativeResult<std::shared_ptr<RealtimeController>> VedoZuviComposite::composite_open_realtime_controller(
    double cutoff_hz, bool strict) {
    // Refused before a shared controller is handed out (a NaN would pass the cutoff comparison below).
    if (auto ok = hand_native::check_cutoff_hz(cutoff_hz); !ok) return std::unexpected(std::move(ok.error()));
    // Where both are held, realtime_mu_ is taken before hand_mu_, here and in the close and
    // release methods. Taking them the other way round could deadlock against these.
    std::lock_guard slot(realtime_mu_);
    // Checked under the slot lock, which disconnect takes after setting the flag: a controller
    // opened here either sees the flag or is there for disconnect to detach.
    if (closed_->load()) return std::unexpected(session_closed());
    std::shared_ptr<RealtimeController> c = realtime_;
    if (c) {
        // With strict set, a request for 500 Hz while one runs at 1000 Hz is an error. Without it
        // the caller gets the running controller and its 1000 Hz cutoff, which is how a
        // joint/state subscription joins a controller that a user opened.
        if (strict && std::fabs(realtime_cutoff_hz_ - cutoff_hz) > std::numeric_limits<double>::epsilon()) {
            return std::unexpected(NativeError::with_message(
                NativeError::Kind::InvalidArg,
                "a realtime controller is already active at " + shortest(realtime_cutoff_hz_) +
                    " Hz; close it (and any joint/state subscription that implicitly opened it) before attaching a " +
                    shortest(cutoff_hz) +
                    " Hz controller, or open the realtime controller before subscribing to joint/state"));
        }
    } else {
        std::lock_guard h(hand_mu_);
        // The slots and the stored cutoff are written after the open has succeeded, so a failed
        // open leaves no half-registered controller and the next call tries again.
        auto opened = hand_->open_controller(true, cutoff_hz);
        if (!opened) return std::unexpected(std::move(opened.error()));
        c = std::move(*opened);
        hand_->attach_controller(c);
        realtime_cutoff_hz_ = cutoff_hz;
        realtime_ = c;
    }
    std::lock_guard w(realtime_weak_mu_);
    // Refreshed on reuse too. A weak reference does not count as an owner, so it leaves the
    // use_count test in release_realtime_controller undisturbed.
    realtime_weak_ = c;
    return c;
}

hand_native::NativeResult<void> VedoZuviComposite::composite_close_realtime_controller() {
    // Declared before the locks because locals are destroyed in reverse order: the reference goes
    // after both mutexes are free. Other holders keep the controller alive; this call empties the
    // slots and succeeds even when none was open.
    std::shared_ptr<RealtimeController> released;  // dropped after both locks
    std::lock_guard slot(realtime_mu_);
    released = std::move(realtime_);
    std::lock_guard h(hand_mu_);
    hand_->clear_controller_slot();
    return {};
}

// Takes the holder's pointer by reference and leaves it null, so a second call with the same
// variable does nothing.
void VedoZuviComposite::release_realtime_controller(std::shared_ptr<RealtimeController>& mine) {
    if (!mine) return;
    std::lock_guard slot(realtime_mu_);
    // The hand lock keeps a joint command's passing copy of the controller out of the count.
    std::lock_guard h(hand_mu_);
    // Dropped before the locks go: the last reference detaches the controller from the hand, and
    // a holder that comes next must find the hand free for a controller of its own.
    std::shared_ptr<RealtimeController> dropped = std::move(mine);
    // Owners: this holder, the composite's slot and the hand session's slot.
    const bool last = realtime_ == dropped && dropped.use_count() <= 3;
    // Copied under hooks_mu_ and called outside it, so the hook may replace the hooks. The slot
    // and hand locks are still held, so a hook that opens or closes a controller would deadlock.
    std::function<void()> hook;
    {
        std::lock_guard l(hooks_mu_);
        hook = hooks_.on_release_counted;
    }
    if (hook) hook();
    if (last) {
        realtime_.reset();
        hand_->clear_controller_slot();
    }
    dropped.reset();
}

// The simple hand calls from here on share one pattern: refuse when closed, take the hand lock,
// forward to the session and pass its result on unchanged.
hand_native::NativeResult<void> VedoZuviComposite::composite_disable() {
    if (closed_->load()) return std::unexpected(session_closed());
    std::lock_guard l(hand_mu_);
    return hand_->write_enabled(false);
}

hand_native::NativeResult<void> VedoZuviComposite::composite_enable() {
    if (closed_->load()) return std::unexpected(session_closed());
    std::lock_guard l(hand_mu_);
    return hand_->write_enabled(true);
}

hand_native::NativeResult<void> VedoZuviComposite::composite_clear_all_faults() {
    if (closed_->load()) return std::unexpected(session_closed());
    std::lock_guard l(hand_mu_);
    return hand_->clear_all_faults();
}

hand_native::NativeResult<void> VedoZuviComposite::composite_set_all_effort_limit(double amps) {
    if (closed_->load()) return std::unexpected(session_closed());
    std::lock_guard l(hand_mu_);
    return hand_->set_effort_limit(amps);
}

hand_native::NativeResult<hand_native::Joints> VedoZuviComposite::composite_get_all_effort_limit() {
    if (closed_->load()) return std::unexpected(session_closed());
    std::lock_guard l(hand_mu_);
    return hand_->get_effort_limits();
}

hand_native::NativeResult<hand_native::JointDiagnosticsWords> VedoZuviComposite::composite_get_all_diagnostics() {
    if (closed_->load()) return std::unexpected(session_closed());
    std::lock_guard l(hand_mu_);
    return hand_->get_diagnostics();
}

hand_native::NativeResult<hand_native::SoftLimitValues> VedoZuviComposite::composite_get_soft_limits() {
    if (closed_->load()) return std::unexpected(session_closed());
    std::lock_guard l(hand_mu_);
    return hand_->get_soft_limits();
}

hand_native::NativeResult<hand_native::Joints> VedoZuviComposite::composite_read_joint_positions() {
    if (closed_->load()) return std::unexpected(session_closed());
    std::lock_guard l(hand_mu_);
    return hand_->read_joint_positions();
}

// Works in steps that each free their lock before the next one starts, so the hand lock is not
// held while the slot lock is awaited. A failed step is logged and the later ones still run.
void VedoZuviComposite::disconnect() {
    // Set before anything is torn down: new calls are refused, and the stream threads see it on
    // their next pass and leave.
    closed_->store(true);
    {
        std::lock_guard h(hand_mu_);
        hand_->clear_controller_slot();
    }
    {
        std::shared_ptr<RealtimeController> released;
        {
            // This inner scope frees the slot lock before released is destroyed, so the controller
            // reference is dropped outside the lock.
            std::lock_guard slot(realtime_mu_);
            released = std::move(realtime_);
        }
    }
    {
        std::lock_guard h(hand_mu_);
        if (auto r = hand_->write_enabled(false); !r)
            client::log(LogLevel::Warn, kHandlerLog, "[{}] kova_hand disconnect: disable_all failed: {}", sn_,
                        r.error().to_string());
    }
    if (glove_) {
        std::lock_guard g(glove_mu_);
        // The glove is closed after its streaming has stopped without error; otherwise the failure
        // is logged and the hand is still released below.
        if (auto r = glove_->stop_streaming(); r) {
            glove_->close();
        } else {
            client::log(LogLevel::Warn, kHandlerLog, "[{}] kova_hand disconnect: tactile close failed: {}", sn_,
                        r.error().to_string());
        }
    }
    // Controllers that users or a stream still hold are detached too: nothing commands the hand
    // after disconnect, and its USB claim goes now, so the same hand can be connected again.
    std::lock_guard h(hand_mu_);
    hand_->close_detaching_controllers();
}

// A hand whose transport the library reports lost is gone as much as a disconnected one: its
// realtime exchanges fail (the bridge refuses them) and it is not reported connected meanwhile.
bool VedoZuviComposite::is_connected() const { return !closed_->load() && !hand_->transport_lost(); }

client::StreamCommandSender VedoZuviComposite::stream_channel() { return channels().command_tx; }

// Despite the name nothing is copied: the caller gets another owner of this same composite, so its
// publishes share the locks and the closed flag.
std::expected<std::shared_ptr<client::CppNativeBackend>, ClientError> VedoZuviComposite::clone_for_publish() {
    if (auto self = upgrade_self()) return std::static_pointer_cast<client::CppNativeBackend>(self);
    return std::unexpected(ClientError::unsupported(
        "clone_for_publish: arc_self not initialised; connect_cpp_native of the SDK manager must call set_arc_self "
        "on the composite right after creating its shared handle"));
}

std::any VedoZuviComposite::as_any_arc() {
    // The any holds exactly std::shared_ptr<VedoZuviComposite>, the type that
    // as_kova_hand_composite asks for. any_cast needs an exact match, so wrapping a base pointer
    // here would make that lookup return null.
    if (auto self = upgrade_self()) return self;
    return {};
}

void VedoZuviComposite::set_test_hooks(StreamTestHooks hooks) {
    std::lock_guard l(hooks_mu_);
    hooks_ = std::move(hooks);
}

// The pointer form of any_cast gives null on a mismatch instead of throwing, so a handle to
// another kind of device yields null. A non-null result is an owner and keeps the composite alive.
std::shared_ptr<VedoZuviComposite> as_kova_hand_composite(const client::DeviceHandle& handle) {
    auto* native = handle.native();
    if (!native) return nullptr;
    std::any self = native->as_any_arc();
    if (auto* p = std::any_cast<std::shared_ptr<VedoZuviComposite>>(&self)) return *p;
    return nullptr;
}

}  // namespace kova::sdk::kova_hand
