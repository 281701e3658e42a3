// The resource accessor classes of the device trees. Each member is declared once, in its tree's
// table below (accessor, class, path, description, kind, value or message type); the classes,
// their method tables and docstrings and the device classes' accessor methods follow from it.
#pragma once

#include <Python.h>

#include <string>

#include "device/device.hpp"
#include "device/device_classes.hpp"
#include "device/schema_table.hpp"
#include "kit/kit.hpp"

namespace kova::pymod {

// None: a class whose members are added by hand elsewhere.
enum class ResKind { Get, GetSet, Set, Topic, None };

// The glove: X(accessor, Class, path, description, kind, value type)
#define KOVA_GLOVE_TREE(X)                                                                                            \
    X(sn, SnResource, SnResource, "serial_number", "Device serial number", Get, std::string)                                     \
    X(version, VersionResource, VersionResource, "firmware_version", "Firmware version", Get, std::string)                            \
    X(ip, IpResource, IpResource, "ip_address", "IP address", GetSet, std::string)                                               \
    X(port, PortResource, PortResource, "data_port", "Data port", GetSet, std::uint16_t)                                           \
    X(hand_side, HandSideResource, HandSideResource, "hand_side", "Hand side (\"left\"/\"right\")", Get, std::string)                 \
    X(tactile, TactileResource, TactileResource, "tactile", "Calibrated tactile data", Topic, s::TactileFrame)                         \
    X(tactile_zones, TactileZonesResource, TactileZonesResource, "tactile_zones", "Zone-grouped tactile data", Topic, s::TactileZones)      \
    X(imu_palm, ImuPalmResource, ImuPalmResource, "imu_raw/palm", "Palm IMU data", Topic, s::ImuData)                                 \
    X(imu_thumb, ImuThumbResource, ImuThumbResource, "imu_raw/thumb", "Thumb IMU data", Topic, s::ImuData)                             \
    X(imu_index, ImuIndexResource, ImuIndexResource, "imu_raw/index", "Index finger IMU data", Topic, s::ImuData)                      \
    X(imu_middle, ImuMiddleResource, ImuMiddleResource, "imu_raw/middle", "Middle finger IMU data", Topic, s::ImuData)                  \
    X(imu_ring, ImuRingResource, ImuRingResource, "imu_raw/ring", "Ring finger IMU data", Topic, s::ImuData)                          \
    X(imu_pinky, ImuPinkyResource, ImuPinkyResource, "imu_raw/pinky", "Pinky finger IMU data", Topic, s::ImuData)                      \
    X(emf_poses, EmfPosesResource, EmfPosesResource, "emf_poses", "EMF pose estimation output (virtual resource)", Topic,              \
      s::EmfPoseArray)                                                                                                \
    X(imu_data_palm, ImuDataPalmResource, ImuDataPalmResource, "imu_data/palm", "Palm fused IMU data (virtual resource)", Topic,          \
      s::ImuData)                                                                                                     \
    X(imu_data_thumb, ImuDataThumbResource, ImuDataThumbResource, "imu_data/thumb", "Thumb fused IMU data (virtual resource)", Topic,      \
      s::ImuData)                                                                                                     \
    X(imu_data_index, ImuDataIndexResource, ImuDataIndexResource, "imu_data/index", "Index finger fused IMU data (virtual resource)",      \
      Topic, s::ImuData)                                                                                              \
    X(imu_data_middle, ImuDataMiddleResource, ImuDataMiddleResource, "imu_data/middle", "Middle finger fused IMU data (virtual resource)",  \
      Topic, s::ImuData)                                                                                              \
    X(imu_data_ring, ImuDataRingResource, ImuDataRingResource, "imu_data/ring", "Ring finger fused IMU data (virtual resource)", Topic,   \
      s::ImuData)                                                                                                     \
    X(imu_data_pinky, ImuDataPinkyResource, ImuDataPinkyResource, "imu_data/pinky", "Pinky finger fused IMU data (virtual resource)",      \
      Topic, s::ImuData)                                                                                              \
    X(tip_poses, TipPosesResource, TipPosesResource, "tip_poses", "Fingertip poses in wrist frame (from IK\u2192FK) (virtual resource)", \
      Topic, s::FingertipPoses)                                                                                       \
    X(hand_joint_angles, HandJointAnglesResource, HandJointAnglesResource, "hand_joint_angles",                                               \
      "Hand joint angles from IK solver (21 DoF) (virtual resource)", Topic, s::HandJointAngles)                      \
    X(hand_skeleton, HandSkeletonResource, HandSkeletonResource, "hand_skeleton", "Hand skeleton (21 Handmark landmarks) (virtual resource)", \
      Topic, s::HandSkeleton)                                                                                         \
    X(tactile_point_cloud, TactilePointCloudResource, TactilePointCloudResource, "tactile_point_cloud",                                         \
      "3D tactile point cloud in wrist frame (virtual resource)", Topic, s::PointCloud)                               \
    X(tactile_residual, TactileResidualResource, TactileResidualResource, "tactile_residual",                                                 \
      "Continuous contact signal from NC baseline (24x31 row-major signed residual actual-\u03bc-bias) (virtual "     \
      "resource)",                                                                                                    \
      Topic, s::TactileResidual)                                                                                      \
    X(tactile_binary, TactileBinaryResource, TactileBinaryResource, "tactile_binary",                                                       \
      "Binary contact detection from NC baseline (24x31 row-major) (virtual resource)", Topic, s::TactileBinary)

// The second-generation hand (its joint command publisher comes with the write side).
#define KOVA_HAND2_TREE(X)                                                                                            \
    X(ip, Hand2IpResource, IpResource, "ip_address", "IP address", GetSet, std::string)                              \
    X(hw_version, HwVersionResource, HwVersionResource, "hw_version",                                                \
      "Hardware version (Major.Minor.Patch). 0.0.0 = not provisioned at factory.", Get, s::HwVersion)                 \
    X(comm_diag, CommDiagResource, CommDiagResource, "comm_diag/hand",                                                \
      "1Hz aggregated communication diagnostics across 5 fingers (L2/L3/per-node)", Get,                              \
      s::HandCommunicationDiagnostics)                                                                                \
    X(imu, ImuResource, ImuResource, "imu", "IMU stream (accel/gyro as ImuData), ~100Hz.", Topic, s::ImuData)        \
    X(tactile, VedoZuvi2TactileResource, VedoZuvi2TactileResource, "tactile_data",                                    \
      "Aggregated multi-finger tactile data (5 fingertip sensors via malvu)", Topic, s::TactileNodeArray)              \
    X(joint_states, JointStatesResource, JointStatesResource, "joint_states",                                        \
      "Whole-hand joint state (position / velocity / effort per joint). (virtual resource)", Topic,                   \
      s::JointStateFrame)                                                                                             \
    X(joint_diagnostics, JointDiagnosticsResource, JointDiagnosticsResource, "joint_diagnostics",                    \
      "Whole-hand joint diagnostics (status word / current / bus voltage / temperature / error code per joint). "     \
      "(virtual resource)",                                                                                           \
      Topic, s::JointDiagnosticsFrame)

// The first-generation hand: each accessor's description is its own name.
#define KOVA_HAND1_TREE(X)                                                                                            \
    X(input_voltage, InputVoltageResource, InputVoltageResource, "input_voltage", "input_voltage", Get, float)          \
    X(temperature, TemperatureResource, TemperatureResource, "temperature", "temperature", Get, float)                  \
    X(handedness, Hand1HandednessResource, HandednessResource, "handedness", "handedness", Get, std::uint8_t)           \
    X(firmware_version, FirmwareVersionResource, FirmwareVersionResource, "firmware_version", "firmware_version", Get,  \
      std::uint32_t)                                                                                                  \
    X(product_sn, ProductSnResource, ProductSnResource, "product_sn", "product_sn", Get, std::string)                   \
    X(joint_state, JointStateResource, JointStateResource, "joint/state", "joint_state", Topic, s::HandJointState)      \
    X(joint_target_position, JointTargetPositionResource, JointTargetPositionResource, "joint/target_position",         \
      "joint_target_position", Set, s::HandJointCommand)                                                              \
    X(joint_command, Hand1JointCommandResource, JointCommandResource, "joint_command", "joint_command", None, void)      \
    X(tactile_status, TactileStatusResource, TactileStatusResource, "tactile/status", "tactile_status", Topic,          \
      s::TactileStatus)                                                                                               \
    X(tactile_device_info, TactileDeviceInfoResource, TactileDeviceInfoResource, "tactile.device_info",                 \
      "tactile_device_info", Get, s::TactileDeviceInfo)                                                               \
    X(tactile_handedness, TactileHandednessResource, TactileHandednessResource, "tactile.handedness",                  \
      "tactile_handedness", Get, std::uint8_t)                                                                        \
    X(tactile_pressure_frame, TactilePressureFrameResource, TactilePressureFrameResource, "tactile/pressure_frame",    \
      "tactile_pressure_frame", Topic, s::TactileGloveFrame)                                                          \
    X(tactile_diagnostics, TactileDiagnosticsResource, TactileDiagnosticsResource, "tactile.diagnostics",               \
      "tactile_diagnostics", Get, s::TactileDiagnostics)

// Classes of the second-generation hand that no accessor returns.
#define KOVA_HAND2_UNREACHED(X)                                                                                       \
    X(mit_params, MitParamsResource, MitParamsResource, "mit_params", "MIT impedance parameters (kp, kd).", GetSet,   \
      s::MitParams)                                                                                                   \
    X(effort_limit, EffortLimitResource, EffortLimitResource, "effort_limit",                                         \
      "Per-joint current limit flat-20 (A). Exposed as 'effort_limit'; Kt=1.0 placeholder so effort(N\u00b7m)==current(A) " \
      "until real Kt lands.",                                                                                         \
      GetSet, s::EffortLimitVec)

// Joins every row, so one pass over it makes the tags, the class declarations or the define bodies
// for all trees. The class column must be unique across the four tables, since each row defines a
// struct and an alias of that name in one namespace: the second-generation hand's address row is
// therefore Hand2IpResource beside the glove's IpResource, while both give Python the name
// IpResource. Accessor names such as ip and tactile may repeat, because each tree's accessors go
// into a method table of their own. The unreached rows are included so that their classes exist
// although no accessor returns them.
#define KOVA_ALL_RESOURCES(X) KOVA_GLOVE_TREE(X) KOVA_HAND1_TREE(X) KOVA_HAND2_TREE(X) KOVA_HAND2_UNREACHED(X)

// The object behind each resource accessor. Path, kind and value type live in Tag as compile-time
// constants, so an instance carries only its device and the method templates in resources.cpp need
// no lookup at run time. The tag also keeps the types apart: the palm and thumb IMU rows share the
// value type s::ImuData, and without separate tags they would be one C++ type, which could not
// have two Python classes or two define specialisations.
template <class Tag>
struct Res {
    // Copied by accessor() from the device class's object, not a reference into it, so a resource
    // object kept in Python still has its device after the KovaGlove or hand object it came from
    // is gone. Res stays an aggregate with this one member because accessor() builds it as
    // Res<R>{ref->device}; a member added before it would break that initialisation.
    sdk::Device device;
};

// Builds the compile-time half of a row. The port row, for example, gives PortResourceTag with
// path "data_port", kind ResKind::GetSet and Value std::uint16_t, and makes PortResource the alias
// of Res<PortResourceTag>. KIND must be a bare enumerator name, as it is pasted after ResKind::. A
// value type must not hold a comma outside parentheses, since the preprocessor would split
// std::array<float, 3> into two arguments; such a type needs an alias first. Value may be void, as
// in the joint_command row, provided no method that declares a value of it is instantiated.
#define KOVA_RES_TAG(ACC, CLS, PYNAME, PATH, DESC, KIND, T) \
    struct CLS##Tag {                              \
        static constexpr const char* path = PATH;  \
        static constexpr ResKind kind = ResKind::KIND; \
        using Value = T;                           \
    };                                             \
    using CLS = Res<CLS##Tag>;
// Has to be expanded inside kova::pymod, where ResKind, Res and the schema alias s resolve, and
// before the class declarations below, which name the aliases it makes. It also creates
// Hand1JointCommandResourceTag, the one tag define_resource compares by type, so renaming that
// row's class means changing the comparison in resources.cpp as well.
KOVA_ALL_RESOURCES(KOVA_RES_TAG)
#undef KOVA_RES_TAG

// Whether `path` (one leading '/' dropped, '.' read as '/') is a device path rather than an SDK
// parameter key: a path the device's class names, or one whose first segment names a joint or
// finger, or a resource of the device or of its class that is not only subscribed. Such a path is
// never an SDK parameter: a device lacking it has no such resource, and the parameter store neither
// takes nor answers it.
bool names_device_path(const sdk::Device& d, std::string_view path);

// The device classes' accessor methods, in table order, and reboot().
void add_glove_accessors(std::vector<PyMethodDef>& methods);
// Appends one entry for each row of the second-generation tree, then reboot, and leaves what the
// vector already holds in place. Its ip entry returns a Hand2IpResource, not the glove's class.
// MitParamsResource and EffortLimitResource get no entry, because their rows stand in the
// unreached table, which this function doesn't expand. CPython keeps pointers to the PyMethodDef
// entries a type is created from, and growing a vector can move them, so all additions must come
// before the type is created.
void add_hand2_accessors(std::vector<PyMethodDef>& methods);
// Appends the rows of the first-generation tree only. The joint_command row, whose kind is None,
// still gets an ordinary accessor here, since making a Res needs only the device and not a value
// type; what that object can do is decided in define_resource.
void add_hand1_accessors(std::vector<PyMethodDef>& methods);  // no reboot()

}  // namespace kova::pymod

namespace kova::pyk {
// Declares the Python class of a row and its define specialisation. The class docstring is joined
// from adjacent literals, so the port row reads "Data port", a blank line, then "Path: data_port";
// this is why description and path must be string literals in the tables and not constants. PYNAME
// is turned into text and may differ from CLS: Hand1HandednessResource is called
// HandednessResource in Python. The path is shown as the table spells it, dots included.
#define KOVA_RES_CLASS(ACC, CLS, PYNAME, PATH, DESC, KIND, T)                          \
    KOVA_PY_SESSION_CLASS(pymod::CLS, #PYNAME, DESC "\n\nPath: " PATH, nullptr)                 \
    template <>                                                                         \
    void define<pymod::CLS>(ClassDef<pymod::CLS> & c);
// Expanded in kova::pyk because an explicit specialisation has to be declared in a namespace that
// encloses its primary template. The declarations must be visible before anything uses define for
// these classes, since a use that instantiated the primary template first would make the later
// specialisation ill-formed. The bodies come from the pass over the same table at the end of
// resources.cpp, so a row added to a tree gets both its declaration and its definition without
// further edits.
KOVA_ALL_RESOURCES(KOVA_RES_CLASS)
#undef KOVA_RES_CLASS
}  // namespace kova::pyk
