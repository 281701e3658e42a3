/*
 * Turns the kz_* C calls into owning C++ handles, Result values and std::function callbacks. A
 * call that takes text copies it into a NUL-terminated string, gives the bridge an Err to fill,
 * and returns that text as the error when the status or a null pointer signals failure. Callbacks
 * are moved into a heap context that goes to the bridge with its call and drop functions; after
 * that hand-over only drop deletes it. Session and Publisher check for an empty handle before they
 * reach the bridge, while Config and Query pass their pointer straight on.
 */
#include "kova/zenoh/zenoh.hpp"

#include "kova/zenoh/ffi.h"

namespace kova::zenoh {

namespace {

// Owns the error text the bridge hands back.
struct Err {
    // Stays null unless the bridge writes a message; take() then uses its fallback text.
    char* p = nullptr;
    Err() = default;
    // A copy would free the same string a second time.
    Err(const Err&) = delete;
    Err& operator=(const Err&) = delete;
    ~Err() { kz_string_free(p); }
    // Use a fresh Err for each bridge call: a second message written through this address would
    // replace the first pointer without freeing it.
    char** out() noexcept { return &p; }
    // Copies the text, because the bridge's string is freed as soon as the caller's Err goes out
    // of scope.
    std::unexpected<std::string> take(std::string_view fallback = "zenoh call failed") const {
        return std::unexpected(p ? std::string(p) : std::string(fallback));
    }
};

// Takes ownership of p and copies before freeing; null becomes an empty string.
std::string owned_text(char* p) {
    std::string s = p ? p : "";
    kz_string_free(p);
    return s;
}

// Keys and values cross the boundary as C strings; an embedded NUL would cut them short.
Result<std::string> c_text(std::string_view s, std::string_view what) {
    // For example, the 8 characters "kova/a\0b" would reach the bridge as "kova/a", a different
    // key that is well formed.
    if (s.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string(what) + " contains a NUL character");
    }
    // A string_view need not end in NUL, so callers keep this copy alive across the bridge call
    // and pass its c_str().
    return std::string(s);
}

// Returns the bare std::unexpected so that it converts to whichever Result<T> the calling method
// returns.
std::unexpected<std::string> no_session() { return std::unexpected(std::string("no session")); }

// An empty view may hold any pointer; the bridge gets null with length 0 in that case.
const std::uint8_t* data_or_null(ByteView b) noexcept { return b.empty() ? nullptr : b.data(); }

// Callback contexts: deleted by the bridge's drop call, which also ends a get.
struct SampleCtx {
    SampleCallback fn;
    static void call(void* c, const kz_sample_view* v) noexcept {
        // An exception leaving a noexcept function would end the program, so whatever the callback
        // throws is swallowed here.
        try {
            // Both views point into the bridge's buffers, so a callback copies what it wants to
            // keep. Kind 1 is a delete; other values count as a put.
            SampleView sv{std::string_view(v->key, v->key_len), ByteView(v->payload, v->payload_len),
                          v->kind == 1 ? SampleKind::Delete : SampleKind::Put};
            static_cast<SampleCtx*>(c)->fn(sv);
        } catch (...) {
        }
    }
    static void drop(void* c) noexcept { delete static_cast<SampleCtx*>(c); }
};

struct ReplyCtx {
    ReplyCallback on_reply;
    DoneCallback on_done;
    // Completion is reported from the destructor, so on_done runs once, when the bridge drops the
    // context, whether or not replies came. The body runs before the members are destroyed, so
    // on_reply and its captures still exist at that point.
    ~ReplyCtx() {
        if (on_done) {
            // Destructors are noexcept by default, so a throwing on_done has to be caught here
            // too.
            try {
                on_done();
            } catch (...) {
            }
        }
    }
    static void call(void* c, const kz_reply_view* v) noexcept {
        try {
            Reply r;
            r.ok = v->ok != 0;
            // With a null key r.key stays empty.
            if (v->key) r.key.assign(v->key, v->key_len);
            // Unlike a SampleView, a Reply owns its bytes and can outlive v.
            r.payload.assign(v->payload, v->payload + v->payload_len);
            auto* self = static_cast<ReplyCtx*>(c);
            if (self->on_reply) self->on_reply(std::move(r));
        } catch (...) {
        }
    }
    static void drop(void* c) noexcept { delete static_cast<ReplyCtx*>(c); }
};

// Its call function is query_call further down, which needs QueryAccess to wrap the raw query.
struct QueryCtx {
    QueryCallback fn;
    static void drop(void* c) noexcept { delete static_cast<QueryCtx*>(c); }
};

struct MatchingCtx {
    std::function<void(bool)> fn;
    static void call(void* c, bool m) noexcept {
        try {
            static_cast<MatchingCtx*>(c)->fn(m);
        } catch (...) {
        }
    }
    static void drop(void* c) noexcept { delete static_cast<MatchingCtx*>(c); }
};

}  // namespace

Result<void> check_key_expr(std::string_view key) {
    auto k = c_text(key, "key expression");
    if (!k) return std::unexpected(k.error());
    Err e;
    // Only the NUL check happens on this side; the grammar is judged by the bridge, and a nonzero
    // status means refusal.
    if (kz_keyexpr_check(k->c_str(), e.out()) != 0) return e.take();
    return {};
}

Result<void> check_endpoint(std::string_view endpoint) {
    auto k = c_text(endpoint, "endpoint");
    if (!k) return std::unexpected(k.error());
    Err e;
    if (kz_endpoint_check(k->c_str(), e.out()) != 0) return e.take();
    return {};
}

// ---------------------------------------------------------------------------------------------

void Config::Free::operator()(kz_config* c) const noexcept { kz_config_free(c); }

Config Config::defaults() { return Config(kz_config_default()); }
// Each Config owns its own clone, so a later insert into one does not show in the other.
Config::Config(const Config& o) : c_(kz_config_clone(o.c_.get())) {}
Config& Config::operator=(const Config& o) {
    // The clone is made before reset frees the old configuration; the self check merely spares a
    // pointless clone.
    if (this != &o) c_.reset(kz_config_clone(o.c_.get()));
    return *this;
}
Config::~Config() = default;

Result<void> Config::insert_json5(std::string_view key, std::string_view json5_value) {
    auto k = c_text(key, "configuration key");
    if (!k) return std::unexpected(k.error());
    auto v = c_text(json5_value, "configuration value");
    if (!v) return std::unexpected(v.error());
    Err e;
    if (kz_config_insert_json5(c_.get(), k->c_str(), v->c_str(), e.out()) != 0) return e.take();
    return {};
}

Result<std::string> Config::get_json(std::string_view key) const {
    auto k = c_text(key, "configuration key");
    if (!k) return std::unexpected(k.error());
    Err e;
    char* v = kz_config_get_json(c_.get(), k->c_str(), e.out());
    // Here a null result, not a status code, signals failure; otherwise v is owned and owned_text
    // frees it.
    if (!v) return e.take();
    return owned_text(v);
}

// ---------------------------------------------------------------------------------------------

void Query::Free::operator()(kz_query* q) const noexcept { kz_query_free(q); }
Query::~Query() = default;

// The view refers to text held by the bridge and is not copied, so it must not be used after the
// Query is gone.
std::string_view Query::key() const noexcept {
    std::size_t n = 0;
    const char* p = kz_query_key(q_.get(), &n);
    return {p, n};
}

std::string_view Query::parameters() const noexcept {
    std::size_t n = 0;
    const char* p = kz_query_parameters(q_.get(), &n);
    return {p, n};
}

std::optional<ByteView> Query::payload() const noexcept {
    const std::uint8_t* d = nullptr;
    std::size_t n = 0;
    // nullopt means the query had no payload at all; a payload of zero bytes comes back as an
    // empty view.
    if (!kz_query_payload(q_.get(), &d, &n)) return std::nullopt;
    return ByteView(d, n);
}

Result<void> Query::reply(std::string_view key, ByteView payload) const {
    auto k = c_text(key, "key expression");
    if (!k) return std::unexpected(k.error());
    Err e;
    if (kz_query_reply(q_.get(), k->c_str(), data_or_null(payload), payload.size(), e.out()) != 0) return e.take();
    return {};
}

// An error reply carries no key, so there is no text to check.
Result<void> Query::reply_err(ByteView payload) const {
    Err e;
    if (kz_query_reply_err(q_.get(), data_or_null(payload), payload.size(), e.out()) != 0) return e.take();
    return {};
}

// ---------------------------------------------------------------------------------------------

void MatchingListener::Free::operator()(kz_matching_listener* l) const noexcept { kz_matching_listener_free(l); }
MatchingListener::~MatchingListener() = default;

void Publisher::Free::operator()(kz_publisher* p) const noexcept { kz_publisher_free(p); }
Publisher::~Publisher() = default;

Result<void> Publisher::put(ByteView payload) const {
    if (!p_) return std::unexpected(std::string("no publisher"));
    Err e;
    if (kz_publisher_put(p_.get(), data_or_null(payload), payload.size(), e.out()) != 0) return e.take();
    return {};
}

Result<bool> Publisher::matching_status() const {
    if (!p_) return std::unexpected(std::string("no publisher"));
    Err e;
    int r = kz_publisher_matching_status(p_.get(), e.out());
    // The status has three outcomes: negative is a failure, 1 means matching, 0 means no match.
    if (r < 0) return e.take();
    return r == 1;
}

Result<MatchingListener> Publisher::matching_listener(std::function<void(bool)> on_change) const {
    if (!p_) return std::unexpected(std::string("no publisher"));
    auto* ctx = new MatchingCtx{std::move(on_change)};
    Err e;
    // On failure the bridge has already run the drop call, which freed ctx.
    kz_matching_listener* l = kz_publisher_matching_listener(p_.get(), &MatchingCtx::call, &MatchingCtx::drop, ctx, e.out());
    if (!l) return e.take();
    return MatchingListener(l);
}

void Subscriber::Free::operator()(kz_subscriber* s) const noexcept { kz_subscriber_free(s); }
Subscriber::~Subscriber() = default;
void Queryable::Free::operator()(kz_queryable* q) const noexcept { kz_queryable_free(q); }
Queryable::~Queryable() = default;
void LivelinessToken::Free::operator()(kz_token* t) const noexcept { kz_liveliness_token_free(t); }
LivelinessToken::~LivelinessToken() = default;

// ---------------------------------------------------------------------------------------------

Result<Session> Session::open(const Config& config) {
    Err e;
    kz_session* s = kz_session_open(config.raw(), e.out());
    if (!s) return e.take("failed to open zenoh session");
    // Copies of a Session share one kz_session, which is freed when the last copy goes.
    return Session(std::shared_ptr<kz_session>(s, [](kz_session* p) { kz_session_free(p); }));
}

std::string Session::zid() const { return s_ ? owned_text(kz_session_zid(s_.get())) : std::string(); }
// An empty handle counts as closed, and the short circuit keeps a null pointer from the bridge.
bool Session::is_closed() const { return !s_ || kz_session_is_closed(s_.get()); }

// Closes the session for all copies that share it. The pointer is kept, so later calls still go to
// the bridge and fail with its error, not with "no session".
Result<void> Session::close() const {
    if (!s_) return no_session();
    Err e;
    if (kz_session_close(s_.get(), e.out()) != 0) return e.take();
    return {};
}

Result<void> Session::put(std::string_view key, ByteView payload) const {
    if (!s_) return no_session();
    auto k = c_text(key, "key expression");
    if (!k) return std::unexpected(k.error());
    Err e;
    if (kz_put(s_.get(), k->c_str(), data_or_null(payload), payload.size(), e.out()) != 0) return e.take();
    return {};
}

Result<Publisher> Session::declare_publisher(std::string_view key, bool express) const {
    if (!s_) return no_session();
    auto k = c_text(key, "key expression");
    if (!k) return std::unexpected(k.error());
    Err e;
    kz_publisher* p = kz_publisher_declare(s_.get(), k->c_str(), express, e.out());
    if (!p) return e.take();
    return Publisher(p);
}

Result<Subscriber> Session::declare_subscriber(std::string_view key, SampleCallback on_sample) const {
    if (!s_) return no_session();
    auto k = c_text(key, "key expression");
    if (!k) return std::unexpected(k.error());
    // Allocated only after the key has passed, and nothing returns between here and the declare
    // call; an early return in between would leak the context and the callback's captures.
    auto* ctx = new SampleCtx{std::move(on_sample)};
    Err e;
    kz_subscriber* s = kz_subscriber_declare(s_.get(), k->c_str(), &SampleCtx::call, &SampleCtx::drop, ctx, e.out());
    if (!s) return e.take();
    return Subscriber(s);
}

// If the session or text checks fail, no context exists yet and neither callback runs; the
// returned error is the only signal. Once kz_get has the context, its drop call triggers on_done.
Result<void> Session::get(std::string_view key, const GetOptions& o, ReplyCallback on_reply, DoneCallback on_done) const {
    if (!s_) return no_session();
    auto k = c_text(key, "key expression");
    if (!k) return std::unexpected(k.error());
    auto p = c_text(o.parameters, "selector parameters");
    if (!p) return std::unexpected(p.error());
    auto* ctx = new ReplyCtx{std::move(on_reply), std::move(on_done)};
    Err e;
    // Keeps absent apart from empty: no payload gives (false, null, 0), an empty one (true, null,
    // 0), and "hi" (true, pointer, 2).
    const bool has = o.payload.has_value();
    const std::uint8_t* d = has && !o.payload->empty() ? o.payload->data() : nullptr;
    std::size_t n = has ? o.payload->size() : 0;
    // A negative count cast directly would wrap, -1 becoming 18446744073709551615 ms, so it is
    // clamped to 0; 300 ms stays 300.
    auto ms = static_cast<std::uint64_t>(o.timeout.count() > 0 ? o.timeout.count() : 0);
    if (kz_get(s_.get(), k->c_str(), p->c_str(), has, d, n, ms, static_cast<std::int32_t>(o.consolidation),
               &ReplyCtx::call, &ReplyCtx::drop, ctx, e.out()) != 0) {
        return e.take();
    }
    return {};
}

struct QueryAccess {
    // Ownership of q moves into the returned Query, so the caller must not free it.
    static Query adopt(kz_query* q) { return Query(q); }
};

namespace {
void query_call(void* c, kz_query* q) noexcept {
    // The Query object owns q from here and frees it even when the callback throws.
    Query query = QueryAccess::adopt(q);
    try {
        // The query is moved into the callback, which may keep it and reply after returning.
        static_cast<QueryCtx*>(c)->fn(std::move(query));
    } catch (...) {
    }
}
}  // namespace

Result<Queryable> Session::declare_queryable(std::string_view key, QueryCallback on_query, bool complete) const {
    if (!s_) return no_session();
    auto k = c_text(key, "key expression");
    if (!k) return std::unexpected(k.error());
    auto* ctx = new QueryCtx{std::move(on_query)};
    Err e;
    kz_queryable* q = kz_queryable_declare(s_.get(), k->c_str(), complete, &query_call, &QueryCtx::drop, ctx, e.out());
    if (!q) return e.take();
    return Queryable(q);
}


Result<LivelinessToken> Session::declare_liveliness_token(std::string_view key) const {
    if (!s_) return no_session();
    auto k = c_text(key, "key expression");
    if (!k) return std::unexpected(k.error());
    Err e;
    kz_token* t = kz_liveliness_declare_token(s_.get(), k->c_str(), e.out());
    if (!t) return e.take();
    // The token lives as long as this handle; releasing it reaches liveliness subscribers as a
    // Delete sample.
    return LivelinessToken(t);
}

Result<void> Session::liveliness_get(std::string_view key, std::chrono::milliseconds timeout, ReplyCallback on_reply,
                                     DoneCallback on_done) const {
    if (!s_) return no_session();
    auto k = c_text(key, "key expression");
    if (!k) return std::unexpected(k.error());
    // Shares ReplyCtx with get, so on_done follows the same rule: it runs when the bridge drops
    // the context, and not after an early return above.
    auto* ctx = new ReplyCtx{std::move(on_reply), std::move(on_done)};
    Err e;
    auto ms = static_cast<std::uint64_t>(timeout.count() > 0 ? timeout.count() : 0);
    if (kz_liveliness_get(s_.get(), k->c_str(), ms, &ReplyCtx::call, &ReplyCtx::drop, ctx, e.out()) != 0) {
        return e.take();
    }
    return {};
}

Result<Subscriber> Session::declare_liveliness_subscriber(std::string_view key, bool history, SampleCallback on_sample) const {
    if (!s_) return no_session();
    auto k = c_text(key, "key expression");
    if (!k) return std::unexpected(k.error());
    // Shares SampleCtx with ordinary subscribers: a token that appears arrives as a Put, one that
    // goes away as a Delete. With history set, tokens declared earlier are reported as well.
    auto* ctx = new SampleCtx{std::move(on_sample)};
    Err e;
    kz_subscriber* s = kz_liveliness_subscriber_declare(s_.get(), k->c_str(), history, &SampleCtx::call, &SampleCtx::drop,
                                                        ctx, e.out());
    if (!s) return e.take();
    return Subscriber(s);
}

}  // namespace kova::zenoh
