// Parameter store reads and the logger's two paths: a record refused by the level, and one
// admitted and written to both sinks (standard error sent to /dev/null, the file in /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "kova/json/param_toml.hpp"
#include "kova/sdk/log.hpp"
#include "kova/sdk/param_store.hpp"

namespace {

using namespace kova::sdk;

void BM_ParamStoreGet3(benchmark::State& state) {
    auto tree = kova::param::parse_toml_text(
        "[calibration]\nhand_profile = 'vedozuvi2'\nhand_model_path = '/models/a.urdf'\n"
        "[calibration.hand_model_paths]\nvedozuvi = '/m/v1.urdf'\nvedozuvi2 = '/m/v2.urdf'\n"
        "[algorithms.emf_poses]\nrate_divider = 2\n[algorithms.tactile_binary]\nsensitivity = 1.5\n");
    auto store = param_store_new("BENCH-1", 1, "", std::move(*tree));
    for (auto _ : state) {
        auto v = param_store_get(*store, "algorithms.emf_poses.rate_divider");
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_ParamStoreGet3);

// One logger per process: installed on first use, at info, writing to a file in /tmp.
void ensure_logger() {
    static const bool installed = [] {
        char path[] = "/tmp/kova-bench-log-XXXXXX";
        const int fd = mkstemp(path);
        unlink(path);
        auto logger = std::make_unique<Logger>();
        logger->filter = LogFilter::parse("info");
        logger->sink = std::make_unique<LogTeeWriter>(fd);
        return install_logger(std::move(logger));
    }();
    (void)installed;
}

void BM_LogRefusedByLevel(benchmark::State& state) {
    ensure_logger();
    for (auto _ : state) log(LogLevel::Debug, "kova_sdk::device", "[{}] refused {}", "SN1", 42);
}
BENCHMARK(BM_LogRefusedByLevel);

void BM_LogAdmittedBothSinks(benchmark::State& state) {
    ensure_logger();
    const int saved = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    for (auto _ : state) log(LogLevel::Info, "kova_sdk::device", "[{}] admitted record {}", "SN1", 42);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(null);
}
BENCHMARK(BM_LogAdmittedBothSinks);

}  // namespace
