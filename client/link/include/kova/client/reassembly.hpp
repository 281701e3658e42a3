// Joins STREAM_FRAGMENT pieces into stream samples.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kova/rt/time.hpp"

namespace kova::client {

using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::size_t kMaxFragments = 64;
inline constexpr std::size_t kFragmentSize = 1024;

// Bytes copied from received frames into samples since the process started, counted where they
// are copied: a sample should cost its own length once (benchmarks divide by bytes delivered).
std::uint64_t sample_bytes_copied() noexcept;
namespace detail {
void count_copied(std::size_t n) noexcept;
}

// A sample's storage while it is being filled: the shared sample receivers will hold, and the
// bytes behind it, writable until the sample is handed out.
struct SampleBuffer {
    Bytes sample;
    std::vector<std::uint8_t>* bytes = nullptr;
};
using SampleSource = std::function<SampleBuffer()>;

// Used by the actor; public for tests and benchmarks. Each piece is copied once, straight into the
// sample it belongs to; with a pooling source and once its tables are built, nothing is allocated
// per sample.
//
// Pieces are grouped by (stream id, timestamp); several samples may share one (a clock that does
// not move), so a group is one sample's pieces as far as the evidence tells:
// - a piece that is already in a group, or that equals a piece of a sample just delivered under
//   the key, is a repeat (a first piece may start a new sample alike the last one);
// - a stream whose frames are numbered by a counter (seen as a sample numbered one after another,
//   or two pieces of one group so numbered) has its groups chosen by that numbering: a piece joins
//   only a group whose pieces the counter puts in its own sample;
// - otherwise a piece joins the one group of its key with room for it; where several have room,
//   nothing tells them apart and they are dropped (counted), and the pieces they still wait for
//   are absorbed for the age limit.
// - a key's groups that the spacing a counter showed set apart, holding each index once and
//   numbered rising with the index (a counter shared with other streams steps as they send), are
//   one sample once the stream's next datagram is of another key, or at the age limit, where the
//   stream has delivered each sample under a timestamp of its own;
// - where the last sample numbered every piece apart (a counter, rising or falling), a later piece
//   equal in bytes and number to a delivered one is its copy and fills no other sample's slot;
// - a counter shows itself by numbers rising with the index inside a sample, whatever the step
//   (a counter shared with other streams), and the stream's spacing of a sample's pieces is what
//   its groups are judged by; a number given twice with other bytes shows there is none.
// - where numbers do not tell, a piece equal to a delivered one fills the free slot of the one
//   group that can take it (or waits aside for a sample still to begin, and so does a first piece
//   alike a delivered one), and the sample it completes is held until the stream's next datagram
//   that is no repeat: a different piece for that slot replaces it; anything else lets it go.
// A group that times out or is evicted incomplete is counted, unless it held only repeats.
class Reassembler {
public:
    struct Sample {
        std::uint16_t stream_id = 0;
        Bytes data;
        std::uint64_t timestamp = 0;  // of its pieces (not passed on to subscribers)
    };
    // How a stream numbers the pieces of one sample: each piece's frame number less the first's,
    // as its last whole sample of `total` pieces showed; for samples of other lengths, its steps
    // where they were even (one after another until a sample has shown them).
    struct Spacing {
        std::uint16_t total = 0;
        std::uint32_t step = 1;
        std::array<std::uint32_t, kMaxFragments> off{};
        std::uint32_t at(std::uint16_t of_total, std::uint16_t i) const noexcept {
            return of_total == total ? off[i] : i * step;
        }
    };
    // Without a source each sample gets a buffer of its own. `max_bytes` bounds what the groups in
    // flight reserve (1024 bytes per piece of each).
    Reassembler(std::size_t max_bytes, rt::Duration max_age, SampleSource source = {});
    // Takes one STREAM_FRAGMENT payload (and the sequence number of its frame, which a repeated
    // frame keeps); returns a sample once its last piece has arrived.
    std::optional<Sample> push(std::span<const std::uint8_t> payload, rt::Instant now,
                               std::optional<std::uint32_t> frame_seq = std::nullopt);
    // Drops groups older than the age limit (a sample held for the stream's next datagram goes out).
    void expire(rt::Instant now);
    // Samples a push or expire let go of beside what push returned (held for the stream's next
    // datagram, see below), oldest first: to be handed on before the push's own.
    bool take_released(Sample& out);
    // When a sample held for its stream's next datagram is due to go out without it: a few of the
    // stream's periods after it was whole (see hold_limit). Nothing while none is held.
    std::optional<rt::Instant> next_wake() const noexcept;
    // Lets go of the held samples whose wait is over (see take_released).
    void release_due(rt::Instant now);
    // A datagram of the stream that is no piece (a whole sample): lets go of what waited for one.
    void next_datagram(std::uint16_t stream_id, rt::Instant now) {
        settle(stream_id, nullptr, now);
        release_held(stream_id, now);
    }
    std::size_t groups() const noexcept { return groups_.size(); }
    std::size_t bytes() const noexcept { return bytes_; }
    // Samples completed within the age limit; their late duplicates are ignored.
    std::size_t completed() const noexcept { return done_.size(); }
    // Samples given up: groups that could not be told apart, or that timed out or were evicted
    // incomplete.
    std::uint64_t dropped() const noexcept { return dropped_; }

private:
    using Key = std::pair<std::uint16_t, std::uint64_t>;
    static constexpr std::uint64_t kNone = UINT64_MAX;
    // One received piece, parsed.
    struct Piece {
        Key key;
        std::uint32_t total_len = 0;
        std::uint32_t offset = 0;
        std::uint16_t index = 0;
        std::uint16_t total = 0;
        std::span<const std::uint8_t> data;
        std::uint32_t seq = 0;
        std::uint32_t sum = 0;  // content check: the bytes and the frame number
        bool consumed = false;  // taken by replace_filled
    };
    // What a stream has shown of its frame numbering.
    enum class Numbering : std::uint8_t { Unknown, Counted, Other };
    struct Group {
        Key key;
        SampleBuffer buf;  // pieces land at index * kFragmentSize
        std::array<std::uint16_t, kMaxFragments> lens{};
        std::array<std::uint32_t, kMaxFragments> sums{};
        std::array<std::uint32_t, kMaxFragments> seqs{};  // frame sequence numbers
        std::array<std::uint16_t, kMaxFragments> copies_of{};  // how many more times each came
        std::size_t bytes = 0;  // reserved, counted against the bound
        std::vector<std::vector<std::uint8_t>> long_pieces;  // only for pieces over kFragmentSize
        rt::Instant created;
        std::uint64_t mask = 0;
        std::uint64_t again = 0;      // pieces that came a second time
        std::uint64_t copy_mask = 0;  // pieces equal to those of a delivered sample
        std::uint64_t copy_of = kNone;  // that sample (its serial)
        std::uint32_t total_len = 0;
        std::uint16_t received = 0;
        std::uint16_t total = 0;
        bool spoilt = false;  // took a piece a dropped group was still owed: never delivered
        bool apart = false;   // holds two pieces a counter puts in two samples
        bool chosen = false;  // took a piece on trial (see choose)
        std::uint16_t owed_pieces = 0;  // taken while a dropped group was owed them
        bool uniform = true;  // every piece numbered with the first placed as the stream spaces them
        std::uint32_t first = 0;  // that piece's frame number less its place in the spacing
        std::uint64_t filled = 0;  // slots taken by a piece equal to a delivered one (see choose)
        // Under a counter, a whole sample delivered after (before) every piece of the group, on the
        // counter, bounds the group's own numbers: none at or past its first (last) number.
        std::optional<std::uint32_t> below, above;
        bool held = false;  // whole, waiting for the stream's next datagram
        rt::Instant held_until{};  // or until then
        bool copies() const noexcept { return copy_mask == mask; }
        bool has(std::uint16_t i) const noexcept { return (mask >> i) & 1u; }
    };
    using GroupIt = std::list<Group>::iterator;
    // Recently completed samples: what tells a repeated piece or sample from a new sample reusing
    // the key.
    struct Done {
        Key key{};
        rt::Instant at{};
        std::uint64_t serial = 0;
        std::uint64_t prev = kNone;  // serial of the previous completion of the key
        std::uint32_t total_len = 0;
        std::uint16_t total = 0;
        std::uint64_t again = 0;  // pieces that came a second time before it was complete
        std::array<std::uint32_t, kMaxFragments> sums{};
        std::array<std::uint32_t, kMaxFragments> seqs{};
    };
    // In a fixed ring (oldest first) with an open-addressing index by key over it (the newest
    // completion of a key, chained to the older ones): no allocation once built.
    class Completed {
    public:
        static constexpr std::size_t kMax = 16384;
        static constexpr std::size_t kChecked = 64;
        // Calls f(done) for the newest `kChecked` completions of the key, newest first, until f
        // returns true.
        template <class F>
        void find(const Key& k, F&& f) const {
            const Slot* s = slot(k);
            const Done* d = s ? live(s->serial) : nullptr;
            for (std::size_t n = 0; d && n < kChecked && !f(*d); ++n, d = live(d->prev)) {
            }
        }
        std::uint64_t push(Done d);  // drops the oldest when full; returns its serial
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
        std::vector<Done> ring_;  // up to kMax entries; serial s at s % kMax
        std::vector<Slot> table_;
        std::size_t size_ = 0;
        std::uint64_t pushed_ = 0;
    };
    // Pieces still owed, by index, to groups dropped because they could not be told apart.
    struct Owed {
        Key key{};
        std::uint32_t total_len = 0;
        std::uint16_t total = 0;
        rt::Instant at{};
        std::array<std::uint16_t, kMaxFragments> count{};
        std::vector<std::pair<std::uint16_t, std::uint32_t>> pieces;  // (index, content check) of the dropped
    };
    using Counts = std::array<std::uint16_t, kMaxFragments>;

    // The rules, in the order a piece meets them (reassembly.cpp).
    static std::optional<Piece> parse(std::span<const std::uint8_t> payload, std::uint32_t seq) noexcept;
    std::optional<Sample> replace_filled(Piece& p, rt::Instant now);
    void keep_loose(const Piece& p, rt::Instant now);
    void adopt_loose(Group& g);
    void release_held(std::uint16_t stream_id, rt::Instant now);
    const Done* delivered_copy(const Piece& p) const;
    bool number_reused(const Piece& p) const;
    bool begins_alike_held(const Piece& p) const;
    bool repeat_in_group(const Piece& p);
    bool repeat_of_dropped(const Piece& p) const;
    bool other_shape_only(const Piece& p) const;
    void learn_numbering(const Piece& p, Numbering& n);
    void regroup(const Key& key, std::uint32_t total_len, std::uint16_t total, rt::Instant now, bool relearned = false);
    bool relearn_step(const Piece& p);
    bool taken_for_a_repeat(const Group& g, const Piece& p) const;
    bool numbered(const Group& g) const noexcept;
    static bool rising_with_index(const Group& g, const Piece* p) noexcept;
    bool numbered_alongside(const Group& g, const Piece& p) const noexcept;
    bool fenced(const Group& g, std::uint32_t seq) const noexcept;
    void fence(const Group& done);
    void settle(std::uint16_t stream_id, const Piece* next, rt::Instant now, const Key* only = nullptr);
    bool settle_key(const Key& key, const Piece* next, rt::Instant now);
    // What the piece's frame number says beside a group's pieces (of other indices, but
    // `impossible`): each in its sample, one numbered with it, one in another sample, one no
    // counter gives.
    struct Fit {
        bool fits = true, same = false, apart = false, impossible = false;
    };
    Fit fit(const Group& g, const Piece& p) const noexcept;
    enum class Verdict : std::uint8_t { Join, New, Repeat, Apart };
    struct Choice {
        Verdict verdict;
        GroupIt group;
        bool on_trial = false;  // picked by a numbering the stream has not shown
        bool fill = false;      // a piece equal to a delivered one, into a slot left free
    };
    Choice choose(const Piece& p, const Done* copy, Numbering n);
    void drop_undecided(const Piece& p, rt::Instant now);
    GroupIt open(const Piece& p, rt::Instant now, bool evict = true);
    void place(Group& g, const Piece& p, std::uint64_t copy_of);
    std::optional<Sample> complete(GroupIt it, rt::Instant now);

    // Helpers.
    bool same_shape(const Group& g, const Piece& p) const noexcept {
        return g.key == p.key && g.total_len == p.total_len && g.total == p.total;
    }
    // Per stream: what its numbering has shown, and its latest delivered sample (timestamp, the
    // frame number of its last piece).
    struct Stream {
        std::uint16_t id = 0;
        Numbering numbering = Numbering::Unknown;
        bool delivered = false;
        std::uint64_t last_ts = 0;
        std::uint32_t last_seq = 0;
        std::uint32_t last_first = 0;  // the frame number of its first piece
        bool unique = false;  // its last sample numbered every piece apart (a counter, rising or falling)
        bool shared_timestamps = false;  // it delivered two samples in a row under one timestamp
        Spacing spacing;
        // Its pace, from its deliveries: the time between two, averaged (a gap of lost samples
        // counts as twice the pace at most). What a hold may wait for.
        std::optional<rt::Instant> last_done;
        rt::Duration period{};
    };
    // A wait for evidence lasts a few of the stream's periods, never less than the floor (a path
    // may hold a piece back that long), never past the age limit.
    static constexpr rt::Duration kHoldFloor = std::chrono::milliseconds(60);
    static constexpr int kHoldPeriods = 4;
    rt::Duration hold_limit(const Stream& st) const noexcept;
    Stream& stream(std::uint16_t id);
    const Spacing& spacing(std::uint16_t id) const noexcept;
    bool counted_stream(std::uint16_t id) const noexcept;
    static bool counted(const Group& g) noexcept;
    SampleBuffer acquire();
    // Removes a group; one that is given up incomplete is counted unless it held only copies.
    void drop(GroupIt it, bool given_up);
    bool first_warning(std::optional<std::pair<Key, rt::Instant>>& warned, const Key& key, rt::Instant now) const noexcept;
    std::vector<Owed>::iterator owed_for(const Piece& p);
    void pay(std::vector<Owed>::iterator owed, std::uint16_t index);
    // Adds the pieces dropped groups still wait for (less those that came twice) to the key's debt.
    std::vector<Owed>::iterator owe(const Key& key, std::uint32_t total_len, std::uint16_t total, rt::Instant now,
                                    const Counts& missing, const Counts& again);

    std::size_t max_bytes_;
    std::size_t bytes_ = 0;
    rt::Duration max_age_;
    SampleSource source_;
    std::uint64_t dropped_ = 0;
    // Oldest first; few at a time, so a linear search beats a map. Nodes are kept for reuse.
    std::list<Group> groups_, spare_;
    std::vector<GroupIt> takers_, fills_;  // reused by choose
    std::vector<Sample> released_;
    // Pieces equal to delivered ones that no group took (see keep_loose), oldest first.
    struct Loose {
        Key key;
        std::uint32_t total_len = 0, offset = 0;
        std::uint16_t index = 0, total = 0;
        std::uint32_t seq = 0, sum = 0;
        rt::Instant at;
        std::vector<std::uint8_t> data;
    };
    std::vector<Loose> loose_;
    std::size_t held_ = 0;  // groups held whole
    std::vector<Owed> owed_;
    std::vector<Key> split_;  // keys that opened a second group (see settle)
    std::vector<Stream> streams_;
    // One warning per burst of drops, or of pieces of another shape, under a key.
    std::optional<std::pair<Key, rt::Instant>> warned_, mismatch_warned_;
    Completed done_;
};

}  // namespace kova::client
