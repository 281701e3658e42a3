#include "kova/client/reassembly.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "kova/client/log.hpp"
#include "kova/core/varint.hpp"

namespace kova::client {

namespace {

std::atomic<std::uint64_t> g_sample_bytes_copied{0};

// Content check of one piece: eight bytes at a time, mixed; the length and the frame's sequence
// number are part of it.
std::uint32_t piece_sum(std::span<const std::uint8_t> d, std::uint32_t seq) noexcept {
    std::uint64_t h = (0x9E3779B97F4A7C15ull ^ d.size()) + (std::uint64_t{seq} << 20);
    std::size_t i = 0;
    for (; i + 8 <= d.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, d.data() + i, 8);
        h = (h ^ w) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    for (; i < d.size(); ++i) h = (h ^ d[i]) * 0x100000001B3ull;
    h ^= h >> 29;
    h *= 0xC4CEB9FE1A85EC53ull;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// What the frame numbers of two pieces of one shape (index i in frame s, index j in frame t) say
// under a counter that rises by at least one per frame, a sample's pieces sent in index order and
// one sample after another (so the frames of one sample lie between those of its neighbours): one
// sample numbered as the stream spaces a sample's pieces, one sample numbered otherwise (no whole
// sample fits between them), two samples (a piece numbered before a lower index, or a whole sample
// of the stream's spacing fits between them), or no such counter at all.
enum class Relation : std::uint8_t { Same, Near, Apart, Impossible };

Relation relate(std::uint16_t i, std::uint32_t s, std::uint16_t j, std::uint32_t t, std::uint16_t total,
                const Reassembler::Spacing& sp) noexcept {
    if (i > j) {
        std::swap(i, j);
        std::swap(s, t);
    }
    const std::int64_t d = static_cast<std::int32_t>(t - s);  // wraps with the counter
    if (i == j) return d >= total || d <= -std::int64_t{total} ? Relation::Apart : Relation::Impossible;
    const std::int64_t oi = sp.at(total, i), oj = sp.at(total, j), olast = sp.at(total, total - 1);
    if (d == oj - oi) return Relation::Same;
    // At least one number per frame: a sample's own pieces, and those of a whole sample between.
    if (d > 0 && d < j - i) return Relation::Impossible;
    const std::int64_t later = olast - oi + 1 + oj;       // t in the next sample, spaced as the stream spaces
    const std::int64_t earlier = std::int64_t{total} - j + i;  // t in an earlier sample: at least this far back
    if (d > 0 && d < later) return Relation::Near;
    if (d >= later || d <= -earlier) return Relation::Apart;
    return Relation::Impossible;
}

template <class F>
void each_piece(std::uint64_t mask, F&& f) {
    for (std::uint64_t m = mask; m; m &= m - 1) f(static_cast<std::uint16_t>(std::countr_zero(m)));
}

}  // namespace

std::uint64_t sample_bytes_copied() noexcept { return g_sample_bytes_copied.load(std::memory_order_relaxed); }
void detail::count_copied(std::size_t n) noexcept { g_sample_bytes_copied.fetch_add(n, std::memory_order_relaxed); }

Reassembler::Reassembler(std::size_t max_bytes, rt::Duration max_age, SampleSource source)
    : max_bytes_(max_bytes), max_age_(max_age), source_(std::move(source)) {}

std::optional<Reassembler::Sample> Reassembler::push(std::span<const std::uint8_t> payload, rt::Instant now,
                                                     std::optional<std::uint32_t> frame_seq) {
    auto parsed = parse(payload, frame_seq.value_or(0));
    if (!parsed) return std::nullopt;
    Piece& p = *parsed;
    if (p.total > kMaxFragments) {
        log(LogLevel::Warn, log_target::kReassembler,
            "Fragment group rejected: total_fragments={} exceeds MAX_FRAGMENTS={} for stream_id={}, timestamp={}",
            p.total, kMaxFragments, p.key.first, p.key.second);
        return std::nullopt;
    }
    if (p.total == 0 || p.index >= p.total) return std::nullopt;  // no sample has zero pieces
    settle(p.key.first, &p, now);
    if (auto replaced = replace_filled(p, now)) return replaced;
    if (p.consumed) return std::nullopt;
    // A first piece alike the first of a sample held because it began alike a delivered one: the
    // held sample's own evidence is spent (nothing came for that slot), and this one may begin a
    // sample alike it in turn, as it would once the held one went out.
    if (p.index == 0 && held_ > 0 && begins_alike_held(p)) release_held(p.key.first, now);
    const Done* copy = delivered_copy(p);
    if (copy && p.total == 1) return std::nullopt;  // a whole sample again
    if (repeat_in_group(p) || repeat_of_dropped(p)) return std::nullopt;
    Stream& st = stream(p.key.first);
    Numbering& n = st.numbering;
    // A counter rises with the clock: a piece of a later sample numbered before the last sample
    // delivered shows it is not the counter shown (numbered downwards, a count restarted), so the
    // numbering must show itself again.
    if (n == Numbering::Counted && st.delivered && p.key.second > st.last_ts &&
        static_cast<std::int32_t>(p.seq - st.last_seq) <= 0)
        n = Numbering::Unknown;
    if (!copy && number_reused(p)) {
        n = Numbering::Other;
        st.unique = false;
    }
    learn_numbering(p, n);
    if (n == Numbering::Counted) {
        if (relearn_step(p)) regroup(p.key, p.total_len, p.total, now, true);
        else regroup(p.key, p.total_len, p.total, now);
    }
    // A counter gives every frame a number of its own: a first piece equal in bytes and number to a
    // delivered one is its copy, not the start of a sample alike it (kept aside should the stream
    // show otherwise, see keep_loose).
    if (copy && p.index == 0 && n == Numbering::Counted) {
        keep_loose(p, now);
        return std::nullopt;
    }

    auto owed = owed_for(p);
    const bool owes = owed != owed_.end() && owed->count[p.index] > 0;
    const Choice c = choose(p, copy, n);
    GroupIt it = c.group;
    bool opened = false;
    // A repeat shows nothing new; anything else is the datagram a held sample waited for.
    if (c.verdict != Verdict::Repeat) release_held(p.key.first, now);
    switch (c.verdict) {
        case Verdict::Repeat:
            if (owes) pay(owed, p.index);
            if (copy && p.index != 0) keep_loose(p, now);
            return std::nullopt;
        case Verdict::Apart:
            drop_undecided(p, now);
            return std::nullopt;
        case Verdict::New:
            // A piece a dropped group still waits for starts no sample; a first piece may (it
            // cannot be told from a new sample's), but what it completes is not trusted.
            if (owes && p.index != 0) {
                pay(owed, p.index);
                return std::nullopt;
            }
            // The pieces' header tells samples of another length apart: each gets its own group.
            if (other_shape_only(p) && first_warning(mismatch_warned_, p.key, now))
                log(LogLevel::Warn, log_target::kReassembler, "Fragment group mismatch for stream_id={}, timestamp={}",
                    p.key.first, p.key.second);
            if (std::find(split_.begin(), split_.end(), p.key) == split_.end() &&
                std::any_of(groups_.begin(), groups_.end(), [&](const Group& g) { return g.key == p.key; }))
                split_.push_back(p.key);
            it = open(p, now);
            opened = true;
            break;
        case Verdict::Join:
            it->chosen = it->chosen || c.on_trial;
            break;
    }
    if (owes) {
        pay(owed_for(p), p.index);
        it->spoilt = true;
        ++it->owed_pieces;
    }
    place(*it, p, copy && !c.fill ? copy->serial : kNone);
    if (c.fill) it->filled |= std::uint64_t{1} << p.index;
    if (opened && !copy) adopt_loose(*it);
    // A first piece equal to a delivered one begins (or joins) a sample alike that one, or is its
    // copy: a sample it completes with pieces of its own waits for the stream's next datagram too, which
    // another first piece of the shape replaces it with.
    // (Under a counter the numbers tell a copy from a sample's own piece: no need.)
    if (copy && p.index == 0 && n != Numbering::Counted && !it->spoilt) it->filled |= 1u;
    if (it->received < it->total) return std::nullopt;
    return complete(it, now);
}

// Evidence: the stream's next datagram after a piece equal to a delivered one filled a slot. A
// different piece for that slot, of the same key and shape, shows the filler was a late copy: it
// takes the slot (the copy is dropped), and the sample goes out once no slot is so filled. It
// cannot mix: the filler came after the delivered sample whose piece it equals, and the replacing
// piece is the only other one that slot can hold. Where several groups have the slot so filled,
// nothing tells which it belongs to, and it is left to the usual rules.
std::optional<Reassembler::Sample> Reassembler::replace_filled(Piece& p, rt::Instant now) {
    const std::uint64_t bit = std::uint64_t{1} << p.index;
    GroupIt found = groups_.end();
    const bool counted = stream(p.key.first).numbering == Numbering::Counted;
    for (auto g = groups_.begin(); g != groups_.end(); ++g) {
        if (!(g->filled & bit) || g->spoilt || !same_shape(*g, p) || g->sums[p.index] == p.sum) continue;
        if (counted) {  // numbered with the group's other pieces as the counter spaces them
            Group without = *g;
            without.mask &= ~bit;
            without.uniform = false;
            if (without.mask && !fit(without, p).fits) continue;
        }
        if (found != groups_.end()) return std::nullopt;
        found = g;
    }
    if (found == groups_.end()) return std::nullopt;
    Group& g = *found;
    g.filled &= ~bit;
    g.mask &= ~bit;
    g.copy_mask &= ~bit;
    if (g.copy_mask == 0) g.copy_of = kNone;
    --g.received;
    g.uniform = false;  // judged piece by piece from here
    place(g, p, kNone);
    p.consumed = true;
    if (g.filled || g.received < g.total) return std::nullopt;
    if (g.held) {
        g.held = false;
        --held_;
    }
    return complete(found, now);
}

// A sample held for the stream's next datagram goes out when that datagram is anything but a
// repeat or a different piece for a slot a copy filled (or at the age limit): nothing came to show
// the filler was not the sample's own.
void Reassembler::release_held(std::uint16_t stream_id, rt::Instant now) {
    if (held_ == 0) return;
    for (auto g = groups_.begin(); g != groups_.end();) {
        const auto next = std::next(g);
        if (g->held && g->key.first == stream_id) {
            g->filled = 0;
            g->held = false;
            --held_;
            if (auto s = complete(g, now)) released_.push_back(std::move(*s));
        }
        g = next;
    }
}

// A piece equal to a delivered one that no open group took: its sample may not have begun yet
// (pieces reordered under a clock that stopped, its bytes those of the last sample). Kept for the
// age limit, a few at a time, for a new group to take (see adopt_loose). Equal ones are kept each:
// they may be pieces of two samples alike.
void Reassembler::keep_loose(const Piece& p, rt::Instant now) {
    std::erase_if(loose_, [&](const Loose& l) { return now - l.at > max_age_; });
    constexpr std::size_t kKept = 2 * kMaxFragments;
    if (loose_.size() >= kKept) loose_.erase(loose_.begin());
    loose_.push_back({p.key, p.total_len, p.offset, p.index, p.total, p.seq, p.sum, now,
                      std::vector<std::uint8_t>(p.data.begin(), p.data.end())});
}

// A group begun by a new first piece takes the loose pieces of its shape that its numbering lets
// it take, as it takes such a piece arriving after it: each fills a free slot, and the sample is
// held for the stream's next datagram. A loose piece is taken once.
void Reassembler::adopt_loose(Group& g) {
    for (auto l = loose_.begin(); l != loose_.end();) {
        Piece q{l->key, l->total_len, l->offset, l->index, l->total, l->data, l->seq, l->sum};
        // Under a counter a piece numbered as a delivered one is that one's copy.
        const bool numbered_so = stream(g.key.first).numbering != Numbering::Counted && !stream(g.key.first).unique;
        if (!same_shape(g, q) || g.has(q.index) || !numbered_so) {
            ++l;
            continue;
        }
        place(g, q, kNone);
        g.filled |= std::uint64_t{1} << q.index;
        l = loose_.erase(l);
    }
}

rt::Duration Reassembler::hold_limit(const Stream& st) const noexcept {
    return std::min(max_age_, std::max(kHoldFloor, kHoldPeriods * st.period));
}

std::optional<rt::Instant> Reassembler::next_wake() const noexcept {
    if (held_ == 0) return std::nullopt;
    std::optional<rt::Instant> at;
    for (const auto& g : groups_)
        if (g.held && (!at || g.held_until < *at)) at = g.held_until;
    return at;
}

// Nothing came to show the filler was not the sample's own within the time the stream's pace
// gives: the sample goes out as it is.
void Reassembler::release_due(rt::Instant now) {
    if (held_ == 0) return;
    for (auto g = groups_.begin(); g != groups_.end();) {
        const auto next = std::next(g);
        if (g->held && g->held_until <= now) {
            g->filled = 0;
            g->held = false;
            --held_;
            if (auto s = complete(g, now)) released_.push_back(std::move(*s));
        }
        g = next;
    }
}

bool Reassembler::take_released(Sample& out) {
    if (released_.empty()) return false;
    out = std::move(released_.front());
    released_.erase(released_.begin());
    return true;
}

// The six header varints, then the data; the frame number is part of the content check.
std::optional<Reassembler::Piece> Reassembler::parse(std::span<const std::uint8_t> payload, std::uint32_t seq) noexcept {
    const std::uint8_t* at = payload.data();
    const std::uint8_t* end = at + payload.size();
    Piece p;
    using core::varint::read;
    using core::varint::ReadStatus;
    if (read(at, end, p.key.first) != ReadStatus::Ok || read(at, end, p.key.second) != ReadStatus::Ok ||
        read(at, end, p.total_len) != ReadStatus::Ok || read(at, end, p.offset) != ReadStatus::Ok ||
        read(at, end, p.index) != ReadStatus::Ok || read(at, end, p.total) != ReadStatus::Ok) {
        return std::nullopt;
    }
    p.data = payload.subspan(static_cast<std::size_t>(at - payload.data()));  // where the reader stopped
    p.seq = seq;
    p.sum = piece_sum(p.data, seq);
    return p;
}

// Evidence: the key's recent deliveries. The newest of them holding this very piece (bytes and
// frame number), if any.
const Reassembler::Done* Reassembler::delivered_copy(const Piece& p) const {
    const Done* found = nullptr;
    done_.find(p.key, [&](const Done& d) {
        if (d.total_len == p.total_len && d.total == p.total && d.sums[p.index] == p.sum) found = &d;
        return found != nullptr;
    });
    return found;
}

bool Reassembler::begins_alike_held(const Piece& p) const {
    return std::any_of(groups_.begin(), groups_.end(), [&](const Group& g) {
        return g.held && (g.filled & 1u) && same_shape(g, p) && g.sums[0] == p.sum;
    });
}

// Evidence: the key's last delivery. A piece of other bytes numbered as one of its pieces shows
// the stream has no counter (which never gives a number twice).
bool Reassembler::number_reused(const Piece& p) const {
    bool reused = false;
    done_.find(p.key, [&](const Done& d) {
        for (std::size_t j = 0; j < d.total && !reused; ++j) reused = d.seqs[j] == p.seq;
        return true;  // the newest only
    });
    return reused;
}

// Evidence: the open groups. The same piece again in one of them is a repeat (or another sample's
// piece alike it, which nothing tells apart).
bool Reassembler::repeat_in_group(const Piece& p) {
    for (auto& g : groups_) {
        if (!same_shape(g, p) || !g.has(p.index) || g.sums[p.index] != p.sum) continue;
        g.again |= std::uint64_t{1} << p.index;
        ++g.copies_of[p.index];
        if (auto owed = owed_for(p); owed != owed_.end() && owed->count[p.index] > 0) pay(owed, p.index);
        return true;
    }
    return false;
}

// Evidence: the groups dropped because nothing told them apart. A copy of one of their pieces
// (but a first piece, which may begin a new sample alike) starts nothing.
bool Reassembler::repeat_of_dropped(const Piece& p) const {
    if (p.index == 0) return false;
    for (const auto& o : owed_) {
        if (o.key != p.key || o.total_len != p.total_len || o.total != p.total) continue;
        for (const auto& [i, sum] : o.pieces)
            if (i == p.index && sum == p.sum) return true;
    }
    return false;
}

// A piece of another shape than every open group of its key (copies aside) belongs to none.
bool Reassembler::other_shape_only(const Piece& p) const {
    bool fresh = false;
    for (const auto& g : groups_) {
        if (g.key != p.key) continue;
        if (same_shape(g, p)) return false;
        fresh = fresh || !g.copies();
    }
    return fresh;
}

// Evidence: the frame numbers, beside every piece of the key's groups. One numbered as no counter
// can number (0, constant, a count restarted, pieces of several samples interleaved) shows there is
// none. A group holding a piece numbered one after another with this one and another the counter
// puts in another sample shows both a counter and a group that holds two samples. A stream that
// has shown something else learns a counter only from a whole sample so numbered (see complete).
void Reassembler::learn_numbering(const Piece& p, Numbering& n) {
    if (n == Numbering::Other) return;
    bool impossible = false, mixed = false;
    for (const auto& g : groups_) {
        if (!same_shape(g, p)) continue;
        const Fit f = fit(g, p);
        impossible = impossible || f.impossible;
        mixed = mixed || (f.same && f.apart);
    }
    if (impossible) n = Numbering::Other;
    else if (mixed) n = Numbering::Counted;
}

// Once the numbering names samples, a key's groups are its classes: pieces put together before it
// did (in groups that the counter now shows hold two samples) are sorted again by their number.
void Reassembler::regroup(const Key& key, std::uint32_t total_len, std::uint16_t total, rt::Instant now, bool relearned) {
    const auto of_key = [&](const Group& g) { return g.key == key && g.total_len == total_len && g.total == total; };
    if (!relearned && std::none_of(groups_.begin(), groups_.end(), [&](const Group& g) { return of_key(g) && g.apart; })) return;
    struct Held {
        std::uint16_t index;
        std::uint32_t seq, sum;
        std::uint16_t again;
        bool copy, spoilt;
        std::uint64_t copy_of;
        rt::Instant created;
        std::vector<std::uint8_t> data;
    };
    std::vector<Held> held;
    for (auto g = groups_.begin(); g != groups_.end();) {
        const auto next = std::next(g);
        if (of_key(*g)) {
            each_piece(g->mask, [&](std::uint16_t j) {
                const std::uint8_t* src = g->long_pieces.empty() || g->long_pieces[j].empty()
                                              ? g->buf.bytes->data() + std::size_t{j} * kFragmentSize
                                              : g->long_pieces[j].data();
                held.push_back({j, g->seqs[j], g->sums[j], g->copies_of[j], ((g->copy_mask >> j) & 1u) != 0, g->spoilt,
                                g->copy_of, g->created, std::vector<std::uint8_t>(src, src + g->lens[j])});
            });
            drop(g, false);
        }
        g = next;
    }
    std::sort(held.begin(), held.end(), [](const Held& a, const Held& b) { return a.created < b.created; });
    std::vector<GroupIt> made;
    for (const auto& h : held) {
        const Spacing& sp = spacing(key.first);
        const std::uint32_t first = h.seq - sp.at(total, h.index);
        auto home = std::find_if(made.begin(), made.end(), [&](GroupIt g) {
            if (g->has(h.index)) return false;
            const auto j = static_cast<std::uint16_t>(std::countr_zero(g->mask));
            return g->seqs[j] - sp.at(total, j) == first;
        });
        Piece p{key, total_len, static_cast<std::uint32_t>(h.index * kFragmentSize), h.index, total, h.data, h.seq, h.sum};
        GroupIt g = home != made.end() ? *home : made.emplace_back(open(p, h.created, false));
        g->created = std::min(g->created, h.created);
        g->spoilt = g->spoilt || h.spoilt;
        g->again |= h.again ? std::uint64_t{1} << h.index : 0;
        g->copies_of[h.index] = h.again;
        place(*g, p, h.copy ? h.copy_of : kNone);
    }
    // A class made whole by the sorting alone has no piece of its own to return with: given up;
    // unless the sorting follows a step the key's pieces showed one after another (relearn_step).
    for (GroupIt g : made) {
        if (g->received < g->total) continue;
        if (relearned) {
            if (auto s = complete(g, now)) released_.push_back(std::move(*s));
            continue;
        }
        log(LogLevel::Warn, log_target::kReassembler,
            "Fragment group dropped: stream_id={}, timestamp={} may hold pieces of another sample under the timestamp",
            key.first, key.second);
        drop(g, true);
    }
}

// Evidence: the key's pieces one after another on the counter. A counter shared with other streams
// steps by as many frames as they send in between, and may step otherwise than the stream showed
// before (another stream began or stopped): where the key's pieces, with this one, run at one even
// step through two whole samples or more (every index in turn from a first piece, however the pieces
// were grouped before, no other piece of the key among or just before them), that step is the stream's spacing from now on. A loss could
// fake it only by dropping frames in an even pattern through both samples.
bool Reassembler::relearn_step(const Piece& p) {
    Stream& st = stream(p.key.first);
    const std::size_t need = 2 * std::size_t{p.total};
    if (p.total < 2) return false;
    struct Seen {
        std::uint32_t seq;
        std::uint16_t index;
    };
    std::vector<Seen> seen{{p.seq, p.index}};
    for (const auto& g : groups_) {
        if (g.key != p.key || !same_shape(g, p)) continue;
        if (g.spoilt || g.filled || g.held || g.copy_mask || g.chosen) return false;
        each_piece(g.mask, [&](std::uint16_t j) { seen.push_back({g.seqs[j], j}); });
    }
    if (seen.size() < need) return false;
    // Newest first, by their numbers relative to this piece's.
    std::sort(seen.begin(), seen.end(), [&](const Seen& a, const Seen& b) {
        return static_cast<std::int32_t>(a.seq - p.seq) > static_cast<std::int32_t>(b.seq - p.seq);
    });
    if (seen.front().seq != p.seq || (seen.size() > 1 && seen[1].seq == p.seq)) return false;
    const std::uint32_t step = p.seq - seen[1].seq;
    if (static_cast<std::int32_t>(step) < 1) return false;
    std::size_t run = 1;
    while (run < seen.size() && seen[run - 1].seq - seen[run].seq == step &&
           seen[run].index == (seen[run - 1].index + p.total - 1) % p.total)
        ++run;
    // From a first piece: trim the oldest to one.
    while (run > 0 && seen[run - 1].index != 0) --run;
    if (run < need) return false;
    // No other piece of the key numbered within a step of the run's first.
    if (run < seen.size() && static_cast<std::int32_t>(seen[run - 1].seq - seen[run].seq) <= static_cast<std::int32_t>(step))
        return false;
    Spacing sp;
    sp.total = p.total;
    sp.step = step;
    for (std::uint16_t j = 0; j < p.total; ++j) sp.off[j] = j * step;
    if (st.spacing.total == sp.total && st.spacing.off == sp.off) return false;
    st.spacing = sp;
    return true;
}

// Evidence: the key's last delivery had this (first) piece twice, numbered as here. The second
// may have been a group's own first piece, alike, taken for a repeat: a group numbered as that
// sample takes no later first piece.
bool Reassembler::taken_for_a_repeat(const Group& g, const Piece& p) const {
    if (p.index != 0) return false;
    bool taken = false;
    done_.find(p.key, [&](const Done& d) {
        if (d.total_len == p.total_len && d.total == p.total && (d.again & 1u) && d.seqs[0] == p.seq) {
            taken = true;
            each_piece(g.mask, [&](std::uint16_t j) { taken = taken && d.seqs[j] == g.seqs[j]; });
        }
        return true;  // the newest only
    });
    return taken;
}

bool Reassembler::numbered(const Group& g) const noexcept {
    if (g.received < 2) return false;
    const Spacing& sp = spacing(g.key.first);
    const auto first = static_cast<std::uint16_t>(std::countr_zero(g.mask));
    bool same = true;
    each_piece(g.mask, [&](std::uint16_t j) {
        same = same && g.seqs[j] - sp.at(g.total, j) == g.seqs[first] - sp.at(g.total, first);
    });
    return same;
}

// Evidence: the group's frame numbers (and the piece's, if given) beside their indices. Under a
// counter that rises by at least one per frame and sends a sample's pieces in index order, every
// higher index is numbered at least that many frames later, whatever the step.
bool Reassembler::rising_with_index(const Group& g, const Piece* p) noexcept {
    std::int64_t last_seq = 0;
    int last_index = -1;
    bool rising = true;
    auto next = [&](int index, std::uint32_t seq) {
        if (last_index >= 0 && static_cast<std::int32_t>(seq - static_cast<std::uint32_t>(last_seq)) < index - last_index)
            rising = false;
        last_index = index;
        last_seq = seq;
    };
    each_piece(g.mask, [&](std::uint16_t j) {
        if (p && last_index < p->index && p->index < j) next(p->index, p->seq);
        next(j, g.seqs[j]);
    });
    if (p && last_index < p->index) next(p->index, p->seq);
    return rising;
}

// Which open group the piece joins. Where the numbering names samples, only a group the counter
// puts it with, preferably one numbered one after another with it; otherwise any group with room.
// A piece equal to a delivered one (but a first piece) continues only a sample that began alike
// that one, else it is a repeat.
Reassembler::Choice Reassembler::choose(const Piece& p, const Done* copy, Numbering n) {
    takers_.clear();
    fills_.clear();
    const bool continues = copy && p.index != 0;
    const bool by_number = n == Numbering::Counted;
    bool numbered_with = false;  // a taker judged by its numbering holds a piece numbered one after another with it
    for (auto g = groups_.begin(); g != groups_.end(); ++g) {
        if (!same_shape(*g, p) || g->has(p.index)) continue;
        const bool alike = !continues || g->copy_of == copy->serial;
        if (taken_for_a_repeat(*g, p)) continue;
        // Before the stream has shown its numbering, a group of pieces numbered one after another
        // has shown its own: it refuses a piece the counter puts in another sample, unless the
        // piece shows there is no counter.
        if (by_number) {
            const Fit f = fit(*g, p);
            if (!f.fits) continue;
            numbered_with = numbered_with || f.same;
        } else if (n == Numbering::Unknown && numbered(*g)) {
            const Fit f = fit(*g, p);
            if (f.apart && !f.impossible) continue;
            if (alike) numbered_with = numbered_with || f.same;
        } else if (n == Numbering::Unknown && g->received >= 2 && rising_with_index(*g, nullptr) &&
                   !rising_with_index(*g, &p)) {
            // Numbered rising with the index by another step than the stream has shown: a piece
            // out of that order is another sample's (a stream with no counter loses a sample here,
            // never mixes one).
            continue;
        }
        (alike ? takers_ : fills_).push_back(g);
    }
    // A piece equal to a delivered one, where no sample began alike: a late copy, or the same
    // bytes again in a new sample (an untouched sensor under a clock that does not move). Where one
    // open group has the slot free it takes the piece and holds the sample until the stream's next
    // datagram shows whether another piece for that slot comes (see replace_filled); elsewhere it
    // is a repeat.
    if (continues && takers_.empty()) {
        // (Under a counter the numbers tell: a piece numbered as a delivered one is its copy.)
        // (Nor where every piece was numbered apart, falling as well: the same number is the same piece.)
        if (n != Numbering::Counted && !stream(p.key.first).unique && fills_.size() == 1 && !fills_.front()->spoilt)
            return {Verdict::Join, fills_.front(), false, true};
        return {Verdict::Repeat, groups_.end()};
    }
    const auto keep_only = [&](auto&& pred) {
        if (std::any_of(takers_.begin(), takers_.end(), pred)) std::erase_if(takers_, [&](GroupIt g) { return !pred(g); });
    };
    if (numbered_with) keep_only([&](GroupIt g) { return numbered_alongside(*g, p); });
    // A group that took a dropped group's piece takes more only where no other can; a sample
    // begun with copies takes a new piece only where no other sample can.
    keep_only([](GroupIt g) { return !g->spoilt; });
    if (!copy) keep_only([](GroupIt g) { return !g->copies(); });
    if (takers_.empty()) return {Verdict::New, groups_.end()};
    if (takers_.size() == 1) return {Verdict::Join, takers_.front()};
    // Before the stream has shown its numbering, a lone piece numbered with this one picks its
    // group on trial: delivered only if numbered one after another throughout, and never where
    // the pick alone would complete it (nothing would be left to check it by).
    if (n == Numbering::Unknown) {
        GroupIt pick = groups_.end();
        std::size_t picks = 0;
        for (GroupIt g : takers_)
            if (numbered_alongside(*g, p)) pick = g, ++picks;
        if (picks == 1 && pick->received + 1 < pick->total) return {Verdict::Join, pick, true};
    }
    return {Verdict::Apart, groups_.end()};
}

bool Reassembler::numbered_alongside(const Group& g, const Piece& p) const noexcept { return fit(g, p).same; }

// Evidence: the key's groups together. Set apart by the spacing the stream's counter showed
// before, they may be one sample whose counter steps otherwise now (shared with other streams as
// they send): where they hold each index once, nothing else of the key is about, and every number
// rises with the index by at least one per frame, and the stream has delivered each sample under a
// timestamp of its own (none yet under this one), they are that sample once the stream's next
// datagram is of another key (its clock moved on: nothing more of the key is coming) or at the age
// limit: joined and delivered. Under the same key, later pieces may show them two samples.
// Only keys that opened a second group are looked at (see push): few, so a piece costs little.
void Reassembler::settle(std::uint16_t stream_id, const Piece* next, rt::Instant now, const Key* only) {
    if (split_.empty()) return;
    std::erase_if(split_, [&](const Key& k) {
        if (k.first != stream_id || (only && k != *only)) return false;
        settle_key(k, next, now);
        return std::none_of(groups_.begin(), groups_.end(), [&](const Group& g) { return g.key == k; });
    });
}

bool Reassembler::settle_key(const Key& key, const Piece* next, rt::Instant now) {
    std::vector<GroupIt> parts;
    std::uint64_t mask = 0;
    std::array<std::uint32_t, kMaxFragments> seqs{};
    for (auto g = groups_.begin(); g != groups_.end(); ++g) {
        if (g->key != key) continue;
        if (!parts.empty() && !same_shape(*g, Piece{key, parts.front()->total_len, 0, 0, parts.front()->total}))
            return false;
        if (g->spoilt || g->copy_mask || g->filled || g->held || g->chosen || (mask & g->mask)) return false;
        mask |= g->mask;
        each_piece(g->mask, [&](std::uint16_t j) { seqs[j] = g->seqs[j]; });
        parts.push_back(g);
    }
    if (parts.size() < 2) return false;
    // Only where the stream has delivered each sample under a timestamp of its own, none yet under this.
    if (!stream(key.first).delivered || stream(key.first).shared_timestamps) return false;
    bool seen = false;
    done_.find(key, [&](const Done&) { return seen = true; });
    if (seen) return false;
    const std::uint16_t total = parts.front()->total;
    if (mask != (total == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << total) - 1)) return false;
    for (std::uint16_t j = 1; j < total; ++j)
        if (static_cast<std::int32_t>(seqs[j] - seqs[j - 1]) < 1) return false;
    if (next && next->key == key) return false;
    // A whole sample delivered between two of them on the counter sets them apart for good.
    for (GroupIt a : parts)
        for (GroupIt b : parts) {
            bool apart = false;
            if (a != b) each_piece(b->mask, [&](std::uint16_t j) { apart = apart || fenced(*a, b->seqs[j]); });
            if (apart) return false;
        }
    const Piece shape{key, parts.front()->total_len, 0, 0, total};
    if (owed_for(shape) != owed_.end()) return false;
    if (std::any_of(loose_.begin(), loose_.end(), [&](const Loose& l) { return l.key == key; })) return false;
    GroupIt into = parts.front();
    for (std::size_t k = 1; k < parts.size(); ++k) {
        GroupIt g = parts[k];
        each_piece(g->mask, [&](std::uint16_t j) {
            const std::uint8_t* src = g->long_pieces.empty() || g->long_pieces[j].empty()
                                          ? g->buf.bytes->data() + std::size_t{j} * kFragmentSize
                                          : g->long_pieces[j].data();
            const std::vector<std::uint8_t> data(src, src + g->lens[j]);
            Piece q{key, into->total_len, static_cast<std::uint32_t>(j * kFragmentSize), j, total, data, g->seqs[j], g->sums[j]};
            into->again |= g->again & (std::uint64_t{1} << j);
            into->copies_of[j] = g->copies_of[j];
            place(*into, q, kNone);
        });
        into->created = std::min(into->created, g->created);
        drop(g, false);
    }
    into->apart = false;  // the spacing alone set them apart
    if (auto s = complete(into, now)) released_.push_back(std::move(*s));
    return true;
}

// Evidence: the stream's whole samples delivered while the group was open. Under a counter the
// numbers of one sample lie between those of its neighbours, so a whole sample numbered after (or
// before) every piece of the group separates it from any piece numbered past that sample: however
// long ago, and whatever step the stream has shown.
void Reassembler::fence(const Group& done) {
    if (stream(done.key.first).numbering != Numbering::Counted) return;
    const std::uint32_t first = done.seqs[0], last = done.seqs[done.total - 1];
    for (auto& g : groups_) {
        if (&g == &done || g.key.first != done.key.first || g.mask == 0) continue;
        bool before = true, after = true;
        each_piece(g.mask, [&](std::uint16_t j) {
            before = before && static_cast<std::int32_t>(g.seqs[j] - first) < 0;
            after = after && static_cast<std::int32_t>(g.seqs[j] - last) > 0;
        });
        if (before && (!g.below || static_cast<std::int32_t>(first - *g.below) < 0)) g.below = first;
        if (after && (!g.above || static_cast<std::int32_t>(last - *g.above) > 0)) g.above = last;
    }
}

bool Reassembler::fenced(const Group& g, std::uint32_t seq) const noexcept {
    if (!counted_stream(g.key.first)) return false;
    return (g.below && static_cast<std::int32_t>(seq - *g.below) >= 0) || (g.above && static_cast<std::int32_t>(seq - *g.above) <= 0);
}

// The piece's frame number beside each of the group's: at once where the group is numbered one
// after another and the piece with it.
Reassembler::Fit Reassembler::fit(const Group& g, const Piece& p) const noexcept {
    Fit f;
    if (g.received > 0 && fenced(g, p.seq)) {
        f.fits = false;
        f.apart = true;
        return f;
    }
    const Spacing& sp = spacing(g.key.first);
    const std::uint64_t others = g.mask & ~(std::uint64_t{1} << p.index);
    if (g.received > 0 && g.uniform && p.seq - sp.at(p.total, p.index) == g.first) {
        f.same = others != 0;
        f.impossible = g.has(p.index);  // another piece in the same frame
        return f;
    }
    each_piece(g.mask, [&](std::uint16_t j) {
        const Relation r = relate(p.index, p.seq, j, g.seqs[j], p.total, sp);
        f.impossible = f.impossible || r == Relation::Impossible;
        if (j == p.index) return;
        f.fits = f.fits && (r == Relation::Same || r == Relation::Near);
        f.same = f.same || r == Relation::Same;
        f.apart = f.apart || r == Relation::Apart;
    });
    return f;
}

// Nothing tells the key's groups apart: drop them rather than guess, and remember the pieces they
// still wait for, so those start no sample.
void Reassembler::drop_undecided(const Piece& p, rt::Instant now) {
    auto owed = owed_for(p);
    const bool burst = owed != owed_.end();
    const std::uint64_t before = dropped_;
    Counts missing{}, again{};
    bool any = false;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> pieces;
    for (auto g = groups_.begin(); g != groups_.end();) {
        const auto next = std::next(g);
        if (same_shape(*g, p)) {
            if (!g->copies() && !g->spoilt) {
                any = true;
                for (std::uint16_t i = 0; i < p.total; ++i) {
                    missing[i] += !g->has(i);
                    again[i] += g->copies_of[i];  // a piece that came twice may have been the other's, alike
                }
            }
            each_piece(g->mask, [&](std::uint16_t j) { pieces.emplace_back(j, g->sums[j]); });
            drop(g, true);
        }
        g = next;
    }
    if (any) {
        owed = owe(p.key, p.total_len, p.total, now, missing, again);
        owed->pieces.insert(owed->pieces.end(), pieces.begin(), pieces.end());
        owed->pieces.emplace_back(p.index, p.sum);
        // The latest few groups' worth: a clock that does not move keeps the key for good.
        constexpr std::size_t kKept = 4 * kMaxFragments;
        if (owed->pieces.size() > kKept)
            owed->pieces.erase(owed->pieces.begin(), owed->pieces.end() - static_cast<std::ptrdiff_t>(kKept));
        if (owed->count[p.index] > 0) pay(owed, p.index);  // this piece was one of them
    }
    if (dropped_ > before && !burst && first_warning(warned_, p.key, now)) {
        log(LogLevel::Warn, log_target::kReassembler,
            "Fragment groups dropped: samples sharing stream_id={}, timestamp={} cannot be told apart ({} dropped)",
            p.key.first, p.key.second, dropped_ - before);
    }
}

// A new group for the piece, making room under the bound by evicting the oldest (not while
// sorting a key's pieces again: they fit where they were).
Reassembler::GroupIt Reassembler::open(const Piece& p, rt::Instant now, bool evict) {
    const std::size_t need = std::size_t{p.total} * kFragmentSize;
    while (evict && !groups_.empty() && bytes_ + need > max_bytes_) {
        const Group& oldest = groups_.front();
        log(LogLevel::Warn, log_target::kReassembler,
            "Fragment group evicted (too many in flight): stream_id={}, timestamp={}, received={}/{}",
            oldest.key.first, oldest.key.second, oldest.received, oldest.total);
        drop(groups_.begin(), true);
    }
    if (spare_.empty()) spare_.emplace_back();
    groups_.splice(groups_.end(), spare_, spare_.begin());
    const auto it = std::prev(groups_.end());
    Group& g = *it;
    g.key = p.key;
    g.buf = acquire();
    g.buf.bytes->resize(need);
    g.created = now;
    g.mask = g.again = g.copy_mask = 0;
    g.copy_of = kNone;
    g.copies_of.fill(0);
    g.received = 0;
    g.total_len = p.total_len;
    g.total = p.total;
    g.bytes = need;
    g.spoilt = g.apart = g.chosen = false;
    g.owed_pieces = 0;
    g.filled = 0;
    g.held = false;
    g.below.reset();
    g.above.reset();
    g.uniform = true;
    g.first = 0;
    bytes_ += need;
    return it;
}

// Stores the piece in its group: its own 1024-byte stretch (a longer one, which no device sends,
// is kept aside).
void Reassembler::place(Group& g, const Piece& p, std::uint64_t copy_of) {
    const std::uint32_t first = p.seq - spacing(g.key.first).at(p.total, p.index);
    if (g.received == 0) {
        g.first = first;
        g.uniform = true;
    } else if (!g.uniform || first != g.first) {
        // Where the numbering shows no counter, it is not looked at: sorted by number should a
        // counter show later.
        if (stream(g.key.first).numbering == Numbering::Other) {
            g.apart = true;
        } else {
            const Fit f = fit(g, p);
            g.apart = g.apart || f.apart || f.impossible;
        }
        g.uniform = false;
    }
    const std::uint64_t bit = std::uint64_t{1} << p.index;
    g.mask |= bit;
    ++g.received;
    if (copy_of != kNone) {
        g.copy_mask |= bit;
        g.copy_of = copy_of;
    }
    if (p.offset != static_cast<std::uint32_t>(p.index) * kFragmentSize) {
        log(LogLevel::Warn, log_target::kReassembler, "Fragment offset mismatch: expected {}, got {}",
            static_cast<std::uint32_t>(p.index) * kFragmentSize, p.offset);
    }
    const std::size_t n = p.data.size();
    if (n <= kFragmentSize) {
        std::memcpy(g.buf.bytes->data() + std::size_t{p.index} * kFragmentSize, p.data.data(), n);
    } else {
        if (g.long_pieces.empty()) g.long_pieces.resize(p.total);
        g.long_pieces[p.index].assign(p.data.begin(), p.data.end());
        g.bytes += n;
        bytes_ += n;
    }
    detail::count_copied(n);
    g.lens[p.index] = static_cast<std::uint16_t>(n);
    g.sums[p.index] = p.sum;
    g.seqs[p.index] = p.seq;
}

// A whole group: a repeat of a delivered sample is dropped; one that took a dropped group's piece
// is given up (it may hold another sample's); otherwise its pieces are joined in index order, cut to
// total_len, and the sample is remembered. What a sample of several pieces shows of the numbering
// is what its stream goes by.
std::optional<Reassembler::Sample> Reassembler::complete(GroupIt it, rt::Instant now) {
    Group& g = *it;
    if (g.copies()) {
        drop(it, false);
        return std::nullopt;
    }
    Stream& st = stream(g.key.first);
    if (g.filled) {
        g.held = true;  // until the stream's next datagram, or a few of its periods
        g.held_until = now + hold_limit(st);
        ++held_;
        return std::nullopt;
    }
    bool consecutive = true;
    each_piece(g.mask, [&](std::uint16_t j) {
        consecutive = consecutive && g.seqs[j] - st.spacing.at(g.total, j) == g.seqs[0];
    });
    const bool unsure = g.spoilt || (g.chosen && !consecutive);
    if (!unsure) {
        // Numbered rising with the index (whatever the step: a counter shared with other streams
        // leaves gaps), and after the stream's last sample where the clock moved on: a counter,
        // whose spacing of a sample's pieces the stream goes by from now on; numbered before it, a
        // counter restarted or none, to be shown again. A sample of the same or an earlier
        // timestamp, late or reordered, tells nothing of the order.
        bool rising_inside = true;
        for (std::size_t j = 1; j < g.total; ++j)
            rising_inside = rising_inside && static_cast<std::int32_t>(g.seqs[j] - g.seqs[j - 1]) > 0;
        const bool rising = !st.delivered || g.key.second <= st.last_ts ||
                            static_cast<std::int32_t>(g.seqs[0] - st.last_seq) > 0;
        // Numbered as the stream's last sample was (0, 1, 2 afresh in each): no counter, which
        // never gives a number twice.
        const bool again = st.delivered && g.seqs[0] == st.last_first && g.seqs[g.total - 1] == st.last_seq;
        if (g.total > 1) {
            // Every piece numbered apart, rising or falling, and apart from the last sample's.
            bool apart = !again;
            for (std::size_t j = 0; j < g.total; ++j)
                for (std::size_t k = j + 1; k < g.total; ++k) apart = apart && g.seqs[j] != g.seqs[k];
            st.unique = apart;
            st.numbering = !rising_inside || again ? Numbering::Other
                           : rising               ? Numbering::Counted
                                                  : Numbering::Unknown;
            if (rising_inside) {
                st.spacing.total = g.total;
                for (std::size_t j = 0; j < g.total; ++j) st.spacing.off[j] = g.seqs[j] - g.seqs[0];
                bool even = true;
                for (std::size_t j = 2; j < g.total; ++j) even = even && g.seqs[j] - g.seqs[j - 1] == g.seqs[1] - g.seqs[0];
                st.spacing.step = even ? g.seqs[1] - g.seqs[0] : 1;
            }
        }
        if (st.last_done && now > *st.last_done) {
            const rt::Duration gap = now - *st.last_done;
            st.period = st.period == rt::Duration::zero() ? gap : (7 * st.period + std::min(gap, 2 * st.period)) / 8;
        }
        st.last_done = now;
        st.shared_timestamps = st.shared_timestamps || (st.delivered && g.key.second == st.last_ts);
        fence(g);
        if (!st.delivered || g.key.second >= st.last_ts) {
            st.delivered = true;
            st.last_ts = g.key.second;
            st.last_seq = g.seqs[g.total - 1];
            st.last_first = g.seqs[0];
        }
    }
    if (unsure) {
        if (counted(g)) ++dropped_;
        if (first_warning(warned_, g.key, now))
            log(LogLevel::Warn, log_target::kReassembler,
                "Fragment group dropped: stream_id={}, timestamp={} may hold pieces of another sample under the timestamp",
                g.key.first, g.key.second);
        drop(it, false);
        return std::nullopt;
    }
    // In place (only short pieces before the last move), or into a fresh buffer when a long piece
    // was kept aside.
    SampleBuffer out = std::move(g.buf);
    std::size_t len = 0;
    if (g.long_pieces.empty()) {
        auto* b = out.bytes->data();
        for (std::size_t i = 0; i < g.total; ++i) {
            const std::size_t at = i * kFragmentSize;
            if (len != at && g.lens[i] > 0) {
                std::memmove(b + len, b + at, g.lens[i]);
                detail::count_copied(g.lens[i]);
            }
            len += g.lens[i];
        }
    } else {
        SampleBuffer joined = acquire();
        joined.bytes->clear();
        for (std::size_t i = 0; i < g.total; ++i) {
            const auto* src = g.long_pieces[i].empty() ? out.bytes->data() + i * kFragmentSize : g.long_pieces[i].data();
            joined.bytes->insert(joined.bytes->end(), src, src + g.lens[i]);
            detail::count_copied(g.lens[i]);
        }
        len = joined.bytes->size();
        out = std::move(joined);
    }
    out.bytes->resize(std::min<std::size_t>(len, g.total_len));
    Sample s{g.key.first, std::move(out.sample), g.key.second};
    Done d;
    d.key = g.key;
    d.at = now;
    d.total_len = g.total_len;
    d.total = g.total;
    d.sums = g.sums;
    d.seqs = g.seqs;
    d.again = g.again;
    done_.push(d);
    drop(it, false);
    return s;
}

void Reassembler::expire(rt::Instant now) {
    done_.expire_before(now - max_age_);
    std::erase_if(owed_, [&](const Owed& o) { return now - o.at > max_age_; });
    std::erase_if(loose_, [&](const Loose& l) { return now - l.at > max_age_; });
    // Groups of a counted stream are counted by sample: sorted first where the counter shows two
    // samples in one.
    for (bool again = true; again;) {
        again = false;
        for (const auto& g : groups_) {
            if (g.apart && stream(g.key.first).numbering == Numbering::Counted) {
                const Key k = g.key;
                const std::uint32_t len = g.total_len;
                const std::uint16_t total = g.total;
                regroup(k, len, total, now);
                again = true;
                break;
            }
        }
    }
    for (const Key k : std::vector<Key>(split_)) {
        if (std::any_of(groups_.begin(), groups_.end(), [&](const Group& g) { return g.key == k && now - g.created > max_age_; }))
            settle(k.first, nullptr, now, &k);
    }
    for (auto it = groups_.begin(); it != groups_.end();) {
        auto next = std::next(it);
        if (it->held && now - it->created > max_age_) {
            it->filled = 0;
            it->held = false;
            --held_;
            if (auto s = complete(it, now)) released_.push_back(std::move(*s));
        } else if (now - it->created > max_age_) {
            log(LogLevel::Debug, log_target::kReassembler,
                "Fragment group timeout: stream_id={}, timestamp={}, received={}/{}", it->key.first, it->key.second,
                it->received, it->total);
            drop(it, true);
        }
        it = next;
    }
}

const Reassembler::Spacing& Reassembler::spacing(std::uint16_t id) const noexcept {
    static const Spacing one_after_another{};
    auto it = std::find_if(streams_.begin(), streams_.end(), [&](const Stream& e) { return e.id == id; });
    return it == streams_.end() ? one_after_another : it->spacing;
}

bool Reassembler::counted_stream(std::uint16_t id) const noexcept {
    auto it = std::find_if(streams_.begin(), streams_.end(), [&](const Stream& e) { return e.id == id; });
    return it != streams_.end() && it->numbering == Numbering::Counted;
}

Reassembler::Stream& Reassembler::stream(std::uint16_t id) {
    auto it = std::find_if(streams_.begin(), streams_.end(), [&](const Stream& e) { return e.id == id; });
    if (it == streams_.end()) {
        Stream st;
        st.id = id;
        return streams_.emplace_back(st);
    }
    return *it;
}

// A group given up is one sample lost, unless it held only repeats, or only pieces owed to
// groups already counted.
bool Reassembler::counted(const Group& g) noexcept { return !g.copies() && (!g.spoilt || g.received > g.owed_pieces); }

SampleBuffer Reassembler::acquire() {
    if (source_) return source_();
    auto v = std::make_shared<std::vector<std::uint8_t>>();
    auto* bytes = v.get();
    return SampleBuffer{std::move(v), bytes};
}

void Reassembler::drop(GroupIt it, bool given_up) {
    if (given_up && counted(*it)) ++dropped_;
    if (it->held) {
        it->held = false;
        --held_;
    }
    bytes_ -= it->bytes;
    it->buf = SampleBuffer{};
    it->long_pieces.clear();
    spare_.splice(spare_.end(), groups_, it);
}

bool Reassembler::first_warning(std::optional<std::pair<Key, rt::Instant>>& warned, const Key& key,
                                rt::Instant now) const noexcept {
    const bool first = !warned || warned->first != key || now - warned->second > max_age_;
    warned = std::pair{key, now};
    return first;
}

std::vector<Reassembler::Owed>::iterator Reassembler::owed_for(const Piece& p) {
    return std::find_if(owed_.begin(), owed_.end(),
                        [&](const Owed& o) { return o.key == p.key && o.total_len == p.total_len && o.total == p.total; });
}

void Reassembler::pay(std::vector<Owed>::iterator owed, std::uint16_t index) {
    if (owed == owed_.end() || owed->count[index] == 0) return;
    --owed->count[index];  // kept for the age limit: what the dropped groups held tells their copies
}

std::vector<Reassembler::Owed>::iterator Reassembler::owe(const Key& key, std::uint32_t total_len, std::uint16_t total,
                                                          rt::Instant now, const Counts& missing, const Counts& again) {
    auto owed = std::find_if(owed_.begin(), owed_.end(),
                             [&](const Owed& o) { return o.key == key && o.total_len == total_len && o.total == total; });
    if (owed == owed_.end()) owed = owed_.insert(owed_.end(), Owed{key, total_len, total, now, {}});
    owed->at = now;
    for (std::size_t i = 0; i < kMaxFragments; ++i)
        owed->count[i] += static_cast<std::uint16_t>(missing[i] - std::min(missing[i], again[i]));
    return owed;
}

std::size_t Reassembler::Completed::home(const Key& k) noexcept {
    const std::uint64_t h = (k.second ^ (std::uint64_t{k.first} << 48)) * 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> 32) & (kTable - 1);
}

const Reassembler::Completed::Slot* Reassembler::Completed::slot(const Key& k) const noexcept {
    if (table_.empty()) return nullptr;
    for (std::size_t i = home(k);; i = (i + 1) & (kTable - 1)) {
        const Slot& s = table_[i];
        if (!s.used) return nullptr;
        if (s.ts == k.second && s.stream_id == k.first) return &s;
    }
}

const Reassembler::Done* Reassembler::Completed::live(std::uint64_t serial) const noexcept {
    if (serial == kNone || serial >= pushed_ || pushed_ - serial > size_) return nullptr;
    return &ring_[serial % kMax];
}

std::uint64_t Reassembler::Completed::push(Done d) {
    if (table_.empty()) {
        table_.resize(kTable);
        ring_.resize(kMax);
    }
    // Bounded: past the cap the oldest entries go first (a 1 kHz stream over the window fits).
    if (size_ == kMax) pop_oldest();
    d.serial = pushed_++;
    const Key k = d.key;
    for (std::size_t i = home(k);; i = (i + 1) & (kTable - 1)) {
        Slot& s = table_[i];
        if (!s.used || (s.ts == k.second && s.stream_id == k.first)) {
            d.prev = s.used ? s.serial : kNone;
            s = Slot{k.second, d.serial, k.first, true};
            break;
        }
    }
    ring_[d.serial % kMax] = d;
    ++size_;
    return d.serial;
}

void Reassembler::Completed::expire_before(rt::Instant cutoff) noexcept {
    while (size_ > 0 && ring_[(pushed_ - size_) % kMax].at < cutoff) pop_oldest();
}

void Reassembler::Completed::pop_oldest() noexcept {
    const Done& d = ring_[(pushed_ - size_) % kMax];
    --size_;
    // A newer completion of the same key keeps the index entry.
    if (const Slot* s = slot(d.key); s && s->serial == d.serial) erase(d.key);
}

void Reassembler::Completed::erase(const Key& k) noexcept {
    std::size_t i = home(k);
    for (;; i = (i + 1) & (kTable - 1)) {
        if (!table_[i].used) return;
        if (table_[i].ts == k.second && table_[i].stream_id == k.first) break;
    }
    // Backward shift: later entries of the probe run move up so every lookup still finds them.
    for (std::size_t j = i;;) {
        j = (j + 1) & (kTable - 1);
        if (!table_[j].used) break;
        const std::size_t h = home(Key{table_[j].stream_id, table_[j].ts});
        const bool stays = (i <= j) ? (i < h && h <= j) : (i < h || h <= j);
        if (stays) continue;
        table_[i] = table_[j];
        i = j;
    }
    table_[i].used = false;
}

}  // namespace kova::client
