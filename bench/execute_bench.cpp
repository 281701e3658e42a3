// The outputs phase of glove calibration, one profile per run: the fit on its own thread, the
// URDF file, the parameter batch and the clean-up, as the calibrate executor runs them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include "kova/sdk/execute/calibrate.hpp"

#include "../calibration/tests/calib_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kova::sdk;

// Copies the synthetic recordings into the SDK's own pose types, keeping the frames of each named
// pose in order. Every coil gets confidence 1.
calibrate::PoseRecordings bench_recordings() {
    calibrate::PoseRecordings out;
    for (const auto& [name, frames] : tarsel_test::synthetic_recordings(tarsel_test::truth_model(), false, 3)) {
        for (const auto& f : frames) {
            kova::core::schemas::EmfPoseArray a;
            for (const auto& p : f.poses) {
                kova::core::schemas::EmfPose e;
                e.pose.position = {p.pose.position.x, p.pose.position.y, p.pose.position.z};
                e.pose.orientation = {p.pose.orientation.x, p.pose.orientation.y, p.pose.orientation.z, p.pose.orientation.w};
                e.confidence = 1;
                a.poses.push_back(e);
            }
            out[name].push_back(a);
        }
    }
    return out;
}

void BM_CalibrationFitPerProfile(benchmark::State& state) {
    const auto profile = static_cast<std::uint8_t>(state.range(0));
    // The process id keeps benchmark processes running at the same time apart. HOME is pointed at
    // this directory before the store is created and the fit runs, so files placed under the home
    // directory land here and are removed at the end.
    const fs::path home = fs::temp_directory_path() / ("kova_execute_bench_" + std::to_string(::getpid()));
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    // One store serves all passes of a run, under the same serial number as the device built in
    // the loop.
    auto store = param_store_new("BENCH-GLOVE", kDeviceTypeGlove, std::string("bench"), {});
    const auto recordings = bench_recordings();
    for (auto _ : state) {
        // Built anew on each pass because finish_calibration takes it by move. The recordings are
        // copied from the const original, and that copy is part of the measured time.
        calibrate::FinishInput in{Device{"BENCH-GLOVE", nullptr, store, nullptr},
                                  "bench",
                                  UserInfo{"bench", "Bench", std::nullopt, false, "", "", std::nullopt},
                                  recordings,
                                  {profile},
                                  profile,
                                  false,
                                  0};
        // Blocks this thread until the asynchronous calibration has finished, so the iteration
        // covers the whole outputs phase.
        auto r = kova::rt::wait(kova::rt::as_pollable(calibrate::finish_calibration(std::move(in))));
        if (!r) state.SkipWithError(r.error().to_string().c_str());
    }
    fs::remove_all(home);
}
BENCHMARK(BM_CalibrationFitPerProfile)->Arg(0)->Arg(1)->ArgName("profile")->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

// -- firmware transfer -------------------------------------------------------------------------

#include <chrono>
#include <fstream>
#include <mutex>

#include "kova/client/manager.hpp"
#include "kova/sdk/execute/builder.hpp"
#include "sim_process.hpp"

namespace {

// Chunk SETs to the simulated device on loopback, each waiting for its reply: the time from the
// first chunk's report to the last one's, as KB/s and microseconds per chunk.
void BM_UpgradeTransferThroughput(benchmark::State& state) {
    using namespace std::chrono_literals;
    // Declared before the manager and the handle, so it is destroyed after them and the simulated
    // device outlives the connection.
    kova::test::SimProcess sim({"--profile", "upgrade"});
    kova::client::ClientManager manager;
    kova::client::ClientConnectOptions o;
    o.auto_time_sync_interval.reset();
    kova::client::DiscoveredDevice where{"127.0.0.1:" + std::to_string(sim.udp_port), "BENCH", "127.0.0.1",
                                         kova::client::TransportType::Udp};
    auto h = kova::client::create_protocol_connection(manager, "fw-bench", "BENCH", where, o);
    if (!h) {
        state.SkipWithError(h.error().to_string().c_str());
        return;
    }
    // Paired with unregister_device after the loop. The failed connection above returns before
    // this point and so has nothing to undo.
    const auto device = device_new(*h);
    // The simulated erase and processing steps take 10 ms each, which keeps the run short; neither
    // belongs to the transfer being measured.
    sim.command({{"cmd", "upgrade"}, {"erase_s", 0.01}, {"process_s", 0.01}, {"finish", "completed"}});
    const std::size_t size = static_cast<std::size_t>(state.range(0));
    const fs::path file = fs::temp_directory_path() / ("kova_fw_bench_" + std::to_string(::getpid()) + ".bin");
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the upgrade opens the file.
    std::ofstream(file, std::ios::binary) << std::string(size, '\x5A');
    UpgradeTiming t;
    t.poll_interval = 10ms;
    std::size_t chunks = 0;
    for (auto _ : state) {
        // The mutex and both time points are new on each pass, while chunks keeps adding up over
        // all of them. The callback refers to these locals, so the operation is waited for before
        // the pass ends.
        std::mutex mu;
        std::optional<std::chrono::steady_clock::time_point> first, last;
        auto cb = std::make_shared<std::function<void(ExecuteFeedback)>>([&](ExecuteFeedback f) {
            auto msg = feedback_get_string(f.fields, "message");
            // Feedback without a message, or about another step, is dropped here, so only chunk
            // reports move the time window and the count.
            if (!msg || !msg->starts_with("Transferring ")) return;
            std::lock_guard l(mu);
            // The clock is read under the lock, so reports are stamped in the order they are
            // recorded and last cannot fall before first.
            const auto now = std::chrono::steady_clock::now();
            if (!first) first = now;
            last = now;
            ++chunks;
        });
        auto r = kova::rt::wait(kova::rt::as_pollable(run_execute_operation(
            device, "upgrade", {{"file_path", typed_str(file.string())}}, kova::rt::CancellationToken{}, cb, {}, t)));
        // A successful upgrade with no chunk report is an error too, since the time points are
        // dereferenced below.
        if (!r || !first) {
            state.SkipWithError(r ? "no transfer" : r.error().to_string().c_str());
            break;
        }
        // Only the span between the first and last chunk report counts as the iteration's time, so
        // connecting, erasing and processing are left out.
        state.SetIterationTime(std::chrono::duration<double>(*last - *first).count());
    }
    // The failure path leaves the loop with break and not return, so the file and the registration
    // are cleaned up in either case.
    fs::remove(file);
    unregister_device(device.sn);
    // Each pass counts the file less a first chunk of 1400 bytes: 524288 - 1400 = 522888 bytes, or
    // about 510.6 KB. The rate flag divides the total over all passes by the summed manual time.
    const double n = static_cast<double>(state.iterations());
    // The first chunk's report opens the window, so it covers all chunks but the first.
    state.counters["KB/s"] = benchmark::Counter(double(size) * (1.0 - 1400.0 / double(size)) * n / 1024.0,
                                                benchmark::Counter::kIsRate);
    // Each pass has one gap fewer than it has chunks, hence the subtraction. The inverted rate is
    // time per gap, and the 1e6 turns it into microseconds: 1000 gaps in 0.1 s give 0.001 / 0.1 =
    // 0.01, inverted to 100.
    state.counters["us_per_chunk"] = benchmark::Counter(double(chunks - state.iterations()) / 1e6,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_UpgradeTransferThroughput)->Arg(512 * 1024)->ArgName("bytes")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
