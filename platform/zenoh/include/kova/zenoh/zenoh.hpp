// RAII wrapper over the zenoh bridge crate.
//
// Every failure is a std::unexpected holding zenoh's error text. Callbacks run on zenoh's own
// threads: keep them short (push into a channel), never block them on zenoh calls of the same
// session, and never let them throw (exceptions are swallowed at the boundary).
//
//   auto cfg = zenoh::Config::defaults();
//   cfg.insert_json5("mode", "\"peer\"");
//   auto s = zenoh::Session::open(cfg);              // Result<Session>; copies share the session
//   auto sub = s->declare_subscriber("kova/SN1/joint/state", [](const zenoh::SampleView& v) { ... });
//   s->put("kova/SN1/joint/state", bytes);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct kz_config;
struct kz_session;
struct kz_publisher;
struct kz_subscriber;
struct kz_queryable;
struct kz_query;
struct kz_token;
struct kz_matching_listener;

namespace kova::zenoh {

template <class T>
using Result = std::expected<T, std::string>;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Whether zenoh accepts the text as a key expression ("kova/SN1/" is refused).
Result<void> check_key_expr(std::string_view key);
// Whether zenoh parses the text as an endpoint ("tcp/127.0.0.1:7447").
Result<void> check_endpoint(std::string_view endpoint);

class Config {
public:
    // zenoh's default configuration.
    static Config defaults();
    Config(const Config& o);
    Config& operator=(const Config& o);
    Config(Config&&) noexcept = default;
    Config& operator=(Config&&) noexcept = default;
    ~Config();

    // Inserts a JSON5 value text at a configuration key ("transport/link/tx/lease", "3000").
    Result<void> insert_json5(std::string_view key, std::string_view json5_value);
    // The value at a key, as JSON text.
    Result<std::string> get_json(std::string_view key) const;
    const kz_config* raw() const noexcept { return c_.get(); }

private:
    struct Free {
        void operator()(kz_config* c) const noexcept;
    };
    explicit Config(kz_config* c) : c_(c) {}
    std::unique_ptr<kz_config, Free> c_;
};

enum class SampleKind { Put, Delete };

// A sample as delivered to a callback; the views are valid during the call only.
struct SampleView {
    std::string_view key;
    ByteView payload;
    SampleKind kind;
};

struct Sample {
    std::string key;
    Bytes payload;
    SampleKind kind = SampleKind::Put;
    static Sample from(const SampleView& v) { return {std::string(v.key), Bytes(v.payload.begin(), v.payload.end()), v.kind}; }
};

// One reply to a get: a sample (ok, with its key) or an error reply (payload only).
struct Reply {
    bool ok = true;
    std::string key;
    Bytes payload;
};

enum class Consolidation : std::int32_t { Auto = 0, None = 1, Monotonic = 2, Latest = 3 };

struct GetOptions {
    std::string parameters;         // raw selector parameters, without '?'
    std::optional<Bytes> payload;   // none: the query carries no payload (not the same as empty)
    std::chrono::milliseconds timeout{0};  // 0: the session's default query time-out
    Consolidation consolidation = Consolidation::Auto;
};

// A query received by a queryable. Replies go back until the object is destroyed, which tells
// the querier that this queryable is done.
class Query {
public:
    Query(Query&&) noexcept = default;
    Query& operator=(Query&&) noexcept = default;
    ~Query();

    std::string_view key() const noexcept;
    std::string_view parameters() const noexcept;
    // nullopt when the query carries no payload; an empty span when it carries an empty one.
    std::optional<ByteView> payload() const noexcept;

    Result<void> reply(std::string_view key, ByteView payload) const;
    Result<void> reply_err(ByteView payload) const;

private:
    friend struct QueryAccess;
    struct Free {
        void operator()(kz_query* q) const noexcept;
    };
    explicit Query(kz_query* q) : q_(q) {}
    std::unique_ptr<kz_query, Free> q_;
};

// Undeclares its matching listener when destroyed.
class MatchingListener {
public:
    MatchingListener() = default;
    MatchingListener(MatchingListener&&) noexcept = default;
    MatchingListener& operator=(MatchingListener&&) noexcept = default;
    ~MatchingListener();
    void reset() noexcept { l_.reset(); }

private:
    friend class Publisher;
    struct Free {
        void operator()(kz_matching_listener* l) const noexcept;
    };
    explicit MatchingListener(kz_matching_listener* l) : l_(l) {}
    std::unique_ptr<kz_matching_listener, Free> l_;
};

// Undeclares its publisher when destroyed.
class Publisher {
public:
    Publisher() = default;
    Publisher(Publisher&&) noexcept = default;
    Publisher& operator=(Publisher&&) noexcept = default;
    ~Publisher();

    Result<void> put(ByteView payload) const;
    // Whether any subscriber matches the publisher's key now.
    Result<bool> matching_status() const;
    // Calls `on_change` with the new status each time it changes.
    Result<MatchingListener> matching_listener(std::function<void(bool)> on_change) const;
    bool valid() const noexcept { return static_cast<bool>(p_); }
    void reset() noexcept { p_.reset(); }

private:
    friend class Session;
    struct Free {
        void operator()(kz_publisher* p) const noexcept;
    };
    explicit Publisher(kz_publisher* p) : p_(p) {}
    std::unique_ptr<kz_publisher, Free> p_;
};

// A declared subscriber (also used for liveliness subscribers); undeclared when destroyed.
// Once undeclared, the callback is released: no call follows the release.
class Subscriber {
public:
    Subscriber() = default;
    Subscriber(Subscriber&&) noexcept = default;
    Subscriber& operator=(Subscriber&&) noexcept = default;
    ~Subscriber();
    bool valid() const noexcept { return static_cast<bool>(s_); }
    void reset() noexcept { s_.reset(); }

private:
    friend class Session;
    struct Free {
        void operator()(kz_subscriber* s) const noexcept;
    };
    explicit Subscriber(kz_subscriber* s) : s_(s) {}
    std::unique_ptr<kz_subscriber, Free> s_;
};

class Queryable {
public:
    Queryable() = default;
    Queryable(Queryable&&) noexcept = default;
    Queryable& operator=(Queryable&&) noexcept = default;
    ~Queryable();
    bool valid() const noexcept { return static_cast<bool>(q_); }
    void reset() noexcept { q_.reset(); }

private:
    friend class Session;
    struct Free {
        void operator()(kz_queryable* q) const noexcept;
    };
    explicit Queryable(kz_queryable* q) : q_(q) {}
    std::unique_ptr<kz_queryable, Free> q_;
};

class LivelinessToken {
public:
    LivelinessToken() = default;
    LivelinessToken(LivelinessToken&&) noexcept = default;
    LivelinessToken& operator=(LivelinessToken&&) noexcept = default;
    ~LivelinessToken();
    bool valid() const noexcept { return static_cast<bool>(t_); }
    void reset() noexcept { t_.reset(); }

private:
    friend class Session;
    struct Free {
        void operator()(kz_token* t) const noexcept;
    };
    explicit LivelinessToken(kz_token* t) : t_(t) {}
    std::unique_ptr<kz_token, Free> t_;
};

using SampleCallback = std::function<void(const SampleView&)>;
using ReplyCallback = std::function<void(Reply)>;
using DoneCallback = std::function<void()>;
using QueryCallback = std::function<void(Query)>;

// Shared handle to a zenoh session; copies refer to the same session. The session closes when
// close() is called or the last handle goes.
class Session {
public:
    Session() = default;

    // Opens a session (blocking until zenoh has set it up).
    static Result<Session> open(const Config& config);

    bool valid() const noexcept { return static_cast<bool>(s_); }
    bool same_as(const Session& o) const noexcept { return s_ == o.s_; }
    long use_count() const noexcept { return s_.use_count(); }
    std::string zid() const;
    bool is_closed() const;
    // Closes the session for every handle: everything declared on it is undeclared.
    Result<void> close() const;

    Result<void> put(std::string_view key, ByteView payload) const;
    Result<Publisher> declare_publisher(std::string_view key, bool express = false) const;
    Result<Subscriber> declare_subscriber(std::string_view key, SampleCallback on_sample) const;

    // Starts a get: `on_reply` for each reply, then `on_done` once the query is over (also when
    // the get could not start).
    Result<void> get(std::string_view key, const GetOptions& options, ReplyCallback on_reply,
                     DoneCallback on_done = {}) const;
    Result<Queryable> declare_queryable(std::string_view key, QueryCallback on_query, bool complete = false) const;

    Result<LivelinessToken> declare_liveliness_token(std::string_view key) const;
    Result<void> liveliness_get(std::string_view key, std::chrono::milliseconds timeout, ReplyCallback on_reply,
                                DoneCallback on_done = {}) const;
    Result<Subscriber> declare_liveliness_subscriber(std::string_view key, bool history, SampleCallback on_sample) const;

private:
    explicit Session(std::shared_ptr<kz_session> s) : s_(std::move(s)) {}
    std::shared_ptr<kz_session> s_;
};

}  // namespace kova::zenoh
