/*
 * Turns the resource tables into Python methods and tells device paths from SDK parameter keys. An
 * accessor method on a device class copies that object's device into a Res, whose methods take the
 * path and value type from its tag at compile time and call the SDK with them. The methods run
 * inside pyk::guarded, which gives the interpreter a null result when something throws. The same
 * tables also yield the path lists that names_device_path searches, so a new row changes both the
 * methods a class offers and the keys that count as device paths.
 */
#include "device/resources.hpp"

#include <cctype>
#include <span>
#include <string>

#include "callback/callback.hpp"
#include "device/device.hpp"
#include "device/schema_table.hpp"
#include "kova_hand_2_ext/hand2.hpp"
#include "kova_hand_ext/hand1.hpp"
#include "kit/convert.hpp"
#include "kova/sdk/storage.hpp"
#include "module/errors.hpp"

namespace kova::pymod {

namespace {

constexpr pyk::Param kValueParams[] = {{"value"}};

template <class R>
PyObject* res_get(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        using V = typename R::Value;
        pyk::SharedRef<Res<R>> ref(self);
        return PyOf<V>::make(value_or_raise(sdk::get_typed<V>(ref->device, R::path)));
    });
}

template <class R>
PyObject* res_set(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        using V = typename R::Value;
        // Needs no initial value, unlike the two slots of subscribe_with_callback: the one
        // parameter is required.
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"set", kValueParams}, args, n, kw, a);
        V v = pyk::arg<V>(a[0], "value");
        // Refuses values that no device may get, before self is borrowed; the length check below
        // has to wait for the device. Both read v, so they must stay ahead of the std::move.
        check_write(v);
        pyk::SharedRef<Res<R>> ref(self);
        check_write_to(ref->device, v);
        value_or_raise(sdk::set_typed<V>(ref->device, R::path, std::move(v)));
        return Py_NewRef(Py_None);
    });
}

template <class R>
PyObject* res_subscribe(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<Res<R>> ref(self);
        return device_subscribe(ref->device, R::path);
    });
}

constexpr pyk::Param kResourcesCallbackParams[] = {{"callback"}, {"on_error", false}};

template <class R>
PyObject* res_subscribe_with_callback(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        using V = typename R::Value;
        // Starts as nulls because on_error may be left out.
        PyObject* a[2] = {nullptr, nullptr};
        pyk::bind_fast(pyk::Signature{"subscribe_with_callback", kResourcesCallbackParams}, args, n, kw, a);
        pyk::SharedRef<Res<R>> ref(self);
        auto sub = value_or_raise(sdk::subscribe_typed<V>(ref->device, strip_leading_slash(R::path)));
        return spawn_callback_subscription<V>(std::move(sub), kDtype<V>, a[0], a[1], &PyOf<V>::make);
    });
}

// Fills a class's method table by the kind in its tag: Topic gets the two subscribe methods, Set
// only set, Get only get, and GetSet both get and set.
template <class R>
void define_resource(pyk::ClassDef<Res<R>>& c) {
    if constexpr (R::kind == ResKind::Topic) {
        c.methods.push_back({"subscribe", &res_subscribe<R>, METH_NOARGS, "subscribe($self)\n--\n\n"});
        c.methods.push_back(
            {"subscribe_with_callback",
             reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&res_subscribe_with_callback<R>)),
             METH_FASTCALL | METH_KEYWORDS,
             "subscribe_with_callback($self, callback, on_error=None)\n--\n\n"});
    } else if constexpr (R::kind == ResKind::Set) {
        c.methods.push_back({"set", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&res_set<R>)),
                             METH_FASTCALL | METH_KEYWORDS, "set($self, value)\n--\n\n" KOVA_DOC_SET_INTERRUPTED});
    } else if constexpr (std::is_same_v<R, Hand1JointCommandResourceTag>) {
        // This tag has kind None and value type void, so its members are added by hand. The if
        // constexpr chain also keeps res_get and res_set, which need a real value type, from being
        // instantiated for it.
        add_joint_command_resource_members(c);
    } else if constexpr (R::kind != ResKind::None) {
        c.methods.push_back({"get", &res_get<R>, METH_NOARGS, "get($self)\n--\n\n"});
        if constexpr (R::kind == ResKind::GetSet)
            c.methods.push_back({"set", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&res_set<R>)),
                                 METH_FASTCALL | METH_KEYWORDS, "set($self, value)\n--\n\n" KOVA_DOC_SET_INTERRUPTED});
    }
}

template <class D, class R>
PyObject* accessor(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<D> ref(self);
        return pyk::wrap(Res<R>{ref->device});
    });
}

template <class D>
PyObject* reboot(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<D> ref(self);
        device_execute(ref->device, "reboot");
        return Py_NewRef(Py_None);
    });
}

// The paths each class names, and whether each is a stream (a resource that is only subscribed).
struct ClassPath {
    std::string_view path;
    bool stream;
};
#define KOVA_RES_PATH(ACC, CLS, PYNAME, PATH, DESC, KIND, T) ClassPath{PATH, ResKind::KIND == ResKind::Topic},
constexpr ClassPath kGlovePaths[] = {KOVA_GLOVE_TREE(KOVA_RES_PATH)};
// Includes the classes no accessor returns, so "mit_params" and "effort_limit" count as paths of
// this hand too.
constexpr ClassPath kHand2Paths[] = {KOVA_HAND2_TREE(KOVA_RES_PATH) KOVA_HAND2_UNREACHED(KOVA_RES_PATH)};
constexpr ClassPath kHand1Paths[] = {KOVA_HAND1_TREE(KOVA_RES_PATH)};
#undef KOVA_RES_PATH

// The path as resolution compares it: one leading '/' dropped, every '.' a '/'.
std::string resource_form(std::string_view path) {
    // Lets the tables mix spellings: "/tactile.device_info" and "tactile/device_info" both become
    // "tactile/device_info". Case and white space are kept, so whole-path comparison is stricter
    // than first_word.
    std::string out(strip_leading_slash(path));
    for (auto& c : out)
        if (c == '.') c = '/';
    return out;
}

}  // namespace

namespace {

// The first segment of a path as the key rule compares it: '.' read as '/', white space around it
// dropped, in lower case ("Thumb.S5.effort_limit" and " thumb..S1" are under "thumb").
std::string first_word(std::string_view path) {
    const std::string query = resource_form(path);
    std::string word(sdk::trim_whitespace(std::string_view(query).substr(0, query.find('/'))));
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a non-ASCII byte in a plain char can be.
    for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word;
}

// The spans view constant arrays, so they stay valid. An unknown type gets an empty span, which
// leaves names_device_path with only the device's own resource list.
std::span<const ClassPath> class_paths(std::uint8_t device_type) {
    if (device_type == sdk::kDeviceTypeGlove) return kGlovePaths;
    if (device_type == sdk::kDeviceTypeHand2) return kHand2Paths;
    if (device_type == sdk::kDeviceTypeNativeHand) return kHand1Paths;
    return {};
}

}  // namespace

bool names_device_path(const sdk::Device& d, std::string_view path) {
    // the type the store was opened for: a device disconnected since is still of its class
    const std::uint8_t type = d.param_store->device_type;
    // Whole paths are compared first, and here streams count: on the glove "tactile" is a device
    // path, though "tactile.gain" is not claimed by the class table.
    const std::string query = resource_form(path);
    for (const auto& p : class_paths(type))
        if (resource_form(p.path) == query) return true;
    if (type == sdk::kDeviceTypeHand2 && hand2_names_device_path(query)) return true;
    // A key under a joint or finger, or under a resource that is read, written, published or run,
    // of the device or of its class, however spelt: nothing the device would answer differently
    // is kept beside it, and nothing unchecked lands in its file. A key under a stream ("imu.rate")
    // or under a name of the user's ("calib.thumb.S1.offset") is the SDK's.
    const std::string word = first_word(query);
    if (type == sdk::kDeviceTypeHand2 && hand2_names_device_word(word)) return true;
    // One entry that is not a stream claims its whole first segment. On the first-generation hand
    // "tactile.device_info" does so for "tactile", so "tactile.gain" is a device path there,
    // although "tactile/status" is a stream.
    for (const auto& p : class_paths(type))
        if (!p.stream && first_word(p.path) == word) return true;
    // Last come the resources of the device itself, which may go beyond the class table; those
    // with no get, set, publish or execute are skipped like streams.
    for (const auto& r : client::device_resources(*d.handle)) {
        if (!(r.can_get() || r.can_set() || r.can_pub() || r.can_exec())) continue;
        if (first_word(r.path) == word) return true;
    }
    return false;
}

void add_glove_accessors(std::vector<PyMethodDef>& methods) {
#define KOVA_RES_ACC(ACC, CLS, PYNAME, PATH, DESC, KIND, T) \
    methods.push_back({#ACC, &accessor<PyGlove, CLS##Tag>, METH_NOARGS, #ACC "($self)\n--\n\n" DESC});
    KOVA_GLOVE_TREE(KOVA_RES_ACC)
#undef KOVA_RES_ACC
    methods.push_back({"reboot", &reboot<PyGlove>, METH_NOARGS, "reboot($self)\n--\n\nReboot device"});
}

void add_hand2_accessors(std::vector<PyMethodDef>& methods) {
#define KOVA_RES_ACC(ACC, CLS, PYNAME, PATH, DESC, KIND, T) \
    methods.push_back({#ACC, &accessor<PyHand2, CLS##Tag>, METH_NOARGS, #ACC "($self)\n--\n\n" DESC});
    KOVA_HAND2_TREE(KOVA_RES_ACC)
#undef KOVA_RES_ACC
    methods.push_back({"reboot", &reboot<PyHand2>, METH_NOARGS, "reboot($self)\n--\n\nReboot device"});
}

void add_hand1_accessors(std::vector<PyMethodDef>& methods) {
#define KOVA_RES_ACC(ACC, CLS, PYNAME, PATH, DESC, KIND, T) \
    methods.push_back({#ACC, &accessor<PyHand1, CLS##Tag>, METH_NOARGS, #ACC "($self)\n--\n\n" DESC});
    KOVA_HAND1_TREE(KOVA_RES_ACC)
#undef KOVA_RES_ACC
}

}  // namespace kova::pymod

namespace kova::pyk {
// Defines the specialisations that resources.hpp declares. They belong in this unit because
// define_resource and the methods it points to have internal linkage here.
#define KOVA_RES_DEFINE(ACC, CLS, PYNAME, PATH, DESC, KIND, T)          \
    KOVA_PY_CLASS_HOME(pymod::CLS)                               \
    template <>                                                  \
    void define<pymod::CLS>(ClassDef<pymod::CLS> & c) {          \
        pymod::define_resource<pymod::CLS##Tag>(c);              \
    }
KOVA_ALL_RESOURCES(KOVA_RES_DEFINE)
#undef KOVA_RES_DEFINE
}  // namespace kova::pyk
