// Hand-written members of the value classes: quaternion and status-word forms, the normalising
// constructors of EmfPose / EmfPoseArray, the computed tactile properties, ImuData.raw,
// PointCloud.point_count, StatusWord's representation, and the compact-form capsule.
#include <cstring>
#include <iterator>
#include <utility>
#include <string_view>

#include "kova/core/postcard.hpp"
#include "kova/core/values.hpp"
#include "kova/py/values.hpp"
#include "values/api.hpp"

namespace kova::pyv {

using pyk::check;
using pyk::guarded;

// Exact, since a double holds each float value, so narrow_quaternion gives the same four floats
// back.
Quaternion widen_quaternion(const s::Quaternion<float>& q) { return Quaternion{q.x, q.y, q.z, q.w}; }

// Rounds each component to the nearest float, so a double such as 0.1 does not come back from
// widen_quaternion as it went in; it returns as about 0.100000001.
s::Quaternion<float> narrow_quaternion(const Quaternion& q) {
    return s::Quaternion<float>{static_cast<float>(q.x), static_cast<float>(q.y), static_cast<float>(q.z),
                                static_cast<float>(q.w)};
}

// Bits 0-1 hold ext_state and bits 4, 5 and 6 the position, velocity and current limit flags; the
// other bits are dropped. 0x52 gives ext_state 2, position and current limits active, velocity
// limit not.
StatusWord unpack_status_word(std::uint32_t w) {
    return StatusWord{static_cast<std::uint8_t>(w & 0x3u), (w & 0x10u) != 0, (w & 0x20u) != 0, (w & 0x40u) != 0};
}

// The inverse of unpack_status_word for words that use only its bits: 0x52 comes back as 0x52, but
// 0xD2 as 0x52 too. The mask keeps a large ext_state out of the flag bits, so 5 packs as 1.
std::uint32_t pack_status_word(const StatusWord& s) {
    return (s.ext_state & 0x3u) | (s.position_limit_active ? 0x10u : 0u) | (s.velocity_limit_active ? 0x20u : 0u) |
           (s.current_limit_active ? 0x40u : 0u);
}

namespace {

// Relies on raise leaving by exception: the dereference after it is valid only while `r` holds a
// value.
template <class R>
R or_value_error(std::expected<R, std::string>&& r) {
    if (!r) pyk::raise(PyExc_ValueError, r.error());
    return std::move(*r);
}

// unpack_status_word yields 0 to 3 only, but the field is a whole byte and an instance built
// another way can hold more, hence the default. The views point at literals and stay valid after
// the return.
std::string_view ext_state_name(std::uint8_t s) {
    switch (s) {
        case 0: return "Init";
        case 1: return "Ready";
        case 2: return "Enabled";
        case 3: return "Stopped";
        default: return "Unknown";
    }
}

// Low byte first; the cast through uint16_t and then int16_t brings the sign back: bytes 9C FF
// make 0xFF9C, which is -100. Nothing is checked here, so the caller must ensure that `at + 1`
// lies inside `p`.
std::int16_t le_i16(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8)));
}

}  // namespace

// Through the record and back: the pose's position must hold 3 values, orientations come out f32.
void normalise(EmfPose& v) { v = emf_pose_to_py(or_value_error(emf_pose_from_py(std::move(v)))); }
// `v` is given up to the conversion before its outcome is known. When that ends in ValueError the
// assignment never happens, so the caller must treat `v` as moved from.
void normalise(EmfPoseArray& v) { v = emf_pose_array_to_py(or_value_error(emf_pose_array_from_py(std::move(v)))); }

std::string repr(const StatusWord& v) {
    std::string s = "StatusWord(ext_state=";
    // to_string takes the byte as an int and prints its digits; appending the uint8_t itself would
    // add one raw character.
    s += std::to_string(v.ext_state);
    s += " (";
    s += ext_state_name(v.ext_state);
    s += "), position_limit=";
    pyk::append_repr(s, v.position_limit_active);
    s += ", velocity_limit=";
    pyk::append_repr(s, v.velocity_limit_active);
    s += ", current_limit=";
    pyk::append_repr(s, v.current_limit_active);
    s += ')';
    return s;
}

namespace {

PyObject* get_ext_state_name(const StatusWord& v) {
    // A string_view promises no terminating zero, so its length is passed along with the pointer.
    const std::string_view n = ext_state_name(v.ext_state);
    return check(PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size())));
}

// Starts from value-initialised readings and overwrites them only when there is a payload, so the
// result has the same length in both cases. Index 34, the last, is the resultant force rather than
// a single sensing point.
PyObject* get_sensors(const TactileNodeData& v) {
    std::vector<TactileSensorReading> out(kova::core::kTactileReadings);
    if (auto p = kova::core::tactile_node_payload(v)) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            // A reading takes 6 bytes, three little-endian i16 in hundredths: reading 2 starts at
            // byte 12, and a raw -250 becomes -2.5. The offsets are not checked here; they count
            // on tactile_node_payload giving nothing for a short payload.
            out[i].x = static_cast<float>(le_i16(*p, 6 * i)) / 100.0f;
            out[i].y = static_cast<float>(le_i16(*p, 6 * i + 2)) / 100.0f;
            out[i].z = static_cast<float>(le_i16(*p, 6 * i + 4)) / 100.0f;
        }
    }
    return pyk::to_py(out);
}

PyObject* get_temperature(const TactileNodeData& v) {
    float t = 0.0f;
    // The temperature follows the 35 readings of 6 bytes, hence offset 210. A raw 365 becomes
    // 36.5.
    if (auto p = kova::core::tactile_node_payload(v)) t = static_cast<float>(le_i16(*p, 210)) / 10.0f;
    return pyk::to_py(t);
}

PyObject* imu_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&] {
        // The order here decides which slot of `a` an argument lands in, so the indexes below and
        // the array's size have to change with it.
        static constexpr pyk::Param params[] = {{"header"}, {"angular_velocity"}, {"linear_acceleration"}};
        PyObject* a[3];
        pyk::bind_fast(pyk::Signature{"raw", params}, args, nargs, kwnames, a);
        s::ImuData r;
        r.header = pyk::arg<FrameHeader>(a[0], "header");
        r.angular_velocity = pyk::arg<Vector3F64>(a[1], "angular_velocity");
        r.linear_acceleration = pyk::arg<Vector3F64>(a[2], "linear_acceleration");
        r.orientation = {0.0, 0.0, 0.0, 1.0};
        // The -1 tells a reader to ignore the orientation; without it the identity above would
        // pass for a measured one. The other two covariances are not assigned and keep the
        // record's initial values.
        r.orientation_covariance = {-1.0, 0, 0, 0, 0, 0, 0, 0, 0};
        return pyk::wrap(imu_data_to_py(std::move(r)));
    });
}

// The encoder calibration error names of the joint firmware.
std::string_view enc1_error_name(std::uint8_t code) {
    // The code is the index, so a new name belongs at the end: one put in the middle would shift
    // all those after it. Code 4 gives MechanicalZeroCrossing, and 10, one past the end, gives
    // Unknown.
    static constexpr std::string_view kNames[] = {
        "None", "GateDriverFault", "EncoderCommError", "VoltageAdaptFailed", "MechanicalZeroCrossing",
        "DirectionDetectFailed", "TravelInsufficient", "OfflineCheckFailed", "VerifyFailed", "ExternalFault"};
    return code < std::size(kNames) ? kNames[code] : "Unknown";
}

std::string_view enc2_error_name(std::uint8_t code) {
    // These codes have gaps, so each name carries its own code and the order of the entries does
    // not matter as long as no code appears twice. 103 is found, 104 falls through to Unknown.
    static constexpr std::pair<std::uint8_t, std::string_view> kNames[] = {
        {0, "None"}, {101, "Enc1NotCalibrated"}, {102, "Enc2NotDetected"}, {103, "StallDetectorNotReady"},
        {111, "WaitEnableTimeout"}, {121, "CwTravelOverLimit"}, {122, "CwTimeout"}, {123, "CwDisabled"},
        {131, "CcwTravelOverLimit"}, {132, "CcwTimeout"}, {133, "CcwDisabled"}, {134, "RangeTooSmall"},
        {135, "RangeTooLarge"}, {136, "DirectionAmbiguous"}, {161, "SampleTravelOverLimit"}, {162, "SampleTimeout"},
        {163, "SampleDisabled"}, {164, "SampleRangeOverLimit"}, {165, "SampleDirectionWrong"},
        {166, "SampleTravelTooSmall"}, {171, "DataSpanTooSmall"}, {172, "CalibEffectInsufficient"},
        {191, "VerifyTravelOverLimit"}, {192, "VerifyTimeout"}, {193, "VerifyDisabled"}, {194, "VerifyRangeOverLimit"},
        {195, "VerifyDirectionWrong"}, {196, "VerifyTravelTooSmall"}, {201, "VerifyDcResidualHigh"},
        {202, "VerifyAcResidualHigh"}, {203, "BacklashTooLarge"}, {221, "RecenterDisableTimeout"},
        {222, "RecenterEnableTimeout"}, {232, "UnexpectedDisable"}};
    for (const auto& [c, name] : kNames)
        if (c == code) return name;
    return "Unknown";
}

PyObject* get_enc1_error_name(const Enc1CalibResult& v) { return pyk::to_py(std::string(enc1_error_name(v.enc1_error_code))); }
PyObject* get_enc2_error_name(const Enc2CalibResult& v) { return pyk::to_py(std::string(enc2_error_name(v.enc2_error_code))); }

PyObject* point_count(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<PointCloud> ref(self);
        // Integer division leaves out a partial point at the end: 100 bytes at a stride of 16 give
        // 6. The test for 0 comes first because the division would otherwise be undefined.
        const std::size_t n = ref->point_stride == 0 ? 0 : ref->data.size() / ref->point_stride;
        return pyk::to_py(static_cast<std::uint64_t>(n));
    });
}

}  // namespace

void extend(pyk::ClassDef<StatusWord>& c) {
    c.properties.push_back(pyk::computed<StatusWord, &get_ext_state_name>("ext_state_name", "Human-readable name of `ext_state`."));
}

void extend(pyk::ClassDef<TactileNodeData>& c) {
    c.properties.push_back(pyk::computed<TactileNodeData, &get_sensors>(
        "sensors",
        "34 路分布力 (index 0–33) + 1 路合力 (index 34)，共 35 路。\n"
        "按二代指尖触觉传感器布局解码 `data` payload。\n"
        "当 `received` 为 false 或 payload 长度不足时返回全零数组。"));
    c.properties.push_back(pyk::computed<TactileNodeData, &get_temperature>(
        "temperature",
        "解码温度值 (°C)，由 `i16` 小端原始值除以 10 得出。\n"
        "当 `received` 为 false 或 payload 长度不足时返回 0.0。"));
}

void extend(pyk::ClassDef<ImuData>& c) {
    // imu_raw takes four parameters where PyCFunction has two, so the pointer is cast by way of a
    // plain function type, and the flags tell the interpreter how to call it. They must match its
    // real parameters; METH_STATIC is why its first one goes unused.
    c.methods.push_back({"raw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&imu_raw)),
                         METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
                         "raw(header, angular_velocity, linear_acceleration)\n--\n\n"
                         "An ImuData of raw sensor readings: identity orientation marked unknown "
                         "(orientation_covariance[0] = -1), zero covariances."});
}

void extend(pyk::ClassDef<Enc1CalibResult>& c) {
    c.properties.push_back(pyk::computed<Enc1CalibResult, &get_enc1_error_name>(
        "enc1_error_name", "Human-readable encoder1 calibration error name."));
}

void extend(pyk::ClassDef<Enc2CalibResult>& c) {
    c.properties.push_back(pyk::computed<Enc2CalibResult, &get_enc2_error_name>(
        "enc2_error_name", "Human-readable encoder2 calibration error name."));
}

void extend(pyk::ClassDef<PointCloud>& c) {
    c.methods.push_back({"point_count", &point_count, METH_NOARGS,
                         "point_count($self)\n--\n\nNumber of whole points in `data` (0 when point_stride is 0)."});
}

// ---- compact-form capsule ---------------------------------------------------------

namespace {

// visit_value_class picks the record type R and its converters by name and reports whether it
// found one. Bytes that do not decode raise ValueError, an unlisted name KeyError, so null is not
// returned without an exception.
PyObject* api_decode(const char* name, const std::uint8_t* data, std::size_t size) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* out = nullptr;
        const bool known = visit_value_class(name, [&]<class R, class V>(auto to, auto) {
            auto r = kova::core::decode_postcard<R>(std::span<const std::uint8_t>(data, size));
            if (!r) pyk::raise(PyExc_ValueError, std::string("cannot decode: ") + std::string(kova::core::to_string(r.error())));
            out = pyk::wrap(to(std::move(*r)));
        });
        if (!known) pyk::raise(PyExc_KeyError, std::string("no value class ") + name);
        return out;
    });
}

PyObject* api_encode(const char* name, PyObject* value) {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* out = nullptr;
        const bool known = visit_value_class(name, [&]<class R, class V>(auto, auto from) {
            // The conversion consumes its argument, so it is given a copy and the caller's
            // instance stays as it was. A fixed-size field of the wrong length ends here as
            // ValueError.
            R r = or_value_error(from(pyk::copy_of<V>(value)));
            const std::vector<std::uint8_t> bytes = kova::core::postcard_to_vec(r);
            out = pyk::to_py(bytes);
        });
        if (!known) pyk::raise(PyExc_KeyError, std::string("no value class ") + name);
        return out;
    });
}

// The capsule carries only this object's address, so it must have static lifetime. The
// initialisers follow the field order of ValuesApi: version, decode, encode.
const ValuesApi kApi{1, &api_decode, &api_encode};

}  // namespace

void add_values_api(PyObject* module) {
    // PyCapsule_New keeps the name pointer without copying it, which a string literal allows.
    // PyCapsule_Import looks the capsule up by that dotted name, so its last part must equal the
    // attribute name used below. No destructor, since there is nothing to free.
    PyObject* cap = PyCapsule_New(const_cast<ValuesApi*>(&kApi), kValuesApiCapsule, nullptr);
    if (!cap || PyModule_AddObject(module, "_values_api", cap) < 0) {
        // PyModule_AddObject takes over the reference only when it succeeds, so on failure it is
        // still ours to drop. `cap` may be null here, hence the X form.
        Py_XDECREF(cap);
        throw pyk::PyErr{};
    }
}

}  // namespace kova::pyv
