// The latest forward-kinematics result of each glove, shared from the joint-angle pipeline to the
// skeleton and fingertip outputs, and the latest joint angles per glove. Process-wide, keyed by
// device serial number; every lock is held only for a lookup or a replacement.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "kova/algorithms/hand_solver.hpp"
#include "kova/algorithms/held_value.hpp"

namespace kova::algorithms {

struct FkSnapshot {
    std::array<core::schemas::Pose, kHandFingers> tip_poses{};
    std::array<core::schemas::Pose, kHandJointCount> joint_poses{};  // named by kHandJointNames
    std::uint64_t timestamp_us = 0;
    std::uint32_t seq = 0;
    std::array<double, kHandFingers> confidences{};

    static FkSnapshot from(const HandIkOutput& out);
};

// Holds none or the latest snapshot of one glove; each publication replaces the previous one.
class FkSnapshotShare {
public:
    std::shared_ptr<const FkSnapshot> latest() const;
    // The latest snapshot with the time it was published (host monotonic clock).
    std::pair<std::shared_ptr<const FkSnapshot>, HeldClock::time_point> latest_held() const;
    void publish(std::shared_ptr<const FkSnapshot> snapshot, HeldClock::time_point at = HeldClock::now());

private:
    mutable std::shared_mutex mutex_;
    std::shared_ptr<const FkSnapshot> latest_;
    HeldClock::time_point published_{};
};

// The share of a serial number, created empty on first request and kept for the process's life.
std::shared_ptr<FkSnapshotShare> fk_snapshot_share_for(std::string_view key);
inline std::shared_ptr<const FkSnapshot> fk_snapshot_latest(const FkSnapshotShare& share) { return share.latest(); }

// The latest published joint angles of every glove (process-wide).
class LatestJointAngles {
public:
    using Entry = std::shared_ptr<const core::schemas::HandJointAngles>;
    struct Held {
        Entry angles;
        HeldClock::time_point stored{};  // when it was stored (host monotonic clock)
    };

    static LatestJointAngles& instance();

    void store(std::string_view serial, Entry angles, HeldClock::time_point at = HeldClock::now());
    Entry get(std::string_view serial) const;
    Held get_held(std::string_view serial) const;
    // Removes the entry only while it is still `mine`: after a reconnect a newer task's entry stays.
    bool remove_if_current(std::string_view serial, const Entry& mine);

private:
    mutable std::shared_mutex mutex_;
    std::map<std::string, Held, std::less<>> entries_;
};

// Per-trigger decision of the skeleton and fingertip outputs: which snapshot (if any) to emit.
class FkSnapshotFollower {
public:
    // handler: "hand_skeleton" or "tip_poses" (log texts and target).
    explicit FkSnapshotFollower(std::string handler);

    // The snapshot to emit for one trigger, or none: the share is still empty, its snapshot was
    // already emitted, or it was published longer than kHeldWithin before `now` (the hand_joint_angles
    // task stalled; kHeldValueUses). A jump of two or more seqs (modulo 2^32) is emitted with a lag line.
    static constexpr std::uint64_t kHeldWithinUs = 1'000'000;
    std::shared_ptr<const FkSnapshot> next(const FkSnapshotShare& share, HeldClock::time_point now = HeldClock::now());

    const std::string& handler() const noexcept { return handler_; }
    const std::string& log_target() const noexcept { return target_; }

private:
    std::string handler_;
    std::string target_;
    std::optional<std::uint32_t> last_seq_;
};

// "r_wrist" for a right glove, "l_wrist" otherwise.
std::string_view wrist_frame_id(bool right_hand) noexcept;

// 21 joints with the snapshot's seq; the wrist carries the mean finger confidence, joint j >= 1
// the confidence of finger (j - 1) / 4.
core::schemas::HandSkeleton hand_skeleton_from(const FkSnapshot& snapshot, std::string_view frame_id);
// Five fingertips stamped with the caller's frame counter.
core::schemas::FingertipPoses fingertip_poses_from(const FkSnapshot& snapshot, std::uint32_t seq, std::string_view frame_id);

// Per-trigger frames of the two outputs: none when the trigger is skipped.
class HandSkeletonFrames {
public:
    explicit HandSkeletonFrames(bool right_hand) : frame_id_(wrist_frame_id(right_hand)) {}
    std::optional<core::schemas::HandSkeleton> next(const FkSnapshotShare& share, HeldClock::time_point now = HeldClock::now());
    const FkSnapshotFollower& follower() const noexcept { return follower_; }

private:
    FkSnapshotFollower follower_{"hand_skeleton"};
    std::string frame_id_;
};

// Stamps 1, 2, 3 ... (wrapping) on the frames it builds.
class TipPosesFrames {
public:
    explicit TipPosesFrames(bool right_hand) : frame_id_(wrist_frame_id(right_hand)) {}
    std::optional<core::schemas::FingertipPoses> next(const FkSnapshotShare& share, HeldClock::time_point now = HeldClock::now());
    const FkSnapshotFollower& follower() const noexcept { return follower_; }

private:
    FkSnapshotFollower follower_{"tip_poses"};
    std::string frame_id_;
    std::uint32_t counter_ = 0;
};

}  // namespace kova::algorithms
