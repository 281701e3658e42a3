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
    RetryPolicy retry_policy{};
    std::uint32_t max_retries = 3;
    std::uint64_t request_timeout_ms = 3500;
    std::uint64_t channel_capacity = 32;
    std::uint64_t retry_check_interval_ms = 50;
    bool retries_enabled = true;
    // Reassembly: a group older than this is dropped (checked every period of the same length).
    std::uint64_t fragment_timeout_ms = 5000;
    // How long a sample whose pieces nothing tells apart from another's is held back, and how long
    // dropped samples' pieces are waited for (see Reassembler).
    std::uint64_t fragment_hold_ms = 200;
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
// Pieces are grouped by (stream id, timestamp), and a clock that does not move puts several
// samples under one key. A piece can belong to any open group of its key that lacks its index
// (same count and length), to a dropped set of the key, or to a new sample; it goes where that
// leaves one place, never on a guess:
// - The device's frame numbers rule groups out where they show another sample (see relate), and
//   where they say one group is numbered one after another with the piece, that group takes it
//   (unless the numbering repeats there). Numbers that repeat, and a numbering the stream's latest
//   sample showed to be any other, say nothing.
// - A piece with several places drops every group among them into the key's dropped set,
//   counted, never pieced together. For `hold` after, the set takes every piece of its key the
//   numbering does not tell apart (the dropped samples' pieces still on their way), counting a
//   further sample for each piece beyond what they lack.
// - A sample completed by a piece that came below one it held (or that its lone group took against
//   the numbering), unless the numbering vouched for the join, may hold the first piece of a
//   sample whose own first piece was lost: it is held back for `hold`, or until its stream moves
//   to another timestamp where the stream has never shared one. A later piece of its key that no
//   group takes, other than a first piece (the rest of that sample), drops it, counted, unless the
//   numbering shows the piece another sample's.
// - A piece is a repeat when its group already holds it, when no group takes it and it equals the
//   same piece of a sample just delivered or held under its key (other than a first piece), and a
//   whole sample equal to one held or one of the key's 16 newest deliveries is a repeat.
class Reassembler {
public:
    struct Sample {
        std::uint16_t stream_id;
        Bytes data;
    };
    static constexpr rt::Duration kHold = std::chrono::milliseconds(200);
    // Without a source each sample gets a buffer of its own. `max_bytes` bounds what the groups in
    // flight reserve (1024 bytes per piece of each).
    Reassembler(std::size_t max_bytes, rt::Duration max_age, SampleSource source = {}, rt::Duration hold = kHold);
    // Takes one STREAM_FRAGMENT payload (and the sequence number of its frame, which a repeated
    // frame keeps); returns the oldest sample ready. A piece may set a held sample free as well as
    // complete one: call `release` after it until that returns nothing.
    std::optional<Sample> push(std::span<const std::uint8_t> payload, rt::Instant now,
                               std::optional<std::uint32_t> frame_seq = std::nullopt);
    // The next sample ready: one a piece set free, or one held whose time is up.
    std::optional<Sample> release(rt::Instant now);
    // Drops groups older than the age limit (and sets free held samples whose time is up).
    void expire(rt::Instant now);
    std::size_t groups() const noexcept { return groups_.size(); }
    std::size_t held() const noexcept { return holds_.size(); }
    std::size_t bytes() const noexcept { return bytes_; }
    // Samples completed within the age limit; their late duplicates are ignored.
    std::size_t completed() const noexcept { return done_.size(); }
    // Samples dropped because their pieces could not be told apart from another's.
    std::size_t dropped_ambiguous() const noexcept { return ambiguous_; }

private:
    struct Group {
        std::uint16_t stream_id;
        std::uint64_t timestamp;
        SampleBuffer buf;  // pieces land at index * kFragmentSize; the joined sample once complete
        std::array<std::uint16_t, kMaxFragments> lens{};
        std::array<std::uint64_t, kMaxFragments> hashes{};  // content hash of each piece
        std::array<std::uint32_t, kMaxFragments> seqs{};    // frame number less the index
        std::uint64_t digest = 0;  // of the pieces so far: tells a whole sample sent again
        std::size_t bytes = 0;  // reserved, counted against the bound
        std::vector<std::vector<std::uint8_t>> long_pieces;  // only for pieces over kFragmentSize
        rt::Instant created;
        rt::Instant held_until{};
        std::uint64_t mask = 0;
        std::uint32_t total_len = 0;
        std::uint16_t received = 0;
        std::uint16_t total_fragments = 0;
        // A piece joined that the numbering did not vouch for, below one the group held or numbered
        // otherwise than the group's (its lone group taking it).
        bool doubted = false;
        bool held = false;  // complete, held back (in holds_)
    };
    using Key = std::pair<std::uint16_t, std::uint64_t>;
    // Samples of one key (count and length) dropped as ambiguous: the pieces still due to them,
    // and what their numbering was.
    struct Dropped {
        Key key{};
        std::uint32_t total_len = 0;
        std::uint16_t total = 0;
        std::array<std::uint16_t, kMaxFragments> due{};
        std::array<std::uint32_t, 8> firsts{};  // first numbers of the dropped runs numbered one after another
        std::uint8_t n_firsts = 0;
        bool unnumbered = false;  // one was not such a run (or past the list)
        rt::Instant until{};
        std::vector<std::uint64_t> seen;  // hashes of the pieces taken, to know a repeat (a ring)
        std::size_t seen_at = 0;
        bool live = false;
    };
    static constexpr std::size_t kMaxDropped = 256;
    static constexpr std::size_t kSeen = 256;
    // Recently delivered samples, to tell a repeat from a new sample reusing the key (a clock that
    // does not move between samples): a sample is a repeat when one of the newest `kChecked`
    // deliveries of its key had the same length, count and digest; a piece that no open group
    // can take is, when one of them had a piece with its index (above 0) and content check.
    struct Done {
        Key key{};
        rt::Instant at{};
        std::uint64_t serial = 0;
        std::uint64_t prev = UINT64_MAX;  // serial of the previous completion of the key
        std::uint32_t total_len = 0;
        std::uint16_t total_fragments = 0;
        std::uint64_t digest = 0;
        std::uint32_t first = 0;  // frame number of its first piece
        std::array<std::uint32_t, kMaxFragments> sums{};
    };
    // In a fixed ring (oldest first) with an open-addressing index by key over it (the newest
    // completion of a key, chained to the older ones): no allocation once built.
    class Completed {
    public:
        static constexpr std::size_t kMax = 16384;
        static constexpr std::size_t kChecked = 16;
        bool is_repeat(const Key& k, std::uint32_t total_len, std::uint16_t total, std::uint16_t index,
                       std::uint32_t sum) const noexcept;
        bool is_repeat(const Key& k, std::uint32_t total_len, std::uint16_t total, std::uint64_t digest) const noexcept;
        // One of the key's newest samples (of several pieces) had its first piece numbered `first`.
        bool numbered(const Key& k, std::uint32_t first) const noexcept;
        void push(Done d);  // drops the oldest when full
        bool has(const Key& k) const noexcept;  // a sample completed under the key is remembered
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
    // How a stream's device numbers the frames of a sample's pieces, as its latest completed sample
    // showed: one after another with a first number other than the sample before's (what vouches
    // for a join); increasing in sending order (a count that skips numbers, or started afresh for
    // each sample); any other way (what says nothing); or not shown yet, taken as the protocol's
    // (one after another) where it rules groups out. A group lost incomplete makes it say nothing
    // until the next sample shows it.
    enum class Numbering : std::uint8_t { Unknown, Consecutive, Increasing, Other };
    struct Stream {
        std::uint16_t stream_id = 0;
        Numbering numbering = Numbering::Unknown;
        bool has_last = false;
        std::uint32_t last_first = 0;  // first number of its latest sample numbered one after another
        bool shares = false;           // two samples came under one of its timestamps
        rt::Instant used{};
    };
    static constexpr std::size_t kStreams = 64;
    // One warning as a burst of the same trouble begins; debug while it lasts (events under a
    // second apart).
    struct Burst {
        rt::Instant last{};
        bool any = false;
        LogLevel level(rt::Instant now) noexcept;
    };
    struct Piece;
    // Doubt: may take the piece, but the numbering speaks against it.
    enum class Fit : std::uint8_t { Apart, Doubt, Unknown, Same };
    using GroupIt = std::list<Group>::iterator;
    static Fit relate(const Group& g, const Piece& p, Numbering n, bool lone) noexcept;
    static Fit relate(const Dropped& d, const Piece& p, Numbering n) noexcept;
    static bool uniform(const Group& g) noexcept;
    // A held sample whose numbering tells the piece apart from it (one after another, or in sending order).
    static bool numbered_apart(const Group& g, const Piece& p, Numbering n) noexcept;
    void take(const Piece& p, std::span<const std::uint8_t> data, std::uint32_t offset, rt::Instant now);
    Stream& stream(std::uint16_t stream_id, rt::Instant now);
    Dropped* dropped(const Key& k, std::uint32_t total_len, std::uint16_t total, rt::Instant now) noexcept;
    // Drops `lost` into the key's dropped set with the piece, counted, with one warning per burst.
    void confuse(std::span<const GroupIt> lost, const Piece& p, Dropped* d, Stream& st, rt::Instant now);
    // Whether the piece counted a further sample dropped.
    bool take_into(Dropped& d, const Piece& p);
    void log_dropped(std::size_t samples, const Piece& p, rt::Instant now);
    void put(Group& g, const Piece& p, std::span<const std::uint8_t> data, std::uint32_t offset, bool vouched);
    void finish(GroupIt it, Stream& st, rt::Instant now);
    void join(Group& g);
    void deliver(GroupIt it, rt::Instant now);
    void flush_holds(rt::Instant now, const Piece* moved);
    SampleBuffer acquire();
    // A new, empty group (the oldest give way to the byte bound).
    GroupIt open(std::uint16_t stream_id, std::uint64_t ts, std::uint32_t total_len, std::uint16_t total, rt::Instant now);
    void lost_incomplete(const Group& g) noexcept;
    // Moves piece `index` of `from` into `to` (which lacks it).
    void move_piece(Group& from, Group& to, std::size_t index);
    void split_runs(const Piece& p);
    void drop(GroupIt it);
    std::optional<Sample> next_ready();
    std::size_t ambiguous_ = 0;  // samples dropped so
    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    rt::Duration max_age_;
    rt::Duration hold_;
    SampleSource source_;
    // Oldest first; few at a time, so a linear search beats a map. Nodes are kept for reuse.
    std::list<Group> groups_, spare_;
    std::vector<Dropped> dropped_;
    std::vector<Stream> streams_;
    std::vector<Sample> ready_;  // oldest first, from ready_head_
    std::size_t ready_head_ = 0;
    std::vector<GroupIt> holds_;  // held groups, in the order they completed
    std::vector<std::pair<GroupIt, Fit>> places_;  // scratch of push
    std::vector<GroupIt> lost_;                    // scratch of push
    std::vector<std::uint16_t> blocked_;           // scratch of flush_holds
    Burst ambiguous_burst_, evict_burst_;
    Completed done_;
};

}  // namespace kova::client
