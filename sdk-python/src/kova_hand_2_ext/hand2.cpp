/*
 * Builds the Python side of a hand with five fingers of four joints: masked motor actions, joint
 * and finger handles, per-joint and whole-hand resources, a joint command publisher and a table of
 * error codes. add_hand2_members puts the entry points on PyHand2; the handles and resources they
 * return carry the SDK device or joint table and read or write values when their own methods are
 * called. A joint's flat index is finger * 4 + k. Whole-hand getters and setters first ask
 * declared_f32_list which form the hand uses. SDK failures become Python exceptions through
 * raise_hand2. For streaming, publish() comes first, then send(), and close() ends it, all on one
 * shared State.
 */
#include "kova_hand_2_ext/hand2.hpp"

#include <array>
#include <cmath>
#include <vector>

#include "device/device.hpp"
#include "device/schema_table.hpp"
#include "kit/convert.hpp"
#include "kova/client/log.hpp"
#include "kova/py/values.hpp"
#include "module/errors.hpp"
#include "publisher/publisher.hpp"

namespace kova::pymod {

namespace {

// The position is the finger number, so the order matters: joint 9 gives 9 / 4 = 2, which is
// middle. The same names begin the joint paths that hand2_names_device_path matches.
constexpr std::array<std::string_view, 5> kFingers{"thumb", "index", "middle", "ring", "pinky"};
using pyk::kFast;

using pyk::fast;

// The firmware's catalogue of joint error codes, ascending by code.
constexpr Hand2ErrorInfo kCatalogue[] = {
    {0x0001, "TestWarning", "Test warning injected by the SDK", "Injected by the SDK for testing",
     "Clears by itself"},
    {0x0002, "TemperatureApproaching", "Temperature near its threshold",
     "Chip temperature above 90% of the limit", "Reduce the load and let the joint cool"},
    {0x0003, "Enc1ErrorRate", "Encoder 1 error rate elevated", "Occasional encoder 1 read errors (CRC or bit errors)",
     "Clears by itself; check the encoder 1 wiring if it persists"},
    {0x0004, "Enc2ErrorRate", "Encoder 2 error rate elevated", "Occasional encoder 2 read errors (CRC or bit errors)",
     "Clears by itself; check the encoder 2 wiring if it persists"},
    {0x0005, "CommCrcRateHigh", "Communication CRC error rate high", "Noise or a poor connection on the joint bus",
     "Clears by itself; check the bus cabling and termination"},
    {0x0006, "BusFrameLossHigh", "Bus frame loss high", "Frames lost on the RS485 bus",
     "Clears by itself; reduce the bus load or check the cabling"},
    {0x0007, "Stall", "Stall detected", "Motor at low speed with high current for a sustained time",
     "Normal when pushing against an obstacle; clears once the load is removed"},
    {0x0008, "Enc1NotCalibrated", "Encoder 1 not calibrated", "Encoder 1 calibration has not been done",
     "Clears after encoder 1 calibration"},
    {0x0009, "BootConfigUsingDefaults", "The factory default configuration is in use",
     "At start-up the user, factory and production configurations in flash all failed to load (checksum failure, "
     "damaged flash, or a first flashing), so the build-time defaults are in use",
     "Clears after a valid configuration is flashed or written"},
    {0x0010, "Enc1CalibFailed", "Encoder 1 calibration failed", "The last encoder 1 calibration did not pass",
     "Clears after a successful encoder 1 calibration"},
    {0x0011, "Enc2CalibFailed", "Encoder 2 calibration failed", "The last encoder 2 calibration did not pass",
     "Clears after a successful encoder 2 calibration"},
    {0x0012, "Enc2NotCalibrated", "Encoder 2 not calibrated",
     "Zero and direction calibration of encoder 2 not done; joint position feedback falls back to encoder 1 and may "
     "carry an assembly offset from the theoretical zero",
     "Clears after encoder 2 calibration"},
    {0x0101, "TestWarningManual", "Test warning (manual clear) injected by the SDK", "Injected by the SDK for testing",
     "Send the clear-fault command"},
    {0x1001, "TestDeferredAuto", "Test deferred stop injected by the SDK", "Injected by the SDK for testing",
     "Clears by itself"},
    {0x1002, "CommTimeout", "Communication timeout", "No command received from the host within the timeout",
     "Clears when communication resumes; check the host link"},
    {0x1003, "OverTemperature", "Over-temperature", "Chip temperature above the limit",
     "Clears once the joint has cooled; reduce the load"},
    {0x1101, "TestDeferredManual", "Test deferred stop (manual clear) injected by the SDK",
     "Injected by the SDK for testing", "Send the clear-fault command"},
    {0x1102, "PreChargeTimeout", "Pre-charge timeout", "The bus capacitors did not charge in time",
     "Check the power supply, then send the clear-fault command"},
    {0x1103, "BusRecoveryFailed", "Bus recovery failed", "The joint bus could not be recovered after an error",
     "Check the bus cabling, then send the clear-fault command"},
    {0x2001, "TestImmediateAuto", "Test immediate stop injected by the SDK", "Injected by the SDK for testing",
     "Clears by itself"},
    {0x2002, "Undervoltage", "Undervoltage", "Supply voltage below the limit",
     "Clears when the supply voltage recovers; check the power supply"},
    {0x2003, "Overvoltage", "Overvoltage", "Supply voltage above the limit (for example regenerative braking)",
     "Clears when the supply voltage recovers; check the power supply"},
    {0x2101, "TestImmediateManual", "Test immediate stop (manual clear) injected by the SDK",
     "Injected by the SDK for testing", "Send the clear-fault command"},
    {0x2102, "Overcurrent", "Over-current", "Phase current above the hardware or software limit",
     "Check the motor and load, then send the clear-fault command"},
    {0x2103, "GateDriverFault", "Gate driver fault", "The gate driver reported a fault",
     "Check the power stage, then send the clear-fault command"},
    {0x2104, "AdcSensorFailure", "ADC sensor failure", "Current or voltage sensing out of its plausible range",
     "Send the clear-fault command; if it recurs, return for repair"},
    {0x2105, "EnableRejectedNoCalib", "Enable rejected, calibration incomplete",
     "Encoder calibration had not passed when enabling was requested",
     "Complete encoder calibration, or clear the fault manually and retry"},
    {0x2106, "Enc1CommStuck", "Encoder 1 communication stuck", "Encoder 1 stopped answering",
     "Check the encoder 1 wiring, then send the clear-fault command"},
    {0x2107, "Enc2CommStuck", "Encoder 2 communication stuck", "Encoder 2 stopped answering",
     "Check the encoder 2 wiring, then send the clear-fault command"},
    {0x2108, "Enc1CrcPersistent", "Encoder 1 CRC errors persistent", "Encoder 1 reads keep failing their CRC",
     "Check the encoder 1 wiring, then send the clear-fault command"},
    {0x2109, "Enc1BitPersistent", "Encoder 1 bit errors persistent", "Encoder 1 keeps reporting error bits",
     "Check encoder 1 and its magnet, then send the clear-fault command"},
    {0x2110, "Enc2CrcPersistent", "Encoder 2 CRC errors persistent", "Encoder 2 reads keep failing their CRC",
     "Check the encoder 2 wiring, then send the clear-fault command"},
    {0x2111, "Enc2BitPersistent", "Encoder 2 bit errors persistent", "Encoder 2 keeps reporting error bits",
     "Check encoder 2 and its magnet, then send the clear-fault command"},
    {0x2112, "FlashEccDoubleError", "Double-bit flash ECC error, persistent data damaged",
     "A flash write or erase interrupted by power loss, or a hardware bit flip",
     "Clear, then let the host rewrite the calibration, configuration or firmware; if it persists, return for "
     "repair"},
    {0x2113, "UnknownFaultTransition",
     "Fault or severe-fault state entered without any active error code (a protective fallback)",
     "The motor entered a fault state with no specific active code recorded, usually from the protective fallback "
     "on an abnormal state transition",
     "Clear and continue; if it recurs, contact support"},
    {0x2114, "MotorPhaseOpen", "Motor phase open: PWM powered but no current in the loop",
     "Loose or broken power lead or connector, or a failed power stage: current stays near 0 while the motor is "
     "driven",
     "Power off, check the phase connectors and wiring continuity, replace the motor or driver board if needed, then "
     "clear and retry"},
    {0x3201, "TestFatal", "Test fatal error injected by the SDK", "Injected by the SDK for testing",
     "Hardware reset required"},
    {0x3202, "MultipleOvercurrent", "Repeated over-current", "Over-current counted 3 or more times",
     "Hardware reset, check the motor and load"},
    {0x3203, "HardwareDamage", "Hardware damage detected", "A self-test found damaged hardware",
     "Hardware reset; if it persists, return for repair"},
    {0x3204, "InitFailed", "Initialisation failed", "The joint failed to initialise at start-up",
     "Hardware reset; if it persists, contact support"},
    {0x3205, "SelfCheckFail", "Self-check failed", "The start-up self-check did not pass",
     "Hardware reset; if it persists, contact support"},
    {0x3206, "CalibPhaseSeqMismatch", "Calibration phase sequence differs from the current one",
     "The phase sequence recorded at encoder calibration differs from the configured one (typically after an "
     "upgrade or configuration change without recalibration); the calibration data were discarded at start-up",
     "Redo the whole-hand configuration and the encoder (encoder 1 and encoder 2) calibration, then reset"},
    {0x3207, "InitGateDriverFault", "Gate driver fault at initialisation",
     "The gate driver reported a fault during start-up", "Hardware reset; check the power stage"},
    {0x3208, "InitCurrentCalibFailed", "Current sensor calibration failed at initialisation",
     "The current offset calibration at start-up did not pass", "Hardware reset with the motor at rest"},
    {0x3209, "InitCurrentSampleTimeout", "Current sampling timeout at initialisation",
     "Current samples did not arrive during start-up", "Hardware reset; if it persists, return for repair"},
};

// Throws on failure, so in a row of calls the first error stops the rest.
void or_raise(std::expected<void, sdk::Hand2Error> r) {
    if (!r) raise_hand2(r.error());
}

// An index past the hand raises before any traffic.
sdk::Hand2Joint joint_entry(const sdk::Hand2Joints& joints, std::size_t index) {
    auto entry = sdk::hand2_joint_entry(joints, index);
    if (!entry) raise_hand2(entry.error());
    return std::move(*entry);
}

// The hand's getters all read through here, so they share StoreFallback::Never and report every
// SDK failure as a Hand2Error.
template <class T>
T read_or_raise(const sdk::Device& d, std::string_view path) {
    auto r = sdk::get_typed<T>(d, path, sdk::StoreFallback::Never);
    if (!r) raise_hand2(sdk::Hand2Error::sdk(std::move(r.error())));
    return std::move(*r);
}

// T decides the form that is written, so the caller must already have picked it to match what the
// hand declares, as mit_set and effort_set do with declared_f32_list.
template <class T>
void write_or_raise(const sdk::Device& d, std::string_view path, T value) {
    auto r = sdk::set_typed<T>(d, path, std::move(value), sdk::StoreFallback::Never);
    if (!r) raise_hand2(sdk::Hand2Error::sdk(std::move(r.error())));
}

// Passes the length because a string_view need not end in a null. Returns a new reference; a
// failed conversion raises through check.
PyObject* str_py(std::string_view s) {
    return pyk::check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Index 6 gives 6 / 4 = 1 and 6 % 4 + 1 = 3, so "index_S3". The range test comes first because
// joint() hands out handles for any index; 20 becomes "joint20" where kFingers[5] would be read
// past its end.
std::string joint_label(std::uint64_t index) {
    if (index >= sdk::kHand2JointCount) return client::format("joint{}", index);
    return client::format("{}_S{}", kFingers[index / 4], index % 4 + 1);
}

// ---- mask actions ----------------------------------------------------------------------------

using JointAction = std::expected<void, sdk::Hand2Error> (*)(const sdk::Hand2Joint&);

// Pairs the two ways to run one action: device_action is a single call for the whole hand,
// joint_action is called for one joint at a time. mask_action takes the struct by reference as a
// template argument, so each instance must be a constant with static storage.
struct MaskAction {
    const char* method;  // the Python name argument errors carry
    const char* device_action;
    JointAction joint_action;
};

// The false makes the argument optional, which is why mask_arg starts its slot at nullptr and
// tests it after binding.
constexpr pyk::Param kJointsParam[] = {{"joints", false}};

// nullopt means that no mask was given, either by leaving the argument out or by passing None, and
// selects the whole hand. An empty list is not the same: it is a mask of size 0, which the count
// check in mask_action refuses.
std::optional<std::vector<std::int64_t>> mask_arg(PyObject* const* args, Py_ssize_t n, PyObject* kw,
                                                  const char* fname) {
    PyObject* a[1] = {nullptr};
    pyk::bind_fast(pyk::Signature{fname, kJointsParam}, args, n, kw, a);
    if (!a[0] || a[0] == Py_None) return std::nullopt;
    // The callback reports a list longer than 20. A shorter one comes back as it is and is refused
    // in mask_action with the same text.
    return pyk::bounded_list_arg<std::int64_t>(a[0], "joints", sdk::kHand2JointCount, [](const std::string& n) {
        raise_hand2(sdk::Hand2Error::invalid_parameter(client::format("action mask expects 20 joints (flat-20), got {}", n)));
    });
}

// Reads and converts the mask before the hand is borrowed. Without a mask it runs one device
// action; with one it calls the joint action for each selected joint in index order. That loop is
// not atomic: if joint 7 fails, the selected joints below 7 have already acted and those above it
// are not reached.
template <const MaskAction& A>
PyObject* mask_action(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        auto mask = mask_arg(args, n, kw, A.method);
        pyk::SharedRef<PyHand2> ref(self);
        const sdk::Hand2Joints table = sdk::hand2_joints_new(ref->device);
        if (!mask) {
            or_raise(sdk::run_device_action(table.device, A.device_action));
            return Py_NewRef(Py_None);
        }
        // Checked before the loop, so a mask of 19 entries acts on no joint at all and not on the
        // first 19.
        if (mask->size() != sdk::kHand2JointCount)
            raise_hand2(sdk::Hand2Error::invalid_parameter(
                client::format("action mask expects 20 joints (flat-20), got {}", mask->size())));
        for (std::size_t i = 0; i < sdk::kHand2JointCount; ++i) {
            // Any entry other than 0 selects the joint, so 2 or -1 counts like 1. Entries of 0
            // cause no lookup and no call.
            if ((*mask)[i] != 0) or_raise(A.joint_action(joint_entry(table, i)));
        }
        return Py_NewRef(Py_None);
    });
}

// The joint functions here are the same ones the JointHandle methods are built from, so a mask
// with only entry 0 set does what enable() on joint 0 does.
constexpr MaskAction kEnable{"enable", "motor_enable", &sdk::joint_motor_enable};
constexpr MaskAction kDisable{"disable", "motor_disable", &sdk::joint_motor_disable};
constexpr MaskAction kClearFault{"clear_fault", "clear_fault", &sdk::joint_clear_fault};
constexpr MaskAction kSetOrigin{"set_origin", "set_origin", &sdk::joint_set_origin};
constexpr MaskAction kClearOrigin{"clear_origin", "clear_origin", &sdk::joint_clear_origin};

// The device-level resources of the hand-written members (the whole-hand settings are in the
// resource table).
constexpr std::string_view kMemberDevicePaths[] = {
    kEnable.device_action, kDisable.device_action, kClearFault.device_action, kSetOrigin.device_action,
    kClearOrigin.device_action, "emergency_stop", "handedness", "joint_command"};

// Takes no argument, so a partial stop cannot be asked for. It is one device action and not a loop
// over joints, which could fail halfway.
PyObject* emergency_stop(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<PyHand2> ref(self);
        or_raise(sdk::run_device_action(ref->device, "emergency_stop"));
        return Py_NewRef(Py_None);
    });
}

// ---- static methods ----------------------------------------------------------------------------

constexpr pyk::Param kCodeParam[] = {{"code"}};
constexpr pyk::Param kBusNodeParams[] = {{"bus_id"}, {"node_id"}};
constexpr pyk::Param kJointIndexParam[] = {{"joint_index"}};

// Needs no device: the texts come from kCatalogue, while severity and clear policy are worked out
// from the digits of the code. For 0x2102 the name is "Overcurrent", the severity digit 2 gives
// "ImmediateStop" and the next digit 1 gives "ManualClear".
PyObject* describe_error(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"describe_error", kCodeParam}, args, n, kw, a);
        const auto code = pyk::arg<std::uint16_t>(a[0], "code");
        const auto info = hand2_error_info(code);
        // A code outside the table gives None and not an exception, even where its digits would
        // decode to a severity.
        if (!info) return Py_NewRef(Py_None);
        PyObject* d = pyk::check(PyDict_New());
        try {
            pyk::dict_put(d, "code", PyLong_FromUnsignedLong(info->code));
            pyk::dict_put(d, "name", str_py(info->name));
            pyk::dict_put(d, "severity", str_py(hand2_error_severity(code)));
            pyk::dict_put(d, "clear_policy", str_py(hand2_error_clear_policy(code)));
            // Derived from the name alone, so a catalogue entry whose name starts with "Test" is
            // reported as a test code.
            pyk::dict_put(d, "is_test", PyBool_FromLong(info->name.starts_with("Test")));
            pyk::dict_put(d, "desc", str_py(info->desc));
            pyk::dict_put(d, "cause", str_py(info->cause));
            pyk::dict_put(d, "resolution", str_py(info->resolution));
        } catch (...) {
            // d is a plain owned pointer, so it must be released here when building a value or
            // storing it throws; otherwise the half-filled dict would leak.
            Py_DECREF(d);
            throw;
        }
        return d;
    });
}

// The stride is 5 here, not the 4 of the flat joint index, so the two numberings must not be
// mixed. Bus 2 with node 3 gives 2 * 5 + 3 - 1 = 12, while flat index 12 is ring_S1.
PyObject* joint_id_from_bus_node(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[2];
        pyk::bind_fast(pyk::Signature{"joint_id_from_bus_node", kBusNodeParams}, args, n, kw, a);
        const auto bus = pyk::arg<std::uint8_t>(a[0], "bus_id");
        const auto node = pyk::arg<std::uint8_t>(a[1], "node_id");
        // Node 0 would run into the previous bus: bus 1 with node 0 gives 4, which is also the id
        // of bus 0 with node 5.
        if (node == 0) pyk::raise(PyExc_ValueError, "node_id is 1-based; 0 is not a valid node");
        // With buses 0 to 4 and nodes 1 to 5 the result runs from 0 to 24, well inside the 8 bits
        // of the cast.
        return pyk::check(PyLong_FromUnsignedLong(static_cast<std::uint8_t>(bus * 5 + node - 1)));
    });
}

// ---- handles -----------------------------------------------------------------------------------

PyObject* joints(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<PyHand2> ref(self);
        // One joint table is made and copied into all 20 handles, so each handle can outlive the
        // list and this call.
        const sdk::Hand2Joints table = sdk::hand2_joints_new(ref->device);
        std::vector<JointHandle> out;
        for (std::size_t i = 0; i < sdk::kHand2JointCount; ++i) out.push_back({table, i});
        return pyk::to_py(out);
    });
}

PyObject* joint(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"joint", kJointIndexParam}, args, n, kw, a);
        // The index is not compared with 20 here. A handle past the hand can be made and printed;
        // its actions raise from joint_entry when they are called.
        const auto index = pyk::arg<std::uint64_t>(a[0], "joint_index");
        pyk::SharedRef<PyHand2> ref(self);
        return pyk::wrap(JointHandle{sdk::hand2_joints_new(ref->device), index});
    });
}

PyObject* fingers(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<PyHand2> ref(self);
        const sdk::Hand2Joints table = sdk::hand2_joints_new(ref->device);
        std::vector<FingerHandle> out;
        // f must stay below 5, because the repr of FingerHandle uses it to index kFingers without
        // a range test.
        for (std::uint8_t f = 0; f < 5; ++f) out.push_back({table, f});
        return pyk::to_py(out);
    });
}

// Makes a new PyDevice from the hand's device on each read of the property.
PyObject* p_device(const PyHand2& h) { return pyk::wrap(PyDevice{h.device}); }

// The action is a template argument because a method table entry is a plain function pointer with
// no place for data. joint_entry runs before F, so an index past the hand raises without the
// action being called.
template <JointAction F>
PyObject* joint_action(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<JointHandle> ref(self);
        or_raise(F(joint_entry(ref->joints, ref->index)));
        return Py_NewRef(Py_None);
    });
}

PyObject* p_label(const JointHandle& h) { return str_py(joint_label(h.index)); }
PyObject* p_index(const JointHandle& h) { return pyk::check(PyLong_FromUnsignedLongLong(h.index)); }

// K runs from 0 to 3 and matches slave ids S1 to S4. Finger 3 with K = 2 gives 3 * 4 + 2 = 14,
// labelled "ring_S3". The finger is widened first so that the sum has the type of the joint index.
template <int K>
PyObject* finger_joint(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<FingerHandle> ref(self);
        return pyk::wrap(JointHandle{ref->joints, static_cast<std::uint64_t>(ref->finger) * 4 + K});
    });
}

// Follows the same index rule as finger_joint, so entry k of the list is the joint that j0 to j3
// return for K = k.
PyObject* finger_joints(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<FingerHandle> ref(self);
        std::vector<JointHandle> out;
        for (std::uint64_t k = 0; k < 4; ++k) out.push_back({ref->joints, static_cast<std::uint64_t>(ref->finger) * 4 + k});
        return pyk::to_py(out);
    });
}

// The whole-hand values as the hand declares them: its own message or, on some firmware, a list
// of f32 (the MIT parameters as (kp, kd), the joint commands as (position, velocity, effort) of
// one joint after the other).
bool declared_f32_list(const sdk::Device& d, std::string_view path) {
    // A path that does not resolve gives false. The caller then tries the hand's own message type,
    // and the error of that read or write is what the user sees.
    const auto r = resolve_resource(d, path);
    return r && r->schema_id == client::schema_id_of<std::vector<float>>();
}

// ---- joint command stream ------------------------------------------------------------------

using Frame = core::schemas::JointCommandFrame;

// Carries a transport error through the SDK's mapping into a Hand2Error, so a failing publisher
// raises the same exception types as the other members of the hand.
[[noreturn]] void raise_client_as_sdk(client::ClientError e) {
    raise_hand2(sdk::Hand2Error::sdk(sdk::device_detail::map_client_error(std::move(e), "")));
}

PyObject* joint_command(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<PyHand2> ref(self);
        return pyk::wrap(Hand2JointCommandResource{ref->device});
    });
}

// Opens the stream in the form the hand declares for joint_command and wraps it in a publisher
// object. The form is settled once, here; send() encodes for whichever stream type it finds.
PyObject* jc_publish(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<Hand2JointCommandResource> ref(self);
        const sdk::Hand2Joints table = sdk::hand2_joints_new(ref->device);
        // Shared ownership: the Python object holds one reference, and each running send or close
        // holds another through jc_state.
        auto st = std::make_shared<Hand2JointCommandPublisher::State>();
        // T appears only as a template parameter, with no function argument to deduce it from,
        // which is why the calls below spell out operator(). On success the variant leaves its
        // empty state and holds a publisher of T.
        auto open = [&]<class T>() {
            auto p = sdk::publish_typed<T>(table.device, "joint_command");
            if (!p) raise_hand2(sdk::Hand2Error::sdk(std::move(p.error())));
            st->stream.template emplace<client::TypedPublisher<T>>(std::move(*p));
        };
        if (declared_f32_list(table.device, "joint_command")) open.template operator()<std::vector<float>>();
        else open.template operator()<Frame>();
        // Taken once at publish; every send of this publisher then uses it.
        st->timeout = request_timeout(table.device);
        // Kept for jc_send, which passes it to send_failure when a publish goes wrong.
        st->device = table.device.handle;
        return pyk::wrap(Hand2JointCommandPublisher{std::move(st)});
    });
}

// Copies the shared pointer and lets go of the Python object on return, so a blocking send does
// not keep it borrowed. The copy keeps the State alive for as long as the caller needs it.
std::shared_ptr<Hand2JointCommandPublisher::State> jc_state(PyObject* self) {
    pyk::SharedRef<Hand2JointCommandPublisher> ref(self);
    return ref->state;
}

constexpr pyk::Param kJointsListParam[] = {{"joints"}};

// Turns a Python sequence into owned JointCommand values. More than 20 items raise here; fewer
// come back as they are, and jc_send refuses them.
std::vector<core::schemas::JointCommand> joint_commands(PyObject* o) {
    using core::schemas::JointCommand;
    // A str also passes PySequence_Check, so it is ruled out by name; without that, its characters
    // would be taken for items.
    if (PyUnicode_Check(o) || !PySequence_Check(o))
        pyk::raise(PyExc_TypeError, client::format("argument 'joints': '{}' object is not a list of JointCommand",
                                                   Py_TYPE(o)->tp_name));
    std::vector<JointCommand> out;
    // Sized by the fixed joint count and not by the length the caller's sequence claims.
    out.reserve(sdk::kHand2JointCount);
    pyk::bounded_items(
        o, sdk::kHand2JointCount,
        [](const std::string& n) { pyk::raise(PyExc_ValueError, client::format("joints must be 20 elements, got {}", n)); },
        [&](PyObject* item) {
            // Nothing is converted: a tuple of three numbers is refused, because only JointCommand
            // objects are taken.
            if (!pyk::is_instance<JointCommand>(item))
                pyk::raise(PyExc_TypeError, client::format("argument 'joints': '{}' object cannot be cast as 'JointCommand'",
                                                           Py_TYPE(item)->tp_name));
            out.push_back(pyk::copy_of<JointCommand>(item));
        });
    return out;
}

// Works in two parts. The argument is converted and counted first, without the lock; then, under
// it, the frame is checked, numbered, encoded and sent. Each step throws on failure, so nothing
// goes out unless all the steps before it passed.
PyObject* jc_send(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"send", kJointsListParam}, args, n, kw, a);
        // Done before st->mu is taken, because walking a Python sequence can run Python code,
        // which should not happen while the publisher is locked.
        const auto joints = joint_commands(a[0]);
        if (joints.size() != sdk::kHand2JointCount)
            pyk::raise(PyExc_ValueError, client::format("joints must be 20 elements, got {}", joints.size()));
        auto st = jc_state(self);
        std::lock_guard l(st->mu);
        // Alternative 0 is the empty state that jc_close leaves behind. The test has to be made
        // under the lock, or a close on another thread could come between it and the send.
        if (st->stream.index() == 0) pyk::raise(PyExc_RuntimeError, "publisher already closed");
        Frame frame;
        for (std::size_t k = 0; k < joints.size(); ++k) frame.joints[k] = joints[k];
        // Comes before the sequence number is taken, so a refused command does not use one up.
        or_raise(sdk::check_command(frame));
        // A number taken stays taken when the send fails: the device sees a gap, never a repeat.
        frame.seq = st->seq.fetch_add(1, std::memory_order_relaxed);
        std::visit(
            [&]<class P>(const P& stream) {
                // The empty alternative has nothing to encode. It cannot occur here, since the
                // closed test above ran under the same lock, but std::visit needs the lambda to
                // compile for it.
                if constexpr (!std::is_same_v<P, std::monostate>) {
                    auto bytes = [&] {
                        // The stream's type selects the form: the frame itself for a Frame
                        // publisher, or its flat list of floats for the other one. It must be if
                        // constexpr, since the two encode() calls take different argument types.
                        if constexpr (std::is_same_v<P, client::TypedPublisher<Frame>>) return stream.encode(frame);
                        else return stream.encode(sdk::flat_form(frame));
                    }();
                    if (!bytes) raise_client_as_sdk(std::move(bytes.error()));
                    // Runs with st->mu held, so sends of one publisher go out one at a time and in
                    // the order of their numbers, and a close waits for the send in progress.
                    auto r = publish_blocking(stream, std::move(*bytes), st->timeout);
                    // A failed publish passes through send_failure with the device handle before
                    // it is mapped; an encoding error has nothing to do with the device and is
                    // mapped directly.
                    if (!r) raise_client_as_sdk(send_failure(st->device, std::move(r.error())));
                }
            },
            st->stream);
        return Py_NewRef(Py_None);
    });
}

// Closing twice is harmless to the caller: the second call finds the empty alternative, does
// nothing and returns None.
PyObject* jc_close(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        auto st = jc_state(self);
        std::lock_guard l(st->mu);
        std::visit(
            [](auto& stream) {
                // std::monostate has no close(), so the call may be compiled only for real
                // publishers.
                if constexpr (!std::is_same_v<std::decay_t<decltype(stream)>, std::monostate>)
                    (void)stream.close();  // the stream is given up either way
            },
            st->stream);
        // Destroys the publisher and marks the State as closed; the index test in jc_send depends
        // on this assignment.
        st->stream = std::monostate{};
        return Py_NewRef(Py_None);
    });
}

// ---- per-joint resources ---------------------------------------------------------------------

template <class R>
PyObject* joint_resource(PyObject* self, PyObject*) {
    // The joint index is passed on without a check. An index past the hand raises at the first
    // get() or set() of the resource, when joint_leaf looks the joint up.
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<JointHandle> ref(self);
        return pyk::wrap(R{ref->joints, ref->index});
    });
}

// The joint's path "<prefix>/<leaf>".
struct JointLeaf {
    // Held by value, so a JointLeaf stays usable after joint_leaf has let go of the Python object.
    sdk::Device device;
    std::string path;
};

// Looks the joint up and builds its path while the resource is borrowed, then releases it, so the
// blocking read or write that follows runs without the borrow. An index past the hand raises here,
// before there is a path.
template <class R>
JointLeaf joint_leaf(PyObject* self, std::string_view leaf) {
    pyk::SharedRef<R> ref(self);
    const auto entry = joint_entry(ref->joints, ref->index);
    return {entry.device, sdk::child_path(entry, leaf)};
}

template <class T>
T joint_read(const JointLeaf& at) {
    return read_or_raise<T>(at.device, at.path);
}

// Returns the bare number, which can be handed to describe_error. The catalogue has no entry for
// 0, so describe_error gives None for it.
PyObject* error_code_get(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        const auto v = joint_read<std::uint16_t>(joint_leaf<JointErrorCodeResource>(self, "error_code"));
        return pyk::check(PyLong_FromUnsignedLong(v));
    });
}

PyObject* status_word_get(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        // The raw 32-bit word is not returned; callers get the object that unpack_status_word
        // makes of it.
        const auto v = joint_read<std::uint32_t>(joint_leaf<JointStatusWordResource>(self, "status_word"));
        return pyk::wrap(pyv::unpack_status_word(v));
    });
}

// For an answer from the device that has the wrong length, hence RuntimeError and not the
// ValueError used for a wrong argument. n is generic so that it can be a plain size or a ready
// text such as "38 values", which mit_get passes.
[[noreturn]] void raise_entry_count(std::string_view path, std::string_view want, const auto& n) {
    pyk::raise(PyExc_RuntimeError,
               client::format("sdk error: Deserialization error: GET {}: expected {}, got {}", path, want, n));
}

// A joint's limit is an f32 or, on some firmware, another number type (an f64, an i16) or a list of
// one (of f32, of integers, the hand's own record): the member reads it as the hand declares it.
PyObject* joint_effort_get(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        const auto at = joint_leaf<JointEffortLimitResource>(self, "effort_limit");
        // Reduces a list to the joint's single value. An empty list or one of two entries raises
        // with the path and the size, so front() is not reached on an empty list.
        const auto one = [&](const auto& entries) {
            if (entries.size() != 1) raise_entry_count(at.path, "1 entry", entries.size());
            return static_cast<double>(entries.front());
        };
        // Stays empty when the path does not resolve or its declared type is none of the kinds
        // handled below; the f32 read after the block covers both cases.
        std::optional<double> v;
        if (const auto r = resolve_resource(at.device, at.path)) {
            // Calls the lambda with T set to the declared type. A number is read directly, while a
            // number list and an EffortLimitVec go through one(). No scaling is applied: an i16 of
            // 12 comes back as 12.0.
            visit_write_schema(r->schema_id, [&]<class T>(const char*) {
                if constexpr (sdk::detail::is_number_v<T>) v = static_cast<double>(joint_read<T>(at));
                else if constexpr (sdk::detail::is_number_list<T>::value) v = one(joint_read<T>(at));
                else if constexpr (std::is_same_v<T, core::schemas::EffortLimitVec>) v = one(joint_read<T>(at).joints);
            });
        }
        if (!v) v = joint_read<float>(at);  // whatever the device says about the path
        return pyk::check(PyFloat_FromDouble(*v));
    });
}

constexpr pyk::Param kLimitParam[] = {{"limit"}};

// Written as the generic SET writes the joint's resource: the same conversion, checks and bytes.
PyObject* joint_effort_set(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"set", kLimitParam}, args, n, kw, a);
        {
            // the value is read before the joint is looked up: where there is no joint (and so no
            // declared type), one that is no number is refused as the joint's f32 would refuse it
            pyk::SharedRef<JointEffortLimitResource> ref(self);
            // The lookup serves only as a test here, and its result is dropped. For a joint that
            // exists the block does nothing. For one that does not, a value that cannot be an f32
            // raises for the argument "limit"; a value that can passes on, and joint_leaf then
            // raises for the missing joint.
            if (!sdk::hand2_joint_entry(ref->joints, ref->index)) {
                try {
                    (void)resource_value_of<float>(a[0]);
                } catch (const pyk::PyErr&) {
                    pyk::rethrow_for_argument("limit");
                }
            }
        }
        const auto at = joint_leaf<JointEffortLimitResource>(self, "effort_limit");
        // Gets the Python object itself, not a float, because the type to convert to depends on
        // what the device declares at this path.
        write_hand_member(at.device, at.path, a[0], "limit");
        return Py_NewRef(Py_None);
    });
}

// ---- device-level resources --------------------------------------------------------------------

// The 20 per-joint entries of a batch GET as a list; an offline joint (NaN) becomes None.
template <class E, class Offline, class Wrap>
PyObject* joint_list(std::string_view path, const std::vector<E>& entries, Offline offline, Wrap wrap) {
    // Has to come before the loop, which reads exactly 20 entries whatever the size of the vector.
    if (entries.size() != sdk::kHand2JointCount) raise_entry_count(path, "20 entries", entries.size());
    // A new list has empty slots, and PyRef owns it: if wrap throws at entry 5, the list and the
    // five items already stored are released together.
    PyRef out = PyRef::steal(pyk::check(PyList_New(sdk::kHand2JointCount)));
    for (std::size_t i = 0; i < sdk::kHand2JointCount; ++i) {
        // None marks an offline joint and keeps its place, so the position in the list is still
        // the joint index. wrap may return null on failure, which check turns into an exception.
        PyObject* item = offline(entries[i]) ? Py_NewRef(Py_None) : pyk::check(wrap(entries[i]));
        // Takes over the reference to item and does not release what the slot held before, which
        // is right only because each slot of this new list is filled once.
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item);
    }
    return out.release();
}

// Copies the device out and ends the borrow, so callers do their blocking reads and writes without
// holding the Python object.
template <class R>
sdk::Device device_of(PyObject* self) {
    pyk::SharedRef<R> ref(self);
    return ref->device;
}

// Gives the resource the device held by the joint table, as jc_publish does. It reads no value;
// that happens in the resource's own get().
template <class R>
PyObject* factory(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<PyHand2> ref(self);
        return pyk::wrap(R{sdk::hand2_joints_new(ref->device).device});
    });
}

PyObject* handedness_get(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        // Only 1 and 2 have a label. A generic hand, which reports 0, raises just as an unknown
        // number does, so callers get "left", "right" or an exception, but no None.
        const auto v = read_or_raise<std::uint8_t>(device_of<Hand2HandednessResource>(self), "handedness");
        if (v == 1) return str_py("left");
        if (v == 2) return str_py("right");
        pyk::raise(PyExc_RuntimeError,
                   client::format("device reports no left/right side (handedness={}; 0=generic, 1=left, 2=right)", v));
    });
}

// The resource's own record, as the generic get() gives it: its value object, or (from a JSON
// resource) the dict of its members.
template <class R>
bool is_record_value(PyObject* o) {
    // Looks at the type alone: any dict counts as a record here, whatever its keys, and its
    // members are not read until PyIn takes it.
    return pyk::is_instance<R>(o) || PyDict_Check(o);
}

// Reads whichever form the hand declares and brings both to a MitParams, so the list for Python is
// built in one place.
PyObject* mit_get(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        const auto d = device_of<DeviceMitParamsResource>(self);
        core::schemas::MitParams v;
        if (declared_f32_list(d, "mit_params")) {
            const auto flat = read_or_raise<std::vector<float>>(d, "mit_params");
            // Pairs the flat numbers up, kp before kd: joint 3 has its kp at position 6 and its kd
            // at 7, and 20 joints need 40 numbers. A list that cannot be paired gives no result
            // and is reported with its own count.
            auto pairs = sdk::mit_params_of(sdk::HandValue::MitParams, flat);
            if (!pairs) raise_entry_count("mit_params", "20 entries", client::format("{} values", flat.size()));
            v = std::move(*pairs);
        } else {
            v = read_or_raise<core::schemas::MitParams>(d, "mit_params");
        }
        // NaN in either half marks the joint as offline, so a pair with only one usable number
        // also becomes None.
        return joint_list(
            "mit_params", v.joints, [](const auto& p) { return std::isnan(p.kp) || std::isnan(p.kd); },
            [](const auto& p) { return pyk::wrap(p); });
    });
}

// Used to try whether an object is a number. The Python error must be cleared on failure: the
// callers go on to other forms, and mit_set would otherwise find a stale error with
// PyErr_Occurred.
std::optional<float> float_of(PyObject* o) {
    try {
        return pyk::from_py<float>(o);
    } catch (const pyk::PyErr&) {
        pyk::clear_conversion_failure();
        return std::nullopt;
    }
}

// A MitParam, or a tuple of exactly two numbers (kp, kd).
std::optional<core::schemas::MitParam> mit_pair(PyObject* o) {
    if (pyk::is_instance<core::schemas::MitParam>(o)) return pyk::copy_of<core::schemas::MitParam>(o);
    // Only a tuple counts, so the list [5.0, 0.1] is not a pair. The size test must come before
    // PyTuple_GET_ITEM, which does no bounds check; the items it returns are borrowed and need no
    // release.
    if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) return std::nullopt;
    auto kp = float_of(PyTuple_GET_ITEM(o, 0));
    auto kd = float_of(PyTuple_GET_ITEM(o, 1));
    if (!kp || !kd) return std::nullopt;
    return core::schemas::MitParam{*kp, *kd};
}

// The numbers of a sequence for a place of at most `most` of them; a longer one (its claimed
// length or its items) goes to `refuse` before any number is read.
template <class Refuse>
std::optional<std::vector<float>> float_list(PyObject* o, std::size_t most, Refuse&& refuse) {
    // A scalar or a str yields nullopt with no Python error set, which lets effort_set go on and
    // try the value as a single number.
    if (PyUnicode_Check(o) || !PySequence_Check(o)) return std::nullopt;
    const Py_ssize_t n = PySequence_Size(o);
    // A negative size means that the object's own length call raised; the error is dropped and the
    // object counts as no list.
    if (n < 0) {
        pyk::clear_conversion_failure();
        return std::nullopt;
    }
    // refuse may throw, as the callback of effort_set does, or return, as the empty one of mit_set
    // does. In the second case the object simply counts as no list.
    if (n > static_cast<Py_ssize_t>(most)) {
        refuse(std::to_string(n));
        return std::nullopt;
    }
    std::vector<float> out;
    // Reads no more than the length first claimed, so a sequence that grows meanwhile cannot pass
    // the limit. One that shrinks makes PySequence_GetItem fail and gives nullopt.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* raw = PySequence_GetItem(o, i);
        if (!raw) {
            pyk::clear_conversion_failure();
            return std::nullopt;
        }
        // PySequence_GetItem returns a new reference; holding it here releases it on every way out
        // of the loop body.
        PyRef item = PyRef::steal(raw);
        auto f = float_of(raw);
        // A single item that is no number rejects the whole list; the numbers read so far are
        // dropped.
        if (!f) return std::nullopt;
        out.push_back(*f);
    }
    return out;
}

using pyk::kValueParam;

// Tries the accepted forms in turn, and pairs stays empty until one fits: a record or dict, an
// iterable of pairs, a flat list of 40 numbers if the hand declares its values that way, and last
// one pair for all joints. The result is then checked for count and content and written in the
// form the hand declares. Nothing is written if any step fails.
PyObject* mit_set(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"set", kValueParam}, args, n, kw, a);
        std::optional<std::vector<core::schemas::MitParam>> pairs;
        // Raises and does not return, so the code after each use can rely on the count being in
        // range.
        const auto mit_count = [](const std::string& count) {
            raise_hand2(sdk::Hand2Error::invalid_parameter(client::format("mit_params expects 20 joints (flat-20), got {}", count)));
        };
        if (is_record_value<core::schemas::MitParams>(a[0])) {
            pairs = PyIn<core::schemas::MitParams>::take(a[0]).joints;
        } else if (PyObject* it = PyObject_GetIter(a[0])) {
            PyRef iter = PyRef::steal(it);
            // Collects separately from pairs, so that a value which turns out to be no list of
            // pairs leaves pairs empty for the later forms. The tuple (5.0, 0.1) takes this way
            // too: its first item 5.0 is no pair, the loop ends, and the tuple is later read as
            // one pair for all joints.
            std::vector<core::schemas::MitParam> got;
            bool all = true;
            // Counted before anything is read (the longest form is the flat one of 40 numbers), and
            // never a pair past what the sequence claimed.
            const Py_ssize_t claimed = PyObject_Length(a[0]);
            // A generator has no length, so the call returns -1 and sets an error. It must be
            // cleared, or the PyErr_Occurred test after the loop would report it.
            if (claimed < 0) pyk::clear_conversion_failure();
            constexpr auto kMost = static_cast<Py_ssize_t>(2 * sdk::kHand2JointCount);
            if (claimed > kMost) {
                // Too long for either form: the count's refusal for pairs, the form's for anything else.
                PyObject* first = PyIter_Next(it);
                // Null from PyIter_Next means either the end or an error, and only the pending
                // Python error tells them apart.
                if (!first && PyErr_Occurred()) throw pyk::PyErr{};
                PyRef held = PyRef::steal(first);
                // Only the first item is looked at: 41 pairs give a ValueError naming the count,
                // while 41 plain numbers give the TypeError below.
                if (first && mit_pair(first)) mit_count(std::to_string(claimed));
                pyk::raise(PyExc_TypeError, "MIT param must be a MitParam or a (kp, kd) tuple");
            }
            // A claimed length of 3 gives a limit of 20, one of 30 gives 30, and an object without
            // a length gets 40. A sequence that yields more than it claimed is therefore stopped
            // as well.
            const std::size_t limit =
                static_cast<std::size_t>(claimed < 0 ? kMost : std::max<Py_ssize_t>(claimed, sdk::kHand2JointCount));
            while (PyObject* raw = PyIter_Next(it)) {
                PyRef item = PyRef::steal(raw);
                // Tested before the item is read as a pair. A generator of 41 pairs raises "more
                // than 40" at the last one; a list of 21 pairs has a limit of 21, passes here and
                // is left to the joint count check below.
                if (got.size() == limit) mit_count("more than " + std::to_string(limit));
                auto p = mit_pair(raw);
                // The first item that is no pair ends the attempt without an error, since the
                // value may still be a flat list or a single pair.
                if (!p) {
                    all = false;
                    break;
                }
                got.push_back(*p);
            }
            // The loop also ends when the iterator raises, and that exception must reach the
            // caller and not be mistaken for the end of the data.
            if (PyErr_Occurred()) throw pyk::PyErr{};
            // An empty list arrives here with all still true, so pairs holds zero entries and goes
            // to the count check; it is not taken for a single pair.
            if (all) pairs = std::move(got);
        } else {
            // PyObject_GetIter failed and set a TypeError. It is cleared because an object that
            // cannot be iterated may still be a single MitParam.
            pyk::clear_conversion_failure();
        }
        const auto d = device_of<DeviceMitParamsResource>(self);
        // a firmware holding the pairs as one list of numbers gives them so (the generic get()), and
        // takes them back so: (kp, kd) after each other for every joint; two numbers stay one pair
        if (!pairs && declared_f32_list(d, "mit_params")) {
            // a longer list is no flat form, as one of 41 numbers is not
            auto flat = float_list(a[0], 2 * sdk::kHand2JointCount, [](const std::string&) {});
            // Only the full 40 numbers are taken as the flat form. A generator partly used up by
            // the loop above is no sequence, so float_list turns it down and does not read what is
            // left of it.
            if (flat && flat->size() == 2 * sdk::kHand2JointCount) {
                if (auto p = sdk::mit_params_of(sdk::HandValue::MitParams, *flat)) pairs = std::move(p->joints);
            }
        }
        if (!pairs) {
            auto one = mit_pair(a[0]);
            if (!one) pyk::raise(PyExc_TypeError, "MIT param must be a MitParam or a (kp, kd) tuple");
            // One pair is repeated for each joint, so set((5.0, 0.1)) goes through the same checks
            // and the same write as a list of 20.
            pairs.emplace(sdk::kHand2JointCount, *one);
        }
        core::schemas::MitParams params{std::move(*pairs)};
        // The count is checked before the content, and both before the write, for every form that
        // was accepted above.
        or_raise(sdk::check_hand2_joint_count(params));
        or_raise(sdk::check_command(params));
        // The device's declaration picks the form again here, independently of how the caller
        // wrote the value: a list of pairs is flattened for a hand that declares floats.
        if (declared_f32_list(d, "mit_params")) write_or_raise(d, "mit_params", sdk::flat_form(params));
        else write_or_raise(d, "mit_params", std::move(params));
        return Py_NewRef(Py_None);
    });
}

// Both forms end as an EffortLimitVec, so the NaN test and the list building below need to know
// only one type.
PyObject* effort_get(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        const auto d = device_of<DeviceEffortLimitResource>(self);
        const auto v = declared_f32_list(d, "effort_limit")
                           ? sdk::effort_limits_of(read_or_raise<std::vector<float>>(d, "effort_limit"))
                           : read_or_raise<core::schemas::EffortLimitVec>(d, "effort_limit");
        return joint_list(
            "effort_limit", v.joints, [](float x) { return std::isnan(x); },
            [](float x) { return PyFloat_FromDouble(x); });
    });
}

PyObject* effort_set(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"set", kValueParam}, args, n, kw, a);
        // A number is no sequence, so float_list returns nullopt for it and the scalar branch
        // below takes over. More than 20 items raise in the callback; a list of 3 is returned as
        // it is and refused by the joint count check.
        auto values = is_record_value<core::schemas::EffortLimitVec>(a[0])
                          ? std::optional(PyIn<core::schemas::EffortLimitVec>::take(a[0]).joints)
                          : float_list(a[0], sdk::kHand2JointCount, [](const std::string& n) {
                                raise_hand2(sdk::Hand2Error::invalid_parameter(
                                    client::format("effort_limit expects 20 joints (flat-20), got {}", n)));
                            });
        if (!values) {
            // A list with an item that is no number also ends up here. It is no single number
            // either, so it raises the TypeError. A str is kept away from float_of, just as
            // float_list turns it down.
            auto one = PyUnicode_Check(a[0]) ? std::nullopt : float_of(a[0]);
            if (!one)
                pyk::raise(PyExc_TypeError,
                           "effort_limit.set expects a float (all joints) or a list[float] of 20 (per-joint)");
            // set(1.5) becomes 20 entries of 1.5 and then takes the same way as a list.
            values.emplace(sdk::kHand2JointCount, *one);
        }
        core::schemas::EffortLimitVec limits{std::move(*values)};
        or_raise(sdk::check_hand2_joint_count(limits));
        or_raise(sdk::check_command(limits));
        // Fetched only after the value has passed its checks. mit_set has to fetch it earlier,
        // because there the device's declared type helps decide how the value is read.
        const auto d = device_of<DeviceEffortLimitResource>(self);
        if (declared_f32_list(d, "effort_limit")) write_or_raise(d, "effort_limit", std::move(limits.joints));
        else write_or_raise(d, "effort_limit", std::move(limits));
        return Py_NewRef(Py_None);
    });
}

PyObject* online_get(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        const auto v = read_or_raise<core::schemas::HandCommunicationDiagnostics>(
            device_of<OnlineJointsCountResource>(self), "comm_diag/hand");
        // Adds 1 for each online node in the first four slots of a finger, so two fingers fully
        // online and the rest offline give 8. Counting the fifth slot as well would let the result
        // exceed the number of joints.
        unsigned count = 0;
        for (const auto& f : v.fingers)
            for (std::size_t slot = 0; slot < 4; ++slot) count += f.nodes[slot].online != 0;  // slot 5: tactile
        return pyk::check(PyLong_FromUnsignedLong(count));
    });
}

}  // namespace

// Compares for equality and walks the whole table, so it does not depend on the order of the
// entries. 0x000A is not listed and gives nullopt, although hand2_error_severity would still call
// it "Warning".
std::optional<Hand2ErrorInfo> hand2_error_info(std::uint16_t code) {
    for (const auto& e : kCatalogue)
        if (e.code == code) return e;
    return std::nullopt;
}

// Uses the top hex digit of the 16-bit code: 0x3202 >> 12 is 3, so "Fatal". A digit from 4 to 15
// gives "Unknown" and does not index past the array.
std::string_view hand2_error_severity(std::uint16_t code) {
    static constexpr std::array<std::string_view, 4> k{"Warning", "DeferredStop", "ImmediateStop", "Fatal"};
    const unsigned s = code >> 12;
    return s < k.size() ? k[s] : std::string_view("Unknown");
}

// Uses the second hex digit: 0x1102 has 1 there, so "ManualClear", and 0x3201 has 2, so
// "NonClearable". The mask removes the severity digit, which the shift alone would leave in.
std::string_view hand2_error_clear_policy(std::uint16_t code) {
    static constexpr std::array<std::string_view, 3> k{"AutoClear", "ManualClear", "NonClearable"};
    const unsigned c = (code >> 8) & 0xF;
    return c < k.size() ? k[c] : std::string_view("Unknown");
}

// Every generic SET and PUBLISH of these types passes here: the typed members' check and texts.
void check_value(const pyv::JointCommandFrame& v) { or_raise(sdk::check_joint_command_count(v.joints.size())); }
void raise_command_refusal(const sdk::Hand2Error& e) { raise_hand2(e); }

// True for the listed device paths as whole strings, and for anything below a joint. A finger name
// alone, or a finger with a slave id and nothing after it, is not such a path.
bool hand2_names_device_path(std::string_view path) {
    for (auto p : kMemberDevicePaths)
        if (p == path) return true;
    // Everything under a joint ("<finger>/S<k>/...") is the joint's, on the device.
    for (auto f : kFingers) {
        // No finger name is the start of another, so at most one finger gets past this test for a
        // given path.
        if (!path.starts_with(f)) continue;
        const auto rest = path.substr(f.size());
        // A size above 4 asks for at least one character after the second slash. "thumb/S2/x"
        // leaves "/S2/x" and passes; "thumb/S2/" leaves four characters and fails, and
        // "thumb/S5/x" fails on the digit. The size test also comes first to keep rest[0] to
        // rest[3] in range.
        if (rest.size() > 4 && rest[0] == '/' && rest[1] == 'S' && rest[2] >= '1' && rest[2] <= '4' && rest[3] == '/')
            return true;
    }
    return false;
}

// Matches a single word as a whole. "thumb" is true here but false in hand2_names_device_path, and
// "thumb/S1/error_code" is the other way round.
bool hand2_names_device_word(std::string_view word) {
    for (auto p : kMemberDevicePaths)
        if (p == word) return true;
    for (auto f : kFingers)
        if (f == word) return true;
    return false;
}

// Picks the Python type from the error itself: ValueError where is_value_error() says so,
// RuntimeError for the rest. Callers such as joint_entry use the result right after the call, so
// this must not return.
void raise_hand2(const sdk::Hand2Error& e) {
    pyk::raise(e.is_value_error() ? PyExc_ValueError : PyExc_RuntimeError, e.to_string());
}

// Appends to the lists and does not assign them, so members already registered for PyHand2 stay.
void add_hand2_members(pyk::ClassDef<PyHand2>& c) {
    c.properties.push_back(pyk::computed<PyHand2, &p_device>("device", "Access the underlying KovaDevice."));
    auto& m = c.methods;
    m.push_back({"joint_command", &joint_command, METH_NOARGS,
                 "joint_command($self)\n--\n\nWhole-hand joint command stream — per-joint position / velocity / effort; ≤1kHz broadcast."});
    m.push_back({"handedness", &factory<Hand2HandednessResource>, METH_NOARGS,
                 "handedness($self)\n--\n\nHandedness resource; use .get() to query left/right."});
    // fast() and kFast go together for every method that takes arguments; the ones marked
    // METH_NOARGS use the plain two-argument form.
    m.push_back({"enable", fast(&mask_action<kEnable>), kFast,
                 "enable($self, joints=None)\n--\n\nEnable the joint motors.\n\njoints=None acts on all joints through "
                 "one device-level broadcast action; joints=[0/1]*20 is a per-joint mask over flat index 0..19 where "
                 "a set entry selects the joint.\n\n" KOVA_DOC_JOINTS_INTERRUPTED});
    m.push_back({"disable", fast(&mask_action<kDisable>), kFast,
                 "disable($self, joints=None)\n--\n\nDisable the joint motors.\n\njoints=None acts on all joints "
                 "through one device-level broadcast action; joints=[0/1]*20 is a per-joint mask over flat index "
                 "0..19 where a set entry selects the joint.\n\n" KOVA_DOC_JOINTS_INTERRUPTED});
    m.push_back({"emergency_stop", &emergency_stop, METH_NOARGS,
                 "emergency_stop($self)\n--\n\nStop all joints as one whole-hand safety action (broadcast action "
                 "0xF0A3); takes no mask.\n\n" KOVA_DOC_ACTION_INTERRUPTED});
    // METH_STATIC means there is no hand object behind the call, which is why describe_error
    // leaves its first parameter unnamed. joint_id_from_bus_node is registered the same way.
    m.push_back({"describe_error", fast(&describe_error), kFast | METH_STATIC,
                 "describe_error(code)\n--\n\nDescribe an error code (0xSCNN): a dict with "
                 "code/name/severity/clear_policy/is_test/desc/cause/resolution, or None for a code not in the "
                 "table. The data are firmware-authored (single source of truth)."});
    m.push_back({"clear_fault", fast(&mask_action<kClearFault>), kFast,
                 "clear_fault($self, joints=None)\n--\n\nClear joint faults.\n\njoints=None acts on all joints through "
                 "one device-level broadcast action; joints=[0/1]*20 is a per-joint mask over flat index 0..19 where "
                 "a set entry selects the joint.\n\n" KOVA_DOC_JOINTS_INTERRUPTED});
    m.push_back({"set_origin", fast(&mask_action<kSetOrigin>), kFast,
                 "set_origin($self, joints=None)\n--\n\nSet the user origin (zero) at the current physical position, "
                 "held as a run-time offset and not written to flash (broadcast action 0xF040).\n\njoints=None acts on "
                 "all joints; joints=[0/1]*20 is a per-joint mask over flat index 0..19.\n\n" KOVA_DOC_JOINTS_INTERRUPTED});
    m.push_back({"clear_origin", fast(&mask_action<kClearOrigin>), kFast,
                 "clear_origin($self, joints=None)\n--\n\nReset the user origin offset to 0 (broadcast action "
                 "0xF041).\n\njoints=None acts on all joints; joints=[0/1]*20 is a per-joint mask over flat index "
                 "0..19.\n\n" KOVA_DOC_JOINTS_INTERRUPTED});
    m.push_back({"effort_limit", &factory<DeviceEffortLimitResource>, METH_NOARGS,
                 "effort_limit($self)\n--\n\nWhole-hand effort limit resource; .set(value) accepts one value for "
                 "all joints or a list of 20 for each joint."});
    m.push_back({"joints", &joints, METH_NOARGS, "joints($self)\n--\n\nAll 20 joints as a flat list."});
    m.push_back({"joint", fast(&joint), kFast,
                 "joint($self, joint_index)\n--\n\nThe single-joint handle for joint_index 0..19."});
    m.push_back({"fingers", &fingers, METH_NOARGS, "fingers($self)\n--\n\nAll 5 fingers."});
    m.push_back({"mit_params", &factory<DeviceMitParamsResource>, METH_NOARGS,
                 "mit_params($self)\n--\n\nWhole-hand MIT parameters resource; .set(value) accepts one (kp, kd) "
                 "for all joints or a list of 20 for each joint."});
    m.push_back({"online_joints_count", &factory<OnlineJointsCountResource>, METH_NOARGS,
                 "online_joints_count($self)\n--\n\nThe hand-level resource for the count of online joints."});
    m.push_back({"joint_id_from_bus_node", fast(&joint_id_from_bus_node), kFast | METH_STATIC,
                 "joint_id_from_bus_node(bus_id, node_id)\n--\n\nThe firmware joint id bus_id * 5 + (node_id - 1).\n\n"
                 "Matches the firmware encoding; the 5-per-bus stride covers the tactile slot at node_id == 5, which "
                 "callers must not pass to dump operations that reject it.\n\nbus_id: 0..=4 (RS485 bus index)\n"
                 "node_id: 1-based (typically 1..=4 for joints, 5 for the tactile slot)"});
}

}  // namespace kova::pymod

namespace kova::pyk {

using namespace kova::pymod;

KOVA_PY_CLASS_HOME(JointHandle)
template <>
void define<JointHandle>(ClassDef<JointHandle>& c) {
    c.properties = {
        computed<JointHandle, &p_label>("label",
                                        "Human-readable label, e.g. \"thumb_S1\" (finger and 1-based slave id)."),
        computed<JointHandle, &p_index>("index", "Flat joint index (0..19)."),
    };
    // The motor methods use joint_action and act at once; effort_limit, error_code and status_word
    // use joint_resource and only return an object whose own methods do the reading and writing.
    c.methods = {
        {"enable", &joint_action<&sdk::joint_motor_enable>, METH_NOARGS,
         "enable($self)\n--\n\nEnable this joint's motor.\n\n" KOVA_DOC_ACTION_INTERRUPTED},
        {"disable", &joint_action<&sdk::joint_motor_disable>, METH_NOARGS,
         "disable($self)\n--\n\nDisable this joint's motor.\n\n" KOVA_DOC_ACTION_INTERRUPTED},
        {"clear_fault", &joint_action<&sdk::joint_clear_fault>, METH_NOARGS,
         "clear_fault($self)\n--\n\nClear this joint's fault.\n\n" KOVA_DOC_ACTION_INTERRUPTED},
        {"set_origin", &joint_action<&sdk::joint_set_origin>, METH_NOARGS,
         "set_origin($self)\n--\n\nSet this joint's user origin: the current physical position becomes zero (a "
         "run-time offset, not written to flash).\n\n" KOVA_DOC_ACTION_INTERRUPTED},
        {"clear_origin", &joint_action<&sdk::joint_clear_origin>, METH_NOARGS,
         "clear_origin($self)\n--\n\nClear this joint's user origin (the run-time offset becomes 0).\n\n"
         KOVA_DOC_ACTION_INTERRUPTED},
        {"effort_limit", &joint_resource<JointEffortLimitResource>, METH_NOARGS,
         "effort_limit($self)\n--\n\nTorque limit, exposed as effort_limit (current in A, Kt = 1.0 placeholder)."},
        {"error_code", &joint_resource<JointErrorCodeResource>, METH_NOARGS,
         "error_code($self)\n--\n\nCurrent error code (0x5000, u16, warnings included)."},
        {"status_word", &joint_resource<JointStatusWordResource>, METH_NOARGS,
         "status_word($self)\n--\n\nStatus word (0x6001, u32)."},
    };
    // Needs no device, and works for an index past the hand as well: 20 prints as
    // JointHandle('joint20').
    c.repr = [](const JointHandle& h) { return client::format("JointHandle('{}')", joint_label(h.index)); };
}

KOVA_PY_CLASS_HOME(Hand2JointCommandResource)
template <>
void define<Hand2JointCommandResource>(ClassDef<Hand2JointCommandResource>& c) {
    c.methods = {
        {"publish", &jc_publish, METH_NOARGS,
         "publish($self)\n--\n\nCreate a typed publisher for the joint_command topic.\n\nReturns a "
         "JointCommandPublisher with a semantic send(joints) API taking a list of JointCommand."},
    };
}

KOVA_PY_CLASS_HOME(Hand2JointCommandPublisher)
template <>
void define<Hand2JointCommandPublisher>(ClassDef<Hand2JointCommandPublisher>& c) {
    // Both methods work on the shared State. A closed publisher cannot be opened again: send()
    // then raises, and a new one has to come from publish().
    c.methods = {
        {"send", fast(&jc_send), kFast,
         "send($self, joints)\n--\n\nSend a command (position, velocity and effort per joint) for all 20 "
         "joints.\n\njoints: a list of exactly 20 JointCommand (array of structs); joints not to be commanded get "
         "JointCommand(0.0, 0.0, 0.0)."},
        {"close", &jc_close, METH_NOARGS, "close($self)\n--\n\nClose the publisher and release the PUB stream."},
    };
}

KOVA_PY_CLASS_HOME(JointErrorCodeResource)
template <>
void define<JointErrorCodeResource>(ClassDef<JointErrorCodeResource>& c) {
    c.methods = {{"get", &error_code_get, METH_NOARGS, "get($self)\n--\n\n"}};
    c.repr = [](const JointErrorCodeResource&) { return std::string("JointErrorCodeResource"); };
}

KOVA_PY_CLASS_HOME(JointStatusWordResource)
template <>
void define<JointStatusWordResource>(ClassDef<JointStatusWordResource>& c) {
    c.methods = {{"get", &status_word_get, METH_NOARGS,
                  "get($self)\n--\n\nThe decoded public view: ext_state and the limit flags (the internal high bits "
                  "are not exposed)."}};
    c.repr = [](const JointStatusWordResource&) { return std::string("JointStatusWordResource"); };
}

KOVA_PY_CLASS_HOME(JointEffortLimitResource)
template <>
void define<JointEffortLimitResource>(ClassDef<JointEffortLimitResource>& c) {
    // The keyword is "limit" here but "value" in DeviceEffortLimitResource. The signature text
    // must agree with kLimitParam, which does the actual binding.
    c.methods = {{"get", &joint_effort_get, METH_NOARGS, "get($self)\n--\n\n"},
                 {"set", fast(&joint_effort_set), kFast, "set($self, limit)\n--\n\n"}};
    c.repr = [](const JointEffortLimitResource&) { return std::string("JointEffortLimitResource"); };
}

KOVA_PY_CLASS_HOME(Hand2HandednessResource)
template <>
void define<Hand2HandednessResource>(ClassDef<Hand2HandednessResource>& c) {
    c.methods = {{"get", &handedness_get, METH_NOARGS,
                  "get($self)\n--\n\nThe lower-case side label, \"left\" or \"right\"; raises on an unrecognised "
                  "firmware value."}};
    // The printed name leaves out the "Hand2" of the C++ type.
    c.repr = [](const Hand2HandednessResource&) { return std::string("HandednessResource"); };
}

KOVA_PY_CLASS_HOME(DeviceMitParamsResource)
template <>
void define<DeviceMitParamsResource>(ClassDef<DeviceMitParamsResource>& c) {
    // The two are not exact opposites: get() gives None for an offline joint, but None is no pair,
    // so set() refuses such a list with a TypeError.
    c.methods = {
        {"get", &mit_get, METH_NOARGS,
         "get($self)\n--\n\nBatch GET per-joint MIT params.\n\nA length-20 list[Optional[MitParam]] in joint "
         "scan index 0..19; offline joints are `None`.\nRaises on a transport failure (e.g. disconnect)."},
        {"set", fast(&mit_set), kFast,
         "set($self, value)\n--\n\nSET MIT params. The unit is a single `(kp, kd)` bundle. One (kp, kd) tuple or "
         "MitParam sets all joints (e.g. set((5.0, 0.1))); a list of 20 (kp, kd) tuples or MitParams, flat index "
         "0..19 finger-major, sets each joint. ValueError if the length is not 20.\n\n" KOVA_DOC_SET_INTERRUPTED},
    };
    c.repr = [](const DeviceMitParamsResource&) { return std::string("DeviceMitParamsResource"); };
}

KOVA_PY_CLASS_HOME(DeviceEffortLimitResource)
template <>
void define<DeviceEffortLimitResource>(ClassDef<DeviceEffortLimitResource>& c) {
    // As with the MIT parameters, a list from get() that contains None cannot be passed back to
    // set(), since None is no number.
    c.methods = {
        {"get", &effort_get, METH_NOARGS,
         "get($self)\n--\n\nBatch GET all 20 joints' effort limits (A). Offline joints are `None`.\n"
         "Raises on a transport failure (e.g. disconnect)."},
        {"set", fast(&effort_set), kFast,
         "set($self, value)\n--\n\nSET effort limit (A). A scalar float sets all joints (e.g. set(1.5)); a "
         "list[float] of 20 in flat index order sets each joint. ValueError if the length is not 20.\n\n"
         KOVA_DOC_SET_INTERRUPTED},
    };
    c.repr = [](const DeviceEffortLimitResource&) { return std::string("DeviceEffortLimitResource"); };
}

KOVA_PY_CLASS_HOME(OnlineJointsCountResource)
template <>
void define<OnlineJointsCountResource>(ClassDef<OnlineJointsCountResource>& c) {
    c.methods = {{"get", &online_get, METH_NOARGS,
                  "get($self)\n--\n\nCount of joints currently online (from communication diagnostics).\n"
                  "Raises on a transport failure (e.g. disconnect)."}};
    c.repr = [](const OnlineJointsCountResource&) { return std::string("OnlineJointsCountResource"); };
}

KOVA_PY_CLASS_HOME(FingerHandle)
template <>
void define<FingerHandle>(ClassDef<FingerHandle>& c) {
    // The method names count from 0 while the labels count from 1, so j0 of the first finger is
    // "thumb_S1".
    c.methods = {
        {"j0", &finger_joint<0>, METH_NOARGS, "j0($self)\n--\n\n"},
        {"j1", &finger_joint<1>, METH_NOARGS, "j1($self)\n--\n\n"},
        {"j2", &finger_joint<2>, METH_NOARGS, "j2($self)\n--\n\n"},
        {"j3", &finger_joint<3>, METH_NOARGS, "j3($self)\n--\n\n"},
        {"joints", &finger_joints, METH_NOARGS, "joints($self)\n--\n\nAll 4 joints of this finger."},
    };
    c.repr = [](const FingerHandle& h) { return client::format("FingerHandle('{}')", kFingers[h.finger]); };
}

namespace {
using core::ControlMode;
constexpr std::pair<const char*, ControlMode> kControlModes[] = {{"Off", ControlMode::Off},
                                                                 {"Mit", ControlMode::Mit},
                                                                 {"Position", ControlMode::Position},
                                                                 {"Velocity", ControlMode::Velocity},
                                                                 {"Current", ControlMode::Current}};
// Indexed by the numeric value of the mode, so the order must follow the enum, and a new mode
// needs an entry here. kControlModes pairs each name with its value and does not depend on order.
constexpr const char* kControlModeText[] = {"off", "mit", "position", "velocity", "current"};
}  // namespace

KOVA_PY_CLASS_HOME(ControlMode)
template <>
void define<ControlMode>(ClassDef<ControlMode>& c) {
    // str() gives the lower-case word, such as "mit", while repr() uses the enum's debug name
    // behind "ControlMode.".
    c.str = [](const ControlMode& m) { return std::string(kControlModeText[static_cast<std::size_t>(m)]); };
    c.repr = [](const ControlMode& m) { return "ControlMode." + std::string(core::to_debug(m)); };
    c.to_int = [](const ControlMode& m) { return static_cast<long long>(m); };
    c.equals = &enum_equals<ControlMode>;
    // The members are instances of the class itself, so they can be added only once the type
    // object exists.
    c.on_ready = [](PyTypeObject* t) { add_enum_members(t, kControlModes); };
}

}  // namespace kova::pyk
