// The composite's SUBSCRIBE and the three threads that produce "joint/state", "tactile/status"
// and "tactile/pressure_frame".
#include <pthread.h>

#include <chrono>
#include <system_error>
#include <thread>

#include "kova/client/log.hpp"
#include "kova/core/postcard.hpp"
#include "kova/core/schemas.hpp"
#include "kova/sdk/devices/kova_hand/composite.hpp"

namespace kova::sdk::kova_hand {

using client::ClientError;
using client::EncodedSample;
using client::LogLevel;
using hand_native::RealtimeController;
using SampleSender = rt::broadcast::Sender<EncodedSample>;
using SubscribeResult = std::expected<std::pair<std::uint16_t, client::SampleReceiver>, ClientError>;
using Clock = std::chrono::steady_clock;
namespace schemas = core::schemas;

namespace {

// How long the joint/state and pressure threads stay without a subscriber before they leave, so a
// quick resubscribe finds the thread still running. The status thread does not use it.
constexpr auto kIdleLimit = std::chrono::milliseconds(500);
// Gives about 20 status samples a second while somebody listens.
constexpr auto kStatusPeriod = std::chrono::milliseconds(50);

template <class T>
EncodedSample encode_sample(const T& v) {
    // Encoded once into an immutable shared buffer, so copies of the sample share the same bytes.
    return std::make_shared<const std::vector<std::uint8_t>>(core::postcard_to_vec(v));
}

std::uint64_t wall_ms() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // A system clock set before 1970 gives a negative count, which would turn into a huge unsigned
    // value; it is reported as 0 instead.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::uint64_t wall_us() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

// Age 0 stands for no glove and no frame yet as well as for a frame that has just arrived; the
// first field separates out the case without a glove.
schemas::TactileStatus tactile_status(bool has_glove, const std::atomic<std::uint64_t>& last_frame_ms) {
    std::uint32_t age = 0;
    const std::uint64_t last = last_frame_ms.load();
    if (has_glove && last != 0) {
        const std::uint64_t now = wall_ms();
        // The system clock can step back, so the difference is guarded: a frame at 5000 read at
        // 5120 gives 120, and read at 4990 gives 0 rather than a wrapped value. The stored time
        // must be in wall_ms() units for this to hold.
        age = static_cast<std::uint32_t>(now > last ? now - last : 0);
    }
    return {static_cast<std::uint8_t>(has_glove ? 1 : 0), age};
}

// Counts a stream thread from its start until it has released everything it held.
struct ThreadToken {
    explicit ThreadToken(std::shared_ptr<std::atomic<std::size_t>> c) : count(std::move(c)) { count->fetch_add(1); }
    ~ThreadToken() { count->fetch_sub(1, std::memory_order_acq_rel); }
    std::shared_ptr<std::atomic<std::size_t>> count;
};

}  // namespace

// Starts a detached thread that nobody joins, so whatever body uses must be owned by its captures.
// A failed start comes back as text, and the caller undoes its own running flag.
std::expected<void, std::string> VedoZuviComposite::spawn(std::string_view name, std::function<void()> body) {
    {
        // spawn_fault runs with hooks_mu_ held, unlike the other two hooks, so it must not call
        // set_test_hooks.
        std::lock_guard l(hooks_mu_);
        if (hooks_.spawn_fault)
            if (auto fault = hooks_.spawn_fault(name)) return std::unexpected(std::move(*fault));
    }
    try {
        // The token is made before the thread so a started thread is always counted; it goes
        // after the body's captures, which the body drops itself.
        auto token = std::make_shared<ThreadToken>(threads_alive_);
        // Linux allows thread names of 15 characters plus the terminator and rejects longer ones,
        // hence the cut. If the constructor throws, the lambda is destroyed with its token and the
        // count returns to what it was.
        std::thread t([token = std::move(token), body = std::move(body), os_name = std::string(name.substr(0, 15))]() mutable {
            pthread_setname_np(pthread_self(), os_name.c_str());
            body();
            // The captures may hold the last reference to the composite, so its destructor can run
            // here. The token goes afterwards, so the thread still counts as alive until that is
            // done.
            body = nullptr;
            token.reset();
        });
        t.detach();
        return {};
    } catch (const std::system_error& e) {
        return std::unexpected(e.code().message());
    }
}

// Called by keep_streaming between the decision to leave and the clearing of the running flag, the
// window in which a late subscriber can arrive. The hook is copied out and runs without the lock.
void VedoZuviComposite::give_up_hook(std::string_view thread) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard l(hooks_mu_);
        hook = hooks_.on_give_up;
    }
    if (hook) hook(thread);
}

SubscribeResult VedoZuviComposite::subscribe(std::string_view path) {
    using K = HandPathRoute::Kind;
    if (closed_->load()) return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
    channels();
    const auto route = route_path(path);
    if (route.kind == K::StatusPath) return subscribe_status();
    if (route.kind == K::JointStatePath) return subscribe_joint_state();
    if (route.kind == K::TactilePath && route.rest == "pressure_frame") return subscribe_pressure();
    return std::unexpected(ClientError::unsupported(client::format("SUB not supported for {}", path)));
}

SubscribeResult VedoZuviComposite::subscribe_status() {
    auto& ch = channels();
    // The receiver exists before the sample below is sent, so a new subscriber gets a status at
    // once instead of waiting up to 50 ms. Subscribers already present receive that extra sample
    // too.
    auto rx = ch.tactile_status_tx.subscribe();
    const bool has_glove = glove_ != nullptr;
    (void)ch.tactile_status_tx.send(encode_sample(tactile_status(has_glove, *last_tactile_frame_ms_)));
    bool expected = false;
    // The first subscriber starts the thread and later ones just share the channel. The thread
    // runs until the composite closes, so the flag is cleared again just when the start fails.
    if (!ch.status_thread_started.compare_exchange_strong(expected, true)) return std::pair{kTactileStatusStream, std::move(rx)};

    // Captures the shared pieces and not the composite, so this thread does not keep it alive; the
    // destructor's closed flag ends the loop within about one period.
    auto started = spawn(kStatusThread, [closed = closed_, tx = ch.tactile_status_tx, last = last_tactile_frame_ms_,
                                         has_glove]() {
        while (!closed->load()) {
            if (tx.receiver_count() > 0) (void)tx.send(encode_sample(tactile_status(has_glove, *last)));
            std::this_thread::sleep_for(kStatusPeriod);
        }
    });
    if (!started) {
        client::log(LogLevel::Error, kHandlerLog, "failed to spawn {}: {}", kStatusThread, started.error());
        ch.status_thread_started.store(false);
        return std::unexpected(ClientError::protocol(client::format("failed to spawn {}: {}", kStatusThread, started.error())));
    }
    return std::pair{kTactileStatusStream, std::move(rx)};
}

SubscribeResult VedoZuviComposite::subscribe_joint_state() {
    auto& ch = channels();
    // Subscribing before trying the flag matters: if the old thread still holds the flag, this
    // receiver is already counted when keep_streaming clears the flag and looks again, so the
    // thread carries on for it.
    auto rx = ch.joint_state_tx.subscribe();
    bool expected = false;
    if (!state_stream_running_.compare_exchange_strong(expected, true)) return std::pair{kJointStateStream, std::move(rx)};
    auto self = upgrade_self();
    if (!self) {
        state_stream_running_.store(false);
        return std::unexpected(ClientError::protocol("kova_hand composite arc missing"));
    }
    // Not strict, so a controller that is already open is shared whatever its cutoff; 1000 Hz
    // applies when this call has to open one.
    auto controller = composite_open_realtime_controller(1000.0, false);
    if (!controller) {
        state_stream_running_.store(false);
        return std::unexpected(native_to_client_error(controller.error()));
    }
    // Owning self keeps the composite alive while the thread runs, which is why this thread has to
    // end itself when idle. Its controller copy counts as one of the owners.
    auto started = spawn(kStateThread, [self, c = *controller, tx = ch.joint_state_tx]() mutable {
        self->run_state_stream(std::move(c), std::move(tx));
        self.reset();
    });
    if (!started) {
        client::log(LogLevel::Error, kHandlerLog, "failed to spawn {}: {}", kStateThread, started.error());
        state_stream_running_.store(false);
        // The failed spawn has dropped its own copy, so if nobody else uses the controller the
        // count is down to three and the release also empties both slots.
        release_realtime_controller(*controller);
        return std::unexpected(ClientError::protocol(client::format("failed to spawn {}: {}", kStateThread, started.error())));
    }
    return std::pair{kJointStateStream, std::move(rx)};
}

SubscribeResult VedoZuviComposite::subscribe_pressure() {
    if (!glove_) return std::unexpected(ClientError::protocol("tactile_not_present"));
    auto& ch = channels();
    // While nobody listened the drain left the frames in the sink (or a run that is winding down
    // still holds them): a subscriber that comes now must not get them as fresh.
    if (ch.pressure_tx.receiver_count() == 0)
        pressure_fresh_from_.store(std::chrono::steady_clock::now().time_since_epoch().count());
    auto rx = ch.pressure_tx.subscribe();
    bool expected = false;
    if (!tactile_drain_running_.compare_exchange_strong(expected, true)) return std::pair{kPressureStream, std::move(rx)};
    auto self = upgrade_self();
    if (!self) {
        tactile_drain_running_.store(false);
        return std::unexpected(ClientError::protocol(
            "tactile stream start: " +
            NativeError::with_message(NativeError::Kind::InvalidArg, "kova_hand composite arc missing").to_string()));
    }
    std::shared_ptr<hand_native::TactileFrameSink> sink;
    {
        std::lock_guard g(glove_mu_);
        // A glove that is already streaming is reused, for example when the previous drain has
        // cleared its flag but has not yet stopped the glove. The lock keeps that stop from
        // falling between this check and the start.
        bool ok = glove_->streaming() || glove_->start_streaming().has_value();
        if (ok) sink = glove_->sink();
        if (!sink) {
            tactile_drain_running_.store(false);
            return std::unexpected(ClientError::protocol(
                "tactile stream start: " +
                NativeError::with_message(NativeError::Kind::InvalidArg, "tactile not attached").to_string()));
        }
    }
    auto started = spawn(kDrainThread, [self, sink, tx = ch.pressure_tx]() mutable {
        self->run_tactile_drain(std::move(sink), std::move(tx));
        self.reset();
    });
    if (!started) {
        client::log(LogLevel::Error, kHandlerLog, "failed to spawn {}: {}", kDrainThread, started.error());
        {
            // The glove is stopped before the flag is cleared. In the other order a new subscriber
            // could start a drain in between and have its glove stopped.
            std::lock_guard g(glove_mu_);
            (void)glove_->stop_streaming();
        }
        tactile_drain_running_.store(false);
        return std::unexpected(ClientError::protocol(client::format("failed to spawn {}: {}", kDrainThread, started.error())));
    }
    return std::pair{kPressureStream, std::move(rx)};
}

// Decides once per pass whether a stream thread goes on. False means leave, with the running flag
// given up; true with napped set means that nobody listens and the caller should loop without
// producing. The caller resets idle_since.
bool VedoZuviComposite::keep_streaming(const SampleSender& tx, std::optional<Clock::time_point>& idle_since,
                                       std::atomic<bool>& running, std::string_view thread,
                                       std::chrono::milliseconds nap, bool& napped) {
    bool leave = closed_->load();
    if (!leave && tx.receiver_count() == 0) {
        const auto now = Clock::now();
        if (!idle_since) idle_since = now;
        if (now - *idle_since < kIdleLimit) {
            std::this_thread::sleep_for(nap);
            napped = true;
            return true;
        }
        leave = true;
    }
    if (!leave) return true;
    // A subscriber that came while the flag was still set started nothing: carry on for it.
    give_up_hook(thread);
    running.store(false);
    bool again = false;
    // If a new subscriber has already taken the flag and is starting its own thread, the exchange
    // fails and this one leaves; otherwise this thread takes the flag back. Either way one
    // producer remains.
    if (!closed_->load() && tx.receiver_count() > 0) again = running.compare_exchange_strong(again, true);
    return again;
}

void VedoZuviComposite::run_state_stream(std::shared_ptr<RealtimeController> controller, SampleSender tx) {
    auto tick = Clock::now();
    std::uint32_t count = 0;
    std::optional<Clock::time_point> idle_since;
    schemas::HandJointState state;
    state.position.resize(20);
    std::string last_failure;
    for (;;) {
        bool napped = false;
        if (!keep_streaming(tx, idle_since, state_stream_running_, kStateThread, std::chrono::milliseconds(1), napped)) break;
        if (napped) continue;
        // A listener is back after a pause. With the old tick, far in the past, the first sample
        // would be followed by no wait, so the schedule starts afresh.
        if (idle_since) {
            tick = Clock::now();
            idle_since.reset();
        }
        auto rows = controller->get_positions();
        if (!rows) {
            // Once per run of failures: a lost hand fails every read, a thousand a second.
            auto text = rows.error().to_string();
            if (text != last_failure)
                client::log(LogLevel::Warn, kHandlerLog, "kova_hand joint/state realtime read failed: {}", text);
            last_failure = std::move(text);
            // Keeps a failing read from spinning. The loop then goes back through keep_streaming,
            // so a disconnect still ends the thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        last_failure.clear();
        // Counts the samples sent in this run: a failed read leaves no gap, and a new thread
        // starts at 0 again.
        state.header.seq = count;
        state.header.timestamp_us = wall_us();
        for (std::size_t n = 0; n < 20; ++n) state.position[n] = (*rows)[n / 4][n % 4];
        (void)tx.send(encode_sample(state));
        // Paces against a fixed schedule: a pass that took 0.3 ms sleeps about 0.7 ms. After an
        // overrun the schedule restarts from now, so missed samples are not made up in a burst.
        tick += std::chrono::milliseconds(1);
        const auto now = Clock::now();
        if (tick > now) std::this_thread::sleep_until(tick);
        else tick = now;
        ++count;
    }
    // By now the flag is free and a new stream may share this controller; it then counts as a
    // further owner and the slots stay filled.
    release_realtime_controller(controller);
}

// subscribe_pressure sets the flag before it takes glove_mu_. So either the flag is seen set here
// and the glove is left alone, or the new start comes after this stop and turns streaming on
// again.
bool VedoZuviComposite::stop_glove_unless_restarted() {
    std::lock_guard g(glove_mu_);
    // A new drain may have taken over since this one cleared the flag: its glove keeps streaming.
    if (tactile_drain_running_.load()) return false;
    (void)glove_->stop_streaming();
    return true;
}

void VedoZuviComposite::run_tactile_drain(std::shared_ptr<hand_native::TactileFrameSink> sink, SampleSender tx) {
    std::optional<Clock::time_point> idle_since;
    hand_native::TactileFrameRecord rec;
    schemas::TactileGloveFrame frame;
    for (;;) {
        bool napped = false;
        if (!keep_streaming(tx, idle_since, tactile_drain_running_, kDrainThread, std::chrono::milliseconds(2), napped)) break;
        if (napped) continue;
        // Empties the queue on each pass, so frames that gathered during the sleep go out together
        // and in order.
        while (sink->receiver.try_recv(rec) == hand_native::FrameRecvStatus::Received) {
            // The frame's own arrival, not the drain's time: a frame that waited is not fresh.
            last_tactile_frame_ms_->store(rec.received_ms);
            // The frame is consumed, and its time stored above, even when nobody listens to
            // pressure, so the age in tactile/status stays current.
            if (tx.receiver_count() == 0) continue;
            // With a mark of 5000 a frame that arrived at 4990 is dropped and one at 5000 is sent.
            // These are raw tick counts, so both sides must come from the same clock.
            if (rec.received_at.time_since_epoch().count() < pressure_fresh_from_.load()) continue;
            frame.handedness = rec.handedness;
            frame.sequence = rec.sequence;
            frame.timestamp_ms = rec.timestamp_ms;
            frame.pressure.assign(rec.pressure.begin(), rec.pressure.end());
            (void)tx.send(encode_sample(frame));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        idle_since.reset();
    }
    // keep_streaming has already given up the flag, which is what lets the check inside recognise
    // a newer drain.
    if (glove_) stop_glove_unless_restarted();
}

}  // namespace kova::sdk::kova_hand
