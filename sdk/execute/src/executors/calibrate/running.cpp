/*
 * Keeps one list of running calibrations and one of the threads that compute their fits, both
 * under a single mutex, so that the process's exit can stop them and wait. A fit is listed by
 * start_fit, marks itself ended as its last act, and is joined by whichever later call reaps. A
 * run is listed by try_take and leaves the list when its RunningCalibration is destroyed.
 * stop_running_calibrations refuses further fits, signals what is listed and waits up to a
 * deadline for both kinds to end.
 */
#include "running.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kova/rt/process.hpp"
#include "kova/rt/threads.hpp"
#include "kova/sdk/execute/calibrate.hpp"
#include "kova/sdk/os.hpp"

namespace kova::sdk::calibrate {

namespace detail {
namespace {

struct Fit {
    std::shared_ptr<FitControl> control;
    std::thread thread;
    bool ended = false;
};

struct Run {
    std::uint64_t id;
    std::string sn;
    rt::CancellationToken cancel;
};

// Made anew in a forked child: the parent's fits and runs are not there, their threads neither.
struct Registry {
    std::mutex mu;
    std::condition_variable changed;
    bool exiting = false;
    std::vector<Fit> fits;
    std::vector<Run> runs;
    std::uint64_t next_id = 1;

    // Joins the ended fits (under the lock).
    void reap() {
        // Joining with the mutex held cannot deadlock: `ended` is set under the same mutex, so a
        // thread seen as ended has already let go of it and takes it no more.
        std::erase_if(fits, [](Fit& f) {
            if (!f.ended) return false;
            f.thread.join();
            return true;
        });
    }
};

rt::PerProcess<Registry> g_registry;
Registry& registry() {
    return g_registry.get([] { return new Registry; });
}

// The address is enough to tell fits apart, because a listed entry holds a shared_ptr to its
// control and no other control can get that address meanwhile.
void fit_ended(const FitControl* control) {
    auto& r = registry();
    std::lock_guard l(r.mu);
    for (auto& f : r.fits)
        if (f.control.get() == control) f.ended = true;
    r.changed.notify_all();
}

}  // namespace

std::expected<std::shared_ptr<FitControl>, std::string> start_fit(std::move_only_function<void(const FitControl&)> body) {
    auto& r = registry();
    std::lock_guard l(r.mu);
    r.reap();
    if (r.exiting) return std::unexpected(std::string("the process is exiting"));
    auto control = std::make_shared<FitControl>();
    // Started under the lock, so the exit sees every fit that starts.
    auto t = rt::try_start_thread([control, body = std::move(body)]() mutable {
        {
            // Moved into this inner block so that whatever the body captured is destroyed before
            // fit_ended lets the exit go on.
            auto run = std::move(body);
            run(*control);
        }
        // The last this thread does with anything of the process's: the exit may go on from here.
        fit_ended(control.get());
    });
    if (!t) return std::unexpected(std::move(t.error()));
    // A body that ends at once still waits in fit_ended for this lock, so its entry is here before
    // it is looked for.
    r.fits.push_back(Fit{control, std::move(*t)});
    return control;
}

void join_fit(const std::shared_ptr<FitControl>& control) {
    auto& r = registry();
    std::unique_lock l(r.mu);
    // Also satisfied when the fit is no longer listed, because another call has reaped it; the
    // wait then returns at once.
    r.changed.wait(l, [&] {
        return std::ranges::none_of(r.fits, [&](const Fit& f) { return f.control == control && !f.ended; });
    });
    r.reap();
}

std::unique_ptr<RunningCalibration> RunningCalibration::try_take(std::string sn, rt::CancellationToken cancel) {
    auto& r = registry();
    std::lock_guard l(r.mu);
    r.reap();
    for (const auto& run : r.runs)
        if (run.sn == sn) return nullptr;
    const auto id = r.next_id++;
    // One that starts while the process exits ends at its first wait.
    if (r.exiting) cancel.cancel();
    r.runs.push_back(Run{id, std::move(sn), std::move(cancel)});
    return std::unique_ptr<RunningCalibration>(new RunningCalibration(id));
}

RunningCalibration::~RunningCalibration() {
    auto& r = registry();
    std::lock_guard l(r.mu);
    std::erase_if(r.runs, [&](const Run& run) { return run.id == id_; });
    r.changed.notify_all();
}

std::expected<std::optional<DirectoryLock>, int> lock_across_processes(std::string_view user_id, std::string_view sn) {
    auto lock = lock_device_run(user_id, "calibrate", sn);
    if (lock) return std::optional<DirectoryLock>(std::move(*lock));
    if (lock.error().err == EWOULDBLOCK) return std::unexpected(EWOULDBLOCK);
    client::log(client::LogLevel::Warn, kEntryLog, "[calibrate] no lock across processes for {}", lock.error().text);
    return std::nullopt;
}

}  // namespace detail

bool stop_running_calibrations(rt::Instant deadline) {
    auto& r = detail::registry();
    std::unique_lock l(r.mu);
    r.reap();
    r.exiting = true;
    for (auto& f : r.fits) f.control->stop.store(true);
    // The tokens are copied so that they can be cancelled without the mutex, which fit_ended and
    // ~RunningCalibration need in order to report the very ends awaited below.
    std::vector<rt::CancellationToken> cancels;
    for (const auto& run : r.runs) cancels.push_back(run.cancel);
    l.unlock();
    for (auto& c : cancels) c.cancel();  // a stopped fit ends its run too
    l.lock();
    const bool all = r.changed.wait_until(l, deadline, [&] {
        return r.runs.empty() && std::ranges::all_of(r.fits, [](const detail::Fit& f) { return f.ended; });
    });
    // Reaped before the warning, so that fits.size() counts just the fits still running.
    r.reap();
    if (!all)
        client::log(client::LogLevel::Warn, kEntryLog, "[calibrate] {} calibration(s) and {} fit(s) still running at exit",
                    r.runs.size(), r.fits.size());
    return all;
}

}  // namespace kova::sdk::calibrate
