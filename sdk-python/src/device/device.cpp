/*
 * Routes Python's path operations on a connected device to the SDK and builds the Python classes
 * that offer them. Get, set and publish look the path up among the device's resources, while
 * subscribe first tries the host-computed topics. The entry found gives a schema id and an
 * encoding, which choose between raw JSON bytes and a typed codec. On a miss, get and set may go
 * on to the SDK parameter store, whereas subscribe and publish raise. The templates near the end
 * unpack Python arguments, hold the object and call these functions, and the define
 * specializations register them for each class.
 */
#include "device/device.hpp"

#include <memory>
#include <array>
#include <unordered_set>

#include "device/convert.hpp"
#include "device/device_classes.hpp"
#include "device/resources.hpp"
#include "device/schema_table.hpp"
#include "kova_glove_ext/glove.hpp"
#include "kova_hand_ext/hand1.hpp"
#include "kova_hand_2_ext/hand2.hpp"
#include "kit/convert.hpp"
#include "kova/client/log.hpp"
#include "kova/client/manager.hpp"
#include "module/connection.hpp"
#include "kova/rt/core.hpp"
#include "module/errors.hpp"
#include "publisher/publisher.hpp"
#include "subscription/subscription.hpp"
#include "kova/sdk/device_ops.hpp"
#include "kova/sdk/manager.hpp"

namespace kova::pymod {

namespace {

// Kept as a plain byte because Resolved::encoding is one, so the two compare without a cast at
// each use.
constexpr std::uint8_t kJson = static_cast<std::uint8_t>(client::PayloadEncoding::Json);

// The host-computed topics that subscribe reaches by leaf name.
struct Leaf {
    // Written without a leading slash, because device_subscribe compares it with the path after
    // strip_one.
    std::string_view leaf;
    // Handed to subscribe_by_schema_id, which picks the message type; no resource lookup takes
    // place for these names.
    std::uint16_t schema_id;
};
// A topic must be known both to sdk::is_virtual_topic and to this table. One that only the SDK
// knows ends in "Unknown virtual resource" in device_subscribe. The array size is spelled out, so
// it has to grow with the rows.
constexpr std::array<Leaf, 18> kVirtualLeaves{{
    {"imu_data/palm", 0x0105},       {"imu_data/thumb", 0x0105},   {"imu_data/index", 0x0105},
    {"imu_data/middle", 0x0105},     {"imu_data/ring", 0x0105},    {"imu_data/pinky", 0x0105},
    {"tactile_zones_cache", 0x0102}, {"tf", 0x8004},               {"joint_states", 0x014A},
    {"joint_diagnostics", 0x014C},   {"emf_poses", 0x8001},        {"tf_static", 0x8004},
    {"tip_poses", 0x8003},           {"hand_joint_angles", 0x8005}, {"hand_skeleton", 0x8006},
    {"tactile_point_cloud", 0x8007}, {"tactile_residual", 0x8102}, {"tactile_binary", 0x8101},
}};

// Removes one slash at most: "/imu" gives "imu", but "//imu" gives "/imu". The result is a view
// into the argument's text and must not outlive it.
std::string_view strip_one(std::string_view p) { return p.starts_with('/') ? p.substr(1) : p; }

// Being noreturn, it lets callers test for failure, raise, and then use the result on the next
// line without an else branch.
[[noreturn]] void raise_sdk(sdk::SdkError e) { throw sdk_error_into_pyerr(std::move(e)); }

// A path without a resource on the device that is nonetheless no SDK parameter (names_device_path).
// Not found, whatever the parameter store holds; a dotted path under a node gets the text of its
// '/' spelling.
void refuse_missing_device_path(const sdk::Device& d, std::string_view path) {
    // Returning normally means the path may be an SDK parameter, and the caller goes on to the
    // parameter store.
    if (!names_device_path(d, path)) return;
    const std::string slashed = sdk::to_resource_path(strip_one(path));
    // A path with several levels gets the same wording that device_get and device_set use for a
    // '/' path, so "a.b" and "a/b" fail alike. A single name falls through to the path_not_found
    // error.
    if (slashed.find('/') != std::string::npos)
        throw kova_exception_from_string(client::format("Resource not found on device: '{}'", slashed));
    raise_sdk(sdk::SdkError::path_not_found(std::string(path)));
}

// A device that is gone took its streams and host-computed resources with it: say so rather than
// that the path names nothing.
void refuse_if_disconnected(const sdk::Device& d) {
    // Returns normally while the device is connected, so callers follow it with their own
    // not-found error. It runs only after a failed lookup and adds nothing to the successful road.
    if (!client::device_is_connected(*d.handle)) raise_sdk(sdk::SdkError::of(sdk::SdkError::Kind::Disconnected));
}

}  // namespace

// The id is padded to four hex digits, so 0x14A is shown as 0x014A, the way the ids are written in
// the table above.
void raise_unsupported_schema(std::uint16_t id, std::string_view op, std::string_view path) {
    throw kova_exception_from_string(client::format("Unsupported schema_id: 0x{:04X} for {} on path: {}", id, op, path));
}

std::string_view strip_leading_slash(std::string_view path) { return strip_one(path); }

// Looks for a slash after the first character that is not one. "/imu" is therefore flat,
// "/imu/palm" is hierarchical, and an empty or all-slash path is flat. Dots do not count:
// "sensor.gain" is flat, which is what lets it reach the parameter store when no resource matches.
bool is_hierarchical_path(std::string_view path) {
    const auto first = path.find_first_not_of('/');
    if (first == std::string_view::npos) return false;
    return path.find('/', first) != std::string_view::npos;
}

// Gathers the device's resources anew on each call and scans them in order, so the answer follows
// the device's present state and the first match wins. An empty result says only that nothing
// matched; the callers decide whether that means a parameter, a lost device or a wrong path.
std::optional<Resolved> resolve_resource(const sdk::Device& d, std::string_view path) {
    std::string query(strip_one(path));
    // Dots become slashes, so "sensor.gain", "sensor/gain" and "/sensor/gain" all look for the
    // same resource.
    for (auto& c : query)
        if (c == '.') c = '/';
    for (const auto& r : sdk::collect_resources(d, false, true)) {
        // The leading slash is dropped on this side too, since the query has already lost its own.
        if (strip_one(r.path) == query) return Resolved{r.schema_id, static_cast<std::uint8_t>(r.encoding)};
    }
    return std::nullopt;
}

// A resource on the device wins over an SDK parameter of the same name. The caller owns the
// returned reference.
PyObject* device_get(const sdk::Device& d, std::string_view path) {
    const auto r = resolve_resource(d, path);
    if (!r) {
        // A '/' path can only mean a device resource, so a miss is an error here and never a
        // parameter lookup. "a.b" passes this test and goes on.
        if (is_hierarchical_path(path))
            throw kova_exception_from_string(client::format("Resource not found on device: '{}'", path));
        // Has to come before the store is read; otherwise a path that belongs to the device would
        // come back as None, as if it were an unset parameter.
        refuse_missing_device_path(d, path);
        auto v = sdk::param_store_get(*d.param_store, path);
        // An unset parameter is no error: Python receives None.
        if (!v) return Py_NewRef(Py_None);
        return toml_value_to_py(*v);
    }
    // Typed resources leave here with the path as the caller wrote it; the checks below apply to
    // JSON resources alone.
    if (r->encoding != kJson) return get_by_schema_id(d, path, r->schema_id);
    // Validation comes before the deprecation warning and the request, so an invalid path raises
    // without either.
    if (auto ok = sdk::validate_param_path(path); !ok) raise_sdk(std::move(ok.error()));
    sdk::warn_deprecated_param(d, path);
    // The request uses the resource spelling of the path, while errors below quote the caller's
    // own spelling.
    auto bytes = client::device_get_raw(*d.handle, sdk::to_resource_path(path));
    if (!bytes) raise_sdk(sdk::device_detail::map_client_error(std::move(bytes.error()), path));
    return json_bytes_to_py(*bytes);
}

// Follows the order of device_get: device resource first, then the parameter store for flat or
// dotted names. A device resource is written through a typed codec when write_row finds a schema
// for it, even if its encoding is JSON. Failures are raised as Python exceptions, and the caller
// keeps ownership of `value`.
void device_set(const sdk::Device& d, std::string_view path, PyObject* value) {
    // A file name with a NUL would be cut there when opened: refused on every road, as Python's
    // file functions refuse it.
    // A path object is taken as os.fspath gives it.
    std::unique_ptr<PyObject, void (*)(PyObject*)> text{nullptr, Py_DecRef};
    // Only str and objects with __fspath__ are converted; other types go on unchanged to the
    // encoders below. The comma keeps both steps under the if. `text` owns the new object and
    // lives until the function returns, because `value` now points at it and is read on each of
    // the roads that follow.
    if (sdk::param_names_a_file(path) && (PyUnicode_Check(value) || PyObject_HasAttrString(value, "__fspath__")))
        text.reset(pyk::path_text_arg(value, "value")), value = text.get();
    const auto r = resolve_resource(d, path);
    if (!r) {
        // Keeps '/' paths out of the parameter store, so a mistyped resource path raises instead
        // of being stored as a new parameter.
        if (is_hierarchical_path(path))
            throw kova_exception_from_string(client::format("Resource not found on device: '{}'", path));
        refuse_missing_device_path(d, path);
        // The conversion is finished before the store is touched, so a value that cannot be
        // converted leaves the stored one as it was.
        param::Value v = py_to_toml_value(value);
        value_or_raise(sdk::param_store_set(*d.param_store, path, std::move(v)));
        return;
    }
    // An optional schema id for writing. When present it overrides the id the resource lists, and
    // it also takes a JSON resource off the raw JSON road.
    const auto row = write_row(d, r->schema_id, path);
    // Only a JSON resource without a write row is sent as serialized text.
    if (r->encoding == kJson && !row) {
        const std::string text = py_to_json_bytes(value);
        // The span borrows the bytes of the local string, which therefore has to stay in scope
        // until the request returns.
        const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
        value_or_raise(sdk::device_action_request(d, path, std::span<const std::uint8_t>(p, text.size())));
        return;
    }
    // Reached by typed resources and by JSON ones with a write row. Without a row, the resource's
    // own schema id is used.
    set_by_schema_id(d, path, row.value_or(r->schema_id), value);
}

// There is no parameter fallback here, since a parameter has no stream to publish on. A path that
// resolves gives a typed publisher or a JSON one, depending on its encoding.
PyObject* device_publish(const sdk::Device& d, std::string_view path) {
    const auto r = resolve_resource(d, path);
    if (!r) {
        // Checked first, so that a lost device is reported as disconnected rather than as a wrong
        // path.
        refuse_if_disconnected(d);
        throw kova_exception_from_string(client::format("Resource not found: {}", path));
    }
    if (r->encoding != kJson) return publish_by_schema_id(d, path, r->schema_id);
    // The raw stream goes into the Python publisher together with an encoder chosen from the path
    // and schema id. If the stream cannot be opened, value_or_raise throws and no publisher is
    // created.
    return new_json_publisher(value_or_raise(sdk::publish_raw(d, path)), path, d, json_row_encoder(d, path, r->schema_id));
}

void device_execute(const sdk::Device& d, std::string_view path) {
    // Host-side internal operations are never reachable from Python, whatever the device has.
    if (const auto* def = sdk::find_virtual_resource_def(sdk::device_type_of(d), path); def && def->internal)
        pyk::raise(PyExc_PermissionError, client::format("Operation '{}' is not available", path));
    // Logged ahead of the checks below, so an attempt they refuse still appears in the log; an
    // internal operation has already been rejected and does not.
    client::log(client::LogLevel::Info, sdk::kDeviceLog, "[{}] EXECUTE {}", d.handle->name, path);
    // Applied to the caller's text, before the slash is put in front.
    if (auto ok = sdk::validate_topic_path(path); !ok) raise_sdk(std::move(ok.error()));
    // Node entries are looked up with a leading slash: "reboot" becomes "/reboot". The errors keep
    // the caller's spelling.
    const std::string full = "/" + std::string(path);
    auto entry = sdk::lookup_node_info(*d.handle, full);
    if (!entry) raise_sdk(sdk::SdkError::path_not_found(std::string(path)));
    // Separates a path that exists but is no action, which gives access denied, from one the
    // device does not have, which gives path not found above.
    if (!entry->can_exec) raise_sdk(sdk::SdkError::access_denied(std::string(path), "ACTION"));
    // An action is started by writing true to its path. The value carries no argument.
    auto r = client::device_set_bool(*d.handle, full, true);
    if (!r) raise_sdk(sdk::device_detail::map_client_error(std::move(r.error()), path));
}

// Host-computed topics are tried before device resources, so they win when both carry the same
// name. The remaining paths are resolved as in device_publish, with a typed or a JSON subscription
// as the result.
PyObject* device_subscribe(const sdk::Device& d, std::string_view path) {
    const std::string_view leaf = strip_one(path);
    // The test uses the serial number and the name without its slash, so "/tf" and "tf" reach the
    // same topic.
    if (sdk::is_virtual_topic(d.sn, leaf)) {
        for (const auto& row : kVirtualLeaves)
            if (row.leaf == leaf) return subscribe_by_schema_id(d, leaf, row.schema_id);
        // Reached when the SDK counts the name as host-computed but the table has no row for it.
        // It raises rather than falling back to a device resource.
        throw kova_exception_from_string(client::format("Unknown virtual resource: {}", leaf));
    }
    const auto r = resolve_resource(d, path);
    if (!r) {
        refuse_if_disconnected(d);
        throw kova_exception_from_string(client::format("Resource not found: {}", path));
    }
    if (r->encoding != kJson) return subscribe_by_schema_id(d, path, r->schema_id);
    auto raw = client::client_subscribe_raw(*d.handle, path);
    if (!raw) raise_sdk(sdk::device_detail::map_client_error(std::move(raw.error()), path));
    // Ownership passes along: the raw stream moves into the JsonSlot, and the slot into the Python
    // subscription. The text is copied, because `path` is only a view of the caller's string.
    return new_subscription(std::make_unique<JsonSlot>(std::move(*raw)), "json", std::string(path), d.sn, 0, 0);
}

// ---- the Python classes -------------------------------------------------------------------

namespace {

using pyk::kPathParams;
using pyk::kPathValueParams;
// The names double as Python keywords, so renaming one breaks calls such as
// set_device_log_elf(elf_path=...).
constexpr pyk::Param kElfParams[] = {{"elf_path"}};
constexpr pyk::Param kDeviceParams[] = {{"device"}};

// Works for any class whose struct has a `device` member. It returns a reference into the Python
// object's contents, so the SharedRef it came from must stay alive while the reference is used.
template <class C>
const sdk::Device& dev(const C& c) {
    return c.device;
}

// Bytes that are not valid UTF-8 become U+FFFD, so an odd device name still prints instead of
// raising UnicodeDecodeError. Returns a new reference.
PyObject* device_str_py(std::string_view s) {
    return pyk::check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// Wraps each item as a Python object and returns a new list in the same order; an empty vector
// gives an empty list. If one item fails to wrap, the exception goes on and nothing is leaked.
template <class V>
PyObject* list_of(std::vector<V> items) {
    PyObject* list = pyk::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* o;
        try {
            o = pyk::wrap(std::move(items[i]));
        } catch (...) {
            // Releasing the list also releases the items already placed in it. The slots not yet
            // filled are null, which list deallocation accepts.
            Py_DECREF(list);
            throw;
        }
        // This macro takes over the reference to the item, so there must be no decref afterwards.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), o);
    }
    return list;
}

// The job captures the device by value, so it does not depend on the caller's reference if the
// wait is interrupted.
void disconnect_device(const sdk::Device& d) {
    value_or_raise(pyk::interruptible_work([d] { return sdk::device_disconnect(d); }));
}

// Entry points shared by every device class C.
template <class C>
PyObject* m_get(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // A null result tells CPython that an exception is set; guarded supplies it when the body
    // throws. The other entry points below rely on the same arrangement.
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"get", kPathParams}, args, n, kw, a);
        // The path is converted to a string before the object is borrowed, so a wrong argument
        // type raises without touching the device.
        const auto path = pyk::arg<std::string>(a[0], "path");
        pyk::SharedRef<C> ref(self);
        return device_get(dev(*ref), path);
    });
}
// The value goes to device_set as a borrowed reference. That function returns nothing, so a new
// reference to None stands for success.
template <class C>
PyObject* m_set(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[2];
        pyk::bind_fast(pyk::Signature{"set", kPathValueParams}, args, n, kw, a);
        const auto path = pyk::arg<std::string>(a[0], "path");
        pyk::SharedRef<C> ref(self);
        device_set(dev(*ref), path, a[1]);
        return Py_NewRef(Py_None);
    });
}
template <class C>
PyObject* m_subscribe(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"subscribe", kPathParams}, args, n, kw, a);
        const auto path = pyk::arg<std::string>(a[0], "path");
        pyk::SharedRef<C> ref(self);
        return device_subscribe(dev(*ref), path);
    });
}
template <class C>
PyObject* m_publish(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"publish", kPathParams}, args, n, kw, a);
        const auto path = pyk::arg<std::string>(a[0], "path");
        pyk::SharedRef<C> ref(self);
        return device_publish(dev(*ref), path);
    });
}
template <class C>
PyObject* m_execute(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"execute", kPathParams}, args, n, kw, a);
        const auto path = pyk::arg<std::string>(a[0], "path");
        pyk::SharedRef<C> ref(self);
        device_execute(dev(*ref), path);
        return Py_NewRef(Py_None);
    });
}
// The unnamed second parameter is the argument slot that METH_NOARGS functions receive and leave
// unused.
template <class C>
PyObject* m_disconnect(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<C> ref(self);
        disconnect_device(dev(*ref));
        return Py_NewRef(Py_None);
    });
}

// Copies the access flags and moves the paths out of the SDK's list. That list is a temporary
// which the range-for keeps alive until the loop ends.
template <class C>
PyObject* m_resources(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<C> ref(self);
        std::vector<Resource> out;
        for (auto& r : sdk::list_resources(ref->device))
            out.push_back({std::move(r.path), r.can_get, r.can_set, r.can_sub, r.can_pub, r.can_exec});
        return list_of(std::move(out));
    });
}

template <class C>
PyObject* m_params(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<C> ref(self);
        std::vector<Param> out;
        for (auto& p : sdk::list_params(ref->device)) out.push_back({std::move(p.path), p.can_get, p.can_set});
        return list_of(std::move(out));
    });
}

template <class C>
PyObject* m_topics(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<C> ref(self);
        std::vector<Topic> out;
        // Global topics are left out because they do not belong to a single device; the class
        // documentation sends callers to SdkManager for them.
        for (auto& t : sdk::collect_topics(ref->device))
            if (!t.global) out.push_back({std::move(t.path), t.can_sub, t.can_pub});
        return list_of(std::move(out));
    });
}

template <class C>
PyObject* m_nodes(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<C> ref(self);
        std::vector<NodeInfo> out;
        for (auto& p : sdk::list_node_paths(ref->device)) out.push_back({std::move(p)});
        return list_of(std::move(out));
    });
}

// The job keeps its own copy of the store pointer, since it runs while other Python threads may go
// on. A failed write comes back as a value and is raised by value_or_raise.
template <class C>
PyObject* m_save_params(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<C> ref(self);
        // Another process may hold the file's lock for its own save: wait without the interpreter lock.
        value_or_raise(pyk::unlocked([store = ref->device.param_store] { return sdk::save_params(store); }));
        return Py_NewRef(Py_None);
    });
}

template <class C>
PyObject* m_log_dir(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<C> ref(self);
        return device_str_py(ref->device.log_state->log_dir.string());
    });
}

// The log state and the path are captured by value, so the worker needs nothing from this call's
// stack if Ctrl-C ends the wait early.
template <class C>
PyObject* m_set_elf(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"set_device_log_elf", kElfParams}, args, n, kw, a);
        const auto path = pyk::path_arg(a[0], "elf_path");
        pyk::SharedRef<C> ref(self);
        // A long file is read on a worker of its own, so Ctrl-C ends the wait.
        auto r = pyk::interruptible_work([log_state = ref->device.log_state, path] {
            return sdk::set_device_log_elf(*log_state, path);
        });
        // The SDK reports the failure as plain text, so it is wrapped in an internal SDK error to
        // give Python an exception of the usual kind.
        if (!r) raise_sdk(sdk::SdkError::internal(r.error()));
        return Py_NewRef(Py_None);
    });
}

template <class C>
PyObject* p_device_name(const C& c) {
    return device_str_py(c.device.handle->name);
}
template <class C>
PyObject* p_serial(const C& c) { return device_str_py(c.device.handle->sn); }
// Gives None when the handle holds no device information, so Python callers must test for it
// before reading the fields.
template <class C>
PyObject* p_info(const C& c) {
    const auto& i = c.device.handle->device_info;
    if (!i) return Py_NewRef(Py_None);
    return pyk::wrap(DeviceInfo{i->serial_number, i->firmware_version});
}
// Asks the client on every read; nothing is cached, so two reads in a row may differ.
template <class C>
PyObject* p_connected(const C& c) {
    return Py_NewRef(client::device_is_connected(*c.device.handle) ? Py_True : Py_False);
}

// The connection state is spelled "true" or "false" in lower case, unlike Python's own booleans.
std::string device_repr(const PyDevice& c) {
    return client::format("KovaDevice(name='{}', sn='{}', connected={})", c.device.handle->name, c.device.handle->sn,
                       client::device_is_connected(*c.device.handle) ? "true" : "false");
}

// Lets Python build a specific class from a generic KovaDevice, as in KovaGlove(device). The
// argument must be a KovaDevice; another device class is refused, even if it holds the same kind
// of device.
template <class C>
PyObject* class_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind(pyk::Signature{"__new__", kDeviceParams}, args, kwargs, a);
        if (!pyk::is_instance<PyDevice>(a[0])) {
            // The cast error is raised and caught at once so that it can be thrown again with the
            // argument's name in it. Control does not continue past this block.
            try {
                pyk::raise_cast(a[0], "KovaDevice");
            } catch (const pyk::PyErr&) {
                pyk::rethrow_for_argument("device");
            }
        }
        pyk::SharedRef<PyDevice> ref(a[0]);
        // Copies the device out of the generic object, so the new object does not rely on the old
        // one staying alive.
        return pyk::wrap(C{ref->device});
    });
}

// Assigns the property and method tables instead of adding to them, so it has to run before the
// add_* helpers; called later, it would wipe out what they registered.
template <class C>
void define_device_class(pyk::ClassDef<C>& c, std::string (*repr)(const C&)) {
    c.ctor = &class_new<C>;
    c.repr = repr;
    c.properties = {pyk::computed<C, &p_device_name<C>>("device_name", "")};  // no docstring
    // CPython reads the text before the "--" line as the signature shown by help() and inspect, so
    // that layout must be kept in every docstring here.
    c.methods = {{"disconnect", &m_disconnect<C>, METH_NOARGS, "disconnect($self)\n--\n\n"}};
}

constexpr const char* kPublishDoc = "publish($self, path)\n--\n\nCreate a publisher for a topic";
// The second-generation hand passes this in place of the default to point users to its typed
// calls.
constexpr const char* kHand2PublishDoc =
    "publish($self, path)\n--\n\nCreate a typed publisher for a named topic, for example \"joint_command\".\n\n"
    "For the typed API prefer the resource style: `hand.joint_command().publish()`.";

// The generic path family and the identity properties of the glove and the second-generation hand
// (the first-generation hand reaches the path family through its `device`).
template <class C>
void add_path_api(pyk::ClassDef<C>& c, const char* publish_doc = kPublishDoc) {
    // The method table stores every function as a PyCFunction, whatever its real parameters. Going
    // through void (*)() keeps compilers from warning about the mismatched cast.
    auto fast = [](auto f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); };
    // Must match the functions' real parameter list: CPython chooses how to call them from these
    // flags alone, and a wrong flag would pass the wrong arguments.
    constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
    c.methods.push_back(
        {"get", fast(&m_get<C>), kFast, "get($self, path)\n--\n\nGet a resource value (synchronous, unified routing)"});
    c.methods.push_back({"set", fast(&m_set<C>), kFast,
                         "set($self, path, value)\n--\n\nSet a resource value (synchronous, unified routing)\n\n"
                         KOVA_DOC_SET_INTERRUPTED});
    c.methods.push_back({"subscribe", fast(&m_subscribe<C>), kFast, "subscribe($self, path)\n--\n\nSubscribe to a topic stream"});
    c.methods.push_back({"publish", fast(&m_publish<C>), kFast, publish_doc});
    c.properties.push_back(pyk::computed<C, &p_serial<C>>("serial_number", "Get the serial number"));
    c.properties.push_back(pyk::computed<C, &p_info<C>>("info", "Get device information"));
    c.properties.push_back(pyk::computed<C, &p_connected<C>>("is_connected", "Check whether the device is connected"));
    c.methods.push_back({"resources", &m_resources<C>, METH_NOARGS, "resources($self)\n--\n\n"});
    c.methods.push_back({"params", &m_params<C>, METH_NOARGS, "params($self)\n--\n\n"});
    c.methods.push_back({"topics", &m_topics<C>, METH_NOARGS, "topics($self)\n--\n\n"});
    c.methods.push_back({"nodes", &m_nodes<C>, METH_NOARGS, "nodes($self)\n--\n\n"});
    c.methods.push_back({"execute", fast(&m_execute<C>), METH_FASTCALL | METH_KEYWORDS, "execute($self, path)\n--\n\n"});
    c.methods.push_back({"save_params", &m_save_params<C>, METH_NOARGS, "save_params($self)\n--\n\n"});
}

// The class name is passed in because the struct does not know its Python name. No connection
// state is shown here, unlike in device_repr.
template <class C>
std::string named_repr(const C& c, const char* cls) {
    return client::format("{}(serial_number='{}', device_name='{}')", cls, c.device.sn, c.device.handle->name);
}

}  // namespace

// The switch reads the device type before the device is moved into the chosen wrapper. An
// unrecognized type is no error: it becomes a generic KovaDevice, which still offers the whole
// path API.
PyObject* wrap_device_by_kind(sdk::Device d) {
    switch (sdk::device_type_of(d)) {
    case 1: return pyk::wrap(PyGlove{std::move(d)});
    case sdk::kDeviceTypeHand2: return pyk::wrap(PyHand2{std::move(d)});
    case sdk::kDeviceTypeNativeHand: return pyk::wrap(PyHand1{std::move(d)});
    default: return pyk::wrap(PyDevice{std::move(d)});
    }
}

// Tries the wrapper classes one after another and returns a copy of the device, so the result
// stays usable after the Python object is released. Anything else ends in raise_cast, which
// throws, so no return follows it.
sdk::Device device_of(PyObject* o, const char* what) {
    if (pyk::is_instance<PyDevice>(o)) return pyk::SharedRef<PyDevice>(o)->device;
    if (pyk::is_instance<PyGlove>(o)) return pyk::SharedRef<PyGlove>(o)->device;
    if (pyk::is_instance<PyHand2>(o)) return pyk::SharedRef<PyHand2>(o)->device;
    if (pyk::is_instance<PyHand1>(o)) return pyk::SharedRef<PyHand1>(o)->device;
    pyk::raise_cast(o, what);
}

}  // namespace kova::pymod

namespace kova::pyk {

using namespace kova::pymod;

KOVA_PY_CLASS_HOME(PyDevice)
template <>
void define<PyDevice>(ClassDef<PyDevice>& c) {
    // This class writes its tables out in full instead of using define_device_class and
    // add_path_api, so a method added there does not appear here by itself. The entry points are
    // the same templates, only with longer documentation.
    auto fast = [](auto f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); };
    constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
    // The getters are the templates the other classes use, instantiated for PyDevice.
    c.properties = {computed<PyDevice, &p_device_name<PyDevice>>("device_name", "Get the device name (alias)"),
                    computed<PyDevice, &p_serial<PyDevice>>("serial_number", "Get the serial number"),
                    computed<PyDevice, &p_info<PyDevice>>("info", "Get device information"),
                    computed<PyDevice, &p_connected<PyDevice>>("is_connected", "Check whether the device is connected")};
    // Entries wrapped in `fast` need kFast and take arguments; the bare ones take none and need
    // METH_NOARGS. Change the function and its flag together.
    c.methods = {
        {"resources", &m_resources<PyDevice>, METH_NOARGS,
         "resources($self)\n--\n\nGet the resource list\n\n"
         "The device's own resources and the host-computed ones whose inputs it offers; internal ones are left out.\n\n"
         "Args:\n    None.\n\n"
         "Returns:\n    list[Resource]: path and access flags (can_get, can_set, can_sub, can_pub, can_exec).\n\n"
         "Raises:\n    KovaException: the device cannot be asked.\n\n"
         "Example:\n    >>> [r.path for r in dev.resources() if r.can_sub]"},
        {"get", fast(&m_get<PyDevice>), kFast,
         "get($self, path)\n--\n\nGet a resource value (synchronous, unified routing)\n\n"
         "Prefers device resources (protocol GET); falls back to the SdkParamStore on a miss.\n\n"
         "Args:\n    path (str): resource path, '.' or '/' between levels, e.g. 'sensor.gain'.\n\n"
         "Returns:\n    The value: a message object, a number, a string, bytes or a list; None for an unset parameter.\n\n"
         "Raises:\n    KovaException: the path is invalid, not readable, or the device does not answer.\n"
         "    TypeError: path is not a str.\n\n"
         "Example:\n    >>> dev.get('sensor.gain')"},
        {"set", fast(&m_set<PyDevice>), kFast,
         "set($self, path, value)\n--\n\nSet a resource value (synchronous, unified routing)\n\n"
         "A device resource is written on the device (protocol SET); an SDK parameter (a '.' path the device has no "
         "resource for) is kept in the SdkParamStore.\n\n"
         "Args:\n    path (str): resource path, '.' or '/' between levels.\n"
         "    value: a message object of the resource's type, or a number, string, bytes or list.\n\n"
         "Returns:\n    None\n\n"
         "Raises:\n    KovaException: the path is invalid or not writable, or the device refuses or does not answer.\n"
         "    ValueError: a value the device must not receive (e.g. a non-finite command).\n"
         "    TypeError: the value is not of the resource's type.\n\n"
         "Example:\n    >>> dev.set('sensor.gain', 2.0)\n\n"
         KOVA_DOC_SET_INTERRUPTED},
        {"params", &m_params<PyDevice>, METH_NOARGS,
         "params($self)\n--\n\nGet the list of all parameters\n\n"
         "The device's readable or writable resources, with '.' between levels.\n\n"
         "Args:\n    None.\n\n"
         "Returns:\n    list[Param]: path, can_get and can_set.\n\n"
         "Raises:\n    KovaException: the device cannot be asked.\n\n"
         "Example:\n    >>> [p.path for p in dev.params() if p.can_set]"},
        {"topics", &m_topics<PyDevice>, METH_NOARGS,
         "topics($self)\n--\n\nGet the device-level topic list\n\n"
         "Global topics (such as tf_static) are reached through SdkManager and are not listed.\n\n"
         "Args:\n    None.\n\n"
         "Returns:\n    list[Topic]: path, can_sub and can_pub.\n\n"
         "Raises:\n    KovaException: the device cannot be asked.\n\n"
         "Example:\n    >>> [t.path for t in dev.topics() if t.can_sub]"},
        {"nodes", &m_nodes<PyDevice>, METH_NOARGS,
         "nodes($self)\n--\n\nGet the list of all nodes\n\n"
         "The device's node paths, as it announces them.\n\n"
         "Args:\n    None.\n\n"
         "Returns:\n    list[NodeInfo]: one per node path of the device.\n\n"
         "Raises:\n    KovaException: the device cannot be asked.\n\n"
         "Example:\n    >>> [n.path for n in dev.nodes()]"},
        {"subscribe", fast(&m_subscribe<PyDevice>), kFast,
         "subscribe($self, path)\n--\n\nSubscribe to a topic stream\n\n"
         "Samples of a device topic, or of a resource the host computes from the device's streams.\n\n"
         "Args:\n    path (str): a device topic or a host-computed resource of the device.\n\n"
         "Returns:\n    Subscription: recv() / recv_async() give the samples received after the call.\n\n"
         "Raises:\n    KovaException: the path names no topic, or the device is disconnected.\n"
         "    TypeError: path is not a str.\n\n"
         "Example:\n    >>> sub = dev.subscribe('imu')\n    >>> sample = sub.recv()"},
        {"publish", fast(&m_publish<PyDevice>), kFast,
         "publish($self, path)\n--\n\nCreate a publish stream\n\n"
         "Values sent on it go to the device topic as the topic's type, in the order sent.\n\n"
         "Args:\n    path (str): a device topic that accepts publishing.\n\n"
         "Returns:\n    Publisher: send(value) / send_async(value); close() ends the stream.\n\n"
         "Raises:\n    KovaException: the path names no publishable topic, or the device is disconnected.\n"
         "    TypeError: path is not a str.\n\n"
         "Example:\n    >>> pub = dev.publish('command')\n    >>> pub.send(value)"},
        {"execute", fast(&m_execute<PyDevice>), kFast,
         "execute($self, path)\n--\n\nExecute an action\n\n"
         "Runs the device's action once and waits for its answer.\n\n"
         "Args:\n    path (str): an action of the device.\n\n"
         "Returns:\n    None\n\n"
         "Raises:\n    KovaException: the path names no action, or the device refuses or does not answer.\n"
         "    PermissionError: the action is internal to the SDK.\n\n"
         "Example:\n    >>> dev.execute('reboot')\n\n" KOVA_DOC_ACTION_INTERRUPTED},
        {"save_params", &m_save_params<PyDevice>, METH_NOARGS,
         "save_params($self)\n--\n\nSave all parameters to disk\n\n"
         "Default file: ~/.kova/sdk/params/<device_sn>.toml\n\n"
         "Args:\n    None.\n\n"
         "Returns:\n    None\n\n"
         "Raises:\n    KovaException: the parameter file cannot be written.\n\n"
         "Example:\n    >>> dev.set('sensor.gain', 2.0)\n    >>> dev.save_params()"},
        {"disconnect", &m_disconnect<PyDevice>, METH_NOARGS,
         "disconnect($self)\n--\n\nDisconnect\n\n"
         "The object stays valid; operations that need the device fail afterwards.\n\n"
         "Args:\n    None.\n\n"
         "Returns:\n    None\n\n"
         "Raises:\n    KovaException: the manager cannot disconnect the device.\n\n"
         "Example:\n    >>> dev.disconnect()"},
        {"get_device_log_dir", &m_log_dir<PyDevice>, METH_NOARGS,
         "get_device_log_dir($self)\n--\n\nGet the storage directory for device log binary files\n\n"
         "Default: ~/.kova/logs/ with files named device_YYYY-MM-DD.bin\n\n"
         "Args:\n    None.\n\n"
         "Returns:\n    str: the directory.\n\n"
         "Raises:\n    Nothing of its own.\n\n"
         "Example:\n    >>> dev.get_device_log_dir()"},
        {"set_device_log_elf", fast(&m_set_elf<PyDevice>), kFast,
         "set_device_log_elf($self, elf_path)\n--\n\nManually set the firmware ELF file path\n\n"
         "The device's log lines are decoded with the symbols of this file from now on.\n\n"
         "Args:\n    elf_path (str): the firmware ELF file.\n\n"
         "Returns:\n    None\n\n"
         "Raises:\n    KovaException: the file cannot be read or is not an ELF file (\"Failed to set ELF: ...\").\n"
         "    TypeError: elf_path is not a str.\n\n"
         "Example:\n    >>> dev.set_device_log_elf('/path/to/firmware.elf')"},
    };
    // The generic handle's text includes the connection state, which the named classes leave out.
    c.repr = &device_repr;
}

KOVA_PY_CLASS_HOME(PyGlove)
template <>
void define<PyGlove>(ClassDef<PyGlove>& c) {
    // Comes first, because it replaces the tables that the calls after it extend. The lambda
    // captures nothing, so it converts to the plain function pointer that is expected.
    define_device_class<PyGlove>(c, [](const PyGlove& g) { return named_repr(g, "KovaGlove"); });
    add_glove_accessors(c.methods);
    add_path_api(c);
    auto fast = [](auto f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); };
    // The device log methods are registered separately, since add_path_api does not include them.
    // The glove gets them here, while the two hand definitions below do not add them.
    c.methods.push_back({"get_device_log_dir", &m_log_dir<PyGlove>, METH_NOARGS, "get_device_log_dir($self)\n--\n\n"});
    c.methods.push_back({"set_device_log_elf", fast(&m_set_elf<PyGlove>), METH_FASTCALL | METH_KEYWORDS,
                         "set_device_log_elf($self, elf_path)\n--\n\n"});
    add_glove_members(c);
}
KOVA_PY_CLASS_HOME(PyHand2)
template <>
void define<PyHand2>(ClassDef<PyHand2>& c) {
    define_device_class<PyHand2>(c, [](const PyHand2& g) { return named_repr(g, "VedoZuvi2"); });
    add_hand2_accessors(c.methods);
    add_hand2_members(c);
    // Brings the same path methods as on the glove, with the hand's own text for publish.
    add_path_api(c, kHand2PublishDoc);
}
KOVA_PY_CLASS_HOME(PyHand1)
template <>
void define<PyHand1>(ClassDef<PyHand1>& c) {
    // Only the shared base and the hand's own accessors and members are added here. A path method
    // meant for this class too cannot simply go into add_path_api, which is not called for it.
    define_device_class<PyHand1>(c, [](const PyHand1& g) { return named_repr(g, "VedoZuvi"); });
    add_hand1_accessors(c.methods);
    add_hand1_members(c);
}

}  // namespace kova::pyk
