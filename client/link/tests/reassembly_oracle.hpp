// The oracle of reassembly tests: knows every real sample a device sent and which piece each
// arrival is, and judges what a reassembler delivers from the evidence the arrivals carry.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kova/client/message.hpp"

namespace kova::client::reassembly_oracle {

using namespace std::chrono_literals;
using Buf = std::vector<std::uint8_t>;
using Key = std::pair<std::uint16_t, std::uint64_t>;

// How a device numbers its frames, frames sent in order (sample by sample, pieces in index order):
// by nothing (0), by a constant, by a counter (one after another, wrapping, with gaps between
// samples, shared with another stream between samples or inside them with steps of 2 or 3), downwards,
// or 0, 1, 2 afresh in each sample. Beside those every table takes: shared inside with steps of 5 or 7,
// or with steps that vary from frame to frame.
enum class Numbering { Zero, Constant, Consecutive, Wrapping, Gapped, Shared, Step2, Step3, Decreasing, PerSample,
                       Step5, Step7, Irregular };
constexpr std::array kNumberings = {Numbering::Zero,   Numbering::Constant, Numbering::Consecutive, Numbering::Wrapping,
                                    Numbering::Gapped, Numbering::Shared,   Numbering::Step2,       Numbering::Step3,
                                    Numbering::Decreasing, Numbering::PerSample};

inline const char* name(Numbering n) {
    switch (n) {
        case Numbering::Zero: return "zero";
        case Numbering::Constant: return "constant";
        case Numbering::Consecutive: return "consecutive";
        case Numbering::Wrapping: return "wrapping";
        case Numbering::Gapped: return "gapped";
        case Numbering::Shared: return "shared";
        case Numbering::Step2: return "shared inside, step 2";
        case Numbering::Step3: return "shared inside, step 3";
        case Numbering::Decreasing: return "decreasing";
        case Numbering::PerSample: return "per sample";
        case Numbering::Step5: return "shared inside, step 5";
        case Numbering::Step7: return "shared inside, step 7";
        case Numbering::Irregular: return "shared inside, irregular steps";
    }
    return "?";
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
inline std::vector<Buf> cut(std::uint16_t stream, std::uint64_t ts, const Buf& sample, std::size_t piece_len) {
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
                    const int g = add_other(Key{other_stream_, ts}, d, 1024, next_);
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
                case Numbering::PerSample: out.push_back(static_cast<std::uint32_t>(j)); break;
                // Another stream's frames (on a path of their own) take the numbers between.
                case Numbering::Step2: out.push_back(next_); next_ += 2; break;
                case Numbering::Step3: out.push_back(next_); next_ += 3; break;
                case Numbering::Step5: out.push_back(next_); next_ += 5; break;
                case Numbering::Step7: out.push_back(next_); next_ += 7; break;
                case Numbering::Irregular: out.push_back(next_); next_ += 1 + (5 * irregular_++ + 1) % 7; break;
                default: out.push_back(next_++); break;
            }
        }
        ++samples_;
        return out;
    }
    // The device's counter goes on, shared otherwise from here.
    void renumber(Numbering nb) { nb_ = nb; }

private:
    Numbering nb_;
    std::uint32_t next_;
    std::uint16_t other_stream_;
    int samples_ = 0;
    int others_ = 0;
    std::uint32_t irregular_ = 0;
};

// ---------------------------------------------------------------------------------------------
// What the pieces themselves show. A frame counter numbers a device's frames rising (at least one
// per frame): inside a sample the numbers rise with the index, and the numbers of one sample (with
// room for its pieces that never came) lie between those of its neighbours. Any other numbering
// tells nothing but what equal pieces show.

struct Member {
    int index;
    std::uint32_t seq;
};

// Whether samples of `total` pieces each, numbered as given, could have come from one counter.
inline bool counter_fits(const std::vector<std::vector<Member>>& samples, int total) {
    if (samples.empty() || samples.front().empty()) return true;
    const std::uint32_t base = samples.front().front().seq;
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    for (auto ms : samples) {
        if (ms.empty()) continue;
        std::sort(ms.begin(), ms.end(), [](const Member& a, const Member& b) { return a.index < b.index; });
        for (std::size_t m = 1; m < ms.size(); ++m)
            if (static_cast<std::int32_t>(ms[m].seq - ms[m - 1].seq) < ms[m].index - ms[m - 1].index) return false;
        spans.emplace_back(std::int64_t{static_cast<std::int32_t>(ms.front().seq - base)} - ms.front().index,
                           std::int64_t{static_cast<std::int32_t>(ms.back().seq - base)} + (total - 1 - ms.back().index));
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i)
        if (spans[i].first <= spans[i - 1].second) return false;
    return true;
}

// Whether every piece of the samples was numbered apart from every other (a counter, rising or
// falling): then two datagrams equal in bytes and number are one piece and its copy.
inline bool numbers_unique(const std::vector<std::vector<Member>>& samples) {
    std::vector<std::uint32_t> all;
    for (const auto& ms : samples)
        for (const auto& m : ms) all.push_back(m.seq);
    std::sort(all.begin(), all.end());
    return std::adjacent_find(all.begin(), all.end()) == all.end();
}

// One arrived datagram, with every field it carries (the key, total and total_len are the case's).
struct Item {
    int index;
    std::uint32_t seq;
    const Buf* bytes;
};

inline bool same_datagram(const Item& a, const Item& b) { return a.index == b.index && a.seq == b.seq && *a.bytes == *b.bytes; }

// Is there an assignment of the arrived datagrams to samples, consistent with every field they
// carry, in which every delivered sample (the bytes of one piece per index) is a whole sample of
// its own, and no more samples lack pieces than `losses`? A datagram equal in every field to one assigned may be its copy.
// Under `counter` the assignment must be one a frame counter gives; under `unique` (every piece
// numbered apart) no two datagrams equal in every field are pieces of two samples.
class Explainer {
public:
    Explainer(std::vector<Item> items, int total, bool counter, int losses, bool unique = false)
        : items_(std::move(items)), total_(total), counter_(counter), unique_(unique), losses_(losses) {}

    // `wanted`: every sample delivered from these arrivals, each as the bytes of its pieces.
    bool explains(const std::vector<std::vector<Buf>>& wanted) {
        used_.assign(items_.size(), 0);  // 0 free, 1 in a sample, 2 a copy
        samples_.clear();
        masks_.clear();
        return force(wanted, 0);
    }

private:
    // Each delivered sample made of free arrivals, one per index, then the rest placed.
    bool force(const std::vector<std::vector<Buf>>& wanted, std::size_t d) {
        if (d == wanted.size()) return place_rest();
        samples_.emplace_back();
        masks_.push_back(0);
        const bool ok = force_piece(wanted, d, 0);
        samples_.pop_back();
        masks_.pop_back();
        return ok;
    }
    bool force_piece(const std::vector<std::vector<Buf>>& wanted, std::size_t d, int j) {
        if (j == total_) {
            if (counter_ && !counter_fits({samples_.back()}, total_)) return false;
            return force(wanted, d + 1);
        }
        for (std::size_t x = 0; x < items_.size(); ++x) {
            if (used_[x] || items_[x].index != j || *items_[x].bytes != wanted[d][static_cast<std::size_t>(j)]) continue;
            if (twin_in_a_sample(x)) continue;
            used_[x] = 1;
            samples_.back().push_back({j, items_[x].seq});
            masks_.back() |= 1u << j;
            if (force_piece(wanted, d, j + 1)) return true;
            used_[x] = 0;
            samples_.back().pop_back();
            masks_.back() &= ~(1u << j);
        }
        return false;
    }
    bool place_rest() {
        if (counter_ && !counter_fits(samples_, total_)) return false;
        const auto used = used_;
        const auto samples = samples_;
        const auto masks = masks_;
        rest_.clear();
        for (std::size_t x = 0; x < items_.size(); ++x)
            if (!used_[x]) rest_.push_back(static_cast<int>(x));
        // Pieces of each index still to place from position i on: what can still complete a sample.
        left_.assign(rest_.size() + 1, std::vector<int>(static_cast<std::size_t>(total_), 0));
        for (std::size_t i = rest_.size(); i-- > 0;) {
            left_[i] = left_[i + 1];
            ++left_[i][static_cast<std::size_t>(items_[static_cast<std::size_t>(rest_[i])].index)];
        }
        const bool ok = place(0);
        used_ = used;
        samples_ = samples;
        masks_ = masks;
        return ok;
    }

    int surely_short(std::size_t at) const {
        int n = 0;
        for (unsigned m : masks_)
            for (int j = 0; j < total_; ++j)
                if (!((m >> j) & 1u) && left_[at][static_cast<std::size_t>(j)] == 0) {
                    ++n;
                    break;
                }
        return n;
    }

    bool place(std::size_t at) {
        if (surely_short(at) > losses_) return false;
        if (at == rest_.size()) return finish();
        const int x = rest_[at];
        const Item& it = items_[static_cast<std::size_t>(x)];
        bool twin = false;
        for (std::size_t y = 0; y < items_.size() && !twin; ++y)
            twin = static_cast<int>(y) != x && same_datagram(items_[y], it);
        if (twin) {
            used_[static_cast<std::size_t>(x)] = 2;
            if (place(at + 1)) return true;
            if (twin_in_a_sample(static_cast<std::size_t>(x))) {
                used_[static_cast<std::size_t>(x)] = 0;
                return false;
            }
        }
        used_[static_cast<std::size_t>(x)] = 1;
        for (std::size_t sm = 0; sm < samples_.size(); ++sm) {
            if ((masks_[sm] >> it.index) & 1u) continue;
            samples_[sm].push_back({it.index, it.seq});
            masks_[sm] |= 1u << it.index;
            const bool ok = !counter_ || counter_fits({samples_[sm]}, total_);
            if (ok && place(at + 1)) return true;
            samples_[sm].pop_back();
            masks_[sm] &= ~(1u << it.index);
        }
        samples_.push_back({{it.index, it.seq}});
        masks_.push_back(1u << it.index);
        if (place(at + 1)) return true;
        samples_.pop_back();
        masks_.pop_back();
        used_[static_cast<std::size_t>(x)] = 0;
        return false;
    }

    // Under `unique`: a datagram equal in every field to one already in a sample is its copy.
    bool twin_in_a_sample(std::size_t x) const {
        if (!unique_) return false;
        for (std::size_t y = 0; y < items_.size(); ++y)
            if (y != x && used_[y] == 1 && same_datagram(items_[y], items_[x])) return true;
        return false;
    }

    bool finish() const {
        for (std::size_t x = 0; x < items_.size(); ++x) {
            if (used_[x] != 2) continue;
            bool found = false;
            for (std::size_t y = 0; y < items_.size() && !found; ++y)
                found = used_[y] == 1 && same_datagram(items_[y], items_[x]);
            if (!found) return false;
        }
        return !counter_ || counter_fits(samples_, total_);
    }

    std::vector<Item> items_;
    int total_;
    bool counter_;
    bool unique_;
    int losses_;
    std::vector<int> used_, rest_;
    std::vector<std::vector<Member>> samples_;
    std::vector<unsigned> masks_;
    std::vector<std::vector<int>> left_;
};

// What the end of a run demands beside "no mix, none twice, all counted".
struct Rules {
    bool every_complete_when_told = true;  // a counter, its history shown: every complete sample delivered
    bool runs = true;                      // a sample arriving as one run after the earlier ones
    bool lone = true;                      // the only sample under its key
    // Mixes are judged against every arrival of the samples that gave pieces to them and of their
    // neighbours (at rate, where a key holds thousands), not of the whole key.
    bool local_mixes = false;
    // At rate: mixes judged only where the key's frames show a counter (a search over thousands of
    // reordered pieces numbered alike is beyond the small cases).
    bool counted_mixes_only = false;
};

// Knows every real sample, how the device numbered its frames and which piece each arrival is;
// judges each delivery and, at the end, what was delivered and counted. A delivered sample that is
// no real one is excused only where another assignment of the same arrivals to whole samples,
// consistent with every field they carry, gives exactly its bytes (so no reassembler could know).
// Problems are collected as short texts.
class Oracle {
public:
    explicit Oracle(Rules rules = {}) : rules_(rules) {}

    // Registers a real sample cut into pieces of `piece_len` bytes and numbered `seqs` when sent;
    // returns its number.
    int add(Key key, const Buf& bytes, std::size_t piece_len, std::vector<std::uint32_t> seqs) {
        Real s;
        s.key = key;
        s.bytes = bytes;
        for (std::size_t a = 0; a < bytes.size(); a += piece_len)
            s.pieces.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(a),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), a + piece_len)));
        if (s.pieces.empty()) s.pieces.emplace_back();
        s.seqs = std::move(seqs);
        s.seqs.resize(s.pieces.size(), 0);
        s.arrived.assign(s.pieces.size(), false);
        s.consumed.assign(s.pieces.size(), false);
        const int g = static_cast<int>(samples_.size());
        samples_.push_back(std::move(s));
        keys_[key].samples.push_back(g);
        return g;
    }
    // Whether the stream showed its numbering before the key's samples (a history that a counter
    // could have numbered, or none).
    void judge_key(Key key, bool shown, bool history_counted = true, bool history_unique = false) {
        keys_[key].shown = shown;
        keys_[key].history_counted = history_counted;
        keys_[key].history_unique = history_unique;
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

    // A sample came out of the reassembler; its pieces arrived under `key`. Returns the real
    // sample it is, or -1 for a mix or corrupt bytes.
    int deliver(Key key, const Buf& d) {
        auto& k = keys_[key];
        ++k.deliveries;
        const int step = static_cast<int>(k.log.size()) - 1;
        // Of equal real samples, the first not yet delivered, one whose pieces all came before one
        // that lacks some.
        int real = -1;
        auto rank = [&](int g) {
            const auto& s = samples_[static_cast<std::size_t>(g)];
            return (s.delivered == 0 ? 2 : 0) + (complete(g) ? 1 : 0);
        };
        for (int g : k.samples) {
            const auto& s = samples_[static_cast<std::size_t>(g)];
            if (d != s.bytes || s.first < 0) continue;
            if (real < 0 || rank(g) > rank(real)) real = g;
        }
        if (real >= 0) {
            auto& s = samples_[static_cast<std::size_t>(real)];
            k.delivered.push_back({key, s.pieces, "", {real}});
            if (++s.delivered == 2 && judged(real)) problem("sample " + label(real) + " delivered twice", "twice");
            if (s.delivered == 1) s.delivered_at = step;
            std::fill(s.consumed.begin(), s.consumed.end(), true);
            return real;
        }
        // Not a real sample: which pieces is it made of?
        const auto& first = samples_[static_cast<std::size_t>(k.samples.front())];
        std::vector<int> from;
        std::vector<Buf> wanted;
        std::size_t at = 0;
        for (std::size_t j = 0; j < first.pieces.size(); ++j) {
            const std::size_t len = first.pieces[j].size();
            int pick = -1;
            if (at + len <= d.size()) {
                for (int g : k.samples) {
                    const auto& s = samples_[static_cast<std::size_t>(g)];
                    if (j >= s.pieces.size() || !s.arrived[j] ||
                        !std::equal(s.pieces[j].begin(), s.pieces[j].end(), d.begin() + static_cast<std::ptrdiff_t>(at)))
                        continue;
                    // Of equal pieces, the one still waiting.
                    if (pick < 0 || !s.consumed[j]) pick = g;
                }
            }
            if (pick < 0) {
                problem("corrupt sample of " + std::to_string(d.size()) + " bytes", "corrupt");
                return -1;
            }
            from.push_back(pick);
            wanted.push_back(samples_[static_cast<std::size_t>(pick)].pieces[j]);
            at += len;
        }
        if (at != d.size()) {
            problem("sample of wrong length " + std::to_string(d.size()), "corrupt");
            return -1;
        }
        std::string made;
        for (std::size_t j = 0; j < from.size(); ++j) made += label(from[j]) + std::to_string(j) + (j + 1 < from.size() ? " " : "");
        for (std::size_t j = 0; j < from.size(); ++j) samples_[static_cast<std::size_t>(from[j])].consumed[j] = true;
        k.delivered.push_back({key, wanted, made, from});
        mixes_.push_back({key, std::move(wanted), std::move(made), from});
        return -1;
    }

    // After the last expire; `dropped` is what the reassembler counted across the same stretch.
    void finish(std::uint64_t dropped) {
        const Rules& rules = rules_;
        for (const auto& m : mixes_)
            if ((!rules.counted_mixes_only || counted(m.key)) && !excused(m)) problem("mixed sample " + m.made, "mixed");
        std::uint64_t delivered = 0, owed = 0;
        for (auto& [key, k] : keys_) {
            delivered += k.deliveries;
            const bool told = counted(key) && k.shown;
            int with_arrivals = 0;
            for (int g : k.samples) with_arrivals += has_arrivals(g);
            for (int g : k.samples) {
                const auto& s = samples_[static_cast<std::size_t>(g)];
                owed += has_own_arrival(k, g);
                if (!judged(g) || s.delivered > 0 || !complete(g) || repeats_a_delivered(k, g)) continue;
                if (rules.every_complete_when_told && told)
                    problem("sample " + label(g) + " complete and told apart, not delivered", "not delivered");
                else if (rules.lone && with_arrivals == 1)
                    problem("sample " + label(g) + " alone under its key, not delivered", "not delivered");
                // Where the numbering tells nothing, a copy may be taken for a sample's own piece
                // alike it (or the reverse): a run with copies about is not owed.
                else if (rules.runs && (told || !k.copies) && one_run(k, g))
                    problem("sample " + label(g) + " arrived as one run, not delivered", "not delivered");
            }
        }
        // Exact where a shown counter tells the samples apart; elsewhere a sample's remnants, once
        // a mix or a drop took some of its pieces, may be counted again, but never fewer than were
        // lost, nor more than the frames that came.
        bool exact = true;
        std::uint64_t arrivals = 0;
        for (auto& [key, k] : keys_) {
            exact = exact && counted(key) && k.shown;
            arrivals += k.arrivals;
            // A sample equal in every field to one delivered is owed nothing: it is the other's copy.
            for (int g : k.samples)
                if (has_own_arrival(k, g) && samples_[static_cast<std::size_t>(g)].delivered == 0 && repeats_a_delivered(k, g))
                    --owed;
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
    // How many problems of a kind ("mixed", "not delivered", ...) were found.
    std::size_t count(const std::string& kind) const {
        const auto it = kinds_.find(kind);
        return it == kinds_.end() ? 0 : it->second;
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
        std::vector<std::uint32_t> seqs;  // as sent
        std::vector<bool> arrived, consumed;
        int delivered = 0;
        int delivered_at = -1;  // arrival step (within the key) whose push delivered it
        int first = -1, last = -1;
    };
    struct Mix {
        Key key;
        std::vector<Buf> wanted;
        std::string made;
        std::vector<int> from;
    };
    struct KeyState {
        std::vector<int> samples;
        std::vector<Mix> delivered;  // every delivery, as the pieces it is made of
        std::vector<std::pair<int, int>> log;  // arrivals (sample, index)
        std::uint64_t deliveries = 0, arrivals = 0;
        bool shown = false, history_counted = true, history_unique = false;
        bool copies = false;  // a piece arrived twice
        std::optional<bool> counted;
    };
    // The stream showed a counter before the key (its history could all have come from one), and
    // the key's frames, as sent, could too.
    bool counted(const Key& key) {
        auto& k = keys_[key];
        if (!k.counted) {
            std::vector<std::vector<Member>> ms;
            int total = 0;
            for (int g : k.samples) {
                const auto& s = samples_[static_cast<std::size_t>(g)];
                if (s.first < 0) continue;
                total = static_cast<int>(s.pieces.size());
                ms.emplace_back();
                for (std::size_t j = 0; j < s.seqs.size(); ++j) ms.back().push_back({static_cast<int>(j), s.seqs[j]});
            }
            // Before the stream has shown a numbering, the numbers tell nothing.
            k.counted = k.shown && k.history_counted && counter_fits(ms, total);
        }
        return *k.counted;
    }
    // The stream showed every piece numbered apart before the key, and the key's frames, as sent,
    // are too.
    bool unique(const Key& key) {
        auto& k = keys_[key];
        if (!k.shown || !k.history_unique) return false;
        std::vector<std::vector<Member>> ms;
        for (int g : k.samples) {
            const auto& s = samples_[static_cast<std::size_t>(g)];
            ms.emplace_back();
            for (std::size_t j = 0; j < s.seqs.size(); ++j) ms.back().push_back({static_cast<int>(j), s.seqs[j]});
        }
        return numbers_unique(ms);
    }

    bool excused(const Mix& m) {
        const auto& k = keys_[m.key];
        // The samples whose arrivals are weighed: all of the key's, or those that gave pieces to the
        // mix and their neighbours.
        std::vector<int> weighed;
        for (std::size_t i = 0; i < k.samples.size(); ++i) {
            const int g = k.samples[i];
            bool near = !rules_.local_mixes;
            for (int f : m.from)
                for (int d = -1; d <= 1 && !near; ++d)
                    near = static_cast<int>(i) + d >= 0 && static_cast<std::size_t>(static_cast<int>(i) + d) < k.samples.size() &&
                           k.samples[static_cast<std::size_t>(static_cast<int>(i) + d)] == f;
            if (near) weighed.push_back(g);
        }
        // And every delivery made of their pieces, with the samples it took pieces from.
        auto in = [&](int g) { return std::find(weighed.begin(), weighed.end(), g) != weighed.end(); };
        std::vector<std::vector<Buf>> wanted;
        for (const auto& d : k.delivered) {
            if (std::none_of(d.from.begin(), d.from.end(), in)) continue;
            wanted.push_back(d.wanted);
            for (int f : d.from)
                if (!in(f)) weighed.push_back(f);
        }
        std::vector<Item> items;
        int losses = 0;
        for (const auto& [g, j] : k.log) {
            if (std::find(weighed.begin(), weighed.end(), g) == weighed.end()) continue;
            const auto& s = samples_[static_cast<std::size_t>(g)];
            items.push_back({j, s.seqs[static_cast<std::size_t>(j)], &s.pieces[static_cast<std::size_t>(j)]});
        }
        for (int g : weighed) losses += has_arrivals(g) && !complete(g);
        const int total = static_cast<int>(m.wanted.size());
        if (items.size() > 24) return false;  // beyond what a search can weigh: not excused
        return Explainer(std::move(items), total, counted(m.key), losses, unique(m.key)).explains(wanted);
    }

    // Every piece equal in bytes and number to a piece of a delivered sample of the key: nothing
    // tells it from that sample's copy.
    bool repeats_a_delivered(const KeyState& k, int g) const {
        const auto& s = samples_[static_cast<std::size_t>(g)];
        for (int o : k.samples) {
            const auto& d = samples_[static_cast<std::size_t>(o)];
            if (o == g || d.delivered == 0 || d.pieces != s.pieces || d.seqs != s.seqs) continue;
            return true;
        }
        return false;
    }
    bool has_arrivals(int g) const { return samples_[static_cast<std::size_t>(g)].first >= 0; }
    // An arrival that is no copy of another sample's arrived piece (equal in every field): the
    // sample shows it came.
    bool has_own_arrival(const KeyState& k, int g) const {
        const auto& s = samples_[static_cast<std::size_t>(g)];
        for (std::size_t j = 0; j < s.pieces.size(); ++j) {
            if (!s.arrived[j]) continue;
            bool twin = false;
            for (int o : k.samples) {
                const auto& t = samples_[static_cast<std::size_t>(o)];
                twin = twin || (o != g && j < t.pieces.size() && t.arrived[j] && t.seqs[j] == s.seqs[j] && t.pieces[j] == s.pieces[j]);
            }
            if (!twin) return true;
        }
        return false;
    }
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
    std::vector<Mix> mixes_;
    Rules rules_;
    std::vector<std::string> problems_;
    std::map<std::string, std::size_t> kinds_;
};

}  // namespace kova::client::reassembly_oracle
