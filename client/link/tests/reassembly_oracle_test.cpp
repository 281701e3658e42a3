// Reassembly against an oracle that knows which sample every delivered byte came from: samples
// sharing a stream and timestamp, under every small arrival order and frame numbering, and a
// stream at rate through a path that loses, repeats and delays frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "kova/client/message.hpp"

namespace kova::client::reassembly_oracle {
namespace {

using namespace std::chrono_literals;
using Buf = std::vector<std::uint8_t>;
using Key = std::pair<std::uint16_t, std::uint64_t>;

// How a device numbers its frames, frames sent in order (sample by sample, pieces in index order).
enum class Numbering { Zero, Constant, Consecutive, Wrapping, Gapped, Shared, Decreasing };
constexpr std::array kNumberings = {Numbering::Zero,   Numbering::Constant, Numbering::Consecutive, Numbering::Wrapping,
                                    Numbering::Gapped, Numbering::Shared,   Numbering::Decreasing};

const char* name(Numbering n) {
    switch (n) {
        case Numbering::Zero: return "zero";
        case Numbering::Constant: return "constant";
        case Numbering::Consecutive: return "consecutive";
        case Numbering::Wrapping: return "wrapping";
        case Numbering::Gapped: return "gapped";
        case Numbering::Shared: return "shared";
        case Numbering::Decreasing: return "decreasing";
    }
    return "?";
}

// Where seq - index is equal for one sample's pieces and differs between samples.
bool telling(Numbering n) {
    return n == Numbering::Consecutive || n == Numbering::Wrapping || n == Numbering::Gapped || n == Numbering::Shared;
}

// One frame as it leaves the device: its payload, its number, and which piece of which sample it is.
struct Frame {
    Buf payload;
    std::uint32_t seq = 0;
    int sample = 0;  // index into the oracle's samples
    int index = 0;
};

// The STREAM_FRAGMENT payloads of one sample cut into pieces of `piece_len` bytes, as the
// fragmenter builds them (header and checksum stripped).
std::vector<Buf> cut(std::uint16_t stream, std::uint64_t ts, const Buf& sample, std::size_t piece_len) {
    auto frames = fragment_stream_payload(piece_len, 0, 0, 0, stream, ts, sample);
    EXPECT_TRUE(frames);
    std::vector<Buf> out;
    if (!frames) return out;
    for (auto& f : *frames) out.emplace_back(f.begin() + 18, f.end() - 2);
    return out;
}

// The device's frame counter. Under `Shared` another stream's single-piece samples take numbers
// between two samples of this stream; they are returned so the path carries them too.
class Device {
public:
    Device(Numbering nb, std::uint32_t start, std::uint16_t other_stream)
        : nb_(nb), next_(start), other_stream_(other_stream) {}

    // Numbers for the `pieces` frames of the next sample; appends the other stream's frames sent
    // before it to `others` (their samples registered through `add_other`).
    template <class AddOther>
    std::vector<std::uint32_t> sample(int pieces, std::vector<Frame>& others, AddOther&& add_other) {
        if (samples_ > 0) {
            if (nb_ == Numbering::Gapped) next_ += 4 + static_cast<std::uint32_t>(samples_ * 37 % 96);  // a jump of 5-100
            if (nb_ == Numbering::Shared) {
                for (int i = 0; i <= samples_ % 3; ++i) {
                    Buf d(9);
                    for (std::size_t b = 0; b < d.size(); ++b) d[b] = static_cast<std::uint8_t>(0xC0 + b + 3 * others_);
                    const std::uint64_t ts = 500'000 + static_cast<std::uint64_t>(others_++);
                    auto ps = cut(other_stream_, ts, d, 1024);
                    const int g = add_other(Key{other_stream_, ts}, d, 1024);
                    others.push_back({ps.at(0), next_++, g, 0});
                }
            }
        }
        std::vector<std::uint32_t> out;
        for (int j = 0; j < pieces; ++j) {
            switch (nb_) {
                case Numbering::Zero: out.push_back(0); break;
                case Numbering::Constant: out.push_back(900); break;
                case Numbering::Decreasing: out.push_back(next_--); break;
                default: out.push_back(next_++); break;
            }
        }
        ++samples_;
        return out;
    }

private:
    Numbering nb_;
    std::uint32_t next_;
    std::uint16_t other_stream_;
    int samples_ = 0;
    int others_ = 0;
};

// What the end of a run demands beside "no mix, none twice, all counted".
struct Rules {
    bool every_complete_when_told = true;  // telling numbering with its history shown
    bool runs = true;                      // a sample arriving as one run after the earlier ones
    bool lone = true;                      // the only sample under its key
    bool untelling_mixes = true;           // judge mixes where the numbering tells nothing
};

// Knows every real sample and which piece each arrival is; judges each delivery and, at the end,
// what was delivered and counted. Problems are collected as short texts.
class Oracle {
public:
    explicit Oracle(Rules rules = {}) : rules_(rules) {}

    // Registers a real sample cut into pieces of `piece_len` bytes; returns its number.
    int add(Key key, const Buf& bytes, std::size_t piece_len) {
        Real s;
        s.key = key;
        s.bytes = bytes;
        for (std::size_t a = 0; a < bytes.size(); a += piece_len)
            s.pieces.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(a),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), a + piece_len)));
        s.arrived.assign(s.pieces.size(), false);
        s.consumed.assign(s.pieces.size(), false);
        const int g = static_cast<int>(samples_.size());
        samples_.push_back(std::move(s));
        keys_[key].samples.push_back(g);
        return g;
    }
    // What could tell the key's samples apart: a telling numbering, and whether it was shown before.
    void judge_key(Key key, bool telling, bool shown) {
        keys_[key].telling = telling;
        keys_[key].shown = shown;
    }
    // Only the samples listed are judged by the end rules (the others are alike to them).
    void only_judge(std::vector<int> samples) { only_ = std::move(samples); }

    void arrive(int g, int j) {
        auto& s = samples_[static_cast<std::size_t>(g)];
        auto& k = keys_[s.key];
        k.copies = k.copies || s.arrived[static_cast<std::size_t>(j)];
        ++k.arrivals;
        const int step = static_cast<int>(k.log.size());
        k.log.push_back({g, j});
        s.arrived[static_cast<std::size_t>(j)] = true;
        if (s.first < 0) s.first = step;
        s.last = step;
    }

    // A sample came out of the push of an arrival under `key`.
    void deliver(Key key, const Buf& d) {
        auto& k = keys_[key];
        ++k.deliveries;
        const int step = static_cast<int>(k.log.size()) - 1;
        for (int g : k.samples) {
            auto& s = samples_[static_cast<std::size_t>(g)];
            if (d != s.bytes) continue;
            if (++s.delivered == 2 && judged(g)) problem("sample " + label(g) + " delivered twice", "twice");
            if (s.delivered == 1) s.delivered_at = step;
            std::fill(s.consumed.begin(), s.consumed.end(), true);
            return;
        }
        // Not a real sample: which pieces is it made of?
        const auto& first = samples_[static_cast<std::size_t>(k.samples.front())];
        std::vector<int> from;
        std::size_t at = 0;
        for (std::size_t j = 0; j < first.pieces.size(); ++j) {
            const std::size_t len = first.pieces[j].size();
            int pick = -1;
            if (at + len <= d.size()) {
                for (int g : k.samples) {
                    const auto& s = samples_[static_cast<std::size_t>(g)];
                    if (j >= s.pieces.size() || !std::equal(s.pieces[j].begin(), s.pieces[j].end(),
                                                            d.begin() + static_cast<std::ptrdiff_t>(at)))
                        continue;
                    // Of equal pieces, the one still waiting.
                    if (pick < 0 || (s.arrived[j] && !s.consumed[j])) pick = g;
                }
            }
            if (pick < 0) {
                problem("corrupt sample of " + std::to_string(d.size()) + " bytes", "corrupt");
                return;
            }
            from.push_back(pick);
            at += len;
        }
        if (at != d.size()) {
            problem("sample of wrong length " + std::to_string(d.size()), "corrupt");
            return;
        }
        std::string made;
        bool two_of_one = false;
        for (std::size_t j = 0; j < from.size(); ++j) {
            made += label(from[j]) + std::to_string(j) + (j + 1 < from.size() ? " " : "");
            two_of_one |= std::count(from.begin(), from.end(), from[j]) > 1;
        }
        // Excused only where nothing told the samples apart: a numbering that tells nothing, or one
        // not shown yet while no two of the pieces were numbered together.
        const bool excused = !k.telling || (!k.shown && !two_of_one);
        for (std::size_t j = 0; j < from.size(); ++j) samples_[static_cast<std::size_t>(from[j])].consumed[j] = true;
        if (!excused && (k.telling || rules_.untelling_mixes)) problem("mixed sample " + made, "mixed");
    }

    // After the last expire; `dropped` is what the reassembler counted across the same stretch.
    void finish(std::uint64_t dropped) {
        const Rules& rules = rules_;
        std::uint64_t delivered = 0, owed = 0;
        for (auto& [key, k] : keys_) {
            delivered += k.deliveries;
            int with_arrivals = 0;
            for (int g : k.samples) with_arrivals += has_arrivals(g);
            for (int g : k.samples) {
                const auto& s = samples_[static_cast<std::size_t>(g)];
                owed += has_arrivals(g);
                if (!judged(g) || s.delivered > 0 || !complete(g)) continue;
                if (rules.every_complete_when_told && k.telling && k.shown)
                    problem("sample " + label(g) + " complete and told apart, not delivered", "not delivered");
                else if (rules.lone && with_arrivals == 1)
                    problem("sample " + label(g) + " alone under its key, not delivered", "not delivered");
                // Where the numbering tells nothing, a copy may be taken for a sample's own piece
                // alike it (or the reverse): a run with copies about is not owed.
                else if (rules.runs && (k.telling || !k.copies) && one_run(k, g))
                    problem("sample " + label(g) + " arrived as one run, not delivered", "not delivered");
            }
        }
        // Exact where the numbering told the samples apart; elsewhere a sample's remnants, once a
        // mix or a drop took some of its pieces, may be counted again, but never fewer than were
        // lost, nor more than the frames that came.
        bool exact = true;
        std::uint64_t arrivals = 0;
        for (auto& [key, k] : keys_) {
            exact = exact && k.telling && k.shown;
            arrivals += k.arrivals;
        }
        const bool miscounted = exact ? delivered + dropped != owed : delivered + dropped < owed || delivered + dropped > arrivals;
        if (only_.empty() && miscounted) {  // shown first, however many came before
            ++kinds_["miscounted"];
            problems_.insert(problems_.begin(), "delivered " + std::to_string(delivered) + " + dropped " +
                                                    std::to_string(dropped) + " != " + std::to_string(owed) +
                                                    " samples that arrived");
        }
    }

    Key key_of(int g) const { return samples_[static_cast<std::size_t>(g)].key; }
    bool delivered(int g) const { return samples_[static_cast<std::size_t>(g)].delivered > 0; }
    bool complete(int g) const {
        const auto& a = samples_[static_cast<std::size_t>(g)].arrived;
        return std::all_of(a.begin(), a.end(), [](bool b) { return b; });
    }
    // Letter of the sample within its key (A, B, C, ...), or its number among many.
    std::string label(int g) const {
        const auto& v = keys_.at(samples_[static_cast<std::size_t>(g)].key).samples;
        const auto i = std::find(v.begin(), v.end(), g) - v.begin();
        if (v.size() > 26) return "#" + std::to_string(i);
        return std::string(1, static_cast<char>('A' + i));
    }
    void problem(std::string p, const char* kind = "other") {
        ++kinds_[kind];
        if (problems_.size() < 6) problems_.push_back(std::move(p));
    }
    // The first problems and, when there were more, how many of each kind.
    std::vector<std::string> problems() const {
        auto out = problems_;
        std::size_t all = 0;
        for (auto& [kind, n] : kinds_) all += n;
        if (all > problems_.size()) {
            std::string s = "in all:";
            for (auto& [kind, n] : kinds_) s += " " + std::to_string(n) + " " + kind;
            out.push_back(std::move(s));
        }
        return out;
    }

private:
    struct Real {
        Key key;
        Buf bytes;
        std::vector<Buf> pieces;
        std::vector<bool> arrived, consumed;
        int delivered = 0;
        int delivered_at = -1;  // arrival step (within the key) whose push delivered it
        int first = -1, last = -1;
    };
    struct KeyState {
        std::vector<int> samples;
        std::vector<std::pair<int, int>> log;  // arrivals (sample, index)
        std::uint64_t deliveries = 0, arrivals = 0;
        bool telling = false, shown = false;
        bool copies = false;  // a piece arrived twice
    };

    bool has_arrivals(int g) const { return samples_[static_cast<std::size_t>(g)].first >= 0; }
    bool judged(int g) const { return only_.empty() || std::find(only_.begin(), only_.end(), g) != only_.end(); }
    bool delivered_before(int g, int step) const {
        const auto& s = samples_[static_cast<std::size_t>(g)];
        return s.delivered > 0 && s.delivered_at < step;
    }
    // Its arrivals form one run (only repeats of samples already delivered in between), and every
    // sample of the key that arrived before it was delivered before it began.
    bool one_run(const KeyState& k, int g) const {
        const auto& s = samples_[static_cast<std::size_t>(g)];
        for (int p = 0; p <= s.last; ++p) {
            const int other = k.log[static_cast<std::size_t>(p)].first;
            if (other == g) continue;
            if (!delivered_before(other, p < s.first ? s.first : p)) return false;
        }
        return true;
    }

    std::vector<Real> samples_;
    std::map<Key, KeyState> keys_;
    std::vector<int> only_;
    Rules rules_;
    std::vector<std::string> problems_;
    std::map<std::string, std::size_t> kinds_;
};

// ---------------------------------------------------------------------------------------------
// Every arrival order of a few samples under one key.

enum class History { Shown, None };
enum class Perturbation { None, Copy, Loss };
const char* name(History h) { return h == History::Shown ? "history shown" : "no history"; }
const char* name(Perturbation p) {
    return p == Perturbation::None ? "no perturbation" : p == Perturbation::Copy ? "one copy" : "one loss";
}

constexpr std::size_t kPieceLen = 24;  // the last piece of a sample is shorter
constexpr std::size_t kLastLen = 13;
constexpr auto kMaxAge = 5s;
constexpr std::size_t kRoom = std::size_t{1} << 22;

// Bytes of sample `g` with `n` pieces: each piece says whose it is and which it is.
Buf tagged(int g, int n) {
    Buf s((n - 1) * kPieceLen + kLastLen);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const std::size_t j = i / kPieceLen;
        s[i] = static_cast<std::uint8_t>(i % kPieceLen == 0 ? g : i % kPieceLen == 1 ? j : 53 * g + 29 * j + 7 * i + 1);
    }
    return s;
}

struct Shape {
    int samples;  // under the key
    int pieces;   // of each
    bool alike;   // B's first piece equal to A's (bytes, and the number where the numbering is untelling)
    bool copies;  // also with a copy of each piece (a case count the sanitizer builds bear for some shapes only)
};

// One row of the table: a shape, a numbering, a history and a perturbation over every order.
struct Row {
    Shape shape;
    Numbering numbering;
    History history;
    Perturbation perturbation;
};

std::string row_name(const Row& r) {
    std::ostringstream o;
    o << r.shape.samples << " samples of " << r.shape.pieces << (r.shape.pieces == 1 ? " piece, " : " pieces, ")
      << name(r.numbering) << ", " << name(r.history) << ", " << name(r.perturbation)
      << (r.shape.alike ? ", first pieces alike" : "");
    return o.str();
}

// Runs cases one after another on one reassembler, each on streams of its own and a clock moved
// past the age limit, so no case sees another's groups.
class Bench {
public:
    Bench() { fresh(); }

    // Arrival order: indices into the case's frames (sample * pieces + index); an index twice is
    // the frame and its copy. Returns the problems found.
    std::vector<std::string> run(const Row& row, const std::vector<int>& order) {
        if (stream_ > 1000) fresh();  // a few hundred cases per reassembler: its tables stay small
        const auto stream = stream_++;
        const auto other = stream_++;
        const int n = row.shape.pieces;
        Oracle o;
        std::vector<Frame> others;
        const std::uint32_t history_frames = row.history == History::Shown ? 10u * static_cast<std::uint32_t>(n) : 0u;
        const std::uint32_t start = row.numbering == Numbering::Wrapping ? 0u - history_frames - 1u : 1000u;
        Device dev(row.numbering, start, other);
        auto add_other = [&](Key k, const Buf& d, std::size_t len) { return o.add(k, d, len); };
        auto step = [&] { now_ += 1ms; return now_; };
        auto push_other = [&](std::vector<Frame>& fs) {
            for (auto& f : fs) {
                o.arrive(f.sample, f.index);
                if (auto got = r_->push(f.payload, step(), f.seq)) o.deliver(o.key_of(f.sample), *got->data);
            }
            fs.clear();
        };
        // The history: samples of the same shape, each under its own timestamp, delivered in order.
        if (row.history == History::Shown) {
            for (int h = 0; h < 10; ++h) {
                const Buf d = tagged(100 + h, n);
                const auto ps = cut(stream, 10 + static_cast<std::uint64_t>(h), d, kPieceLen);
                const auto seqs = dev.sample(n, others, add_other);
                push_other(others);
                for (int j = 0; j < n; ++j) {
                    auto got = r_->push(ps[static_cast<std::size_t>(j)], step(), seqs[static_cast<std::size_t>(j)]);
                    if (static_cast<bool>(got) != (j == n - 1) || (got && *got->data != d))
                        o.problem("history sample " + std::to_string(h) + " not delivered in order");
                }
            }
        }
        const Key key{stream, 1'000'000};
        o.judge_key(key, telling(row.numbering), row.history == History::Shown);
        std::vector<Frame> frames;
        std::vector<int> gs;
        for (int k = 0; k < row.shape.samples; ++k) {
            Buf d = tagged(k, n);
            if (row.shape.alike && k == 1) std::copy_n(tagged(0, n).begin(), kPieceLen, d.begin());
            const int g = o.add(key, d, kPieceLen);
            gs.push_back(g);
            const auto ps = cut(stream, key.second, d, kPieceLen);
            auto seqs = dev.sample(n, others, add_other);
            if (row.shape.alike && k == 1 && !telling(row.numbering)) seqs[0] = frames[0].seq;
            for (int j = 0; j < n; ++j)
                frames.push_back({ps[static_cast<std::size_t>(j)], seqs[static_cast<std::size_t>(j)], g, j});
        }
        if (row.shape.alike) o.only_judge({gs[0]});
        push_other(others);  // the other stream's frames between the samples: delivered on their own
        const auto dropped0 = r_->dropped();
        for (int i : order) {
            const auto& f = frames[static_cast<std::size_t>(i)];
            o.arrive(f.sample, f.index);
            if (auto got = r_->push(f.payload, step(), f.seq)) {
                if (got->stream_id != stream) o.problem("delivered under stream " + std::to_string(got->stream_id));
                o.deliver(key, *got->data);
            }
        }
        now_ += kMaxAge + 1s;
        r_->expire(now_);
        o.finish(r_->dropped() - dropped0);
        if (r_->groups() != 0) o.problem(std::to_string(r_->groups()) + " groups left after the age limit");
        now_ += 1s;
        return o.problems();
    }

private:
    void fresh() {
        r_.emplace(kRoom, kMaxAge);
        stream_ = 1;
    }
    std::optional<Reassembler> r_;
    std::uint16_t stream_ = 1;
    rt::Instant now_ = rt::Instant{} + 1000s;
};

std::string order_text(const Row& row, const std::vector<int>& order) {
    std::string s;
    std::vector<int> seen;
    for (int i : order) {
        if (!s.empty()) s += ' ';
        s += static_cast<char>('A' + i / row.shape.pieces);
        s += std::to_string(i % row.shape.pieces);
        if (std::count(seen.begin(), seen.end(), i)) s += '\'';
        seen.push_back(i);
    }
    return s;
}

// The sanitizer builds look for memory and thread faults, which a share of the orders finds as
// well as all of them; the plain build takes every order.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kOrderStride = 13;
constexpr std::initializer_list<std::uint32_t> kSeeds = {1u};
constexpr int kRateSamples = 1000;
#else
constexpr std::size_t kOrderStride = 1;
constexpr std::initializer_list<std::uint32_t> kSeeds = {1u, 2u, 3u};
constexpr int kRateSamples = 3000;
#endif

// Every distinct arrival order of the row's frames after its perturbation (every kOrderStride-th
// under the sanitizers, the first of each included).
template <class F>
void each_order(const Row& row, F&& f, std::size_t stride = 1) {
    stride *= kOrderStride;
    const int frames = row.shape.samples * row.shape.pieces;
    std::vector<int> all(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i) all[static_cast<std::size_t>(i)] = i;
    auto every = [&](std::vector<int> v) {
        std::sort(v.begin(), v.end());
        std::size_t n = 0;
        do
            if (n++ % stride == 0) f(v);
        while (std::next_permutation(v.begin(), v.end()));
    };
    if (row.perturbation == Perturbation::None) every(all);
    for (int p = 0; p < frames; ++p) {
        auto v = all;
        if (row.perturbation == Perturbation::Copy) v.push_back(p);
        if (row.perturbation == Perturbation::Loss) v.erase(v.begin() + p);
        if (row.perturbation != Perturbation::None) every(v);
    }
}

struct Tally {
    std::size_t cases = 0, failing = 0;
    std::vector<std::string> first;
};

void judge(Bench& bench, const Row& row, const std::vector<int>& order, Tally& t) {
    ++t.cases;
    const auto problems = bench.run(row, order);
    if (problems.empty()) return;
    ++t.failing;
    if (t.first.size() < 4) {
        std::string s = order_text(row, order) + ": ";
        for (std::size_t i = 0; i < problems.size(); ++i) s += (i ? "; " : "") + problems[i];
        t.first.push_back(std::move(s));
    }
}

void report(const std::string& what, const Tally& t) {
    if (t.failing == 0) return;
    std::string s;
    for (const auto& f : t.first) s += "\n    " + f;
    ADD_FAILURE() << what << ": " << t.failing << " of " << t.cases << " orders fail, first:" << s;
}

// Every order of two samples of 1-3 pieces and three of 1-2 under one key, in every numbering,
// after a history that showed it and after none, with nothing, one copy or one loss on the way
// (of the six-piece shapes, two samples of three pieces take the copy).
TEST(ReassemblyOracle, EveryOrderOfSamplesSharingAKey) {
    const Shape shapes[] = {{2, 1, false, true}, {2, 2, false, true}, {2, 3, false, true}, {3, 1, false, true},
                            {3, 2, false, false}, {2, 2, true, true}, {2, 3, true, false}};
    Bench bench;
    std::size_t cases = 0;
    for (const auto& shape : shapes)
        for (auto nb : kNumberings)
            for (auto h : {History::Shown, History::None})
                for (auto p : {Perturbation::None, Perturbation::Copy, Perturbation::Loss}) {
                    if (p == Perturbation::Copy && !shape.copies) continue;
                    const Row row{shape, nb, h, p};
                    Tally t;
                    each_order(row, [&](const std::vector<int>& order) { judge(bench, row, order, t); });
                    report(row_name(row), t);
                    cases += t.cases;
                }
    RecordProperty("orders", static_cast<int>(cases));
}

// Three samples of three pieces under one key: every 53rd order (and each after one loss), in
// every numbering, after a history that showed it; then the orders seen losing a sample uncounted.
TEST(ReassemblyOracle, ThreeSamplesOfThreePiecesEveryFewOrders) {
    Bench bench;
    for (auto nb : kNumberings)
        for (auto h : {History::Shown})
            for (auto p : {Perturbation::None, Perturbation::Loss}) {
                const Row row{{3, 3, false, false}, nb, h, p};
                Tally t;
                each_order(row, [&](const std::vector<int>& order) { judge(bench, row, order, t); }, 53);
                report(row_name(row), t);
            }
    const std::pair<const char*, Row> named[] = {
        {"A0 A1 B1 A2 B0 C0 B2 C2 C1", {{3, 3, false, false}, Numbering::Zero, History::Shown, Perturbation::None}},
        {"A0 B0 C1 A1 A2 B1 C2 B2 C0", {{3, 3, false, false}, Numbering::Consecutive, History::None, Perturbation::None}},
    };
    for (const auto& [text, row] : named) {
        std::vector<int> order;
        std::istringstream in(text);
        for (std::string w; in >> w;) order.push_back((w[0] - 'A') * 3 + (w[1] - '0'));
        Tally t;
        judge(bench, row, order, t);
        report(std::string(text) + " (" + row_name(row) + ")", t);
    }
}

// The orders seen mixing samples on the way, by name.
TEST(ReassemblyOracle, OrdersThatMixedSamples) {
    struct Named {
        const char* order;
        int pieces;
        std::vector<Numbering> numberings;
    };
    const std::vector<Numbering> consecutive = {Numbering::Consecutive};
    const Named named[] = {
        {"A0 A1 B2 A2 B0 B1", 3, consecutive},
        {"A0 B1 A2 A1 B0 B2", 3, consecutive},
        {"A0 B2 A1 A2 B0 B1", 3, consecutive},
        {"A0 B1 A1 B0", 2, consecutive},
        {"B0 A1 A0 B1", 2, consecutive},
        {"A0 A1 A2 B0 B1 A2' B2", 3, {Numbering::Zero, Numbering::Constant}},
    };
    Bench bench;
    for (const auto& c : named) {
        std::vector<int> order;
        std::istringstream in(c.order);
        for (std::string w; in >> w;) order.push_back((w[0] - 'A') * c.pieces + (w[1] - '0'));
        for (auto nb : c.numberings)
            for (auto h : {History::Shown, History::None}) {
                if (nb == Numbering::Consecutive && h == History::None) continue;
                const Row row{{2, c.pieces, false, false}, nb, h, Perturbation::None};
                Tally t;
                judge(bench, row, order, t);
                report(std::string(c.order) + " (" + row_name(row) + ")", t);
            }
    }
}

// ---------------------------------------------------------------------------------------------
// A stream at rate through a path that loses, repeats and delays frames, on a simulated clock.

enum class Stamps { TwoPerTimestamp, OwnTimestamps, StuckClock };
const char* name(Stamps s) {
    return s == Stamps::TwoPerTimestamp ? "two per timestamp" : s == Stamps::OwnTimestamps ? "own timestamps" : "stuck clock";
}

struct Path {
    double loss, copies, delayed;
};

struct Arrival {
    rt::Instant at;
    std::size_t order;  // sending order, keeps equal instants in order
    std::size_t frame;
};

// Returns the problems found; `all_delivered` asks every sample for delivery (a clean path).
std::vector<std::string> at_rate(std::uint32_t seed, Numbering nb, Stamps stamps, Path path, bool all_delivered) {
    constexpr int kSamples = kRateSamples;
    constexpr std::uint16_t kStream = 7;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<std::size_t> size(1500, 5000);
    const MessageConfig defaults;
    const auto max_age = std::chrono::milliseconds(defaults.fragment_timeout_ms);
    // At rate only the delivered sample's own pieces are followed, not which of the rest the
    // reassembler still holds: mixes are judged where the numbering tells samples apart.
    Oracle o({false, false, true, false});
    Device dev(nb, nb == Numbering::Wrapping ? 0xFFFFFFFFu - 5000u : 1000u, 9);
    auto add_other = [&](Key k, const Buf& d, std::size_t len) {
        const int g = o.add(k, d, len);
        o.judge_key(k, false, false);
        return g;
    };
    std::vector<Frame> frames;
    std::vector<rt::Instant> sent_at;
    const auto t0 = rt::Instant{} + 1000s;
    std::vector<Frame> others;
    std::size_t len = 0;
    std::uint64_t last_ts = UINT64_MAX;
    for (int k = 0; k < kSamples; ++k) {
        const std::uint64_t ts = stamps == Stamps::OwnTimestamps ? 1000u * static_cast<std::uint64_t>(k)
                                 : stamps == Stamps::TwoPerTimestamp ? 2000u * static_cast<std::uint64_t>(k / 2)
                                                                     : 77u;
        // Samples sharing a timestamp share a length too: a group refuses pieces of another length.
        if (ts != last_ts) len = size(rng);
        if (len % 1024 != 0 && len % 1024 < 8) len += 8;  // room for the tag in the last piece
        last_ts = ts;
        Buf d(len);
        for (auto& b : d) b = static_cast<std::uint8_t>(rng());
        for (std::size_t j = 0; j * 1024 < d.size(); ++j) {
            std::memcpy(&d[j * 1024], &k, sizeof k);
            d[j * 1024 + 4] = static_cast<std::uint8_t>(j);
        }
        const Key key{kStream, ts};
        const int g = o.add(key, d, 1024);
        o.judge_key(key, telling(nb), true);  // the stream shows its numbering as it goes
        const auto ps = cut(kStream, ts, d, 1024);
        const auto seqs = dev.sample(static_cast<int>(ps.size()), others, add_other);
        const auto at = t0 + std::chrono::microseconds(1000 * k);
        for (auto& f : others) {
            frames.push_back(std::move(f));
            sent_at.push_back(at);
        }
        others.clear();
        for (std::size_t j = 0; j < ps.size(); ++j) {
            frames.push_back({ps[j], seqs[j], g, static_cast<int>(j)});
            sent_at.push_back(at);
        }
    }
    std::vector<Arrival> arrivals;
    auto within_50ms = [&] { return std::chrono::microseconds(static_cast<std::int64_t>(u(rng) * 50'000)); };
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (u(rng) >= path.loss) arrivals.push_back({sent_at[i] + (u(rng) < path.delayed ? within_50ms() : 0us), i, i});
        if (u(rng) < path.copies) arrivals.push_back({sent_at[i] + within_50ms(), i, i});
    }
    std::sort(arrivals.begin(), arrivals.end(),
              [](const Arrival& a, const Arrival& b) { return std::tie(a.at, a.order) < std::tie(b.at, b.order); });
    Reassembler r(defaults.max_fragment_bytes, max_age);
    auto tick = t0;  // the actor's fragment timer: at once, then every 5 s
    rt::Instant now = t0;
    for (const auto& a : arrivals) {
        now = a.at;
        while (tick <= now) {
            r.expire(tick);
            tick += 5s;
        }
        const auto& f = frames[a.frame];
        o.arrive(f.sample, f.index);
        // A push completes the group its piece joined: the delivery is under the piece's key.
        if (auto got = r.push(f.payload, now, f.seq)) o.deliver(o.key_of(f.sample), *got->data);
    }
    r.expire(now + max_age + 1s);
    o.finish(r.dropped());
    if (all_delivered)
        for (const auto& f : frames)
            if (!o.delivered(f.sample)) {
                o.problem("sample " + std::to_string(f.sample) + " not delivered on a clean path");
                break;
            }
    return o.problems();
}

TEST(ReassemblyOracle, StreamAtRateThroughALossyReorderingPath) {
    const Path lossy{0.01, 0.05, 0.10};
    for (std::uint32_t seed : kSeeds)
        for (auto stamps : {Stamps::TwoPerTimestamp, Stamps::OwnTimestamps, Stamps::StuckClock})
            for (auto nb : kNumberings) {
                const auto problems = at_rate(seed, nb, stamps, lossy, false);
                std::string s;
                for (const auto& p : problems) s += "\n    " + p;
                EXPECT_TRUE(problems.empty()) << "seed " << seed << ", " << name(stamps) << ", " << name(nb) << ":" << s;
            }
}

TEST(ReassemblyOracle, StreamAtRateOnACleanPath) {
    for (auto nb : kNumberings) {
        const auto problems = at_rate(4, nb, Stamps::TwoPerTimestamp, {0, 0, 0}, true);
        std::string s;
        for (const auto& p : problems) s += "\n    " + p;
        EXPECT_TRUE(problems.empty()) << name(nb) << ":" << s;
    }
}

}  // namespace
}  // namespace kova::client::reassembly_oracle
