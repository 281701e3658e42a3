/*
 * Carries reads, writes, subscriptions, raw publishing and clock synchronisation for one device
 * over a Zenoh session. Reads, writes and both steps of a time sync are queries that go through
 * zenoh_first_reply, which turns the different ways a query can fail into one error type. Samples
 * take another way: Zenoh's callback copies them into a queue, and a forwarder task on the
 * backend's runtime hands them to a broadcast channel shared by the receivers of a path. The
 * subscription table and the offset cell are shared with running tasks, and the connected flag
 * with publishers, so the destructor disconnects before it shuts the runtime down.
 */
#include "kova/client/zenoh/backend.hpp"

#include <cstring>
#include <limits>

#include "kova/client/log.hpp"
#include "kova/client/zenoh/bridge.hpp"
#include "kova/client/zenoh/keys.hpp"
#include "kova/client/zenoh/query.hpp"
#include "kova/rt/threads.hpp"

namespace kova::client {

namespace {

std::unexpected<ZenohProxyError> query_error(std::string text) {
    return std::unexpected(ZenohProxyError{ZenohProxyError::Kind::Query, std::move(text)});
}

// Shifts the bytes in from the last to the first, so the result does not depend on the host's byte
// order: 01 02 followed by six zeros gives 0x0201 = 513. The caller must guarantee eight readable
// bytes at `p`.
std::int64_t read_le_i64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return static_cast<std::int64_t>(v);
}

// Inverse of read_le_i64. The shifts work on the unsigned form, so a negative value keeps its
// two's complement bytes: -1 becomes eight 0xFF bytes.
zenoh::Bytes le_i64(std::int64_t v) {
    zenoh::Bytes b(8);
    auto u = static_cast<std::uint64_t>(v);
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(u >> (8 * i));
    return b;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // The sign of `b` tells the direction of the overflow: subtracting a negative number can only
    // pass the upper end, subtracting a positive one only the lower. The largest value minus -1
    // therefore stays the largest value.
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

// Forwards a path's samples to its broadcast channel until the subscriber's queue ends or no
// receiver is left, then takes the path out of the table.
rt::Task<void> zenoh_sample_forwarder(zenoh::Subscriber subscriber, rt::mpsc::Receiver<zenoh::Bytes> samples,
                                      rt::broadcast::Sender<EncodedSample> tx,
                                      std::shared_ptr<ZenohBackend::Subscriptions> subs, std::string path) {
    std::uint64_t count = 0;
    while (auto payload = co_await samples.recv()) {
        if (++count == 1) {
            log(LogLevel::Debug, kBackendLogTarget, "ZenohBackend: first sample received for '{}' ({} bytes)", path,
                payload->size());
        }
        // The payload is moved into a shared immutable buffer, so the receivers of the path share
        // one copy of the bytes.
        if (!tx.send(std::make_shared<const std::vector<std::uint8_t>>(std::move(*payload)))) break;
    }
    // Lives outside the locked block, so the entry's sender and task handle are destroyed after
    // the table lock is released. The entry may already be missing, as disconnect() empties the
    // table itself.
    std::optional<ZenohBackend::Subscription> gone;
    {
        std::unique_lock l(subs->lock);
        if (auto it = subs->table.find(path); it != subs->table.end()) {
            gone.emplace(std::move(it->second));
            subs->table.erase(it);
        }
    }
    // Our own handle: aborting a finishing task is harmless; the subscriber goes with this frame.
    if (gone) gone->forwarder.abort();
}

}  // namespace

// Half the difference between the device's and the host's time stamps, which cancels the travel
// time if both directions take equally long. With t1=1000, t2=1600, t3=1700, t4=1300 the sums are
// 3300 and 2300, so the device is 500 ahead. The sums are unsigned because adding two large signed
// values could overflow, which is undefined; wrapped sums still give the right difference.
std::int64_t time_sync_offset(std::int64_t t1, std::int64_t t2, std::int64_t t3, std::int64_t t4) noexcept {
    const auto sum_dev = static_cast<std::uint64_t>(t2) + static_cast<std::uint64_t>(t3);
    const auto sum_host = static_cast<std::uint64_t>(t1) + static_cast<std::uint64_t>(t4);
    // The cast to signed comes before the division, otherwise a device behind the host would give
    // a huge positive number instead of a negative one.
    return static_cast<std::int64_t>(sum_dev - sum_host) / 2;
}

std::string ZenohProxyError::to_string() const {
    switch (kind) {
        case Kind::Query: return "Zenoh query error: " + text;
        case Kind::NoReply: return "No reply from Zenoh queryable";
        case Kind::Put: return "Zenoh put error: " + text;
        case Kind::Subscribe: return "Zenoh subscribe error: " + text;
    }
    return text;
}

// Copies valid UTF-8 through and puts a replacement mark in place of each byte that does not
// belong to a valid sequence, so device bytes can go into error texts. Empty input gives an empty
// string.
std::string zenoh_payload_text(std::span<const std::uint8_t> p) {
    std::string out;
    out.reserve(p.size());
    std::size_t i = 0;
    while (i < p.size()) {
        const std::uint8_t c = p[i];
        // Sequence length from the lead byte; 0 marks a byte that cannot start a sequence, such as
        // a stray continuation byte 0x80 to 0xBF.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // The length check comes first and guards the reads of p[i + k] below against a sequence
        // cut off at the end of the payload.
        bool ok = n != 0 && i + n <= p.size();
        for (std::size_t k = 1; ok && k < n; ++k) ok = (p[i + k] & 0xC0) == 0x80;
        if (ok && n > 1) {
            // The mask leaves the lead byte's data bits: 0x1F for two bytes, 0x0F for three, 0x07
            // for four.
            std::uint32_t cp = c & (0x7F >> n);
            for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (p[i + k] & 0x3F);
            // Well-formed bits are not enough: this refuses values written longer than needed,
            // surrogates and values above 0x10FFFF. C0 80 decodes to 0, below the two-byte minimum
            // of 0x80, and so ends as two replacement marks.
            ok = (n == 2 && cp >= 0x80) || (n == 3 && cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ||
                 (n == 4 && cp >= 0x10000 && cp <= 0x10FFFF);
        }
        if (ok) {
            out.append(reinterpret_cast<const char*>(p.data() + i), n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            // Skips one byte, not the announced length, so a good character after a broken lead
            // survives: E2 41 gives a mark and then "A".
            ++i;
        }
    }
    return out;
}

// Three outcomes become errors: the get itself fails, it ends without a reply (NoReply), or the
// reply is an error, whose payload is then read as text and put behind `error_prefix`. An empty
// payload in a good reply is a success.
rt::Task<std::expected<zenoh::Bytes, ZenohProxyError>> zenoh_first_reply(zenoh::Session s, std::string key,
                                                                          std::optional<zenoh::Bytes> payload,
                                                                          std::string error_prefix) {
    zenoh::GetOptions o;
    o.payload = std::move(payload);
    auto first = co_await zenoh_get_first(std::move(s), std::move(key), std::move(o));
    if (!first) co_return query_error(first.error());
    if (!*first) co_return std::unexpected(ZenohProxyError{ZenohProxyError::Kind::NoReply, {}});
    if (!(*first)->ok) co_return query_error(error_prefix + zenoh_payload_text((*first)->payload));
    co_return std::move((*first)->payload);
}

rt::Task<std::expected<std::vector<std::uint8_t>, ZenohProxyError>> zenoh_get_task(ZenohProxy proxy, std::string path) {
    // Arguments built before the co_await: gcc 12 mishandles temporaries inside one.
    std::string key = resource_key(proxy.sn, path);
    std::string prefix = "Reply error: ";
    auto get = zenoh_first_reply(proxy.session, std::move(key), std::nullopt, std::move(prefix));
    co_return co_await std::move(get);
}

// A write is a query that carries the value as its payload, so the device's answer decides whether
// it succeeded. The content of a good answer is ignored.
rt::Task<std::expected<void, ZenohProxyError>> zenoh_set_task(ZenohProxy proxy, std::string path,
                                                              std::vector<std::uint8_t> value) {
    std::string key = resource_key(proxy.sn, path);
    std::string prefix = "SET error: ";
    auto set = zenoh_first_reply(proxy.session, std::move(key), std::move(value), std::move(prefix));
    auto r = co_await std::move(set);
    if (!r) co_return std::unexpected(r.error());
    co_return std::expected<void, ZenohProxyError>{};
}

// -- time synchronisation ----------------------------------------------------------------------

rt::Task<std::expected<TimeSyncResult, ClientError>> zenoh_time_sync_exchange(ZenohProxy proxy, TimeOffsetCell offset) {
    using R = std::expected<TimeSyncResult, ClientError>;
    // Two round trips on the same key: the probe fetches the device's time stamps, the second
    // query sends the corrected offset. Failure at any step returns early and leaves the offset
    // cell untouched.
    const std::string key = time_sync_key(proxy.sn);
    const std::int64_t t1 = host_time_us();
    // The steady clock runs beside the host time so that a step of the host clock during the probe
    // can be noticed below.
    const auto started = std::chrono::steady_clock::now();
    static constexpr std::string_view kProbe = "probe";
    zenoh::Bytes probe_payload(kProbe.begin(), kProbe.end());
    auto probe_get = zenoh_first_reply(proxy.session, key, std::move(probe_payload), std::string("time probe error: "));
    auto probe = co_await std::move(probe_get);
    if (!probe) co_return R(std::unexpect, probe.error().to_client());
    // The reply holds t2 and t3 as two 8-byte little-endian numbers. Bytes after the first 16 are
    // ignored.
    if (probe->size() < 16) {
        co_return R(std::unexpect, ZenohProxyError{ZenohProxyError::Kind::Query,
                                                   "time probe: short reply (" + std::to_string(probe->size()) +
                                                       " bytes, expected 16)"}
                                       .to_client());
    }
    const std::int64_t t2 = read_le_i64(probe->data());
    const std::int64_t t3 = read_le_i64(probe->data() + 8);
    const std::int64_t t4 = host_time_us();
    const auto rtt = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
    const std::int64_t utc_delta = t4 - t1;
    // Both values measure the same round trip, so a gap over 50 ms means the host clock was moved
    // meanwhile and t1 and t4 cannot be compared. With rtt=2000 and utc_delta=3602000 the gap is
    // 3.6 s and the exchange is refused; a gap of exactly 50 ms passes.
    if (utc_delta - rtt > 50'000 || rtt - utc_delta > 50'000) co_return R(std::unexpect, ClientError::clock_jump(utc_delta, rtt));
    // The measured deviation is taken off the offset already in force instead of replacing it:
    // from 0, a deviation of 500 gives -500, and a later one of 20 gives -520.
    const std::int64_t next = saturating_sub(offset->load(), time_sync_offset(t1, t2, t3, t4));

    auto apply_get = zenoh_first_reply(proxy.session, key, le_i64(next), std::string("time apply error: "));
    auto apply = co_await std::move(apply_get);
    if (!apply) co_return R(std::unexpect, apply.error().to_client());
    if (std::string_view(reinterpret_cast<const char*>(apply->data()), apply->size()) != "ok") {
        co_return R(std::unexpect,
                    ZenohProxyError{ZenohProxyError::Kind::Query, "time apply rejected: " + zenoh_payload_text(*apply)}
                        .to_client());
    }
    // Stored only after the device answered "ok", so the next exchange builds on an offset the
    // device has accepted.
    offset->store(next);
    co_return TimeSyncResult{next, rtt, t4};
}

// The first exchange decides whether the device supports time sync: if it fails, the task ends for
// good. Later failures are logged and tried again after `interval`; that loop has no exit of its
// own and runs until the task is aborted, as disconnect() does.
rt::Task<void> zenoh_time_sync(ZenohProxy proxy, TimeOffsetCell offset, rt::Duration interval) {
    auto first = co_await zenoh_time_sync_exchange(proxy, offset);
    if (!first) {
        log(LogLevel::Debug, kBackendLogTarget, "zenoh time-sync unavailable, auto-sync disabled: {}", first.error().to_string());
        co_return;
    }
    log(LogLevel::Debug, kBackendLogTarget, "zenoh time-sync (initial): offset={}us rtt={}us", first->offset_us,
        first->round_trip_us);
    for (;;) {
        co_await rt::sleep(interval);
        auto r = co_await zenoh_time_sync_exchange(proxy, offset);
        if (r) {
            log(LogLevel::Debug, kBackendLogTarget, "zenoh auto time-sync: offset={}us rtt={}us", r->offset_us, r->round_trip_us);
        } else {
            log(LogLevel::Warn, kBackendLogTarget, "zenoh auto time-sync failed (retry in 30s): {}", r.error().to_string());
        }
    }
}

// Fills the background slot of an attached backend, so the constructor can spawn a task in either
// case.
rt::Task<void> zenoh_noop_task() { co_return; }

// The put function holds its own session handle, finished key and flag, so it does not refer back
// to the backend. It reads the flag on each put; a null `connected` means no such check.
RawPublisher zenoh_raw_publisher(const ZenohProxy& proxy, std::string path, std::shared_ptr<const std::atomic<bool>> connected) {
    return RawPublisher::with_put(path, [s = proxy.session, key = resource_key(proxy.sn, path), connected = std::move(connected)](
                                            std::span<const std::uint8_t> data) -> std::expected<void, ClientError> {
        if (connected && !connected->load()) return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
        if (auto r = s.put(key, data); !r) return std::unexpected(ZenohProxyError{ZenohProxyError::Kind::Put, r.error()}.to_client());
        return {};
    });
}

std::string zenoh_no_subscriber_text(std::string_view key) { return "no subscriber of " + std::string(key) + " on the Zenoh network"; }

// Blocks the caller. A query that cannot start, a passed deadline and a query that ends empty all
// count as "no bridge".
bool zenoh_bridge_holds(const zenoh::Session& session, std::string_view sn, std::chrono::milliseconds bound) {
    auto rx = zenoh_start_liveliness_get(session, bridge_key(sn), bound);
    if (!rx) return false;
    // Any reply means a bridge's token; the query ends without one when none exists. Bounded:
    // the query's own time-out may be longer.
    auto first = rt::wait_for(rx->recv(), bound + std::chrono::milliseconds(500));
    // Two layers: the outer value says the wait finished in time, the inner one that a reply came
    // rather than the end of the channel.
    return first && first->has_value();
}

// Waits until a subscriber matches the key, since a put without one would go nowhere unnoticed.
// The match is tested before the deadline, so a `wait` of zero still gets one look.
std::expected<RawPublisher, ClientError> zenoh_open_raw_publisher(const ZenohBackend& backend, std::string path,
                                                                  std::chrono::milliseconds wait) {
    if (!backend.is_connected()) return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
    const ZenohProxy& proxy = backend.proxy();
    // A probe publisher on the key tells whether any subscriber will take the puts.
    auto probe = proxy.session.declare_publisher(resource_key(proxy.sn, path));
    if (!probe) return std::unexpected(ZenohProxyError{ZenohProxyError::Kind::Put, probe.error()}.to_client());
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // A failed status query is treated like "no match yet" and polled again until the
        // deadline.
        auto m = probe->matching_status();
        if (m && *m) break;
        if (!backend.is_connected()) return std::unexpected(ClientError::of(ClientError::Kind::Disconnected));
        if (std::chrono::steady_clock::now() >= until) {
            const std::string key = resource_key(proxy.sn, path);
            // The bridge lookup runs only after the wait has failed and picks the more helpful
            // error: the device is held by a bridge, or nobody listens on the key.
            return std::unexpected(ClientError::protocol(
                zenoh_bridge_holds(proxy.session, proxy.sn) ? std::string(kDirectOnlyReply) : zenoh_no_subscriber_text(key)));
        }
        rt::wait(rt::sleep(std::chrono::milliseconds(10)));  // interruptible
    }
    // The probe publisher goes away on return; the returned publisher puts through the session.
    return zenoh_raw_publisher(proxy, std::move(path), backend.connected_flag());
}

// -- backend -----------------------------------------------------------------------------------

ZenohBackend::ZenohBackend(rt::Runtime runtime, ZenohProxy proxy, TimeOffsetCell offset, rt::Task<void> background)
    : ZenohBackend(std::move(runtime), std::move(proxy), std::move(offset), std::move(background),
                   rt::mpsc::channel<NativeStreamCommand>(64)) {}

ZenohBackend::ZenohBackend(rt::Runtime runtime, ZenohProxy proxy, TimeOffsetCell offset, rt::Task<void> background,
                           std::pair<StreamCommandSender, rt::mpsc::Receiver<NativeStreamCommand>> cancel)
    : runtime_(std::move(runtime)), proxy_(std::move(proxy)), cancel_tx_(std::move(cancel.first)),
      time_offset_(std::move(offset)) {
    auto rx = std::move(cancel.second);
    // Receives and discards commands so that senders do not fill the bounded queue. The receiver
    // is a parameter, not a capture: the lambda object dies at the end of this statement, while
    // parameters live in the coroutine's frame.
    cancel_drain_ = runtime_->spawn([](rt::mpsc::Receiver<NativeStreamCommand> rx) -> rt::Task<void> {
        while (co_await rx.recv()) {
        }
    }(std::move(rx)));
    time_sync_task_ = runtime_->spawn(std::move(background));
}

// An attached backend gets no sync loop, so its offset stays 0 unless time_sync_blocking() is
// called. The cell is shared by the loop and the backend, which lets manual and automatic syncs
// continue from the same value.
std::shared_ptr<ZenohBackend> ZenohBackend::create(rt::Runtime runtime, ZenohProxy proxy, bool attached) {
    auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
    auto task = attached ? zenoh_noop_task() : zenoh_time_sync(proxy, offset);
    return std::make_shared<ZenohBackend>(std::move(runtime), std::move(proxy), std::move(offset), std::move(task));
}

ZenohBackend::~ZenohBackend() {
    // Tasks are aborted first, so the shutdown below does not have to wait for loops that would
    // not end by themselves.
    disconnect();
    cancel_drain_.abort();
    if (!runtime_) return;
    if (rt::Handle::current()) {
        // Inside a runtime: the shutdown may wait on our own workers; let it finish elsewhere.
        // Without a thread to end it, the runtime is left running (leaked) rather than ended
        // under the running task.
        auto* r = new rt::Runtime(std::move(*runtime_));
        if (!rt::start_detached([r] {
                r->shutdown();
                delete r;
            })) {
            // leaked on purpose: see above
        }
    } else {
        // On a thread outside any runtime the shutdown can run right here.
        runtime_->shutdown();
    }
    runtime_.reset();
}

// Counts subscribed paths, not receivers: several receivers of one path share an entry.
std::size_t ZenohBackend::subscription_count() const {
    std::shared_lock l(subscriptions_->lock);
    return subscriptions_->table.size();
}

std::expected<std::vector<std::uint8_t>, ClientError> ZenohBackend::get_raw(std::string_view path) const {
    // Path and proxy are passed by value into the coroutine's frame, because the lambda is a
    // temporary and a view would depend on the caller's buffer.
    return blocking_request([](ZenohProxy p, std::string path) -> rt::Task<std::expected<std::vector<std::uint8_t>, ClientError>> {
        auto r = co_await zenoh_get_task(std::move(p), std::move(path));
        if (!r) co_return std::unexpected(r.error().to_client());
        co_return std::move(*r);
    }(proxy_, std::string(path)));
}

std::expected<void, ClientError> ZenohBackend::set_raw(std::string_view path, std::span<const std::uint8_t> value) const {
    auto r = blocking_request(
        [](ZenohProxy p, std::string path, std::vector<std::uint8_t> v) -> rt::Task<std::expected<bool, ClientError>> {
            // The `true` is a mere placeholder for success and is dropped below; only the error
            // reaches the caller.
            auto r = co_await zenoh_set_task(std::move(p), std::move(path), std::move(v));
            if (!r) co_return std::unexpected(r.error().to_client());
            co_return true;
        }(proxy_, std::string(path), std::vector<std::uint8_t>(value.begin(), value.end())));
    if (!r) return std::unexpected(r.error());
    return {};
}

std::expected<TimeSyncResult, ClientError> ZenohBackend::time_sync_blocking() const {
    return blocking_request(zenoh_time_sync_exchange(proxy_, time_offset_));
}

std::expected<std::pair<std::uint16_t, SampleReceiver>, ClientError> ZenohBackend::subscribe_raw(std::string_view path) {
    {
        std::shared_lock l(subscriptions_->lock);
        // A path already in the table needs no second Zenoh subscriber; the caller joins its
        // broadcast channel and still gets an id of its own.
        if (auto it = subscriptions_->table.find(std::string(path)); it != subscriptions_->table.end()) {
            return std::pair{next_subscription_id_.fetch_add(1), it->second.sender.subscribe()};
        }
    }
    const std::string key = resource_key(proxy_.sn, path);
    log(LogLevel::Debug, kBackendLogTarget, "ZenohBackend: subscribing to '{}' (zenoh key: {})", path, key);
    auto [sample_tx, sample_rx] = rt::mpsc::unbounded_channel<zenoh::Bytes>();
    // The sample is only a view, so the callback copies the payload before queueing it. The queue
    // is unbounded, which keeps Zenoh's thread from waiting for the runtime.
    auto sub = proxy_.session.declare_subscriber(key, [tx = std::move(sample_tx)](const zenoh::SampleView& v) {
        (void)tx.try_send(zenoh::Bytes(v.payload.begin(), v.payload.end()));
    });
    if (!sub) return std::unexpected(ZenohProxyError{ZenohProxyError::Kind::Subscribe, sub.error()}.to_client());
    auto [tx, rx] = rt::broadcast::channel<EncodedSample>(4096);
    // The forwarder takes ownership of the subscriber, so ending the task also ends the
    // subscription. `rx` already exists here, so the first send finds a receiver.
    auto forwarder = runtime_->spawn(
        zenoh_sample_forwarder(std::move(*sub), std::move(sample_rx), tx, subscriptions_, std::string(path)));
    const std::uint16_t id = next_subscription_id_.fetch_add(1);
    std::unique_lock l(subscriptions_->lock);
    // No lock was held while the subscriber was declared, so another thread may have added the
    // same path. Its entry wins: our forwarder is aborted, its subscriber goes with it, and the
    // caller joins the existing channel.
    if (auto it = subscriptions_->table.find(std::string(path)); it != subscriptions_->table.end()) {
        forwarder.abort();
        return std::pair{id, it->second.sender.subscribe()};
    }
    subscriptions_->table.emplace(std::string(path), Subscription{std::move(tx), std::move(forwarder)});
    return std::pair{id, std::move(rx)};
}

// The flag falls first, so publishers and a waiting zenoh_open_raw_publisher see the disconnect. A
// second call, as from the destructor, finds an empty table.
void ZenohBackend::disconnect() {
    connected_->store(false);
    time_sync_task_.abort();
    SubscriptionTable gone;
    {
        std::unique_lock l(subscriptions_->lock);
        // Entries are swapped out under the lock and aborted after it, because a finishing
        // forwarder takes the same lock to remove its path.
        gone.swap(subscriptions_->table);
    }
    for (auto& [path, s] : gone) s.forwarder.abort();
}

}  // namespace kova::client
