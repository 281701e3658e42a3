// The first-generation hand as a natively served device (backend kind 2): its hand session,
// realtime controller and optional tactile glove behind the client's path operations, and the
// three threads that produce its streams.
#pragma once

#include "kova/client/device_handle.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/client/backend.hpp"
#include "kova/client/capability.hpp"
#include "kova/hand_native/error.hpp"
#include "kova/hand_native/glove.hpp"
#include "kova/hand_native/hand/session.hpp"

namespace kova::sdk::kova_hand {

using hand_native::NativeError;

inline constexpr std::string_view kHandlerLog = "kova_sdk::devices::kova_hand::handler";
inline constexpr std::string_view kCompositeLog = "kova_sdk::devices::kova_hand::composite";

inline constexpr std::string_view kStateThread = "kova_hand_state_stream";
inline constexpr std::string_view kStatusThread = "kova_hand_tactile_status";
inline constexpr std::string_view kDrainThread = "kova_hand_tactile_drain";

inline constexpr std::uint16_t kJointStateStream = 1;
inline constexpr std::uint16_t kTactileStatusStream = 2;
inline constexpr std::uint16_t kPressureStream = 3;
inline constexpr std::size_t kStreamCapacity = 64;

struct HandPathRoute {
    enum class Kind : std::uint8_t { StatusPath, TactilePath, JointStatePath, JointTargetPath, HandScalarPath, UnknownPath };
    Kind kind = Kind::UnknownPath;
    std::string_view rest;  // TactilePath: the path after "tactile/" or "tactile."
    friend bool operator==(const HandPathRoute&, const HandPathRoute&) = default;
};
HandPathRoute route_path(std::string_view path);

client::ClientError native_to_client_error(const NativeError& e);

// The resource table of a first-generation hand: 13 resources, ids 1 to 13.
client::Capability kova_hand_capability();
// The device's handedness byte (0 right, 1 left) as the composite keeps it (1 right, 0 left).
std::expected<std::uint8_t, std::string> composite_handedness(std::uint8_t device_byte);

struct StreamChannels {
    StreamChannels();
    rt::broadcast::Sender<client::EncodedSample> joint_state_tx;
    rt::broadcast::Sender<client::EncodedSample> tactile_status_tx;
    rt::broadcast::Sender<client::EncodedSample> pressure_tx;
    client::StreamCommandSender command_tx;
    rt::mpsc::Receiver<client::NativeStreamCommand> command_rx;  // kept, never read
    std::atomic<bool> status_thread_started{false};
};

// Seams for tests: a refused thread start and the moment a stream thread gives up.
struct StreamTestHooks {
    // Returning a text makes the start of that thread fail with it.
    std::function<std::optional<std::string>(std::string_view thread)> spawn_fault;
    // Runs on a stream thread that has decided to stop, before it clears its running flag.
    std::function<void(std::string_view thread)> on_give_up;
    // Runs inside a controller release once the owners are counted, with the controller lock held.
    std::function<void()> on_release_counted;
};

class VedoZuviComposite final : public client::CppNativeBackend {
public:
    VedoZuviComposite(client::Capability capability, std::string sn, std::shared_ptr<hand_native::HandSession> hand,
                      std::unique_ptr<hand_native::GloveSession> glove, std::uint8_t handedness);
    ~VedoZuviComposite() override;
    VedoZuviComposite(const VedoZuviComposite&) = delete;
    VedoZuviComposite& operator=(const VedoZuviComposite&) = delete;

    // Only the first call takes effect.
    void set_arc_self(std::weak_ptr<VedoZuviComposite> self);

    std::expected<std::vector<std::uint8_t>, client::ClientError> get(std::string_view path) override;
    std::expected<void, client::ClientError> set(std::string_view path, std::span<const std::uint8_t> payload) override;
    std::expected<std::pair<std::uint16_t, client::SampleReceiver>, client::ClientError> subscribe(
        std::string_view path) override;
    std::expected<void, client::ClientError> publish_raw(std::string_view path,
                                                         std::span<const std::uint8_t> payload) override;
    void disconnect() override;
    bool is_connected() const override;
    client::StreamCommandSender stream_channel() override;
    std::expected<std::shared_ptr<client::CppNativeBackend>, client::ClientError> clone_for_publish() override;
    std::any as_any_arc() override;

    hand_native::NativeResult<std::shared_ptr<hand_native::RealtimeController>> composite_open_realtime_controller(
        double cutoff_hz, bool strict);
    hand_native::NativeResult<void> composite_close_realtime_controller();
    // Drops a holder's reference (`mine` is empty afterwards) and detaches the controller when that
    // holder was its last one beside the composite's and the hand session's slots. Counting and
    // detaching happen under the controller lock, so a holder that takes the controller meanwhile
    // keeps it attached.
    void release_realtime_controller(std::shared_ptr<hand_native::RealtimeController>& mine);
    hand_native::NativeResult<void> composite_disable();
    // Whole-hand operations, each one exchange under the hand-session lock.
    hand_native::NativeResult<void> composite_enable();
    hand_native::NativeResult<void> composite_clear_all_faults();
    hand_native::NativeResult<void> composite_set_all_effort_limit(double amps);
    hand_native::NativeResult<hand_native::Joints> composite_get_all_effort_limit();
    hand_native::NativeResult<hand_native::JointDiagnosticsWords> composite_get_all_diagnostics();
    hand_native::NativeResult<hand_native::SoftLimitValues> composite_get_soft_limits();
    hand_native::NativeResult<hand_native::Joints> composite_read_joint_positions();
    hand_native::NativeResult<void> apply_joint_command(std::span<const double> positions);

    const client::Capability& capability() const noexcept { return capability_; }
    const std::string& sn() const noexcept { return sn_; }
    std::uint8_t handedness() const noexcept { return handedness_; }
    bool has_glove() const noexcept { return glove_ != nullptr; }

    // Stream threads that have not yet finished (they release everything they hold first).
    std::size_t stream_threads_alive() const noexcept { return threads_alive_->load(std::memory_order_acquire); }
    void set_test_hooks(StreamTestHooks hooks);

private:
    std::shared_ptr<VedoZuviComposite> upgrade_self() const;
    StreamChannels& channels();
    std::expected<void, std::string> spawn(std::string_view name, std::function<void()> body);
    void give_up_hook(std::string_view thread);
    bool stop_glove_unless_restarted();

    std::expected<std::pair<std::uint16_t, client::SampleReceiver>, client::ClientError> subscribe_status();
    std::expected<std::pair<std::uint16_t, client::SampleReceiver>, client::ClientError> subscribe_joint_state();
    std::expected<std::pair<std::uint16_t, client::SampleReceiver>, client::ClientError> subscribe_pressure();
    // One idle check of a stream thread: false once the thread should end. While nobody listens it
    // naps and keeps going for a grace period, then gives up unless a subscriber came meanwhile.
    bool keep_streaming(const rt::broadcast::Sender<client::EncodedSample>& tx,
                        std::optional<std::chrono::steady_clock::time_point>& idle_since,
                        std::atomic<bool>& running, std::string_view thread, std::chrono::milliseconds nap,
                        bool& napped);
    void run_state_stream(std::shared_ptr<hand_native::RealtimeController> controller,
                          rt::broadcast::Sender<client::EncodedSample> tx);
    void run_tactile_drain(std::shared_ptr<hand_native::TactileFrameSink> sink,
                           rt::broadcast::Sender<client::EncodedSample> tx);

    const client::Capability capability_;
    const std::string sn_;
    std::mutex hand_mu_;
    const std::shared_ptr<hand_native::HandSession> hand_;
    const std::shared_ptr<std::atomic<std::uint64_t>> last_tactile_frame_ms_;
    const std::shared_ptr<std::atomic<bool>> closed_;
    std::mutex glove_mu_;
    const std::unique_ptr<hand_native::GloveSession> glove_;
    std::once_flag channels_once_;
    std::unique_ptr<StreamChannels> channels_;
    std::mutex realtime_mu_;
    double realtime_cutoff_hz_ = 0;
    std::shared_ptr<hand_native::RealtimeController> realtime_;
    std::mutex realtime_weak_mu_;
    std::weak_ptr<hand_native::RealtimeController> realtime_weak_;
    std::once_flag arc_once_;
    std::atomic<bool> arc_set_{false};
    std::weak_ptr<VedoZuviComposite> arc_self_;
    const std::uint8_t handedness_;
    std::atomic<bool> state_stream_running_{false};
    std::atomic<bool> tactile_drain_running_{false};
    // Frames the glove handed over before this moment (steady clock) predate every pressure
    // subscriber: set when one arrives to a stream without listeners.
    std::atomic<std::chrono::steady_clock::rep> pressure_fresh_from_{0};
    const std::shared_ptr<std::atomic<std::size_t>> threads_alive_;
    mutable std::mutex hooks_mu_;
    StreamTestHooks hooks_;
};

// The first-generation hand behind a device handle (kind 2 only); nullptr for any other device.
std::shared_ptr<VedoZuviComposite> as_kova_hand_composite(const client::DeviceHandle& handle);

}  // namespace kova::sdk::kova_hand
