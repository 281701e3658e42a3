// Test driver of the SDK manager (one per process, like the manager itself): pytest writes one JSON
// object per line to stdin and reads answers and log lines ({"event":"log",...}) from stdout.
//
//   {"cmd":"process_open","connect":[...],"listen":[...],"lease_ms":N}   the process Zenoh session
//                                         (lease_ms: its link lease, as the SDK's connect options set it)
//   {"cmd":"takeover_timing", "settle_ms"|"base_delay_ms"|"per_rank_ms"|"jitter_ms"|"retry_first_ms"|
//    "retry_max_ms": N ...}               -> {"ok":true}: the takeover's times (unnamed ones keep theirs)
//   {"cmd":"scan"}                        -> {"entries":[...], "cache":[...]}
//   {"cmd":"connect","name":...,"sn"|"address"|"handedness":"left"|"right", "options":{...}}
//                                         -> {"ok":true,"sn":...,"kind":0|1|2} or {"error":text}
//   {"cmd":"disconnect","name":...}       -> {"ok":true} or {"error":text}
//   {"cmd":"disconnect_all"}
//   {"cmd":"entries","name":...}          -> {"device","bridge","node_token","watcher"}
//   {"cmd":"snapshot"}                    -> {"names":[...]}
//   {"cmd":"lease"}                       -> {"lease_ms":N}
//   {"cmd":"params","name":...,"set":{path:text}?,"save":bool?,"get":path?} -> {"ok":true,"value":text|null}
//   {"cmd":"device","name":...}           -> {"type":N,"resources":[paths, host-computed ones included]}
//   {"cmd":"get","name":...,"path":...}   -> {"value":text} or {"error":text}: a text resource read
//   {"cmd":"set","name":...,"path":...,"value":N} -> {"ok":true} or {"error":text}: a u32 resource written
//   {"cmd":"open","name":...,"path":...}  -> {"id":N}: a held subscription (no name: the global resource)
//   {"cmd":"count","id":N,"ms":M}         -> {"n":samples received in M ms}
//   {"cmd":"close","id":N}                -> {"ok":true}
//   {"cmd":"watch","id":N}                -> {"ok":true}: a thread takes every sample of the subscription from now on
//   {"cmd":"unwatch","id":N}              -> {"arrivals":[[monotonic s, source],...],"lagged":N,"closed":bool}
//                                            (source: the first child frame of a FrameTransforms sample, else "")
//   {"cmd":"auto_connect","name":...}     -> as connect
//   {"cmd":"reconnect_when_lost","name":...,"sn":...,"within_ms":N}
//                                         -> as connect by serial number, made as soon as the name's device is
//                                            gone (polled every millisecond), with "lost_at" (monotonic s);
//                                            {"error":"not lost","polls":N,"longest_us":N} when it stays for N ms
//   "timed":true on connect or disconnect adds {"us": microseconds of the call}
//   {"cmd":"quit"}
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <thread>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kova/client/log.hpp"
#include "kova/client/zenoh/session.hpp"
#include "kova/core/postcard.hpp"
#include "kova/core/schemas.hpp"
#include "kova/sdk/device_ops.hpp"
#include "kova/sdk/manager.hpp"
#include "kova/zenoh/loopback.hpp"

namespace rt = kova::rt;
namespace zenoh = kova::zenoh;
namespace client = kova::client;
namespace sdk = kova::sdk;
using nlohmann::json;

namespace {

// The main thread reads one command per line, runs it against the manager and prints an answer,
// while log records are printed in between through the same function. Opened subscriptions stay in
// a table under a number, so later commands can count, watch or close them, and a watched one is
// drained by a thread of its own. This mutex keeps lines printed by different threads from mixing.
std::mutex out_mu;

// The negative indent keeps each object on a single line, which the reader relies on. Bytes that
// are not valid UTF-8 are replaced, since dump would otherwise throw, and std::endl flushes so
// that a reader waiting on the pipe gets the answer at once.
void emit(const json& j) {
    std::lock_guard l(out_mu);
    std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

// The level is used directly as an index, so the names must stay in the order of the LogLevel
// enumerators and cover them all.
void log_sink(client::LogLevel level, std::string_view target, std::string_view text) {
    static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    emit({{"event", "log"}, {"level", names[static_cast<int>(level)]}, {"target", target}, {"text", text}});
}

// An absent port or ip is written as null, so the reader finds the same keys in every entry.
json entry_json(const client::ZenohScanEntry& e) {
    return {{"sn", e.sn},       {"model", e.model}, {"address", e.address},
            {"port", e.port ? json(*e.port) : json(nullptr)}, {"ip", e.ip ? json(*e.ip) : json(nullptr)},
            {"transport", static_cast<int>(e.transport_type)}};
}

sdk::ConnectOptions options_from(const json& j) {
    sdk::ConnectOptions o;
    // Three cases are kept apart here: a missing key leaves the default interval, null clears it,
    // and a number sets it. The value() calls below could not take the null.
    if (j.contains("auto_time_sync_interval_ms")) {
        const auto& v = j["auto_time_sync_interval_ms"];
        o.auto_time_sync_interval_ms = v.is_null() ? std::nullopt : std::optional<std::uint64_t>(v.get<std::uint64_t>());
    }
    // The fallback is the field's present value, so the defaults live only in ConnectOptions and
    // an omitted key never changes them.
    o.timeout_ms = j.value("timeout_ms", o.timeout_ms);
    o.retry_count = j.value("retry_count", o.retry_count);
    o.heartbeat_interval_ms = j.value("heartbeat_interval_ms", o.heartbeat_interval_ms);
    o.enable_bridge = j.value("enable_bridge", o.enable_bridge);
    o.session_timeout_count = j.value("session_timeout_count", o.session_timeout_count);
    return o;
}

// What a watching thread saw: each sample's arrival (CLOCK_MONOTONIC, as Python's time.monotonic)
// and source, the samples lost to lag, and whether the stream ended.
struct Watch {
    // Set by the main thread and polled by the watching one, hence atomic.
    std::atomic<bool> stop{false};
    std::thread thread;
    // This and the two fields below have no lock: only the watching thread writes them, and the
    // main thread reads them after joining it.
    json arrivals = json::array();
    std::uint64_t lagged = 0;
    bool closed = false;
};

// Keeps what releasing a subscription needs, namely the device id, the path and the reference
// inside sub. A null watch means that no thread is reading the receiver; while one is, it refers
// to this object, which must then neither move nor be destroyed.
struct Held {
    std::string device_id, path;
    sdk::TopicSubscribeResult sub;
    std::unique_ptr<Watch> watch;
};

// An empty sample, one that does not decode as FrameTransforms and one without transforms all give
// "", so a topic of another type can be watched for its arrival times alone.
std::string source_of(const sdk::EncodedSample& s) {
    if (!s) return "";
    auto tf = kova::core::decode_postcard<kova::core::schemas::FrameTransforms>(std::span<const std::uint8_t>(*s));
    if (!tf || tf->transforms.empty()) return "";
    return tf->transforms.front().child_frame_id;
}

// Polls without blocking, so that the stop flag is seen between samples. It sleeps only when the
// receiver is empty: a burst is drained without pauses, and a sample that comes during the sleep
// is stamped about a millisecond late.
void watch_samples(Held& h, Watch& w) {
    while (!w.stop.load()) {
        auto r = h.sub.receiver.try_recv();
        if (r) {
            // The time is taken before the sample is decoded, so decoding does not delay the
            // stamp.
            const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
            w.arrivals.push_back(json::array({now, source_of(*r)}));
        } else if (r.error().kind == rt::broadcast::TryRecvError::Lagged) {
            // The error carries the number of samples that were lost; reading goes on at once with
            // those still buffered.
            w.lagged += r.error().lagged;
        } else if (r.error().kind == rt::broadcast::TryRecvError::Closed) {
            w.closed = true;
            // A closed stream brings nothing more, so the thread ends by itself. It stays
            // joinable, and unwatch or close still joins it.
            return;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// Without a name the global resource is opened and filed under kGlobalDeviceId; with one, the
// device's serial number is the id, not the name. Either way close can release the subscription by
// the same call.
sdk::SdkResult<Held> open_subscription(const json& in) {
    const std::string path = in.at("path").get<std::string>();
    if (!in.contains("name")) {
        auto g = sdk::subscribe_virtual_global(path);
        if (!g) return std::unexpected(g.error());
        return Held{std::string(sdk::kGlobalDeviceId), path, std::move(*g)};
    }
    auto d = sdk::sdk_manager_get_device(in["name"].get<std::string>());
    if (!d) return std::unexpected(sdk::SdkError::of(sdk::SdkError::Kind::DeviceNotFound));
    // Stays 0 when the device does not list the path; the open is tried all the same and its
    // result decides.
    std::uint16_t schema = 0;
    for (const auto& r : sdk::list_resources(*d)) {
        if (r.path == path) schema = r.schema_id;
    }
    auto o = sdk::device_detail::open_device_topic(*d, path, schema, "raw");
    if (!o) return std::unexpected(o.error());
    return Held{d->sn, path, std::move(o->result)};
}

// Samples lost to lag are counted as well, so a burst that overran the buffer is not
// underreported: 40 samples read and a lag of 10 give 50. Samples already waiting when the window
// begins count too. The call holds up the command loop for the whole window.
std::uint64_t count_samples(Held& h, std::chrono::milliseconds window) {
    std::uint64_t n = 0;
    const auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
        auto r = h.sub.receiver.try_recv();
        if (r) ++n;
        else if (r.error().kind == rt::broadcast::TryRecvError::Lagged) n += r.error().lagged;
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return n;
}

}  // namespace

int main() {
    std::map<int, Held> held;
    int next_id = 1;
    client::set_log_sink(&log_sink, client::LogLevel::Debug);
    // Allocated and never deleted, so it lasts until the process exits.
    auto* runtime = new rt::Runtime(rt::Runtime::multi_thread("manager-tool", 1));
    std::string line;
    while (std::getline(std::cin, line)) {
        json in;
        try {
            in = json::parse(line);
        } catch (const std::exception& e) {
            // A malformed line gets an error answer and the loop goes on, so one bad command does
            // not end the driver.
            emit({{"error", std::string("bad json: ") + e.what()}});
            continue;
        }
        // A missing cmd becomes an empty string and ends in the unknown command answer at the
        // bottom.
        const std::string cmd = in.value("cmd", "");
        if (cmd == "quit") break;
        if (cmd == "process_open") {
            auto config = zenoh::loopback::peer_config(in.value("listen", std::vector<std::string>{}),
                                                       in.value("connect", std::vector<std::string>{}));
            if (in.contains("lease_ms")) {
                // The lease has to be in the configuration before the session is opened, because
                // the configuration is moved into that call.
                if (auto r = config.insert_json5("transport/link/tx/lease", std::to_string(in["lease_ms"].get<std::uint64_t>()));
                    !r) {
                    emit({{"error", r.error()}});
                    continue;
                }
            }
            // Two results are nested here: value() unwraps the one from block_on, and s tells
            // whether the session itself was opened.
            auto s = runtime->block_on(client::zenoh_session_init_timeout(std::move(config))).value();
            if (!s) emit({{"error", s.error().to_string()}});
            else emit({{"ok", true}});
        } else if (cmd == "takeover_timing") {
            // Starts from the times in force and writes the whole set back, so commands add up:
            // settle_ms 50 followed by jitter_ms 0 leaves settle_ms at 50.
            auto t = sdk::takeover_timing();
            t.settle_ms = in.value("settle_ms", t.settle_ms);
            t.base_delay_ms = in.value("base_delay_ms", t.base_delay_ms);
            t.per_rank_ms = in.value("per_rank_ms", t.per_rank_ms);
            t.jitter_ms = in.value("jitter_ms", t.jitter_ms);
            t.retry_first_ms = in.value("retry_first_ms", t.retry_first_ms);
            t.retry_max_ms = in.value("retry_max_ms", t.retry_max_ms);
            sdk::set_takeover_timing(t);
            emit({{"ok", true}});
        } else if (cmd == "scan") {
            json entries = json::array(), cache = json::array();
            for (const auto& e : sdk::sdk_manager_scan()) entries.push_back(entry_json(e));
            // Read after the scan above, so the answer shows the cache as it stands once that scan
            // is done.
            for (const auto& d : sdk::sdk_manager_scan_cache()) {
                cache.push_back({{"address", d.address}, {"sn", d.sn ? json(*d.sn) : json(nullptr)},
                                 {"transport", static_cast<int>(d.transport_type)}});
            }
            emit({{"entries", entries}, {"cache", cache}});
        } else if (cmd == "connect") {
            std::optional<sdk::ConnectTarget> target;
            // When several keys are given, sn wins over address and address over handedness.
            if (in.contains("sn")) target = sdk::ConnectTarget::sn(in["sn"].get<std::string>());
            else if (in.contains("address")) target = sdk::ConnectTarget::address(in["address"].get<std::string>());
            else if (in.contains("handedness")) {
                // Any value other than "left" selects the right hand.
                target = sdk::ConnectTarget::by_handedness(in["handedness"] == "left" ? sdk::Handedness::Left
                                                                                      : sdk::Handedness::Right);
            }
            if (!target) {
                emit({{"error", "no target"}});
                continue;
            }
            // Left empty when the command has no options, so the manager is told that none were
            // given; an empty options object passes a default ConnectOptions instead.
            std::optional<sdk::ConnectOptions> opts;
            if (in.contains("options")) opts = options_from(in["options"]);
            // The clock brackets the manager call alone, without the parsing of the command or the
            // printing of the answer.
            const auto t0 = std::chrono::steady_clock::now();
            auto d = sdk::sdk_manager_connect(std::move(*target), in.value("name", ""), opts);
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
            // The serial number and kind are read only on success, as a failed result holds no
            // device.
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
        } else if (cmd == "device") {
            auto d = sdk::sdk_manager_get_device(in.value("name", ""));
            if (!d) {
                emit({{"error", "no such device"}});
                continue;
            }
            json paths = json::array();
            for (const auto& r : sdk::list_resources(*d)) paths.push_back(r.path);
            emit({{"type", sdk::device_type_of(*d)}, {"resources", paths}});
        } else if (cmd == "get") {
            auto d = sdk::sdk_manager_get_device(in.value("name", ""));
            if (!d) {
                emit({{"error", "no such device"}});
                continue;
            }
            auto v = sdk::get_typed<std::string>(*d, in.value("path", ""));
            emit(v ? json{{"value", *v}} : json{{"error", v.error().to_string()}});
        } else if (cmd == "set") {
            auto d = sdk::sdk_manager_get_device(in.value("name", ""));
            if (!d) {
                emit({{"error", "no such device"}});
                continue;
            }
            auto r = sdk::set_typed<std::uint32_t>(*d, in.value("path", ""), in.at("value").get<std::uint32_t>());
            emit(r ? json{{"ok", true}} : json{{"error", r.error().to_string()}});
        } else if (cmd == "params") {
            // The device's SDK parameters: "set" {path: text}, then "save", then "get" a path.
            auto d = sdk::sdk_manager_get_device(in.value("name", ""));
            if (!d) {
                emit({{"error", "no such device"}});
                continue;
            }
            json out = {{"ok", true}};
            const json set = in.value("set", json::object());
            for (const auto& [k, v] : set.items()) {
                // A failure replaces the whole answer but does not stop the loop. With three pairs
                // of which the first fails, the other two are still set, and with several failures
                // the last one is answered.
                if (auto r = sdk::param_store_set(*d->param_store, k, sdk::ParamValue(v.get<std::string>())); !r)
                    out = {{"error", r.error().to_string()}};
            }
            if (in.value("save", false)) {
                if (auto r = sdk::param_store_save(*d->param_store); !r) out = {{"error", r.error().to_string()}};
            }
            if (in.contains("get")) {
                auto v = sdk::param_store_get(*d->param_store, in["get"].get<std::string>());
                // A parameter that is absent and one that holds something other than text both
                // come out as null. The value is added even if a set or save failed, next to the
                // error.
                const std::string* text = v ? v->get<std::string>() : nullptr;
                out["value"] = text ? json(*text) : json(nullptr);
            }
            emit(out);
        } else if (cmd == "open") {
            auto h = open_subscription(in);
            if (!h) {
                emit({{"error", h.error().to_string()}});
                continue;
            }
            // The entry is moved into the map before any thread can refer to it. Numbers only go
            // up, so one that was closed is never given out again.
            held.emplace(next_id, std::move(*h));
            emit({{"id", next_id++}});
        } else if (cmd == "count") {
            auto it = held.find(in.at("id").get<int>());
            if (it == held.end()) emit({{"error", "no such subscription"}});
            else emit({{"n", count_samples(it->second, std::chrono::milliseconds(in.value("ms", 1000)))}});
        } else if (cmd == "watch") {
            auto it = held.find(in.at("id").get<int>());
            // A second watch is refused because two threads would share one receiver, and
            // replacing the Watch would destroy a running std::thread, which ends the program.
            if (it == held.end() || it->second.watch) {
                emit({{"error", "no such subscription, or watched already"}});
                continue;
            }
            // The thread keeps this reference. A std::map does not move its elements when others
            // are inserted or erased, so further open and close commands leave it valid.
            auto& h = it->second;
            h.watch = std::make_unique<Watch>();
            h.watch->thread = std::thread([&h] { watch_samples(h, *h.watch); });
            emit({{"ok", true}});
        } else if (cmd == "unwatch") {
            auto it = held.find(in.at("id").get<int>());
            if (it == held.end() || !it->second.watch) {
                emit({{"error", "not watched"}});
                continue;
            }
            auto w = std::move(it->second.watch);
            w->stop.store(true);
            // Joining comes before the results are read, since they are plain fields the thread
            // may still be writing. The subscription itself stays open and can be counted or
            // watched again.
            w->thread.join();
            emit({{"arrivals", std::move(w->arrivals)}, {"lagged", w->lagged}, {"closed", w->closed}});
        } else if (cmd == "auto_connect") {
            auto d = sdk::sdk_manager_auto_connect(in.value("name", ""));
            emit(d ? json{{"ok", true}, {"sn", d->sn}, {"kind", static_cast<int>(d->handle->kind())}}
                   : json{{"error", d.error().to_string()}});
        } else if (cmd == "reconnect_when_lost") {
            const std::string name = in.value("name", "");
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(in.value("within_ms", 30000));
            bool lost = false;
            std::uint64_t polls = 0;
            std::chrono::steady_clock::duration longest{};
            // Each round is one lookup, and longest records the slowest round, its sleep included.
            // When the device is not lost, polls and longest_us show whether the polling was
            // really dense or the thread was held up. With within_ms 0 no lookup is made and the
            // answer is "not lost" with 0 polls.
            for (auto last = std::chrono::steady_clock::now(); !lost && last < until; ++polls) {
                // Loss means that the lookup finds nothing, so a name that was never connected
                // counts as lost on the first poll.
                lost = !sdk::sdk_manager_get_device(name);
                // No sleep follows the lookup that finds the device gone, so the connect starts
                // without that delay.
                if (!lost) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                const auto now = std::chrono::steady_clock::now();
                longest = std::max(longest, now - last);
                last = now;
            }
            if (!lost) {
                emit({{"error", "not lost"}, {"polls", polls},
                      {"longest_us", std::chrono::duration_cast<std::chrono::microseconds>(longest).count()}});
                continue;
            }
            // Taken before the connect, so its duration does not shift the time. It is on the same
            // clock as the arrivals of unwatch, and the two can be compared directly.
            const double lost_at = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
            // Reuses the name that has just become free and passes no options.
            auto d = sdk::sdk_manager_connect(sdk::ConnectTarget::sn(in.value("sn", "")), name);
            json out = d ? json{{"ok", true}, {"sn", d->sn}, {"kind", static_cast<int>(d->handle->kind())}}
                         : json{{"error", d.error().to_string()}};
            out["lost_at"] = lost_at;
            emit(out);
        } else if (cmd == "close") {
            auto it = held.find(in.at("id").get<int>());
            // An unknown or already closed number is answered with ok as well, so closing twice
            // does no harm.
            if (it != held.end()) {
                // The thread reads from the receiver in this entry, so it must be stopped and
                // joined before the release and the erase below.
                if (auto& w = it->second.watch) {
                    w->stop.store(true);
                    w->thread.join();
                }
                // Must come before the erase, as its arguments are taken from the entry.
                sdk::release_subscription(it->second.device_id, it->second.path, it->second.sub.reference);
                held.erase(it);
            }
            emit({{"ok", true}});
        } else if (cmd == "lease") {
            emit({{"lease_ms", client::zenoh_lease_ms()}});
        } else {
            emit({{"error", "unknown cmd " + cmd}});
        }
    }
    // Reached by quit and by the end of input alike. _Exit flushes no stream and runs no
    // destructors, so the output is flushed here, and a subscription still being watched does not
    // bring the program down through its unjoined thread.
    std::cout.flush();
    std::_Exit(0);  // background threads of the manager never end; the process does
}
