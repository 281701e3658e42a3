/*
 * Builds a point cloud from a hand skeleton and a frame of tactile zones, one point per taxel on
 * the posed hand mesh. build() first decides whether the pressures still belong to the skeleton's
 * moment, then compute() fills positions_ and pressures_, and pack() writes them out as bytes.
 * That decision uses state carried from call to call: the recent lags, the last on-time arrival
 * and the stale flag. Stale pressures go out as NaN, while the positions are computed as usual.
 */
#include "kova/algorithms/tactile_point_cloud.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

#include "kova/client/log.hpp"

namespace kova::algorithms {
namespace {

using client::LogLevel;
constexpr std::string_view kTargetAlgo = "kova_sdk::algorithms::tactile_point_cloud";
constexpr std::string_view kTargetHandler = "kova_sdk::devices::kova_glove::handlers::tactile_point_cloud";

// An unknown zone number gives nullptr, which compute() turns into a pressure of 0.
const std::vector<float>* zone_vector(const core::schemas::TactileZones& z, std::uint8_t zone) {
    switch (zone) {
        case 0: return &z.palm;
        case 1: return &z.thumb;
        case 2: return &z.index;
        case 3: return &z.middle;
        case 4: return &z.ring;
        case 5: return &z.pinky;
        default: return nullptr;
    }
}

}  // namespace

PointCloudTiming point_cloud_timing(std::uint64_t skeleton_ts, std::uint64_t zones_ts) noexcept {
    PointCloudTiming t;
    t.output_ts = skeleton_ts != 0 ? skeleton_ts : zones_ts;
    // Stamps 1000 and 400 give a lag of 600. A zero stamp, or zones newer than the skeleton, gives
    // 0, which also keeps the unsigned subtraction from wrapping.
    t.zones_lag_us = (skeleton_ts != 0 && zones_ts != 0 && skeleton_ts >= zones_ts) ? skeleton_ts - zones_ts : 0;
    return t;
}

TactilePointCloud::TactilePointCloud(bool right_hand)
    : taxels_(&builtin_taxel_map()), skinner_(builtin_mesh(right_hand), right_hand),
      frame_id_(right_hand ? "r_wrist" : "l_wrist"), positions_(kTaxels), pressures_(kTaxels) {}

void TactilePointCloud::compute(std::span<const Vec3f> joints, const core::schemas::TactileZones& zones, bool current) {
    // Skinning has to come before the loop, which reads the posed vertices. The span must hold at
    // least kSkeletonJoints entries, as first() requires; build() passes its own joints_.
    skinner_.skin(joints.first(kSkeletonJoints));
    const TaxelMap& t = *taxels_;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const std::size_t v = t.vertex[i];
        if (v < skinner_.vertex_count()) {
            positions_[i] = skinner_.posed(v);
        } else {
            client::log(LogLevel::Warn, kTargetAlgo, "taxel {}: vertex index {} out of bounds, using origin", i, v);
            positions_[i] = {0, 0, 0};
        }
        const std::vector<float>* zv = zone_vector(zones, t.zone[i]);
        const std::size_t k = t.zone_index[i];
        // NaN means not measured, and takes precedence over everything else. A taxel whose zone or
        // index has no value in a current frame reads 0 instead.
        pressures_[i] = !current ? std::numeric_limits<float>::quiet_NaN() : (zv && k < zv->size()) ? (*zv)[k] : 0.0f;
    }
}

void TactilePointCloud::pack(std::vector<std::uint8_t>& out) const {
    out.resize(kPointCloudBytes);
    std::uint8_t* p = out.data();
    for (std::size_t i = 0; i < kTaxels; ++i, p += kPointStride) {
        // The order matches the field offsets 0, 4, 8 and 12 that build() declares; change both
        // together.
        const float v[4] = {positions_[i][0], positions_[i][1], positions_[i][2], pressures_[i]};
        std::memcpy(p, v, sizeof v);  // little-endian host
    }
}

std::optional<core::schemas::PointCloud> TactilePointCloud::build(const core::schemas::HandSkeleton& sk,
                                                                  const core::schemas::TactileZones& zones,
                                                                  std::uint64_t current_within_us,
                                                                  std::uint64_t arrived_ago_us, std::uint64_t resumed_ago_us) {
    // Returns before any lag or stale state is touched, so a short skeleton leaves the history as
    // it was.
    if (sk.joints.size() < kSkeletonJoints) {
        client::log(LogLevel::Warn, kTargetHandler, "tactile_point_cloud: skeleton joint count {} < {}",
                    sk.joints.size(), kSkeletonJoints);
        return std::nullopt;
    }
    for (std::size_t k = 0; k < kSkeletonJoints; ++k) joints_[k] = sk.joints[k].pose.position;
    const PointCloudTiming timing = point_cloud_timing(sk.header.timestamp_us, zones.header.timestamp_us);
    client::log(LogLevel::Trace, kTargetHandler,
                "tactile_point_cloud timing: skeleton_ts={} zones_ts={} output_ts={} zones_lag_us={} frame_id={}",
                sk.header.timestamp_us, zones.header.timestamp_us, timing.output_ts, timing.zones_lag_us, frame_id_);
    // Pressures of a frame long gone, stamped with the skeleton's time, would show a press that
    // ended as current. The stamps tell it while the device clock runs steadily; the arrival tells
    // it whatever the stamps say (0, or a clock that stepped since). A stream stamped steadily late
    // is no older for it.
    const bool arrived_within = arrived_ago_us <= current_within_us;
    // Takes off the time the frame has been held since it arrived, so that holding it does not
    // look like stream delay: a lag of 50000 us on a frame that came 20000 us ago counts as 30000.
    const std::uint64_t lag_at_arrival = timing.zones_lag_us > arrived_ago_us ? timing.zones_lag_us - arrived_ago_us : 0;
    const bool measured = sk.header.timestamp_us != 0 && zones.header.timestamp_us != 0;
    // The allowance is the stream's own bound plus its usual delay: a bound of 100000 us and a
    // steady lag of 30000 accept a lag up to 130000.
    std::uint64_t lag_bound = current_within_us + steady_lag_us(zones, lag_at_arrival, measured, current_within_us);
    const auto now = clock_now(clock_);
    const auto arrived_at = now - std::chrono::microseconds(arrived_ago_us);
    // Further behind than the steady lag on a stream that has not stopped since a frame was
    // current: the zones' clock stepped back.
    if (arrived_within && measured && timing.zones_lag_us > lag_bound && on_time_arrival_ &&
        now - std::chrono::microseconds(resumed_ago_us) <= *on_time_arrival_) {
        // Lags from before the step would hold the minimum down and keep the new frames stale. The
        // history restarts from this frame, and stepped_ lets steady_lag_us() use it before
        // kSteadyLagFrames have gathered.
        lags_.clear();
        lags_.push_back({now, &zones, lag_at_arrival});
        stepped_ = true;
        // The frame now passes the check below: its lag is the time since arrival, already within
        // the bound, plus lag_at_arrival.
        lag_bound = current_within_us + lag_at_arrival;
    }
    const bool current = arrived_within && timing.zones_lag_us <= lag_bound;
    // Unmeasured frames are left out, since their lag of 0 says nothing about the clocks.
    if (current && measured) on_time_arrival_ = arrived_at;
    // stale_ is the opposite of current, so equality means the state has just flipped; the
    // messages below are considered only then.
    if (current == stale_) {
        if (current) {
            if (stale_log_.told(stale_why_))
                client::log(LogLevel::Info, kTargetHandler, "tactile_point_cloud: tactile_zones current again (zones_lag_us={})",
                            timing.zones_lag_us);
        } else if (!arrived_within) {
            stale_why_ = kNoArrival;
            if (stale_log_.went(kNoArrival))
                client::log(LogLevel::Warn, kTargetHandler,
                            "tactile_point_cloud: no tactile_zones frame arrived for {} us (bound {} us); pressures not measured",
                            arrived_ago_us, current_within_us);
        } else {
            stale_why_ = kBehind;
            if (stale_log_.went(kBehind))
                client::log(LogLevel::Warn, kTargetHandler,
                            "tactile_point_cloud: tactile_zones frame {} us behind the skeleton (bound {} us); pressures not measured",
                            timing.zones_lag_us, lag_bound);
        }
        stale_ = !current;
    }
    stale_log_.write_due();
    compute(joints_, zones, current);
    core::schemas::PointCloud pc;
    pc.header.seq = sk.header.seq;
    pc.header.timestamp_us = timing.output_ts;
    pc.header.frame_id = frame_id_;
    pc.frame_id = frame_id_;
    pc.point_stride = kPointStride;
    pc.fields = {{"x", 0, 7}, {"y", 4, 7}, {"z", 8, 7}, {"pressure", 12, 7}};
    pack(pc.data);
    return pc;
}

std::uint64_t TactilePointCloud::steady_lag_us(const core::schemas::TactileZones& zones, std::uint64_t lag_at_arrival_us,
                                               bool measured, std::uint64_t within_us) {
    const auto now = clock_now(clock_);
    // At least the stream's bound: a slow stream's frames come further apart than kSteadyLagMemory.
    const auto memory = std::max<std::chrono::steady_clock::duration>(kSteadyLagMemory, std::chrono::microseconds(within_us));
    while (!lags_.empty() && lags_.front().at < now - memory) lags_.pop_front();
    // Stamped 0 on either side, the frame shows no lag.
    if (measured) {
        // The same frame paired with another skeleton updates its entry instead of adding one, so
        // repeats do not count towards kSteadyLagFrames. Frames are told apart by address, and the
        // smallest lag seen is kept.
        if (!lags_.empty() && lags_.back().frame == &zones) {
            lags_.back().at = now;
            lags_.back().us = std::min(lags_.back().us, lag_at_arrival_us);
        } else {
            lags_.push_back({now, &zones, lag_at_arrival_us});
            if (lags_.size() > kSteadyLagHeld) lags_.pop_front();
        }
    }
    // With enough frames gathered, the exception made after a clock step ends.
    if (lags_.size() >= kSteadyLagFrames) stepped_ = false;
    // Too short a history gives no extra allowance, unless a clock step has just restarted it.
    if (lags_.empty() || (lags_.size() < kSteadyLagFrames && !stepped_)) return 0;
    // The minimum keeps single late frames from widening the bound: lags of 40000, 90000 and 41000
    // us give 40000.
    return std::ranges::min_element(lags_, {}, &Lag::us)->us;
}

// Writes the summary of repeated stale spells, worded by the same two reasons that build() passes
// to stale_log_.
void TactilePointCloud::write_stale(std::size_t why, const FlickerLog::Summary& s) {
    char over[32];
    std::snprintf(over, sizeof over, "%.1f", std::chrono::duration<double>(s.over).count());
    if (why == kNoArrival)
        client::log(LogLevel::Warn, kTargetHandler,
                    "tactile_point_cloud: no tactile_zones frame arrived within the bound {} more times over {}s; pressures not "
                    "measured",
                    s.count, over);
    else
        client::log(LogLevel::Warn, kTargetHandler,
                    "tactile_point_cloud: tactile_zones frame behind the skeleton past the bound {} more times over {}s; pressures "
                    "not measured",
                    s.count, over);
}

}  // namespace kova::algorithms
