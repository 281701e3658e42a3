// The glove pipeline against its own compute, in one run: simulated gloves streaming over
// loopback, five outputs subscribed through the device object (emf_poses, hand_joint_angles,
// hand_skeleton, tip_poses, tactile_residual), one blocking reader thread per subscription.
//
// Prints, per glove: the kernels' CPU at the glove's rates (EMF solve and IK at 120 Hz, tactile
// residual at 100 Hz, measured on frames recorded from the simulator), the process's CPU with 1
// and 4 gloves, their ratio, each output's rate, and connect -> first hand_joint_angles with the
// stages in between. The simulators are other processes: their CPU is not counted.
//
// Usage: kova_glove_pipeline_bench [seconds per measurement, default 5] [latency trials, default 5]
#include <sys/resource.h>
#include <time.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kova/algorithms/emf_solver.hpp"
#include "kova/algorithms/fk_snapshot_share.hpp"
#include "kova/algorithms/hand_models.hpp"
#include "kova/algorithms/hand_solver.hpp"
#include "kova/algorithms/mesh_skinning.hpp"
#include "kova/algorithms/tactile_point_cloud.hpp"
#include "kova/client/log.hpp"
#include "kova/client/manager.hpp"
#include "kova/core/postcard.hpp"
#include "kova/core/schemas.hpp"
#include "kova/sdk/device.hpp"
#include "kova/sdk/glove_tactile.hpp"
#include "kova/sdk/subscription_hub.hpp"
#include "sim_device.hpp"
#include "tarsel/solve_ik.hpp"
#include "test_backend.hpp"

namespace {

namespace sdk = kova::sdk;
namespace alg = kova::algorithms;
using namespace kova::core::schemas;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Measures what the glove pipeline costs compared with the bare algorithms it runs. main()
// connects four simulated gloves, records frames from the first, then runs kernels() on those
// frames before and after pipeline() with one and with four gloves. The averaged kernel times,
// multiplied by the two rates below, give the baseline for the printed ratio. After that the
// gloves are dropped and first_angles() times fresh connections one by one. Setting
// KOVA_GLOVE_BENCH_TRACE or KOVA_GLOVE_BENCH_ONLY makes main() return after a single part.
constexpr double kEmfHz = 120.0, kTactileHz = 100.0;

double cpu_seconds(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double process_cpu() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }
// Sees only the calling thread, so work handed to a pool is missed; process_cpu() covers that
// case.
double thread_cpu() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }
double ms_since(Clock::time_point t0, Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - t0).count(); }

// Takes the first three fields, the 1, 5 and 15 minute averages. If the file cannot be read, the
// result is just the two spaces.
std::string loadavg() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// CPU seconds of the process's threads by name, digits dropped ("tarsel-ik-3" counts as "tarsel-ik-"),
// from the scheduler's own run time (tick-sampled times miss threads that run in short bursts).
std::map<std::string, double> cpu_by_thread() {
    std::map<std::string, double> out;
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    while (auto* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream cf(base + "/comm"), sf(base + "/schedstat");
        std::string name;
        double ns = 0;
        // A thread can exit between the directory listing and these reads; it is then skipped.
        if (!std::getline(cf, name) || !(sf >> ns)) continue;
        while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) name.pop_back();
        // The first field of schedstat is time spent on the CPU in nanoseconds. Threads whose
        // names match once the digits are gone are summed.
        out[name] += ns * 1e-9;
    }
    closedir(d);
    return out;
}

// Sixteen characters, the length a serial number has.
std::string serial(int index) {
    // Ten letters, six digits and the terminator: index 20 gives BENCHGLOVE000020. An index above
    // 999999 would be cut short by snprintf and could repeat another serial.
    char b[17];
    std::snprintf(b, sizeof b, "BENCHGLOVE%06d", index);
    return b;
}

// Owns one simulator and the device connected to it. connect() is separate from construction so
// that a caller can start its clock in between, as first_angles() does. The destructor unregisters
// the device while it still exists, and does nothing if connect() was never called.
struct Glove {
    Glove(int index, const char* side)
        : name("glove" + std::to_string(index)), sim({"--profile", "glove", "--side", side, "--serial-number", serial(index)}) {}
    ~Glove() {
        if (device) sdk::unregister_device(device->sn);
    }
    void connect() {
        device = std::make_unique<sdk::Device>(sdk::device_new(sdk::test::connect_sim(manager, sim, name)));
    }
    // Members are destroyed in reverse order: the device goes first, then the manager, then the
    // simulator it talked to.
    std::string name;
    kova::test::SimProcess sim;
    kova::client::ClientManager manager;
    std::unique_ptr<sdk::Device> device;
};

// One blocking reader per subscription, counting what it receives; it closes its own
// subscription once told to stop.
class Readers {
public:
    // T must be the sample type that the named output carries, and slot must be below 5, the size
    // of counts_. A failed subscription ends the whole benchmark, since its rates would be
    // meaningless.
    template <class T>
    void add(sdk::Device& d, const std::string& name, std::size_t slot) {
        auto sub = sdk::subscribe_typed<T>(d, name);
        if (!sub) {
            std::fprintf(stderr, "subscribe %s: %s\n", name.c_str(), sub.error().to_string().c_str());
            std::exit(1);
        }
        // The thread keeps a pointer to this object, so a Readers must stay at one address;
        // pipeline() holds each one through a unique_ptr.
        threads_.emplace_back([this, s = std::move(*sub), slot]() mutable {
            while (!stop_.load()) {
                // The timeout lets the loop look at stop_ even when no samples arrive, so stopping
                // takes about 200 ms at worst.
                auto r = kova::rt::wait(kova::rt::timeout(200ms, s.recv()));
                // The outer result is empty on a timeout, which only means try again. The inner
                // one is empty when the subscription gave no sample, and that ends the reader.
                if (!r) continue;
                if (!*r) break;
                counts_[slot].fetch_add(1, std::memory_order_relaxed);
            }
            s.close();
        });
    }
    std::uint64_t count(std::size_t slot) const { return counts_[slot].load(); }
    // Joins before the members go away, because the threads still use stop_ and counts_.
    ~Readers() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::array<std::atomic<std::uint64_t>, 5> counts_{};
    std::vector<std::thread> threads_;
};

// The position in this list is the slot number in Readers and in PipelineRun::rates, so the add()
// calls in pipeline() must keep the same order.
constexpr const char* kOutputs[] = {"emf_poses", "hand_joint_angles", "hand_skeleton", "tip_poses", "tactile_residual"};

// -- the kernels on the simulator's own frames ---------------------------------------------------

struct Recorded {
    std::vector<std::uint8_t> calib;
    std::vector<EmfRawData> emf;
    // Kept encoded, because the residual step in kernels() takes bytes and not a decoded frame.
    std::vector<std::vector<std::uint8_t>> tactile;
};

// frames must be above zero, since kernels() takes the first solved frame and wraps its index by
// the number of frames.
Recorded record(Glove& g, std::size_t frames) {
    Recorded r;
    auto calib = kova::client::device_get_raw(*g.device->handle, "emf_calib_data");
    if (!calib) {
        std::fprintf(stderr, "emf_calib_data: %s\n", calib.error().to_string().c_str());
        std::exit(1);
    }
    r.calib = std::move(*calib);
    auto raw = sdk::subscribe_typed<EmfRawData>(*g.device, "emf_raw_data");
    auto tac = sdk::subscribe_typed<TactileFrame>(*g.device, "tactile");
    if (!raw || !tac) std::exit(1);
    while (r.emf.size() < frames) r.emf.push_back(*raw->recv_blocking());
    while (r.tactile.size() < frames) r.tactile.push_back(kova::core::postcard_to_vec(*tac->recv_blocking()));
    return r;
}

struct Kernels {
    // percent() adds up the first three only; the last two are printed for comparison.
    double emf_us, ik_us, residual_us, skin_us, ik_one_thread_us;
    // Percent of one core per glove at the glove's rates.
    double percent() const { return (emf_us * kEmfHz + ik_us * kEmfHz + residual_us * kTactileHz) * 1e-4; }
};

// The timed loops last 1.25 times seconds in total, 6.25 s for the default 5, and the 2000
// skinning calls come on top. Each block builds its own solver, so the only state they share is
// the recorded input and the solved poses.
Kernels kernels(const Recorded& rec, double seconds) {
    Kernels k{};
    auto calib = kova::core::decode_postcard<EmfCalibrationData>(std::span<const std::uint8_t>(rec.calib));
    alg::EmfSolver solver(std::move(*calib), true);
    std::vector<EmfPose> poses;
    std::vector<EmfPoseArray> solved;
    // Solves each frame once up front, so the IK blocks have input and do not pay for the EMF
    // solve. The poses buffer is reused between calls, so each result is copied into solved.
    for (const auto& f : rec.emf) {
        solver.solve_into(f.data, poses);
        solved.push_back({f.header, poses});
    }
    {  // EMF solve, back to back
        std::size_t n = 0;
        const double c0 = thread_cpu();
        const auto end = Clock::now() + std::chrono::duration<double>(seconds / 4);
        // The clock is read once per pass over the recording, so the loop may overrun by up to one
        // pass and n grows by whole passes.
        while (Clock::now() < end) {
            for (const auto& f : rec.emf) solver.solve_into(f.data, poses);
            n += rec.emf.size();
        }
        k.emf_us = (thread_cpu() - c0) / static_cast<double>(n) * 1e6;
    }
    {  // IK on the pipeline's own solver (its five-thread pool), paced at 120 Hz: the whole process's CPU
        auto ik = alg::hand_solver_build(alg::builtin_hand_urdf(true), sdk::Handedness::Right);
        std::size_t n = 0;
        // The solver's pool does its work on other threads, so only the process clock sees all of
        // it. That clock also counts whatever else the process does meanwhile.
        const double c0 = process_cpu();
        auto next = Clock::now();
        const auto end = next + std::chrono::duration<double>(seconds / 2);
        while (Clock::now() < end) {
            // One period at 120 Hz, 1/120 s, is about 8333 us. The deadline moves by a fixed step
            // from the previous deadline, so a late call does not shift the ones after it.
            next += std::chrono::microseconds(8333);
            std::this_thread::sleep_until(next);
            // n picks the frame, wrapping around the recording, and is also the number of calls
            // that the CPU time is divided by.
            auto out = alg::hand_ik_solve(*ik, solved[n++ % solved.size()]);
            if (!out) std::exit(1);
        }
        k.ik_us = (process_cpu() - c0) / static_cast<double>(n) * 1e6;
    }
    {  // The same IK on one thread without the pool, paced alike: its compute alone (printed, not counted)
        auto ik = tarsel::IkApiSolver::from_urdf_str(alg::builtin_hand_urdf(true));
        std::size_t n = 0;
        double cpu = 0;
        auto next = Clock::now();
        const auto end = next + std::chrono::duration<double>(seconds / 4);
        std::array<tarsel::EmfPose, 5> in;
        while (Clock::now() < end) {
            next += std::chrono::microseconds(8333);
            std::this_thread::sleep_until(next);
            const auto& f = solved[n++ % solved.size()];
            // Read after the sleep, so the sample covers the conversion and the solve but not the
            // wake-up.
            const double c0 = thread_cpu();
            // This k is the finger index and hides the Kernels k until the loop ends. The frame
            // must hold at least five poses.
            for (std::size_t k = 0; k < 5; ++k) {
                const auto& p = f.poses[k].pose;
                in[k].pose.position = {p.position[0], p.position[1], p.position[2]};
                in[k].pose.orientation = {p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w};
                in[k].confidence = f.poses[k].confidence;
            }
            (void)ik->ik_solve_batch(in);
            cpu += thread_cpu() - c0;
        }
        k.ik_one_thread_us = cpu / static_cast<double>(n) * 1e6;
    }
    {  // Tactile residual step, with joint angles present (the model path), back to back
        const std::string sn = "BENCHKERNEL";
        auto store = sdk::param_store_new(sn, sdk::kDeviceTypeGlove, std::string(), {});
        auto ik = alg::hand_solver_build(alg::builtin_hand_urdf(true), sdk::Handedness::Right);
        auto out = alg::hand_ik_solve(*ik, solved.front());
        std::uint64_t newest = 0;
        for (const auto& t : rec.tactile) {
            newest = std::max(newest, kova::core::decode_postcard<TactileFrame>(std::span<const std::uint8_t>(t))->header.timestamp_us);
        }
        out->angles.header.timestamp_us = newest;  // fresh for every recorded frame
        // Stored under the serial number that the step is built with, and before the first
        // process() call, so the angles are there from the first frame on.
        alg::LatestJointAngles::instance().store(sn, std::make_shared<const HandJointAngles>(out->angles));
        sdk::glove::TactileResidualStep step(sn, store);
        std::size_t n = 0;
        const double c0 = thread_cpu();
        const auto end = Clock::now() + std::chrono::duration<double>(seconds / 4);
        while (Clock::now() < end) {
            for (const auto& t : rec.tactile) (void)step.process(t);
            n += rec.tactile.size();
        }
        k.residual_us = (thread_cpu() - c0) / static_cast<double>(n) * 1e6;
        // LatestJointAngles is one instance for the whole process, so the entry is taken out
        // again; the second kernels() run stores its own.
        alg::LatestJointAngles::instance().remove_if_current(sn, alg::LatestJointAngles::instance().get(sn));
    }
    {  // Skinning and point-cloud pack (not among the five outputs: printed, not counted)
        alg::TactilePointCloud pc(true);
        HandSkeleton sk;
        sk.joints.resize(alg::kSkeletonJoints);
        TactileZones z;
        z.palm.assign(308, 0.5f), z.thumb.assign(50, 0.5f), z.index.assign(45, 0.5f);
        z.middle.assign(60, 0.5f), z.ring.assign(54, 0.5f), z.pinky.assign(55, 0.5f);
        std::size_t n = 0;
        const double c0 = thread_cpu();
        for (; n < 2000; ++n) {
            // Sequence numbers run from 1 to 2000, so no two calls pass the same skeleton header.
            sk.header.seq = static_cast<std::uint32_t>(n + 1);
            (void)pc.build(sk, z, alg::TactileZonesCache::kCurrentPeriods * alg::TactileZonesCache::kMinPeriodUs);
        }
        k.skin_us = (thread_cpu() - c0) / static_cast<double>(n) * 1e6;
    }
    return k;
}

// -- the pipeline ---------------------------------------------------------------------------------

struct PipelineRun {
    double cpu_percent_per_glove;
    std::array<double, 5> rates;  // per glove, Hz
    std::string threads;          // per glove, by thread name
};

// n must be at least 1 and at most the number of gloves, all of them connected. CPU is read for
// the whole process and divided by n, so the gloves beyond n, connected but not read here, are
// part of the figure.
PipelineRun pipeline(std::vector<std::unique_ptr<Glove>>& gloves, std::size_t n, double seconds) {
    std::vector<std::unique_ptr<Readers>> readers;
    for (std::size_t i = 0; i < n; ++i) {
        auto& d = *gloves[i]->device;
        auto r = std::make_unique<Readers>();
        r->add<EmfPoseArray>(d, kOutputs[0], 0);
        r->add<HandJointAngles>(d, kOutputs[1], 1);
        r->add<HandSkeleton>(d, kOutputs[2], 2);
        r->add<FingertipPoses>(d, kOutputs[3], 3);
        r->add<TactileResidual>(d, kOutputs[4], 4);
        readers.push_back(std::move(r));
    }
    std::this_thread::sleep_for(1500ms);  // past the first frames and the pools' start
    // The readers are already counting, so the totals at this point are the baseline to subtract
    // later.
    std::array<std::uint64_t, 5> c0{};
    for (auto& r : readers)
        for (std::size_t s = 0; s < 5; ++s) c0[s] += r->count(s);
    // Taken before the CPU clock is read, and its counterpart after the clock is read again, so
    // the cost of walking /proc stays out of the CPU figure.
    const auto threads0 = cpu_by_thread();
    const double cpu0 = process_cpu();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = process_cpu() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    PipelineRun out{};
    for (auto& [name, c] : cpu_by_thread()) {
        // A thread name that was not there at the start counts from zero. A group whose total did
        // not grow, for example because threads exited, is left out below.
        auto it = threads0.find(name);
        const double d = c - (it == threads0.end() ? 0.0 : it->second);
        // Cuts the share to a tenth of a percent: 0.01234 becomes 12, then 1.2, and is printed as
        // 1.20%.
        if (d > 0) out.threads += name + " " + std::to_string(static_cast<int>(d / wall / static_cast<double>(n) * 1000) / 10.0).substr(0, 4) + "%, ";
    }
    for (std::size_t s = 0; s < 5; ++s) {
        std::uint64_t c = 0;
        for (auto& r : readers) c += r->count(s);
        out.rates[s] = static_cast<double>(c - c0[s]) / wall / static_cast<double>(n);
    }
    out.cpu_percent_per_glove = cpu / wall / static_cast<double>(n) * 100.0;
    // Joins the reader threads, and each closes its subscription on the way out, so the next
    // measurement starts without them.
    readers.clear();
    return out;
}

// -- connect -> first hand_joint_angles -------------------------------------------------------

struct Latency {
    // Running totals, not the length of each stage: connect 40 and subscribed 45 would mean that
    // subscribing took 5 ms.
    double connect, subscribed, raw, poses, angles;  // ms from the connect call
};

// The sink is a plain function and cannot capture the start time, so it reads it from here;
// first_angles() sets it before installing the sink.
Clock::time_point g_trace_t0;
// Both views may lack a terminator, so their lengths are passed to printf.
void trace_sink(kova::client::LogLevel, std::string_view target, std::string_view text) {
    std::printf("  %8.2f ms %.*s: %.*s\n", ms_since(g_trace_t0, Clock::now()), static_cast<int>(target.size()), target.data(),
                static_cast<int>(text.size()), text.data());
}

// index becomes the serial number, so it must differ from that of any glove still alive. The
// simulator object is built before the clock starts and is not part of the times.
Latency first_angles(int index) {
    Glove g(index, "right");
    const auto t0 = Clock::now();
    g_trace_t0 = t0;
    if (std::getenv("KOVA_GLOVE_BENCH_TRACE")) kova::client::set_log_sink(&trace_sink, kova::client::LogLevel::Trace);
    g.connect();
    const auto t_connect = Clock::now();
    // Subscribed first, so that the time until this returns includes setting up what the angles
    // depend on.
    auto angles = sdk::subscribe_typed<HandJointAngles>(*g.device, "hand_joint_angles");
    const auto t_sub = Clock::now();
    // Taken after: the shared records exist, so these only add a receiver.
    auto raw = sdk::subscribe_typed<EmfRawData>(*g.device, "emf_raw_data");
    auto poses = sdk::subscribe_typed<EmfPoseArray>(*g.device, "emf_poses");
    if (!angles || !raw || !poses) std::exit(1);
    Clock::time_point t_raw{}, t_poses{};
    // Each stream is awaited on its own thread, so its stamp is taken when its sample arrives and
    // not after the others. The stamps are read only after the joins, so they need no lock.
    std::thread a([&] { if (raw->recv_blocking()) t_raw = Clock::now(); });
    std::thread b([&] { if (poses->recv_blocking()) t_poses = Clock::now(); });
    (void)angles->recv_blocking();
    const auto t_angles = Clock::now();
    kova::client::set_log_sink(nullptr);
    a.join();
    b.join();
    return {ms_since(t0, t_connect), ms_since(t0, t_sub), ms_since(t0, t_raw), ms_since(t0, t_poses), ms_since(t0, t_angles)};
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const int trials = argc > 2 ? std::atoi(argv[2]) : 5;
    sdk::test::private_home();
    std::printf("load before: %s\n", loadavg().c_str());

    std::vector<std::unique_ptr<Glove>> gloves;
    // Even numbers are right hands. The recording comes from glove 0, which matches the right-hand
    // solvers built in kernels().
    for (int i = 0; i < 4; ++i) gloves.push_back(std::make_unique<Glove>(i, i % 2 ? "left" : "right"));
    for (auto& g : gloves) g->connect();
    if (std::getenv("KOVA_GLOVE_BENCH_TRACE")) {  // one connect, its log lines timed
        // Drops the four gloves first, so the trace shows one connection only.
        gloves.clear();
        const Latency l = first_angles(20);
        std::printf("first angles %.1f ms\n", l.angles);
        return 0;
    }
    // The value is the number of gloves, from 1 to 4: pipeline() divides by it and uses it to
    // index the gloves.
    if (const char* only = std::getenv("KOVA_GLOVE_BENCH_ONLY")) {  // the pipeline alone, for a profiler
        const PipelineRun r = pipeline(gloves, static_cast<std::size_t>(std::atoi(only)), seconds);
        std::printf("SDK %s glove(s): %.2f %% of a core per glove (%s) Hz %.1f %.1f %.1f %.1f %.1f\n", only, r.cpu_percent_per_glove, r.threads.c_str(), r.rates[0], r.rates[1], r.rates[2], r.rates[3], r.rates[4]);
        return 0;
    }
    // 240 frames are 2 s of EMF data at 120 Hz and 2.4 s of tactile data at 100 Hz.
    const Recorded rec = record(*gloves[0], 240);

    // Kernels and pipeline alternate, so both see the same load.
    const Kernels k1 = kernels(rec, seconds);
    const PipelineRun one = pipeline(gloves, 1, seconds);
    const PipelineRun four = pipeline(gloves, 4, seconds);
    const Kernels k2 = kernels(rec, seconds);
    // Filled by position, so the order must follow the fields of Kernels, where the one-thread IK
    // comes last.
    const Kernels k{(k1.emf_us + k2.emf_us) / 2, (k1.ik_us + k2.ik_us) / 2, (k1.residual_us + k2.residual_us) / 2,
                    (k1.skin_us + k2.skin_us) / 2, (k1.ik_one_thread_us + k2.ik_one_thread_us) / 2};
    std::printf("kernels per call: EMF solve %.1f us, IK (pool, 120 Hz pacing) %.1f us, tactile residual %.1f us"
                " (not counted: IK on one thread %.1f us, skinning+pack %.1f us, not among the outputs)\n",
                k.emf_us, k.ik_us, k.residual_us, k.ik_one_thread_us, k.skin_us);
    // The factor turns microseconds per second into percent: 100 us at 120 Hz is 12000 us per
    // second, or 1.2 % of a core.
    std::printf("kernels per glove: %.2f %% of a core (EMF %.2f + IK %.2f + residual %.2f)\n", k.percent(),
                k.emf_us * kEmfHz * 1e-4, k.ik_us * kEmfHz * 1e-4, k.residual_us * kTactileHz * 1e-4);
    for (auto [label, run] : {std::pair<const char*, const PipelineRun&>{"1 glove ", one}, {"4 gloves", four}}) {
        std::printf("SDK %s: %.2f %% of a core per glove, %.2fx the kernels; per glove Hz:", label, run.cpu_percent_per_glove,
                    run.cpu_percent_per_glove / k.percent());
        for (std::size_t s = 0; s < 5; ++s) std::printf(" %s %.1f", kOutputs[s], run.rates[s]);
        std::printf("\n  by thread, per glove: %s\n", run.threads.c_str());
    }
    // Ends the first four gloves, so each latency trial runs with only its own.
    gloves.clear();

    std::vector<Latency> lat;
    // Each trial builds a new glove with a new serial number and destroys it before the next
    // begins. At least one trial is needed, since the median and the slowest are picked from this
    // list.
    for (int i = 0; i < trials; ++i) lat.push_back(first_angles(10 + i));
    std::sort(lat.begin(), lat.end(), [](const Latency& a, const Latency& b) { return a.angles < b.angles; });
    std::printf("connect -> first hand_joint_angles (ms, %d trials, by total):", trials);
    for (const auto& l : lat) std::printf(" %.1f", l.angles);
    auto show = [](const char* label, const Latency& m) {
        std::printf("  %s trial: connect %.1f, subscribe returned %.1f, first raw frame %.1f, first emf_poses %.1f,"
                    " first angles %.1f\n",
                    label, m.connect, m.subscribed, m.raw, m.poses, m.angles);
    };
    std::printf("\n");
    // With 5 trials this is index 2, the middle one; with an even count such as 4 it is the upper
    // of the two middle trials.
    show("median", lat[lat.size() / 2]);
    show("slowest", lat.back());
    std::printf("load after: %s\n", loadavg().c_str());
    return 0;
}
