// First-generation hand streams: the interval between "joint/state" samples at 1 kHz over 10 s
// (p50, p99, missed ticks) and the CPU time of the composite's three stream threads, with the
// simulated library's realtime loop and glove frames running beside them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unistd.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kova/core/postcard.hpp"
#include "kova/core/schemas.hpp"
#include "kova/sdk/devices/kova_hand/composite.hpp"
#include "percentiles.hpp"
#include "vorevirarevezo/sim.hpp"

namespace {

namespace sim = vedozuvicpp::sim;
namespace hn = kova::hand_native;
using kova::sdk::kova_hand::VedoZuviComposite;

std::vector<hn::UsbScanRecord> scan_sim_bus(std::uint16_t vid, std::uint16_t pid) {
    std::vector<hn::UsbScanRecord> out;
    for (auto& d : sim::usb_devices())
        if (d.vid == vid && d.pid == pid) out.push_back({d.vid, d.pid, d.bus, d.address, d.serial});
    return out;
}

// CPU seconds (user + system) of this process's threads whose name starts with `prefix`.
double thread_cpu_seconds(const std::string& prefix) {
    double total = 0;
    // The kernel reports thread times in clock ticks; this is the number of ticks in a second.
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // Linux cuts thread names to 15 characters, so a longer prefix would match nothing.
        if (!name.starts_with(prefix)) continue;
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The thread name stands in parentheses and may itself contain spaces or a closing
        // parenthesis, so the split starts after the last one. Skipping two characters lands on
        // field 3, which is why the count below starts at 3.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        unsigned long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            // Fields 14 and 15 of the stat line are the user and system time, both in ticks.
            if (i == 14) utime = std::stoul(field);
            if (i == 15) stime = std::stoul(field);
        }
        total += static_cast<double>(utime + stime) / tick;
    }
    return total;
}

void BM_KovaHandJointStateInterval(benchmark::State& state) {
    sim::reset();
    // The scan hook and the simulated devices must be in place before the sessions are opened,
    // because the hook is what lists the simulated bus.
    hn::set_usb_scan(&scan_sim_bus);
    sim::set_realtime_auto(true);
    auto sim_glove = sim::add_glove();
    sim::add_hand();
    auto session = *hn::HandSession::open("");
    auto glove = std::move(*hn::GloveSession::open(""));
    auto composite = std::make_shared<VedoZuviComposite>(kova::sdk::kova_hand::kova_hand_capability(), "bench", session,
                                                         std::move(glove), 1);
    composite->set_arc_self(composite);

    const auto seconds = static_cast<double>(state.range(0));
    std::vector<double> intervals_us;
    double state_cpu = 0, status_cpu = 0, wall = 0;
    for (auto _ : state) {
        auto joints = *composite->subscribe("joint/state");
        auto status = *composite->subscribe("tactile/status");
        auto pressure = *composite->subscribe("tactile/pressure_frame");
        std::atomic<bool> stop{false};
        // Plays the part of the glove, emitting a numbered frame about every 10 ms. It uses the
        // stop flag and the glove by reference, so it has to be joined before either goes away.
        std::thread frames([&] {
            vedozuvicpp::tactile::Frame f;
            while (!stop.load()) {
                ++f.sequence;
                sim_glove->emit(f);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        const auto start = std::chrono::steady_clock::now();
        const auto until = start + std::chrono::duration<double>(seconds);
        // Zero means that no sample has come yet; the first one sets the starting point and yields
        // no interval.
        std::uint64_t last_us = 0;
        while (std::chrono::steady_clock::now() < until) {
            while (auto s = joints.second.try_recv()) {
                auto v = kova::core::decode_postcard<kova::core::schemas::HandJointState>(**s);
                // The interval comes from the timestamps inside the samples, not from their
                // arrival here, so the 200 us polling pause does not blur it.
                if (last_us) intervals_us.push_back(static_cast<double>(v->header.timestamp_us - last_us));
                last_us = v->header.timestamp_us;
            }
            // The pressure stream is polled once the status stream has nothing left, and the loop
            // ends when both are empty. Their content is not used.
            while (status.second.try_recv() || pressure.second.try_recv()) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Read while the subscriptions are still held: a thread that has ended disappears from
        // /proc/self/task and its CPU time with it.
        state_cpu = thread_cpu_seconds("kova_hand_state");
        status_cpu = thread_cpu_seconds("kova_hand_tacti");
        stop.store(true);
        frames.join();
    }
    // Teardown goes from user to used. The stream threads must have ended before the composite,
    // the session, the scan hook and the simulator are released.
    composite->disconnect();
    while (composite->stream_threads_alive() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    composite.reset();
    session.reset();
    hn::set_usb_scan(nullptr);
    sim::reset();

    double missed = 0, max_us = 0;
    for (double i : intervals_us) {
        // At a 1000 us period, 3100 us rounds to 3 periods and counts as 2 missed ticks, while
        // 1400 us is taken as jitter and counts as none.
        if (i >= 1500) missed += std::round(i / 1000) - 1;
        max_us = std::max(max_us, i);
    }
    // A run of n samples has n - 1 intervals, so one is added back.
    state.counters["samples"] = static_cast<double>(intervals_us.size() + 1);
    state.counters["max_us"] = max_us;
    state.counters["missed_ticks"] = missed;
    kova_bench::report_percentiles(state, intervals_us);
    // The two tactile threads share their 15-character system name.
    state.counters["state_cpu_pct"] = 100.0 * state_cpu / wall;
    // Share of a single CPU: 0.5 s of thread time in a 10 s run gives 5 percent.
    state.counters["tactile_cpu_pct"] = 100.0 * status_cpu / wall;
}
// The argument is the run length in seconds; the single iteration fills it by itself.
BENCHMARK(BM_KovaHandJointStateInterval)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
