// The hand-written members of the second-generation hand class: mask actions, the emergency stop,
// joint and finger handles, the error catalogue and the bus/node joint id.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <string_view>

#include "device/device_classes.hpp"
#include "device/resources.hpp"
#include "kit/kit.hpp"
#include "kova/client/stream.hpp"
#include "kova/core/debug_text.hpp"
#include "kova/core/schemas.hpp"
#include "kova/rt/time.hpp"
#include "kova/sdk/device_ops.hpp"

namespace kova::pymod {

struct JointHandle {
    sdk::Hand2Joints joints;
    std::uint64_t index = 0;
};
struct FingerHandle {
    sdk::Hand2Joints joints;
    std::uint8_t finger = 0;
};

// A per-joint resource: the joint table and the flat index of the handle that made it.
template <class Tag>
struct JointRes {
    sdk::Hand2Joints joints;
    std::uint64_t index = 0;
};
using JointErrorCodeResource = JointRes<struct JointErrorCodeTag>;
using JointStatusWordResource = JointRes<struct JointStatusWordTag>;
using JointEffortLimitResource = JointRes<struct JointEffortLimitTag>;

// The whole-hand joint command stream and its open publisher.
using Hand2JointCommandResource = Res<struct Hand2JointCommandTag>;
struct Hand2JointCommandPublisher {
    struct State {
        std::mutex mu;  // serialises send and close; the stream is empty once closed
        // the frame as the hand declares it: its own message, or a list of f32 (position, velocity
        // and effort of one joint after the other)
        std::variant<std::monostate, client::TypedPublisher<core::schemas::JointCommandFrame>,
                     client::TypedPublisher<std::vector<float>>>
            stream;
        std::atomic<std::uint32_t> seq{0};
        rt::Duration timeout{};
        std::weak_ptr<client::DeviceHandle> device;
    };
    std::shared_ptr<State> state;
};

// The whole-hand settings and state: each holds the hand's device.
using Hand2HandednessResource = Res<struct Hand2HandednessTag>;
using DeviceMitParamsResource = Res<struct DeviceMitParamsTag>;
using DeviceEffortLimitResource = Res<struct DeviceEffortLimitTag>;
using OnlineJointsCountResource = Res<struct OnlineJointsCountTag>;

// One catalogue record of a joint error code (0xSCNN: severity, clear policy, number).
struct Hand2ErrorInfo {
    std::uint16_t code;
    std::string_view name, desc, cause, resolution;
};
std::optional<Hand2ErrorInfo> hand2_error_info(std::uint16_t code);
std::string_view hand2_error_severity(std::uint16_t code);
std::string_view hand2_error_clear_policy(std::uint16_t code);

// Whether a hand-written member of the class reaches the device resource `path` ('/' form): the
// device-level ones and every path under a joint.
bool hand2_names_device_path(std::string_view path);
// Whether one path segment names a member's device resource or a finger.
bool hand2_names_device_word(std::string_view word);

// ValueError for an invalid parameter, RuntimeError for every other kind; the text is the error's.
[[noreturn]] void raise_hand2(const sdk::Hand2Error& e);

void add_hand2_members(pyk::ClassDef<PyHand2>& c);

}  // namespace kova::pymod

namespace kova::pyk {
KOVA_PY_SESSION_CLASS(pymod::JointHandle, "JointHandle",
              "A single joint handle: resource-style access as joint.X().set()/.get(), in the style of the "
              "whole-hand hand.X() accessors and the glove's.",
              nullptr)
KOVA_PY_SESSION_CLASS(pymod::Hand2JointCommandResource, "JointCommandResource",
              "Whole-hand joint command stream — per-joint position / velocity / effort; ≤1kHz broadcast.\n\n"
              "Path: joint_command",
              nullptr)
KOVA_PY_SESSION_CLASS(pymod::Hand2JointCommandPublisher, "JointCommandPublisher",
              "Typed publisher for the joint_command topic.\n\nAccepts a list of 20 `JointCommand` (AOS) instead "
              "of raw bytes.\nSequence number is auto-incremented.",
              nullptr)
template <>
void define<pymod::Hand2JointCommandResource>(ClassDef<pymod::Hand2JointCommandResource>& c);
template <>
void define<pymod::Hand2JointCommandPublisher>(ClassDef<pymod::Hand2JointCommandPublisher>& c);
KOVA_PY_SESSION_CLASS(pymod::JointErrorCodeResource, "JointErrorCodeResource", "", nullptr)
KOVA_PY_SESSION_CLASS(pymod::JointStatusWordResource, "JointStatusWordResource", "", nullptr)
KOVA_PY_SESSION_CLASS(pymod::JointEffortLimitResource, "JointEffortLimitResource", "", nullptr)
template <>
void define<pymod::JointErrorCodeResource>(ClassDef<pymod::JointErrorCodeResource>& c);
template <>
void define<pymod::JointStatusWordResource>(ClassDef<pymod::JointStatusWordResource>& c);
template <>
void define<pymod::JointEffortLimitResource>(ClassDef<pymod::JointEffortLimitResource>& c);
KOVA_PY_SESSION_CLASS(pymod::Hand2HandednessResource, "HandednessResource", "Handedness resource (device-level, GET only).",
              nullptr)
KOVA_PY_SESSION_CLASS(pymod::DeviceMitParamsResource, "DeviceMitParamsResource", "", nullptr)
KOVA_PY_SESSION_CLASS(pymod::DeviceEffortLimitResource, "DeviceEffortLimitResource",
              "Device-level effort limit resource. `.set(value)` is polymorphic.", nullptr)
KOVA_PY_SESSION_CLASS(pymod::OnlineJointsCountResource, "OnlineJointsCountResource",
              "Device-level online joints count resource.\n\n.get() returns the number of joints currently online, "
              "taken from the communication diagnostics (the per-node online flag).",
              nullptr)
template <>
void define<pymod::Hand2HandednessResource>(ClassDef<pymod::Hand2HandednessResource>& c);
template <>
void define<pymod::DeviceMitParamsResource>(ClassDef<pymod::DeviceMitParamsResource>& c);
template <>
void define<pymod::DeviceEffortLimitResource>(ClassDef<pymod::DeviceEffortLimitResource>& c);
template <>
void define<pymod::OnlineJointsCountResource>(ClassDef<pymod::OnlineJointsCountResource>& c);
KOVA_PY_CLASS(core::ControlMode, "ControlMode",
              "Joint control mode of the second-generation hand, mirroring the SDK's control-mode enumeration.\n\n"
              "Exposed so that Python callers get autocompletion and typo detection instead of bare strings. Compares "
              "equal to the underlying firmware integer (`ControlMode.Mit == 1`); the legacy lower-case strings, "
              "such as \"mit\", are still accepted wherever a `ControlMode` is.",
              nullptr)
template <>
void define<core::ControlMode>(ClassDef<core::ControlMode>& c);
KOVA_PY_SESSION_CLASS(pymod::FingerHandle, "FingerHandle", "A finger handle providing access to its 4 joints.", nullptr)
template <>
void define<pymod::JointHandle>(ClassDef<pymod::JointHandle>& c);
template <>
void define<pymod::FingerHandle>(ClassDef<pymod::FingerHandle>& c);
}  // namespace kova::pyk
