/*
 * Makes one device reachable over Zenoh: a queryable answers capability queries, another answers
 * reads of a resource, and a forwarding task publishes a resource's stream while someone listens.
 * device_bridge_start_on drives it: get the session, look for another host under the same key, let
 * bridge_start claim the key and spawn the tasks, wait for the stop signal, then run
 * bridge_shutdown. The tasks share the device handle and the session, and the forwarding tasks
 * also share a semaphore with one permit, so device subscribe attempts take turns. Blocking device
 * reads and subscribes leave the runtime through off_runtime and come back over a oneshot channel.
 */
#include "kova/client/zenoh/bridge.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kova/client/device_handle.hpp"
#include "kova/client/log.hpp"
#include "kova/client/zenoh/capability_records.hpp"
#include "kova/client/zenoh/keys.hpp"
#include "kova/client/zenoh/query.hpp"
#include "kova/client/zenoh/session.hpp"
#include "kova/core/varint.hpp"
#include "kova/rt/threads.hpp"

namespace kova::client {

namespace {

// Both values are in milliseconds. A forwarding task loads them once, before its loop, so a later
// change does not reach a task that is already looping.
std::atomic<std::int64_t> g_retry_first_ms{100};
std::atomic<std::int64_t> g_retry_cap_ms{5000};

using ByteVec = std::vector<std::uint8_t>;

ByteVec to_bytes(std::string_view s) { return ByteVec(s.begin(), s.end()); }

// Takes the receiver by value so the coroutine frame owns it while suspended. A channel that
// closes without a value becomes an exception here, because the device call's own errors travel
// inside R.
template <class R>
rt::Task<R> await_result(rt::oneshot::Receiver<R> rx) {
    auto r = co_await rx.recv();
    if (!r) throw std::logic_error("blocking device call ended without a result");
    co_return std::move(*r);
}

// Runs a blocking device call on a thread of its own, so the runtime that also serves the
// device's message actor never has a worker stuck in it. Not a coroutine itself: g++ 12
// mishandles lambda captures and structured bindings inside coroutine frames.
template <class F>
rt::Task<std::invoke_result_t<F>> off_runtime(F f) {
    using R = std::invoke_result_t<F>;
    auto ch = rt::oneshot::channel<R>();
    // Without a thread the sender goes unsent, which the waiting side reports.
    (void)rt::start_detached([f = std::move(f), tx = std::move(ch.first)]() mutable { (void)tx.send(f()); });
    // The thread is started by the time this returns, not when the returned task is awaited;
    // awaiting only collects the result.
    return await_result(std::move(ch.second));
}

// Named members hand a coroutine both ends without a structured binding, which g++ 12 mishandles
// in its frames.
template <class T>
struct QueueEnds {
    rt::mpsc::Sender<T> tx;
    rt::mpsc::Receiver<T> rx;
};
template <class T>
QueueEnds<T> queue() {
    auto ch = rt::mpsc::unbounded_channel<T>();
    return {std::move(ch.first), std::move(ch.second)};
}

// Debug form of a duration: milliseconds below a second, seconds with a fraction above.
std::string duration_debug(std::chrono::milliseconds d) {
    if (d.count() < 1000) return std::to_string(d.count()) + "ms";
    std::string s = std::to_string(d.count() / 1000);
    // The zero padding keeps the fraction's place value: 2050 ms gives 2 and "050", trimmed to
    // "05", so "2.05s"; unpadded it would read "2.5s". 1500 ms gives "1.5s", and 5000 ms skips
    // this block and gives "5s".
    if (auto frac = d.count() % 1000) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%03lld", static_cast<long long>(frac));
        std::string f(buf);
        while (!f.empty() && f.back() == '0') f.pop_back();
        s += "." + f;
    }
    return s + "s";
}

// Returns a view into the argument, so the caller's string must outlive it. "/a/b/" becomes "a/b",
// and "/" becomes empty.
std::string_view trim_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

// Upper limit in bytes for one encoded page; a page of exactly this size is still sent, since fit
// refuses only larger ones.
constexpr std::size_t kPageBuffer = 8192;

// Writes the length in bytes as a varint, then the bytes with no terminator, so an empty string is
// just the varint 0.
void put_text(ByteVec& out, std::string_view s) {
    core::varint::append(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

// One resource as it goes into a page: path is relative to the owning node, and access is the bit
// set put together in build_paged.
struct PageResource {
    std::uint16_t id;
    std::string path;
    std::uint8_t access;
    std::uint16_t schema;
    bool internal;
};

// A page that does not fit the page buffer is served empty.
ByteVec fit(ByteVec page) { return page.size() > kPageBuffer ? ByteVec{} : page; }

// Parses the full JSON and builds the summary and the postcard pages.
void build_paged(BridgeCapabilityAnswers& a, const ZenohCapabilityResponse& resp) {
    // id is the node's position in the list below, and type is that same number narrowed to eight
    // bits, so nodes are not grouped by equal content.
    struct Node {
        std::string path;
        std::uint16_t id;
        std::uint8_t type;
        std::vector<PageResource> resources;
    };
    // Entry 0 is the root, which takes the resources that no listed node owns. The owner search
    // starts at 1, so owner 0 can also stand for "no match yet".
    std::vector<Node> nodes{{"/", 0, 0, {}}};
    std::unordered_set<std::string> seen;
    for (const auto& n : resp.nodes) {
        std::string p(trim_slashes(n.path));
        // Duplicates are judged after trimming, so "/a" and "a/" are one node. Skipping them
        // before the id is taken keeps ids equal to positions in the list.
        if (!seen.insert(p).second) continue;
        const auto id = static_cast<std::uint16_t>(nodes.size());
        nodes.push_back({p, id, static_cast<std::uint8_t>(id), {}});
    }
    for (std::size_t i = 0; i < resp.resources.size(); ++i) {
        const auto& e = resp.resources[i];
        const std::string_view path = trim_slashes(e.path);
        std::size_t owner = 0, best = 0;
        for (std::size_t k = 1; k < nodes.size(); ++k) {
            const std::string& np = nodes[k].path;
            // A prefix counts only at a segment border: node "motor" owns "motor/speed" but not
            // "motor2/speed", because the character after the prefix must be a slash.
            const bool match = path == np || (path.size() > np.size() && path.starts_with(np) && path[np.size()] == '/');
            // The deepest node wins. With nodes "a" and "a/b", the path "a/b/c" first matches with
            // best 1, then with best 3.
            if (match && (owner == 0 || np.size() > best)) owner = k, best = np.size();
        }
        // For "a/b/c" owned by "a/b", best is 3 and substr(4) leaves "c". A path equal to its node
        // needs the case of its own, since substr(best + 1) would then start past the end and
        // throw. Root resources keep their whole trimmed path.
        std::string rel(owner == 0 ? path : path.size() == best ? std::string_view{} : path.substr(best + 1));
        if (rel.size() > kMaxResourcePathLen) {
            std::fprintf(stderr, "[kova_core] ResourceInfo::new: path '%s' (len=%zu) exceeds 32 chars, storing empty\n",
                         rel.c_str(), rel.size());
            // Only the path is dropped; the resource keeps its id, access and schema, so the
            // numbering of the others does not shift.
            rel.clear();
        }
        // A resource with get and sub gives 1 | 4 = 5.
        const std::uint8_t access = (e.can_get ? 1 : 0) | (e.can_set ? 2 : 0) | (e.can_sub ? 4 : 0) |
                                    (e.can_pub ? 8 : 0) | (e.can_exec ? 16 : 0);
        // Ids count from 1 in the order of the JSON list, across all nodes, so reordering that
        // list changes them.
        nodes[owner].resources.push_back({static_cast<std::uint16_t>(i + 1), std::move(rel), access, e.schema_id, e.internal});
    }

    // Holds a view into a node's resource vector, so nodes must stay unchanged until the pages
    // below are encoded.
    struct Record {
        std::uint8_t type;
        std::span<const PageResource> resources;
    };
    std::vector<Record> records;
    for (const auto& n : nodes) {
        std::span<const PageResource> all(n.resources);
        // A record carries at most 64 resources. A node with 150 becomes three records of 64, 64
        // and 22 with the same type number, while a node without resources yields none.
        for (std::size_t at = 0; at < all.size(); at += 64) records.push_back({n.type, all.subspan(at, std::min<std::size_t>(64, all.size() - at))});
    }
    // Keeps page 0 available for a device without resources; otherwise a query for the first page
    // would get an error reply.
    if (records.empty()) records.push_back({0, {}});
    for (std::size_t i = 0; i < records.size(); ++i) {
        // One record goes on each page, so the page count written below equals the number of
        // records. Count and index take one byte each, and the order of these writes is the wire
        // format.
        ByteVec p;
        core::varint::append(p, 0);
        p.push_back(static_cast<std::uint8_t>(records.size()));
        p.push_back(static_cast<std::uint8_t>(i));
        core::varint::append(p, 1);
        p.push_back(records[i].type);
        core::varint::append(p, records[i].resources.size());
        for (const auto& r : records[i].resources) {
            core::varint::append(p, r.id);
            put_text(p, r.path);
            p.push_back(r.access);
            core::varint::append(p, r.schema);
            core::varint::append(p, 2);
            p.push_back(r.internal ? 1 : 0);
        }
        // An oversized page is still appended, though empty, so a page's position keeps matching
        // the index that a query asks for.
        a.node_type_pages.push_back(fit(std::move(p)));
    }

    // Rounds up: with 10 nodes per page, 21 nodes give (21 + 9) / 10 = 3 pages. The root entry
    // means there is at least one page.
    const std::size_t pages = (nodes.size() + kBridgeNodesPerPage - 1) / kBridgeNodesPerPage;
    for (std::size_t i = 0; i < pages; ++i) {
        ByteVec p;
        core::varint::append(p, 0);
        p.push_back(static_cast<std::uint8_t>(pages));
        p.push_back(static_cast<std::uint8_t>(i));
        // The last page may be shorter, so its end is capped at the node count.
        const std::size_t from = i * kBridgeNodesPerPage, to = std::min(nodes.size(), from + kBridgeNodesPerPage);
        core::varint::append(p, to - from);
        for (std::size_t k = from; k < to; ++k) {
            core::varint::append(p, nodes[k].id);
            p.push_back(nodes[k].type);
            // A node whose path is too long is listed with an empty path; its id and type still go
            // out, which keeps the announced count right.
            put_text(p, nodes[k].path.size() > kMaxNodePathLen ? std::string_view{} : std::string_view(nodes[k].path));
        }
        a.node_pages.push_back(fit(std::move(p)));
    }
}

// Unsigned decimal with an optional '+'; anything else (or an overflow) reads as 0.
std::size_t parse_index(std::optional<std::string_view> v) {
    if (!v) return 0;
    std::string_view s = *v;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return 0;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        // Tests before multiplying, because the product itself could wrap. With n at
        // 1844674407370955161, a next digit 5 still fits and gives UINT64_MAX, while a 6 lowers
        // the limit to 1844674407370955160 and the result is 0.
        if (n > (UINT64_MAX - (c - '0')) / 10) return 0;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // Matters only where size_t is narrower than 64 bits.
    return n > SIZE_MAX ? 0 : static_cast<std::size_t>(n);
}

// ---- worker tasks --------------------------------------------------------------------------

rt::Task<std::expected<void, BridgeError>> bridge_capability_query(zenoh::Session session, std::string key,
                                                                  ByteVec full) {
    // The answers are built once, when the task starts, and serve all later queries, so a change
    // in the device's resources shows only after a new bridge start.
    const BridgeCapabilityAnswers answers = build_capability_answers(std::move(full));
    auto queries = queue<zenoh::Query>();
    auto& rx = queries.rx;
    // The callback just queues the query; decoding the parameters and replying happen in the loop
    // below, one query at a time.
    auto q = session.declare_queryable(key, [tx = queries.tx](zenoh::Query query) { (void)tx.try_send(std::move(query)); });
    queries.tx = queue<zenoh::Query>().tx;  // only the queryable keeps the channel open
    if (!q) co_return std::unexpected(BridgeError{BridgeError::Kind::Zenoh, q.error()});
    // recv yields nothing once the callback holding the last sender is gone, which ends the task
    // without an error.
    while (auto query = co_await rx.recv()) {
        // A page that was emptied for its size is still sent as a normal reply; only nullopt leads
        // to the error reply.
        if (auto reply = capability_answer_for(answers, query->parameters())) {
            (void)query->reply(key, *reply);
        } else {
            (void)query->reply_err(zenoh::as_bytes(kUnsupportedCapabilityQuery));
        }
    }
    co_return std::expected<void, BridgeError>{};
}

// bridge_start does not wait for the spawned tasks, so a failure in here can only be logged.
rt::Task<void> capability_task(zenoh::Session session, std::string key, ByteVec full) {
    auto r = co_await bridge_capability_query(std::move(session), std::move(key), std::move(full));
    if (!r) log(LogLevel::Error, kBridgeLog, "Capability queryable error: {}", r.error().to_string());
}

// Serves one resource key. A query is answered before the next is taken, so a slow device read
// delays the later queries for the same resource, which wait in the queue.
rt::Task<std::expected<void, BridgeError>> bridge_handle_query(std::string path, std::string key,
                                                              std::shared_ptr<DeviceHandle> device,
                                                              zenoh::Session session, bool readable) {
    auto queries = queue<zenoh::Query>();
    auto& rx = queries.rx;
    auto q = session.declare_queryable(key, [tx = queries.tx](zenoh::Query query) { (void)tx.try_send(std::move(query)); });
    queries.tx = queue<zenoh::Query>().tx;  // only the queryable keeps the channel open
    if (!q) co_return std::unexpected(BridgeError{BridgeError::Kind::Zenoh, q.error()});
    log(LogLevel::Debug, kBridgeLog, "Bridge queryable: {} \xE2\x86\x92 {}", path, key);
    while (auto query = co_await rx.recv()) {
        // The payload test comes first, so a query carrying data gets the direct-only reply
        // whether or not the resource can be read.
        if (query->payload()) {
            (void)query->reply_err(zenoh::as_bytes(kDirectOnlyReply));
        } else if (readable) {
            // The lambda owns copies of the handle and the path. If shutdown aborts this task
            // during the read, the detached thread still has what it uses.
            auto read = off_runtime([device, path] { return device_get_raw(*device, path); });
            auto bytes = co_await std::move(read);
            if (bytes) {
                (void)query->reply(key, *bytes);
            } else {
                (void)query->reply_err(zenoh::as_bytes("device_error:" + bytes.error().debug()));
            }
        } else {
            (void)query->reply_err(zenoh::as_bytes(kWriteOnlyReply));
        }
    }
    co_return std::expected<void, BridgeError>{};
}

// path is copied into the inner call, not moved, because the error line needs it afterwards.
rt::Task<void> query_task(std::string path, std::string key, std::shared_ptr<DeviceHandle> device,
                          zenoh::Session session, bool readable) {
    auto r = co_await bridge_handle_query(path, std::move(key), std::move(device), std::move(session), readable);
    if (!r) log(LogLevel::Error, kBridgeLog, "Bridge queryable resource {} error: {}", path, r.error().to_string());
}

// Where a subscribe attempt starts; it picks the log lines and what a failure leads to.
enum class Place { SetUp, Idle, Retry };

// Forwards one resource, holding a device subscription only while the publisher has matching Zenoh
// subscribers. Returning without an error means the device side disconnected or the match events
// ended; failed subscribe calls do not end the task but lead to a retry or to idling.
rt::Task<std::expected<void, BridgeError>> bridge_subscribe_resource(std::shared_ptr<DeviceHandle> device,
                                                                    zenoh::Session session, std::string path,
                                                                    std::string key,
                                                                    std::shared_ptr<rt::Semaphore> permits) {
    auto pub = session.declare_publisher(key, /*express=*/true);
    if (!pub) co_return std::unexpected(BridgeError{BridgeError::Kind::Zenoh, pub.error()});
    auto matches = queue<bool>();
    auto& mrx = matches.rx;
    // The listener has to stay in this frame, since its callback feeds the loop with true when
    // subscribers appear and false when none are left.
    auto listener = pub->matching_listener([tx = matches.tx](bool m) { (void)tx.try_send(m); });
    matches.tx = queue<bool>().tx;
    if (!listener) co_return std::unexpected(BridgeError{BridgeError::Kind::Zenoh, listener.error()});
    log(LogLevel::Debug, kBridgeLog, "Bridge SUB (gated): {} \xE2\x86\x92 {} \xE2\x80\x94 waiting for subscribers", path, key);

    // These two hold the state of the loop: stream set means forwarding, delay set means waiting
    // to retry, neither means idle. They are never both set: a success clears delay, and attempts
    // are made only while stream is empty.
    std::optional<RawStream> stream;
    std::optional<std::chrono::milliseconds> delay;
    const std::chrono::milliseconds first{g_retry_first_ms.load()}, cap{g_retry_cap_ms.load()};

    // One subscribe attempt under the bridge's permit; nullopt ends the task with that error.
    auto attempt = [&](Place place) -> rt::Task<std::optional<BridgeError>> {
        // The permit is shared by the bridge's forwarding tasks and held until this attempt
        // returns, so their subscribe calls reach the device one after another.
        auto permit = co_await permits->acquire(1);
        if (!permit) co_return BridgeError{BridgeError::Kind::Device, "subscribe semaphore closed"};
        // Waiting for the permit can take long, so the earlier match may be outdated. A status
        // that cannot be read counts as no subscribers; the task then idles until the listener
        // reports a new match.
        auto m = pub->matching_status();
        if (!m || !*m) {
            const char* end = place == Place::SetUp ? "skipping" : place == Place::Idle ? "staying idle" : "cancelling retry";
            log(LogLevel::Debug, kBridgeLog, "Zenoh subscribers left during permit wait for {}, {}", path, end);
            if (place == Place::Retry) delay.reset();
            co_return std::nullopt;
        }
        // The stream travels boxed: the hand-over between threads assigns it.
        auto call = off_runtime([device, path]() -> std::expected<std::unique_ptr<RawStream>, ClientError> {
            auto r = client_subscribe_raw(*device, path);
            if (!r) return std::unexpected(r.error());
            return std::make_unique<RawStream>(std::move(*r));
        });
        auto s = co_await std::move(call);
        if (s) {
            const char* what = place == Place::SetUp ? "Zenoh subscriber already present for "
                               : place == Place::Idle ? "Zenoh subscriber matched for "
                                                      : "Retry succeeded for ";
            log(LogLevel::Info, kBridgeLog, "{}{}, starting device subscription", what, path);
            // Three layers come off here: the expected, the box, and then the stream itself is
            // moved into the loop's state.
            stream.emplace(std::move(**s));
            delay.reset();
        } else if (client_error_is_transient(s.error())) {
            if (place == Place::Retry) {
                // With the default timing the waits run 100, 200, 400, 800, 1600, 3200 and then
                // 5000 ms, as 6400 is capped. delay is set here because only the retry branch of
                // the loop passes Place::Retry.
                delay = std::min(*delay * 2, cap);
                log(LogLevel::Warn, kBridgeLog, "Retry subscribe_raw failed for {}: {}, next retry in {}", path,
                    s.error().debug(), duration_debug(*delay));
            } else {
                log(LogLevel::Warn, kBridgeLog, "Failed to subscribe device resource {}: {}, will retry", path, s.error().debug());
                delay = first;
            }
        } else {
            if (place == Place::Retry) {
                log(LogLevel::Error, kBridgeLog, "Non-transient subscribe_raw error for {}: {}, giving up", path, s.error().debug());
            } else {
                log(LogLevel::Error, kBridgeLog, "Non-transient subscribe error for {}: {}, not retrying", path, s.error().debug());
            }
            // Clearing the delay puts the task back to idle rather than ending it, so the next
            // match event tries the device again.
            delay.reset();
        }
        // Subscribe failures also end up here, since they are already recorded in delay. Only a
        // closed semaphore gives the caller an error.
        co_return std::nullopt;
    };

    // Read after the listener is in place, so a subscriber arriving in between is not lost. At
    // worst its event comes in as well, and a true is ignored once a stream runs.
    auto now = pub->matching_status();
    if (!now) co_return std::unexpected(BridgeError{BridgeError::Kind::Zenoh, now.error()});
    if (*now) {
        if (auto e = co_await attempt(Place::SetUp)) co_return std::unexpected(*e);
    }

    for (;;) {
        if (stream) {
            // Match events are awaited along with the data, so the subscription can be paused even
            // while the device sends nothing.
            auto r = co_await rt::select(stream_recv_poll(*stream), mrx.recv());
            if (r.index() == 0) {
                auto& item = std::get<0>(r);
                if (item) {
                    if (auto p = pub->put(**item); !p) log(LogLevel::Warn, kBridgeLog, "Zenoh publish error for {}: {}", path, p.error());
                } else if (item.error().kind() == ClientError::Kind::Disconnected) {
                    log(LogLevel::Debug, kBridgeLog, "Device subscription closed for {}", path);
                    co_return std::expected<void, BridgeError>{};
                }
            } else {
                auto& m = std::get<1>(r);
                if (!m) co_return std::expected<void, BridgeError>{};
                // Events queued during an attempt are worked off in order: a false followed by a
                // true drops the stream and then subscribes again from the idle branch.
                if (!*m) {
                    log(LogLevel::Info, kBridgeLog, "No Zenoh subscribers for {}, pausing device subscription", path);
                    stream.reset();
                }
            }
        } else if (delay) {
            // Each pass starts a new sleep, so a true arriving during the wait changes nothing but
            // makes the full delay begin again.
            auto r = co_await rt::select(rt::sleep(*delay), mrx.recv());
            if (r.index() == 0) {
                if (auto e = co_await attempt(Place::Retry)) co_return std::unexpected(*e);
            } else {
                auto& m = std::get<1>(r);
                if (!m) co_return std::expected<void, BridgeError>{};
                if (!*m) {
                    log(LogLevel::Info, kBridgeLog, "No Zenoh subscribers for {}, cancelling retry", path);
                    delay.reset();
                }
            }
        } else {
            auto m = co_await mrx.recv();
            if (!m) co_return std::expected<void, BridgeError>{};
            // A false needs no action here, as there is neither a stream nor a retry to cancel.
            if (*m) {
                if (auto e = co_await attempt(Place::Idle)) co_return std::unexpected(*e);
            }
        }
    }
}

// The path comes in twice because the first copy is moved into the inner coroutine, while
// error_path stays behind for the log line.
rt::Task<void> forwarding_task(std::shared_ptr<DeviceHandle> device, zenoh::Session session, std::string path,
                               std::string key, std::string error_path, std::shared_ptr<rt::Semaphore> permits) {
    auto r = co_await bridge_subscribe_resource(std::move(device), std::move(session), std::move(path), std::move(key),
                                                std::move(permits));
    if (!r) log(LogLevel::Error, kBridgeLog, "Bridge SUB resource {} error: {}", error_path, r.error().to_string());
}

// ---- the bridge ----------------------------------------------------------------------------

// The key segments this process's bridges hold, with the serial number holding each: serial
// numbers differing only by '.' and '_' share one segment, and two devices answering under one
// key would read as one device to every peer.
class KeyClaim {
public:
    // try_emplace leaves an existing entry alone, so the stored serial shows who came first. If
    // "A.1" holds the key "A_1", a device "A_1" is refused, while a second claim by "A.1" raises
    // the count to 2.
    static std::expected<KeyClaim, std::string> take(const std::string& key, const std::string& sn) {
        std::lock_guard l(mu());
        auto [it, fresh] = held().try_emplace(key, sn, 0);
        if (!fresh && it->second.first != sn) {
            return std::unexpected(format("Serial number '{}' has the Zenoh key 'kova/{}' of device '{}' bridged here already",
                                          sn, key, it->second.first));
        }
        ++it->second.second;  // the same device again: a replacing bridge starts before the old one stops
        return KeyClaim(key);
    }
    // Only a snapshot: the key can be taken or released right after the lock is dropped, so the
    // decision that counts is the one in take.
    static bool held_here(const std::string& key) {
        std::lock_guard l(mu());
        return held().contains(key);
    }
    // The exchange leaves the source empty. A plain move of the optional would leave it engaged,
    // and its destructor would then release a claim it no longer owns.
    KeyClaim(KeyClaim&& o) noexcept : key_(std::exchange(o.key_, std::nullopt)) {}
    KeyClaim& operator=(KeyClaim&&) = delete;
    // The entry goes away with the last claim, after which a device with another serial can take
    // the key.
    ~KeyClaim() {
        if (!key_) return;
        std::lock_guard l(mu());
        auto it = held().find(*key_);
        if (it != held().end() && --it->second.second == 0) held().erase(it);
    }

private:
    explicit KeyClaim(std::string key) : key_(std::move(key)) {}
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    // Maps a key to the holder's serial and the number of claims; use it only with mu() locked.
    static std::unordered_map<std::string, std::pair<std::string, int>>& held() {
        static std::unordered_map<std::string, std::pair<std::string, int>> h;
        return h;
    }
    std::optional<std::string> key_;
};

// Owns what a running bridge holds. claim has no assignment, so a bridge can be moved only by
// construction, and bridge_shutdown leaves claim to the destructor, which keeps the key taken
// until the rest is torn down.
struct DeviceBridge {
    std::string key;
    KeyClaim claim;
    std::vector<rt::JoinHandle<void>> tasks;
    zenoh::LivelinessToken token;
    std::shared_ptr<DeviceHandle> device;
    zenoh::Session session;
    zenoh::LivelinessToken bridge_token;
};

// An early return undoes the claim and tokens through their destructors. The claim is taken before
// anything is declared, so a device whose key is in use here announces nothing.
std::expected<DeviceBridge, BridgeError> bridge_start(zenoh::Session session, std::shared_ptr<DeviceHandle> device) {
    const std::string json = bridge_capability_json(*device);
    const std::string bkey = dots_to_underscores(device->sn);
    // Declared under a wildcard, its keys would answer for every other device.
    if (!sn_key_safe(bkey)) return std::unexpected(BridgeError{BridgeError::Kind::Zenoh, sn_not_key_safe_text(device->sn)});
    auto claim = KeyClaim::take(bkey, device->sn);
    if (!claim) return std::unexpected(BridgeError{BridgeError::Kind::Zenoh, claim.error()});
    log(LogLevel::Info, kBridgeLog, "Starting Bridge for device {} (key: {})", device->sn, bkey);
    auto token = session.declare_liveliness_token(alive_key(bkey));
    if (!token) return std::unexpected(BridgeError{BridgeError::Kind::Zenoh, token.error()});
    if (auto p = session.put(status_key(bkey), zenoh::as_bytes("online")); !p) {
        return std::unexpected(BridgeError{BridgeError::Kind::Zenoh, p.error()});
    }
    // Must run on a thread of the runtime, because the current handle is dereferenced directly.
    const rt::Handle rt = *rt::Handle::current();
    auto held = session.declare_liveliness_token(bridge_key(bkey));
    if (!held) return std::unexpected(BridgeError{BridgeError::Kind::Zenoh, held.error()});
    // Nothing below returns an error, so no failure path has to stop tasks that were already
    // spawned.
    DeviceBridge b{bkey, std::move(*claim), {}, std::move(*token), device, session, std::move(*held)};
    b.tasks.push_back(rt.spawn(capability_task(session, capability_key(bkey), to_bytes(json))));
    auto permits = std::make_shared<rt::Semaphore>(1);
    const auto table = device_resources(*device);
    for (const auto& r : table) {
        std::string rkey = resource_key(bkey, r.path);
        // A resource with both get and sub gets two tasks on one key, a publisher and a queryable;
        // one with only the pub bit gets none.
        if (r.access & kAccessSub) b.tasks.push_back(rt.spawn(forwarding_task(device, session, r.path, rkey, r.path, permits)));
        // Resources that can only be set or executed get a queryable too, with readable false, so
        // a reader receives an explicit error reply.
        if (r.access & (kAccessGet | kAccessSet | kAccessExec)) {
            b.tasks.push_back(rt.spawn(query_task(r.path, rkey, device, session, r.can_get())));
        }
    }
    log(LogLevel::Info, kBridgeLog, "Bridge started: {} resources exposed ({} tasks)", table.size(), b.tasks.size());
    return b;
}

// The serial number of another device whose bridge (on any host) already answers under the key.
// The claim above only sees this process's bridges; peers would get answers from both devices.
rt::Task<std::optional<std::string>> key_bridged_elsewhere(zenoh::Session session, std::string key, std::string sn) {
    zenoh::GetOptions o;
    o.parameters = "kind=summary";
    o.consolidation = zenoh::Consolidation::None;  // every bridge's answer, not the latest one
    auto replies = co_await zenoh_get_all(std::move(session), capability_key(key), std::move(o));
    // A failed query counts as no conflict, so the bridge starts anyway.
    if (!replies) co_return std::nullopt;
    for (const auto& r : *replies) {
        if (!r.ok) continue;
        auto page = decode_capability_response(r.payload);
        // Replies that do not decode or carry no serial are passed over, as is this device's own
        // serial, which may come from another bridge for the same device.
        if (page && !page->serial_number.empty() && page->serial_number != sn) co_return page->serial_number;
    }
    co_return std::nullopt;
}

// "offline" goes out first, while the session is still held; its result is ignored so that a
// failed put cannot stop the teardown.
rt::Task<void> bridge_shutdown(DeviceBridge b) {
    log(LogLevel::Info, kBridgeLog, "Stopping Bridge for device {}", b.key);
    (void)b.session.put(status_key(b.key), zenoh::as_bytes("offline"));
    // All tasks are aborted before the first join, so they wind down together instead of one by
    // one.
    for (auto& t : b.tasks) t.abort();
    // Their queryables and publishers go before the alive token does.
    for (auto& t : b.tasks) (void)co_await t.join();
    b.tasks.clear();
    b.device.reset();
    b.session = {};
    b.bridge_token = {};
    b.token = {};
}

}  // namespace

// The cap applies from the second wait on; the first wait is used as given, even if it is larger.
void set_bridge_retry_timing(BridgeRetryTiming t) noexcept {
    g_retry_first_ms = t.first.count();
    g_retry_cap_ms = t.cap.count();
}

// The resource order written here decides the ids that build_paged hands out. Without device info,
// the device id and firmware version keep their defaults.
std::string bridge_capability_json(const DeviceHandle& device) {
    ZenohCapabilityResponse r;
    if (device.device_info) {
        r.device_id = device.device_info->discover_code;
        r.firmware_version = device.device_info->firmware_version;
    }
    r.serial_number = device.sn;
    for (const auto& res : device_resources(device)) {
        r.resources.push_back({res.path, res.schema_id, res.can_get(), res.can_set(), res.can_sub(), res.can_pub(),
                               res.can_exec(), res.internal, "postcard", std::nullopt});
    }
    {
        // The nodes are pointers, so their paths are copied while the table is locked; the block
        // ends the lock before the encoding.
        auto g = device.lock_resource_table();
        for (const auto* n : capability_nodes(g.table)) r.nodes.push_back({n->path});
    }
    return encode_capability_response(r);
}

BridgeCapabilityAnswers build_capability_answers(ByteVec full) {
    BridgeCapabilityAnswers a;
    a.full = std::move(full);
    auto parsed = decode_capability_response(a.full);
    // If the JSON does not parse, summary stays unset, and capability_answer_for then returns the
    // full bytes whatever the query asks.
    if (!parsed) return a;
    // Has to come before the record is moved and its lists cleared, since the pages are built from
    // those lists.
    build_paged(a, *parsed);
    ZenohCapabilityResponse s = std::move(*parsed);
    // The encoder leaves out empty lists, so the summary has neither a resources nor a nodes key.
    s.resources.clear();
    s.nodes.clear();
    s.flag = 2;
    a.summary = to_bytes(encode_capability_response(s));
    return a;
}

// No parameters give the full answer; parameters without a known kind give nullopt, which the
// caller turns into an error reply.
std::optional<ByteVec> capability_answer_for(const BridgeCapabilityAnswers& a, std::string_view params) {
    if (params.empty() || !a.summary) return a.full;
    const auto kind = query_param(params, "kind");
    if (!kind) return std::nullopt;
    if (*kind == "summary") return *a.summary;
    // Without an index this is page 0. "kind=nodes&index=1" on a device with a single node page is
    // out of range and gives nullopt.
    const std::size_t i = parse_index(query_param(params, "index"));
    if (*kind == "node_types") return i < a.node_type_pages.size() ? std::optional(a.node_type_pages[i]) : std::nullopt;
    if (*kind == "nodes") return i < a.node_pages.size() ? std::optional(a.node_pages[i]) : std::nullopt;
    return std::nullopt;
}

// Runs a bridge from start to stop. cell is held by reference and must outlive this coroutine; a
// failed start is logged and ends the task without waiting for stop.
rt::Task<void> device_bridge_start_on(ZenohSessionCell& cell, std::string name, std::shared_ptr<DeviceHandle> device,
                                      rt::oneshot::Receiver<rt::Unit> stop) {
    auto session = co_await cell.get_or_init();
    if (!session) {
        log(LogLevel::Error, kManagerLog, "Failed to get Zenoh session for bridge: {}", session.error().to_string());
        co_return;
    }
    // Taken before the handle is moved into bridge_start below.
    const std::string key = dots_to_underscores(device->sn);
    // A key this process holds is judged by its claim (bridge_start), whose own answer is seen here.
    if (sn_key_safe(key) && !KeyClaim::held_here(key)) {
        if (auto other = co_await key_bridged_elsewhere(*session, key, device->sn)) {
            log(LogLevel::Error, kManagerLog, "Failed to start DeviceBridge for '{}': {}", name,
                format("Serial number '{}' has the Zenoh key 'kova/{}' of device '{}' bridged by another host",
                       device->sn, key, *other));
            co_return;
        }
    }
    auto bridge = bridge_start(*session, std::move(device));
    if (!bridge) {
        log(LogLevel::Error, kManagerLog, "Failed to start DeviceBridge for '{}': {}", name, bridge.error().to_string());
        co_return;
    }
    // From here the bridge runs until the stop channel delivers or closes. The result is not
    // looked at, so dropping the sender stops the bridge as well.
    log(LogLevel::Info, kManagerLog, "Auto-started DeviceBridge for '{}'", name);
    (void)co_await stop.recv();
    co_await bridge_shutdown(std::move(*bridge));
    log(LogLevel::Info, kManagerLog, "DeviceBridge for '{}' stopped gracefully", name);
}

rt::Task<void> device_bridge_start(std::string name, std::shared_ptr<DeviceHandle> device,
                                   rt::oneshot::Receiver<rt::Unit> stop) {
    co_await device_bridge_start_on(zenoh_process_session_cell(), std::move(name), std::move(device), std::move(stop));
}

}  // namespace kova::client
