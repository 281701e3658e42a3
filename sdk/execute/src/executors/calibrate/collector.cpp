#include <cmath>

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

}  // namespace

rt::Task<SdkResult<PoseRecordings>> collect_calibration_poses(Subscription<EmfPoseArray>& sub, CollectOptions o,
                                                              rt::CancellationToken cancel, FeedbackCallback on_feedback) {
    PoseRecordings recordings;
    const auto& t = o.timing;
    const auto deadline_s = std::uint64_t(std::chrono::ceil<std::chrono::seconds>(t.pose_deadline).count());
    const auto total = std::uint32_t(o.poses.size());
    auto stability = stability_detector();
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
            rep.send(build_pose_diagnostics(std::move(f), constraints, poses, o.is_right));
        };
        for (;;) {
            auto frame = co_await next_calibration_frame(sub, deadline, cancel, name, deadline_s);
            if (!frame) co_return std::unexpected(std::move(frame.error()));
            const bool is_stable = stability.add(frame->poses);
            // A frame with a NaN or infinite value is never the pose, whatever the checks say.
            const bool constraints_ok =
                frame_is_finite(frame->poses) && check_pose_constraints(constraints, frame->poses, o.is_right);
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
