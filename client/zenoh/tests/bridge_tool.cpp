// Test driver of the device bridge: connects directly to the simulated device over UDP, starts the
// bridge on the device's runtime with a loopback session, and takes commands on stdin (one JSON
// object per line; replies and log events come back one per line on stdout).
//
//   kova_bridge_tool <sim udp port> <zenoh endpoint to connect>
//   {"cmd":"start"}      device_bridge_start_on; replies with the handle's sn and tables
//   {"cmd":"stop"}       sends on the stop signal and waits for the hosting task
//   {"cmd":"drop"}       releases the stop sender unsent and waits for the hosting task
//   {"cmd":"capability","sn":...}  zenoh_capability_query through our own reader
//   {"cmd":"retry_timing","first_ms":..,"cap_ms":..}
//   {"cmd":"local_sub","path":...,"size":N}   a local subscription beside the bridge's, recording
//                                            the arrival time of each sample of that size
//   {"cmd":"local_times"}                    first byte and arrival time (steady clock, ns) of each
//   {"cmd":"quit"}
#include <iostream>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "kova/client/device_handle.hpp"
#include "kova/client/log.hpp"
#include "kova/client/manager.hpp"
#include "kova/client/zenoh/bridge.hpp"
#include "kova/client/zenoh/connect.hpp"
#include "kova/client/zenoh/session.hpp"
#include "kova/zenoh/loopback.hpp"

namespace rt = kova::rt;
namespace zenoh = kova::zenoh;
using namespace kova::client;
using nlohmann::json;

namespace {

std::mutex out_mu;

void emit(const json& j) {
    std::lock_guard l(out_mu);
    std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

void log_sink(LogLevel level, std::string_view target, std::string_view text) {
    static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    emit({{"event", "log"}, {"level", names[static_cast<int>(level)]}, {"target", target}, {"text", text}});
}

json resources_json(const std::vector<ResourceInfo>& rs) {
    json out = json::array();
    for (const auto& r : rs) {
        out.push_back({{"path", r.path}, {"schema_id", r.schema_id}, {"access", r.access}, {"internal", r.internal}});
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    set_log_sink(&log_sink, LogLevel::Trace);
    const std::string endpoint = argv[2];
    ZenohSessionCell::Options opts;
    // KOVA_BRIDGE_TX_QUEUE: overrides the session's data queue length in batches (the benchmark
    // compares).
    const char* txq = std::getenv("KOVA_BRIDGE_TX_QUEUE");
    const std::string queue = txq ? txq : "";
    opts.adjust = [endpoint, queue](zenoh::Config& c) -> zenoh::Result<void> {
        if (!queue.empty()) {
            if (auto r = c.insert_json5("transport/link/tx/queue/size/data", queue); !r) return r;
        }
        return zenoh::loopback::restrict_to_loopback(c, {}, {endpoint});
    };
    auto* cell = new ZenohSessionCell(opts);
    auto& process = zenoh_process_session_cell();
    (void)process;

    ClientManager manager;
    ClientConnectOptions o;
    o.auto_time_sync_interval.reset();
    o.timeout_ms = 1500;
    o.link_timeout_ms = 100;
    o.heartbeat_failure_threshold = 30;
    const std::string addr = std::string("127.0.0.1:") + argv[1];
    auto handle = create_protocol_connection(manager, "hand", "CALLER-SN",
                                             {addr, "CALLER-SN", "127.0.0.1", TransportType::Udp}, o);
    if (!handle) {
        emit({{"error", handle.error().debug()}});
        return 1;
    }
    std::shared_ptr<DeviceHandle> device = *handle;
    std::optional<rt::oneshot::Sender<rt::Unit>> stop;
    rt::JoinHandle<void> task;

    std::mutex times_mu;
    std::vector<std::int64_t> times;

    std::string line;
    while (std::getline(std::cin, line)) {
        json in = json::parse(line);
        const std::string cmd = in.value("cmd", "");
        if (cmd == "start") {
            auto [tx, rx] = rt::oneshot::channel<rt::Unit>();
            stop.emplace(std::move(tx));
            task = device_runtime(*device).spawn(device_bridge_start_on(*cell, "hand", device, std::move(rx)));
            json nodes = json::array();
            {
                auto g = device->lock_resource_table();
                for (const auto* n : capability_nodes(g.table)) nodes.push_back(n->path);
            }
            emit({{"ok", true}, {"sn", device->sn}, {"resources", resources_json(device_resources(*device))},
                  {"nodes", nodes}, {"firmware_version", device->device_info ? device->device_info->firmware_version : ""},
                  {"device_id", device->device_info ? device->device_info->discover_code : 0}});
        } else if (cmd == "stop" || cmd == "drop") {
            if (cmd == "stop") (void)stop->send(rt::Unit{});
            stop.reset();
            (void)task.join_blocking();
            emit({{"ok", true}});
        } else if (cmd == "capability") {
            ZenohCapabilityRequest req;
            req.serial_number = in["sn"].get<std::string>();
            req.connect_endpoints = std::vector<std::string>{endpoint};
            req.summary_attempts = 3;
            req.attempt_pause = std::chrono::milliseconds(300);
            auto r = zenoh_capability_query(std::move(req));
            if (!r) {
                emit({{"error", r.error().debug()}});
                continue;
            }
            json nodes = json::array();
            for (const auto* n : capability_nodes(r->capability)) nodes.push_back(n->path);
            emit({{"ok", true}, {"resources", resources_json(r->capability.resource_list)}, {"nodes", nodes},
                  {"flag", r->response.flag ? json(*r->response.flag) : json(nullptr)}});
        } else if (cmd == "retry_timing") {
            set_bridge_retry_timing({std::chrono::milliseconds(in["first_ms"].get<int>()),
                                     std::chrono::milliseconds(in["cap_ms"].get<int>())});
            emit({{"ok", true}});
        } else if (cmd == "local_sub") {
            auto stream = client_subscribe_raw(*device, in["path"].get<std::string>());
            if (!stream) {
                emit({{"error", stream.error().debug()}});
                continue;
            }
            const std::size_t size = in["size"].get<std::size_t>();
            std::thread([s = std::make_shared<RawStream>(std::move(*stream)), size, &times_mu, &times] {
                for (;;) {
                    auto item = rt::wait(stream_recv_poll(*s));
                    const auto now = std::chrono::steady_clock::now().time_since_epoch();
                    if (!item) {
                        if (item.error().kind() == ClientError::Kind::Disconnected) return;
                        continue;
                    }
                    if ((*item)->size() != size) continue;
                    std::lock_guard l(times_mu);
                    times.push_back((*item)->front());
                    times.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
                }
            }).detach();
            emit({{"ok", true}});
        } else if (cmd == "local_times") {
            std::lock_guard l(times_mu);
            emit({{"ok", true}, {"times", times}});
        } else if (cmd == "quit") {
            break;
        }
    }
    std::_Exit(0);
}
