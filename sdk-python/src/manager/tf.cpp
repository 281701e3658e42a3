/*
 * Backs the manager's tf and tf_static accessors and the subscribe methods of the objects they
 * return. An accessor only wraps an empty tag object; the tag's C++ type picks the topic name
 * through TfTopic, so both classes share one set of templates. Either way of subscribing calls
 * manager_init before it asks for the global topic, and a failure leaves through pyk::guarded as a
 * null result.
 */
#include "manager/tf.hpp"

#include <cstdint>
#include <string>

#include "callback/callback.hpp"
#include "device/schema_table.hpp"
#include "device/device.hpp"
#include "kova/sdk/device.hpp"
#include "kova/sdk/manager.hpp"
#include "manager/manager.hpp"
#include "module/errors.hpp"

namespace kova::pymod {

namespace {

constexpr std::uint16_t kFrameTransformsSchema = 0x8004;

// The primary template stays undefined, so using a resource type without a topic name fails to
// compile.
template <class R>
struct TfTopic;
template <>
struct TfTopic<PyTfResource> {
    static constexpr const char* name = "tf";
};
template <>
struct TfTopic<PyTfStaticResource> {
    static constexpr const char* name = "tf_static";
};

template <class R>
PyObject* tf_subscribe(PyObject*, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        manager_init();
        std::string error;
        // A null result comes with its reason in error, which the next line turns into the Python
        // exception.
        if (PyObject* out = subscribe_global_topic(TfTopic<R>::name, kFrameTransformsSchema, error)) return out;
        throw kova_exception_from_string(std::move(error));
    });
}

constexpr pyk::Param kTfCallbackParams[] = {{"callback"}, {"on_error", false}};

template <class R>
PyObject* tf_subscribe_with_callback(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        using V = s::FrameTransforms;
        PyObject* a[2] = {nullptr, nullptr};
        // Binding comes before manager_init, so wrong arguments are refused before a manager is
        // made. Slots follow kTfCallbackParams: a[0] is callback, a[1] on_error.
        pyk::bind_fast(pyk::Signature{"subscribe_with_callback", kTfCallbackParams}, args, n, kw, a);
        manager_init();
        auto sub = value_or_raise(sdk::subscribe_global_typed<V>(TfTopic<R>::name));
        return spawn_callback_subscription<V>(std::move(sub), kDtype<V>, a[0], a[1], &PyOf<V>::make);
    });
}

template <class R>
PyObject* tf_accessor(PyObject*, PyObject*) {
    // Each call makes a new object and does not touch the manager; that waits until a subscribe
    // method runs.
    return pyk::guarded<PyObject*>(nullptr, [&] { return pyk::wrap(R{}); });
}

template <class R>
void define_tf(pyk::ClassDef<R>& c) {
    c.methods.push_back({"subscribe", &tf_subscribe<R>, METH_NOARGS, "subscribe($self)\n--\n\n"});
    // PyMethodDef stores a PyCFunction, so the four-argument function is cast, by way of void
    // (*)() to keep compilers from warning about mismatched function types. The two flags make
    // Python call it with its real signature and must stay in step with it.
    c.methods.push_back({"subscribe_with_callback",
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&tf_subscribe_with_callback<R>)),
                         METH_FASTCALL | METH_KEYWORDS, "subscribe_with_callback($self, callback, on_error=None)\n--\n\n"});
}

}  // namespace

void add_tf_accessors(std::vector<PyMethodDef>& methods) {
    methods.push_back({"tf", &tf_accessor<PyTfResource>, METH_NOARGS,
                       "tf($self)\n--\n\nDynamic coordinate transforms\uff08\u5168\u5c40\u8bdd\u9898\uff09"});
    methods.push_back({"tf_static", &tf_accessor<PyTfStaticResource>, METH_NOARGS,
                       "tf_static($self)\n--\n\nStatic coordinate transforms\uff08\u5168\u5c40\u8bdd\u9898\uff09"});
}

}  // namespace kova::pymod

namespace kova::pyk {
KOVA_PY_CLASS_HOME(pymod::PyTfResource)
template <>
void define<pymod::PyTfResource>(ClassDef<pymod::PyTfResource>& c) {
    pymod::define_tf(c);
}
KOVA_PY_CLASS_HOME(pymod::PyTfStaticResource)
template <>
void define<pymod::PyTfStaticResource>(ClassDef<pymod::PyTfStaticResource>& c) {
    pymod::define_tf(c);
}
}  // namespace kova::pyk
