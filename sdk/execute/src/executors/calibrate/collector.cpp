#include <algorithm>
#include <cmath>
#include <span>

#include "kova/sdk/execute/calibrate.hpp"

namespace kova::sdk::calibrate {
namespace {

using client::LogLevel;
using Clock = rt::Clock;

float seconds(Clock::duration d) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return float(ns / 1'000'000'000) + float(ns % 1'000'000'000) / 1e9f;
}

std::string fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

struct Reporter {
    const FeedbackCallback& cb;
    std::uint32_t index, total;
    std::string_view name;

    ExecuteFeedback head(std::string_view state) const {
        auto f = execute_feedback_new("calibrate");
        f = execute_feedback_with_u32(std::move(f), "step_index", index);
        f = execute_feedback_with_str(std::move(f), "step_name", name);
        f = execute_feedback_with_u32(std::move(f), "step_total", total);
        return execute_feedback_with_str(std::move(f), "state", state);
    }
    void send(ExecuteFeedback f) const { (*cb)(std::move(f)); }
};

// Per coil, how long it has gone without a solved position. Only a gap of some length is logged,
// once, so a coil that flickers or stays dead does not fill the log.
class CoilWatch {
public:
    explicit CoilWatch(Clock::duration limit) : limit_(limit) {}

    // The error that ends the collection once a coil has been unmeasured for the limit.
    std::optional<SdkError> add(const FramePoses& poses, std::string_view pose) {
        const auto now = Clock::now();
        if (gaps_.size() < poses.size()) gaps_.resize(poses.size());
        seconds_.assign(poses.size(), 0.0f);
        for (std::size_t k = 0; k < poses.size(); ++k) {
            auto& g = gaps_[k];
            const auto coil = finger_name(k);
            if (!coil_unsolved(poses[k])) {
                if (g.told)
                    client::log(LogLevel::Info, kCollectorLog, "[calibrate] The {} coil is measured again after {}s", coil,
                                fixed(seconds(now - *g.since), 1));
                g = {};
                continue;
            }
            if (!g.since) g.since = now;
            const auto gap = now - *g.since;
            seconds_[k] = seconds(gap);
            if (gap >= limit_) {
                const auto text = client::format("No position solved for the {} coil for {}s during pose '{}'; check the glove's {} "
                                                 "coil and its cable",
                                                 coil, fixed(seconds(limit_), 1), pose, coil);
                client::log(LogLevel::Warn, kCollectorLog, "[calibrate] {}", text);
                return calibrate_error(0x4101, text);
            }
            if (!g.told && gap >= limit_ / 5) {
                client::log(LogLevel::Warn, kCollectorLog,
                            "[calibrate] No position solved for the {} coil for {}s during pose '{}'; calibration stops after {}s "
                            "without it",
                            coil, fixed(seconds(gap), 1), pose, fixed(seconds(limit_), 1));
                g.told = true;
            }
        }
        return std::nullopt;
    }
    // Seconds each coil of the last frame has gone unmeasured (0: measured).
    std::span<const float> seconds_unmeasured() const { return seconds_; }

private:
    struct Gap {
        std::optional<Clock::time_point> since;
        bool told = false;
    };
    Clock::duration limit_;
    std::vector<Gap> gaps_;
    std::vector<float> seconds_;
};

}  // namespace

rt::Task<SdkResult<PoseRecordings>> collect_calibration_poses(Subscription<EmfPoseArray>& sub, CollectOptions o,
                                                              rt::CancellationToken cancel, FeedbackCallback on_feedback) {
    PoseRecordings recordings;
    const auto& t = o.timing;
    const auto deadline_s = std::uint64_t(std::chrono::ceil<std::chrono::seconds>(t.pose_deadline).count());
    const auto total = std::uint32_t(o.poses.size());
    auto stability = stability_detector();
    CoilWatch coils(std::chrono::duration_cast<Clock::duration>(t.coil_unmeasured_limit));
    for (std::uint32_t i = 0; i < total; ++i) {
        const auto& pose = *o.poses[i];
        const std::string name(pose.name);
        const std::span<const PoseConstraint> constraints =
            o.check_constraints ? std::span<const PoseConstraint>(pose.constraints) : std::span<const PoseConstraint>{};
        const Reporter rep{on_feedback, i, total, pose.name};
        const auto deadline = Clock::now() + t.pose_deadline;

        if (i > 0) {
            if (on_feedback) rep.send(rep.head("waiting_movement"));
            client::log(LogLevel::Info, kCollectorLog, "[calibrate] Pose {}/{}: '{}' waiting for movement", i + 1, total, name);
            auto movement = movement_detector();
            for (;;) {
                auto frame = co_await next_calibration_frame(sub, deadline, cancel, name, deadline_s);
                if (!frame) co_return std::unexpected(std::move(frame.error()));
                if (auto dead = coils.add(frame->poses, name)) co_return std::unexpected(std::move(*dead));
                movement.add(frame->poses);
                if (movement.moved()) break;
            }
            client::log(LogLevel::Info, kCollectorLog, "[calibrate] Pose {}/{}: '{}' movement detected (variance={})", i + 1,
                        total, name, fixed(movement.variance, 6));
            stability.reset();
        }
        client::log(LogLevel::Info, kCollectorLog, "[calibrate] Pose {}/{}: '{}' waiting for stability (hold {}s, collect {}s)",
                    i + 1, total, name, fixed(seconds(t.hold), 1), fixed(seconds(t.collect), 1));

        std::optional<Clock::time_point> stable_since, collect_start;
        std::vector<EmfPoseArray> frames;
        // Stamped when a feedback returns: a callback slower than the interval is called once per
        // interval after it, not once per queued frame.
        auto last_feedback = Clock::now();
        auto stable_record = [&](std::string_view state, float elapsed, bool variance_ok, bool constraints_ok,
                                 const FramePoses& poses) {
            auto f = rep.head(state);
            const bool waiting = state == "waiting_stable";
            f = execute_feedback_with_f32(std::move(f), waiting ? "hold_elapsed" : "collect_elapsed", elapsed);
            f = execute_feedback_with_f32(std::move(f), waiting ? "hold_target" : "collect_target",
                                          seconds(waiting ? t.hold : t.collect));
            f = execute_feedback_with_bool(std::move(f), "variance_ok", variance_ok);
            f = execute_feedback_with_bool(std::move(f), "constraints_ok", constraints_ok);
            f = execute_feedback_with_f32(std::move(f), "variance",
                                          stability.variance == kVarianceUnset ? INFINITY : float(stability.variance));
            f = execute_feedback_with_f32(std::move(f), "variance_target", float(stability.threshold));
            rep.send(build_pose_diagnostics(std::move(f), constraints, poses, o.is_right, coils.seconds_unmeasured()));
        };
        for (;;) {
            auto frame = co_await next_calibration_frame(sub, deadline, cancel, name, deadline_s);
            if (!frame) co_return std::unexpected(std::move(frame.error()));
            if (auto dead = coils.add(frame->poses, name)) co_return std::unexpected(std::move(*dead));
            const bool is_stable = stability.add(frame->poses);
            // A frame with a NaN or infinite value, or a coil the solver could not place, is never
            // the pose, whatever the checks say: the fit can use no such frame.
            const bool constraints_ok = frame_is_finite(frame->poses) &&
                                        std::ranges::none_of(frame->poses, coil_unsolved) &&
                                        check_pose_constraints(constraints, frame->poses, o.is_right);
            const auto now = Clock::now();
            if (!(is_stable && constraints_ok)) {
                if (collect_start) {
                    client::log(LogLevel::Warn, kCollectorLog,
                                "[calibrate] Pose '{}' moved during collection, discarding {} frames and restarting hold", name,
                                frames.size());
                    collect_start.reset();
                    frames.clear();
                }
                if (now - last_feedback >= t.feedback_interval) {
                    if (on_feedback) stable_record("waiting_stable", 0.0f, is_stable, constraints_ok, frame->poses);
                    last_feedback = Clock::now();
                }
                stable_since.reset();
                continue;
            }
            if (!stable_since) stable_since = now;
            const auto held = now - *stable_since;
            if (!collect_start) {
                if (held < t.hold) {
                    if (now - last_feedback >= t.feedback_interval) {
                        if (on_feedback) stable_record("waiting_stable", seconds(held), true, true, frame->poses);
                        last_feedback = Clock::now();
                    }
                    continue;
                }
                client::log(LogLevel::Info, kCollectorLog, "[calibrate] Pose {}/{}: '{}' stability confirmed (variance={}), collecting",
                            i + 1, total, name, fixed(stability.variance, 6));
                collect_start = now;
                frames.clear();
                if (on_feedback) {
                    stable_record("collecting", 0.0f, true, true, frame->poses);
                    last_feedback = Clock::now();  // the next periodic record waits its interval after this one
                }
                frames.push_back(std::move(*frame));
                continue;
            }
            if (now - last_feedback >= t.feedback_interval) {
                if (on_feedback) stable_record("collecting", seconds(now - *collect_start), true, true, frame->poses);
                last_feedback = Clock::now();
            }
            frames.push_back(std::move(*frame));
            if (now - *collect_start < t.collect) continue;
            client::log(LogLevel::Info, kCollectorLog, "[calibrate] Pose {}/{}: '{}' collection complete ({} frames in {}s)",
                        i + 1, total, name, frames.size(), fixed(seconds(now - *collect_start), 1));
            if (on_feedback) {
                auto f = rep.head("done");
                rep.send(execute_feedback_with_u32(std::move(f), "frames_collected", std::uint32_t(frames.size())));
            }
            recordings.insert_or_assign(name, std::move(frames));
            break;
        }
    }
    co_return recordings;
}

}  // namespace kova::sdk::calibrate
