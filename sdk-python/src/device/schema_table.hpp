// The schema identifiers Python can read: for each, the native type, its dtype name and how a
// decoded value becomes a Python object. GET takes the device rows (messages and primitives);
// SUBSCRIBE takes those and the host-computed outputs.
#pragma once

#include <Python.h>

#include <cstdint>
#include <expected>
#include <string_view>
#include <type_traits>
#include <string>
#include <vector>

#include "kit/convert.hpp"
#include "kova/py/values.hpp"

namespace kova::pymod {

namespace s = kova::core::schemas;

// Message rows below 0x8000: X(id, Type, to_py) with Type both the record and its value class.
#define KOVA_PY_DEVICE_MESSAGES(X)                                       \
    X(0x0100, TactileFrame, tactile_frame_to_py)                         \
    X(0x0101, TactileRawFrame, tactile_raw_frame_to_py)                  \
    X(0x0102, TactileZones, tactile_zones_to_py)                         \
    X(0x0105, ImuData, imu_data_to_py)                                   \
    X(0x0110, MitParam, mit_param_to_py)                                 \
    X(0x0114, Enc1CalibResult, enc1_calib_result_to_py)                  \
    X(0x0115, JointEntry, joint_entry_to_py)                             \
    X(0x0116, JointState, joint_state_to_py)                             \
    X(0x0117, Enc2CalibResult, enc2_calib_result_to_py)                  \
    X(0x0118, MitParams, mit_params_to_py)                               \
    X(0x0119, TactileNodeArray, tactile_node_array_to_py)                \
    X(0x011A, HandCommunicationDiagnostics, hand_communication_diagnostics_to_py) \
    X(0x011B, HwVersion, hw_version_to_py)                               \
    X(0x011C, Enc1CalibResultVec, enc1_calib_result_vec_to_py)           \
    X(0x011F, Enc2CalibResultVec, enc2_calib_result_vec_to_py)           \
    X(0x013A, JointCommand, joint_command_to_py)                         \
    X(0x013B, JointCommandFrame, joint_command_frame_to_py)              \
    X(0x0144, EffortLimitVec, effort_limit_vec_to_py)                    \
    X(0x0145, ControlModeVec, control_mode_vec_to_py)                    \
    X(0x0146, ErrorStatus, error_status_to_py)                           \
    X(0x0147, ErrorLog, error_log_to_py)                                 \
    X(0x0148, ErrorLogEntry, error_log_entry_to_py)                      \
    X(0x0149, JointStateEntry, joint_state_entry_to_py)                  \
    X(0x014A, JointStateFrame, joint_state_frame_to_py)                  \
    X(0x014B, JointDiagnosticsEntry, joint_diagnostics_entry_to_py)      \
    X(0x014C, JointDiagnosticsFrame, joint_diagnostics_frame_to_py)      \
    X(0x0211, HandJointState, hand_joint_state_to_py)                    \
    X(0x0212, HandJointCommand, hand_joint_command_to_py)                \
    X(0x0215, TactileStatus, tactile_status_to_py)                       \
    X(0x0220, TactileGloveFrame, tactile_glove_frame_to_py)              \
    X(0x0221, TactileDiagnostics, tactile_diagnostics_to_py)             \
    X(0x0222, TactileDeviceInfo, tactile_device_info_to_py)

// Host-computed outputs (SUBSCRIBE only).
#define KOVA_PY_COMPUTED_MESSAGES(X)                      \
    X(0x8001, EmfPoseArray, emf_pose_array_to_py)         \
    X(0x8003, FingertipPoses, fingertip_poses_to_py)      \
    X(0x8004, FrameTransforms, frame_transforms_to_py)    \
    X(0x8005, HandJointAngles, hand_joint_angles_to_py)   \
    X(0x8006, HandSkeleton, hand_skeleton_to_py)          \
    X(0x8007, PointCloud, point_cloud_to_py)              \
    X(0x8101, TactileBinary, tactile_binary_to_py)        \
    X(0x8102, TactileResidual, tactile_residual_to_py)

// Primitive rows: X(id, native type, dtype).
#define KOVA_PY_PRIMITIVES(X)                        \
    X(0x01, std::uint8_t, "u8")                      \
    X(0x02, std::uint16_t, "u16")                    \
    X(0x03, std::uint32_t, "u32")                    \
    X(0x04, std::uint64_t, "u64")                    \
    X(0x05, std::int8_t, "i8")                       \
    X(0x06, std::int16_t, "i16")                     \
    X(0x07, std::int32_t, "i32")                     \
    X(0x08, std::int64_t, "i64")                     \
    X(0x09, float, "f32")                            \
    X(0x0A, double, "f64")                           \
    X(0x0B, bool, "bool")                            \
    X(0x0C, std::string, "str")                      \
    X(0x11, std::vector<std::uint8_t>, "list[u8]")   \
    X(0x12, std::vector<std::uint16_t>, "list[u16]") \
    X(0x13, std::vector<std::int16_t>, "list[i16]")  \
    X(0x14, std::vector<float>, "list[f32]")

// How a native value of T becomes its Python object (a new reference; throws pyk::PyErr).
template <class T>
struct PyOf {
    static PyObject* make(T&& v) { return pyk::to_py(v); }
};
#define KOVA_PY_OF(ID, NAME, FN)                                                        \
    template <>                                                                         \
    struct PyOf<s::NAME> {                                                              \
        static PyObject* make(s::NAME&& v) { return pyk::wrap(pyv::FN(std::move(v))); } \
    };
KOVA_PY_DEVICE_MESSAGES(KOVA_PY_OF)
KOVA_PY_COMPUTED_MESSAGES(KOVA_PY_OF)
#undef KOVA_PY_OF

// How a Python value becomes the native value of T for SET and PUBLISH (throws pyk::PyErr; a
// fixed-size field of the wrong length is a ValueError with its failure text).
template <class T>
struct PyIn {
    static T take(PyObject* o) { return pyk::from_py<T>(o); }
};
template <class R, class V>
R record_from_value(PyObject* o, std::string_view name) {
    using From = std::expected<R, std::string> (*)(V&&);
    static const From from = [name] {
        From f = nullptr;
        pyv::visit_value_class(name, [&]<class R2, class V2>(auto, auto fn) {
            if constexpr (std::is_same_v<R2, R> && std::is_same_v<V2, V>) f = fn;
        });
        return f;
    }();
    auto r = from(pyk::copy_of<V>(o));
    if (!r) pyk::raise(PyExc_ValueError, r.error());
    return std::move(*r);
}
// A message that must not reach a device with some values refuses them here (ValueError).
template <class R>
void check_write(const R&) {}
void check_write(const s::HandJointCommand& cmd);  // finite targets only
// The second-generation hand's commands: the same checks and texts as its typed members.
void check_write(const s::JointCommandFrame& v);
void check_write(const s::EffortLimitVec& v);
void check_write(const s::MitParams& v);
#define KOVA_PY_IN(ID, NAME, FN)                                                                   \
    template <>                                                                                    \
    struct PyIn<s::NAME> {                                                                         \
        static s::NAME take(PyObject* o) {                                                         \
            auto r = record_from_value<s::NAME, pyv::NAME>(o, #NAME);                              \
            check_write(r);                                                                        \
            return r;                                                                              \
        }                                                                                          \
    };
KOVA_PY_DEVICE_MESSAGES(KOVA_PY_IN)
#undef KOVA_PY_IN

// The dtype name of a message type.
template <class T>
inline constexpr const char* kDtype = nullptr;
#define KOVA_PY_DTYPE(ID, NAME, FN) \
    template <>                     \
    inline constexpr const char* kDtype<s::NAME> = #NAME;
KOVA_PY_DEVICE_MESSAGES(KOVA_PY_DTYPE)
KOVA_PY_COMPUTED_MESSAGES(KOVA_PY_DTYPE)
#undef KOVA_PY_DTYPE

enum class RowUse : std::uint8_t { Get, Subscribe };

// The rows SET and PUBLISH write: the device messages, then the primitives.
template <class F>
bool visit_write_schema(std::uint16_t id, F&& f) {
    switch (id) {
#define KOVA_ROW_M(ID, NAME, FN) \
    case ID: f.template operator()<s::NAME>(#NAME); return true;
#define KOVA_ROW_P(ID, T, DTYPE) \
    case ID: f.template operator()<T>(DTYPE); return true;
        KOVA_PY_DEVICE_MESSAGES(KOVA_ROW_M)
        KOVA_PY_PRIMITIVES(KOVA_ROW_P)
#undef KOVA_ROW_P
#undef KOVA_ROW_M
    default: return false;
    }
}

// Calls f.template operator()<T>(dtype) for the row of `id`; false when the table has none for `use`.
template <class F>
bool visit_schema(std::uint16_t id, RowUse use, F&& f) {
    switch (id) {
#define KOVA_ROW_M(ID, NAME, FN) \
    case ID: f.template operator()<s::NAME>(#NAME); return true;
#define KOVA_ROW_P(ID, T, DTYPE) \
    case ID: f.template operator()<T>(DTYPE); return true;
        KOVA_PY_DEVICE_MESSAGES(KOVA_ROW_M)
        KOVA_PY_PRIMITIVES(KOVA_ROW_P)
#undef KOVA_ROW_P
    default: break;
    }
    if (use == RowUse::Get) return false;
    switch (id) {
        KOVA_PY_COMPUTED_MESSAGES(KOVA_ROW_M)
#undef KOVA_ROW_M
    default: return false;
    }
}

}  // namespace kova::pymod
