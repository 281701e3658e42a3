// The hand-written members of the first-generation hand class: whole-hand motor commands and
// reads on the native backend, the joint and finger identifiers, the handedness decoding, the
// realtime controller, the joint command publisher and the tactile module view.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "device/device_classes.hpp"
#include "device/resources.hpp"
#include "kit/kit.hpp"
#include "kova/client/raw_publisher.hpp"
#include "kova/hand_native/hand/controller.hpp"

namespace kova::sdk::kova_hand {
// A forward declaration is enough for the shared_ptr members and parameters below. Sources that
// call into the backend include composite.hpp themselves.
class VedoZuviComposite;
}

namespace kova::pymod {

// Holds the flat index 0 to 19. Nothing here enforces the range; label_of indexes the finger names
// with it directly, so code that builds a handle must keep to it.
struct VedoZuviJointHandle {
    std::uint8_t index = 0;
};
// Holds the finger number 0 to 4, under the same rule: it is used as an array index without a
// further test.
struct VedoZuviFingerHandle {
    std::uint8_t finger = 0;
};
// Values are already decoded from the device's raw words. get_all_diagnostics fills the fields by
// position, so swapping the two floats would compile and silently exchange voltage and
// temperature.
struct VedoZuviJointDiagnostics {
    float bus_voltage = 0;
    float temperature = 0;
    std::uint32_t error_code = 0;
};

// Carries the cutoff from Python to realtime_controller(), which reads the number out and keeps no
// link to this object.
struct LowPass {
    double cutoff_hz = 0;
};

// A holder of the hand's shared realtime controller; the controller is empty once released.
struct RealtimeControllerHandle {
    // Kept because release() hands the controller back through it. Co-owning the backend also
    // keeps it alive for as long as the handle may still need that call.
    std::shared_ptr<sdk::kova_hand::VedoZuviComposite> backend;
    // Also empty after a move, since moving a shared_ptr leaves the source null; attached() tests
    // for this before each use.
    std::shared_ptr<hand_native::RealtimeController> controller;

    RealtimeControllerHandle(std::shared_ptr<sdk::kova_hand::VedoZuviComposite> b,
                             std::shared_ptr<hand_native::RealtimeController> c);
    // Needed to move a freshly built handle into its Python object. The source is left with null
    // pointers, so its destructor releases nothing. Declaring a move also removes the implicit
    // copy, which keeps one handle to one release.
    RealtimeControllerHandle(RealtimeControllerHandle&&) noexcept = default;
    // A defaulted assignment would overwrite the pointers of the target without releasing the
    // controller it holds.
    RealtimeControllerHandle& operator=(RealtimeControllerHandle&&) = delete;
    ~RealtimeControllerHandle();  // the fallback release of a handle dropped without `with`
    void release();
};

// The open "joint_command" stream of a first-generation hand and its command numbering.
struct Hand1JointCommandPublisher {
    // Lives behind a shared_ptr because a mutex and an atomic can be neither moved nor copied,
    // while the publisher object itself has to be moved into Python.
    struct State {
        explicit State(client::RawPublisher p) : publisher(std::move(p)) {}
        std::mutex mu;  // serialises publish and close
        client::RawPublisher publisher;
        // Atomic because a number is taken before mu is locked and the repr reads it with no lock
        // at all. The first command carries 0.
        std::atomic<std::uint32_t> seq{0};
    };
    // Methods copy this pointer and work on the copy, so the state outlives the call even if the
    // Python object goes away. The repr dereferences it unchecked, so it must not be null.
    std::shared_ptr<State> state;
};

// Holds a device value and no tactile state of its own.
struct KovaTactile {
    sdk::Device device;
};

// ValueError "<name>[<i>] must be finite (no NaN/Infinity), got <v>" at the first non-finite value.
void require_finite(std::string_view name, std::span<const double> values);

// Calls the three functions below itself, so a caller needs this one alone to fill the hand class;
// calling them again would add their methods twice.
void add_hand1_members(pyk::ClassDef<PyHand1>& c);
void add_realtime_members(pyk::ClassDef<PyHand1>& c);
void add_joint_command_members(pyk::ClassDef<PyHand1>& c);
void add_tactile_members(pyk::ClassDef<PyHand1>& c);
// publisher() and device of the first-generation joint_command resource.
void add_joint_command_resource_members(pyk::ClassDef<Hand1JointCommandResource>& c);

}  // namespace kova::pymod

namespace kova::pyk {
KOVA_PY_SESSION_CLASS(pymod::VedoZuviJointHandle, "kova_sdk.VedoZuviJointHandle",
              "Single joint identifier (label + index). Same index/label attributes as the second-generation "
              "JointHandle.",
              nullptr)
KOVA_PY_SESSION_CLASS(pymod::VedoZuviFingerHandle, "kova_sdk.VedoZuviFingerHandle",
              "Finger identifier with accessors for its 4 joints. Hand-rolled.", nullptr)
KOVA_PY_CLASS(pymod::VedoZuviJointDiagnostics, "kova_sdk.VedoZuviJointDiagnostics",
              "Per-joint diagnostics snapshot for VedoZuvi (cpp-native glove device).\n\n"
              "Bus voltage, temperature and error code of one joint.",
              nullptr)
KOVA_PY_CLASS(pymod::LowPass, "kova_sdk.LowPass",
              "LowPass(cutoff_hz)\n--\n\nLow-pass filter configuration for the realtime controller.\n\nOnly "
              "`cutoff_hz` is exposed; other filter families would get classes of their own.",
              nullptr)
KOVA_PY_SESSION_CLASS(pymod::RealtimeControllerHandle, "kova_sdk.RealtimeController",
              "Realtime controller handle, RAII'd through `with hand.realtime_controller(...) as ctrl:`.\n\n"
              "`__enter__` returns `self` for the `as` binding. `__exit__` (and, as a fallback, dropping the handle "
              "without a `with` block) releases this handle's reference and detaches the hand's shared controller "
              "only when this handle is its last external owner: an active joint/state subscription reuses the same "
              "controller and keeps it attached. The handle is bound to the thread that created it, because the "
              "controller it wraps is not to be shared across threads.",
              "_kova_sdk::kova_hand_ext::PyRealtimeController")
KOVA_PY_SESSION_CLASS(pymod::Hand1JointCommandPublisher, "kova_sdk.JointCommandPublisher",
              "Convenience wrapper around the `joint_command` PUB stream.\n\nHides the `HandJointCommand` envelope: "
              "`seq` auto-increments per publish, `velocity` and `effort` default to empty lists (length 0 means the "
              "channel is not commanded, as in ROS sensor_msgs/JointState) and `position` must be a length-20 list "
              "of floats.",
              nullptr)
KOVA_PY_SESSION_CLASS(pymod::KovaTactile, "kova_sdk.KovaTactile",
              "Tactile sub-module view \u2014 returned by `VedoZuvi.tactile` getter.\n\nAll paths go through the "
              "hand's native dispatcher under the \"tactile/\" namespace. The status topic is reached with "
              "`VedoZuvi.tactile_status().subscribe()`; the other methods need an attached tactile glove.",
              nullptr)
template <>
void define<pymod::LowPass>(ClassDef<pymod::LowPass>& c);
// An explicit specialisation must be declared before its first use in each source that uses it, so
// the declarations sit in the header while the bodies stay in the sources.
template <>
void define<pymod::RealtimeControllerHandle>(ClassDef<pymod::RealtimeControllerHandle>& c);
template <>
void define<pymod::Hand1JointCommandPublisher>(ClassDef<pymod::Hand1JointCommandPublisher>& c);
template <>
void define<pymod::KovaTactile>(ClassDef<pymod::KovaTactile>& c);
template <>
void define<pymod::VedoZuviJointHandle>(ClassDef<pymod::VedoZuviJointHandle>& c);
template <>
void define<pymod::VedoZuviFingerHandle>(ClassDef<pymod::VedoZuviFingerHandle>& c);
template <>
void define<pymod::VedoZuviJointDiagnostics>(ClassDef<pymod::VedoZuviJointDiagnostics>& c);
}  // namespace kova::pyk
