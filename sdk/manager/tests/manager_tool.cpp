// Test driver of the SDK manager (one per process, like the manager itself): pytest writes one JSON
// object per line to stdin and reads answers and log lines ({"event":"log",...}) from stdout.
//
//   {"cmd":"process_open","connect":[...],"listen":[...]}   the process Zenoh session, on loopback
//   {"cmd":"scan"}                        -> {"entries":[...], "cache":[...]}
//   {"cmd":"connect","name":...,"sn"|"address"|"handedness":"left"|"right", "options":{...}}
//                                         -> {"ok":true,"sn":...,"kind":0|1|2} or {"error":text}
//   {"cmd":"disconnect","name":...}       -> {"ok":true} or {"error":text}
//   {"cmd":"disconnect_all"}
//   {"cmd":"entries","name":...}          -> {"device","bridge","node_token","watcher"}
//   {"cmd":"snapshot"}                    -> {"names":[...]}
//   {"cmd":"lease"}                       -> {"lease_ms":N}
//   "timed":true on connect or disconnect adds {"us": microseconds of the call}
//   {"cmd":"quit"}
#include <chrono>
#include <iostream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kova/client/log.hpp"
#include "kova/client/zenoh/session.hpp"
#include "kova/sdk/manager.hpp"
#include "kova/zenoh/loopback.hpp"

namespace rt = kova::rt;
namespace zenoh = kova::zenoh;
namespace client = kova::client;
namespace sdk = kova::sdk;
using nlohmann::json;

namespace {

std::mutex out_mu;

void emit(const json& j) {
    std::lock_guard l(out_mu);
    std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

void log_sink(client::LogLevel level, std::string_view target, std::string_view text) {
    static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    emit({{"event", "log"}, {"level", names[static_cast<int>(level)]}, {"target", target}, {"text", text}});
}

json entry_json(const client::ZenohScanEntry& e) {
    return {{"sn", e.sn},       {"model", e.model}, {"address", e.address},
            {"port", e.port ? json(*e.port) : json(nullptr)}, {"ip", e.ip ? json(*e.ip) : json(nullptr)},
            {"transport", static_cast<int>(e.transport_type)}};
}

sdk::ConnectOptions options_from(const json& j) {
    sdk::ConnectOptions o;
    if (j.contains("auto_time_sync_interval_ms")) {
        const auto& v = j["auto_time_sync_interval_ms"];
        o.auto_time_sync_interval_ms = v.is_null() ? std::nullopt : std::optional<std::uint64_t>(v.get<std::uint64_t>());
    }
    o.timeout_ms = j.value("timeout_ms", o.timeout_ms);
    o.retry_count = j.value("retry_count", o.retry_count);
    o.heartbeat_interval_ms = j.value("heartbeat_interval_ms", o.heartbeat_interval_ms);
    o.enable_bridge = j.value("enable_bridge", o.enable_bridge);
    o.session_timeout_count = j.value("session_timeout_count", o.session_timeout_count);
    return o;
}

}  // namespace

int main() {
    client::set_log_sink(&log_sink, client::LogLevel::Debug);
    auto* runtime = new rt::Runtime(rt::Runtime::multi_thread("manager-tool", 1));
    std::string line;
    while (std::getline(std::cin, line)) {
        json in;
        try {
            in = json::parse(line);
        } catch (const std::exception& e) {
            emit({{"error", std::string("bad json: ") + e.what()}});
            continue;
        }
        const std::string cmd = in.value("cmd", "");
        if (cmd == "quit") break;
        if (cmd == "process_open") {
            auto config = zenoh::loopback::peer_config(in.value("listen", std::vector<std::string>{}),
                                                       in.value("connect", std::vector<std::string>{}));
            auto s = runtime->block_on(client::zenoh_session_init_timeout(std::move(config))).value();
            if (!s) emit({{"error", s.error().to_string()}});
            else emit({{"ok", true}});
        } else if (cmd == "scan") {
            json entries = json::array(), cache = json::array();
            for (const auto& e : sdk::sdk_manager_scan()) entries.push_back(entry_json(e));
            for (const auto& d : sdk::sdk_manager_scan_cache()) {
                cache.push_back({{"address", d.address}, {"sn", d.sn ? json(*d.sn) : json(nullptr)},
                                 {"transport", static_cast<int>(d.transport_type)}});
            }
            emit({{"entries", entries}, {"cache", cache}});
        } else if (cmd == "connect") {
            std::optional<sdk::ConnectTarget> target;
            if (in.contains("sn")) target = sdk::ConnectTarget::sn(in["sn"].get<std::string>());
            else if (in.contains("address")) target = sdk::ConnectTarget::address(in["address"].get<std::string>());
            else if (in.contains("handedness")) {
                target = sdk::ConnectTarget::by_handedness(in["handedness"] == "left" ? sdk::Handedness::Left
                                                                                      : sdk::Handedness::Right);
            }
            if (!target) {
                emit({{"error", "no target"}});
                continue;
            }
            std::optional<sdk::ConnectOptions> opts;
            if (in.contains("options")) opts = options_from(in["options"]);
            const auto t0 = std::chrono::steady_clock::now();
            auto d = sdk::sdk_manager_connect(std::move(*target), in.value("name", ""), opts);
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
            json out = d ? json{{"ok", true}, {"sn", d->sn}, {"kind", static_cast<int>(d->handle->kind())}}
                         : json{{"error", d.error().to_string()}};
            if (in.value("timed", false)) out["us"] = us.count();
            emit(out);
        } else if (cmd == "disconnect") {
            const auto t0 = std::chrono::steady_clock::now();
            auto r = sdk::sdk_manager_disconnect(in.value("name", ""));
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
            json out = r ? json{{"ok", true}} : json{{"error", r.error().to_string()}};
            if (in.value("timed", false)) out["us"] = us.count();
            emit(out);
        } else if (cmd == "disconnect_all") {
            auto r = sdk::sdk_manager_disconnect_all();
            emit(r ? json{{"ok", true}} : json{{"error", r.error().to_string()}});
        } else if (cmd == "entries") {
            auto e = sdk::sdk_manager_entries(in.value("name", ""));
            emit({{"device", e.device}, {"bridge", e.bridge}, {"node_token", e.node_token}, {"watcher", e.watcher}});
        } else if (cmd == "snapshot") {
            json names = json::array();
            for (const auto& [n, _] : sdk::connected_devices_snapshot()) names.push_back(n);
            emit({{"names", names}});
        } else if (cmd == "lease") {
            emit({{"lease_ms", client::zenoh_lease_ms()}});
        } else {
            emit({{"error", "unknown cmd " + cmd}});
        }
    }
    std::cout.flush();
    std::_Exit(0);  // background threads of the manager never end; the process does
}
