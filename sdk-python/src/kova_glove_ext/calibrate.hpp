// The glove's calibration from Python: `calibrate` (an awaitable on the module's runtime) and
// `calibrate_blocking` (a runtime of its own on the calling thread), both over the "calibrate"
// executor under a time-out, and the feedback dictionaries handed to `on_feedback`.
#pragma once

#include <Python.h>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "device/device_classes.hpp"
#include "kit/kit.hpp"
#include "kova/rt/core.hpp"
#include "kova/sdk/execute/feedback.hpp"
#include "subscription/bridge.hpp"

namespace kova::pymod {

inline constexpr std::string_view kGloveExtLog = "_kova_sdk::kova_glove_ext";

// The user's on_feedback; its lock keeps callback invocations from overlapping.
struct FeedbackHolder {
    std::mutex mu;
    PyRef callable;
    PyRef interrupt;            // an interrupt the callable raised (under the lock): ends the run
    rt::CancellationToken stop;  // cancelled with it: the run stops and restores what it changed
    rt::CancellationToken ended;  // cancelled when the caller gave up on the call (the awaitable)
};

// The sink handed to the executor: one dictionary per record, the callable's failures logged
// except an interrupt (a Ctrl-C: not an Exception), which ends the run and is raised by the call.
// Safe on any thread; takes the interpreter lock itself. Past the deadline, if any, or once the call
// has ended, the callable is no longer called: the run ends as soon as a call running then returns.
sdk::FeedbackCallback calibrate_feedback_sink(std::shared_ptr<FeedbackHolder> holder,
                                              std::optional<rt::Instant> deadline = std::nullopt);
// The dictionary of one record (under the interpreter lock; throws pyk::PyErr).
PyObject* calibrate_feedback_dict(const sdk::ExecuteFeedback& f);

struct CalibrateRequest {
    sdk::Device device;
    bool skip_constraints = false;
    std::optional<std::string> hand_profile;
    std::optional<std::chrono::nanoseconds> timeout;  // none: too long to hold, no time-out
    std::shared_ptr<FeedbackHolder> feedback;         // null: no callback
};

struct CalibrateError {
    enum class Kind { Timeout, Sdk, Runtime, Interrupted } kind;
    std::string message;
    std::shared_ptr<FeedbackHolder> feedback;  // Interrupted: holds the interrupt
};
using CalibrateOutcome = std::expected<nlohmann::json, CalibrateError>;

rt::Task<CalibrateOutcome> run_glove_calibrate(CalibrateRequest req);

void add_glove_calibrate(pyk::ClassDef<PyGlove>& c);

// Registers the exit's stop of the running calibrations with atexit and adds it to `module` as
// _stop_running_calibrations, for the exits that skip atexit (throws pyk::PyErr).
void register_calibrate_exit_hook(PyObject* module);

}  // namespace kova::pymod
