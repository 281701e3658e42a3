// The offline glove pipeline: the glove's host-side processing on caller-supplied EMF pose arrays
// and IMU samples, without a device. One shared state per pipeline; every object is thread-bound.
#pragma once

#include <Python.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kit/kit.hpp"
#include "kova/algorithms/hand_solver.hpp"
#include "kova/algorithms/imu_fusion.hpp"

namespace kova::pymod {

// A new OfflineState starts as BuiltinDefault with an empty source_path. Its constructor sets
// neither field, so code that builds a state from another source has to fill in both.
enum class UrdfSource : std::uint8_t { Override = 0, CalibrationFile = 1, BuiltinDefault = 2 };

// Shared through OfflineStatePtr by the pipeline object and its resource objects, so it lives
// until the last of them drops its pointer. The mutex member makes it neither copyable nor
// movable: construct it in place and pass the pointer around.
struct OfflineState {
    std::mutex mu;
    std::string sn;
    bool right = true;
    UrdfSource source = UrdfSource::BuiltinDefault;
    std::optional<std::string> source_path;
    algorithms::HandSolver solver;
    // An empty optional means nothing is remembered, which differs from a present key of zero
    // bytes.
    std::optional<std::vector<std::uint8_t>> memo_key;  // set together with `last`
    std::optional<algorithms::HandIkOutput> last;
    std::optional<core::schemas::FingertipPoses> tips;
    std::optional<core::schemas::HandSkeleton> skeleton;
    std::uint32_t tip_seq = 0;
    // Six separate filters, so an index must be 0 to 5; a std::uint8_t such as
    // OfflineImuData::site can hold values up to 255.
    std::array<algorithms::ImuComplementaryFilter, 6> imu{};

    // Declaring this constructor removes the default one, so a state cannot exist without a
    // solver.
    explicit OfflineState(algorithms::HandSolver s) : solver(std::move(s)) {}
};
using OfflineStatePtr = std::shared_ptr<OfflineState>;

struct OfflinePipeline {
    OfflineStatePtr state;
};
struct OfflineHandJointAngles {
    OfflineStatePtr state;
};
struct OfflineTipPoses {
    OfflineStatePtr state;
};
struct OfflineHandSkeleton {
    OfflineStatePtr state;
};
struct OfflineImuData {
    OfflineStatePtr state;
    std::uint8_t site = 0;
};

// KovaGlove.offline_pipeline, the static method.
extern PyMethodDef offline_pipeline_def;

}  // namespace kova::pymod

namespace kova::pyk {
KOVA_PY_CLASS(pymod::OfflinePipeline, "KovaGloveOfflinePipeline", "", "_kova_sdk::offline_pipeline_ext::PyKovaGloveOfflinePipeline")
KOVA_PY_CLASS(pymod::OfflineHandJointAngles, "OfflineHandJointAnglesResource", "", "_kova_sdk::offline_pipeline_ext::PyOfflineHandJointAnglesResource")
KOVA_PY_CLASS(pymod::OfflineTipPoses, "OfflineTipPosesResource", "", "_kova_sdk::offline_pipeline_ext::PyOfflineTipPosesResource")
KOVA_PY_CLASS(pymod::OfflineHandSkeleton, "OfflineHandSkeletonResource", "", "_kova_sdk::offline_pipeline_ext::PyOfflineHandSkeletonResource")
KOVA_PY_CLASS(pymod::OfflineImuData, "OfflineImuDataResource", "", "_kova_sdk::offline_pipeline_ext::PyOfflineImuDataResource")
template <>
void define<pymod::OfflinePipeline>(ClassDef<pymod::OfflinePipeline>& c);
// An explicit specialization must be declared before any use that would instantiate the primary
// template, in every translation unit, so these declarations belong in the header.
template <>
void define<pymod::OfflineHandJointAngles>(ClassDef<pymod::OfflineHandJointAngles>& c);
template <>
void define<pymod::OfflineTipPoses>(ClassDef<pymod::OfflineTipPoses>& c);
template <>
void define<pymod::OfflineHandSkeleton>(ClassDef<pymod::OfflineHandSkeleton>& c);
template <>
void define<pymod::OfflineImuData>(ClassDef<pymod::OfflineImuData>& c);
}  // namespace kova::pyk
