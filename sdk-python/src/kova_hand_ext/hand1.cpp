/*
 * Exposes a 20-joint hand to Python: whole-hand motor commands, bulk reads, a connect call and
 * small handle types that name joints and fingers. A native call borrows the hand object, gets its
 * backend through native_of, runs one composite operation and turns a native error into
 * RuntimeError. The joint and finger handles are index arithmetic and touch no device. Numbering
 * is finger-major throughout, flat index = finger * 4 + joint within the finger. add_hand1_members
 * fills the hand's class definition, and the define specialisations at the end describe the handle
 * and diagnostics classes.
 */
#include "kova_hand_ext/hand1.hpp"
#include "manager/manager.hpp"

#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <string_view>

#include "device/schema_table.hpp"
#include "kit/convert.hpp"
#include "kova/client/log.hpp"
#include "kova/hand_native/command_checks.hpp"
#include "kova/sdk/devices/kova_hand/composite.hpp"
#include "kova/sdk/manager.hpp"
#include "module/connection.hpp"
#include "module/errors.hpp"

namespace kova::pymod {

namespace {

namespace s = kova::core::schemas;
using sdk::kova_hand::VedoZuviComposite;

// The order is part of the joint numbering: entry f owns flat indices f * 4 to f * 4 + 3, so
// moving a name relabels four joints.
constexpr std::array<std::string_view, 5> kFingers{"thumb", "index", "middle", "ring", "pinky"};
constexpr pyk::Param kAmpsParam[] = {{"amps"}};
// The false marks device_name as optional; connect_sn then tests its slot for null and falls back
// to "kova_hand".
constexpr pyk::Param kConnectSnParams[] = {{"sn"}, {"device_name", false}};

using pyk::fast;

// The quotient picks the finger and the remainder the joint, counted from 1: index 11 gives 11 / 4
// = 2 and 11 % 4 + 1 = 4, so "middle_joint4". The index must be below 20, because 20 / 4 = 5 is
// already past the end of kFingers.
std::string label_of(std::uint8_t index) { return client::format("{}_joint{}", kFingers[index / 4], index % 4 + 1); }

// The length is passed explicitly because a string_view need not end in a null character. Python
// decodes the bytes as UTF-8 and returns null when they are not valid, which is why the result
// goes through check.
PyObject* hand1_str_py(std::string_view v) {
    return pyk::check(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
}

// The device's native backend, or the method's refusal.
std::shared_ptr<VedoZuviComposite> native_of(const PyHand1& h, const char* method) {
    // The cast yields null for a device on another backend. The caller gets a shared_ptr and so
    // co-owns the backend until its call is over.
    auto c = sdk::kova_hand::as_kova_hand_composite(*h.device.handle);
    if (!c) pyk::raise(PyExc_RuntimeError, client::format("{}() requires a CppNative-backed device", method));
    return c;
}

// Takes the result by value so that the payload can be moved out instead of copied. The error test
// must come first, since dereferencing a result that holds an error is undefined. For a void
// result the if constexpr drops the return, and the same helper serves commands and reads.
template <class T>
T native_or_raise(hand_native::NativeResult<T> r) {
    if (!r) pyk::raise(PyExc_RuntimeError, r.error().to_string());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

PyObject* float_list(const hand_native::Joints& v) { return pyk::to_py(std::vector<double>(v.begin(), v.end())); }

// One body for the argument-free commands; the operation and its name are fixed at compile time,
// so each instantiation is a plain function that fits a Python method table. Name is a pointer to
// a named constant because a string literal cannot be a template argument.
template <hand_native::NativeResult<void> (VedoZuviComposite::*Op)(), const char* const* Name>
PyObject* whole_hand(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<PyHand1> ref(self);
        auto c = native_of(*ref, *Name);
        native_or_raise(((*c).*Op)());
        return Py_NewRef(Py_None);
    });
}

// These names appear in the refusal text of native_of, while the Python method names are separate
// literals in add_hand1_members; a rename has to change both.
constexpr const char* kEnable = "enable";
constexpr const char* kDisable = "disable";
constexpr const char* kClearAllFaults = "clear_all_faults";

// The argument is converted and checked before the hand is borrowed, so a bad value raises
// ValueError even on a device without the native backend. Zero is accepted; NaN needs the isfinite
// test, because NaN < 0 is false and would slip past the sign test alone.
PyObject* set_all_effort_limit(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"set_all_effort_limit", kAmpsParam}, args, n, kw, a);
        const double amps = pyk::arg<double>(a[0], "amps");
        // Nothing that is not a finite, non-negative current reaches the motors.
        if (!std::isfinite(amps) || amps < 0)
            pyk::raise(PyExc_ValueError, "amps must be a finite non-negative number, got " + hand_native::number_text(amps));
        pyk::SharedRef<PyHand1> ref(self);
        auto c = native_of(*ref, "set_all_effort_limit");
        native_or_raise(c->composite_set_all_effort_limit(amps));
        return Py_NewRef(Py_None);
    });
}

// The list follows the flat joint order, so entry 5 belongs to the joint that label_of calls
// "index_joint2".
PyObject* get_all_effort_limit(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<PyHand1> ref(self);
        auto c = native_of(*ref, "get_all_effort_limit");
        return float_list(native_or_raise(c->composite_get_all_effort_limit()));
    });
}

// Turns the parallel arrays of the native result into one record per joint; the position in the
// returned list is the joint index, as the record itself carries none.
PyObject* get_all_diagnostics(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<PyHand1> ref(self);
        auto c = native_of(*ref, "get_all_diagnostics");
        const auto d = native_or_raise(c->composite_get_all_diagnostics());
        std::vector<VedoZuviJointDiagnostics> out;
        // Voltage and temperature arrive as raw 32-bit words that hold a float's bits. bit_cast
        // keeps the bits: 0x41C00000 becomes 24.0, where a numeric conversion would give
        // 1103101952. The error code stays an integer.
        for (std::size_t i = 0; i < 20; ++i)
            out.push_back({std::bit_cast<float>(d.bus_voltage[i]), std::bit_cast<float>(d.temperature[i]), d.error_code[i]});
        return pyk::to_py(out);
    });
}

// Builds two lists and a tuple by hand, so each reference needs an owner on every path out,
// including the one where the second list cannot be made.
PyObject* get_soft_limits(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<PyHand1> ref(self);
        auto c = native_of(*ref, "get_soft_limits");
        const auto l = native_or_raise(c->composite_get_soft_limits());
        PyObject* upper = float_list(l.upper);
        PyObject* lower = nullptr;
        // At this point upper is owned only by this function; without the catch, an exception from
        // the second conversion would leak it.
        try {
            lower = float_list(l.lower);
        } catch (...) {
            Py_DECREF(upper);
            throw;
        }
        // PyTuple_Pack takes its own references to both lists, so the two held here are dropped
        // whether or not packing worked. The null check waits until after that, because raising
        // earlier would leak both lists.
        PyObject* t = PyTuple_Pack(2, upper, lower);
        Py_DECREF(upper);
        Py_DECREF(lower);
        return pyk::check(t);
    });
}

// Microseconds since the Unix epoch by the system clock, which can step backwards when the clock
// is adjusted; use it as a timestamp, not to measure intervals.
std::uint64_t wall_us() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before the epoch gives a negative count, which would turn into a huge number in
    // the unsigned result, so it is reported as 0.
    if (d.count() < 0) return 0;
    // Whole seconds and the remainder are scaled separately, and the part below a microsecond is
    // cut off: 1.5000019 s is 1 s plus 500001900 ns, giving 1000000 + 500001 = 1500001.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
    return static_cast<std::uint64_t>(secs.count()) * 1000000u + static_cast<std::uint64_t>(ns.count()) / 1000u;
}

// Reads the positions once and wraps them in the HandJointState message type. The timestamp is
// taken after the read has returned, so it marks the arrival of the data rather than the request.
PyObject* read_joint_state(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<PyHand1> ref(self);
        auto c = native_of(*ref, "read_joint_state");
        const auto p = native_or_raise(c->composite_read_joint_positions());
        s::HandJointState st;
        // A single read belongs to no stream, so seq is a constant 0 and cannot be used to order
        // snapshots.
        st.header.seq = 0;
        st.header.timestamp_us = wall_us();
        st.position.assign(p.begin(), p.end());
        return PyOf<s::HandJointState>::make(std::move(st));
    });
}

// Ignores self and contacts no device: the handles are just the indices 0 to 19, so this works
// whatever the connection state.
PyObject* joints(PyObject*, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        std::vector<VedoZuviJointHandle> out;
        for (std::uint8_t i = 0; i < 20; ++i) out.push_back({i});
        return pyk::to_py(out);
    });
}

PyObject* fingers(PyObject*, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        std::vector<VedoZuviFingerHandle> out;
        for (std::uint8_t f = 0; f < 5; ++f) out.push_back({f});
        return pyk::to_py(out);
    });
}

// Maps the finger to its four flat indices: finger 2 gives 2 * 4 + 0 to 2 * 4 + 3, that is 8 to
// 11. The cast is needed because the sum is an int, and braces refuse to narrow it to uint8_t.
PyObject* finger_joints(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<VedoZuviFingerHandle> ref(self);
        std::vector<VedoZuviJointHandle> out;
        for (std::uint8_t k = 0; k < 4; ++k) out.push_back({static_cast<std::uint8_t>(ref->finger * 4 + k)});
        return pyk::to_py(out);
    });
}

// Goes through the typed "handedness" path of the device instead of native_of, so it does not
// demand the native backend itself.
PyObject* handedness_name(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<PyHand1> ref(self);
        const auto v = value_or_raise(sdk::get_typed<std::uint8_t>(ref->device, "handedness"));
        return hand1_str_py(v == 0 ? "Right" : v == 1 ? "Left" : "Unknown");
    });
}


// The manager resolves the serial number and pairs the tactile module; the result is a VedoZuvi
// whatever the connected device's type.
PyObject* connect_sn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[2];
        pyk::bind_fast(pyk::Signature{"connect_sn", kConnectSnParams}, args, n, kw, a);
        auto sn = pyk::arg<std::string>(a[0], "sn");
        // An omitted optional argument leaves a null slot, so a[1] is tested before it is
        // converted.
        const auto name = a[1] ? pyk::arg<std::string>(a[1], "device_name") : std::string("kova_hand");
        // The manager has to be set up before sdk_manager_connect is called below. Both arguments
        // are C++ strings by now, so the callable handed to unlocked touches no Python object.
        manager_init();
        pyk::wait_for_left_work();
        return pyk::wrap(
            PyHand1{value_or_raise(
                pyk::unlocked([&] { return sdk::sdk_manager_connect(sdk::ConnectTarget::sn(std::move(sn)), name, std::nullopt); }))});
    });
}

PyObject* p_device(const PyHand1& h) { return pyk::wrap(PyDevice{h.device}); }
PyObject* p_serial(const PyHand1& h) { return hand1_str_py(h.device.handle->sn); }
// device_info may be empty, in which case Python sees None instead of a DeviceInfo with blank
// fields.
PyObject* p_info(const PyHand1& h) {
    const auto& i = h.device.handle->device_info;
    if (!i) return Py_NewRef(Py_None);
    return pyk::wrap(DeviceInfo{i->serial_number, i->firmware_version});
}
PyObject* p_connected(const PyHand1& h) {
    return Py_NewRef(client::device_is_connected(*h.device.handle) ? Py_True : Py_False);
}

PyObject* p_index(const VedoZuviJointHandle& j) { return pyk::check(PyLong_FromUnsignedLong(j.index)); }
PyObject* p_label(const VedoZuviJointHandle& j) { return hand1_str_py(label_of(j.index)); }
PyObject* p_finger_name(const VedoZuviFingerHandle& f) { return hand1_str_py(kFingers[f.finger]); }
PyObject* p_bus_voltage(const VedoZuviJointDiagnostics& d) { return pyk::check(PyFloat_FromDouble(d.bus_voltage)); }
PyObject* p_temperature(const VedoZuviJointDiagnostics& d) { return pyk::check(PyFloat_FromDouble(d.temperature)); }
// The unsigned conversion keeps a set top bit from reading as a negative number: 0x80000000
// becomes 2147483648.
PyObject* p_error_code(const VedoZuviJointDiagnostics& d) { return pyk::check(PyLong_FromUnsignedLong(d.error_code)); }

}  // namespace

// Appends to the definition and does not replace what it already holds. The flags of each entry
// must match the C signature of its function: METH_NOARGS functions take two arguments, while the
// METH_FASTCALL | METH_KEYWORDS ones take an argument array, a count and keyword names. The
// "name(...)\n--\n\n" start of a docstring is what CPython reads as the text signature.
void add_hand1_members(pyk::ClassDef<PyHand1>& c) {
    c.properties.push_back(pyk::computed<PyHand1, &p_device>(
        "device", "The underlying `KovaDevice` for direct get/set/subscribe access."));
    c.properties.push_back(pyk::computed<PyHand1, &p_serial>("serial_number", "Device serial number."));
    c.properties.push_back(pyk::computed<PyHand1, &p_info>("info", "Device info."));
    c.properties.push_back(pyk::computed<PyHand1, &p_connected>("is_connected", "Whether the device is connected."));
    auto& m = c.methods;
    m.push_back({"enable", &whole_hand<&VedoZuviComposite::composite_enable, &kEnable>, METH_NOARGS,
                 "enable($self)\n--\n\nEnable all 20 joint motors."});
    m.push_back({"disable", &whole_hand<&VedoZuviComposite::composite_disable, &kDisable>, METH_NOARGS,
                 "disable($self)\n--\n\nDisable all 20 joint motors."});
    m.push_back({"clear_all_faults", &whole_hand<&VedoZuviComposite::composite_clear_all_faults, &kClearAllFaults>,
                 METH_NOARGS, "clear_all_faults($self)\n--\n\nClear fault flags on all 20 joints."});
    m.push_back({"set_all_effort_limit", fast(&set_all_effort_limit), METH_FASTCALL | METH_KEYWORDS,
                 "set_all_effort_limit($self, amps)\n--\n\nSet effort limit (amps) for all 20 joints."});
    m.push_back({"get_all_effort_limit", &get_all_effort_limit, METH_NOARGS,
                 "get_all_effort_limit($self)\n--\n\nRead effort limit (amps) for all 20 joints as a length-20 "
                 "Python list."});
    m.push_back({"get_all_diagnostics", &get_all_diagnostics, METH_NOARGS,
                 "get_all_diagnostics($self)\n--\n\nRead per-joint diagnostics (bus_voltage, temperature, "
                 "error_code) for all 20 joints."});
    m.push_back({"get_soft_limits", &get_soft_limits, METH_NOARGS,
                 "get_soft_limits($self)\n--\n\nRead firmware-supplied soft limits (radians) for all 20 joints.\n\n"
                 "Returns a tuple (upper, lower) of two length-20 lists; the limits are read-only."});
    m.push_back({"read_joint_state", &read_joint_state, METH_NOARGS,
                 "read_joint_state($self)\n--\n\nForeground synchronous read of all 20 joint actual positions.\n\n"
                 "A point-in-time snapshot; use hand.joint_state().subscribe() for continuous streaming."});
    m.push_back({"joints", &joints, METH_NOARGS, "joints($self)\n--\n\nAll 20 joints as VedoZuviJointHandle list."});
    m.push_back({"fingers", &fingers, METH_NOARGS, "fingers($self)\n--\n\nAll 5 fingers as VedoZuviFingerHandle list."});
    // METH_STATIC makes this callable on the class without a hand; CPython then passes null for
    // self, which connect_sn leaves unnamed and unused.
    m.push_back({"connect_sn", fast(&connect_sn), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
                 "connect_sn(sn, device_name=\"kova_hand\")\n--\n\nConvenience: scan + connect by USB iSerial in one "
                 "call.\n\nThe connect goes the native path with the tactile module enabled, so a tactile glove of "
                 "matching handedness on the bus is paired automatically. `device_name` must be unique when several "
                 "hands are connected at once."});
    m.push_back({"handedness_name", &handedness_name, METH_NOARGS,
                 "handedness_name($self)\n--\n\nSemantic decode of the hand handedness SDO.\n\n0 = Right, 1 = Left; "
                 "returns \"Right\", \"Left\" or \"Unknown\"."});
    // The remaining groups append to the same definition from their own sources.
    add_realtime_members(c);
    add_joint_command_members(c);
    add_tactile_members(c);
}

}  // namespace kova::pymod

namespace kova::pyk {

using namespace kova::pymod;

KOVA_PY_CLASS_HOME(VedoZuviJointHandle)
template <>
void define<VedoZuviJointHandle>(ClassDef<VedoZuviJointHandle>& c) {
    c.properties = {computed<VedoZuviJointHandle, &p_index>("index", "Flat joint index in finger-major order, 0..19."),
                    computed<VedoZuviJointHandle, &p_label>(
                        "label", "Human-readable label `\"<finger>_joint<j>\"` where `j` is 1-indexed.\n\ne.g. "
                                 "index 5 -> \"index_joint2\".")};
    // The repr shows the label, not the number: index 19 prints as
    // VedoZuviJointHandle('pinky_joint4').
    c.repr = [](const VedoZuviJointHandle& j) { return "VedoZuviJointHandle('" + label_of(j.index) + "')"; };
}

KOVA_PY_CLASS_HOME(VedoZuviFingerHandle)
template <>
void define<VedoZuviFingerHandle>(ClassDef<VedoZuviFingerHandle>& c) {
    c.properties = {computed<VedoZuviFingerHandle, &p_finger_name>(
        "name", "Finger name: \"thumb\" / \"index\" / \"middle\" / \"ring\" / \"pinky\".")};
    c.methods = {{"joints", &finger_joints, METH_NOARGS,
                  "joints($self)\n--\n\nAll 4 joints of this finger as `VedoZuviJointHandle` list."}};
    c.repr = [](const VedoZuviFingerHandle& f) {
        return "VedoZuviFingerHandle('" + std::string(kFingers[f.finger]) + "')";
    };
}

KOVA_PY_CLASS_HOME(VedoZuviJointDiagnostics)
template <>
void define<VedoZuviJointDiagnostics>(ClassDef<VedoZuviJointDiagnostics>& c) {
    c.properties = {
        computed<VedoZuviJointDiagnostics, &p_bus_voltage>("bus_voltage", "CAN bus voltage at this joint (volts)."),
        computed<VedoZuviJointDiagnostics, &p_temperature>("temperature", "Joint controller temperature (\u00b0C)."),
        computed<VedoZuviJointDiagnostics, &p_error_code>("error_code", "Firmware error code bitfield. 0 = no fault."),
    };
    // The error code is padded to eight hex digits so that bit positions line up between joints:
    // 24 V, 36.5 degrees and code 5 print as 24.00V, 36.5°C and 0x00000005.
    c.repr = [](const VedoZuviJointDiagnostics& d) {
        return client::format("VedoZuviJointDiagnostics(bus_voltage={:.2f}V, temperature={:.1f}\u00b0C, error_code=0x{:08X})",
                              d.bus_voltage, d.temperature, d.error_code);
    };
}

}  // namespace kova::pyk
