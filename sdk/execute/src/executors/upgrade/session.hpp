// The state of one upgrade run and its phases, shared by the simple and the joint flow.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kova/client/log.hpp"
#include "kova/rt/oneshot.hpp"
#include "kova/rt/time.hpp"
#include "kova/sdk/execute/builder.hpp"
#include "kova/sdk/execute/upgrade.hpp"

namespace kova::sdk::upgrade {

inline constexpr std::string_view kEntryLog = "kova_sdk::execute::executors::upgrade::entry";
inline constexpr std::string_view kSimpleLog = "kova_sdk::execute::executors::upgrade::simple";
inline constexpr std::string_view kJointLog = "kova_sdk::execute::executors::upgrade::joint";
inline constexpr std::string_view kBaseLog = "kova_sdk::execute::executors::upgrade::base";

enum class Phase : std::uint8_t { Idle, Preparing, WaitingErase, Transferring, WaitingDevice, WaitingReboot, WaitingStable, Done };

// Raised when the run ends, however it ends: work it left on other threads (a reconnection's scan
// and connect) sees it and stops instead of registering the device behind the caller's back.
class RunEnded {
public:
    RunEnded() = default;
    RunEnded(RunEnded&& o) noexcept : flag_(std::move(o.flag_)) {}
    RunEnded& operator=(RunEnded&&) = delete;
    ~RunEnded() {
        if (flag_) flag_->store(true);
    }
    std::shared_ptr<const std::atomic<bool>> watch() const { return flag_; }

private:
    std::shared_ptr<std::atomic<bool>> flag_ = std::make_shared<std::atomic<bool>>(false);
};

struct Session {
    std::string name;
    std::string sn;
    std::optional<Device> device;
    std::optional<std::chrono::steady_clock::time_point> started;
    std::size_t chunk_size = kDefaultChunkSize;
    std::uint32_t max_poll_failures = 3;
    UpgradeTiming timing;
    FeedbackCallback sink;
    Phase phase = Phase::Idle;
    BundleTarget bundle;
    // The boards the image goes to: a bundle takes them one after the other, each through
    // Receiving and Upgrading from 0 %.
    std::uint32_t boards = 1;
    std::string old_version;  // the firmware version before the upgrade, when the device told it
    // The status stream opened for the erase, kept to the end of the processing wait so that no
    // state the device passes through goes unseen between two polls, and what it showed so far.
    std::optional<client::RawStream> status;
    UpgradeEvidence streamed;
    RunEnded ended;
};

Session new_session(const Device& device, UpgradeTiming timing);
void negotiate_capability(Session& s, bool type_known, std::uint8_t type);
void set_phase(Session& s, Phase p);
void start_timer(Session& s);
std::uint64_t elapsed_ms(const Session& s);
void report(const Session& s, std::uint8_t state, std::uint8_t percent, std::string message);
// base + progress × factor, the product truncated after clamping to 0..255 (a u8 sum).
std::uint8_t scaled_percent(std::uint8_t base, std::uint8_t progress, double factor);

// The statuses the stream holds now, each judged with `streamed`; the error of the first that
// goes back. Never waits.
std::optional<SdkError> check_streamed(Session& s);
// The failure of a run whose device went back: `text` names the step.
SdkError another_upgrade(const std::string& text);

rt::Task<SdkResult<>> run_erase_phase(Session& s, std::uint32_t total_size);
rt::Task<SdkResult<>> run_transfer_phase(Session& s, std::span<const std::uint8_t> image);
// True: a reboot follows.
rt::Task<SdkResult<bool>> wait_device_processing(Session& s, bool report_completed);
rt::Task<SdkResult<>> wait_reboot_and_reconnect(Session& s);
// After the reconnection the device must confirm the image: its status reads Completed, or it
// reports a firmware version other than before. Failed fails the run with the device's error;
// anything else (status unreadable, Idle with the old version) fails it as unconfirmed.
SdkResult<> confirm_after_reconnect(Session& s);

// The steps common to both flows once the image is chosen: erase, transfer, processing, reboot.
// `log` is the flow's log target, `done_text` its completion log text.
rt::Task<SdkResult<>> run_flow_tail(Session& s, std::span<const std::uint8_t> image, std::string_view log,
                                    bool report_completed, std::string_view done_text);

// Runs `f` on a thread of its own and waits at most `limit` for its result; none when the limit
// passes first (the call then finishes on its thread and its result is dropped), and none when the
// worker fails: an exception (memory exhaustion included) ends the worker without a result, it
// never leaves the thread. Pass `f` as a named value: g++ 12 destroys a temporary argument of a
// coroutine twice.
template <class F>
rt::Task<std::optional<std::invoke_result_t<F>>> run_blocking_for(std::chrono::milliseconds limit, F f) {
    using T = std::invoke_result_t<F>;
    auto [tx, rx] = rt::oneshot::channel<T>();
    try {
        std::thread([tx = std::move(tx), f = std::move(f)]() mutable {
            try {
                (void)tx.send(f());
            } catch (...) {
                // The sender goes with the lambda unsent: the waiting side sees a failed worker.
            }
        }).detach();
    } catch (...) {
        co_return std::nullopt;  // no thread to be had
    }
    auto r = co_await rt::timeout(limit, rx.recv());
    if (!r || !*r) co_return std::nullopt;
    co_return std::move(**r);
}

}  // namespace kova::sdk::upgrade
