// Runs telemetry start-up in a fresh process, as module initialisation would, with fast timing.
//   telemetry_probe init EVENTS WAIT_MS [fail-start] [client=NAME] [twice] [capture-first] [no-home]
//                   [until-empty]
// Logs go to standard error at debug level; the configuration comes from the environment.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "kova/sdk/log.hpp"
#include "kova/sdk/os.hpp"
#include "kova/sdk/telemetry.hpp"
#include "kova/sdk/telemetry/state.hpp"

using namespace kova::sdk;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    auto logger = std::make_unique<Logger>();
    logger->filter = LogFilter::parse("debug");
    logger->sink = std::make_unique<StderrWriter>();
    install_logger(std::move(logger));

    const int events = std::stoi(argv[2]);
    const int wait_ms = std::stoi(argv[3]);
    TelemetryConfig config = telemetry_config_from_env();
    telemetry::InitOptions options;
    options.timing.upload_interval = 20ms;
    options.timing.writer_tick = 50ms;
    bool twice = false, until_empty = false;
    for (int i = 4; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "fail-start") options.timing.fail_start = true;
        if (a.rfind("client=", 0) == 0) config.client = a.substr(7);
        if (a == "twice") twice = true;
        if (a == "until-empty") until_empty = true;
        if (a == "capture-first") telemetry_capture("before.init", nlohmann::json::object());
        if (a == "no-home") options.home = std::optional<std::filesystem::path>();
    }
    telemetry::telemetry_init_with(config, options);
    if (twice) telemetry::telemetry_init_with(config, options);
    for (int i = 0; i < events; ++i) {
        nlohmann::json props = i % 2 ? nlohmann::json::array({1}) : nlohmann::json{{"platform", "windows"}, {"n", i}};
        telemetry_capture("probe.e" + std::to_string(i), std::move(props));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    // Uploads: stay until the queue has been sent, within a generous limit.
    const auto queue = telemetry::queue_dir_for(home_dir(), "sdk");
    for (int i = 0; until_empty && i < 1000; ++i) {
        auto files = telemetry::list_queue_files(queue);
        if (files && files->empty()) break;
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}
