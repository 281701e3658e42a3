// Usage-event capture as the caller pays for it, with a running worker (upload off) writing its
// queue under a scratch home in /tmp.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "kova/sdk/telemetry.hpp"
#include "kova/sdk/telemetry/state.hpp"

namespace {

using namespace kova::sdk;

struct ScratchHome {
    std::filesystem::path dir;
    ScratchHome() {
        char tmpl[] = "/tmp/kova-bench-telemetry-XXXXXX";
        // `mkdtemp` writes the generated name into its argument, hence the local array instead of
        // a string literal.
        dir = mkdtemp(tmpl);
        telemetry::InitOptions options;
        options.home = std::optional<std::filesystem::path>(dir);
        telemetry::telemetry_init_with(TelemetryConfig{}, options);
    }
    ~ScratchHome() {
        // The `error_code` overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_telemetry_capture(benchmark::State& state) {
    // A function-local static is initialised once even when four threads enter together, and the
    // others wait for it. Initialisation therefore stays outside the timed loop, and the directory
    // is removed at program exit.
    static ScratchHome home;
    int i = 0;
    for (auto _ : state) {
        telemetry_capture("sdk.device.connected", nlohmann::json{{"device_type", "vedozuvi"},
                                                                 {"handedness", "left"},
                                                                 {"tactile_attached", (i++ & 1) != 0},
                                                                 {"device_hash", "3f2a9c0d5e7b1a46"}});
    }
}
// Wall time is used so that waiting between the four capturing threads shows in the result.
BENCHMARK(BM_telemetry_capture)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
