// Host-computed (virtual) resources: the table record of a device type and the contract of the
// handler that computes a derived stream.
//
// Writing a handler factory (sdk/devices/example/src/example_handler.cpp is the model):
//
//   SdkResult<SampleReceiver> new_foo_handler(SampleReceiver input, ParamStorePtr store,
//                                             DepParams dep_params, const rt::Handle& runtime) {
//       // 1. read what the handler needs from dep_params / the store; a required value that is
//       //    missing returns SdkError::internal("...") before anything is spawned.
//       // 2. build the state (it is moved into the step below).
//       // 3. start the task; the helper creates the output channel, spawns the loop detached and
//       //    gives back the one receiver of the output:
//       return spawn_handler(runtime, std::move(input), {kFooLog, "foo handler"},
//           [state = std::move(state)](const EncodedSample& in) mutable -> std::optional<EncodedSample> {
//               // decode, compute, encode; nullopt skips the sample (log the warning yourself)
//           });
//   }
//
// The loop (run_handler_loop) ends when the input closes, and when the output has no receiver
// left: at the next publication, and also while the input is quiet or stays open elsewhere (it
// looks at the output between samples), so no handler outlives its subscription. It never
// overruns its output: at a full output it waits for the reader (its input, larger, holds the
// rest). A handler that spawn_handler starts while the hub runs its factory publishes straight
// into the subscription's own channel instead, as the forwarding task it replaces did: never
// waiting, a subscriber that falls a whole channel behind counts the lag. The factory
// runs on the subscriber's thread under the hub's creation lock and must never call back into
// the hub. The store and dep_params are the factory's: keep what the task needs inside the step.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kova/client/backend.hpp"
#include "kova/client/log.hpp"
#include "kova/client/sample_pool.hpp"
#include "kova/rt/broadcast.hpp"
#include "kova/rt/runtime.hpp"
#include "kova/rt/time.hpp"
#include "kova/sdk/error.hpp"
#include "kova/sdk/param_store.hpp"

namespace kova::sdk {

// One message, encoded once and shared by every receiver.
using EncodedSample = client::EncodedSample;
using SampleSender = rt::broadcast::Sender<EncodedSample>;
using SampleReceiver = rt::broadcast::Receiver<EncodedSample>;
// Values of the non-stream dependencies, by dependency name (parameters as text, device values
// as the device returned them).
using DepParams = std::unordered_map<std::string, std::vector<std::uint8_t>>;

// Capacity of a handler's output channel (the hub's own channel holds 1024).
inline constexpr std::size_t kHandlerChannelCapacity = 16;

// Starts a resource's handler task on `runtime` and gives the receiver of its encoded output.
// On failure nothing has been started and the arguments have been released.
using HandlerFactory =
    std::function<SdkResult<SampleReceiver>(SampleReceiver input, ParamStorePtr store, DepParams dep_params,
                                            const rt::Handle& runtime)>;

// Operation codes of a resource.
enum class ResourceAccess : std::uint8_t { Get = 0, Set = 1, Sub = 2, Pub = 3, Action = 4 };

// One host-computed resource of a device type: a parameter entry (GET, SET), a derived stream
// (SUB, dependencies, factory) or an action (ACTION).
struct VirtualResourceDef {
    std::string_view name;
    // In order: the first stream is the handler's input, later streams are held running, the
    // rest are values handed to the factory.
    std::vector<std::string_view> dependencies;
    std::vector<ResourceAccess> operations;
    HandlerFactory factory;  // empty: no handler ("No handler for virtual resource '{}'")
    std::uint16_t output_schema_id = 0;
    bool internal = false;  // left out of plain resource listings
    bool global = false;    // also offered merged across devices
    std::optional<std::uint64_t> period_ms;  // the handler keeps its own timer; read by nobody
    // Cheap per sample: the handler runs where a direct device's samples arrive (its session's
    // thread), so a sample reaches the subscriber without waking a hub thread on the way.
    bool light = false;

    bool has(ResourceAccess a) const {
        for (auto o : operations)
            if (o == a) return true;
        return false;
    }
    bool is_param() const { return (has(ResourceAccess::Get) || has(ResourceAccess::Set)) && !has(ResourceAccess::Sub); }
};

// -- the shared task loop ------------------------------------------------------------------------

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Raises its flag when it goes: a task's parameter, so the flag goes up however the task ends,
// also when its runtime drops the task before its first step (a device session's runtime ends
// with the session).
class RaiseOnEnd {
public:
    RaiseOnEnd(StopFlag f = nullptr) : flag_(std::move(f)) {}
    RaiseOnEnd(RaiseOnEnd&&) noexcept = default;
    RaiseOnEnd& operator=(RaiseOnEnd&&) = delete;
    ~RaiseOnEnd() {
        if (flag_) flag_->store(true, std::memory_order_seq_cst);
    }
    const StopFlag& flag() const noexcept { return flag_; }

private:
    StopFlag flag_;
};

// A task that finds no receiver raises its flag, then looks again: a subscriber that took a
// receiver meanwhile sees the flag down (it looks after taking its receiver), so either the
// task goes on or the subscriber replaces the record. Never both a dead record and a reuse.
inline bool stop_for_no_receivers(const SampleSender& sender, const StopFlag& flag) {
    flag->store(true, std::memory_order_seq_cst);
    if (sender.receiver_count() == 0) return true;
    flag->store(false, std::memory_order_seq_cst);
    return false;
}

// The subscription a factory runs for, offered by the hub for the factory's one spawn_handler:
// the handler then publishes into the subscription's channel itself, one task and one hand-off
// per sample fewer than a forwarder between the two.
struct HandlerRecordOutput {
    std::string name;                     // the resource, for the log
    SampleSender sender;                  // the subscription's channel
    std::optional<SampleReceiver> first;  // its first receiver, the factory's result
    StopFlag stop;                        // raised when the handler ends or finds no receiver
    std::optional<rt::JoinHandle<void>> task;  // the handler, once one took the offer
};

// The offer of the factory running on this thread (nullptr: none).
inline HandlerRecordOutput*& handler_record_output() {
    static thread_local HandlerRecordOutput* offer = nullptr;
    return offer;
}

struct HandlerTexts {
    std::string_view log_target;
    std::string_view name;                 // "Example handler": lag is logged as "<name>: lagged {} messages"
    std::string_view lagged_format = {};   // overrides the lag text; one {} for the count
    std::string_view closed_text = {};     // logged at debug level when the input closes (empty: no log)
};

// A handler whose output is full yields this many times, then looks this often.
inline constexpr unsigned kHandlerFullSpins = 64;
inline constexpr std::chrono::microseconds kHandlerFullPoll{100};

// How often a waiting handler looks whether its output still has a receiver.
inline constexpr std::chrono::milliseconds kHandlerIdleCheck{200};

// A handler's wait for its next input item, given up once the input has been quiet for
// kHandlerIdleCheck. One timer serves all of a task's waits and is moved on by each item: a
// timeout per wait would arm a timer per item and cancel it through the runtime, a scheduled
// run of its own on a hub thread for every sample.
class IdleWait {
public:
    IdleWait() : quiet_(rt::Clock::now() + kHandlerIdleCheck, kHandlerIdleCheck, rt::MissedTick::Delay) {}

    class Wait : public rt::Awaitable {
    public:
        // nullopt: the input was quiet; else what the receive gave.
        using Output = std::optional<std::expected<EncodedSample, rt::broadcast::RecvError>>;
        Wait(IdleWait& w, SampleReceiver& input) : w_(&w), recv_(input.recv()), tick_(w.quiet_.tick()) {}
        Wait(Wait&&) noexcept = default;
        std::optional<Output> poll(rt::Context& cx) {
            if (auto r = recv_.poll(cx)) {
                w_->quiet_.reset();
                return Output(std::move(*r));
            }
            if (tick_.poll(cx)) return Output(std::nullopt);
            return std::nullopt;
        }

    private:
        IdleWait* w_;
        SampleReceiver::Recv recv_;
        rt::Interval::Tick tick_;
    };
    // The receiver and this object must outlive the returned wait.
    Wait next(SampleReceiver& input) { return Wait(*this, input); }

private:
    rt::Interval quiet_;
};

// Receive, compute, publish until the input closes or the output has no receiver.
// step(const EncodedSample&) -> std::optional<EncodedSample>; nullopt publishes nothing.
// With a flag in `ended` the output is the channel of the subscription `record` (see
// HandlerRecordOutput): the flag rules the stop and the send never waits.
template <class Step>
rt::Task<void> run_handler_loop(SampleReceiver input, SampleSender output, HandlerTexts texts, Step step,
                                RaiseOnEnd ended = RaiseOnEnd(), std::string record = {}) {
    const StopFlag& direct = ended.flag();
    // Raised as the body ends, before the step and what it holds go with the frame.
    struct Ended {
        const StopFlag& flag;
        ~Ended() {
            if (flag) flag->store(true, std::memory_order_seq_cst);
        }
    } on_exit{direct};
    auto no_receivers = [&] {
        if (output.receiver_count() != 0) return false;
        if (!direct) return true;
        if (!stop_for_no_receivers(output, direct)) return false;
        client::log(client::LogLevel::Debug, texts.log_target, "Virtual subscription '{}': no receivers, stopping handler",
                    record);
        return true;
    };
    IdleWait idle;
    for (;;) {
        if (no_receivers()) co_return;
        std::expected<EncodedSample, rt::broadcast::RecvError> item = std::unexpected(rt::broadcast::RecvError{});
        bool backlog = false;
        if (auto quick = input.try_recv()) {
            item = std::move(*quick);
            backlog = true;
        } else if (quick.error().kind == rt::broadcast::TryRecvError::Lagged) {
            item = std::unexpected(rt::broadcast::RecvError{rt::broadcast::RecvError::Lagged, quick.error().lagged});
        } else if (quick.error().kind == rt::broadcast::TryRecvError::Closed) {
            item = std::unexpected(rt::broadcast::RecvError{rt::broadcast::RecvError::Closed, 0});
        } else {
            auto waited = co_await idle.next(input);
            if (!waited) continue;  // quiet input: look at the output again
            item = std::move(*waited);
        }
        if (!item) {
            if (item.error().is_lagged()) {
                if (!texts.lagged_format.empty()) {
                    client::log(client::LogLevel::Warn, texts.log_target, texts.lagged_format, item.error().lagged);
                } else {
                    client::log(client::LogLevel::Warn, texts.log_target, "{}: lagged {} messages", texts.name,
                                item.error().lagged);
                }
                continue;
            }
            if (!texts.closed_text.empty()) client::log(client::LogLevel::Debug, texts.log_target, "{}", texts.closed_text);
            co_return;
        }
        std::optional<EncodedSample> out = step(*item);
        if (!out) continue;
        if (direct) {
            // No yield while working off a backlog: the subscription's readers are not queued
            // behind this task, and what they miss of a full channel they count.
            (void)output.send(std::move(*out));  // none left: the check above ends the loop
            continue;
        }
        // Wait for the reader to make room rather than overrun it: the input holds far more, and
        // a reader whose thread was descheduled for a moment would lose a whole output's worth.
        // Spin a little on this worker first, then poll.
        for (unsigned spins = 0; output.full() && output.receiver_count() != 0; ++spins) {
            if (spins < kHandlerFullSpins) co_await rt::yield_now();
            else co_await rt::sleep(kHandlerFullPoll);
        }
        if (!output.send(std::move(*out))) co_return;  // no receiver left
        // Working off a backlog never suspends on its own: the reader this send woke waits in this
        // worker's hand-off slot, and a burst longer than the output's capacity would overrun it.
        if (backlog) co_await rt::yield_now();
    }
}

// Creates the output channel, spawns the loop detached on `runtime` and gives the output receiver.
// Under the hub's offer (handler_record_output) the output is the subscription's channel instead.
template <class Step>
SampleReceiver spawn_handler(const rt::Handle& runtime, SampleReceiver input, HandlerTexts texts, Step step,
                             std::size_t capacity = kHandlerChannelCapacity) {
    if (auto* offer = std::exchange(handler_record_output(), nullptr)) {
        offer->task = runtime.spawn(
            run_handler_loop(std::move(input), offer->sender, texts, std::move(step), RaiseOnEnd(offer->stop),
                             offer->name));
        return std::move(*std::exchange(offer->first, std::nullopt));
    }
    auto [tx, rx] = rt::broadcast::channel<EncodedSample>(capacity);
    runtime.spawn_detached(run_handler_loop(std::move(input), std::move(tx), texts, std::move(step)));
    return std::move(rx);
}

// Outputs up to this size are copied into the worker's sample pool (see make_sample).
inline constexpr std::size_t kPooledSampleMax = 4096;

// Wraps encoded bytes as one shared sample. A small one is copied into this thread's pool: its
// last holder is usually another thread (Python's), whose free of a hub-made block would wait on
// the malloc arena lock of the worker making the next one.
inline EncodedSample make_sample(std::vector<std::uint8_t> bytes) {
    if (bytes.size() <= kPooledSampleMax) return client::thread_sample_pool().make(bytes);
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

}  // namespace kova::sdk
