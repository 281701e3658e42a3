// Client device handles: GET through a handle against the bare session GET (UDP loopback, C++
// echo peer), and a direct connection with a paged capability against the simulated device.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "echo_peer.hpp"
#include "kova/client/manager.hpp"
#include "sim_process.hpp"

namespace {

using namespace kova;
using namespace kova::client;

// Times each call of op separately and reports the median and the 99th percentile. op returns
// whether it succeeded; results of the warm-up calls are ignored, while a failure in the timed
// loop ends the run without percentiles.
template <class F>
void percentiles(benchmark::State& state, F op) {
    for (int i = 0; i < 200; ++i) (void)op();  // warm-up
    std::vector<double> us;
    us.reserve(1 << 16);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = op();
        const auto t1 = std::chrono::steady_clock::now();
        if (!ok) {
            state.SkipWithError("operation failed");
            return;
        }
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    std::sort(us.begin(), us.end());
    // Reads the sorted samples by index, so at least one is needed. With 20000 samples p50 is
    // entry 10000 and p99 is entry 19800.
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Leaves the automatic time sync without an interval and allows a full minute before the link
// times out, to keep other session activity away from the timed requests.
ClientConnectOptions quiet_options() {
    ClientConnectOptions o;
    o.auto_time_sync_interval.reset();
    o.link_timeout_ms = 60000;
    return o;
}

// On failure the error is already recorded in state and null comes back, so the caller only has to
// return. Callers declare the peer before the session, so the session is destroyed first and its
// peer is still answering while it closes.
std::unique_ptr<DeviceSession> open_session(benchmark::State& state, const kova::bench::EchoPeer& peer) {
    auto s = DeviceSession::connect_udp("127.0.0.1:" + std::to_string(peer.port()), "127.0.0.1", quiet_options());
    if (!s) {
        state.SkipWithError(s.error().to_string().c_str());
        return nullptr;
    }
    return std::move(*s);
}

// A table the size of a second-generation hand's (260 resources); "joint19/state" is near its end.
Capability hand_sized_table() {
    // Twelve filler resources and then "state" make 13 per node, and 20 nodes of that one type
    // give the 260. A front-to-back search for "/joint19/state" passes nearly all of them.
    std::vector<NodeTypeResource> res;
    for (std::uint16_t i = 0; i < 12; ++i) res.push_back({"r" + std::to_string(i), i, 3, kAccessGet, 2, false});
    res.push_back({"state", 5, 0, kAccessGet, 2, false});
    std::vector<CapabilityNode> nodes;
    for (std::uint16_t n = 0; n < 20; ++n) nodes.push_back({"joint" + std::to_string(n), n, 1});
    return build_capability({{1, res}}, nodes);
}

// The lookup every path operation starts with.
void BM_HandleFindResource(benchmark::State& state) {
    // The backend pointer is null because this run only looks up a path in the table and sends no
    // request.
    auto native = std::shared_ptr<CppNativeBackend>();
    DeviceHandle h(native, "bench", "SN", {"", "SN", std::nullopt, TransportType::CppNative}, std::nullopt,
                   hand_sized_table());
    for (auto _ : state) benchmark::DoNotOptimize(find_resource(h, "/joint19/state"));
}
BENCHMARK(BM_HandleFindResource);

void BM_SessionGetRawUdp(benchmark::State& state) {
    kova::bench::EchoPeer peer;
    auto s = open_session(state, peer);
    if (!s) return;
    // The echo peer answers every GET with the same 8 value bytes, so the numbers asked for do not
    // change the work on its side.
    percentiles(state, [&] { return s->get_raw(5, 1).has_value(); });
}
BENCHMARK(BM_SessionGetRawUdp)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_HandleGetRawUdp(benchmark::State& state) {
    kova::bench::EchoPeer peer;
    auto s = open_session(state, peer);
    if (!s) return;
    // The session moves into the backend that the handle holds, so s is null from here on.
    DeviceHandle h(std::make_shared<DirectBackend>(std::move(s)), "bench", "SN", {"", "SN", std::nullopt, TransportType::Udp},
                   std::nullopt, hand_sized_table());
    percentiles(state, [&] { return device_get_raw(h, "/joint19/state").has_value(); });
}
BENCHMARK(BM_HandleGetRawUdp)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Both on one session, alternating, so machine noise hits them alike.
void BM_HandleVsSessionGetRawUdp(benchmark::State& state) {
    kova::bench::EchoPeer peer;
    auto s = open_session(state, peer);
    if (!s) return;
    // Taken before the move below, which leaves s null. The pointer stays good for as long as h
    // keeps the backend that owns the session.
    DeviceSession* session = s.get();
    DeviceHandle h(std::make_shared<DirectBackend>(std::move(s)), "bench", "SN", {"", "SN", std::nullopt, TransportType::Udp},
                   std::nullopt, hand_sized_table());
    // Warming up through the handle also warms the bare session, since both send over the same
    // one.
    for (int i = 0; i < 200; ++i) (void)device_get_raw(h, "/joint19/state");
    std::vector<double> bare, handle;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        // 5 and 19 are the ids that "/joint19/state" has in the table, so both sides ask for the
        // same resource.
        const bool a = session->get_raw(5, 19).has_value();
        // One timestamp ends the bare request and starts the handle's, so the two are measured
        // back to back.
        const auto t1 = std::chrono::steady_clock::now();
        const bool b = device_get_raw(h, "/joint19/state").has_value();
        const auto t2 = std::chrono::steady_clock::now();
        if (!a || !b) {
            state.SkipWithError("request failed");
            return;
        }
        bare.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        handle.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    std::sort(bare.begin(), bare.end());
    std::sort(handle.begin(), handle.end());
    state.counters["session_p50_us"] = bare[bare.size() / 2];
    state.counters["handle_p50_us"] = handle[handle.size() / 2];
    // This is the difference of the two medians, not the median of the pairwise differences: 30 us
    // bare and 32 us through the handle give 2. Noise can make it negative.
    state.counters["handle_minus_session_p50_us"] = handle[handle.size() / 2] - bare[bare.size() / 2];
}
BENCHMARK(BM_HandleVsSessionGetRawUdp)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// DISCOVER to complete capability: 10 node types of 20 resources over 4 node-type and 3 node-list pages.
void BM_ConnectPagedCapability(benchmark::State& state) {
    kova::test::SimProcess sim({"--profile", "bench"});
    ClientManager m;
    const DiscoveredDevice dev{"127.0.0.1:" + std::to_string(sim.udp_port), "SN", "127.0.0.1", TransportType::Udp};
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto h = create_protocol_connection(m, "bench", "SN", dev, quiet_options());
        const auto t1 = std::chrono::steady_clock::now();
        // 10 node types of 20 resources make 200, so a capability with a page left out fails here
        // instead of passing as a fast connect.
        if (!h || device_resources(**h).size() != 200) {
            state.SkipWithError("connect failed");
            return;
        }
        // The next pass connects under the same name, so this connection is dropped first, with
        // the benchmark clock stopped. The percentiles use t0 and t1 and are unaffected either
        // way.
        state.PauseTiming();
        (void)m.disconnect("bench");
        state.ResumeTiming();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    // With the 100 iterations set below the index is 99, so p99 is the slowest connect.
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_ConnectPagedCapability)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
