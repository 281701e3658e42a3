/*
 * Hands the newest kinematics results from the code that computes them to the handlers that send
 * them on. A producer publishes an immutable snapshot under a key, and readers take a shared
 * pointer to it, so the locks cover pointer and map changes and not the reading of poses. A
 * follower sits between a share and each message stream: it turns down missing, stale and repeated
 * snapshots, and what passes is converted into a skeleton or fingertip message. Joint angles take
 * a parallel route, stored per serial with the time they arrived.
 */
#include "kova/algorithms/fk_snapshot_share.hpp"

#include "kova/client/log.hpp"
#include "kova/rt/process.hpp"

namespace kova::algorithms {

// Time stamp and sequence number come from the joint angles' header, so messages built from the
// snapshot can be matched to the angles they were solved with.
FkSnapshot FkSnapshot::from(const HandIkOutput& out) {
    FkSnapshot s;
    s.tip_poses = out.tip_poses;
    s.joint_poses = out.joint_poses;
    s.timestamp_us = out.angles.header.timestamp_us;
    s.seq = out.angles.header.seq;
    s.confidences = out.confidences;
    return s;
}

std::shared_ptr<const FkSnapshot> FkSnapshotShare::latest() const {
    std::shared_lock lock(mutex_);
    return latest_;
}

// Pointer and time are read under one lock. Two separate reads could pair an old snapshot with a
// newer publication time and make it pass as fresh.
std::pair<std::shared_ptr<const FkSnapshot>, HeldClock::time_point> FkSnapshotShare::latest_held() const {
    std::shared_lock lock(mutex_);
    return {latest_, published_};
}

void FkSnapshotShare::publish(std::shared_ptr<const FkSnapshot> snapshot, HeldClock::time_point at) {
    // Takes over the replaced snapshot. If this is its last reference, the destructor runs once
    // the inner block has unlocked, and readers do not wait for it.
    std::shared_ptr<const FkSnapshot> old;
    {
        std::unique_lock lock(mutex_);
        old = std::exchange(latest_, std::move(snapshot));
        published_ = at;
    }
    // `old` is released outside the lock.
}

namespace {
struct Shares {
    std::shared_mutex mutex;
    // The transparent comparator lets a string_view be looked up without building a string.
    std::map<std::string, std::shared_ptr<FkSnapshotShare>, std::less<>> by_key;
};
}  // namespace

std::shared_ptr<FkSnapshotShare> fk_snapshot_share_for(std::string_view key) {
    // Never destroyed: handler tasks on the hub's threads may still look here as the process exits.
    // A forked child shares among its own devices only.
    static auto* cell = new rt::PerProcess<Shares>();
    auto& s = cell->get([] { return new Shares; });
    {
        std::shared_lock lock(s.mutex);
        if (auto it = s.by_key.find(key); it != s.by_key.end()) return it->second;
    }
    // Another thread may have added the key between the two locks, so try_emplace looks again; the
    // loser of that race returns the winner's share.
    std::unique_lock lock(s.mutex);
    auto [it, inserted] = s.by_key.try_emplace(std::string(key), nullptr);
    if (inserted) it->second = std::make_shared<FkSnapshotShare>();
    return it->second;
}

LatestJointAngles& LatestJointAngles::instance() {
    // Never destroyed: handler tasks on the hub's threads may still finish after exit begins. A
    // forked child has its own (its devices feed it).
    static auto* map = new rt::PerProcess<LatestJointAngles>();
    return map->get([] { return new LatestJointAngles; });
}

void LatestJointAngles::store(std::string_view serial, Entry angles, HeldClock::time_point at) {
    Entry old;
    std::unique_lock lock(mutex_);
    auto it = entries_.try_emplace(std::string(serial)).first;
    old = std::exchange(it->second.angles, std::move(angles));
    it->second.stored = at;
    lock.unlock();
}

LatestJointAngles::Entry LatestJointAngles::get(std::string_view serial) const { return get_held(serial).angles; }

LatestJointAngles::Held LatestJointAngles::get_held(std::string_view serial) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(serial);
    return it == entries_.end() ? Held{} : it->second;
}

// Compares before erasing, so an owner that shuts down late does not remove angles stored since by
// a successor with the same serial.
bool LatestJointAngles::remove_if_current(std::string_view serial, const Entry& mine) {
    if (!mine) return false;
    // Declared before the lock: locals are destroyed in reverse order, so the mutex is free before
    // the old angles are released.
    Entry old;
    std::unique_lock lock(mutex_);
    auto it = entries_.find(serial);
    if (it == entries_.end() || it->second.angles != mine) return false;
    old = std::move(it->second.angles);
    entries_.erase(it);
    return true;
}

// target_ is built from the member because the parameter has already been moved from; handler_
// must therefore stay declared ahead of target_ in the class.
FkSnapshotFollower::FkSnapshotFollower(std::string handler)
    : handler_(std::move(handler)), target_("kova_sdk::devices::kova_glove::handlers::" + handler_) {}

// Returns null when the frame should be skipped. Only a returned snapshot updates last_seq_, so
// the lag is counted from the last one emitted.
std::shared_ptr<const FkSnapshot> FkSnapshotFollower::next(const FkSnapshotShare& share, HeldClock::time_point now) {
    auto [snap, published] = share.latest_held();
    if (!snap) {
        client::log(client::LogLevel::Debug, target_, "{}: FK snapshot not yet available, skipping frame", handler_);
        return nullptr;
    }
    // Stamps cannot date it here (the trigger is not decoded); its publication can.
    if (!held_is_current({snap->timestamp_us, published}, snap->timestamp_us, now, {.arrival_within_us = kHeldWithinUs})) {
        client::log(client::LogLevel::Debug, target_, "{}: FK snapshot seq={} published over {} ms ago, skipping frame", handler_,
                    snap->seq, kHeldWithinUs / 1000);
        return nullptr;
    }
    if (last_seq_) {
        // Unsigned subtraction survives wrap-around: 4294967295 to 0 gives 1. A counter that
        // restarts, say 10 to 3, gives 4294967289, which is logged as lag but still emitted.
        const std::uint32_t d = snap->seq - *last_seq_;
        if (d == 0) {
            client::log(client::LogLevel::Debug, target_, "{}: duplicate trigger for share seq={}, skipping", handler_, snap->seq);
            return nullptr;
        }
        if (d >= 2)
            client::log(client::LogLevel::Debug, target_,
                        "{}: share advanced {} frames since last emit (seq {} \u2192 {}), consumer lag", handler_, d, *last_seq_,
                        snap->seq);
    }
    last_seq_ = snap->seq;
    return snap;
}

std::string_view wrist_frame_id(bool right_hand) noexcept { return right_hand ? "r_wrist" : "l_wrist"; }

core::schemas::HandSkeleton hand_skeleton_from(const FkSnapshot& s, std::string_view frame_id) {
    core::schemas::HandSkeleton out;
    out.header = {s.seq, s.timestamp_us, std::string(frame_id)};
    double mean = 0.0;
    for (double c : s.confidences) mean += c;
    mean /= static_cast<double>(kHandFingers);
    out.joints.reserve(kHandJointCount);
    for (std::size_t j = 0; j < kHandJointCount; ++j) {
        // Joint 0 is the wrist-side root and takes the mean; joints 1 to 4 map to finger 0, 5 to 8
        // to finger 1. For j = 0 the subtraction wraps to a huge value, which is harmless as j is
        // tested first.
        const std::size_t f = (j - 1) / 4;
        const double c = j == 0 ? mean : f < kHandFingers ? s.confidences[f] : 0.0;
        out.joints.push_back({std::string(kHandJointNames[j]), s.joint_poses[j], static_cast<float>(c)});
    }
    return out;
}

core::schemas::FingertipPoses fingertip_poses_from(const FkSnapshot& s, std::uint32_t seq, std::string_view frame_id) {
    core::schemas::FingertipPoses out;
    out.header = {seq, s.timestamp_us, std::string(frame_id)};
    out.poses.reserve(kHandFingers);
    for (std::size_t f = 0; f < kHandFingers; ++f)
        out.poses.push_back({s.tip_poses[f], static_cast<float>(s.confidences[f])});
    return out;
}

std::optional<core::schemas::HandSkeleton> HandSkeletonFrames::next(const FkSnapshotShare& share, HeldClock::time_point now) {
    auto snap = follower_.next(share, now);
    if (!snap) return std::nullopt;
    return hand_skeleton_from(*snap, frame_id_);
}

std::optional<core::schemas::FingertipPoses> TipPosesFrames::next(const FkSnapshotShare& share, HeldClock::time_point now) {
    auto snap = follower_.next(share, now);
    if (!snap) return std::nullopt;
    // The counter advances only for emitted frames, so skipped snapshots leave no gap in this
    // sequence, whereas the skeleton carries the snapshot's own number.
    return fingertip_poses_from(*snap, ++counter_, frame_id_);
}

}  // namespace kova::algorithms
