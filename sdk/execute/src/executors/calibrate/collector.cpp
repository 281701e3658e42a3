#include <algorithm>
#include <cmath>
#include <deque>
#include <span>

#include "kova/algorithms/flicker_log.hpp"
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

// Per coil, how long it has gone without a solved position (a dead coil) and in how many of the
// recent frames (one that comes and goes); and whether the frames with every coil measured come
// often enough for the stability test. Each coil's lines are rate-limited: a coil that flickers at
// the frame rate gets a line when it first goes and a summary now and then.
class CoilWatch {
public:
    CoilWatch(Clock::duration limit, std::size_t stable_frames, algorithms::MonotonicClock clock)
        : limit_(limit), stable_frames_(stable_frames), log_(summary_writer(limit)) {
        log_.set_clock(std::move(clock));
    }

    // The pose made progress (a phase began, or the hand held still within its checks).
    void progress(Clock::time_point now) { progress_at_ = now; }

    // Adds a frame; the error that ends the collection: a coil unmeasured for the limit, or a coil
    // missing from so many frames that for the limit, without progress, fewer frames than the
    // stability test takes had every coil measured.
    std::optional<SdkError> add(const FramePoses& poses, Clock::time_point now, std::string_view pose) {
        if (gaps_.size() < poses.size()) gaps_.resize(poses.size());
        seconds_.assign(poses.size(), 0.0f);
        Seen seen{now, 0, frame_is_finite(poses)};
        for (std::size_t k = 0; k < poses.size() && k < kMaxCoils; ++k)
            if (coil_unsolved(poses[k])) seen.unmeasured |= 1u << k;
        recent_.push_back(seen);
        // One frame from before the limit stays: it shows that the frames cover the whole limit.
        while (recent_.size() > kShareFrames && recent_[1].at <= now - limit_) recent_.pop_front();

        for (std::size_t k = 0; k < poses.size(); ++k) {
            auto& g = gaps_[k];
            const auto coil = finger_name(k);
            if (!coil_unsolved(poses[k])) {
                if (g.told && log_.told(gap_key(k)))
                    client::log(LogLevel::Info, kCollectorLog, "[calibrate] The {} coil is measured again after {}s", coil,
                                fixed(seconds(now - *g.since), 1));
                g.since.reset();
                g.told = false;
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
                if (log_.went(gap_key(k)))
                    client::log(LogLevel::Warn, kCollectorLog,
                                "[calibrate] No position solved for the {} coil for {}s during pose '{}'; calibration stops after {}s "
                                "without it",
                                coil, fixed(seconds(gap), 1), pose, fixed(seconds(limit_), 1));
                g.told = true;
            }
        }
        note_shares(poses, pose);
        log_.write_due();
        return sparse(poses.size(), now, pose);
    }

    // The coil most often unmeasured in the recent frames, when it is over kCoilUnmeasuredShare,
    // with its share.
    std::optional<std::pair<std::size_t, float>> most_unmeasured() const {
        const auto worst = std::ranges::max_element(shares_);
        if (worst == shares_.end() || !(*worst > kCoilUnmeasuredShare)) return std::nullopt;
        return std::pair{std::size_t(worst - shares_.begin()), *worst};
    }

    // The pose deadline's error, naming the coil that the glove measures now and then if there is
    // one: the wearer may have done all that was asked, and the feedback named it meanwhile.
    SdkError timed_out(SdkError e, std::string_view pose, std::uint64_t deadline_s) const {
        const auto worst = most_unmeasured();
        if (!worst || e.kind() != SdkError::Kind::Execute ||
            e.detail() != client::format("Pose '{}' timed out after {}s", pose, deadline_s))
            return e;
        const auto coil = finger_name(worst->first);
        return calibrate_error(0x4101, client::format("{}; the {} coil was not measured in {}% of the recent frames: check the "
                                                      "glove's {} coil and its cable",
                                                      e.detail(), coil, percent(worst->second), coil));
    }

    // Seconds each coil of the last frame has gone unmeasured (0: measured).
    std::span<const float> seconds_unmeasured() const { return seconds_; }
    // Share of the recent frames each coil was unmeasured in; over kCoilUnmeasuredShare it is named.
    std::span<const float> share_unmeasured() const { return shares_; }

private:
    static constexpr std::size_t kMaxCoils = 32;
    // The recent frames a coil's share is taken over (under a second at the glove's rate). Only a
    // whole window gives it: the first frames of a stream have every coil unsolved until the
    // solver has told their sides.
    static constexpr std::size_t kShareFrames = 100;

    struct Gap {
        std::optional<Clock::time_point> since;
        bool told = false;
    };
    struct Seen {
        Clock::time_point at;
        std::uint32_t unmeasured = 0;  // bit k: coil k had no solved position
        bool finite = true;
    };

    static constexpr std::size_t gap_key(std::size_t k) { return 2 * k; }
    static constexpr std::size_t share_key(std::size_t k) { return 2 * k + 1; }
    static algorithms::FlickerLog::Writer summary_writer(Clock::duration limit) {
        return [limit](std::size_t key, const algorithms::FlickerLog::Summary& s) {
            const auto coil = finger_name(key / 2);
            if (key % 2 == 0)
                client::log(LogLevel::Warn, kCollectorLog, "[calibrate] No position solved for the {} coil for over {}s {} more times over {}s",
                            coil, fixed(seconds(limit / 5), 1), s.count, fixed(seconds(s.over), 1));
            else
                client::log(LogLevel::Warn, kCollectorLog,
                            "[calibrate] The {} coil was not measured in many of the recent frames {} more times over {}s", coil,
                            s.count, fixed(seconds(s.over), 1));
        };
    }

    void note_shares(const FramePoses& poses, std::string_view pose) {
        const std::size_t coils = poses.size();
        shares_.assign(coils, 0.0f);
        flaky_.resize(std::max(flaky_.size(), coils));
        const std::size_t n = kShareFrames;
        if (recent_.size() < n) return;
        for (std::size_t k = 0; k < coils && k < kMaxCoils; ++k) {
            std::size_t missed = 0;
            for (auto f = recent_.end() - std::ptrdiff_t(n); f != recent_.end(); ++f) missed += (f->unmeasured >> k) & 1u;
            shares_[k] = float(missed) / float(n);
            // Told as one that comes and goes when it comes: a coil that stays away is a gap.
            if (coil_unsolved(poses[k])) continue;
            const auto coil = finger_name(k);
            if (!flaky_[k] && shares_[k] > kCoilUnmeasuredShare) {
                flaky_[k] = true;
                if (log_.went(share_key(k)))
                    client::log(LogLevel::Warn, kCollectorLog,
                                "[calibrate] The {} coil is not measured in {}% of the recent frames during pose '{}'; check the "
                                "glove's {} coil and its cable",
                                coil, percent(shares_[k]), pose, coil);
            } else if (flaky_[k] && missed == 0) {
                flaky_[k] = false;
                if (log_.told(share_key(k)))
                    client::log(LogLevel::Info, kCollectorLog, "[calibrate] The {} coil is measured in every recent frame again", coil);
            }
        }
    }

    std::optional<SdkError> sparse(std::size_t coils, Clock::time_point now, std::string_view pose) const {
        if (!progress_at_ || now - *progress_at_ < limit_ || recent_.empty() || recent_.front().at > now - limit_)
            return std::nullopt;
        std::size_t whole = 0, frames = 0;
        std::vector<std::size_t> missed(std::min(coils, kMaxCoils), 0);
        for (const Seen& f : recent_) {
            if (f.at <= now - limit_) continue;
            ++frames;
            whole += f.unmeasured == 0 && f.finite;
            for (std::size_t k = 0; k < missed.size(); ++k) missed[k] += (f.unmeasured >> k) & 1u;
        }
        const auto worst = std::ranges::max_element(missed);
        if (whole >= stable_frames_ || worst == missed.end() || *worst == 0) return std::nullopt;
        const std::size_t k = std::size_t(worst - missed.begin());
        // Every coil missing from more than a small share: coils that each come often enough may
        // still never come in the same frame, and the wearer has to see to all of them.
        std::vector<std::size_t> involved;
        std::uint32_t mask = 0;
        for (std::size_t c = 0; c < missed.size(); ++c)
            if (c == k || float(missed[c]) > kCoilUnmeasuredShare * float(frames)) {
                involved.push_back(c);
                mask |= 1u << c;
            }
        // All unmeasured right now, or one gone long enough to be told: it may be dead, which its
        // gap tells (and names so) at the limit. Coils that take turns are never all gone at once.
        const auto gone = [&](std::size_t c) { return c < gaps_.size() && gaps_[c].since; };
        if (std::ranges::all_of(involved, gone) ||
            std::ranges::any_of(involved, [&](std::size_t c) { return gone(c) && gaps_[c].told; }))
            return std::nullopt;
        const auto share = [&](std::size_t c) { return percent(float(missed[c]) / float(frames)); };
        std::string text;
        if (involved.size() == 1) {
            const auto coil = finger_name(k);
            text = client::format("The {} coil was not measured in {}% of the frames for {}s during pose '{}', too few to tell "
                                  "whether the hand is still; check the glove's {} coil and its cable",
                                  coil, share(k), fixed(seconds(limit_), 1), pose, coil);
        } else {
            std::size_t together = 0;
            for (const Seen& f : recent_) together += f.at > now - limit_ && (f.unmeasured & mask) == 0;
            std::vector<std::string> names, shares;
            for (const std::size_t c : involved) {
                names.emplace_back(finger_name(c));
                shares.push_back(client::format("{}%", share(c)));
            }
            const auto coils = listed(names);
            text = client::format("The {} coils were not measured in {} of the frames for {}s during pose '{}' and were measured "
                                  "together in only {}% of them, too few to tell whether the hand is still; check the glove's {} "
                                  "coils and their cables",
                                  coils, listed(shares), fixed(seconds(limit_), 1), pose, percent(float(together) / float(frames)),
                                  coils);
        }
        client::log(LogLevel::Warn, kCollectorLog, "[calibrate] {}", text);
        return calibrate_error(0x4101, text);
    }

    // "a", "a and b", "a, b and c".
    static std::string listed(const std::vector<std::string>& items) {
        std::string out;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out += i + 1 == items.size() ? " and " : ", ";
            out += items[i];
        }
        return out;
    }

    static int percent(float share) { return int(std::lround(100.0f * share)); }

    Clock::duration limit_;
    std::size_t stable_frames_;
    std::optional<Clock::time_point> progress_at_;
    std::vector<Gap> gaps_;
    std::vector<float> seconds_, shares_;
    std::vector<bool> flaky_;
    std::deque<Seen> recent_;  // the frames of the last limit, and at least the last kShareFrames
    algorithms::FlickerLog log_;
};

}  // namespace

namespace {

template <class Q>
double turn_between(const Q& p, const Q& q) {
    const double np = std::sqrt(double(p.x) * p.x + double(p.y) * p.y + double(p.z) * p.z + double(p.w) * p.w);
    const double nq = std::sqrt(double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z + double(q.w) * q.w);
    if (!(np > 0 && nq > 0)) return 3.14159265358979323846;
    const double dot = std::fabs(double(p.x) * q.x + double(p.y) * q.y + double(p.z) * q.z + double(p.w) * q.w) / (np * nq);
    return 2.0 * std::acos(std::min(1.0, dot));
}

}  // namespace

bool CoilScreen::agrees(const Reading& before, const core::schemas::EmfPose& now, std::chrono::steady_clock::time_point at) {
    const double dt = std::max(0.0, std::chrono::duration<double>(at - before.at).count());
    const auto& a = before.pose.pose;
    const auto& b = now.pose;
    double move = 0;
    for (int i = 0; i < 3; ++i) move += double(b.position[i] - a.position[i]) * double(b.position[i] - a.position[i]);
    if (std::sqrt(move) > kMaxMoveM + kMaxSpeed * dt) return false;
    return turn_between(a.orientation, b.orientation) <= kMaxTurnRad + kMaxTurnRate * dt;
}

bool CoilScreen::misfits(std::size_t k, float confidence) {
    auto& w = misfit_[k];
    const float misfit = 1.0f - std::clamp(confidence, 0.0f, 1.0f);
    bool off = false;
    if (!w.empty()) {
        std::vector<float> sorted(w.begin(), w.end());
        const auto at = sorted.begin() + std::ptrdiff_t(kMisfitQuantile * double(sorted.size() - 1));
        std::nth_element(sorted.begin(), at, sorted.end());
        const double usual = *at;
        off = misfit > std::max(kMisfitFactor * usual, usual + kMisfitMargin);
    }
    w.push_back(misfit);
    if (w.size() > kMisfitWindow) w.pop_front();
    return off;
}

FramePoses CoilScreen::screen(const FramePoses& poses, std::chrono::steady_clock::time_point at) {
    FramePoses out = poses;
    if (accepted_.size() < poses.size())
        accepted_.resize(poses.size()), last_.resize(poses.size()), run_.resize(poses.size()), misfit_.resize(poses.size());
    auto unsolved = [&](std::size_t k) {
        out[k] = core::schemas::EmfPose{};
        out[k].pose.orientation.w = 1;
    };
    std::vector<bool> measured(poses.size(), false);
    for (std::size_t k = 0; k < poses.size(); ++k) {
        const auto& c = poses[k];
        if (!frame_is_finite(FramePoses{c}) || !std::isfinite(c.confidence)) unsolved(k);
        else if (!coil_unsolved(c) && misfits(k, c.confidence)) unsolved(k);  // the model cannot explain it
        else measured[k] = !coil_unsolved(c);
    }
    // How near a turn of coil k comes to the turn of any other coil measured in this frame.
    auto nearest_other = [&](std::size_t k, const auto& q) {
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < poses.size(); ++j)
            if (j != k && measured[j]) best = std::min(best, turn_between(q, poses[j].pose.orientation));
        return best;
    };
    enum class Verdict { Unmeasured, Agrees, Jumped };
    std::vector<Verdict> v(poses.size(), Verdict::Unmeasured);
    std::vector<std::size_t> run(poses.size(), 0);
    std::size_t agree = 0, jumped = 0;
    for (std::size_t k = 0; k < poses.size(); ++k) {
        if (!measured[k]) continue;
        const auto& c = poses[k];
        bool ok = !accepted_[k] || agrees(*accepted_[k], c, at);
        // Off its accepted course: it got there when the readings since agree in a row, or the
        // accepted one was the odd one when this one lies much nearer the other coils.
        if (!ok) {
            run[k] = last_[k] && agrees(*last_[k], c, at) ? run_[k] + 1 : 1;
            ok = run[k] >= kNewCourseReadings ||
                 nearest_other(k, c.pose.orientation) + kMaxTurnRad < nearest_other(k, accepted_[k]->pose.pose.orientation);
        }
        v[k] = ok ? Verdict::Agrees : Verdict::Jumped;
        ++(ok ? agree : jumped);
    }
    // Coils that all jump together are the hand (or the glove on it) moving: only a coil that jumps
    // while most of the others hold their course is the odd one.
    const bool odd_ones = agree > 0 && agree >= jumped;
    for (std::size_t k = 0; k < poses.size(); ++k) {
        run_[k] = run[k];
        if (v[k] == Verdict::Unmeasured) {
            last_[k].reset();
            continue;
        }
        last_[k] = Reading{poses[k], at};
        if (v[k] == Verdict::Jumped && odd_ones) {
            unsolved(k);
            continue;
        }
        run_[k] = 0;
        accepted_[k] = Reading{poses[k], at};
    }
    return out;
}

rt::Task<SdkResult<PoseRecordings>> collect_calibration_poses(Subscription<EmfPoseArray>& sub, CollectOptions o,
                                                              rt::CancellationToken cancel, FeedbackCallback on_feedback) {
    PoseRecordings recordings;
    const auto& t = o.timing;
    const auto deadline_s = std::uint64_t(std::chrono::ceil<std::chrono::seconds>(t.pose_deadline).count());
    const auto total = std::uint32_t(o.poses.size());
    auto now = [&] { return algorithms::clock_now(o.clock); };
    auto stability = stability_detector();
    CoilWatch coils(std::chrono::duration_cast<Clock::duration>(t.coil_unmeasured_limit), stability.window_size, o.clock);
    // Every reading goes through the screen first: what it rejects is a coil not measured, for
    // naming and for judging alike.
    CoilScreen screen;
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
            // Left from where the coils held the last pose, whatever the swing's speed.
            MovementWatch movement(held_positions(recordings.at(std::string(o.poses[i - 1]->name))));
            auto last_feedback = now();
            coils.progress(last_feedback);
            for (;;) {
                auto frame = co_await next_calibration_frame(sub, deadline, cancel, name, deadline_s);
                if (!frame) co_return std::unexpected(coils.timed_out(std::move(frame.error()), name, deadline_s));
                const auto at = now();
                frame->poses = screen.screen(frame->poses, at);
                if (auto dead = coils.add(frame->poses, at, name)) co_return std::unexpected(std::move(*dead));
                if (movement.add(frame->poses)) break;
                // While the wearer is asked to move, a coil the glove measures now and then is named.
                if (on_feedback && at - last_feedback >= t.feedback_interval && coils.most_unmeasured()) {
                    rep.send(build_pose_diagnostics(rep.head("waiting_movement"), {}, frame->poses, o.is_right,
                                                    coils.seconds_unmeasured(), coils.share_unmeasured()));
                    last_feedback = now();
                }
            }
            client::log(LogLevel::Info, kCollectorLog, "[calibrate] Pose {}/{}: '{}' movement detected (variance={})", i + 1,
                        total, name, fixed(movement.variance() == kVarianceUnset ? 0.0 : movement.variance(), 6));
            stability.reset();
        }
        client::log(LogLevel::Info, kCollectorLog, "[calibrate] Pose {}/{}: '{}' waiting for stability (hold {}s, collect {}s)",
                    i + 1, total, name, fixed(seconds(t.hold), 1), fixed(seconds(t.collect), 1));

        std::optional<Clock::time_point> stable_since, collect_start;
        std::vector<EmfPoseArray> frames;
        // The verdicts of the last frame with every coil measured: a frame without is not judged.
        bool was_stable = false, was_ok = false;
        // Stamped when a feedback returns: a callback slower than the interval is called once per
        // interval after it, not once per queued frame.
        auto last_feedback = now();
        coils.progress(last_feedback);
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
            rep.send(build_pose_diagnostics(std::move(f), constraints, poses, o.is_right, coils.seconds_unmeasured(),
                                            coils.share_unmeasured()));
        };
        // The periodic record of the state the pose is in.
        auto periodic = [&](Clock::time_point at, const FramePoses& poses) {
            if (at - last_feedback < t.feedback_interval) return;
            if (on_feedback) {
                if (collect_start) stable_record("collecting", seconds(at - *collect_start), true, true, poses);
                else if (stable_since) stable_record("waiting_stable", seconds(at - *stable_since), true, true, poses);
                else stable_record("waiting_stable", 0.0f, was_stable, was_ok, poses);
            }
            last_feedback = now();
        };
        for (;;) {
            auto frame = co_await next_calibration_frame(sub, deadline, cancel, name, deadline_s);
            if (!frame) co_return std::unexpected(coils.timed_out(std::move(frame.error()), name, deadline_s));
            const auto at = now();
            frame->poses = screen.screen(frame->poses, at);
            if (auto dead = coils.add(frame->poses, at, name)) co_return std::unexpected(std::move(*dead));
            // The stability test and the checks take only frames where every coil was measured: a
            // coil at its default pose would read as movement, or as a finger where it is not, and
            // the fit can use no such frame. Such a frame neither holds nor breaks the pose.
            if (!all_coils_measured(frame->poses)) {
                periodic(at, frame->poses);
                continue;
            }
            const bool is_stable = stability.add(frame->poses);
            const bool constraints_ok = check_pose_constraints(constraints, frame->poses, o.is_right);
            was_stable = is_stable;
            was_ok = constraints_ok;
            if (!(is_stable && constraints_ok)) {
                if (collect_start) {
                    client::log(LogLevel::Warn, kCollectorLog,
                                "[calibrate] Pose '{}' moved during collection, discarding {} frames and restarting hold", name,
                                frames.size());
                    collect_start.reset();
                    frames.clear();
                }
                stable_since.reset();
                periodic(at, frame->poses);
                continue;
            }
            coils.progress(at);
            if (!stable_since) stable_since = at;
            const auto held = at - *stable_since;
            if (!collect_start) {
                if (held < t.hold) {
                    periodic(at, frame->poses);
                    continue;
                }
                client::log(LogLevel::Info, kCollectorLog, "[calibrate] Pose {}/{}: '{}' stability confirmed (variance={}), collecting",
                            i + 1, total, name, fixed(stability.variance, 6));
                collect_start = at;
                frames.clear();
                if (on_feedback) {
                    stable_record("collecting", 0.0f, true, true, frame->poses);
                    last_feedback = now();  // the next periodic record waits its interval after this one
                }
                frames.push_back(std::move(*frame));
                continue;
            }
            periodic(at, frame->poses);
            frames.push_back(std::move(*frame));
            if (at - *collect_start < t.collect) continue;
            client::log(LogLevel::Info, kCollectorLog, "[calibrate] Pose {}/{}: '{}' collection complete ({} frames in {}s)",
                        i + 1, total, name, frames.size(), fixed(seconds(at - *collect_start), 1));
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
