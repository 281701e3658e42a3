/*
 * Builds sessions around a Python Retargeter object and exposes them to Python, with C++ code on
 * either side of the Python retargeting call. Both ways to make a session end in create(), which
 * stores the Retargeter and the joint order for the chosen hand model. A frame goes from the
 * Python-facing step through the session's own step, into the Retargeter, then through the joint
 * permutation and a finiteness check before returning as a float32 array. The session layer
 * reports Python failures as SdkError results, which the binding layer turns back into Python
 * exceptions. Calls on one session are serialised by its mutex.
 */
#include "retargeting_ext/session.hpp"

#include <cmath>
#include <vector>

#include "kit/convert.hpp"
#include "kova/client/log.hpp"
#include "module/connection.hpp"
#include "module/errors.hpp"
#include "subscription/bridge.hpp"

namespace kova::retargeting {

// Dropped off the interpreter lock too: a thread the interpreter unwinds at finalisation.
using pymod::PyRef;

namespace {

constexpr JointOrder kIdentity{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
// Read as "output slot k comes from retargeter index order[k]": slot 0 takes value 16, slot 4
// takes value 0, slot 12 keeps value 12 and slot 16 takes value 8. Each index 0 to 19 must occur
// exactly once, or one joint would be duplicated and another lost.
constexpr JointOrder kJointOrderKovaHand2{16, 17, 18, 19, 0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 8, 9, 10, 11};


// The pending exception as an algorithm error; an interrupt (a Ctrl-C: not an Exception) stays
// pending and ends the call as itself.
std::unexpected<sdk::SdkError> pyerr() {
    // Needs an exception pending, so it is called only right after a Python call failed or an
    // error was set by hand.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw pyk::PyErr{};
    return std::unexpected(retargeting_error_from_pyerr());
}

std::string py_text(PyObject* o) {
    PyRef s = PyRef::steal(PyObject_Str(o));
    if (!s.get()) {
        // The text is built while another error is being reported; an exception left pending here
        // would surface in some later, unrelated Python call.
        PyErr_Clear();
        return "<exception str() failed>";
    }
    Py_ssize_t n = 0;
    // Fails for a string that UTF-8 cannot encode, such as one with a lone surrogate. The explicit
    // length keeps text after an embedded null character.
    const char* c = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (!c) {
        PyErr_Clear();
        return "<exception str() failed>";
    }
    return std::string(c, static_cast<std::size_t>(n));
}

}  // namespace

// A method call with one positional argument (a tuple argument stays one argument).
PyObject* call1(PyObject* o, const char* name, PyObject* arg) {
    PyObject* n = PyUnicode_FromString(name);
    if (!n) return nullptr;
    // PyObject_CallMethod with an "O" format would spread a tuple over several arguments; this
    // call passes it on as one object.
    PyObject* r = PyObject_CallMethodOneArg(o, n, arg);
    Py_DECREF(n);
    return r;
}

namespace {

// A method call without arguments: its result, or null with the exception pending.
PyObject* call_py_method_noargs(PyObject* o, const char* name) { return PyObject_CallMethod(o, name, nullptr); }

}  // namespace

// Must choose by the same model as builtin_config, since the permutation has to fit the joint
// order that the configuration yields. Any value other than VedoZuvi2 falls to the identity.
const JointOrder& joint_order(HandModel m) { return m == HandModel::VedoZuvi2 ? kJointOrderKovaHand2 : kIdentity; }

const char* builtin_config(HandModel m) {
    return m == HandModel::VedoZuvi2 ? "topo/topo_kova_hand_2.yaml" : "topo/topo_kova_hand.yaml";
}

sdk::SdkError retargeting_error_from_pyerr() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // Takes the exception out of the interpreter, which leaves none pending, and hands over three
    // references that are dropped below once the text has been copied.
    PyErr_Fetch(&type, &value, &tb);
    // A fetched value may still be a bare argument or null; normalising makes it an exception
    // instance, so that str() gives its message.
    PyErr_NormalizeException(&type, &value, &tb);
    std::string text = value ? py_text(value) : std::string("unknown error");
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return sdk::SdkError::algorithm("retargeting: " + text);
}

sdk::SdkResult<RetargetSession> RetargetSession::create(const std::string& config_path, sdk::Handedness side,
                                                         HandModel m) {
    PyRef module = PyRef::steal(PyImport_ImportModule("kova_sdk._retargeting"));
    if (!module.get()) return pyerr();
    PyRef cls = PyRef::steal(PyObject_GetAttrString(module.get(), "Retargeter"));
    if (!cls.get()) return pyerr();
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!kwargs.get()) return pyerr();
    // Anything other than Left is passed as "right".
    PyRef side_text = PyRef::steal(PyUnicode_FromString(side == sdk::Handedness::Left ? "left" : "right"));
    if (!side_text.get() || PyDict_SetItemString(kwargs.get(), "hand_side", side_text.get()) < 0) return pyerr();
    PyRef from_yaml = PyRef::steal(PyObject_GetAttrString(cls.get(), "from_yaml"));
    if (!from_yaml.get()) return pyerr();
    // Decodes with the filesystem encoding rather than strict UTF-8, so path bytes that are not
    // valid text can still reach Python where that encoding's error handler allows it.
    PyRef path =
        PyRef::steal(PyUnicode_DecodeFSDefaultAndSize(config_path.data(), static_cast<Py_ssize_t>(config_path.size())));
    if (!path.get()) return pyerr();
    PyRef args = PyRef::steal(PyTuple_Pack(1, path.get()));
    if (!args.get()) return pyerr();
    PyRef r = PyRef::steal(PyObject_Call(from_yaml.get(), args.get(), kwargs.get()));
    if (!r.get()) return pyerr();
    RetargetSession s;
    // The session takes over the single reference from the call and its destructor drops it. This
    // comes after the last step that can fail, so no half-built session is returned.
    s.retargeter_ = r.release();
    s.order_ = joint_order(m);
    return s;
}

// Finds the installed package's folder through its __path__ and loads the model's built-in
// configuration from there, so the configuration and the joint order come from the same model
// value.
sdk::SdkResult<RetargetSession> RetargetSession::for_hand(HandModel m, sdk::Handedness side) {
    PyRef module = PyRef::steal(PyImport_ImportModule("kova_sdk._retargeting"));
    if (!module.get()) return pyerr();
    PyRef path = PyRef::steal(PyObject_GetAttrString(module.get(), "__path__"));
    if (!path.get()) return pyerr();
    PyRef first = PyRef::steal(PySequence_GetItem(path.get(), 0));
    if (!first.get()) return pyerr();
    if (!PyUnicode_Check(first.get())) {
        // pyerr() converts a pending exception, so one has to be set for this failure, which no
        // Python call raised.
        PyErr_SetString(PyExc_TypeError, "package __path__[0] is not a str");
        return pyerr();
    }
    // The pointer belongs to `first`, which must stay alive until the std::string below has copied
    // it.
    const char* dir = PyUnicode_AsUTF8(first.get());
    if (!dir) return pyerr();
    return create(std::string(dir) + "/configs/" + builtin_config(m), side, m);
}

std::unique_lock<std::recursive_mutex> RetargetSession::hold() const {
    // Trying first keeps the uncontended and the re-entrant case from giving up the interpreter
    // lock.
    std::unique_lock held(*use_, std::try_to_lock);
    if (!held.owns_lock()) {
        // The thread that holds the mutex needs the interpreter lock to finish its call. Blocking
        // here without releasing it would deadlock both threads.
        Py_BEGIN_ALLOW_THREADS
        held.lock();
        Py_END_ALLOW_THREADS
    }
    return held;
}

sdk::SdkResult<std::array<float, 20>> RetargetSession::step(const std::array<float, 63>& keypoints) const {
    // Declared before the Python references, so it is released after them and their cleanup still
    // runs under the session's mutex.
    const auto held = hold();
    PyRef np = PyRef::steal(PyImport_ImportModule("numpy"));
    if (!np.get()) return pyerr();
    PyRef list = PyRef::steal(PyList_New(63));
    if (!list.get()) return pyerr();
    for (std::size_t i = 0; i < keypoints.size(); ++i) {
        PyObject* v = PyFloat_FromDouble(static_cast<double>(keypoints[i]));
        if (!v) return pyerr();
        // Hands the new reference to the list. If a later float cannot be made, the slots still
        // empty are null, which list deallocation accepts.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
    }
    PyRef arr = PyRef::steal(call1(np.get(), "asarray", list.get()));
    if (!arr.get()) return pyerr();
    // The doubled parentheses build one tuple argument, as in reshape((21, 3)). Row i then holds
    // keypoints 3i to 3i+2, so row 2 is values 6, 7 and 8.
    PyRef shaped = PyRef::steal(PyObject_CallMethod(arr.get(), "reshape", "((ii))", 21, 3));
    if (!shaped.get()) return pyerr();
    PyRef out = PyRef::steal(call1(retargeter_, "retarget", shaped.get()));
    if (!out.get()) return pyerr();
    PyRef values = PyRef::steal(call_py_method_noargs(out.get(), "tolist"));
    if (!values.get()) return pyerr();
    PyRef seq = PyRef::steal(PySequence_Fast(values.get(), "retarget(...).tolist() is not a sequence"));
    if (!seq.get()) return pyerr();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    std::vector<double> got;
    got.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const double d = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(seq.get(), i));
        // -1.0 is also a valid angle, so it means failure only when an exception is pending as
        // well.
        if (d == -1.0 && PyErr_Occurred()) return pyerr();
        got.push_back(d);
    }
    // Checked before the fixed-size copies below, which index 0 to 19 without bounds checks. A
    // result of 19 values gives "retargeting returned 19 joints, expected 20".
    if (got.size() != 20)
        return std::unexpected(
            sdk::SdkError::algorithm(client::format("retargeting returned {} joints, expected 20", got.size())));
    std::array<float, 20> narrowed{};
    for (std::size_t i = 0; i < 20; ++i) narrowed[i] = static_cast<float>(got[i]);
    std::array<float, 20> result{};
    for (std::size_t k = 0; k < 20; ++k) {
        // The finiteness check looks at the narrowed float, so it also catches a finite double too
        // large for a float that became infinity. One bad joint rejects the whole frame.
        result[k] = narrowed[order_[k]];
        // A non-finite angle must never reach a hand.
        if (!std::isfinite(result[k]))
            return std::unexpected(sdk::SdkError::algorithm("retargeting returned a non-finite joint angle"));
    }
    return result;
}

sdk::SdkResult<> RetargetSession::reset() const {
    const auto held = hold();
    PyRef r = PyRef::steal(call_py_method_noargs(retargeter_, "reset"));
    if (!r.get()) return pyerr();
    return {};
}

}  // namespace kova::retargeting

// ---- the Python classes ---------------------------------------------------------------------------

namespace kova::pymod {
namespace {

using retargeting::HandModel;
using retargeting::RetargetSession;

constexpr pyk::Param kForHandParams[] = {{"hand_model"}, {"side"}};
constexpr pyk::Param kFromYamlParams[] = {{"config_path"}, {"hand_side"}, {"hand_model"}};
constexpr pyk::Param kKeypointsParam[] = {{"keypoints"}};

using pyk::fast;

// Returns a copy of the wrapped value, so the result does not depend on the Python object staying
// alive. The cast error is caught only to be raised again with the argument's name.
template <class T>
T typed_arg(PyObject* o, const char* name, const char* type) {
    if (!pyk::is_instance<T>(o)) {
        try {
            pyk::raise_cast(o, type);
        } catch (const pyk::PyErr&) {
            pyk::rethrow_for_argument(name);
        }
    }
    return *pyk::SharedRef<T>(o);
}

PyObject* wrap_session(sdk::SdkResult<RetargetSession> r) {
    if (!r) throw sdk_error_into_pyerr(std::move(r.error()));
    return pyk::wrap(std::move(*r));
}

PyObject* for_hand(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[2];
        pyk::bind_fast(pyk::Signature{"for_hand", kForHandParams}, args, n, kw, a);
        const auto model = typed_arg<HandModel>(a[0], "hand_model", "HandModel");
        const auto side = typed_arg<sdk::Handedness>(a[1], "side", "Handedness");
        return wrap_session(RetargetSession::for_hand(model, side));
    });
}

// hand_model sets only the joint order here; it is not compared with the configuration that the
// path names.
PyObject* from_yaml(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[3];
        pyk::bind_fast(pyk::Signature{"from_yaml", kFromYamlParams}, args, n, kw, a);
        const auto path = pyk::path_arg(a[0], "config_path");
        const auto side = typed_arg<sdk::Handedness>(a[1], "hand_side", "Handedness");
        const auto model = typed_arg<HandModel>(a[2], "hand_model", "HandModel");
        return wrap_session(RetargetSession::create(path, side, model));
    });
}

PyObject* step(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"step", kKeypointsParam}, args, n, kw, a);
        PyObject* np = pyk::check(PyImport_ImportModule("numpy"));
        const auto np_ref = PyRef::steal(np);
        PyObject* arr = pyk::check(retargeting::call1(np, "asarray", a[0]));
        const auto arr_ref = PyRef::steal(arr);
        // Flattening first lets a 21x3 array and a flat sequence of 63 numbers pass alike. The
        // count is checked below, before the copy into the fixed array.
        PyObject* flat = pyk::check(PyObject_CallMethod(arr, "ravel", nullptr));
        const auto flat_ref = PyRef::steal(flat);
        PyObject* list = pyk::check(PyObject_CallMethod(flat, "tolist", nullptr));
        const auto list_ref = PyRef::steal(list);
        const auto values = pyk::from_py<std::vector<float>>(list);
        if (values.size() != 63)
            pyk::raise(PyExc_ValueError, client::format("keypoints must have 63 values (21x3), got {}", values.size()));
        std::array<float, 63> kp{};
        std::copy(values.begin(), values.end(), kp.begin());
        pyk::SharedRef<RetargetSession> ref(self);
        auto r = ref->step(kp);
        if (!r) throw sdk_error_into_pyerr(std::move(r.error()));
        PyObject* out = pyk::check(PyList_New(20));
        // Owns the list while it is being filled, so an exception thrown by check() in the loop
        // releases it along with the floats already stored.
        const auto out_ref = PyRef::steal(out);
        for (std::size_t k = 0; k < 20; ++k)
            PyList_SET_ITEM(out, static_cast<Py_ssize_t>(k), pyk::check(PyFloat_FromDouble((*r)[k])));
        PyObject* result = pyk::check(retargeting::call1(np, "asarray", out));
        const auto result_ref = PyRef::steal(result);
        // numpy makes float64 from Python floats. The values started as 32-bit floats, so
        // converting back loses nothing.
        return pyk::check(PyObject_CallMethod(result, "astype", "s", "float32"));
    });
}

PyObject* reset(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<RetargetSession> ref(self);
        auto r = ref->reset();
        if (!r) throw sdk_error_into_pyerr(std::move(r.error()));
        return Py_NewRef(Py_None);
    });
}

// The names must match those that repr spells out below, so that a printed member names an
// attribute that exists.
constexpr std::pair<const char*, HandModel> kModels[] = {{"VedoZuvi", HandModel::VedoZuvi},
                                                         {"VedoZuvi2", HandModel::VedoZuvi2}};

void hand_model_ready(PyTypeObject* type) { pyk::add_enum_members(type, kModels); }

}  // namespace
}  // namespace kova::pymod

namespace kova::pyk {

using namespace kova::pymod;

KOVA_PY_CLASS_HOME(retargeting::HandModel)
template <>
void define<retargeting::HandModel>(ClassDef<retargeting::HandModel>& c) {
    c.str = [](const retargeting::HandModel& m) {
        return std::string(m == retargeting::HandModel::VedoZuvi2 ? "kova_hand_2" : "kova_hand");
    };
    c.repr = [](const retargeting::HandModel& m) {
        return std::string(m == retargeting::HandModel::VedoZuvi2 ? "HandModel.VedoZuvi2" : "HandModel.VedoZuvi");
    };
    c.to_int = [](const retargeting::HandModel& m) { return static_cast<long long>(m); };
    c.equals = &pyk::enum_equals<retargeting::HandModel>;
    c.on_ready = &hand_model_ready;
}

KOVA_PY_CLASS_HOME(retargeting::RetargetSession)
template <>
void define<retargeting::RetargetSession>(ClassDef<retargeting::RetargetSession>& c) {
    // These flags must fit the function signatures: the fast methods take an argument array and
    // keyword names, while reset is registered as METH_NOARGS and gets a null second argument.
    constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
    c.methods = {
        {"for_hand", fast(&for_hand), kFast | METH_CLASS,
         "for_hand($cls, hand_model, side)\n--\n\nRecommended entry point: hand_model alone selects both the IK "
         "config and the joint-order permutation, so they can't disagree."},
        {"from_yaml", fast(&from_yaml), kFast | METH_CLASS,
         "from_yaml($cls, config_path, hand_side, hand_model)\n--\n\nBuild a session from your own configuration "
         "(built-in ones: kova_sdk.retargeting.config_path(...)); keeping the configuration's robot model and "
         "hand_model consistent is the caller's responsibility."},
        {"step", fast(&step), kFast,
         "step($self, keypoints)\n--\n\nRetarget one frame of 21x3 keypoints; returns joint angles in firmware order "
         "(the per-model permutation is already applied)."},
        {"reset", &reset, METH_NOARGS,
         "reset($self)\n--\n\nReset warm-start and filter state (for example after a tracking gap)."},
    };
}

}  // namespace kova::pyk
