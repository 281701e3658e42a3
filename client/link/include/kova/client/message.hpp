// Message layer of one direct connection: the front (MessageManager), its actor task, the
// request front, the fragmenter and the blocking rule of session operations.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kova/client/errors.hpp"
#include "kova/client/link_frame.hpp"
#include "kova/client/log.hpp"
#include "kova/client/transport.hpp"
#include "kova/rt/broadcast.hpp"
#include "kova/rt/mpsc.hpp"
#include "kova/rt/oneshot.hpp"
#include "kova/rt/runtime.hpp"

namespace kova::client {

using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct RetryPolicy {  // Fixed
    std::uint64_t delay_ms = 1000;
};

struct MessageConfig {
    // Resends of an unanswered request: `max_retries` of them, `delay_ms` apart where the caller's
    // time-out has room for them all, else spread evenly over that time-out (see resend_delay_ms).
    RetryPolicy retry_policy{};
    std::uint32_t max_retries = 3;
    std::uint64_t request_timeout_ms = 3500;
    std::uint64_t channel_capacity = 32;
    std::uint64_t retry_check_interval_ms = 50;
    bool retries_enabled = true;
    // Reassembly: a group older than this is dropped (checked every period of the same length).
    std::uint64_t fragment_timeout_ms = 5000;
    // At most this many bytes held by samples in reassembly (each reserves 1024 per piece); the
    // oldest group gives way to a new one. Room for every sample of a 1 kHz stream of three-piece
    // samples over the whole age window, so a path that reorders loses nothing; a flood stays bounded.
    std::size_t max_fragment_bytes = std::size_t{32} << 20;
};

inline constexpr std::size_t kMaxFragments = 64;
inline constexpr std::size_t kFragmentSize = 1024;

using ReplyResult = std::expected<Bytes, ClientError>;
using SendResult = std::expected<void, ClientError>;

namespace cmd {
struct Request {
    std::uint32_t seq;
    Bytes frame;
    rt::oneshot::Sender<ReplyResult> reply;
    // For a SUB: the stream's channel, registered by the actor as it handles a successful reply,
    // before it reads the next frame, so a device that streams right away loses nothing.
    std::optional<rt::broadcast::Sender<Bytes>> stream = std::nullopt;
    // The caller's time-out, which its resends fit within (none: the layer's `request_timeout_ms`).
    std::optional<std::uint64_t> timeout_ms = std::nullopt;
};
struct Send {
    Bytes frame;
    rt::oneshot::Sender<SendResult> done;
};
struct RegisterStream {
    std::uint16_t stream_id;
    rt::broadcast::Sender<Bytes> tx;
};
struct UnregisterStream {
    std::uint16_t stream_id;
};
struct Shutdown {};
}  // namespace cmd
using Command = std::variant<cmd::Request, cmd::Send, cmd::RegisterStream, cmd::UnregisterStream, cmd::Shutdown>;

namespace detail {
// What callers share with the actor so a request or a stream frame goes out from the caller's
// own thread (message.cpp).
struct DirectPath;
}  // namespace detail

class MessageManager {
public:
    MessageManager(MessageConfig c, rt::mpsc::Sender<Command> tx, std::shared_ptr<std::atomic<std::uint32_t>> seq,
                   std::shared_ptr<detail::DirectPath> direct = nullptr)
        : config_(c), tx_(std::move(tx)), seq_(std::move(seq)), direct_(std::move(direct)) {}

    const MessageConfig& config() const noexcept { return config_; }
    const rt::mpsc::Sender<Command>& sender() const noexcept { return tx_; }
    std::uint32_t next_seq() const noexcept { return seq_->fetch_add(1, std::memory_order_relaxed); }
    std::atomic<std::uint32_t>& seq_counter() noexcept { return *seq_; }
    const std::shared_ptr<detail::DirectPath>& direct() const noexcept { return direct_; }

private:
    MessageConfig config_;
    rt::mpsc::Sender<Command> tx_;
    std::shared_ptr<std::atomic<std::uint32_t>> seq_;
    std::shared_ptr<detail::DirectPath> direct_;
};

// Spawns the actor on the current runtime (throws std::logic_error outside one) and returns the front.
MessageManager message_manager_start(std::unique_ptr<Transport> transport, MessageConfig config);

// Opens the transports (inside a runtime) and starts the message layer on them.
rt::Task<std::expected<MessageManager, TransportError>> udp_open(std::string address,
                                                                 std::optional<std::string> local_address,
                                                                 MessageConfig config);
rt::Task<std::expected<MessageManager, TransportError>> usb_open(std::string path, MessageConfig config,
                                                                 UsbOptions options = {});
// A UDP address text resolved once: the endpoint to open ("ip:port", "[v6]:port") and every
// endpoint it names, the unspecified address as loopback, so two spellings of one device's address
// share an entry. A host name is looked up off the calling thread, whose interrupt check ends the
// wait (a silent name server does not hold the caller).
struct UdpAddress {
    std::string connect_to;
    std::vector<std::string> same_as;
};
std::expected<UdpAddress, TransportError> resolve_udp_address(const std::string& address);
// The transports alone (tests, benchmarks).
std::expected<std::unique_ptr<Transport>, TransportError> udp_transport_open(const std::string& address,
                                                                            const std::optional<std::string>& local);
std::expected<std::unique_ptr<Transport>, TransportError> usb_transport_open(const std::string& path,
                                                                            UsbOptions options = {});

// Request front.
rt::Task<std::expected<LinkFrame, ClientError>> message_request(
    MessageManager mgr, LinkFrame request, std::optional<rt::broadcast::Sender<Bytes>> stream = std::nullopt);
rt::Task<ReplyResult> send_request_command(MessageManager mgr, std::uint32_t seq, Bytes frame, std::uint64_t timeout_ms,
                                           std::optional<rt::broadcast::Sender<Bytes>> stream = std::nullopt);
rt::Task<SendResult> message_manager_shutdown(MessageManager mgr);
rt::Task<SendResult> send_frame(MessageManager mgr, Bytes frame);
rt::Task<SendResult> register_stream(MessageManager mgr, std::uint16_t stream_id, rt::broadcast::Sender<Bytes> tx);
rt::Task<SendResult> unregister_stream(MessageManager mgr, std::uint16_t stream_id);

// From now on every request waits for its reply at most until `until`, whatever its own time-out
// (the bound of the exit's goodbyes: a request still goes out, a silent device is not waited for).
void cap_request_waits(rt::Instant until);
std::optional<rt::Instant> request_wait_cap();
// The level of a failure the cap may have caused (a goodbye, a cancel, a load not waited for):
// no news of the device once the exit caps the waits, so debug then; `usual` otherwise.
inline LogLevel capped_failure_level(LogLevel usual) { return request_wait_cap() ? LogLevel::Debug : usual; }

// Blocking rule of session operations: refused inside a current-thread runtime; in place on a
// worker of a multi-threaded runtime; on the session's own runtime otherwise (or, when the
// session owns none, by waiting on the calling thread).
template <class T>
std::expected<T, ClientError> session_block_on(const rt::Runtime* own, rt::Task<std::expected<T, ClientError>> body) {
    const auto kind = rt::current_kind();
    if (kind == rt::RuntimeKind::CurrentThread) {
        return std::unexpected(ClientError::of(ClientError::Kind::CurrentThreadRuntimeNotSupported));
    }
    if (kind == rt::RuntimeKind::MultiThread) {
        auto r = rt::Handle::current()->block_on(std::move(body));
        if (!r) return std::unexpected(ClientError::of(ClientError::Kind::CurrentThreadRuntimeNotSupported));
        return std::move(*r);
    }
    if (own) {
        auto r = own->block_on(std::move(body));
        if (!r) return std::unexpected(ClientError::of(ClientError::Kind::CurrentThreadRuntimeNotSupported));
        return std::move(*r);
    }
    return rt::wait(rt::as_pollable(std::move(body)));
}

// Blocking request with a reply-type check.
std::expected<LinkFrame, ClientError> session_request(const MessageManager& mgr, const rt::Runtime* own,
                                                      const LinkFrame& request, std::uint8_t expected_reply);

// Time between the resends of a request whose caller waits `timeout_ms` for its reply: the
// configured delay when every resend fits before the time-out at it, else the time-out shared
// evenly by the sends (rounded up, so the layer's own time-out never comes first), and never
// finer than the retry check.
std::uint64_t resend_delay_ms(const MessageConfig& config, std::uint64_t timeout_ms) noexcept;

enum class FragmentError : std::uint8_t { BufferTooSmall = 0, TooManyFragments = 1, EncodeFailed = 2 };

std::expected<std::vector<std::vector<std::uint8_t>>, FragmentError> fragment_stream_payload(
    std::size_t fragment_size, std::uint32_t session_id, std::uint32_t first_seq, std::uint16_t node_id,
    std::uint16_t stream_id, std::uint64_t timestamp_us, std::span<const std::uint8_t> sample);

// Bytes copied from received frames into samples since the process started, counted where they
// are copied: a sample should cost its own length once (benchmarks divide by bytes delivered).
std::uint64_t sample_bytes_copied() noexcept;

// A sample's storage while it is being filled: the shared sample receivers will hold, and the
// bytes behind it, writable until the sample is handed out.
struct SampleBuffer {
    Bytes sample;
    std::vector<std::uint8_t>* bytes = nullptr;
};
using SampleSource = std::function<SampleBuffer()>;

// Joins STREAM_FRAGMENT pieces into samples. Used by the actor; public for tests and benchmarks.
// Each piece is copied once, straight into the sample it belongs to; with a pooling source and
// once its tables are built, nothing is allocated per sample.
//
// Pieces are grouped by (stream id, timestamp); several samples may share one (a clock that does
// not move). A piece joins the open group of its key with room for it. A repeat is the same piece
// again in a group, a whole sample equal to one just delivered, or a copy of a delivered piece
// but the first that no group takes (a first piece alike the last sample's starts a sample). The frame
// numbering promises nothing, so it only refuses where it shows something: a group numbered one
// after another (or whose key's last sample was) refuses a piece out of index order with it, and,
// beside other groups of the key, one not numbered with it; a copy of a delivered piece does not
// join pieces numbered since. Several groups left: the one numbered with the piece, unless the
// stream has shown another numbering or the choice alone would complete a group of one piece; a
// group so chosen is delivered only if numbered one after another. Otherwise the key's groups
// cannot be told apart and are dropped (counted, one warning per burst), and the pieces they
// still wait for are absorbed, or spoil a sample they join, for the age limit. A group that times
// out or is evicted incomplete is counted, unless it held only copies.
class Reassembler {
public:
    struct Sample {
        std::uint16_t stream_id;
        Bytes data;
    };
    // Without a source each sample gets a buffer of its own. `max_bytes` bounds what the groups in
    // flight reserve (1024 bytes per piece of each).
    Reassembler(std::size_t max_bytes, rt::Duration max_age, SampleSource source = {});
    // Takes one STREAM_FRAGMENT payload (and the sequence number of its frame, which a repeated
    // frame keeps); returns a sample once its last piece has arrived.
    std::optional<Sample> push(std::span<const std::uint8_t> payload, rt::Instant now,
                               std::optional<std::uint32_t> frame_seq = std::nullopt);
    // Drops groups older than the age limit.
    void expire(rt::Instant now);
    std::size_t groups() const noexcept { return groups_.size(); }
    std::size_t bytes() const noexcept { return bytes_; }
    // Samples completed within the age limit; their late duplicates are ignored.
    std::size_t completed() const noexcept { return done_.size(); }
    // Samples given up: groups that could not be told apart, or that timed out or were evicted
    // incomplete.
    std::uint64_t dropped() const noexcept { return dropped_; }

private:
    struct Group {
        std::uint16_t stream_id;
        std::uint64_t timestamp;
        SampleBuffer buf;  // pieces land at index * kFragmentSize
        std::array<std::uint16_t, kMaxFragments> lens{};
        std::array<std::uint32_t, kMaxFragments> sums{};  // content check of each piece
        std::array<std::uint32_t, kMaxFragments> seqs{};  // frame sequence number less the index
        std::size_t bytes = 0;  // reserved, counted against the bound
        std::vector<std::vector<std::uint8_t>> long_pieces;  // only for pieces over kFragmentSize
        rt::Instant created;
        std::uint64_t mask = 0;
        std::uint64_t again = 0;  // pieces that came a second time
        std::array<std::uint16_t, kMaxFragments> copies_of{};  // how many more times each came
        std::uint32_t total_len = 0;
        std::uint16_t received = 0;
        std::uint16_t total_fragments = 0;
        bool copies = false;   // every piece so far equals a piece of a recent sample of the key
        bool spoilt = false;   // took a piece a dropped group was still owed: never delivered
        bool chosen = false;   // took a piece by the numbering, beside other groups that had room
    };
    using Key = std::pair<std::uint16_t, std::uint64_t>;
    // Recently completed samples: what tells a repeated piece or sample from a new sample reusing
    // the key, and how the device numbered the key's last sample.
    struct Done {
        Key key{};
        rt::Instant at{};
        std::uint64_t serial = 0;
        std::uint64_t prev = UINT64_MAX;  // serial of the previous completion of the key
        std::uint32_t total_len = 0;
        std::uint16_t total_fragments = 0;
        bool consecutive = false;  // its frames were numbered one after another
        std::uint64_t again = 0;   // pieces that came a second time before it was complete
        std::array<std::uint32_t, kMaxFragments> sums{};
        std::array<std::uint32_t, kMaxFragments> seqs{};
    };
    // In a fixed ring (oldest first) with an open-addressing index by key over it (the newest
    // completion of a key, chained to the older ones): no allocation once built.
    class Completed {
    public:
        static constexpr std::size_t kMax = 16384;
        static constexpr std::size_t kChecked = 16;
        // Calls f(done) for the newest `kChecked` completions of the key, newest first, until f
        // returns true.
        template <class F>
        void find(const Key& k, F&& f) const {
            const Slot* s = slot(k);
            const Done* d = s ? live(s->serial) : nullptr;
            for (std::size_t n = 0; d && n < kChecked && !f(*d); ++n, d = live(d->prev)) {
            }
        }
        void push(Done d);  // drops the oldest when full
        // Drops entries older than `cutoff`.
        void expire_before(rt::Instant cutoff) noexcept;
        std::size_t size() const noexcept { return size_; }

    private:
        struct Slot {
            std::uint64_t ts = 0;
            std::uint64_t serial = 0;  // the newest completion of the key
            std::uint16_t stream_id = 0;
            bool used = false;
        };
        static constexpr std::size_t kTable = kMax * 2;  // a power of two
        static std::size_t home(const Key& k) noexcept;
        const Slot* slot(const Key& k) const noexcept;
        const Done* live(std::uint64_t serial) const noexcept;
        void erase(const Key& k) noexcept;
        void pop_oldest() noexcept;
        std::vector<Done> ring_;  // kMax entries once used; serial s at s % kMax
        std::vector<Slot> table_;
        std::size_t size_ = 0;
        std::uint64_t pushed_ = 0;
    };
    // Pieces still owed, by index, to groups dropped because they could not be told apart.
    struct Owed {
        Key key{};
        std::uint32_t total_len = 0;
        std::uint16_t total_fragments = 0;
        rt::Instant at{};
        std::array<std::uint16_t, kMaxFragments> count{};
    };
    SampleBuffer acquire();
    // Removes a group; one that is given up incomplete is counted unless it held only copies.
    void drop(std::list<Group>::iterator it, bool given_up);
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    rt::Duration max_age_;
    SampleSource source_;
    std::uint64_t dropped_ = 0;
    // Oldest first; few at a time, so a linear search beats a map. Nodes are kept for reuse.
    std::list<Group> groups_, spare_;
    std::vector<std::list<Group>::iterator> takers_;  // reused by push
    std::vector<Owed> owed_;
    // Per stream: whether its latest sample of several pieces was numbered one after another. A
    // stream that shows another numbering (0, a counter shared with other samples) has its
    // numbering choose no group.
    std::vector<std::pair<std::uint16_t, bool>> consecutive_;
    // One warning per burst of drops under a key.
    std::optional<std::pair<Key, rt::Instant>> warned_;
    bool first_warning(const Key& key, rt::Instant now) noexcept;
    // Adds the pieces dropped groups still wait for (less those that came twice) to the key's debt.
    std::vector<Owed>::iterator owe(const Key& key, std::uint32_t total_len, std::uint16_t total, rt::Instant now,
                                    const std::array<std::uint16_t, kMaxFragments>& missing,
                                    const std::array<std::uint16_t, kMaxFragments>& again);
    Completed done_;
};

}  // namespace kova::client
