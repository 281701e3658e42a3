// The low-pass configuration and the realtime controller handle of the first-generation hand.
#include <algorithm>
#include <string>

#include "kit/convert.hpp"
#include "kova/client/log.hpp"
#include "kova/sdk/devices/kova_hand/composite.hpp"
#include "kova_hand_ext/hand1.hpp"

namespace kova::pymod {

namespace {

using sdk::kova_hand::VedoZuviComposite;

using pyk::fast;

constexpr pyk::Param kCutoffParams[] = {{"cutoff_hz"}};
constexpr pyk::Param kFilterParams[] = {{"filter"}};
constexpr pyk::Param kPositionParams[] = {{"position"}};
// Python passes the exception type, value and traceback to __exit__, or three None values after a
// normal exit. They have to be accepted, but ctrl_exit does not look at them.
constexpr pyk::Param kRealtimeExitParams[] = {{"_exc_type"}, {"_exc_val"}, {"_exc_tb"}};

// Failures from the native side become RuntimeError, while bad arguments raise ValueError. Callers
// dereference their result right after the test, which relies on this function not returning.
[[noreturn]] void raise_native(const hand_native::NativeError& e) { pyk::raise(PyExc_RuntimeError, e.to_string()); }

// Runs as the type's constructor, which receives a tuple and a dict, hence bind here instead of
// the bind_fast used by the ordinary methods.
PyObject* new_low_pass(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind(pyk::Signature{"LowPass.__new__", kCutoffParams}, args, kwargs, a);
        return pyk::wrap(LowPass{pyk::arg<double>(a[0], "cutoff_hz")});
    });
}

PyObject* p_cutoff(const LowPass& f) { return pyk::check(PyFloat_FromDouble(f.cutoff_hz)); }

// Opens the controller at once, not on entering the `with` block. The cutoff is read first, then
// the native backend is looked up, and the resulting handle owns a share of both the backend and
// the controller.
PyObject* realtime_controller(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"realtime_controller", kFilterParams}, args, n, kw, a);
        // Only the number is kept; the LowPass object is not needed once the call has read it.
        const double cutoff = pyk::arg<LowPass>(a[0], "filter").cutoff_hz;
        pyk::SharedRef<PyHand1> ref(self);
        auto backend = sdk::kova_hand::as_kova_hand_composite(*ref->device.handle);
        if (!backend)
            pyk::raise(PyExc_RuntimeError,
                       "realtime_controller requires a CppNative-backed device (this device's backend is not "
                       "VedoZuvi CppNative)");
        auto c = backend->composite_open_realtime_controller(cutoff, true);
        // Must come before *c is used, as a failed open holds an error and no controller. The
        // backend is moved into the handle last, because the open call still needed it.
        if (!c) raise_native(c.error());
        return pyk::wrap(RealtimeControllerHandle(std::move(backend), std::move(*c)));
    });
}

// Hands back the same object with a new reference for the `as` name. It attaches nothing, since
// the controller was opened when the handle was made, so the handle also works without `with`.
PyObject* ctrl_enter(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<RealtimeControllerHandle> ref(self);
        return Py_NewRef(self);
    });
}

PyObject* ctrl_exit(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[3];
        pyk::bind_fast(pyk::Signature{"__exit__", kRealtimeExitParams}, args, n, kw, a);
        // Release changes the handle, so it asks for exclusive access, whereas the methods that
        // just use the controller take a shared borrow.
        pyk::ExclusiveRef<RealtimeControllerHandle> ref(self);
        ref->release();
        // False tells Python not to swallow an exception raised inside the `with` block.
        return Py_NewRef(Py_False);
    });
}

// The attached controller, or "controller already detached".
hand_native::RealtimeController& attached(const RealtimeControllerHandle& h) {
    // The Python name stays bound after the `with` block, so a call on a released handle is
    // possible and has to be refused here. The returned reference is owned by the handle; callers
    // must keep their borrow while they use it.
    if (!h.controller) pyk::raise(PyExc_RuntimeError, "controller already detached");
    return *h.controller;
}

// The argument is checked in full before the controller is looked at, so a list of 19 values
// raises ValueError even on a detached handle. The whole set of targets is handed over in one
// call, never joint by joint.
PyObject* set_target_position(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"set_target_position", kPositionParams}, args, n, kw, a);
        pyk::SharedRef<RealtimeControllerHandle> ref(self);
        const auto count = [](const std::string& n) {
            pyk::raise(PyExc_ValueError, client::format("position must have 20 elements (got {})", n));
        };
        const auto position = pyk::bounded_list_arg<double>(a[0], "position", 20, count);
        // Catches a list that is shorter than the bound of 20 given to the conversion.
        if (position.size() != 20) count(std::to_string(position.size()));
        // Must run before set_targets, so that a NaN or an infinity does not get into the
        // controller's filter.
        require_finite("position", position);
        auto& c = attached(*ref);
        hand_native::Joints targets;
        // std::copy does not check the size of its destination; the exact count tested above is
        // what keeps it inside targets and leaves no entry unset.
        std::copy(position.begin(), position.end(), targets.begin());
        if (auto r = c.set_targets(targets); !r) raise_native(r.error());
        return Py_NewRef(Py_None);
    });
}

// Needs an attached controller, like set_target_position, and returns what the controller holds
// instead of going through the hand's own position read.
PyObject* get_actual_position(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<RealtimeControllerHandle> ref(self);
        auto rows = attached(*ref).get_positions();
        if (!rows) raise_native(rows.error());
        std::vector<double> flat;
        flat.reserve(20);
        // Appending row by row gives the flat joint order: row 2, column 3 lands at 2 * 4 + 3 =
        // 11, the joint labelled "middle_joint4".
        for (const auto& row : *rows) flat.insert(flat.end(), row.begin(), row.end());
        return pyk::to_py(flat);
    });
}

}  // namespace

RealtimeControllerHandle::RealtimeControllerHandle(std::shared_ptr<VedoZuviComposite> b,
                                                   std::shared_ptr<hand_native::RealtimeController> c)
    : backend(std::move(b)), controller(std::move(c)) {}

// Also runs for the temporary left behind when a handle is moved into its Python object; its
// pointers are null by then, so release() does nothing there.
RealtimeControllerHandle::~RealtimeControllerHandle() { release(); }

void RealtimeControllerHandle::release() {
    // Both pointers are tested because a moved-from handle has neither. The backend makes the
    // decision to detach, since the controller may be shared with other owners.
    if (backend && controller) backend->release_realtime_controller(controller);
}

// Appends a single method to the hand class; the rest of the controller's interface belongs to the
// handle that method returns.
void add_realtime_members(pyk::ClassDef<PyHand1>& c) {
    c.methods.push_back(
        {"realtime_controller", fast(&realtime_controller), METH_FASTCALL | METH_KEYWORDS,
         "realtime_controller($self, filter)\n--\n\nOpen a realtime controller session, RAII'd through Python's "
         "`with`.\n\nThe hand allows only one native controller: opening one at another cutoff while the "
         "joint/state stream's implicit controller is active raises an error instead of filtering at the wrong "
         "frequency. Open the realtime controller before subscribing to \"joint/state\"; the stream then reuses it, "
         "giving both the requested cutoff and the state stream.\n\n"
         "    with hand.realtime_controller(LowPass(cutoff_hz=5.0)) as ctrl:\n"
         "        for _ in range(1000):\n"
         "            ctrl.set_target_position([0.0] * 20)\n"
         "            positions = ctrl.get_actual_position()\n\n"
         "The controller is detached on `__exit__`, even when an exception leaves the `with` block."});
}

}  // namespace kova::pymod

namespace kova::pyk {

using namespace kova::pymod;

KOVA_PY_CLASS_HOME(LowPass)
template <>
void define<LowPass>(ClassDef<LowPass>& c) {
    // Lets Python code create a LowPass directly. The controller handle below sets no constructor
    // here and comes from realtime_controller() instead.
    c.ctor = &new_low_pass;
    c.properties = {computed<LowPass, &p_cutoff>("cutoff_hz", "")};
    // Written in the form of the constructor call, so the text can be used to build an equal
    // filter.
    c.repr = [](const LowPass& f) {
        std::string s = "LowPass(cutoff_hz=";
        append_repr(s, f.cutoff_hz);
        return s + ")";
    };
}

KOVA_PY_CLASS_HOME(RealtimeControllerHandle)
template <>
void define<RealtimeControllerHandle>(ClassDef<RealtimeControllerHandle>& c) {
    constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
    // The __enter__ and __exit__ entries are what make the handle usable in a `with` statement;
    // the two position methods work between them.
    c.methods = {
        {"__enter__", &ctrl_enter, METH_NOARGS, "__enter__($self)\n--\n\n"},
        {"__exit__", fast(&ctrl_exit), kFast, "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"},
        {"set_target_position", fast(&set_target_position), kFast,
         "set_target_position($self, position)\n--\n\nDirect filtered target write (bypasses the dispatcher).\n\n"
         "`position` must be a length-20 list of floats."},
        {"get_actual_position", &get_actual_position, METH_NOARGS,
         "get_actual_position($self)\n--\n\nRead the controller's cached actual positions (atomic upstream "
         "readback).\n\nReturns a length-20 list of floats: the 5x4 grid flattened in finger-major order."},
    };
}

}  // namespace kova::pyk
