// The glove's 526 tactile cells as a point cloud on the hand mesh posed to a hand skeleton:
// x, y, z, pressure as little-endian f32, 16 bytes per point, in taxel-map order.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kova/algorithms/clock.hpp"
#include "kova/algorithms/flicker_log.hpp"
#include "kova/algorithms/mesh_skinning.hpp"
#include "kova/core/schemas.hpp"

namespace kova::algorithms {

inline constexpr std::uint32_t kPointStride = 16;
inline constexpr std::size_t kPointCloudBytes = kTaxels * kPointStride;  // 8416

// Timing of one output: the skeleton's time unless it is 0, then the zones frame's.
struct PointCloudTiming {
    std::uint64_t output_ts = 0;
    std::uint64_t zones_lag_us = 0;
};
PointCloudTiming point_cloud_timing(std::uint64_t skeleton_ts, std::uint64_t zones_ts) noexcept;

class TactilePointCloud {
public:
    explicit TactilePointCloud(bool right_hand);

    // Skins the mesh to the first 21 joints and takes each taxel's position and pressure. A zone or
    // zone index outside the frame gives pressure 0; a frame that is not current, NaN (not measured).
    void compute(std::span<const Vec3f> joints, const core::schemas::TactileZones& zones, bool current = true);
    // The computed points packed as x, y, z, pressure (8416 bytes).
    void pack(std::vector<std::uint8_t>& out) const;

    // The whole message for a skeleton frame, or none (with a warning) when it has fewer than 21 joints.
    // A zones frame that arrived longer ago than current_within_us (a zones stream that stopped
    // while the skeleton goes on), or whose stamp lies more than that behind the skeleton beyond
    // the stream's steady lag, gives no pressures: every point's pressure is NaN, with a warning
    // when the zones go stale and a note when they are current again; zones that keep going stale
    // and coming back (a stream that stutters) get a summary line now and then with the count, and
    // one when the cloud ends.
    // The steady lag is how far the stamps of a stream that arrives on time lie behind the
    // skeleton's (a module that stamps late, or the zones' clock set apart from the skeleton's:
    // one device, two clocks): the smallest lag, less the time since arrival, that the zones
    // frames of the last kSteadyLagMemory (or the stream's bound, if longer) showed, once kSteadyLagFrames of them did (one frame is
    // no steady lag), taken whole whatever its size. A backlog of old frames delivered late lies
    // far behind it. A zones frame that arrives as the stream goes on (it has not stopped since a
    // frame was current) and lies further behind is the zones' clock stepped back: its lag is the
    // steady lag from then on, so that a current stream is never blanked by its clock.
    static constexpr std::chrono::seconds kSteadyLagMemory{2};
    static constexpr std::size_t kSteadyLagFrames = 2;
    std::optional<core::schemas::PointCloud> build(const core::schemas::HandSkeleton& skeleton,
                                                   const core::schemas::TactileZones& zones, std::uint64_t current_within_us,
                                                   std::uint64_t arrived_ago_us = 0,
                                                   std::uint64_t resumed_ago_us = 0);

    // Time source of the steady lag's memory and of the warnings' rate limit (the monotonic clock
    // by default).
    void set_clock(MonotonicClock clock) {
        clock_ = clock;
        stale_log_.set_clock(std::move(clock));
    }

    const std::string& frame_id() const noexcept { return frame_id_; }
    std::span<const Vec3f> positions() const noexcept { return positions_; }
    std::span<const float> pressures() const noexcept { return pressures_; }
    const MeshSkinner& skinner() const noexcept { return skinner_; }

private:
    const TaxelMap* taxels_;
    MeshSkinner skinner_;
    std::string frame_id_;
    std::array<Vec3f, kSkeletonJoints> joints_{};
    std::vector<Vec3f> positions_;
    std::vector<float> pressures_;
    struct Lag {
        std::chrono::steady_clock::time_point at;  // last seen
        const core::schemas::TactileZones* frame;
        std::uint64_t us;  // behind the skeleton less the time since its arrival
    };
    std::uint64_t steady_lag_us(const core::schemas::TactileZones& zones, std::uint64_t lag_at_arrival_us, bool measured,
                                std::uint64_t within_us);
    // Arrival of the last zones frame that was current by its stamps; whether the steady lag was
    // taken from one frame of a stream whose clock stepped back.
    std::optional<std::chrono::steady_clock::time_point> on_time_arrival_;
    bool stepped_ = false;
    static constexpr std::size_t kSteadyLagHeld = 256;  // frames, whatever the stream's rate
    MonotonicClock clock_;
    std::deque<Lag> lags_;  // of the zones frames of the last kSteadyLagMemory, oldest first
    bool stale_ = false;  // the last cloud's zones were not current
    std::size_t stale_why_ = 0;  // why they went stale the last time
    enum StaleWhy : std::size_t { kNoArrival = 0, kBehind = 1 };
    static void write_stale(std::size_t why, const FlickerLog::Summary& s);
    FlickerLog stale_log_{&TactilePointCloud::write_stale};
};

}  // namespace kova::algorithms
