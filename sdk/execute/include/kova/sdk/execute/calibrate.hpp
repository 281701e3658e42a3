// Glove calibration: the pose table and its checks, the stillness detector, the frame receive
// step and the executor that walks the wearer through the poses and fits the hand model.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kova/algorithms/clock.hpp"
#include "kova/core/schemas.hpp"
#include "kova/rt/core.hpp"
#include "kova/sdk/execute/builder.hpp"
#include "kova/sdk/users.hpp"

namespace kova::sdk::calibrate {

using core::schemas::EmfPoseArray;
using FramePoses = std::vector<core::schemas::EmfPose>;

inline constexpr std::string_view kEntryLog = "kova_sdk::execute::executors::calibrate::entry";
inline constexpr std::string_view kCollectorLog = "kova_sdk::execute::executors::calibrate::collector";
inline constexpr std::string_view kPosesLog = "kova_sdk::execute::executors::calibrate::poses";
inline constexpr std::string_view kStabilityLog = "kova_sdk::execute::executors::calibrate::stability";

// ---- poses ----

using Range = std::pair<float, float>;  // inclusive
using OptRange = std::optional<Range>;

struct FingertipDistance { std::size_t a, b; float max; };
struct OrientationRpy { std::vector<std::size_t> fingers; OptRange roll, pitch, yaw; };
struct RelativeOrientationRpy { std::size_t a, b; OptRange roll, pitch, yaw; };
struct FingerAxisAngle { std::size_t a, b; float min, max; };
struct PositionRange { std::size_t finger, axis; float min, max; };
using PoseConstraint =
    std::variant<FingertipDistance, OrientationRpy, RelativeOrientationRpy, FingerAxisAngle, PositionRange>;

struct CalibrationPose {
    std::string_view name;
    std::string_view description;
    std::vector<PoseConstraint> constraints;
};

const std::vector<CalibrationPose>& calibration_poses();
std::string_view finger_name(std::size_t index);
std::vector<const CalibrationPose*> select_required_poses(std::span<const std::string_view> required);
std::vector<std::string_view> missing_required_poses(std::span<const std::string_view> required);

// Distance (m) between the positions of coils a and b in one frame.
float coil_distance(const FramePoses& p, std::size_t a, std::size_t b);
// A coil the solver could not place in a frame: it publishes a default pose with confidence 0 for
// a signal that is missing, not finite or out of its range. No check takes such a pose as a finger.
bool coil_unsolved(const core::schemas::EmfPose& coil);
bool check_pose_constraints(std::span<const PoseConstraint> constraints, const FramePoses& poses, bool is_right);
// A coil unmeasured in more than this share of the recent frames is named as not measured.
inline constexpr float kCoilUnmeasuredShare = 0.05f;
// unmeasured_s: for each coil (by index), how many seconds it has gone without a solved position;
// unmeasured_share: in what share of the recent frames it had none. Each unsolved coil of the frame,
// and each coil over kCoilUnmeasuredShare, gets an entry that names it, and the checks that need it
// give no entries (what they would say rests on a coil that comes and goes).
ExecuteFeedback build_pose_diagnostics(ExecuteFeedback f, std::span<const PoseConstraint> constraints,
                                       const FramePoses& poses, bool is_right, std::span<const float> unmeasured_s = {},
                                       std::span<const float> unmeasured_share = {});
// One entry as its JSON text, keys in byte order.
std::string diag_entry_json(std::string_view label, std::string_view finger, std::optional<std::string_view> finger_b,
                            float value, std::optional<float> min, float max, std::string_view unit,
                            std::string_view hint_below, std::string_view hint_above);
// A frame with a non-finite position or orientation can never count as any pose.
bool frame_is_finite(const FramePoses& poses);
// Every coil of the frame has a solved, finite pose: only such frames are judged.
bool all_coils_measured(const FramePoses& poses);

// Rejects a coil's reading that no finger can give: not finite; one the dipole pattern explains
// far worse than it explains the coil's recent readings (a single coupling flipped or lost reads
// as a misfit the model cannot give, whether or not the solved pose jumps); or turned or moved
// further from the coil's last accepted reading than a finger turns or moves between the two
// frames (a sign flipped in the whole channel reads as the coil turned half a turn) while most of
// the other coils hold their course, unless the readings since agree with each other for
// kNewCourseReadings in a row (the coil did get there: after a gap; a flicker that comes back to
// the old course before that is no new course), or the accepted reading was the odd one. Coils
// that jump together are the hand moving. A rejected reading is replaced by the solver's unsolved
// pose, so it counts toward naming the coil exactly as an unmeasured one does, and the frame is
// not judged.
class CoilScreen {
public:
    static constexpr double kMaxTurnRad = 0.7853981633974483;  // 45 degrees between two frames
    static constexpr double kMaxTurnRate = 20.0;               // rad/s beyond that
    static constexpr double kMaxMoveM = 0.05;
    static constexpr double kMaxSpeed = 3.0;                   // m/s beyond that
    static constexpr std::size_t kNewCourseReadings = 3;
    // Misfit: 1 - the solver's confidence. The coil's usual level is a low quantile of its last
    // kMisfitWindow measured readings, so faults on most of them still leave it the clean level,
    // and a level that changes for good (a coil farther out) is its own within the window.
    static constexpr std::size_t kMisfitWindow = 64;
    static constexpr double kMisfitQuantile = 0.1;
    static constexpr double kMisfitFactor = 8.0;   // rejected beyond this many times the usual level (a noise's tail)
    static constexpr double kMisfitMargin = 0.05;  // and this much above it

    // The frame with every rejected reading replaced; `at`: when it was taken.
    FramePoses screen(const FramePoses& poses, std::chrono::steady_clock::time_point at);

private:
    struct Reading {
        core::schemas::EmfPose pose;
        std::chrono::steady_clock::time_point at;
    };
    static bool agrees(const Reading& before, const core::schemas::EmfPose& now, std::chrono::steady_clock::time_point at);
    bool misfits(std::size_t k, float confidence);
    std::vector<std::optional<Reading>> accepted_, last_;
    std::vector<std::size_t> run_;  // readings in a row, each agreeing with the one before, off the accepted course
    std::vector<std::deque<float>> misfit_;
};

// ---- stillness ----

inline constexpr double kVarianceUnset = std::numeric_limits<double>::max();

struct StabilityDetector {
    std::deque<std::vector<std::array<double, 3>>> window;
    std::size_t window_size = 20;
    double threshold = 2e-4;
    double variance = kVarianceUnset;

    bool add(const FramePoses& poses);  // true: full, consistent and variance <= threshold
    bool moved() const { return variance != kVarianceUnset && variance > threshold; }
    void reset() { window.clear(); variance = kVarianceUnset; }
};
inline StabilityDetector movement_detector() { return StabilityDetector{{}, 10, 2e-5, kVarianceUnset}; }
inline StabilityDetector stability_detector() { return StabilityDetector{{}, 20, 2e-4, kVarianceUnset}; }

// Each coil's mean position over the frames where it was measured (none: never measured).
using HeldPositions = std::vector<std::optional<std::array<double, 3>>>;
HeldPositions held_positions(std::span<const EmfPoseArray> frames);

// The wait for the hand to leave the pose it held, judged per coil over the frames where that coil
// was measured: a frame where it has no solved position neither shows nor hides movement, so a
// coil that comes and goes is compared across its gaps, and its default pose is never taken for a
// move. Moved: the positions of the movement detector's window (the coil's last 10 measured ones)
// vary by more than its threshold (a quick swing); or, as a slow swing moves the hand far though
// little from one frame to the next, they all lie farther than kLeftBy from where the coil held
// the last pose (a flicker of a few frames is not enough).
class MovementWatch {
public:
    static constexpr double kLeftBy = 0.02;  // metres

    explicit MovementWatch(HeldPositions held = {});
    bool add(const FramePoses& poses);  // true once the hand has moved
    bool moved() const noexcept { return moved_; }
    // The largest variance over the coils with a full window (the movement detector's measure).
    double variance() const noexcept { return variance_; }

private:
    struct Coil {
        std::deque<std::array<double, 3>> window;
        std::size_t away = 0;  // measured positions in a row farther than kLeftBy from its held one
    };
    StabilityDetector limits_ = movement_detector();
    HeldPositions held_;
    std::vector<Coil> coils_;
    double variance_ = kVarianceUnset;
    bool moved_ = false;
};

// Waits for the next frame; cancellation wins over a waiting frame, a waiting frame over the deadline.
rt::Task<SdkResult<EmfPoseArray>> next_calibration_frame(Subscription<EmfPoseArray>& sub, rt::Instant deadline,
                                                         rt::CancellationToken cancel, std::string pose,
                                                         std::uint64_t deadline_seconds);

SdkError calibrate_error(std::uint32_t code, std::string message);

using PoseRecordings = std::map<std::string, std::vector<EmfPoseArray>>;

struct CollectOptions {
    std::vector<const CalibrationPose*> poses;
    bool check_constraints = true;
    bool is_right = false;
    CalibrateTiming timing{};
    // Time source of the hold, collect, feedback and coil limits (the monotonic clock by default);
    // the pose deadline runs on the runtime's timer.
    algorithms::MonotonicClock clock{};
};
rt::Task<SdkResult<PoseRecordings>> collect_calibration_poses(Subscription<EmfPoseArray>& sub, CollectOptions options,
                                                              rt::CancellationToken cancel, FeedbackCallback on_feedback);

// ---- outputs ----

struct FinishInput {
    Device device;
    std::string user_id;
    UserInfo user;
    PoseRecordings recordings;
    std::vector<std::uint8_t> profiles;  // 0 vedozuvi, 1 vedozuvi2, in fitting order
    std::optional<std::uint8_t> requested;
    bool mirror_y = false;
    int fit_max_evaluations = 0;
};
rt::Task<SdkResult<std::string>> finish_calibration(FinishInput in);
std::string_view profile_name(std::uint8_t profile);
// Only this device's model files: "<sn>_hand.urdf" and "<sn>_hand_<profile>_<32 hex>.urdf".
bool is_device_model_file_name(std::string_view name, std::string_view sn);

rt::Task<ExecuteResult> run_calibrate_executor(ExecuteContext cx);

// For the process's exit: from now on no fit starts; every calibration is cancelled and every fit
// stopped (its result dropped, its run's files removed), and this waits until all have ended and
// the fits' threads are joined, or until `deadline` (false then). A forked child ends its own only.
bool stop_running_calibrations(rt::Instant deadline);

}  // namespace kova::sdk::calibrate
