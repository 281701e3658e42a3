/*
 * Runs a glove calibration from the request to its result, holding the emf_poses rate divider at 1
 * only while poses are recorded. Claims on the device and the user come first, then the divider is
 * forced and the stream subscribed, and parameters, required poses and hand side are checked
 * before the wearer is asked for a pose. The recordings then go to finish_calibration, whose JSON
 * becomes the output. A failed step ends the run with a coded error, and the guard's destructor
 * undoes the divider on such exits.
 */
#include "kova/glove/shared.hpp"
#include "kova/sdk/execute/calibrate.hpp"
#include "running.hpp"
#include "tarsel/calibrate.hpp"

namespace kova::sdk::calibrate {
namespace {

using client::LogLevel;
constexpr std::string_view kDividerKey = "algorithms.emf_poses.rate_divider";

// Puts the emf_poses rate divider back exactly once: after the collection, on a failure before
// that, or when the executor is dropped.
class EmfRateDividerGuard {
public:
    EmfRateDividerGuard(ParamStorePtr store, std::optional<ParamValue> saved)
        : store_(std::move(store)), saved_(std::move(saved)) {}
    // A copy would hold the same saved value and write it to the store a second time.
    EmfRateDividerGuard(const EmfRateDividerGuard&) = delete;
    EmfRateDividerGuard& operator=(const EmfRateDividerGuard&) = delete;
    ~EmfRateDividerGuard() { restore(); }
    // Empties saved_ before writing, so a second call, the destructor's included, returns at once.
    // A moved-from optional still counts as holding a value, hence the explicit reset. A failed
    // write is logged and not tried again.
    void restore() {
        if (!saved_) return;
        auto value = std::move(*saved_);
        saved_.reset();
        if (auto r = param_store_set(*store_, kDividerKey, std::move(value)); !r) {
            client::log(LogLevel::Error, kEntryLog, "[calibrate] failed to restore emf_poses rate divider: {}", r.error().to_string());
        }
    }

private:
    ParamStorePtr store_;
    // Empty when there is nothing to put back: the divider was already 1, the forcing write
    // failed, or restore() has run.
    std::optional<ParamValue> saved_;
};

// With a divider of 4, the stored value is read, 1 is written and the guard keeps the old value
// for later. If the write fails, the collection still goes ahead at the current rate with an empty
// guard.
std::unique_ptr<EmfRateDividerGuard> force_full_rate(const ParamStorePtr& store) {
    const auto divider = glove::param_rate_divider(*store);
    if (divider == 1) return std::make_unique<EmfRateDividerGuard>(store, std::nullopt);
    client::log(LogLevel::Info, kEntryLog, "[calibrate] forcing emf_poses rate divider {} -> 1 for collection", divider);
    // Must be read before the write below, or the guard would save the forced 1.
    auto raw = param_store_get(*store, kDividerKey);
    if (auto r = param_store_set(*store, kDividerKey, ParamValue(std::int64_t{1})); !r) {
        client::log(LogLevel::Error, kEntryLog, "[calibrate] failed to force full-rate emf_poses: {}", r.error().to_string());
        return std::make_unique<EmfRateDividerGuard>(store, std::nullopt);
    }
    return std::make_unique<EmfRateDividerGuard>(store, std::move(raw));
}

// Two names a and b give ["a", "b"]; an empty span gives [].
std::string quoted(std::span<const std::string_view> names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) out += client::format("{}\"{}\"", i ? ", " : "", names[i]);
    return out + "]";
}

}  // namespace

// Locals die in reverse order, so on an early return the guard restores the divider before across
// and running are destroyed. Keep guard declared after both.
rt::Task<ExecuteResult> run_calibrate_executor(ExecuteContext cx) {
    client::log(LogLevel::Info, kEntryLog, "[calibrate] Starting calibration pipeline");
    const auto& device = cx.device;
    // Cancelled with the caller's, or by the process's exit. One calibration per glove at a time:
    // a second one would fight the first over the rate divider and delete its model files as stale.
    const rt::CancellationToken cancel = cx.cancel.child_token();
    const auto busy = [&] {
        return calibrate_error(
            0x4109, client::format("Calibration already in progress for device '{}'; wait for it to finish before calibrating again",
                                   device.sn));
    };
    auto running = detail::RunningCalibration::try_take(device.sn, cancel);
    if (!running) co_return std::unexpected(busy());
    auto user_id = require_sdk_user(*device.param_store);
    if (!user_id) co_return std::unexpected(calibrate_error(0x4104, "SDK user is not available: " + user_id.error().to_string()));
    auto user = find_sdk_user(*user_id);
    if (!user) co_return std::unexpected(calibrate_error(0x4105, "SDK user is not available: " + user.error().to_string()));
    if (user->is_default || user->user_id.empty()) {
        co_return std::unexpected(calibrate_error(
            0x4108, "Default SDK user cannot run calibrate; create or switch to a named SDK user before calibration"));
    }
    // Another process's run would remove this one's model files as stale, and this one its.
    auto across = detail::lock_across_processes(*user_id, device.sn);
    // Needs the user id, so it can come only after the user lookup; the caller sees the same
    // 0x4109 as for a run in this process.
    if (!across) co_return std::unexpected(busy());

    auto guard = force_full_rate(device.param_store);
    auto sub = subscribe_typed<EmfPoseArray>(device, "emf_poses");
    if (!sub) {
        client::log(LogLevel::Error, kEntryLog, "[calibrate] Failed to subscribe to emf_poses: {}", sub.error().to_string());
        co_return std::unexpected(calibrate_error(0x4100, "Failed to subscribe to emf_poses: " + sub.error().to_string()));
    }

    const bool skip_constraints = feedback_get_bool(cx.params, "skip_constraints").value_or(false);
    // Without hand_profile both profiles are passed on and requested stays empty; a named one
    // narrows the list to itself.
    std::vector<std::uint8_t> profiles{0, 1};
    std::optional<std::uint8_t> requested;
    if (auto it = cx.params.find("hand_profile"); it != cx.params.end()) {
        auto text = feedback_get_string(cx.params, "hand_profile");
        if (!text) {
            co_return std::unexpected(
                calibrate_error(0x4107, "Invalid hand_profile parameter type; expected string vedozuvi or vedozuvi2"));
        }
        std::string_view t = *text;
        // Trims blanks at both ends: for two spaces, vedozuvi2 and a newline, b is 2, the last
        // kept index is 10 and the length 9. Blank text becomes an empty view and is refused
        // below.
        const auto b = t.find_first_not_of(" \t\r\n\f\v");
        t = b == std::string_view::npos ? std::string_view{} : t.substr(b, t.find_last_not_of(" \t\r\n\f\v") - b + 1);
        if (t == "vedozuvi") requested = 0;
        else if (t == "vedozuvi2") requested = 1;
        else
            co_return std::unexpected(
                calibrate_error(0x4106, client::format("Invalid hand_profile \"{}\"; expected vedozuvi or vedozuvi2", *text)));
        profiles = {*requested};
    }

    const auto required = tarsel::required_poses();
    // Checked before selecting, so a pose the table lacks stops the run instead of going
    // unrecorded.
    if (auto missing = missing_required_poses(required); !missing.empty()) {
        co_return std::unexpected(calibrate_error(
            0x4101, "kova_tarsel::required_poses() requires poses " + quoted(missing) +
                        ", which CALIBRATION_POSES lacks; extend CALIBRATION_POSES (with constraints) to match the "
                        "calibration library this build uses."));
    }
    auto poses = select_required_poses(required);
    client::log(LogLevel::Info, kEntryLog, "[calibrate] Will collect {} poses (tarsel required: {})", poses.size(),
                quoted(required));

    auto side = get_typed<std::string>(device, "hand_side");
    if (!side) co_return std::unexpected(calibrate_error(0x4204, "Failed to GET hand_side from device: " + side.error().to_string()));
    bool is_right;
    // The match is exact, and is_right has no value until one of these branches sets it; the other
    // path returns.
    if (*side == "left") is_right = false;
    else if (*side == "right") is_right = true;
    else
        co_return std::unexpected(calibrate_error(
            0x4205, client::format("device returned unknown hand_side \"{}\"; expected \"left\" or \"right\". Fix the "
                                   "device-side metadata before retrying calibrate.",
                                   *side)));
    client::log(LogLevel::Info, kEntryLog, "[calibrate] hand_side={}, handedness={}, mirror_y={}", *side,
                is_right ? "Right" : "Left", !is_right);

    CollectOptions options{std::move(poses), !skip_constraints, is_right, cx.calibrate_timing};
    // The collector takes the subscription by reference across its suspensions, so sub has to stay
    // alive in this coroutine until the await ends.
    auto recordings = co_await collect_calibration_poses(*sub, std::move(options), cancel, cx.on_feedback);
    if (!recordings) co_return std::unexpected(std::move(recordings.error()));
    // Recording is over, so the divider goes back before the finishing step rather than after it.
    guard->restore();

    // Named first: g++ 12 destroys a braced temporary inside a co_await expression twice.
    FinishInput finish{device, *user_id, *user, std::move(*recordings), std::move(profiles), requested, !is_right,
                       cx.calibrate_timing.fit_max_evaluations};
    auto json = co_await finish_calibration(std::move(finish));
    if (!json) co_return std::unexpected(std::move(json.error()));
    co_return ExecuteOutput{"calibrate", std::move(*json)};
}

}  // namespace kova::sdk::calibrate

namespace kova::sdk {
// The context is moved into a by-value coroutine parameter, so it outlives this call and the later
// suspensions.
ExecutorFuture new_calibrate_executor_future(ExecuteContext cx) { return calibrate::run_calibrate_executor(std::move(cx)); }
}  // namespace kova::sdk
