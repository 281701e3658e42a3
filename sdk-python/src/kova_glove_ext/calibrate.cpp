/*
 * Runs the glove's calibration for Python through one coroutine, run_glove_calibrate, which turns
 * a CalibrateRequest into a JSON summary or a typed error. Both methods build the request under
 * the interpreter lock; one hands the coroutine to spawn_awaitable, the other polls it on the
 * calling thread with the lock given up, and outcome_to_py makes the Python value or exception of
 * either. Meanwhile the executor's records go through calibrate_feedback_sink, which shares a
 * FeedbackHolder with the run: an interrupt raised by the callable is kept there and cancels
 * `stop`, and the run ends as Interrupted. At exit a hook stops the calibrations and waits for the
 * blocking calls counted in g_blocking_calls.
 */
#include "kova_glove_ext/calibrate.hpp"

#include <cmath>
#include <condition_variable>

#include "callback/callback.hpp"
#include "device/convert.hpp"
#include "kit/convert.hpp"
#include "kova/client/log.hpp"
#include "kova/core/debug_text.hpp"
#include "kova/rt/process.hpp"
#include "kova/rt/rt.hpp"
#include "kova/rt/select.hpp"
#include "kova/rt/time.hpp"
#include "kova/sdk/execute/builder.hpp"
#include "kova/sdk/execute/calibrate.hpp"
#include "module/errors.hpp"
#include "recording/awaitable.hpp"

namespace kova::pymod {

namespace {

using nlohmann::json;
using sdk::ExecuteFeedback;

constexpr std::string_view kProfileChoices =
    "hand_profile must be VedoZuviProfile.KOVA_HAND, VedoZuviProfile.KOVA_HAND_2, 'vedozuvi', 'vedozuvi2', or None";

// ---- the feedback dictionary ----

void put(PyObject* dict, const char* key, PyObject* value) {
    // PyDict_SetItemString takes a reference of its own, so the caller's is dropped here whether
    // or not the insertion worked. `value` must be a non-null new reference, and the caller must
    // not touch it afterwards.
    const int rc = PyDict_SetItemString(dict, key, value);
    Py_DECREF(value);
    if (rc < 0) pyk::throw_pending();
}

// The elapsed share of the target, held to 0..1: 1.5 of 2.0 gives 0.75, and 3.0 of 2.0 gives 1.0.
// A missing elapsed time counts as 0, a missing target as 1.
float fraction(const sdk::TypedValueMap& m, std::string_view elapsed, std::string_view target) {
    const float t = sdk::feedback_get_f32(m, target).value_or(1.0f);
    // Negated so that a NaN target is caught along with zero and negative ones, before the
    // division.
    if (!(t > 0.0f)) return 0.0f;
    const float f = sdk::feedback_get_f32(m, elapsed).value_or(0.0f) / t;
    // Written so that a NaN elapsed time (or target) lands on 0.0, not through.
    return f > 0.0f ? (f < 1.0f ? f : 1.0f) : 0.0f;
}

// Progress is that of the current state, not of the whole run, so it can fall back when the state
// changes: "waiting_stable" with 1 of 4 seconds held gives 0.25, whatever the collect fields say.
// An unknown or missing state gives 0.
float progress_of(const sdk::TypedValueMap& m) {
    const auto state = sdk::feedback_get_string(m, "state");
    if (!state) return 0.0f;
    if (*state == "done") return 1.0f;
    if (*state == "collecting") return fraction(m, "collect_elapsed", "collect_target");
    if (*state == "waiting_stable") return fraction(m, "hold_elapsed", "hold_target");
    return 0.0f;
}

// An entry counts when its error lies above 1e-4 (NaN does not) and it has a hint to show.
std::vector<std::string> hints_of(const json& metrics) {
    std::vector<std::string> out;
    for (const auto& e : metrics) {
        if (!e.is_object()) continue;
        auto err = e.find("error");
        // The type tests come before the reads, since json's get and get_ref throw on a value of
        // another type, and one odd entry would then cost the whole record its dictionary.
        if (err == e.end() || !err->is_number() || !(err->get<double>() > 1e-4)) continue;
        auto hint = e.find("hint");
        if (hint == e.end() || !hint->is_string() || hint->get_ref<const std::string&>().empty()) continue;
        out.push_back(hint->get<std::string>());
    }
    return out;
}

// Python floats are doubles, so the value is widened, not rounded: 0.1f arrives as
// 0.10000000149011612.
PyObject* float_py(float v) { return pyk::check(PyFloat_FromDouble(static_cast<double>(v))); }

// ---- the process's exit ----

// Every calibration ends within this at exit: a fit stops at its next cost evaluation.
constexpr auto kCalibrationExitBound = std::chrono::seconds(5);

// The calibrate_blocking calls whose runtime is up: the exit waits until each has shut it down.
struct BlockingCalls {
    std::mutex mu;
    std::condition_variable changed;
    int running = 0;
};
// Were the count copied by a fork in the middle of a call, the child would start with a `running`
// of 1 that none of its threads brings down, and its exit would wait out the whole bound.
rt::PerProcess<BlockingCalls> g_blocking_calls;
BlockingCalls& blocking_calls() {
    return g_blocking_calls.get([] { return new BlockingCalls; });
}
// Counts one call for as long as the object lives. It cannot be copied, because a copy's
// destructor would take the count down a second time.
class BlockingCall {
public:
    BlockingCall() {
        std::lock_guard l(calls_.mu);
        ++calls_.running;
    }
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;
    ~BlockingCall() {
        std::lock_guard l(calls_.mu);
        // Changed under the mutex that the exit hook tests it under, so the wake-up cannot fall
        // between the hook's test and its sleep.
        --calls_.running;
        calls_.changed.notify_all();
    }

private:
    BlockingCalls& calls_ = blocking_calls();
};

// Before the interpreter and the process go: every calibration is stopped and waited for, with
// the threads that drive it, so none runs beside what the exit tears down.
PyObject* calibrate_exit_hook(PyObject*, PyObject*) {
    // The interpreter lock is given up for the wait: a calibration may be waiting for it in the
    // feedback sink and could not end while this thread held it.
    Py_BEGIN_ALLOW_THREADS
    const auto deadline = rt::Clock::now() + kCalibrationExitBound;
    (void)sdk::calibrate::stop_running_calibrations(deadline);
    // One deadline serves both waits: if stopping the runs took 3 of the 5 seconds, 2 are left for
    // the count. Both results are dropped, so the exit goes on when the bound is reached.
    auto& calls = blocking_calls();
    std::unique_lock l(calls.mu);
    (void)calls.changed.wait_until(l, deadline, [&] { return calls.running == 0; });
    // The macro takes the interpreter lock back before its block closes, so `l` is still held at
    // that moment. Code that locks calls.mu must therefore not hold the interpreter lock, or the
    // two could wait for each other.
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}
PyMethodDef calibrate_exit_hook_def{"_stop_running_calibrations", &calibrate_exit_hook, METH_NOARGS,
                                    "Stops the calibrations still running and waits for them (run at interpreter exit)."};

// ---- argument handling ----

constexpr pyk::Param kCalibrateParams[] = {
    {"skip_constraints", false, true}, {"timeout_s", false, true}, {"hand_profile", false, true},
    {"on_feedback", false, true}};

// The nearest whole number of nanoseconds; none when that does not fit a duration.
std::optional<std::chrono::nanoseconds> timeout_of(double seconds) {
    if (!std::isfinite(seconds) || !(seconds > 0.0)) {
        pyk::raise(PyExc_ValueError, "timeout_s must be a finite positive number");
    }
    // 900.0 becomes 900000000000 ns. A tiny positive value such as 1e-10 rounds to 0 and gives a
    // zero time-out, not an error.
    const double ns = std::round(seconds * 1e9);
    // Tested before the cast, which is undefined for a double outside the integer's range. 1e10
    // seconds is 1e19 ns, above 2^63 (about 9.22e18), so it yields no time-out.
    if (!(ns < 0x1p63)) return std::nullopt;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

// Accepts an object with a `value` attribute or a plain string. The attribute is tried first, so
// an enum member that is also a str goes by its value.
std::string profile_of(PyObject* o) {
    std::string text;
    PyObject* value = PyObject_GetAttrString(o, "value");
    if (!value) {
        // Only a missing attribute leads on to the string test; another error raised while reading
        // `value` goes to the caller as it is.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) pyk::throw_pending();
        PyErr_Clear();
    }
    if (value) {
        try {
            text = pyk::str_from_py(value);
        } catch (...) {
            Py_DECREF(value);
            throw;
        }
        Py_DECREF(value);
    } else if (PyUnicode_Check(o)) {
        text = pyk::str_from_py(o);
    } else {
        pyk::raise(PyExc_ValueError, kProfileChoices);
    }
    if (text != "vedozuvi" && text != "vedozuvi2") {
        pyk::raise(PyExc_ValueError, std::string(kProfileChoices) + "; got " + core::debug_quoted(text));
    }
    return text;
}

CalibrateRequest request_of(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw, const char* fname) {
    PyObject* a[4];
    // The slots follow the order of kCalibrateParams, so a[0] is skip_constraints and a[3] is
    // on_feedback; a change to one must be made in the other. A null slot is an omitted argument
    // and takes its default, and None means the same for the profile and the callback.
    pyk::bind_fast(pyk::Signature{fname, kCalibrateParams}, args, n, kw, a);
    pyk::SharedRef<PyGlove> ref(self);
    CalibrateRequest req;
    req.skip_constraints = a[0] ? pyk::arg<bool>(a[0], "skip_constraints") : false;
    const double timeout_s = a[1] ? pyk::arg<double>(a[1], "timeout_s") : 900.0;
    PyObject* profile = a[2] == Py_None ? nullptr : a[2];
    PyObject* on_feedback = a[3] == Py_None ? nullptr : a[3];
    req.timeout = timeout_of(timeout_s);
    if (profile) req.hand_profile = profile_of(profile);
    req.device = ref->device;
    if (on_feedback) {
        // Shared, because the sink, the request and an Interrupted error each keep hold of it.
        req.feedback = std::make_shared<FeedbackHolder>();
        req.feedback->callable = PyRef::borrow(on_feedback);
    }
    return req;
}

// Under the interpreter lock: the summary as a Python value, or null with the exception set.
PyObject* outcome_to_py(CalibrateOutcome& r) {
    if (r) {
        return pyk::guarded<PyObject*>(nullptr, [&] { return json_value_to_py(*r); });
    }
    switch (r.error().kind) {
    case CalibrateError::Kind::Timeout: return set_error(PyExc_TimeoutError, r.error().message);
    case CalibrateError::Kind::Runtime: return set_error(PyExc_RuntimeError, r.error().message);
    case CalibrateError::Kind::Sdk: break;
    case CalibrateError::Kind::Interrupted: {
        // The stored exception object is raised again under its own type, so the caller gets the
        // very KeyboardInterrupt or SystemExit that the callable raised.
        PyObject* exc = r.error().feedback->interrupt.get();
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        return nullptr;
    }
    }
    PyObject* type = kova_exception_type();
    if (!type) return nullptr;
    set_error(type, r.error().message);
    Py_DECREF(type);
    return nullptr;
}

// The request is taken by value, so it lives in the coroutine's frame and not in the caller's.
rt::Task<MakeResult> calibrate_for_future(CalibrateRequest req) {
    auto run = run_glove_calibrate(std::move(req));
    auto r = std::make_shared<CalibrateOutcome>(co_await std::move(run));
    // The conversion is left to whoever calls the MakeResult, since outcome_to_py needs the
    // interpreter lock and this coroutine does not take it.
    co_return MakeResult([r] { return outcome_to_py(*r); });
}

PyObject* calibrate(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        // Parsed before anything is spawned, so a bad argument raises at the call itself and not
        // at the await.
        CalibrateRequest req = request_of(self, args, n, kw, "calibrate");
        return spawn_awaitable([req = std::move(req)](rt::CancellationToken cancelled) {
            // The executor may still emit records before it notices the cancel at its next wait.
            if (req.feedback) req.feedback->ended = cancelled;
            // `req` is const inside this closure, so the run gets a copy. The copy points to the
            // same FeedbackHolder, which is how the sink sees the token stored above; it is stored
            // before the run exists, so no record can read it half set.
            return calibrate_for_future(req);
        });
    });
}

PyObject* calibrate_blocking(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        CalibrateRequest req = request_of(self, args, n, kw, "calibrate_blocking");
        // A runtime's own thread must not be parked for minutes (nor can it drive a nested one).
        if (rt::current_kind()) {
            pyk::raise(PyExc_RuntimeError,
                       "calibrate_blocking cannot run on a thread that drives an async runtime; await calibrate() "
                       "instead");
        }
        pyk::SharedRef<PyGlove> ref(self);  // borrowed for the whole wait
        std::optional<CalibrateOutcome> out;
        std::string build_error;
        bool interrupted = false;
        // The sink needs the interpreter lock while this thread waits. An exception that crossed
        // Py_END_ALLOW_THREADS would leave the thread without the lock, so the catches below note
        // the failure in locals and it is raised after the macro.
        Py_BEGIN_ALLOW_THREADS
        try {
            // Declared ahead of the runtime and so destroyed after it: even when an exception
            // skips the shutdown call, the count falls only once the runtime object is gone.
            const BlockingCall call;  // until the runtime below is shut down
            // The run is polled on this thread; the one worker only serves its timers and I/O. A
            // current-thread runtime would refuse the executor's own blocking device reads.
            auto runtime = rt::Runtime::multi_thread("calibrate", 1);
            auto run = run_glove_calibrate(std::move(req));
            try {
                // Ctrl-C (the signal watch of every call) drops the run, whose clean-up restores
                // what it changed, and the runtime.
                auto r = runtime.block_on(std::move(run));
                if (r) out.emplace(std::move(*r));
                else build_error = rt::to_string(r.error());
            } catch (const pyk::PyErr&) {
                // The Python exception stays pending on this thread; PyErr only signals it, so a
                // flag is enough to throw it again once the lock is back.
                interrupted = true;
            }
            runtime.shutdown();
        } catch (const std::exception& e) {
            build_error = e.what();
        }
        Py_END_ALLOW_THREADS
        if (interrupted) throw pyk::PyErr{};
        // No outcome means that the runtime itself failed. A calibration that failed is an
        // outcome, and outcome_to_py raises it.
        if (!out) pyk::raise(PyExc_RuntimeError, build_error);
        PyObject* v = outcome_to_py(*out);
        if (!v) pyk::throw_pending();
        return v;
    });
}

}  // namespace

// Fields missing from the record are left out of the dictionary, not set to None; only "operation"
// and "progress" are there for every record.
PyObject* calibrate_feedback_dict(const ExecuteFeedback& f) {
    const auto& m = f.fields;
    PyObject* dict = pyk::check(PyDict_New());
    try {
        put(dict, "operation", pyk::to_py(f.operation));
        auto u32 = [&](const char* key) {
            if (auto v = sdk::feedback_get_u32(m, key)) put(dict, key, pyk::to_py(*v));
        };
        auto f32 = [&](const char* key) {
            if (auto v = sdk::feedback_get_f32(m, key)) put(dict, key, float_py(*v));
        };
        auto text = [&](const char* key) {
            if (auto v = sdk::feedback_get_string(m, key)) put(dict, key, pyk::to_py(*v));
        };
        auto flag = [&](const char* key) {
            if (auto v = sdk::feedback_get_bool(m, key)) put(dict, key, pyk::to_py(*v));
        };
        u32("step_index");
        u32("step_total");
        text("step_name");
        text("state");
        put(dict, "progress", float_py(progress_of(m)));
        f32("hold_elapsed");
        f32("hold_target");
        f32("collect_elapsed");
        f32("collect_target");
        u32("frames_collected");
        flag("variance_ok");
        flag("constraints_ok");
        f32("variance");
        f32("variance_target");
        if (auto raw = sdk::feedback_get_string(m, "diag_metrics_json")) {
            // With exceptions turned off, malformed text parses to a discarded value, which is not
            // an array. It therefore takes the same warning path as valid JSON of another shape,
            // and the record keeps its other fields.
            const json metrics = json::parse(*raw, nullptr, false);
            if (metrics.is_array()) {
                const auto hints = hints_of(metrics);
                put(dict, "metrics", json_value_to_py(metrics));
                put(dict, "hints", pyk::to_py(hints));
            } else {
                client::log(client::LogLevel::Warn, kGloveExtLog, "Failed to parse calibrate diagnostic metrics");
            }
        }
    } catch (...) {
        // `put` has already dropped the value it was given, so the dictionary is all that is left
        // to release.
        Py_DECREF(dict);
        throw;
    }
    return dict;
}

sdk::FeedbackCallback calibrate_feedback_sink(std::shared_ptr<FeedbackHolder> holder, std::optional<rt::Instant> deadline) {
    return std::make_shared<std::function<void(ExecuteFeedback)>>([holder = std::move(holder), deadline](ExecuteFeedback f) {
        auto over = [&] {
            return (deadline && rt::Clock::now() >= *deadline) || holder->ended.is_cancelled();
        };
        // A first check that needs no lock, so a record that comes too late does not wait for the
        // interpreter.
        if (over()) return;
        if (!callback_enter_python()) return;  // the interpreter is going away
        // On a runtime's thread inside the executor's coroutine: parked, not unwound, at finalisation.
        in_python([&] {
            PyGILState_STATE g = PyGILState_Ensure();
            PyObject* dict = nullptr;
            // Each failure handled here ends as a pending Python exception with `dict` null, which
            // the branch below logs; a PyErr has its exception set already, hence the empty
            // handler.
            try {
                dict = calibrate_feedback_dict(f);
            } catch (const pyk::PyErr&) {
            } catch (const pyk::LazyErr& e) {
                pyk::set_lazy(e);
            } catch (const std::exception& e) {
                PyErr_SetString(PyExc_RuntimeError, e.what());
            } catch (abi::__forced_unwind&) {
                // The C++ runtime uses this to unwind a thread that is being ended; it must be
                // rethrown, as the catch-all below would swallow it and the process would be
                // aborted.
                throw;
            } catch (...) {
                PyErr_SetString(PyExc_RuntimeError, "conversion failed");
            }
            if (!dict) {
                log_py_exception("Failed to convert calibrate feedback: {}", kGloveExtLog);
            } else {
                std::lock_guard l(holder->mu);
                // Checked again here: the previous call or the interpreter lock may have taken
                // us past the end of the call.
                PyObject* out = holder->interrupt.get() || over() ? Py_NewRef(Py_None)
                                                                  : PyObject_CallOneArg(holder->callable.get(), dict);
                // KeyboardInterrupt and SystemExit derive from BaseException but not from
                // Exception, so they land here, while a ValueError is only logged.
                if (!out && !PyErr_ExceptionMatches(PyExc_Exception)) {
                    // Stored before `stop` is cancelled, so a run that sees the cancelled token
                    // finds the exception to raise. Later records find it set and no longer call
                    // the callable.
                    holder->interrupt = PyRef::steal(take_pending_exception());
                    holder->stop.cancel();
                } else if (!out) {
                    log_py_exception("Calibrate feedback callback raised exception: {}", kGloveExtLog);
                }
                Py_XDECREF(out);
                Py_DECREF(dict);
            }
            PyGILState_Release(g);
        });
        // Pairs with the successful callback_enter_python above; a return added between the two
        // would have to make this call as well.
        callback_leave_python();
    });
}

rt::Task<CalibrateOutcome> run_glove_calibrate(CalibrateRequest req) {
    sdk::TypedValueMap params;
    // Only what the caller chose is sent: a false skip_constraints or an absent profile leaves its
    // key out of the parameters.
    if (req.skip_constraints) params.emplace("skip_constraints", sdk::typed_bool(true));
    if (req.hand_profile) params.emplace("hand_profile", sdk::typed_str(*req.hand_profile));

    // The deadline counts from the first poll; one past the clock's range is no deadline.
    std::optional<rt::Instant> deadline;
    if (req.timeout) {
        const auto now = rt::Clock::now();
        const auto d = std::chrono::duration_cast<rt::Duration>(*req.timeout);
        // Compared with the room left on the clock, because now + d could overflow. With a maximum
        // of 100 and now at 30, a d of 70 gives the deadline 100, and a d of 71 gives none.
        if (d <= rt::Instant::max() - now) deadline = now + d;
    }
    sdk::FeedbackCallback sink = req.feedback ? calibrate_feedback_sink(req.feedback, deadline) : nullptr;

    sdk::ExecuteResult result;
    {
        auto op = sdk::run_execute_operation(std::move(req.device), "calibrate", std::move(params),
                                             req.feedback ? req.feedback->stop : rt::CancellationToken{},
                                             std::move(sink));
        if (deadline) {
            // Polled before the deadline, so a zero time-out still polls the operation once.
            auto both = rt::select_biased(std::move(op), rt::sleep_until(*deadline));
            auto ev = co_await std::move(both);
            // Index 1 is the sleep, so the operation was not ready when the deadline came. If both
            // are ready in the same poll, the operation comes first and its result counts.
            if (ev.index() == 1) {
                co_return std::unexpected(CalibrateError{CalibrateError::Kind::Timeout, "calibrate timed out"});
            }
            result = std::move(std::get<0>(ev));
        } else {
            result = co_await std::move(op);
        }
    }
    // Looked at before the result: a run that was told to stop may still come back with an error
    // or a summary, and the callable's interrupt must win over both.
    if (req.feedback && req.feedback->stop.is_cancelled())
        co_return std::unexpected(CalibrateError{CalibrateError::Kind::Interrupted, "", req.feedback});
    if (!result) co_return std::unexpected(CalibrateError{CalibrateError::Kind::Sdk, result.error().to_string()});
    // An operation can succeed and still carry no value, so this test must stay ahead of the
    // double dereference below.
    if (!result->has_value()) {
        co_return std::unexpected(CalibrateError{CalibrateError::Kind::Runtime, "calibrate returned no data"});
    }
    json summary;
    try {
        summary = json::parse((*result)->result_json);
    } catch (const json::exception& e) {
        co_return std::unexpected(CalibrateError{CalibrateError::Kind::Runtime, e.what()});
    }
    // Guarded because erasing a key from a value that is neither an object nor null throws,
    // outside the try above. A missing key is no error.
    if (summary.is_object()) summary.erase("active_hand_model_path");
    co_return summary;
}

void register_calibrate_exit_hook(PyObject* module) { pyk::register_exit_hook(module, calibrate_exit_hook_def); }

void add_glove_calibrate(pyk::ClassDef<PyGlove>& c) {
    // The flags beside each entry tell the interpreter the function's real signature, so the cast
    // is only for the table's field type. It goes through a plain function pointer to avoid the
    // compiler's warning on mismatched signatures.
    auto fast = [](auto f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); };
    // The text before the "--" line is what Python shows as the signature. It is written by hand,
    // so a changed parameter or default must be changed here, in kCalibrateParams and in
    // request_of.
    c.methods.push_back(
        {"calibrate", fast(&calibrate), METH_FASTCALL | METH_KEYWORDS,
         "calibrate($self, *, skip_constraints=False, timeout_s=900.0, hand_profile=None, on_feedback=None)\n--\n\n"
         "Run the glove hand-model calibration and return its summary dict.\n\n"
         "This method returns a Python awaitable. Use ``calibrate_blocking`` from plain synchronous scripts."});
    c.methods.push_back(
        {"calibrate_blocking", fast(&calibrate_blocking), METH_FASTCALL | METH_KEYWORDS,
         "calibrate_blocking($self, *, skip_constraints=False, timeout_s=900.0, hand_profile=None, "
         "on_feedback=None)\n--\n\n"
         "Run the glove hand-model calibration and return its summary dict.\n\n"
         "Blocks the calling thread until calibration finishes or times out. Ctrl+C interrupts the call at once: "
         "the calibration is cancelled, what it changed on the device is restored, and KeyboardInterrupt is "
         "raised. Use ``calibrate`` from asyncio code."});
}

}  // namespace kova::pymod
