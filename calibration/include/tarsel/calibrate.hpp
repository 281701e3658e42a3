// Calibration entry point: recorded coil poses of the six calibration poses in, calibrated hand
// URDF with a quality grade out.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tarsel/cost.hpp"
#include "tarsel/solve_ik.hpp"

namespace tarsel {

struct EmfPoseArray {
    std::vector<EmfPose> poses;  // finger order
};

using Recordings = std::map<std::string, std::vector<EmfPoseArray>>;

struct CalibrationError {
    enum class Kind {
        MissingRequiredPose,
        PoseWithoutFrames,
        WrongFingerCount,
        NonFiniteValue,
        ZeroQuaternion,
        ConfigError,
        IoError,
        UrdfRerootFailed,
        UrdfMirrorFailed,
        UrdfGenerationFailed,
        Stopped,
    };
    Kind kind = Kind::ConfigError;
    std::string pose;    // recorded pose name, or the stage text, or the writer's message
    std::size_t frame = 0;
    std::size_t expected = 0;
    std::size_t actual = 0;  // finger count, or the finger index for NonFiniteValue and ZeroQuaternion
    std::string cause;       // source error's text; not part of message()
    std::string message() const;
};

struct PoseQuality {
    std::string pose;
    double rms_pos_err_mm = 0.0;
    double rms_rot_err_deg = 0.0;
    std::uint64_t hyperext_count = 0;
};

struct CalibrationQuality {
    std::string grade;
    std::vector<PoseQuality> per_pose;
    double score = 0.0;
    double mean_pos_err_mm = 0.0;
    double mean_rot_err_deg = 0.0;
    std::uint64_t hyperext_total = 0;
};

struct CalibrationResult {
    std::string urdf_xml;
    std::string urdf_tx_base_xml;
    CalibrationQuality quality;
    std::array<double, 6> emf_base_pose{};
    std::array<std::array<double, 3>, kFingerCount> coil_offsets{};
    const std::string& urdf_xml_text() const { return urdf_xml; }
};

struct FingerEvaluation {
    std::string name;
    double pos_err = 0.0;  // mm
    double rot_err = 0.0;  // degrees
    std::vector<std::size_t> hyperext;
};

struct PoseEvaluation {
    std::string name;
    std::array<FingerEvaluation, kFingerCount> fingers;
    double rms_pos = 0.0;  // mm
    double rms_rot = 0.0;  // degrees
    std::uint64_t hyperext_count = 0;
};

std::vector<std::string_view> required_poses();

// Options for tests and benchmarks; calibration itself uses the defaults, but for `stop`.
struct CalibrateOptions {
    int max_evaluations = 20000;
    // Set from another thread, the calibration ends soon after with the error Stopped (checked
    // between its stages and at every cost evaluation of the fit) and writes nothing more.
    const std::atomic<bool>* stop = nullptr;
};

std::expected<CalibrationResult, CalibrationError> calibrate(Recordings recordings, bool mirror_left,
                                                             std::uint8_t hand_profile,
                                                             const CalibrateOptions& options = {});

// Observations of the six required poses (mirrored into a right hand's frame for a left hand).
std::expected<std::vector<PoseObservation>, CalibrationError> transform_poses(const Recordings& recordings,
                                                                              bool mirror_left);

// Fitted model as a tx-base URDF text, or the writer's failure message.
std::expected<std::string, std::string> write_calibrated_urdf(const HandModel& model);

std::vector<PoseEvaluation> evaluate_poses(const std::string& urdf_path, const HandModel& model,
                                           std::span<const PoseObservation> observations,
                                           std::span<const std::vector<double>> thetas, const CostSigmas& sigmas,
                                           const JointLimits& limits);

}  // namespace tarsel
