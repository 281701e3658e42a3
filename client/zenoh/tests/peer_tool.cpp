// Test driver: pytest talks to it over stdin/stdout (one JSON object per line each way) and runs
// the independent Python zenoh peer on the other side.
//
//   {"cmd":"open","listen":[...],"connect":[...]}    process session via zenoh_session_get_or_init
//   {"cmd":"watch","up":false}                       liveliness watcher; events come back as lines
//   {"cmd":"queryable","key":"kova/CPP/**"}          answers with a description of the query
//   {"cmd":"get","key":...,"params":"","payload":null|"text","timeout_ms":0}
//   {"cmd":"token","key":...} / {"cmd":"untoken","key":...}
//   {"cmd":"process_open","connect":[...]}          the process session (what device connects use)
//   {"cmd":"zconnect","name":...,"sn":...}          zenoh_connect; replies with the handle's resources
//   {"cmd":"zget","name":...,"path":...} / {"cmd":"zset",...,"payload":"text"} / {"cmd":"zsync","name":...}
//   {"cmd":"zscan"}                                  zenoh_scan_blocking
//   {"cmd":"quit"}
#include <iostream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "kova/client/log.hpp"
#include "kova/client/manager.hpp"
#include "kova/client/zenoh/connect.hpp"
#include "kova/client/zenoh/query.hpp"
#include "kova/client/zenoh/scan.hpp"
#include "kova/client/zenoh/session.hpp"
#include "kova/client/zenoh/watcher.hpp"
#include "kova/zenoh/loopback.hpp"

namespace rt = kova::rt;
namespace zenoh = kova::zenoh;
using namespace kova::client;
using nlohmann::json;

namespace {

// Guards stdout for one whole line at a time, because log records and Zenoh callbacks can be
// written from other threads while main answers a command.
std::mutex out_mu;

// An indent of -1 keeps the value on one line, as the line protocol needs, and std::endl flushes
// so that the reader of the pipe gets it at once. Bytes that are not UTF-8 are replaced, where
// dump would throw by default; payloads may hold such bytes. The mutex is not recursive, so
// nothing called while it is held may emit.
void emit(const json& j) {
    std::lock_guard l(out_mu);
    std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

void log_sink(LogLevel level, std::string_view target, std::string_view text) {
    static const char* names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    // The level is used directly as an index, so the names must stay in the order of LogLevel's
    // values, starting at 0, and a new level needs a name here.
    emit({{"event", "log"}, {"level", names[static_cast<int>(level)]}, {"target", target}, {"text", text}});
}

// A missing payload becomes null and an empty one becomes "", so the reader can tell the two
// apart.
json payload_json(std::optional<zenoh::ByteView> p) {
    if (!p) return nullptr;
    return std::string(p->begin(), p->end());
}

}  // namespace

int main() {
    set_log_sink(&log_sink, LogLevel::Trace);
    auto* runtime = new rt::Runtime(rt::Runtime::multi_thread("peer-tool", 2));
    std::vector<std::string> listen, connect;
    ZenohSessionCell::Options opts;
    // The lists are captured by reference and read when the cell opens its session, so the values
    // that count are those the "open" command stored, not the empty ones present here.
    opts.adjust = [&](zenoh::Config& c) { return zenoh::loopback::restrict_to_loopback(c, listen, connect); };
    auto* cell = new ZenohSessionCell(opts);
    // Empty until "open" succeeds. The commands "watch", "queryable", "get" and "token" work on
    // this handle, so "open" has to come first.
    zenoh::Session session;
    std::vector<rt::JoinHandle<void>> watchers;
    std::vector<zenoh::Queryable> queryables;
    std::map<std::string, zenoh::LivelinessToken> tokens;

    std::string line;
    // End of input ends the loop just as "quit" does, so the tool also stops when the other side
    // closes the pipe. Events can appear between a command and its answer, so a reader has to sort
    // lines by their "event" field.
    while (std::getline(std::cin, line)) {
        json in;
        // This try covers the parsing alone. Fields read further down with in.at are required and
        // throw when absent, whereas those read with in.value have a default.
        try {
            in = json::parse(line);
        } catch (const std::exception& e) {
            emit({{"error", e.what()}});
            continue;
        }
        const std::string cmd = in.value("cmd", "");
        if (cmd == "quit") break;
        if (cmd == "open") {
            listen = in.value("listen", std::vector<std::string>{});
            connect = in.value("connect", std::vector<std::string>{});
            // The lists above must be filled before this call, which is what runs the adjust hook.
            // The .value() unwraps the runtime's own result; s then holds the outcome of the
            // opening.
            auto s = runtime->block_on(cell->get_or_init()).value();
            if (!s) {
                emit({{"error", s.error().to_string()}});
                continue;
            }
            session = *s;
            emit({{"ok", true}, {"zid", session.zid()}});
        } else if (cmd == "watch") {
            auto up = in.value("up", false);
            WatcherCallback on_up;
            // With "up" false the callback stays empty and the watcher is given no function for
            // devices that appear, so only "down" events are printed.
            if (up) on_up = [](const std::string& sn) { emit({{"event", "up"}, {"sn", sn}}); };
            auto h = runtime->block_on(liveliness_watcher_task(
                                           session, [](const std::string& sn) { emit({{"event", "down"}, {"sn", sn}}); },
                                           on_up))
                         .value();
            if (!h) {
                emit({{"error", h.error()}});
                continue;
            }
            // The handle is kept so that the watcher can be aborted after the loop.
            watchers.push_back(std::move(*h));
            emit({{"ok", true}});
        } else if (cmd == "queryable") {
            auto q = session.declare_queryable(in.at("key").get<std::string>(), [](zenoh::Query q) {
                json desc = {{"key", q.key()}, {"params", q.parameters()}, {"payload", payload_json(q.payload())}};
                emit({{"event", "query"}, {"query", desc}});
                auto text = desc.dump();
                // The parameter text "fail" lets the other side ask for an error reply. Both kinds
                // of reply carry the same description, so the asker can compare what it sent with
                // what arrived here.
                if (q.parameters() == "fail") {
                    (void)q.reply_err(zenoh::as_bytes(text));
                } else {
                    (void)q.reply(q.key(), zenoh::as_bytes(text));
                }
            });
            if (!q) {
                emit({{"error", q.error()}});
                continue;
            }
            // Keeping the handle keeps the queryable declared; it is dropped after the loop,
            // before the session closes.
            queryables.push_back(std::move(*q));
            emit({{"ok", true}});
        } else if (cmd == "get") {
            zenoh::GetOptions o;
            o.parameters = in.value("params", "");
            // An absent payload and an explicit null both leave the option unset, while "" sets a
            // payload of zero bytes.
            if (in.contains("payload") && !in["payload"].is_null()) {
                auto p = in["payload"].get<std::string>();
                o.payload = zenoh::Bytes(p.begin(), p.end());
            }
            o.timeout = std::chrono::milliseconds(in.value("timeout_ms", 0));
            auto r = runtime->block_on(zenoh_get_all(session, in.at("key").get<std::string>(), o)).value();
            if (!r) {
                emit({{"error", r.error()}});
                continue;
            }
            json replies = json::array();
            for (auto& rep : *r) {
                // The "ok" inside a reply tells a value from an error reply, such as the one
                // "fail" causes above. The outer "ok" says only that the get itself went through.
                replies.push_back({{"ok", rep.ok}, {"key", rep.key}, {"payload", std::string(rep.payload.begin(), rep.payload.end())}});
            }
            emit({{"ok", true}, {"replies", replies}});
        } else if (cmd == "token") {
            auto key = in.at("key").get<std::string>();
            auto t = session.declare_liveliness_token(key);
            if (!t) {
                emit({{"error", t.error()}});
                continue;
            }
            // The map holds one token per key. Declaring a key again puts the new token in the old
            // one's place, so a single "untoken" still ends it.
            tokens[key] = std::move(*t);
            emit({{"ok", true}});
        } else if (cmd == "untoken") {
            // Erasing destroys the token and so withdraws it from the network. A key that was
            // never declared is no error and gets the same answer.
            tokens.erase(in.at("key").get<std::string>());
            emit({{"ok", true}});
        } else if (cmd == "process_open") {
            // This sets up the process-wide session and leaves the cell and the session variable
            // of "open" untouched, so "get" and "watch" do not use it.
            auto config = zenoh::loopback::peer_config({}, in.value("connect", std::vector<std::string>{}));
            auto s = runtime->block_on(zenoh_session_init_timeout(std::move(config))).value();
            if (!s) emit({{"error", s.error().to_string()}});
            else emit({{"ok", true}});
        } else if (cmd == "zconnect") {
            ZenohConnectOptions o;
            // One attempt unless the command asks for more, and no pause between attempts, so that
            // a connect which fails is answered soon.
            o.summary_attempts = in.value("attempts", 1u);
            o.attempt_pause = std::chrono::milliseconds(0);
            auto h = zenoh_connect(client_manager(), in.at("name").get<std::string>(), in.at("sn").get<std::string>(), o);
            if (!h) {
                emit({{"ok", false}, {"text", h.error().text()}});
                continue;
            }
            json res = json::array();
            // The first star takes the handle out of the result and the second reaches the device
            // behind it.
            for (const auto& r : device_resources(**h)) {
                res.push_back({{"path", r.path}, {"resource_id", r.resource_id}, {"node_id", r.node_id},
                               {"schema_id", r.schema_id}, {"encoding", static_cast<int>(r.encoding)}, {"access", r.access}});
            }
            // The device information is optional, and without it "device_id" is null.
            emit({{"ok", true}, {"sn", (*h)->sn}, {"device_id", (*h)->device_info ? json((*h)->device_info->discover_code) : json(nullptr)},
                  {"resources", res}});
        } else if (cmd == "zget" || cmd == "zset" || cmd == "zsync") {
            auto h = client_manager().get_device(in.at("name").get<std::string>());
            // A name that is not registered and a device that has no Zenoh side get the same
            // answer. The check must come first, as two of the three branches below go through
            // h->zenoh().
            if (!h || !h->zenoh()) {
                emit({{"error", "no such Zenoh device"}});
                continue;
            }
            if (cmd == "zget") {
                auto r = device_get_raw(*h, in.at("path").get<std::string>());
                if (r) emit({{"ok", true}, {"payload", std::string(r->begin(), r->end())}});
                else emit({{"ok", false}, {"text", r.error().text()}});
            } else if (cmd == "zset") {
                auto p = in.at("payload").get<std::string>();
                auto r = h->zenoh()->set_raw(in.at("path").get<std::string>(), zenoh::as_bytes(p));
                if (r) emit({{"ok", true}});
                else emit({{"ok", false}, {"text", r.error().text()}});
            } else {
                auto r = h->zenoh()->time_sync_blocking();
                if (r) emit({{"ok", true}, {"offset_us", r->offset_us}});
                else emit({{"ok", false}, {"text", r.error().text()}});
            }
        } else if (cmd == "zscan") {
            json found = json::array();
            // The scan blocks this loop, so further commands wait in the pipe until it is over.
            for (const auto& e : zenoh_scan_blocking()) found.push_back({{"sn", e.sn}, {"address", e.address}});
            emit({{"ok", true}, {"found", found}});
        } else {
            emit({{"error", "unknown command " + cmd}});
        }
    }
    // Watchers, queryables and tokens were made from the session, so they go before it is closed.
    // The session is invalid if no "open" succeeded, and then there is nothing to close.
    for (auto& w : watchers) w.abort();
    queryables.clear();
    tokens.clear();
    if (session.valid()) (void)session.close();
    // std::_Exit runs no destructors and need not flush streams, so output still buffered could be
    // lost without this.
    std::cout.flush();
    std::_Exit(0);  // the leaked runtime and zenoh's threads need no orderly teardown
}
