// The tactile module view of the first-generation hand and the attached-glove check.
#include <chrono>
#include <thread>

#include "device/schema_table.hpp"
#include "kit/convert.hpp"
#include "kova/core/schemas.hpp"
#include "kova/sdk/device.hpp"
#include "kova_hand_ext/hand1.hpp"
#include "module/errors.hpp"

namespace kova::pymod {

namespace {

namespace s = kova::core::schemas;

// With the gap below, an attached check that sees no frame gives up after about 100 ms: five
// polls, each followed by a 20 ms sleep, the last one included.
constexpr int kStatusPolls = 5;
constexpr auto kStatusPollGap = std::chrono::milliseconds(20);

// Builds a new view on each read of the property. The view carries only the hand's device, so the
// functions below reach the module through resource paths and not through the hand object.
PyObject* tactile(const PyHand1& h) { return pyk::wrap(KovaTactile{h.device}); }

PyObject* is_tactile_attached(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<PyHand1> ref(self);
        auto sub = value_or_raise(sdk::subscribe_typed<s::TactileStatus>(ref->device, "tactile/status"));
        for (int i = 0; i < kStatusPolls; ++i) {
            auto r = sub.try_recv();
            // The first frame decides: state 1 gives True, any other value, such as 0 or 2, gives
            // False.
            if (r) return Py_NewRef(r->state == 1 ? Py_True : Py_False);
            // NoData only means that no frame has come yet, so the loop goes on. Any other error
            // is raised at once instead of using up the remaining polls.
            if (r.error().kind() != sdk::SdkError::Kind::NoData) throw sdk_error_into_pyerr(std::move(r.error()));
            std::this_thread::sleep_for(kStatusPollGap);
        }
        // Silence raises instead of returning False, so a caller who gets False knows that a
        // status frame was received.
        throw kova_exception_from_str("tactile/status did not produce a status frame");
    });
}

// One body serves each plain read. The path comes in as the address of a constant because a string
// literal cannot be a template argument, while the address of a variable with static storage can.
template <class T, const char* const* Path>
PyObject* tactile_get(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<KovaTactile> ref(self);
        return PyOf<T>::make(value_or_raise(sdk::get_typed<T>(ref->device, *Path)));
    });
}

// These must stay variables at namespace scope: tactile_get takes their addresses as template
// arguments.
constexpr const char* kDeviceInfo = "tactile/device_info";
constexpr const char* kHandedness = "tactile/handedness";
constexpr const char* kDiagnostics = "tactile/diagnostics";

PyObject* tactile_handedness_name(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<KovaTactile> ref(self);
        // A value above 1, for example 2, gives "Unknown" and does not raise; only a failed read
        // does.
        const auto v = value_or_raise(sdk::get_typed<std::uint8_t>(ref->device, kHandedness));
        // The module's own encoding, the opposite of the hand's.
        return pyk::to_py(std::string(v == 0 ? "Left" : v == 1 ? "Right" : "Unknown"));
    });
}

PyObject* subscribe_pressure_frame(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<KovaTactile> ref(self);
        return device_subscribe(ref->device, "tactile/pressure_frame");
    });
}

}  // namespace

// Appends to the hand's class definition, so members already listed there are kept.
void add_tactile_members(pyk::ClassDef<PyHand1>& c) {
    c.properties.push_back(pyk::computed<PyHand1, &tactile>(
        "tactile", "Tactile sub-module accessor.\n\nA view scoped to the \"tactile/\" resource namespace."));
    c.methods.push_back({"is_tactile_attached", &is_tactile_attached, METH_NOARGS,
                         "is_tactile_attached($self)\n--\n\nWhether a tactile glove was auto-paired during connect.\n\n"
                         "Subscribes to \"tactile/status\", consumes one status frame and returns True exactly when "
                         "its state is healthy."});
}

}  // namespace kova::pymod

namespace kova::pyk {

using namespace kova::pymod;

KOVA_PY_CLASS_HOME(KovaTactile)
template <>
void define<KovaTactile>(ClassDef<KovaTactile>& c) {
    // The assignment replaces the whole method list, so anything appended to it must come after
    // this.
    c.methods = {
        {"device_info", &tactile_get<kova::core::schemas::TactileDeviceInfo, &kDeviceInfo>, METH_NOARGS,
         "device_info($self)\n--\n\nRead tactile device identity and firmware metadata."},
        {"handedness", &tactile_get<std::uint8_t, &kHandedness>, METH_NOARGS,
         "handedness($self)\n--\n\nRead tactile handedness encoding (`0 = Left`, `1 = Right`)."},
        {"handedness_name", &pymod::tactile_handedness_name, METH_NOARGS,
         "handedness_name($self)\n--\n\nSemantic decode of the tactile handedness enum.\n\n0 = Left, 1 = Right; "
         "returns \"Left\", \"Right\" or \"Unknown\"."},
        {"diagnostics", &tactile_get<kova::core::schemas::TactileDiagnostics, &kDiagnostics>, METH_NOARGS,
         "diagnostics($self)\n--\n\nRead tactile transport diagnostics."},
        {"subscribe_pressure_frame", &subscribe_pressure_frame, METH_NOARGS,
         "subscribe_pressure_frame($self)\n--\n\nSubscribe to `tactile/pressure_frame`.\n\nReturns the generic "
         "`Subscription`; every `recv()` yields a `TactileGloveFrame`."},
    };
}

}  // namespace kova::pyk
