/*
 * Gives the Python glove class its time sync call, its offline pipeline and calibration members,
 * and two accessors that each hand out a small resource object for one SDK parameter.
 * add_glove_members appends these entries to the class. A resource holds its own sdk::Device, and
 * its get and set go to the SDK with a parameter key fixed at compile time. SDK failures travel as
 * std::expected values and become Python exceptions inside pyk::guarded.
 */
#include "kova_glove_ext/glove.hpp"

#include <memory>
#include <mutex>
#include <type_traits>

#include "device/schema_table.hpp"
#include "kit/convert.hpp"
#include "kova_glove_ext/calibrate.hpp"
#include "kova/client/device_handle.hpp"
#include "kova/sdk/param_store.hpp"
#include "module/connection.hpp"
#include "module/errors.hpp"
#include "offline_pipeline_ext/offline.hpp"

namespace kova::pymod {

namespace {

constexpr const char* kHandModelKey = "calibration.hand_model_path";
constexpr const char* kRateDividerKey = "algorithms.emf_poses.rate_divider";
using pyk::kValueParam;

using pyk::fast;

// r starts out holding a value and not an error, so each backend kind needs a case that assigns r
// or returns.
std::expected<client::TimeSyncResult, sdk::SdkError> sync_time_of(const client::DeviceHandle& h) {
    std::expected<client::TimeSyncResult, client::ClientError> r;
    switch (h.kind()) {
    case client::BackendKind::Direct: {
        auto* d = h.direct();
        // Held to the end of this case, so it covers the whole blocking sync on the direct
        // session.
        std::unique_lock lock(d->lock);
        r = d->session->sync_time_blocking();
        break;
    }
    case client::BackendKind::Zenoh: r = h.zenoh()->time_sync_blocking(); break;
    case client::BackendKind::CppNative:
        return std::unexpected(
            sdk::SdkError::unsupported("sync_time is not supported on CppNative backend"));
    }
    // Both transports report a ClientError; it is turned into an SdkError here so that sync_time
    // has one error type to raise.
    if (!r) return std::unexpected(sdk::into_sdk_error(std::move(r.error())));
    return *r;
}

PyObject* sync_time(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<PyGlove> ref(self);
        auto r = sync_time_of(*ref->device.handle);
        if (!r) throw sdk_error_into_pyerr(std::move(r.error()));
        return pyk::wrap(TimeSyncResult{r->offset_us, r->round_trip_us, static_cast<std::uint64_t>(r->synced_at_us)});
    });
}

// Reads no parameter: it only copies the glove's device into R, and the value is fetched when
// get() is called on the result.
template <class R>
PyObject* accessor(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<PyGlove> ref(self);
        return pyk::wrap(R{ref->device});
    });
}

template <class R, class V, const char* const* Key>
PyObject* param_get(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<R> ref(self);
        return pyk::to_py(value_or_raise(sdk::get_typed<V>(ref->device, *Key)));
    });
}

// The argument is bound and converted before the SharedRef is taken, so a bad value raises before
// the object is borrowed.
template <class R, class V, const char* const* Key>
PyObject* param_set(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"set", kValueParam}, args, n, kw, a);
        PyObject* value = a[0];
        // Owns the text made from a path argument. value only borrows it, so text must live until
        // pyk::arg has converted value.
        std::unique_ptr<PyObject, void (*)(PyObject*)> text{nullptr, Py_DecRef};
        if constexpr (std::is_same_v<V, std::string>)
            if (sdk::param_names_a_file(*Key)) text.reset(pyk::path_text_arg(a[0], "value")), value = text.get();
        V v = pyk::arg<V>(value, "value");
        pyk::SharedRef<R> ref(self);
        value_or_raise(sdk::set_typed<V>(ref->device, *Key, std::move(v)));
        return Py_NewRef(Py_None);
    });
}

// A string literal cannot be a template argument, so param_get and param_set take the address of a
// named constant pointer and read the key through *Key.
constexpr const char* const kHandModelKeyRef = kHandModelKey;
constexpr const char* const kRateDividerKeyRef = kRateDividerKey;

}  // namespace

void add_glove_members(pyk::ClassDef<PyGlove>& c) {
    c.methods.push_back(offline_pipeline_def);
    add_glove_calibrate(c);
    c.methods.push_back({"sync_time", &sync_time, METH_NOARGS,
                         "sync_time($self)\n--\n\nTrigger a full NTP-style time sync and apply the offset to the "
                         "device"});
    c.methods.push_back({"hand_model_path", &accessor<HandModelPathResource>, METH_NOARGS,
                         "hand_model_path($self)\n--\n\nCustom hand URDF path used by online IK (SDK param)."});
    c.methods.push_back({"emf_poses_rate_divider", &accessor<EmfPosesRateDividerResource>, METH_NOARGS,
                         "emf_poses_rate_divider($self)\n--\n\nemf_poses output rate divider (N>=1, default 1). "
                         "Output rate = input/N;\ndownstream hand_joint_angles / hand_skeleton / tip_poses follow, "
                         "reducing IK/FK CPU."});
}

}  // namespace kova::pymod

namespace kova::pyk {

using namespace kova::pymod;

KOVA_PY_CLASS_HOME(HandModelPathResource)
template <>
void define<HandModelPathResource>(ClassDef<HandModelPathResource>& c) {
    using R = HandModelPathResource;
    // fast() and the flags METH_FASTCALL | METH_KEYWORDS belong together: CPython picks the
    // calling convention from the flags, and param_set takes an argument array, a count and the
    // keyword names.
    c.methods = {
        {"get", &param_get<R, std::string, &kHandModelKeyRef>, METH_NOARGS, "get($self)\n--\n\n"},
        {"set", fast(&param_set<R, std::string, &kHandModelKeyRef>), METH_FASTCALL | METH_KEYWORDS,
         "set($self, value)\n--\n\n"},
    };
}

KOVA_PY_CLASS_HOME(EmfPosesRateDividerResource)
template <>
void define<EmfPosesRateDividerResource>(ClassDef<EmfPosesRateDividerResource>& c) {
    using R = EmfPosesRateDividerResource;
    c.methods = {
        {"get", &param_get<R, std::int64_t, &kRateDividerKeyRef>, METH_NOARGS, "get($self)\n--\n\n"},
        {"set", fast(&param_set<R, std::int64_t, &kRateDividerKeyRef>), METH_FASTCALL | METH_KEYWORDS,
         "set($self, value)\n--\n\n"},
    };
}

}  // namespace kova::pyk
