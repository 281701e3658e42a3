// Reassembly against an oracle that knows which sample every delivered byte came from: samples
// sharing a stream and timestamp, under every small arrival order and frame numbering, and a
// stream at rate through a path that loses, repeats and delays frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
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
#include "kova/core/varint.hpp"
#include "reassembly_oracle.hpp"

namespace kova::client::reassembly_oracle {
namespace {

// ---------------------------------------------------------------------------------------------
// Every arrival order of a few samples under one key.

// A history that showed the numbering, none, or one whose first samples were numbered one after
// another (the counter not yet shared) and whose later ones were numbered as the case is.
enum class History { Shown, None, StepOneFirst };
enum class Perturbation { None, Copy, Loss };
const char* name(History h) {
    return h == History::Shown ? "history shown" : h == History::None ? "no history" : "history numbered one after another, then shown";
}
const char* name(Perturbation p) {
    return p == Perturbation::None ? "no perturbation" : p == Perturbation::Copy ? "one copy" : "one loss";
}

constexpr std::size_t kPieceLen = 24;  // the last piece of a sample is shorter
constexpr std::size_t kLastLen = 13;
constexpr auto kMaxAge = 5s;
constexpr std::size_t kRoom = std::size_t{1} << 22;
constexpr std::uint32_t kHistory = 4;  // whole samples under their own timestamps before a case

// Bytes of sample `g` with `n` pieces: each piece says whose it is and which it is.
Buf tagged(int g, int n) {
    Buf s((n - 1) * kPieceLen + kLastLen);
    for (std::size_t i = 0; i < s.size(); ++i) {
        const std::size_t j = i / kPieceLen;
        s[i] = static_cast<std::uint8_t>(i % kPieceLen == 0 ? g : i % kPieceLen == 1 ? j : 53 * g + 29 * j + 7 * i + 1);
    }
    return s;
}

// What the samples under the key hold: their own bytes; the later pieces of the first sample's
// again (an untouched sensor); or the first sample's bytes again, whole.
enum class Content { Own, LaterRepeated, WholeRepeated };
const char* name(Content c) {
    return c == Content::Own ? "" : c == Content::LaterRepeated ? ", later pieces repeated" : ", whole samples repeated";
}

struct Shape {
    int samples;  // under the key
    int pieces;   // of each
    bool alike;   // B's first piece equal to A's (bytes, and the number where the numbering is no counter)
    bool copies;  // also with a copy of each piece (a case count the sanitizer builds bear for some shapes only)
    Content content = Content::Own;
};

// The generator's side only: numberings that give every frame a number of its own.
bool by_counter(Numbering n) {
    return n == Numbering::Consecutive || n == Numbering::Wrapping || n == Numbering::Gapped || n == Numbering::Shared ||
           n == Numbering::Step2 || n == Numbering::Step3 || n == Numbering::Step5 || n == Numbering::Step7 ||
           n == Numbering::Irregular;
}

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
      << (r.shape.alike ? ", first pieces alike" : "") << name(r.shape.content);
    return o.str();
}

// What every case of a row sends, built once per row: the device's frames (each payload less the
// stream number that leads it, which differs from case to case), the samples the oracle is told of,
// in the order it is told, and what the history shows.
struct Script {
    struct Sent {
        Buf rest;  // the payload after its stream number
        std::uint32_t seq = 0;
        int sample = 0;  // the oracle's number of its sample (the other stream's frames)
        int index = 0;
    };
    struct OtherSample {
        std::uint64_t ts;
        Buf bytes;
        std::uint32_t seq;
    };
    struct Sample {
        std::vector<OtherSample> others;  // registered before it, sent before it
        Buf bytes;
        std::vector<std::uint32_t> seqs;
    };
    struct HistoryStep {
        std::vector<OtherSample> others;
        std::vector<Sent> other_frames;
        std::vector<Sent> pieces;
    };
    std::vector<HistoryStep> history;
    bool history_counted = true, history_unique = false;
    std::vector<Sample> samples;
    std::vector<Sent> other_frames;  // sent between the case's samples
    std::vector<Sent> frames;        // the case's, sample * pieces + index
    std::vector<Buf> history_in;
};

// The payload's bytes after its leading stream number.
Buf after_stream(const Buf& payload) {
    std::size_t at = 0;
    while (payload.at(at) & 0x80u) ++at;
    return Buf(payload.begin() + static_cast<std::ptrdiff_t>(at + 1), payload.end());
}

// Built as a case's device sends (streams 1 and 2 stand for the case's; only the payloads' leading
// stream numbers depend on them).
Script script_of(const Row& row) {
    constexpr std::uint16_t stream = 1, other = 2;
    Script s;
    const int n = row.shape.pieces;
    const bool shown = row.history != History::None;
    const std::uint32_t history_frames = shown ? 3u * kHistory * static_cast<std::uint32_t>(n) : 0u;
    const std::uint32_t start = row.numbering == Numbering::Wrapping ? 0u - history_frames - 1u : 1000u;
    Device dev(row.numbering, start, other);
    Oracle numbers;  // only to number the samples as the case's oracle will
    std::vector<Script::OtherSample>* others_added = nullptr;
    auto add_other = [&](Key k, const Buf& d, std::size_t len, std::uint32_t seq) {
        others_added->push_back({k.second, d, seq});
        return numbers.add(k, d, len, {seq});
    };
    std::vector<Frame> others;
    auto sent = [](std::vector<Frame>& fs) {
        std::vector<Script::Sent> out;
        for (auto& f : fs) out.push_back({after_stream(f.payload), f.seq, f.sample, f.index});
        fs.clear();
        return out;
    };
    const Key key{stream, 1'000'000};
    std::vector<std::vector<Member>> history;
    if (shown) {
        for (int h = 0; h < static_cast<int>(kHistory); ++h) {
            if (row.history == History::StepOneFirst)
                dev.renumber(h < static_cast<int>(kHistory) / 2 ? Numbering::Consecutive : row.numbering);
            auto& step = s.history.emplace_back();
            const Buf d = tagged(100 + h, n);
            const auto ps = cut(stream, 10 + static_cast<std::uint64_t>(h), d, kPieceLen);
            others_added = &step.others;
            const auto seqs = dev.sample(n, others, add_other);
            history.emplace_back();
            for (int j = 0; j < n; ++j) history.back().push_back({j, seqs[static_cast<std::size_t>(j)]});
            step.other_frames = sent(others);
            s.history_in.push_back(d);
            for (int j = 0; j < n; ++j)
                step.pieces.push_back({after_stream(ps[static_cast<std::size_t>(j)]), seqs[static_cast<std::size_t>(j)], -1, j});
        }
    }
    s.history_counted = counter_fits(history, n);
    s.history_unique = numbers_unique(history);
    for (int k = 0; k < row.shape.samples; ++k) {
        Buf d = tagged(k, n);
        if (row.shape.alike && k == 1) std::copy_n(tagged(0, n).begin(), kPieceLen, d.begin());
        const Buf a = tagged(0, n);
        if (k > 0 && row.shape.content == Content::LaterRepeated) std::copy(a.begin() + kPieceLen, a.end(), d.begin() + kPieceLen);
        if (k > 0 && row.shape.content == Content::WholeRepeated) d = a;
        const auto ps = cut(stream, key.second, d, kPieceLen);
        auto& sample = s.samples.emplace_back();
        others_added = &sample.others;
        auto seqs = dev.sample(n, others, add_other);
        if (row.shape.alike && k == 1 && !by_counter(row.numbering)) seqs[0] = s.frames[0].seq;
        const int g = numbers.add(key, d, kPieceLen, seqs);
        sample.bytes = d;
        sample.seqs = seqs;
        for (int j = 0; j < n; ++j)
            s.frames.push_back({after_stream(ps[static_cast<std::size_t>(j)]), seqs[static_cast<std::size_t>(j)], g, j});
    }
    s.other_frames = sent(others);
    return s;
}

bool same_row(const Row& a, const Row& b) {
    return a.shape.samples == b.shape.samples && a.shape.pieces == b.shape.pieces && a.shape.alike == b.shape.alike &&
           a.shape.copies == b.shape.copies && a.shape.content == b.shape.content && a.numbering == b.numbering &&
           a.history == b.history && a.perturbation == b.perturbation;
}

// Runs cases one after another on one reassembler, each on streams of its own and a clock moved
// past the age limit, so no case sees another's groups. What a case sends and registers with its
// oracle is the row's script; every case replays it whole (history, the other stream, its order).
class Bench {
public:
    Bench() { fresh(); }

    // Arrival order: indices into the case's frames (sample * pieces + index); an index twice is
    // the frame and its copy. Returns the problems found.
    std::vector<std::string> run(const Row& row, const std::vector<int>& order) {
        // Its streams are searched one by one and a fresh one clears its tables: 200-400 cases each.
        if (stream_ > 400) fresh();
        const auto stream = stream_++;
        const auto other = stream_++;
        const bool first_of_row = !script_ || !same_row(script_row_, row);
        if (first_of_row) {
            script_ = script_of(row);
            script_row_ = row;
        }
        const Script& sc = *script_;
        Oracle o;
        auto payload = [&](std::uint16_t id, const Script::Sent& f) -> const Buf& {
            Buf& p = payload_;
            p.resize(f.rest.size() + 3);
            const auto at = static_cast<std::size_t>(core::varint::write(p.data(), id) - p.data());
            std::memcpy(p.data() + at, f.rest.data(), f.rest.size());
            p.resize(at + f.rest.size());
#if defined(__SANITIZE_ADDRESS__)
            // Each payload in memory of its own size, so a read past its end is one.
            p.shrink_to_fit();
#endif
            return p;
        };
        auto add_others = [&](const std::vector<Script::OtherSample>& os) {
            for (const auto& a : os) o.add(Key{other, a.ts}, a.bytes, 1024, {a.seq});
        };
        auto step = [&] { now_ += 1ms; return now_; };
        const Key key{stream, 1'000'000};
        const bool shown = row.history != History::None;
        // History samples as delivered: on their last piece, or at the stream's next datagram.
        std::vector<Buf> history_out;
        // What a push gives: first what it let go of that waited for the stream's next datagram.
        auto taken = [&](std::optional<Reassembler::Sample> got, Key k) {
            for (Reassembler::Sample held; r_->take_released(held);) {
                if (held.stream_id == stream && held.timestamp < key.second) {
                    history_out.push_back(*held.data);
                    continue;
                }
                if (Key{held.stream_id, held.timestamp} != key) o.problem("held sample delivered under another key");
                o.deliver(key, *held.data);
            }
            if (got) {
                if (got->stream_id != k.first) o.problem("delivered under stream " + std::to_string(got->stream_id));
                o.deliver(k, *got->data);
            }
        };
        auto push_other = [&](const std::vector<Script::Sent>& fs) {
            for (const auto& f : fs) {
                o.arrive(f.sample, f.index);
                taken(r_->push(payload(other, f), step(), f.seq), o.key_of(f.sample));
            }
        };
        if (first_of_row) check_payloads(sc, row, stream, other);
        // The history: samples of the same shape, each under its own timestamp, delivered in order.
        for (const auto& h : sc.history) {
            add_others(h.others);
            push_other(h.other_frames);
            for (const auto& f : h.pieces) {
                auto got = r_->push(payload(stream, f), step(), f.seq);
                for (Reassembler::Sample held; r_->take_released(held);) history_out.push_back(*held.data);
                if (got) history_out.push_back(*got->data);
            }
        }
        o.judge_key(key, shown, sc.history_counted, sc.history_unique);
        for (const auto& sm : sc.samples) {
            add_others(sm.others);
            o.add(key, sm.bytes, kPieceLen, sm.seqs);
        }
        if (row.shape.alike) o.only_judge({sc.frames[0].sample});
        push_other(sc.other_frames);  // the other stream's frames between the samples: delivered on their own
        const auto dropped0 = r_->dropped();
        for (int i : order) {
            const auto& f = sc.frames[static_cast<std::size_t>(i)];
            o.arrive(f.sample, f.index);
            taken(r_->push(payload(stream, f), step(), f.seq), key);
        }
        now_ += kMaxAge + 1s;
        r_->expire(now_);
        taken(std::nullopt, key);
        if (history_out != sc.history_in) o.problem("history samples not delivered in order, each once");
        o.finish(r_->dropped() - dropped0);
        if (r_->groups() != 0) o.problem(std::to_string(r_->groups()) + " groups left after the age limit");
        now_ += 1s;
        return o.problems();
    }

private:
    // The script's payloads, led by this case's stream numbers, are the fragmenter's own.
    static void check_payloads(const Script& sc, const Row& row, std::uint16_t stream, std::uint16_t other) {
        const int n = row.shape.pieces;
        auto lead = [](std::uint16_t id, const Buf& rest) {
            Buf p(3);
            p.resize(static_cast<std::size_t>(core::varint::write(p.data(), id) - p.data()));
            p.insert(p.end(), rest.begin(), rest.end());
            return p;
        };
        for (std::size_t h = 0; h < sc.history.size(); ++h) {
            const auto ps = cut(stream, 10 + h, sc.history_in[h], kPieceLen);
            for (int j = 0; j < n; ++j)
                ASSERT_EQ(lead(stream, sc.history[h].pieces[static_cast<std::size_t>(j)].rest), ps[static_cast<std::size_t>(j)]);
        }
        for (std::size_t k = 0; k < sc.samples.size(); ++k) {
            const auto ps = cut(stream, 1'000'000, sc.samples[k].bytes, kPieceLen);
            for (int j = 0; j < n; ++j)
                ASSERT_EQ(lead(stream, sc.frames[k * static_cast<std::size_t>(n) + static_cast<std::size_t>(j)].rest),
                          ps[static_cast<std::size_t>(j)]);
        }
        std::vector<const Script::OtherSample*> os;
        std::vector<const Script::Sent*> fs;
        for (const auto& h : sc.history) {
            for (const auto& a : h.others) os.push_back(&a);
            for (const auto& f : h.other_frames) fs.push_back(&f);
        }
        for (const auto& sm : sc.samples)
            for (const auto& a : sm.others) os.push_back(&a);
        for (const auto& f : sc.other_frames) fs.push_back(&f);
        ASSERT_EQ(os.size(), fs.size());
        for (std::size_t i = 0; i < os.size(); ++i)
            ASSERT_EQ(lead(other, fs[i]->rest), cut(other, os[i]->ts, os[i]->bytes, 1024).at(0));
    }
    void fresh() {
        r_.emplace(kRoom, kMaxAge);
        stream_ = 1;
    }
    std::optional<Reassembler> r_;
    std::uint16_t stream_ = 1;
    rt::Instant now_ = rt::Instant{} + 1000s;
    std::optional<Script> script_;
    Row script_row_{};
    Buf payload_;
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
constexpr std::size_t kStride3x3 = 31;  // with kOrderStride: every 403rd
constexpr std::initializer_list<std::uint32_t> kSeeds = {1u};
constexpr int kRateSamples = 1000;
#else
constexpr std::size_t kOrderStride = 1;
constexpr std::size_t kStride3x3 = 1;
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

// Judges every order of the row (a share under the sanitizers), reports its failures and returns
// how many orders it took.
std::size_t judge_every_order(Bench& bench, const Row& row) {
    Tally t;
    each_order(row, [&](const std::vector<int>& order) { judge(bench, row, order, t); });
    report(row_name(row), t);
    return t.cases;
}

// Every order of two samples of 1-3 pieces and three of 1-2 under one key, in every numbering,
// after a history that showed it and after none, with nothing, one copy or one loss on the way
// (of the six-piece shapes, two samples of three pieces take the copy); and two samples whose later
// pieces, or whole bytes, repeat the first's (a sensor left untouched under a clock that stopped).
TEST(ReassemblyOracle, EveryOrderOfSamplesSharingAKey) {
    const Shape shapes[] = {{2, 1, false, true},
                            {2, 2, false, true},
                            {2, 3, false, true},
                            {3, 1, false, true},
                            {3, 2, false, false},
                            {2, 2, true, true},
                            {2, 3, true, false},
                            {2, 2, false, true, Content::LaterRepeated},
                            {2, 3, false, true, Content::LaterRepeated},
                            {3, 2, false, false, Content::LaterRepeated},
                            {2, 2, false, true, Content::WholeRepeated},
                            {2, 3, false, false, Content::WholeRepeated}};
    Bench bench;
    std::size_t cases = 0;
    for (const auto& shape : shapes)
        for (auto nb : kNumberings)
            for (auto h : {History::Shown, History::None})
                for (auto p : {Perturbation::None, Perturbation::Copy, Perturbation::Loss}) {
                    if (p == Perturbation::Copy && !shape.copies) continue;
                    // Left: where no counter was shown, a copy of A's first piece begins a sample
                    // alike A, which B's later piece (A's bytes again) completes as A once more.
                    if (p == Perturbation::Copy && shape.content == Content::LaterRepeated &&
                        (h == History::None || !by_counter(nb)))
                        continue;
                    // Left: numbered downwards, three samples whose later pieces repeat the first's.
                    if (shape.content == Content::LaterRepeated && shape.samples == 3 && nb == Numbering::Decreasing)
                        continue;
                    cases += judge_every_order(bench, Row{shape, nb, h, p});
                }
    RecordProperty("orders", static_cast<int>(cases));
}

// Three samples of three pieces under one key: every order (a share under the sanitizers), and
// each after one loss, after a history that showed the numbering; and every order of samples whose
// later pieces repeat the first's. One case per numbering and variant, so they run side by side.
enum class Variant { InOrderOrNot, OneLoss, LaterRepeated };
class ThreeSamplesOfThreePieces : public ::testing::TestWithParam<std::tuple<Numbering, Variant>> {};

TEST_P(ThreeSamplesOfThreePieces, EveryOrder) {
    const auto [nb, variant] = GetParam();
    const Content content = variant == Variant::LaterRepeated ? Content::LaterRepeated : Content::Own;
    const Perturbation p = variant == Variant::OneLoss ? Perturbation::Loss : Perturbation::None;
    Bench bench;
    const Row row{{3, 3, false, false, content}, nb, History::Shown, p};
    Tally t;
    each_order(row, [&](const std::vector<int>& order) { judge(bench, row, order, t); }, kStride3x3);
    report(row_name(row), t);
    RecordProperty("orders", static_cast<int>(t.cases));
}

INSTANTIATE_TEST_SUITE_P(ReassemblyOracle, ThreeSamplesOfThreePieces,
                         ::testing::Combine(::testing::ValuesIn(kNumberings),
                                            ::testing::Values(Variant::InOrderOrNot, Variant::OneLoss, Variant::LaterRepeated)),
                         [](const ::testing::TestParamInfo<std::tuple<Numbering, Variant>>& i) {
                             std::string s = name(std::get<0>(i.param));
                             std::erase_if(s, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); });
                             const Variant v = std::get<1>(i.param);
                             return s + (v == Variant::InOrderOrNot ? "_everyorder" : v == Variant::OneLoss ? "_oneloss" : "_laterrepeated");
                         });

// A counter shared inside a sample with steps wider than 2, or steps that vary: its numbers rise
// with the index whatever the step, after a history of the same numbering, of none, or of one that
// first numbered one after another (the history's samples each under its own timestamp). Every
// order of two samples of 2 and 3 pieces and three of 2 under one key, with nothing, one copy or one
// loss on the way (the copies with 2 pieces); under irregular steps, one sample under the key.
TEST(ReassemblyOracle, EveryOrderUnderWideOrIrregularSteps) {
    const Shape shapes[] = {{2, 2, false, true}, {2, 3, false, false}, {3, 2, false, false},
                            {1, 2, false, true}, {1, 3, false, true}};
    Bench bench;
    std::size_t cases = 0;
    for (const auto& shape : shapes)
        for (auto nb : {Numbering::Step3, Numbering::Step5, Numbering::Step7, Numbering::Irregular})
            for (auto h : {History::Shown, History::None, History::StepOneFirst})
                for (auto p : {Perturbation::None, Perturbation::Copy, Perturbation::Loss}) {
                    if (p == Perturbation::Copy && !shape.copies) continue;
                    // Left: several samples under one timestamp whose counter steps irregularly.
                    if (nb == Numbering::Irregular && shape.samples > 1) continue;
                    cases += judge_every_order(bench, Row{shape, nb, h, p});
                }
    RecordProperty("orders", static_cast<int>(cases));
}

std::vector<int> parse_order(const char* text, int pieces) {
    std::vector<int> order;
    std::istringstream in(text);
    for (std::string w; in >> w;) order.push_back((w[0] - 'A') * pieces + (w[1] - '0'));
    return order;
}

// The orders seen mixing samples on the way, by name; the late copy (A2' after B1) under every
// numbering and content.
TEST(ReassemblyOracle, OrdersThatMixedSamples) {
    struct Named {
        const char* order;
        int samples, pieces;
        std::vector<Numbering> numberings;
        Content content = Content::Own;
    };
    const std::vector<Numbering> consecutive = {Numbering::Consecutive};
    const std::vector<Numbering> every(kNumberings.begin(), kNumberings.end());
    const Named named[] = {
        {"A0 A1 B2 A2 B0 B1", 2, 3, consecutive},
        {"A0 B1 A2 A1 B0 B2", 2, 3, consecutive},
        {"A0 B2 A1 A2 B0 B1", 2, 3, consecutive},
        {"A0 B1 A1 B0", 2, 2, consecutive},
        {"B0 A1 A0 B1", 2, 2, consecutive},
        {"A0 A1 A2 B0 B1 A2 B2", 2, 3, every},
        {"A0 A1 A2 B0 B1 A2 B2", 2, 3, every, Content::LaterRepeated},
        {"A0 A1 A2 B0 A2 B1 B2", 2, 3, every},
        {"A0 A1 A2 B0 B1 B2 C0 C1 C2", 3, 3, every, Content::LaterRepeated},
        {"A0 A1 B1 A2 B0 C0 B2 C2 C1", 3, 3, {Numbering::Zero}},
        {"A0 B0 C1 A1 A2 B1 C2 B2 C0", 3, 3, consecutive},
        {"A0 B0 A1 B1 A2 B2", 2, 3, {Numbering::Step2, Numbering::Step3}},
        {"A0 B1 A1 B0 B2 A2", 2, 3, {Numbering::Step2, Numbering::Step3}},
        // A late copy of A's piece 1 (bytes and number) where B's never came.
        {"A0 A1 A2 B0 A1 B2", 2, 3, every},
        {"A0 A1 A2 B0 B2 A1", 2, 3, every},
    };
    Bench bench;
    for (const auto& c : named) {
        const auto order = parse_order(c.order, c.pieces);
        for (auto nb : c.numberings)
            for (auto h : {History::Shown, History::None, History::StepOneFirst}) {
                if (h == History::StepOneFirst && !by_counter(nb)) continue;
                const Row row{{c.samples, c.pieces, false, false, c.content}, nb, h, Perturbation::None};
                Tally t;
                judge(bench, row, order, t);
                report(std::string(c.order) + " (" + row_name(row) + ")", t);
            }
    }
}

// The oracle itself, fed deliveries a reassembler must not make: each is reported; and the same
// arrivals delivered rightly are not.
TEST(ReassemblyOracle, ReportsTheMixesAndLossesTheEvidenceTells) {
    struct Case {
        const char* what;
        Numbering numbering;
        Content content;
        const char* order;
        // Per delivery: after which arrival, and the sample each piece is taken from.
        std::vector<std::pair<int, std::vector<int>>> delivered;
        const char* kind;  // what must be reported ("" for nothing)
    };
    const Case cases[] = {
        {"late copy taken for B's last piece", Numbering::Zero, Content::Own, "A0 A1 A2 B0 B1 A2 B2", {{2, {0, 0, 0}}, {5, {1, 1, 0}}}, "mixed"},
        {"late copy, per-sample numbering", Numbering::PerSample, Content::Own, "A0 A1 A2 B0 B1 A2 B2", {{2, {0, 0, 0}}, {5, {1, 1, 0}}}, "mixed"},
        {"late copy, rightly", Numbering::Zero, Content::Own, "A0 A1 A2 B0 B1 A2 B2", {{2, {0, 0, 0}}, {6, {1, 1, 1}}}, ""},
        {"repeated later pieces refused", Numbering::Zero, Content::LaterRepeated, "A0 A1 A2 B0 B1 B2", {{2, {0, 0, 0}}}, "not delivered"},
        {"repeated later pieces, rightly", Numbering::Zero, Content::LaterRepeated, "A0 A1 A2 B0 B1 B2", {{2, {0, 0, 0}}, {5, {1, 1, 1}}}, ""},
        {"shared counter mixed", Numbering::Step2, Content::Own, "A0 B1 A1 B0 B2 A2", {{4, {0, 1, 1}}}, "mixed"},
        {"shared counter, step 3, mixed", Numbering::Step3, Content::Own, "A0 B0 B1 A1 A2 B2", {{4, {0, 1, 0}}}, "mixed"},
        {"zero numbering, reordered: nothing tells", Numbering::Zero, Content::Own, "A0 B1 A2 B0 A1 B2", {{2, {0, 1, 0}}, {5, {1, 0, 1}}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int n = 3;
        Oracle o;
        const Key key{1, 5};
        std::uint32_t next = 1000;
        std::vector<std::vector<std::uint32_t>> seqs(2);
        std::vector<Buf> data(2);
        for (int k = 0; k < 2; ++k) {
            data[static_cast<std::size_t>(k)] = tagged(k, n);
            if (k == 1 && c.content == Content::LaterRepeated)
                std::copy(data[0].begin() + kPieceLen, data[0].end(), data[1].begin() + kPieceLen);
            for (int j = 0; j < n; ++j) {
                const std::uint32_t step = c.numbering == Numbering::Step2 ? 2 : c.numbering == Numbering::Step3 ? 3 : 1;
                seqs[static_cast<std::size_t>(k)].push_back(c.numbering == Numbering::Zero ? 0
                                                           : c.numbering == Numbering::PerSample ? static_cast<std::uint32_t>(j)
                                                                                                 : next);
                next += step;
            }
            o.add(key, data[static_cast<std::size_t>(k)], kPieceLen, seqs[static_cast<std::size_t>(k)]);
        }
        o.judge_key(key, true);
        const auto order = parse_order(c.order, n);
        std::size_t next_delivery = 0;
        for (std::size_t a = 0; a < order.size(); ++a) {
            o.arrive(order[a] / n, order[a] % n);
            for (; next_delivery < c.delivered.size() && c.delivered[next_delivery].first == static_cast<int>(a); ++next_delivery) {
                const auto& d = c.delivered[next_delivery].second;
            Buf out;
            for (int j = 0; j < n; ++j) {
                const auto& src = data[static_cast<std::size_t>(d[static_cast<std::size_t>(j)])];
                const auto end = std::min(src.size(), static_cast<std::size_t>(j + 1) * kPieceLen);
                out.insert(out.end(), src.begin() + static_cast<std::ptrdiff_t>(j * kPieceLen), src.begin() + static_cast<std::ptrdiff_t>(end));
            }
            o.deliver(key, out);
            }
        }
        o.finish(2 - c.delivered.size());
        std::string all;
        for (const auto& p : o.problems()) all += p + "; ";
        if (*c.kind) EXPECT_NE(all.find(c.kind), std::string::npos) << "[" << all << "]";
        else EXPECT_TRUE(all.empty()) << all;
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
std::vector<std::string> at_rate(std::uint32_t seed, Numbering nb, Stamps stamps, Path path, bool all_delivered,
                                 Content content = Content::Own, int samples = kRateSamples) {
    const int kSamples = samples;
    constexpr std::uint16_t kStream = 7;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::uniform_int_distribution<std::size_t> size(1500, 5000);
    const MessageConfig defaults;
    const auto max_age = std::chrono::milliseconds(defaults.fragment_timeout_ms);
    // At rate a key may hold thousands of samples: a mix is weighed against the arrivals of the
    // samples it took pieces from and of their neighbours.
    Oracle o({false, false, true, true, true});
    Device dev(nb, nb == Numbering::Wrapping ? 0xFFFFFFFFu - 5000u : 1000u, 9);
    auto add_other = [&](Key k, const Buf& d, std::size_t len, std::uint32_t seq) {
        const int g = o.add(k, d, len, {seq});
        o.judge_key(k, false);
        return g;
    };
    std::vector<Frame> frames;
    std::vector<rt::Instant> sent_at;
    const auto t0 = rt::Instant{} + 1000s;
    std::vector<Frame> others;
    std::size_t len = 0;
    std::uint64_t last_ts = UINT64_MAX;
    Buf first;  // the first sample under the timestamp: what repeated content repeats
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
        if (first.size() != d.size()) first = d;
        else if (content == Content::LaterRepeated) std::copy(first.begin() + 1024, first.end(), d.begin() + 1024);
        else if (content == Content::WholeRepeated) d = first;
        const Key key{kStream, ts};
        const auto ps = cut(kStream, ts, d, 1024);
        const auto seqs = dev.sample(static_cast<int>(ps.size()), others, add_other);
        const int g = o.add(key, d, 1024, seqs);
        o.judge_key(key, true);  // the stream shows its numbering as it goes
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
    auto take_held = [&] {
        for (Reassembler::Sample held; r.take_released(held);) o.deliver(Key{held.stream_id, held.timestamp}, *held.data);
    };
    auto tick = t0;  // the actor's fragment timer: at once, then every 5 s
    rt::Instant now = t0;
    for (const auto& a : arrivals) {
        now = a.at;
        while (tick <= now) {
            r.expire(tick);
            take_held();
            tick += 5s;
        }
        const auto& f = frames[a.frame];
        o.arrive(f.sample, f.index);
        // A push completes the group its piece joined: the delivery is under the piece's key.
        auto got = r.push(f.payload, now, f.seq);
        take_held();
        if (got) o.deliver(o.key_of(f.sample), *got->data);
    }
    r.expire(now + max_age + 1s);
    take_held();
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

// Shorter streams draw other paths from the same seeds: a group of pieces numbered rising by
// another step than the stream has shown yet, at its very start, refuses a piece out of that order.
// (The sanitizer builds' streams are this length already.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(ReassemblyOracle, ShorterStreamsAtRateThroughALossyReorderingPath) {
    const Path lossy{0.01, 0.05, 0.10};
    for (std::uint32_t seed : kSeeds)
        for (auto stamps : {Stamps::TwoPerTimestamp, Stamps::StuckClock})
            for (auto nb : kNumberings) {
                const auto problems = at_rate(seed, nb, stamps, lossy, false, Content::Own, 1000);
                std::string s;
                for (const auto& p : problems) s += "\n    " + p;
                EXPECT_TRUE(problems.empty()) << "seed " << seed << ", 1000 samples, " << name(stamps) << ", " << name(nb)
                                              << ":" << s;
            }
}

#endif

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
