// The glove's computed streams running together on the hub runtime, fed like a glove: raw EMF
// frames at 120 Hz (a moving hand) and six IMU streams at 100 Hz, with emf_poses,
// hand_joint_angles, every imu_data/<sensor>, tf and tf_static started. Reports the latency from
// a raw frame to its joint angles (target p50 < 400 us, p99 < 1 ms), that of the IMU fusion and
// tf, and the number of lag warnings (target 0). KOVA_GLOVE_BENCH_SECONDS sets the run length
// (default 5; the acceptance run uses 60).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "kova/client/log.hpp"
#include "kova/core/postcard.hpp"
#include "kova/glove/shared.hpp"
#include "kova/sdk/glove_handlers.hpp"
#include "kova/sdk/subscription_hub.hpp"

#include "../sdk/algorithms/tests/emf_test_model.hpp"
#include "../sdk/algorithms/tests/hand_test_frames.hpp"
#include "percentiles.hpp"

namespace {

namespace sdk = kova::sdk;
namespace glove = kova::sdk::glove;
using namespace kova::core::schemas;
using Clock = std::chrono::steady_clock;

// Atomic because the log sink may be called from a runtime thread while the benchmark thread
// resets or reads the count.
std::atomic<int> g_lag_warnings{0};
void count_lags(kova::client::LogLevel level, std::string_view, std::string_view text) {
    // The count rests on the wording of the message: if the text stopped containing "lagged", the
    // counter would stay at 0 however many samples were lost.
    if (level == kova::client::LogLevel::Warn && text.find("lagged") != std::string_view::npos) ++g_lag_warnings;
}

template <class T>
sdk::EncodedSample enc(const T& v) {
    return sdk::make_sample(kova::core::postcard_to_vec(v));
}

// Raw EMF frames of a smoothly moving right hand, through the dipole model of the solver tests.
std::vector<EmfRawData> raw_frames(int n) {
    // Five default channel calibrations, matching the five that are encoded for the pose handler
    // below. The two must agree, or the handler would undo a different calibration from the one
    // the frames were made with.
    std::vector<kova_test::ChannelCalib> chans(5);
    std::vector<EmfRawData> out;
    for (int k = 0; k < n; ++k) {
        const double t = k / 120.0;
        std::array<double, 21> a = {0.15 * std::sin(1.4 * t), 0.1 + 0.1 * std::sin(1.9 * t), -0.1, 0.2, 0.15};
        for (std::size_t f = 1; f < 5; ++f) {
            // The first finger owns indices 0 to 4 and the other four own four angles each: f = 1
            // starts at 5 and f = 4 at 17, which ends at 20, the last of the 21. Index o + 1 is
            // not written and stays 0 from the initialiser.
            const std::size_t o = 5 + 4 * (f - 1);
            a[o] = 0.6 + 0.4 * std::sin(1.6 * t + f);
            a[o + 2] = 0.7 + 0.45 * std::sin(1.8 * t + 0.7 * f);
            a[o + 3] = 0.45;
        }
        auto coils = kova_test::coil_frame(true, a, {});
        std::vector<Eigen::Matrix3d> couplings;
        for (const auto& c : coils.poses) {
            // Eigen's four-number constructor takes w first, so the order here must not be changed
            // to x, y, z, w.
            kova_test::PublishedPose p{Eigen::Vector3d(c.pose.position[0], c.pose.position[1], c.pose.position[2]),
                                       Eigen::Quaterniond(c.pose.orientation.w, c.pose.orientation.x, c.pose.orientation.y,
                                                          c.pose.orientation.z)};
            couplings.push_back(kova_test::dipole_coupling(p, true));
        }
        EmfRawData f;
        // 8333 us is the 120 Hz period rounded down, so frame 120 is stamped 999960 us rather than
        // a full second.
        f.header = {static_cast<std::uint32_t>(k), static_cast<std::uint64_t>(k) * 8333, "emf"};
        f.data = kova_test::frame(couplings, chans, {});
        out.push_back(std::move(f));
    }
    return out;
}

void BM_GloveHandlersAt120Hz(benchmark::State& state) {
    const char* env = std::getenv("KOVA_GLOVE_BENCH_SECONDS");
    // atof gives 0 for text that is not a number; the end time then equals the start time and the
    // measuring loop does not run.
    const double seconds = env ? std::atof(env) : 5.0;
    // Two seconds of motion are built ahead of time, so the dipole model costs nothing during the
    // measurement. The loop below repeats them, and the hand jumps where frame 239 is followed by
    // frame 0.
    const auto frames = raw_frames(240);
    std::vector<std::uint8_t> calib = kova::core::postcard_to_vec(kova_test::calibration(std::vector<kova_test::ChannelCalib>(5)));
    const auto& rt = sdk::hub_runtime_handle();
    for (auto _ : state) {
        g_lag_warnings = 0;
        // Installed before the handlers are created, so lag warnings from their start-up count as
        // well.
        kova::client::set_log_sink(&count_lags, kova::client::LogLevel::Warn);
        auto store = sdk::param_store_new("BENCH-GLOVE", sdk::kDeviceTypeGlove, std::string(), {});
        sdk::DepParams side{{"hand_side", kova::core::postcard_to_vec(std::string("right"))}};

        // At 120 Hz, 1024 slots hold about 8.5 seconds of raw frames.
        auto [raw_tx, raw_rx] = kova::rt::broadcast::channel<sdk::EncodedSample>(1024);
        sdk::DepParams emf_deps = side;
        emf_deps["emf_calib_data"] = calib;
        auto poses = glove::new_emf_poses_handler(std::move(raw_rx), store, emf_deps, rt);
        // The joint-angle handler reads the pose output through a receiver of its own, which
        // chains the two stages; this thread keeps the original receiver and has to drain it
        // separately.
        auto angles = glove::new_hand_joint_angles_handler(poses->resubscribe(), store, side, rt);

        std::vector<sdk::SampleSender> imu_tx;
        std::vector<sdk::SampleReceiver> imu_out;
        for (int s = 0; s < 6; ++s) {
            auto [tx, rx] = kova::rt::broadcast::channel<sdk::EncodedSample>(1024);
            imu_tx.push_back(std::move(tx));
            imu_out.push_back(std::move(*glove::new_imu_data_handler(std::move(rx), store, {}, rt)));
        }
        // tf is fed by the fused output of sensor 0, so its latency covers the IMU handler and the
        // tf handler together.
        auto tf = glove::new_tf_handler(imu_out[0].resubscribe(), store, side, rt);
        // The sender is destroyed in the block on the next line, so tf_static starts on an input
        // that is already closed and will not deliver a sample.
        auto [closed_tx, closed_rx] = kova::rt::broadcast::channel<sdk::EncodedSample>(1);
        { auto drop = std::move(closed_tx); }
        auto tf_static = glove::new_tf_static_handler(std::move(closed_rx), store, side, rt);

        // Send times are found again by a key that travels through the handlers: the sequence
        // number for EMF frames and the timestamp for IMU samples.
        std::map<std::uint32_t, Clock::time_point> sent_emf;
        std::map<std::uint64_t, Clock::time_point> sent_imu;
        std::vector<double> ik_us, imu_us, tf_us;
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        std::uint32_t emf_k = 0;
        std::uint64_t imu_k = 0;
        // Takes whatever is waiting and stops at the first receive that yields no sample, so it
        // does not block the sending schedule.
        auto drain = [](sdk::SampleReceiver& rx, auto&& on) {
            while (auto r = rx.try_recv()) on(*r);
        };
        while (Clock::now() < end) {
            const auto now = Clock::now();
            // Due times are counted from the start, not from the previous send, so lateness does
            // not add up: frame 120 is due at 999960 us. After a delay, one overdue frame goes out
            // per pass until the schedule is met again.
            if (now >= start + std::chrono::microseconds(8333) * emf_k) {
                EmfRawData f = frames[emf_k % frames.size()];
                // The stored frames repeat after 240, so the running number replaces their own;
                // otherwise a later frame would overwrite the send time of an earlier one.
                f.header.seq = emf_k;
                // Taken before encoding, so the measured latency includes the encoding and the
                // send.
                sent_emf[emf_k] = Clock::now();
                (void)raw_tx.send(enc(f));
                ++emf_k;
            }
            if (now >= start + std::chrono::microseconds(10000) * imu_k) {
                ImuData d;
                // The timestamp is made up from the sample number, 31000 us for sample 3, which
                // makes it a unique key for the send time.
                d.header = {static_cast<std::uint32_t>(imu_k), 1000 + imu_k * 10000, "imu"};
                d.linear_acceleration = {0, 0.2, 9.8};
                d.angular_velocity = {0.01, -0.02, 0.03};
                sent_imu[d.header.timestamp_us] = Clock::now();
                // The six sensors get the same content and timestamp, so one entry in sent_imu
                // serves them, taken before the first send.
                for (auto& tx : imu_tx) (void)tx.send(enc(d));
                ++imu_k;
            }
            // Not measured, but emptied so that this receiver does not fall behind its channel and
            // disturb the lag count.
            drain(*poses, [](const sdk::EncodedSample&) {});
            drain(*angles, [&](const sdk::EncodedSample& s) {
                // Decoding comes before the clock is read, so the latency reaches up to the point
                // where a consumer holds usable angles.
                auto a = kova::core::decode_postcard<HandJointAngles>(std::span<const std::uint8_t>(*s));
                if (a && sent_emf.contains(a->header.seq))
                    ik_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent_emf[a->header.seq]).count());
            });
            drain(imu_out[0], [&](const sdk::EncodedSample& s) {
                auto d = kova::core::decode_postcard<ImuData>(std::span<const std::uint8_t>(*s));
                if (d && sent_imu.contains(d->header.timestamp_us))
                    imu_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent_imu[d->header.timestamp_us]).count());
            });
            for (std::size_t s = 1; s < imu_out.size(); ++s) drain(imu_out[s], [](const sdk::EncodedSample&) {});
            drain(*tf, [&](const sdk::EncodedSample& s) {
                auto t = kova::core::decode_postcard<FrameTransforms>(std::span<const std::uint8_t>(*s));
                // An empty transform list is skipped because the first transform supplies the key
                // back to the IMU sample.
                if (t && !t->transforms.empty() && sent_imu.contains(t->transforms[0].timestamp_us))
                    tf_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent_imu[t->transforms[0].timestamp_us]).count());
            });
            drain(*tf_static, [](const sdk::EncodedSample&) {});
            // Leaves the CPU to the handlers between polls. An output that arrives during the
            // pause is noticed after it, so the latencies can include roughly 50 us of waiting.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        // Removed before the handlers are destroyed at the end of the iteration, so warnings from
        // their shutdown do not reach the counter.
        kova::client::set_log_sink(nullptr);
        kova_bench::report_percentiles(state, ik_us);
        std::vector<double> tmp = imu_us;
        std::sort(tmp.begin(), tmp.end());
        // The index stays inside the sorted list for a non-empty run: 500 samples give 495, and a
        // single sample gives 0.
        if (!tmp.empty()) state.counters["imu_p99_us"] = tmp[tmp.size() * 99 / 100];
        std::sort(tf_us.begin(), tf_us.end());
        if (!tf_us.empty()) state.counters["tf_p99_us"] = tf_us[tf_us.size() * 99 / 100];
        state.counters["ik_frames"] = static_cast<double>(ik_us.size());
        state.counters["emf_frames"] = emf_k;
        state.counters["lag_warnings"] = g_lag_warnings.load();
    }
}
// One iteration already lasts the whole configured time, so the library must not repeat it. Real
// time is used because this thread spends much of the run asleep.
BENCHMARK(BM_GloveHandlersAt120Hz)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
