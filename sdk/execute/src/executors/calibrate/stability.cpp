/*
 * Judges from successive coil positions whether they are held still or have moved, and receives
 * the frames that carry them. StabilityDetector looks at a window of whole frames and asks that
 * the worst variance be small. MovementWatch keeps a window for each coil and also measures the
 * distance from the averages that held_positions made of earlier frames. In both, the variance is
 * taken per coil and axis over a full window, and the largest one is held against a threshold.
 */
#include <algorithm>
#include <cmath>

#include "kova/rt/select.hpp"
#include "kova/rt/time.hpp"
#include "kova/sdk/execute/calibrate.hpp"

namespace kova::sdk::calibrate {

using client::LogLevel;

// True once the window is full and no axis of any point varies by more than the threshold. With a
// window of four, the values 1, 1, 3, 3 on one axis have mean 2 and variance 1, so a threshold
// below 1 refuses them.
bool StabilityDetector::add(const FramePoses& poses) {
    std::vector<std::array<double, 3>> points;
    points.reserve(poses.size());
    for (const auto& p : poses) points.push_back({p.pose.position[0], p.pose.position[1], p.pose.position[2]});
    window.push_back(std::move(points));
    if (window.size() > window_size) window.pop_front();
    // Unset before the early returns below, so that a value from an earlier window is not read as
    // this one's.
    variance = kVarianceUnset;
    if (window.size() < window_size) return false;
    const std::size_t n = window.front().size();
    if (n == 0) return false;
    // Index i has to mean the same point in each frame. One frame of another size therefore makes
    // the answer false until it has slid out of the window.
    if (std::ranges::any_of(window, [&](const auto& f) { return f.size() != n; })) {
        std::string counts = "[";
        for (std::size_t i = 0; i < window.size(); ++i) counts += (i ? ", " : "") + std::to_string(window[i].size());
        client::log(LogLevel::Warn, kStabilityLog, "[stability] Inconsistent frame sizes in window: expected {} points, got {}",
                    n, counts + "]");
        return false;
    }
    const double count = double(window.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t axis = 0; axis < 3; ++axis) {
            double sum = 0;
            for (const auto& f : window) sum += f[i][axis];
            const double mean = sum / count;
            double sq = 0;
            for (const auto& f : window) sq += (f[i][axis] - mean) * (f[i][axis] - mean);
            const double var = sq / count;
            if (!std::isnan(var) && var > worst) worst = var;
        }
    }
    variance = worst;
    return variance <= threshold;
}

// Averages each coil over just the frames that solved it, so coils can have different counts. A
// coil at x = 1 and x = 3 and unsolved in a third frame gives 2; one solved in no frame stays
// empty. Frames may differ in length: the sums grow to the longest.
HeldPositions held_positions(std::span<const EmfPoseArray> frames) {
    std::vector<std::array<double, 3>> sum;
    std::vector<std::size_t> count;
    for (const auto& f : frames) {
        if (sum.size() < f.poses.size()) {
            sum.resize(f.poses.size(), {0, 0, 0});
            count.resize(f.poses.size(), 0);
        }
        for (std::size_t k = 0; k < f.poses.size(); ++k) {
            if (coil_unsolved(f.poses[k])) continue;
            for (std::size_t a = 0; a < 3; ++a) sum[k][a] += f.poses[k].pose.position[a];
            ++count[k];
        }
    }
    HeldPositions out(sum.size());
    for (std::size_t k = 0; k < sum.size(); ++k)
        if (count[k]) {
            const double n = double(count[k]);
            out[k] = std::array<double, 3>{sum[k][0] / n, sum[k][1] / n, sum[k][2] / n};
        }
    return out;
}

MovementWatch::MovementWatch(HeldPositions held) : held_(std::move(held)) {}

bool MovementWatch::add(const FramePoses& poses) {
    // Another number of coils than before: the windows start again (no movement told meanwhile).
    if (coils_.size() != poses.size()) coils_.assign(poses.size(), Coil{});
    const std::size_t full = limits_.window_size;
    double worst = 0.0;
    bool any_full = false;
    for (std::size_t k = 0; k < poses.size(); ++k) {
        Coil& c = coils_[k];
        // An unsolved coil adds nothing and clears nothing: its window and its `away` count stay
        // as they were until its next solved sample.
        if (!coil_unsolved(poses[k])) {
            const auto& p = poses[k].pose.position;
            const std::array<double, 3> at{p[0], p[1], p[2]};
            c.window.push_back(at);
            if (c.window.size() > full) c.window.pop_front();
            if (k < held_.size() && held_[k]) {
                const auto& h = *held_[k];
                const double d = std::hypot(at[0] - h[0], at[1] - h[1], at[2] - h[2]);
                // Counts solved samples in a row. With a window of five, four samples away and one
                // back give 0 again, and five more are needed.
                c.away = d > kLeftBy ? c.away + 1 : 0;
            }
        }
        if (c.window.size() < full) continue;
        any_full = true;
        for (std::size_t a = 0; a < 3; ++a) {
            double sum = 0;
            for (const auto& q : c.window) sum += q[a];
            const double mean = sum / double(full);
            double sq = 0;
            for (const auto& q : c.window) sq += (q[a] - mean) * (q[a] - mean);
            worst = std::max(worst, sq / double(full));
        }
        if (c.away >= full) moved_ = true;
    }
    variance_ = any_full ? worst : kVarianceUnset;
    // The variance tells of a coil in motion, while the `away` count above tells of one that has
    // come to rest somewhere else, where its variance is small again. Either sets moved_, which
    // later calls to add do not take back.
    if (any_full && variance_ > limits_.threshold) moved_ = true;
    return moved_;
}

SdkError calibrate_error(std::uint32_t code, std::string message) {
    return SdkError::execute("calibrate", code, std::move(message));
}

rt::Task<SdkResult<EmfPoseArray>> next_calibration_frame(Subscription<EmfPoseArray>& sub, rt::Instant deadline,
                                                         rt::CancellationToken cancel, std::string pose,
                                                         std::uint64_t deadline_seconds) {
    // The index follows the order of the arguments: 0 for the cancellation, 1 for a received frame
    // or its error, 2 for the deadline.
    auto r = co_await rt::select_biased(cancel.cancelled(), sub.recv(), rt::sleep_until(deadline));
    if (r.index() == 0) {
        client::log(LogLevel::Warn, kCollectorLog, "[calibrate] Cancelled by user during pose '{}'", pose);
        co_return std::unexpected(calibrate_error(0x4103, "Calibration cancelled by user"));
    }
    if (r.index() == 2) {
        client::log(LogLevel::Warn, kCollectorLog, "[calibrate] Pose '{}' timed out after {}s", pose, deadline_seconds);
        co_return std::unexpected(
            calibrate_error(0x4101, client::format("Pose '{}' timed out after {}s", pose, deadline_seconds)));
    }
    auto frame = std::move(std::get<1>(r));
    if (frame) co_return std::move(*frame);
    // A closed stream and a lost device both become code 0x4102; another error goes to the caller
    // unchanged, with its own code.
    const auto kind = frame.error().kind();
    if (kind == SdkError::Kind::StreamClosed || kind == SdkError::Kind::Disconnected) {
        client::log(LogLevel::Warn, kCollectorLog, "[calibrate] EMF data stream closed during pose '{}'", pose);
        co_return std::unexpected(calibrate_error(0x4102, client::format("EMF data stream closed during pose '{}'", pose)));
    }
    client::log(LogLevel::Warn, kCollectorLog, "[calibrate] Unexpected error during pose '{}': {}", pose,
                frame.error().to_string());
    co_return std::unexpected(std::move(frame.error()));
}

}  // namespace kova::sdk::calibrate
