// The calibrations of this process and the threads of their fits, so that the process's exit can
// end them before it tears down what they use (the fit's own statics, the logger, the runtimes).
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kova/rt/core.hpp"
#include "kova/sdk/storage.hpp"

namespace kova::sdk::calibrate::detail {

// One fit on its thread. `stop` is set by the exit, and by the run once it no longer waits for
// the fit (dropped, or done): the fit ends at its next cost evaluation and its result is dropped.
struct FitControl {
    std::atomic<bool> stop{false};
};

// Runs `body` on a thread of its own, listed until it has ended (and joined by the exit or the
// next fit's start). An error, with the reason, when the thread cannot start or the process is
// exiting; `body` is then dropped unrun.
std::expected<std::shared_ptr<FitControl>, std::string> start_fit(std::move_only_function<void(const FitControl&)> body);
// Joins the thread of a fit whose body has ended (its result taken, or its sender gone): the
// thread has nothing left to do but say so, and no thread outlives the run that waited for it.
void join_fit(const std::shared_ptr<FitControl>& control);

// A running calibration of one serial number, from its start to its end: `cancel` is cancelled
// by the exit. Null when one of the same serial number runs in this process.
class RunningCalibration {
public:
    static std::unique_ptr<RunningCalibration> try_take(std::string sn, rt::CancellationToken cancel);
    RunningCalibration(const RunningCalibration&) = delete;
    RunningCalibration& operator=(const RunningCalibration&) = delete;
    ~RunningCalibration();

private:
    explicit RunningCalibration(std::uint64_t id) : id_(id) {}
    std::uint64_t id_;
};

// One calibration of a user's glove at a time across the machine's processes too: the lock of
// (user, serial number), held by a run from its start to its end. EWOULDBLOCK when another process
// holds it. None when no lock can be had there (the user's directory cannot take one): the run
// goes on without, as its outputs would fail by themselves where nothing can be written.
std::expected<std::optional<DirectoryLock>, int> lock_across_processes(std::string_view user_id, std::string_view sn);

}  // namespace kova::sdk::calibrate::detail
