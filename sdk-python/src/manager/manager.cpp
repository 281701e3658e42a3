// SdkManager: the Python handle of the process-wide SDK manager. Holds nothing; every method
// works on the manager's state. The first instance() also sets the process up: the SDK logger,
// log pruning and the crash and exit hooks.
#include "manager/manager.hpp"
#include "manager/tf.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>

#include "device/device.hpp"
#include "device/schema_table.hpp"
#include "kit/convert.hpp"
#include "kova/client/discovery.hpp"
#include "kova/client/manager.hpp"
#include "kova/client/message.hpp"
#include "kova/sdk/device_ops.hpp"
#include "kova/sdk/log.hpp"
#include "kova/sdk/manager.hpp"
#include "kova/sdk/sdk_logger.hpp"
#include "kova/sdk/users.hpp"
#include "module/connection.hpp"
#include "kova/rt/core.hpp"
#include "module/errors.hpp"
#include "subscription/subscription.hpp"

namespace kova::pymod {

namespace {

// Runs in a namespace of its own, so a script's globals (sys, threading, traceback, atexit)
// are never rebound.
constexpr const char* kHookSource = R"PY(
import os
import sys
import threading
import traceback
import atexit

# _kova_shield and _kova_bound_exit_waits come from the module (see install_hooks): the shield is
# native, so no Ctrl-C can come between the call of a hook and its own start, and whatever the
# logging raises (a KeyboardInterrupt included) never keeps the previous hook from being called.

def _kova_log_crash(exc_type, exc_value, exc_tb):
    # A Ctrl-C is no crash.
    if not issubclass(exc_type, KeyboardInterrupt):
        text = "".join(traceback.format_exception(exc_type, exc_value, exc_tb))
        import kova_sdk
        kova_sdk._log_python_crash(text)

def _kova_log_thread_crash(args):
    text = "".join(traceback.format_exception(args.exc_type, args.exc_value, args.exc_traceback))
    import kova_sdk
    kova_sdk._log_python_crash(text)

sys.excepthook = _kova_shield(_kova_log_crash, sys.excepthook)
threading.excepthook = _kova_shield(_kova_log_thread_crash, threading.excepthook)

# The sessions belong to this process: a forked child leaves them to it.
_kova_owner = os.getpid()

def _kova_exit():
    if os.getpid() != _kova_owner:
        return
    import kova_sdk
    # The goodbyes are sent without waiting past the bound for a device that no longer answers;
    # a further Ctrl-C ends the wait at once.
    _kova_bound_exit_waits()
    try:
        kova_sdk.SdkManager.instance().disconnect_all()
    except BaseException:
        pass
    kova_sdk._cleanup_callback_subscriptions()

_kova_exit_hook = _kova_shield(_kova_exit, None)
atexit.register(_kova_exit_hook)
# For the exits that skip atexit (a multiprocessing child's).
_kova_native = sys.modules.get("kova_sdk._kova_sdk")
if _kova_native is not None:
    _kova_native._manager_exit = _kova_exit_hook
)PY";

// Goes from false to true once per process and is never reset. A second set-up would take the
// installed hooks as the previous ones and chain them to themselves, logging each crash twice.
std::atomic<bool> g_set_up{false};

// Qualified keeps the type name as the type object stores it; Short cuts it after the last dot, so
// "a.b.Err" becomes "Err".
enum class TypeName { Qualified, Short };

// "TypeName: message" of the pending exception, which is cleared.
std::string take_error_text(TypeName name) {
    // PyErr_Fetch clears the error indicator and hands over three references, any of which may be
    // null; they are released at the end. Until it is normalized, the value may be missing or not
    // yet an instance of the exception type, so its text is read only afterwards.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    std::string text = type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "Exception";
    // strrchr finds the last dot, so a name without one stays whole.
    if (name == TypeName::Short)
        if (const char* dot = std::strrchr(text.c_str(), '.')) text = dot + 1;
    // The message is best effort. With no value, or when str() or the UTF-8 conversion fails, the
    // result is just the type name.
    if (PyObject* s = value ? PyObject_Str(value) : nullptr) {
        if (const char* u = PyUnicode_AsUTF8(s)) text += std::string(": ") + u;
        Py_DECREF(s);
    }
    // Drops an error that str() or the UTF-8 conversion may have raised above, so the caller goes
    // on with no exception pending.
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return text;
}

// The whole wait of the exit's disconnections: every request's reply is waited for until then at
// most, so a silent device costs this once, not once per stream and goodbye.
constexpr auto kExitWaitBound = std::chrono::milliseconds(1000);

// A hook: calls `log` (its failure, a KeyboardInterrupt included, is dropped), then the previous
// hook, if any, with the same arguments. Native, so nothing runs between its call and its start;
// a Ctrl-C that came while it logged is dropped rather than let it skip the previous hook.
PyObject* shielded_hook(PyObject* pair, PyObject* const* args, Py_ssize_t n) {
    // The pair is the function's self object, packed by make_shield. Both items are borrowed from
    // it, and the function object keeps the pair alive during the call.
    PyObject* log = PyTuple_GET_ITEM(pair, 0);
    PyObject* previous = PyTuple_GET_ITEM(pair, 1);
    // The arguments are passed on as they came, without the vectorcall offset flag: the array
    // belongs to this function's caller, so the callee may not use the slot before it. The same
    // array goes to the previous hook below.
    PyObject* r = PyObject_Vectorcall(log, args, static_cast<std::size_t>(n), nullptr);
    if (r) Py_DECREF(r);
    else PyErr_Clear();
    // Runs the signal handlers that are already due. A KeyboardInterrupt they raise is cleared
    // here; left pending, it would be set while the previous hook is called.
    if (PyErr_CheckSignals() < 0) PyErr_Clear();
    if (previous == Py_None) Py_RETURN_NONE;
    // The previous hook's result or exception becomes the result of this one, unlike that of the
    // logging call, which is dropped.
    return PyObject_Vectorcall(previous, args, static_cast<std::size_t>(n), nullptr);
}
// A function object keeps a pointer to its PyMethodDef and does not copy it, so this and the other
// definitions need static storage. This one is shared by all shields, which differ only in the
// pair they carry.
PyMethodDef kShieldedHook{"_kova_hook", pyk::fast(&shielded_hook), METH_FASTCALL, nullptr};

// Turns a logging function and a previous hook into one callable. The hook script calls it with
// the old sys.excepthook or threading.excepthook as second argument, or with None when there is
// nothing to chain to, as for its exit hook.
PyObject* make_shield(PyObject*, PyObject* const* args, Py_ssize_t n) {
    if (n != 2) {
        PyErr_SetString(PyExc_TypeError, "_kova_shield takes 2 arguments");
        return nullptr;
    }
    PyObject* pair = PyTuple_Pack(2, args[0], args[1]);
    if (!pair) return nullptr;
    // The function takes its own reference to the pair, so the local one is released whether or
    // not the creation succeeded. On failure the null result goes back with the Python error set.
    PyObject* f = PyCFunction_New(&kShieldedHook, pair);
    Py_DECREF(pair);
    return f;
}
PyMethodDef kMakeShield{"_kova_shield", pyk::fast(&make_shield), METH_FASTCALL, nullptr};

PyObject* bound_exit_waits(PyObject*, PyObject*) {
    // The bound is a point in time, counted from this call, and not a length of time for each
    // request. That is why the exit hook calls it right before disconnect_all: called when the
    // hooks are installed, it would have run out one second later.
    client::cap_request_waits(rt::Clock::now() + kExitWaitBound);
    Py_RETURN_NONE;
}
PyMethodDef kBoundExitWaits{"_kova_bound_exit_waits", &bound_exit_waits, METH_NOARGS, nullptr};

// Returns false with the Python error still set, so that install_hooks can put its text in the
// log. PyDict_SetItemString adds a reference of its own, hence the release in both outcomes.
bool put_function(PyObject* globals, PyMethodDef* def) {
    PyObject* f = PyCFunction_New(def, nullptr);
    if (!f) return false;
    const int rc = PyDict_SetItemString(globals, def->ml_name, f);
    Py_DECREF(f);
    return rc == 0;
}

// Runs the hook script in a fresh dictionary. A failure is not passed to the caller: it ends as a
// logged warning, and instance() still returns a manager without the hooks.
void install_hooks() {
    PyObject* globals = PyDict_New();
    if (!globals) {
        PyErr_Clear();
        return;
    }
    PyObject* result = nullptr;
    // The chain stops at the first failure and leaves its error pending for the warning below.
    // Both native functions must be in the dictionary before the script runs, because its top
    // level already calls _kova_shield.
    if (PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) == 0 &&
        PyDict_SetItemString(globals, "__name__", PyUnicode_FromString("_kova_hooks")) == 0 &&
        put_function(globals, &kMakeShield) && put_function(globals, &kBoundExitWaits)) {
        if (PyObject* code = Py_CompileString(kHookSource, "<kova_sdk hooks>", Py_file_input)) {
            // The same dictionary serves as globals and locals. The script's top-level names
            // therefore land where its functions look them up later, when a hook fires.
            result = PyEval_EvalCode(code, globals, globals);
            Py_DECREF(code);
        }
    }
    // Covers a failure in the dictionary set-up, the compilation and the run alike.
    // take_error_text also clears the exception, so none is left pending when control returns to
    // instance().
    if (!result)
        sdk::log_record(sdk::LogLevel::Warn, "_kova_sdk",
                        "Failed to install Python crash hooks: " + take_error_text(TypeName::Qualified));
    Py_XDECREF(result);
    // Gives up only the local reference. Once installed, the hooks keep the dictionary alive,
    // since each Python function refers to its globals.
    Py_DECREF(globals);
}

// The exchange lets exactly one caller through. The flag is set before the work starts, so a call
// to instance() made during the set-up, or later by the exit hook, returns here and does not
// install the hooks again.
void first_call_set_up() {
    bool expected = false;
    if (!g_set_up.compare_exchange_strong(expected, true)) return;
    // The logger is started only if the claim succeeds; the hooks are installed in either case.
    if (sdk::claim_sdk_logger()) sdk::init_sdk_logger();
    install_hooks();
}

constexpr pyk::Param kNameParams[] = {{"device_name"}};
using pyk::kPathParams;
using pyk::kPathValueParams;
// The first flag marks a required parameter, the second a keyword-only one, which is how
// device_name can be required after optional ones. m_connect reads the bound values by position,
// a[0] to a[4], so a change of order here must be made there and in the signature text of the
// method table too.
constexpr pyk::Param kConnectParams[] = {{"sn", false, true},
                                         {"address", false, true},
                                         {"handedness", false, true},
                                         {"device_name", true, true},
                                         {"options", false, true}};

// The cast goes through void (*)() because a direct cast between unlike function types draws a
// compiler warning. It also switches off type checking: an entry that uses it must carry kFast, as
// Python picks the calling convention from the flags.
#define KOVA_FAST(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))
using pyk::kFast;

// An omitted argument (null) and an explicit None both give nullopt, so None can never mean "clear
// this value". This is why update_user has separate clear flags.
template <class T>
std::optional<T> opt_arg(PyObject* o, const char* name) {
    if (!o || o == Py_None) return std::nullopt;
    return pyk::arg<T>(o, name);
}

// Takes over both references. PyTuple_Pack adds its own, so the two passed in are released even
// when the tuple could not be made, and only then is the result checked.
PyObject* tuple2(PyObject* a, PyObject* b) {
    PyObject* t = PyTuple_Pack(2, a, b);
    Py_DECREF(a);
    Py_DECREF(b);
    return pyk::check(t);
}

// The list of the new references fill pushes; they are released when it throws.
template <class F>
PyObject* list_of(F fill) {
    // The objects are gathered in a vector first, so the list is created at its final size and a
    // fill that throws midway leaves no half-filled list behind.
    std::vector<PyObject*> items;
    try {
        fill(items);
    } catch (...) {
        for (auto* o : items) Py_DECREF(o);
        throw;
    }
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (!list) {
        for (auto* o : items) Py_DECREF(o);
        pyk::throw_pending();
    }
    // PyList_SET_ITEM takes over each reference, so nothing is released after this loop. It must
    // fill every slot, as a new list starts with null entries.
    for (std::size_t i = 0; i < items.size(); ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items[i]);
    return list;
}

// ---- methods -------------------------------------------------------------------------------

}  // namespace

// A forked child gets a manager of its own; the parent's devices refuse there (their handles).
void manager_init() {
    // The methods below call this after reading their arguments and before using the manager, so a
    // bad argument raises before this step is reached.
    sdk::sdk_manager_init();
    pyk::note_sdk_started();
}

namespace {

// Each call wraps a new, empty handle. What is shared is the process-wide manager, so two handles
// obtained separately act on the same devices.
PyObject* m_instance(PyObject*, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        first_call_set_up();
        sdk::sdk_manager_init();
        pyk::note_sdk_started();
        return pyk::wrap(PySdkManager{});
    });
}

PyObject* m_scan(PyObject*, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        manager_init();
        // The scan waits seconds for devices to answer: other Python threads run meanwhile.
        auto found = pyk::unlocked([] { return sdk::sdk_manager_scan(); });
        // Built after unlocked() has returned, since creating Python objects needs the interpreter
        // lock.
        return list_of([&found](std::vector<PyObject*>& out) {
            for (auto& e : found) {
                auto t = e.transport_type;
                if (t == client::TransportType::Zenoh && !e.address.starts_with("zenoh://")) t = client::TransportType::Udp;
                out.push_back(pyk::wrap(DiscoveredDevice{e.sn, e.port, e.ip, e.firmware_version, e.address, t}));
            }
        });
    });
}

// Checks all arguments before it touches the manager: the name must not be empty, and exactly one
// of sn, address and handedness must be given. The connection is then made without the interpreter
// lock, and the result is wrapped according to the kind of device.
PyObject* m_connect(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[5];
        pyk::bind_fast(pyk::Signature{"connect", kConnectParams}, args, n, kw, a);
        auto sn = opt_arg<std::string>(a[0], "sn");
        auto address = opt_arg<std::string>(a[1], "address");
        auto handedness = opt_arg<sdk::Handedness>(a[2], "handedness");
        const auto name = pyk::arg<std::string>(a[3], "device_name");
        auto options = opt_arg<ConnectOptions>(a[4], "options");
        if (name.empty()) throw kova_exception_from_str("device_name is required and cannot be empty");
        constexpr const char* kMany = "Cannot specify more than one of 'sn', 'address', or 'handedness'";
        sdk::ConnectTarget target;
        // Each branch tests only the selectors after its own, because reaching it means that the
        // earlier ones are absent. With sn and handedness given, the first branch raises; with
        // handedness alone, the third one is taken.
        if (sn) {
            if (address || handedness) throw kova_exception_from_str(kMany);
            target = sdk::ConnectTarget::sn(*sn);
        } else if (address) {
            if (handedness) throw kova_exception_from_str(kMany);
            target = sdk::ConnectTarget::address(*address);
        } else if (handedness) {
            target = sdk::ConnectTarget::by_handedness(*handedness);
        } else {
            throw kova_exception_from_str("Must specify exactly one of 'sn', 'address', or 'handedness'");
        }
        manager_init();
        // Stays empty when the caller gave no options, so the SDK can tell that from options with
        // particular values. The fields are copied one by one; a new field in the Python class has
        // no effect until it is copied here as well.
        std::optional<sdk::ConnectOptions> opts;
        if (options) {
            opts.emplace();
            opts->timeout_ms = options->timeout_ms;
            opts->retry_count = options->retry_count;
            opts->enable_bridge = options->enable_bridge;
            opts->auto_time_sync_interval_ms = options->auto_time_sync_interval_ms;
        }
        pyk::wait_for_left_work();
        // The lambda may capture by reference and move target and opts out, because this frame
        // waits for it and does not use them again. The error check and the wrapping happen
        // outside it, with the interpreter lock held again.
        return wrap_device_by_kind(value_or_raise(
            pyk::unlocked([&] { return sdk::sdk_manager_connect(std::move(target), name, std::move(opts)); })));
    });
}

// Differs from connect in taking only a name: there is no target to check and no options, and the
// choice of the device is left to the SDK. The steps after the argument parsing are the same.
PyObject* m_auto_connect(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"auto_connect", kNameParams}, args, n, kw, a);
        const auto name = pyk::arg<std::string>(a[0], "device_name");
        manager_init();
        pyk::wait_for_left_work();
        return wrap_device_by_kind(value_or_raise(pyk::unlocked([&] { return sdk::sdk_manager_auto_connect(name); })));
    });
}

PyObject* m_get_device(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"get_device", kNameParams}, args, n, kw, a);
        const auto name = pyk::arg<std::string>(a[0], "device_name");
        manager_init();
        auto d = sdk::sdk_manager_get_device(name);
        // An unknown name gives None and not an exception, in contrast to the path-routed methods,
        // which raise through find_device.
        if (!d) return Py_NewRef(Py_None);
        // The handle is always the general PyDevice. Only the two connecting methods wrap a device
        // by its kind.
        return pyk::wrap(PyDevice{std::move(*d)});
    });
}

PyObject* m_connected(PyObject*, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        manager_init();
        // The list is a snapshot of (name, device) pairs: a later connect or disconnect does not
        // change it. The devices are moved out, as the snapshot is a temporary that lives until
        // the loop ends.
        return list_of([](std::vector<PyObject*>& out) {
            for (auto& [name, d] : sdk::connected_devices_snapshot())
                out.push_back(tuple2(pyk::to_py(name), pyk::wrap(PyDevice{std::move(d)})));
        });
    });
}

PyObject* m_disconnect(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"disconnect", kNameParams}, args, n, kw, a);
        const auto name = pyk::arg<std::string>(a[0], "device_name");
        manager_init();
        // The name is captured by copy, unlike the references used with unlocked(), so the work
        // does not depend on this frame's variables.
        value_or_raise(pyk::interruptible_work([name] { return sdk::sdk_manager_disconnect(name); }));
        return Py_NewRef(Py_None);
    });
}

PyObject* m_disconnect_all(PyObject*, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        manager_init();
        value_or_raise(pyk::interruptible_work([] { return sdk::sdk_manager_disconnect_all(); }));
        return Py_NewRef(Py_None);
    });
}

// ---- path routing ----------------------------------------------------------------------------

std::string device_list_text(const std::vector<std::pair<std::string, sdk::Device>>& snap) {
    // Formats the names for error messages as a quoted list, with a backslash before quotes and
    // backslashes. Two devices named a and b"c give ["a", "b\"c"], and an empty snapshot gives [].
    std::string out = "[";
    for (std::size_t i = 0; i < snap.size(); ++i) {
        if (i) out += ", ";
        out += '"';
        for (char c : snap[i].first) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    return out + "]";
}

// The outcome of routing: the device named by the first part of a path, and the rest of the path
// without the separator, to be resolved on that device.
struct Routed {
    sdk::Device device;
    std::string rest;
};

// Names are compared exactly. A single connected device is no default: its name must match too,
// and that case is separate only to give a simpler message. Both callers refuse an empty snapshot
// beforehand, so the messages have at least one device to list.
Routed find_device(std::vector<std::pair<std::string, sdk::Device>>& snap, const std::string& name, std::string rest) {
    if (snap.size() == 1) {
        if (snap[0].first != name)
            throw kova_exception_from_string(
                client::format("Device '{}' not found. Connected device: '{}'", name, snap[0].first));
        // The device is copied out of the snapshot, which is a local of the caller and is gone by
        // the time the result is used.
        return {snap[0].second, std::move(rest)};
    }
    for (auto& [n, d] : snap)
        if (n == name) return {d, std::move(rest)};
    throw kova_exception_from_string(
        client::format("Device '{}' not found. Connected devices: {}", name, device_list_text(snap)));
}

// Splits a parameter path for get and set at its first separator. "hand.node.param" and
// "hand/node.param" both give device "hand" and rest "node.param". The check for connected devices
// comes first, so with none connected even a malformed path reports that.
Routed route_dot_or_slash(const std::string& path) {
    auto snap = sdk::connected_devices_snapshot();
    if (snap.empty()) throw kova_exception_from_str("No connected devices");
    const std::string_view p = strip_leading_slash(path);
    const auto dot = p.find('.'), slash = p.find('/');
    std::size_t at;
    if (dot != p.npos && slash != p.npos) {
        // With both separators present the earlier one ends the device name. In "hand/node.param"
        // the slash is at 4 and the dot at 9, so the split is at 4 and the dot stays in the rest.
        at = std::min(dot, slash);
    } else if (dot != p.npos) {
        if (dot == 0)
            throw kova_exception_from_string(
                client::format("Invalid path format '{}': path must start with device name", path));
        at = dot;
    } else if (slash != p.npos) {
        // A slash without any dot, as in "hand/param", is refused: after the device name the rest
        // must still have the 'node.param' form.
        throw kova_exception_from_string(client::format(
            "Invalid path format '{}': path with '/' must use 'node.param' format, e.g., 'device_name/node.param'",
            path));
    } else {
        throw kova_exception_from_string(
            client::format("Invalid path '{}': path must start with device name followed by '.' or '/'", path));
    }
    // The separator lies inside the string, so at + 1 is at most its length and substr cannot
    // throw. A path that ends with the separator gives an empty rest.
    return find_device(snap, std::string(p.substr(0, at)), std::string(p.substr(at + 1)));
}

// Splits at the first slash and gives dots no meaning, unlike route_dot_or_slash. "hand/a/b" gives
// device "hand" and rest "a/b", and "hand.x/y" looks for a device named "hand.x", where the other
// router would look for "hand".
Routed route_slash(const std::string& path) {
    auto snap = sdk::connected_devices_snapshot();
    if (snap.empty()) throw kova_exception_from_str("No connected devices");
    const std::string_view p = strip_leading_slash(path);
    const auto slash = p.find('/');
    // A missing device name and a missing slash get the same message, which also lists the
    // connected names. "hand/" passes, with an empty rest.
    if (slash == p.npos || slash == 0)
        throw kova_exception_from_string(client::format(
            "Invalid path '{}': path must start with device name followed by '/'. Connected devices: {}", path,
            device_list_text(snap)));
    return find_device(snap, std::string(p.substr(0, slash)), std::string(p.substr(slash + 1)));
}

PyObject* m_get(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"get", kPathParams}, args, n, kw, a);
        const auto path = pyk::arg<std::string>(a[0], "path");
        manager_init();
        auto r = route_dot_or_slash(path);
        return device_get(r.device, r.rest);
    });
}

PyObject* m_set(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[2];
        pyk::bind_fast(pyk::Signature{"set", kPathValueParams}, args, n, kw, a);
        const auto path = pyk::arg<std::string>(a[0], "path");
        manager_init();
        auto r = route_dot_or_slash(path);
        // The value goes on as the raw Python object. It is not converted here, because at this
        // point only the path is known and not the type that the parameter takes.
        device_set(r.device, r.rest, a[1]);
        return Py_NewRef(Py_None);
    });
}

PyObject* m_execute(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"execute", kPathParams}, args, n, kw, a);
        const auto path = pyk::arg<std::string>(a[0], "path");
        manager_init();
        // Uses the slash router, so "hand.action" is refused here, although get and set accept the
        // dot as the separator after the device name.
        auto r = route_slash(path);
        device_execute(r.device, r.rest);
        return Py_NewRef(Py_None);
    });
}

PyObject* m_publish(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"publish", kPathParams}, args, n, kw, a);
        const auto path = pyk::arg<std::string>(a[0], "path");
        manager_init();
        auto r = route_slash(path);
        return device_publish(r.device, r.rest);
    });
}

// Tries the path as a device path first and as a global topic second, so a device whose name
// matches the first part of a topic path takes precedence. If both fail, the final error gives
// both reasons.
PyObject* m_subscribe(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"subscribe", kPathParams}, args, n, kw, a);
        const auto path = pyk::arg<std::string>(a[0], "path");
        manager_init();
        std::optional<Routed> routed;
        std::string device_error;
        // Only the routing is inside the try. Once a device has been found, an error from
        // device_subscribe goes to the caller as it is and does not start the search for a global
        // topic.
        try {
            routed = route_slash(path);
        } catch (const pyk::LazyErr& e) {
            // The exception is made pending in Python just so that take_error_text can turn it
            // into text and clear it again. After that no error is pending, and the global lookup
            // can go on.
            pyk::set_lazy(e);
            device_error = take_error_text(TypeName::Short);
        }
        if (routed) return device_subscribe(routed->device, routed->rest);
        // The global topics merge data from every device that offers them.
        static constexpr std::pair<std::string_view, std::uint16_t> kGlobal[] = {
            {"imu_data/palm", 0x0105}, {"imu_data/thumb", 0x0105}, {"imu_data/index", 0x0105},
            {"imu_data/middle", 0x0105}, {"imu_data/ring", 0x0105}, {"imu_data/pinky", 0x0105},
            {"tactile_zones_cache", 0x0102}, {"tf", 0x8004}, {"joint_states", 0x014A},
            {"joint_diagnostics", 0x014C}, {"emf_poses", 0x8001}, {"tf_static", 0x8004}, {"tip_poses", 0x8003},
            {"hand_joint_angles", 0x8005}, {"hand_skeleton", 0x8006}, {"tactile_point_cloud", 0x8007},
            {"tactile_residual", 0x8102}, {"tactile_binary", 0x8101}};
        // For "imu_data/palm" with no device named "imu_data", routing fails above and the whole
        // path, less a leading slash, is looked up here. The view points into path, which lives
        // until the method returns.
        const std::string_view leaf = strip_leading_slash(path);
        std::string resource_error;
        const std::pair<std::string_view, std::uint16_t>* row = nullptr;
        // The names in the table are unique, so at most one row matches and running on to the end
        // changes nothing. Codes may repeat: "tf" and "tf_static" share one, which is why the name
        // is passed along with it.
        for (const auto& g : kGlobal)
            if (g.first == leaf) row = &g;
        if (row) {
            // A null result is not raised yet; its reason is left in resource_error for the
            // combined message. The type name is put in front by hand, in the "TypeName: message"
            // form that take_error_text gives device_error.
            if (PyObject* out = subscribe_global_topic(leaf, row->second, resource_error)) return out;
            resource_error = "KovaException: " + resource_error;
        } else {
            resource_error = client::format(
                "KovaException: Unknown resource: '{}'. Did you mean one of: [{}]?", leaf,
                "emf_poses, tf_static, tip_poses, hand_joint_angles, hand_skeleton, tactile_point_cloud, "
                "tactile_residual, tactile_binary");
        }
        throw kova_exception_from_string(
            client::format("Failed to subscribe '{}': not a valid device path ({}), and not a known resource path ({})",
                           path, device_error, resource_error));
    });
}

PyObject* m_get_all_topics(PyObject*, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        manager_init();
        return list_of([](std::vector<PyObject*>& out) {
            for (auto& [name, d] : sdk::connected_devices_snapshot()) {
                // Global topics are left out because they belong to no single device;
                // global_topics lists them. Each remaining topic is paired with its device's name,
                // so the same path on two devices appears twice.
                for (auto& t : sdk::collect_topics(d))
                    if (!t.global)
                        out.push_back(tuple2(pyk::to_py(name), pyk::wrap(Topic{std::move(t.path), t.can_sub, t.can_pub})));
            }
        });
    });
}

PyObject* m_global_topics(PyObject*, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        manager_init();
        // Collects the entries of all devices before filtering, since duplicates can be found only
        // across devices. The strings are moved, as each device's list is a temporary copy.
        std::vector<sdk::TopicEntry> all;
        for (auto& [name, d] : sdk::connected_devices_snapshot()) {
            auto t = sdk::collect_topics(d);
            all.insert(all.end(), std::make_move_iterator(t.begin()), std::make_move_iterator(t.end()));
        }
        return list_of([&](std::vector<PyObject*>& out) {
            // Receives the unfiltered entries, device-level ones included, and picks out the
            // global ones. The result carries no device name, unlike that of get_all_topics.
            for (auto& t : sdk::unique_global_topics(all))
                out.push_back(pyk::wrap(Topic{std::move(t.path), t.can_sub, t.can_pub}));
        });
    });
}

std::string manager_repr(const PySdkManager&) {
    // Counts the devices at the moment of the call, so the text of one handle changes as devices
    // come and go.
    return "SdkManager(connected_devices=" + std::to_string(sdk::connected_devices_snapshot().size()) + ")";
}

}  // namespace

// ---- SDK users ----------------------------------------------------------------------------------

constexpr pyk::Param kUserIdParams[] = {{"user_id"}};
constexpr pyk::Param kCreateUserParams[] = {{"display_name"}, {"description", false, true}, {"external_id", false, true}};
// m_update_user reads these by position, a[0] to a[5], so the order here and the indices there
// must change together.
constexpr pyk::Param kUpdateUserParams[] = {{"user_id"},
                                            {"display_name", false, true},
                                            {"description", false, true},
                                            {"external_id", false, true},
                                            {"clear_external_id", false, true},
                                            {"clear_description", false, true}};

PyObject* user_dict(const sdk::UserInfo& u) {
    PyObject* d = pyk::check(PyDict_New());
    auto put = [&](const char* key, PyObject* value) { pyk::dict_put(d, key, value); };
    // A conversion may throw after some keys have been stored. Releasing the dictionary then also
    // releases the values it already holds.
    try {
        put("user_id", pyk::to_py(u.user_id));
        put("display_name", pyk::to_py(u.display_name));
        put("description", pyk::to_py(u.description));
        put("is_default", pyk::to_py(u.is_default));
        put("created_at", pyk::to_py(u.created_at));
        put("updated_at", pyk::to_py(u.updated_at));
        put("external_id", pyk::to_py(u.external_id));
    } catch (...) {
        Py_DECREF(d);
        throw;
    }
    return d;
}

PyObject* m_create_user(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[3];
        pyk::bind_fast(pyk::Signature{"create_user", kCreateUserParams}, args, n, kw, a);
        auto name = pyk::arg<std::string>(a[0], "display_name");
        auto description = opt_arg<std::string>(a[1], "description");
        auto external_id = opt_arg<std::string>(a[2], "external_id");
        manager_init();
        // The registry lock may be held by another process: wait without the interpreter lock.
        return user_dict(value_or_raise(pyk::unlocked([&] {
            // The strings are moved into the call and must not be used after it. The resulting
            // user record is turned into a dictionary only once the interpreter lock is held
            // again.
            return sdk::create_sdk_user(std::move(name), std::move(description), std::move(external_id));
        })));
    });
}

PyObject* m_list_users(PyObject*, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        manager_init();
        const auto reg = value_or_raise(sdk::load_user_registry());
        PyObject* list = pyk::check(PyList_New(0));
        try {
            for (const auto& u : reg.users) {
                PyObject* d = user_dict(u);
                // PyList_Append adds its own reference, so the local one is released before the
                // result is checked, in success and failure alike.
                const int rc = PyList_Append(list, d);
                Py_DECREF(d);
                if (rc < 0) throw pyk::PyErr{};
            }
        } catch (...) {
            // Also frees the user dictionaries appended so far, which by now belong to the list
            // alone.
            Py_DECREF(list);
            throw;
        }
        return list;
    });
}

PyObject* m_current_user(PyObject*, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        manager_init();
        return user_dict(value_or_raise(sdk::current_user_info()));
    });
}

PyObject* m_switch_user(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"switch_user", kUserIdParams}, args, n, kw, a);
        const auto id = pyk::arg<std::string>(a[0], "user_id");
        manager_init();
        return user_dict(value_or_raise(pyk::unlocked([&] { return sdk::switch_sdk_user(id); })));
    });
}

PyObject* m_switch_to_default_user(PyObject*, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        manager_init();
        return user_dict(value_or_raise(pyk::unlocked([] { return sdk::switch_sdk_user(""); })));
    });
}

// Changes only what the caller names. An omitted field stays empty in the update; a clear flag
// asks for removal, and giving it together with a new value for the same field raises before the
// manager is used. display_name has no clear flag.
PyObject* m_update_user(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[6];
        pyk::bind_fast(pyk::Signature{"update_user", kUpdateUserParams}, args, n, kw, a);
        const auto id = pyk::arg<std::string>(a[0], "user_id");
        sdk::UserUpdate up;
        up.display_name = opt_arg<std::string>(a[1], "display_name");
        up.description = opt_arg<std::string>(a[2], "description");
        auto external_id = opt_arg<std::string>(a[3], "external_id");
        // An omitted flag is bound as null, so the test in front of && both supplies the default
        // False and keeps the conversion from seeing a null pointer.
        const bool clear_external_id = a[4] && pyk::arg<bool>(a[4], "clear_external_id");
        up.clear_description = a[5] && pyk::arg<bool>(a[5], "clear_description");
        if (external_id && clear_external_id)
            throw kova_exception_from_str("external_id and clear_external_id cannot be used together");
        if (up.description && up.clear_description)
            throw kova_exception_from_str("description and clear_description cannot be used together");
        // external_id has three states: an empty outer optional means that nothing was asked for,
        // an outer one holding nullopt means clear, and one holding text means set. Hence
        // emplace(std::nullopt) for clearing: a plain assignment of nullopt would empty the outer
        // optional and lose the request.
        if (external_id)
            up.external_id = sdk::normalize_optional_text(std::move(external_id));
        else if (clear_external_id)
            up.external_id.emplace(std::nullopt);
        manager_init();
        return user_dict(value_or_raise(pyk::unlocked([&] { return sdk::update_sdk_user(id, std::move(up)); })));
    });
}

PyObject* m_delete_user(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"delete_user", kUserIdParams}, args, n, kw, a);
        const auto id = pyk::arg<std::string>(a[0], "user_id");
        manager_init();
        // Nothing comes back on success; value_or_raise is there only to turn a failure into a
        // Python exception.
        value_or_raise(pyk::unlocked([&] { return sdk::delete_sdk_user(id); }));
        return Py_NewRef(Py_None);
    });
}

}  // namespace kova::pymod

namespace kova::pyk {
using namespace kova::pymod;
KOVA_PY_CLASS_HOME(PySdkManager)
template <>
void define<PySdkManager>(ClassDef<PySdkManager>& c) {
    // In each text, the part before "--" is what Python shows as the method's signature. It is
    // plain text that nothing checks against the parameter tables, so both must be changed
    // together. instance is the one static entry, because it has to be callable before a handle
    // exists.
    c.methods = {
        {"instance", &m_instance, METH_NOARGS | METH_STATIC, "instance()\n--\n\nGet singleton instance"},
        {"scan", &m_scan, METH_NOARGS, "scan($self)\n--\n\nScan all available devices (USB + UDP)"},
        {"create_user", KOVA_FAST(&m_create_user), kFast,
         "create_user($self, display_name, *, description=None, external_id=None)\n--\n\nCreate an SDK user."},
        {"list_users", &m_list_users, METH_NOARGS, "list_users($self)\n--\n\nList SDK users."},
        {"current_user", &m_current_user, METH_NOARGS, "current_user($self)\n--\n\nGet the current SDK user."},
        {"switch_user", KOVA_FAST(&m_switch_user), kFast, "switch_user($self, user_id)\n--\n\nSwitch current SDK user."},
        {"switch_to_default_user", &m_switch_to_default_user, METH_NOARGS,
         "switch_to_default_user($self)\n--\n\nSwitch to the default SDK user."},
        {"update_user", KOVA_FAST(&m_update_user), kFast,
         "update_user($self, user_id, *, display_name=None, description=None, external_id=None, "
         "clear_external_id=False, clear_description=False)\n--\n\nUpdate an SDK user."},
        {"delete_user", KOVA_FAST(&m_delete_user), kFast, "delete_user($self, user_id)\n--\n\nDelete an SDK user."},
        {"connect", KOVA_FAST(&m_connect), kFast,
         "connect($self, *, sn=None, address=None, handedness=None, device_name, options=None)\n--\n\nConnect to "
         "device"},
        {"auto_connect", KOVA_FAST(&m_auto_connect), kFast,
         "auto_connect($self, device_name)\n--\n\nAuto-connect to the single device discovered on the bus"},
        {"get_device", KOVA_FAST(&m_get_device), kFast,
         "get_device($self, device_name)\n--\n\nGet connected device handle"},
        {"get_connected_devices", &m_connected, METH_NOARGS,
         "get_connected_devices($self)\n--\n\nGet all connected devices"},
        {"disconnect", KOVA_FAST(&m_disconnect), kFast, "disconnect($self, device_name)\n--\n\nDisconnect specified device"},
        {"disconnect_all", &m_disconnect_all, METH_NOARGS, "disconnect_all($self)\n--\n\nDisconnect all devices"},
        {"get_all_topics", &m_get_all_topics, METH_NOARGS,
         "get_all_topics($self)\n--\n\nGet device-level topic list for all connected devices"},
        {"global_topics", &m_global_topics, METH_NOARGS, "global_topics($self)\n--\n\nGet global topic list"},
        {"get", KOVA_FAST(&m_get), kFast, "get($self, path)\n--\n\nGet parameter value (via path routing)"},
        {"set", KOVA_FAST(&m_set), kFast,
         "set($self, path, value)\n--\n\nSet parameter value (via path routing)\n\n" KOVA_DOC_SET_INTERRUPTED},
        {"execute", KOVA_FAST(&m_execute), kFast,
         "execute($self, path)\n--\n\nExecute action (via path routing)\n\n" KOVA_DOC_ACTION_INTERRUPTED},
        {"publish", KOVA_FAST(&m_publish), kFast,
         "publish($self, path)\n--\n\nCreate publish stream (via path routing)"},
        {"subscribe", KOVA_FAST(&m_subscribe), kFast,
         "subscribe($self, path)\n--\n\nSubscribe to topic stream (via path routing)"},
    };
    // Must come after the assignment above, which replaces the whole list and would discard
    // entries added earlier.
    add_tf_accessors(c.methods);
    c.repr = &manager_repr;
}
}  // namespace kova::pyk
