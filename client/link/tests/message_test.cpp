// Serial frame search, fragmentation, reassembly and the message actor over an in-memory transport.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <numeric>
#include <set>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

#include "kova/client/log.hpp"
#include "kova/client/message.hpp"
#include "kova/client/serial_parser.hpp"
#include "kova/rt/rt.hpp"

namespace kova::client {
namespace {

using namespace std::chrono_literals;
using Buf = std::vector<std::uint8_t>;

Buf frame_bytes(MessageType t, std::uint32_t seq, Buf payload = {}, std::uint32_t session = 0) {
    LinkFrame f = frame_new(t, session, 0);
    f.header.seq = seq;
    (void)frame_set_payload(f, payload);
    Buf out(1500);
    out.resize(*frame_encode(f, out));
    return out;
}

Buf cat(std::initializer_list<Buf> parts) {
    Buf out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<Buf> parse_all(SerialFrameParser& p, const Buf& in, std::size_t chunk) {
    std::vector<Buf> out;
    for (std::size_t off = 0; off < in.size(); off += chunk) {
        p.append(std::span(in).subspan(off, std::min(chunk, in.size() - off)));
        while (auto f = p.next()) out.emplace_back(f->begin(), f->end());
    }
    return out;
}

TEST(SerialParser, FindsCheckedFramesInNoisyStreams) {
    const Buf a = frame_bytes(MessageType::GetResp, 1, {0, 0, 1, 0, 0, 42});
    const Buf b = frame_bytes(MessageType::SetResp, 2, {0, 0, 1});
    Buf corrupted = b;
    corrupted[20] ^= 0xFF;
    Buf false_magic = {0x4B, 0x10, 0x21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x04};  // announces 1024 bytes
    Buf oversize = false_magic;
    oversize[16] = 1481 & 0xFF;
    oversize[17] = 1481 >> 8;
    struct Case {
        const char* name;
        Buf stream;
        std::vector<Buf> want;
    };
    const Case cases[] = {
        {"garbage before", cat({{0, 0, 0x4B, 0x4B, 0x99}, a}), {a}},
        {"two in one write", cat({a, b}), {a, b}},
        {"corrupted skipped, next kept", cat({corrupted, a}), {a}},
        {"false magic announcing a long frame", cat({false_magic, a, b}), {a, b}},
        {"oversize length", cat({oversize, a}), {a}},
        {"bad version", cat({{0x4B, 0x20}, a}), {a}},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            SerialFrameParser p;
            EXPECT_EQ(parse_all(p, c.stream, chunk), c.want) << c.name << " chunk " << chunk;
        }
    }
}

TEST(SerialParser, SplitFrameWaitsAndBufferStaysBounded) {
    const Buf a = frame_bytes(MessageType::GetResp, 9, Buf(300, 5));
    SerialFrameParser p;
    p.append(std::span(a).first(100));
    EXPECT_FALSE(p.next());
    p.append(std::span(a).subspan(100));
    auto f = p.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(Buf(f->begin(), f->end()), a);
    Buf junk(70000, 0x4B);  // magic bytes with a bad version behind them
    p.append(junk);
    EXPECT_LE(p.buffered(), SerialFrameParser::kLimit);
    while (p.next()) {
    }
    p.append(a);
    f = p.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(Buf(f->begin(), f->end()), a);
}

TEST(Fragmenter, CountsAndHeaders) {
    auto empty = fragment_stream_payload(1024, 1, 10, 2, 3, 4, {});
    ASSERT_TRUE(empty);
    ASSERT_EQ(empty->size(), 1u);
    auto f = frame_decode((*empty)[0]);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header.msg_type, 0x51);
    EXPECT_EQ(Buf(f->payload_bytes().begin(), f->payload_bytes().end()), (Buf{3, 4, 0, 0, 0, 1}));
    Buf sample(65536);
    auto full = fragment_stream_payload(1024, 1, 0xFFFFFFFF, 2, 3, 4, sample);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), 64u);
    EXPECT_EQ(frame_decode((*full)[1])->header.seq, 0u);  // wraps
    sample.push_back(0);
    EXPECT_EQ(fragment_stream_payload(1024, 1, 0, 2, 3, 4, sample).error(), FragmentError::TooManyFragments);
}

constexpr std::size_t kRoom = std::size_t{1} << 20;  // bytes in flight: more than any test here needs

std::vector<Buf> fragment_payloads(std::uint16_t stream, std::uint64_t ts, const Buf& sample) {
    auto frames = fragment_stream_payload(1024, 0, 0, 0, stream, ts, sample);
    std::vector<Buf> out;
    for (auto& fr : *frames) out.emplace_back(fr.begin() + 18, fr.end() - 2);
    return out;
}

TEST(Reassembler, ShuffledDuplicatedPiecesJoinOnce) {
    Buf sample(64 * 1024 - 100);
    for (std::size_t i = 0; i < sample.size(); ++i) sample[i] = static_cast<std::uint8_t>(i * 13);
    auto pieces = fragment_payloads(4, 99, sample);
    ASSERT_EQ(pieces.size(), 64u);
    auto all = pieces;
    all.insert(all.end(), pieces.begin(), pieces.begin() + 20);
    std::mt19937 rng(7);
    std::shuffle(all.begin(), all.end(), rng);
    Reassembler r(kRoom, 5s);
    int done = 0;
    const auto now = rt::Clock::now();
    for (auto& p : all) {
        if (auto s = r.push(p, now)) {
            ++done;
            EXPECT_EQ(s->stream_id, 4);
            EXPECT_EQ(*s->data, sample);
        }
    }
    EXPECT_EQ(done, 1);  // late duplicates open a stale group, which the age limit removes
    r.expire(now + 6s);
    EXPECT_EQ(r.groups(), 0u);
}

TEST(Reassembler, RejectsBadGroupsAndBoundsMemory) {
    const auto now = rt::Clock::now();
    Reassembler r(8 * 1024, 5s);
    // total_fragments 65 is refused; 64 is accepted.
    auto hdr = [](std::uint64_t ts, std::uint16_t idx, std::uint16_t total) {
        return Buf{1, static_cast<std::uint8_t>(ts), 10, 0, static_cast<std::uint8_t>(idx), static_cast<std::uint8_t>(total), 0xAA};
    };
    EXPECT_FALSE(r.push(hdr(1, 0, 65), now));
    EXPECT_EQ(r.groups(), 0u);
    EXPECT_FALSE(r.push(hdr(1, 0, 64), now));
    EXPECT_EQ(r.groups(), 1u);
    // A peer spraying timestamps never holds more than the limit of groups.
    for (std::uint64_t ts = 2; ts < 100; ++ts) {
        EXPECT_FALSE(r.push(hdr(ts, 0, 2), now + std::chrono::milliseconds(ts)));
        EXPECT_LE(r.bytes(), 8 * 1024u);
    }
    EXPECT_EQ(r.groups(), 4u);
    // Old groups go away.
    r.expire(now + 6s);
    EXPECT_EQ(r.groups(), 0u);
    // A piece that disagrees with its group is dropped; the group stays usable.
    EXPECT_FALSE(r.push(Buf{1, 5, 2, 0, 0, 2, 0xAA}, now));
    EXPECT_FALSE(r.push(Buf{1, 5, 3, 0, 1, 2, 0xBB}, now));  // other total_len
    auto s = r.push(Buf{1, 5, 2, 0, 1, 2, 0xBB}, now);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s->data, (Buf{0xAA, 0xBB}));
}

// A STREAM_FRAGMENT payload with any header values and data.
Buf piece(std::uint16_t stream, std::uint64_t ts, std::uint32_t total_len, std::uint32_t offset, std::uint16_t index,
          std::uint16_t total, const Buf& data) {
    Buf out;
    for (std::uint64_t v : {std::uint64_t{stream}, ts, std::uint64_t{total_len}, std::uint64_t{offset},
                            std::uint64_t{index}, std::uint64_t{total}}) {
        while (v >= 0x80) {
            out.push_back(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
        }
        out.push_back(static_cast<std::uint8_t>(v));
    }
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// Pieces are joined in index order whatever their lengths, then cut to total_len when longer.
TEST(Reassembler, JoinsPiecesOfAnyLengthInIndexOrder) {
    struct Case {
        const char* name;
        std::vector<std::size_t> lens;
        std::uint32_t total_len;
    };
    const Case cases[] = {
        {"full pieces", {1024, 1024, 300}, 2348},
        {"short piece in the middle", {1024, 10, 1024}, 2058},
        {"empty piece", {1024, 0, 7}, 1031},
        {"piece longer than 1024", {1024, 1400, 5}, 2429},
        {"cut to total_len", {1024, 1024, 1024}, 1500},
        {"total_len larger than the data", {100, 50}, 5000},
    };
    std::mt19937 rng(3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Buf> datas;
        Buf joined;
        for (std::size_t n : c.lens) {
            Buf d(n);
            for (auto& b : d) b = static_cast<std::uint8_t>(rng());
            joined.insert(joined.end(), d.begin(), d.end());
            datas.push_back(std::move(d));
        }
        if (joined.size() > c.total_len) joined.resize(c.total_len);
        std::vector<std::uint16_t> order(c.lens.size());
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);
        Reassembler r(kRoom, 5s);
        const auto now = rt::Clock::now();
        std::optional<Reassembler::Sample> got;
        for (std::uint16_t i : order) {
            ASSERT_FALSE(got);
            got = r.push(piece(9, 42, c.total_len, i * 1024u, i, static_cast<std::uint16_t>(c.lens.size()), datas[i]), now);
        }
        ASSERT_TRUE(got);
        EXPECT_EQ(got->stream_id, 9);
        EXPECT_EQ(*got->data, joined);
    }
}

// Recently completed samples are remembered (the last 16384, within the age limit) so their
// repeats are dropped; checked against a plain model over many keys that collide and repeat.
TEST(Reassembler, RemembersRecentSamplesLikeAModel) {
    constexpr std::size_t kKept = 16384;
    Reassembler r(kRoom, 5s);
    std::deque<std::pair<std::uint16_t, std::uint64_t>> order;
    std::set<std::pair<std::uint16_t, std::uint64_t>> kept;
    std::mt19937_64 rng(11);
    auto now = rt::Clock::now();
    std::deque<rt::Instant> at;
    std::size_t samples = 0, repeats = 0;
    for (int i = 0; i < 200000; ++i) {
        const std::pair<std::uint16_t, std::uint64_t> k{static_cast<std::uint16_t>(rng() % 3),
                                                        rng() % 40000 + ((rng() % 4 == 0) ? (1ull << 40) : 0)};
        auto s = r.push(piece(k.first, k.second, 1, 0, 0, 1, Buf{0x5A}), now);
        const bool fresh = !kept.contains(k);
        ASSERT_EQ(s.has_value(), fresh) << "step " << i;
        if (fresh) {
            ++samples;
            if (order.size() == kKept) {
                kept.erase(order.front());
                order.pop_front();
                at.pop_front();
            }
            order.push_back(k);
            at.push_back(now);
            kept.insert(k);
        } else {
            ++repeats;
        }
        ASSERT_EQ(r.completed(), order.size());
        if (i % 50000 == 49999) {
            // The age limit forgets the older half.
            now += 1ms;
            const auto cutoff = at[at.size() / 2];
            r.expire(cutoff + 5s);
            while (!at.empty() && at.front() < cutoff) {
                kept.erase(order.front());
                order.pop_front();
                at.pop_front();
            }
            ASSERT_EQ(r.completed(), order.size());
        }
        if (i % 7 == 0) now += 1us;
    }
    EXPECT_GT(samples, 50000u);
    EXPECT_GT(repeats, 10000u);
}

// A clock that does not move between samples (timestamp 0 before time sync, a coarse clock at a
// high rate): every fragmented sample under one key is delivered once, and repeats of its pieces
// (at once, or after the next samples under the same key) are still dropped.
TEST(Reassembler, SamplesSharingATimestampEachDeliveredOnce) {
    Reassembler r(kRoom, 5s);
    const auto now = rt::Clock::now();
    auto sample = [](int k, std::size_t n) {
        Buf b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(31 * i + k);
        return b;
    };
    auto pieces = [](const Buf& s) {
        std::vector<Buf> out;
        const auto total = static_cast<std::uint16_t>((s.size() + 1023) / 1024);
        for (std::uint16_t i = 0; i < total; ++i) {
            const std::size_t a = i * 1024u, b = std::min<std::size_t>(s.size(), a + 1024);
            out.push_back(piece(4, 0, static_cast<std::uint32_t>(s.size()), static_cast<std::uint32_t>(a), i, total,
                                Buf(s.begin() + static_cast<std::ptrdiff_t>(a), s.begin() + static_cast<std::ptrdiff_t>(b))));
        }
        return out;
    };
    // Equal lengths and equal first pieces too: only the content tells the samples apart.
    std::vector<Buf> sent;
    for (int k = 0; k < 20; ++k) {
        Buf s = sample(k, 2500);
        std::fill(s.begin(), s.begin() + 1024, 0x11);
        sent.push_back(s);
    }
    // Each frame has its own sequence number; a repeat by the network keeps it.
    std::vector<Buf> got;
    for (std::size_t k = 0; k < sent.size(); ++k) {
        const auto first_seq = static_cast<std::uint32_t>(3 * k);
        auto ps = pieces(sent[k]);
        for (std::size_t i = 0; i < ps.size(); ++i)
            if (auto smp = r.push(ps[i], now, first_seq + static_cast<std::uint32_t>(i))) got.push_back(*smp->data);
        for (std::size_t back = 0; back <= std::min<std::size_t>(k, 3); ++back) {  // repeats, late ones too
            auto rs = pieces(sent[k - back]);
            for (std::size_t i = 0; i < rs.size(); ++i)
                EXPECT_FALSE(r.push(rs[i], now, static_cast<std::uint32_t>(3 * (k - back) + i)))
                    << "sample " << k << " back " << back;
        }
    }
    EXPECT_EQ(got, std::vector<Buf>(sent.begin() + 0, sent.end()));
}

// Under one key, pieces of two samples interleaved or late: a piece whose slot is taken starts a
// new group, and a device's consecutive numbering (wrapping here) picks the group among several.
TEST(Reassembler, SamplesSharingATimestampNeverMix) {
    auto pieces = [](int k, std::uint32_t first_seq) {
        const Buf s = [&] {
            Buf b(2500);
            for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(31 * i + k);
            return b;
        }();
        std::vector<std::pair<Buf, std::uint32_t>> out;
        for (std::uint16_t i = 0; i < 3; ++i) {
            const std::size_t a = i * 1024u, b = std::min<std::size_t>(s.size(), a + 1024);
            out.emplace_back(piece(4, 0, 2500, static_cast<std::uint32_t>(a), i, 3,
                                   Buf(s.begin() + static_cast<std::ptrdiff_t>(a), s.begin() + static_cast<std::ptrdiff_t>(b))),
                             first_seq + i);
        }
        return std::pair{s, out};
    };
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> order;  // (sample, piece); samples 0 and 1
        std::vector<int> delivered;
        bool learned;  // the device has shown its numbering by an earlier sample
    };
    const Case cases[] = {
        {"last piece of the first sample lost", {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}}, {1}, false},
        {"pieces of the two interleaved", {{0, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 0}, {1, 2}}, {0, 1}, false},
        {"the first sample's last piece late", {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {1, 2}, {0, 2}}, {1, 0}, false},
        {"the second sample's first piece early", {{1, 0}, {0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}}, {0, 1}, false},
        {"first piece of the first sample lost", {{0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}, {1}, true},
        {"middle piece of the first sample lost", {{0, 0}, {0, 2}, {1, 1}, {1, 0}, {1, 2}}, {1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reassembler r(kRoom, 5s);
        const auto now = rt::Clock::now();
        if (c.learned) {
            ASSERT_FALSE(r.push(piece(4, 99, 2, 0, 0, 2, Buf{1}), now, 40));
            ASSERT_TRUE(r.push(piece(4, 99, 2, 1024, 1, 2, Buf{2}), now, 41));
        }
        const auto s0 = pieces(0, 0xFFFFFFFE), s1 = pieces(1, 1);  // numbers wrap inside the first
        std::vector<Buf> got;
        for (auto [k, i] : c.order) {
            const auto& [p, seq] = (k ? s1 : s0).second[static_cast<std::size_t>(i)];
            if (auto smp = r.push(p, now, seq)) got.push_back(*smp->data);
        }
        std::vector<Buf> want;
        for (int k : c.delivered) want.push_back((k ? s1 : s0).first);
        EXPECT_EQ(got, want);
    }
}

// Samples whose every piece says whose it is: piece j of sample k starts with k and j, so a
// delivered sample shows whether it was pieced together from several.
struct Tagged {
    static constexpr std::size_t kSize = 2500;  // three pieces
    static Buf sample(int k, bool first_alike = false) {
        Buf s(kSize);
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(31 * i + 7 * static_cast<std::size_t>(k));
        for (std::size_t j = 0; j * 1024 < s.size(); ++j) {
            s[j * 1024] = static_cast<std::uint8_t>(k);
            s[j * 1024 + 1] = static_cast<std::uint8_t>(k >> 8);
            s[j * 1024 + 2] = static_cast<std::uint8_t>(j);
        }
        if (first_alike) std::fill(s.begin(), s.begin() + 1024, 0x11);
        return s;
    }
    // The sample it is (of those numbered below `n`, the first `alike` of them with first pieces
    // alike), or -1 for one pieced together from several.
    static int which(const Buf& d, int n, int alike = 0) {
        for (int k = 0; k < n; ++k)
            if (d == sample(k, k < alike)) return k;
        return -1;
    }
};

// Samples under one key, in order, whose first pieces are the same bytes in frames of the same
// number (a clock that does not move; frames numbered 0 or constant; a device that restarted its
// count): each is a new sample and is delivered, also when they end alike, whatever the numbering.
// A whole sample sent again is still a repeat. Where the stream has shown a counter that numbers a
// sample's frames one after another, a later piece numbered as another sample's starts its own
// group: that sample is given up and counted (as the two the counter shows), never joined on a guess.
TEST(Reassembler, SamplesUnderOneKeyWithEqualFirstPiecesAreEachDelivered) {
    struct Case {
        const char* name;
        int samples;
        std::size_t size;
        std::function<std::uint32_t(std::uint32_t k, std::uint32_t i)> seq;  // frame number of piece i of sample k
        bool ends_alike;                                                       // last pieces equal too
        std::vector<int> given_up = {};  // samples the counter cannot tell from pieces of two
    };
    const Case cases[] = {
        {"numbered 0", 2, 2500, [](std::uint32_t, std::uint32_t) { return 0u; }, false},
        {"constant numbering", 2, 2500, [](std::uint32_t, std::uint32_t) { return 900u; }, false},
        {"a restart: frames 1, 2 then 1, 2 again", 2, 2000, [](std::uint32_t, std::uint32_t i) { return 1 + i; }, false},
        {"five numbered 0", 5, 2500, [](std::uint32_t, std::uint32_t) { return 0u; }, false},
        {"five numbered 0, ending alike", 5, 2500, [](std::uint32_t, std::uint32_t) { return 0u; }, true},
        {"five restarts, ending alike", 5, 2500, [](std::uint32_t, std::uint32_t i) { return 1 + i; }, true},
        {"consecutive, ending alike", 5, 2500, [](std::uint32_t k, std::uint32_t i) { return 3 * k + i; }, true},
        {"one counter across streams", 4, 2500,
         [](std::uint32_t k, std::uint32_t i) { return 100 + 10 * k + std::array{0u, 3u, 7u}[i]; }, false},
        {"consecutive, then one counter across streams", 4, 2500,
         [](std::uint32_t k, std::uint32_t i) { return 100 + 10 * k + (k % 2 ? std::array{0u, 1u, 5u}[i] : i); }, false,
         {1, 3}},
        {"decreasing", 4, 2500, [](std::uint32_t k, std::uint32_t i) { return 1000 - 10 * k - 3 * i; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reassembler r(kRoom, 5s);
        const auto now = rt::Clock::now();
        std::vector<Buf> sent, got;
        std::vector<std::vector<std::pair<Buf, std::uint32_t>>> frames;
        for (int k = 0; k < c.samples; ++k) {
            Buf s(c.size);
            for (std::size_t i = 0; i < s.size(); ++i) {
                const bool alike = i < 1024 || (c.ends_alike && i >= 2048);
                s[i] = static_cast<std::uint8_t>(alike ? 0x11 + i : 31 * i + static_cast<std::size_t>(k));
            }
            auto ps = fragment_payloads(4, 0, s);
            std::vector<std::pair<Buf, std::uint32_t>> fs;
            for (std::uint32_t i = 0; i < ps.size(); ++i) fs.emplace_back(ps[i], c.seq(static_cast<std::uint32_t>(k), i));
            frames.push_back(std::move(fs));
            sent.push_back(std::move(s));
        }
        // A sample held for the stream's next datagram comes before what that datagram completes.
        auto released = [&] {
            for (Reassembler::Sample held; r.take_released(held);) got.push_back(*held.data);
        };
        for (const auto& fs : frames)
            for (const auto& [p, seq] : fs) {
                auto smp = r.push(p, now, seq);
                released();
                if (smp) got.push_back(*smp->data);
            }
        r.next_datagram(4, now);  // the stream goes on
        released();
        std::vector<Buf> told;
        for (int k = 0; k < c.samples; ++k)
            if (std::count(c.given_up.begin(), c.given_up.end(), k) == 0) told.push_back(sent[static_cast<std::size_t>(k)]);
        EXPECT_EQ(got, told);
        // The last sample again, whole: a repeat.
        for (const auto& [p, seq] : frames.back()) EXPECT_FALSE(r.push(p, now, seq));
        r.expire(now + 6s);
        EXPECT_EQ(r.groups(), 0u);
        EXPECT_EQ(r.dropped(), 2 * c.given_up.size());  // each as the two samples the counter shows
    }
}

std::atomic<int> g_reassembler_warnings{0};

// Two samples under one key whose pieces come in the orders a path that swaps or delays pieces
// gives (letters name the samples, digits their pieces), under each way a device numbers frames,
// at the stream's start and after a sample under the key, their first pieces alike or not. No
// sample comes out pieced together from both, or twice. Where nothing tells their pieces apart
// (numbered 0, constant, both counted afresh), each is delivered intact or dropped and counted,
// with one warning; one sample's pieces all before the other's are both delivered, and so is every
// order where the numbering tells them apart. Then the next sample under the key is delivered.
TEST(Reassembler, SamplesSharingATimestampThatCannotBeToldApartAreDroppedNotMixed) {
    struct Numbering {
        const char* name;
        std::function<std::uint32_t(int k, std::uint32_t i)> seq;
        bool apart;  // the numbering tells the samples' pieces apart
    };
    const Numbering numberings[] = {
        {"numbered 0", [](int, std::uint32_t) { return 0u; }, false},
        {"constant numbering", [](int, std::uint32_t) { return 900u; }, false},
        {"each counted 1, 2, 3", [](int, std::uint32_t i) { return 1 + i; }, false},
        {"consecutive", [](int k, std::uint32_t i) { return 40u + 3u * static_cast<std::uint32_t>(k) + i; }, true},
        {"consecutive, wrapping", [](int k, std::uint32_t i) { return 0xFFFFFFFAu + 3u * static_cast<std::uint32_t>(k) + i; }, true},
        // One counter over the two samples' pieces as the device sends them interleaved: B0 comes
        // just before A1 and looks numbered with it.
        {"one counter, interleaved", [](int k, std::uint32_t i) {
             return k == 1 || k == 2 ? 40u + 2u * i + static_cast<std::uint32_t>(k - 1) : 100u + 10u * static_cast<std::uint32_t>(k) + 2u * i;
         }, false},
    };
    struct Order {
        const char* pieces;
        bool apart;  // one sample's pieces all before the other's
    };
    const Order orders[] = {
        {"A0A1A2B0B1B2", true}, {"A0A1A2B2B1B0", true}, {"A2A1A0B0B2B1", true}, {"A0A2A1B1B0B2", true},
        {"A0B0A1B1A2B2", false}, {"A0B0A1A2B1B2", false}, {"A0A1B0B1A2B2", false}, {"B0A0A1B1B2A2", false},
        {"A0B0B1A1B2A2", false}, {"A1A2B1B2A0B0", false}, {"A2B2A1B1A0B0", false},
    };
    set_log_sink([](LogLevel l, std::string_view target, std::string_view) {
        if (l >= LogLevel::Warn && target == log_target::kReassembler) g_reassembler_warnings.fetch_add(1);
    }, LogLevel::Warn);
    for (const auto& nb : numberings) {
        for (const auto& o : orders) {
            for (const bool mid_stream : {false, true}) {
                for (const bool alike : {false, true}) {
                    SCOPED_TRACE(::testing::Message() << nb.name << ", " << o.pieces << (mid_stream ? ", mid-stream" : "")
                                                      << (alike ? ", first pieces alike" : ""));
                    g_reassembler_warnings = 0;
                    Reassembler r(kRoom, 5s);
                    const auto now = rt::Clock::now();
                    // Sample 0 may come before them, A is 1, B is 2, 3 comes after (never alike).
                    auto push = [&](int k, std::uint32_t i) {
                        return r.push(fragment_payloads(4, 0, Tagged::sample(k, alike && k < 3))[i], now, nb.seq(k, i));
                    };
                    auto which = [&](const Reassembler::Sample& s) { return Tagged::which(*s.data, 4, alike ? 3 : 0); };
                    std::vector<int> delivered;
                    // A or B, held for the stream's next datagram, before what that datagram completes.
                    auto released = [&] {
                        for (Reassembler::Sample held; r.take_released(held);) {
                            const int k = which(held);
                            ASSERT_TRUE(k == 1 || k == 2) << "a sample pieced together from two";
                            ASSERT_EQ(std::count(delivered.begin(), delivered.end(), k), 0) << "sample " << k << " twice";
                            delivered.push_back(k);
                        }
                    };
                    if (mid_stream) {
                        std::optional<Reassembler::Sample> s;
                        for (std::uint32_t i = 0; i < 3; ++i) s = push(0, i);
                        ASSERT_TRUE(s);
                        ASSERT_EQ(which(*s), 0);
                    }
                    for (const char* c = o.pieces; *c; c += 2) {
                        auto s = push(1 + (c[0] - 'A'), static_cast<std::uint32_t>(c[1] - '0'));
                        released();
                        if (s) {
                            const int k = which(*s);
                            ASSERT_TRUE(k == 1 || k == 2) << "a sample pieced together from two";
                            ASSERT_EQ(std::count(delivered.begin(), delivered.end(), k), 0) << "sample " << k << " twice";
                            delivered.push_back(k);
                        }
                    }
                    r.next_datagram(4, now);  // the stream goes on
                    released();
                    if (o.apart || nb.apart) EXPECT_EQ(delivered.size(), 2u);
                    EXPECT_EQ(g_reassembler_warnings.load(), r.dropped() ? 1 : 0);
                    std::optional<Reassembler::Sample> next;
                    for (std::uint32_t i = 0; i < 3; ++i) {
                        ASSERT_FALSE(next);
                        next = push(3, i);
                    }
                    ASSERT_TRUE(next) << "the next sample under the key";
                    EXPECT_EQ(which(*next), 3);
                    // What was not delivered is counted, at once or once given up.
                    r.expire(now + 6s);
                    EXPECT_EQ(delivered.size() + r.dropped(), 2u) << "a sample neither delivered nor counted";
                    EXPECT_EQ(r.groups(), 0u);
                }
            }
        }
    }
    set_log_sink(nullptr);
}

// Three samples numbered 0 with first pieces alike, interleaved: dropped, and the sample sent next
// in order is delivered. Two-piece samples under one counter, interleaved after the stream showed
// that counter: the numbering chooses nothing, so nothing is pieced together from two.
TEST(Reassembler, DroppedInterleavesLeaveTheNextSampleAndMixNothing) {
    const auto now = rt::Clock::now();
    {
        Reassembler r(kRoom, 5s);
        std::vector<int> delivered;
        auto push = [&](int k, std::uint32_t i) {
            if (auto smp = r.push(fragment_payloads(4, 0, Tagged::sample(k, true))[i], now, 0))
                delivered.push_back(Tagged::which(*smp->data, 5, 5));
        };
        for (std::uint32_t i = 0; i < 2; ++i)
            for (int k = 0; k < 3; ++k) push(k, i);
        push(0, 2);
        // A piece numbered past its count while the key is still owed pieces: refused.
        EXPECT_FALSE(r.push(piece(4, 0, 2500, 0, 64, 3, Buf{1}), now, 0));
        push(1, 2), push(2, 2);
        EXPECT_EQ(delivered, std::vector<int>{});
        for (std::uint32_t i = 0; i < 3; ++i) push(3, i);
        EXPECT_EQ(delivered, std::vector<int>{3});
        r.expire(now + 6s);
        EXPECT_EQ(r.dropped(), 3u);
    }
    // Three samples under one counter (stride 3), interleaved, then the next in order: the
    // numbering's first choice is wrong, and no piece left of the three joins the next.
    {
        Reassembler r(kRoom, 5s);
        std::vector<int> delivered;
        auto push = [&](int k, std::uint32_t i, std::uint32_t seq) {
            if (auto smp = r.push(fragment_payloads(4, 0, Tagged::sample(k))[i], now, seq))
                delivered.push_back(Tagged::which(*smp->data, 5));
        };
        for (std::uint32_t i = 0; i < 3; ++i)
            for (int k = 0; k < 3; ++k) push(k, i, 50 + 3 * i + static_cast<std::uint32_t>(k));
        for (std::uint32_t i = 0; i < 3; ++i) push(3, i, 59 + i);
        for (int k : delivered) EXPECT_NE(k, -1) << "a sample pieced together from several";
        EXPECT_EQ(std::count(delivered.begin(), delivered.end(), 3), 1) << "the next sample";
        r.expire(now + 6s);
        EXPECT_EQ(delivered.size() - 1 + r.dropped(), 3u);
    }
    {
        Reassembler r(kRoom, 5s);
        auto two = [](int k) {
            const Buf s = Tagged::sample(k);
            return Buf(s.begin(), s.begin() + 1500);
        };
        std::vector<int> delivered;
        auto push = [&](int k, std::uint32_t i, std::uint32_t seq) {
            if (auto smp = r.push(fragment_payloads(4, 0, two(k))[i], now, seq)) {
                int w = -1;
                for (int j = 0; j < 4; ++j) w = *smp->data == two(j) ? j : w;
                delivered.push_back(w);
            }
        };
        // Under one counter (the stream has shown it, or not), or numbered downwards: B0 comes
        // numbered just before A1 and looks numbered with it.
        for (const bool shown : {true, false}) {
            for (const bool down : {false, true}) {
                SCOPED_TRACE(::testing::Message() << (shown ? "counter shown" : "fresh stream") << (down ? ", downwards" : ""));
                r = Reassembler(kRoom, 5s);
                delivered.clear();
                const std::uint32_t b = down ? 100 : 20;
                auto n = [&](std::uint32_t f) { return down ? b - f : b + f; };
                if (shown) push(0, 0, n(0) - 10), push(0, 1, n(2) - 10);  // numbered every other frame
                push(1, 0, n(0)), push(2, 0, down ? n(2) : n(1)), push(1, 1, down ? n(1) : n(2)), push(2, 1, n(3));
                push(3, 0, n(4)), push(3, 1, n(5));
                for (int k : delivered) EXPECT_TRUE(k == 0 || k == 1 || k == 2 || k == 3) << "a sample pieced together from two";
                EXPECT_EQ(std::count(delivered.begin(), delivered.end(), 3), 1) << "the next sample";
                r.expire(now + 6s);
                EXPECT_EQ(delivered.size() - (shown ? 1 : 0) - 1 + r.dropped(), 2u);
            }
        }
    }
}

// A device numbering its frames downwards, two-piece samples: a pair under one timestamp whose
// pieces come reordered (or one lost) can look like a sample numbered one after another; the
// samples after it, each under its own timestamp and in order, are all delivered still. Beside
// it, the same with the frames numbered upwards.
TEST(Reassembler, OnePairThatLooksCountedLeavesTheSamplesAfterItWhole) {
    struct Case {
        const char* pair;  // A and B share a timestamp; letters name the samples, digits their pieces
        bool downwards;
    };
    const Case cases[] = {{"A1 B0 A0 B1", true}, {"A1 B0 B1", true}, {"B0 A1 A0 B1", true},
                          {"A1 B0 A0 B1", false}, {"A0 B1 A1 B0", false}};
    for (const auto& c : cases) {
        for (const bool history : {true, false}) {
            SCOPED_TRACE(::testing::Message() << c.pair << (c.downwards ? ", downwards" : ", upwards")
                                              << (history ? "" : ", no history"));
            Reassembler r(kRoom, 5s);
            const auto now = rt::Clock::now();
            std::uint32_t frame = 0;
            auto seq = [&](std::uint32_t n) { return c.downwards ? 100000 - n : 100 + n; };
            auto two = [](int k) {
                Buf s(1500);
                for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 3 + static_cast<std::size_t>(k) * 11);
                s[0] = static_cast<std::uint8_t>(k), s[1024] = static_cast<std::uint8_t>(k);
                return s;
            };
            // One sample under its own timestamp, pieces in order: delivered?
            auto in_order = [&](int k, std::uint64_t ts) {
                const auto ps = fragment_payloads(4, ts, two(k));
                std::optional<Reassembler::Sample> out;
                for (const auto& p : ps)
                    if (auto smp = r.push(p, now, seq(frame++))) out = std::move(smp);
                return out && *out->data == two(k);
            };
            int k = 0;
            if (history)
                for (; k < 10; ++k) ASSERT_TRUE(in_order(k, 1000 + static_cast<std::uint64_t>(k)));
            // The pair: A numbered before B, as sent.
            const std::uint32_t a = frame;
            frame += 4;
            for (const char* x = c.pair; *x; x += 3) {
                const int which = x[0] - 'A';
                const std::uint32_t i = static_cast<std::uint32_t>(x[1] - '0');
                (void)r.push(fragment_payloads(4, 5000, two(100 + which))[i], now, seq(a + 2 * static_cast<std::uint32_t>(which) + i));
                if (!x[2]) break;
            }
            int delivered = 0;
            for (int n = 0; n < 50; ++n, ++k) delivered += in_order(k, 6000 + static_cast<std::uint64_t>(n));
            EXPECT_EQ(delivered, 50);
        }
    }
}

// A device whose count restarts (from 0) just before two samples sharing a timestamp: the
// numbering shown before no longer holds, and the pair's own numbering still tells its samples
// apart, whatever the order of their pieces; so does a count that jumps forward.
TEST(Reassembler, ACountThatRestartsBeforeAPairStillTellsItsSamplesApart) {
    const char* orders[] = {"A0 A1 B2 A2 B0 B1", "A0 A1 B0 A2 B1 B2", "A0 B1 A2 A1 B0 B2", "B0 B1 A0 A1 A2 B2"};
    for (const std::uint32_t from : {0u, 4000u}) {
        for (const char* o : orders) {
            SCOPED_TRACE(::testing::Message() << o << ", the count goes on from " << from);
            Reassembler r(kRoom, 5s);
            const auto now = rt::Clock::now();
            for (int k = 0; k < 10; ++k) {
                const auto ps = fragment_payloads(4, 1000 + static_cast<std::uint64_t>(k), Tagged::sample(10 + k));
                std::optional<Reassembler::Sample> out;
                for (std::uint32_t i = 0; i < 3; ++i)
                    if (auto smp = r.push(ps[i], now, 100 + 3 * static_cast<std::uint32_t>(k) + i)) out = std::move(smp);
                ASSERT_TRUE(out);
            }
            std::vector<int> got;
            for (const char* x = o; *x; x += 3) {
                const int k = x[0] - 'A';
                const auto i = static_cast<std::uint32_t>(x[1] - '0');
                if (auto smp = r.push(fragment_payloads(4, 5000, Tagged::sample(k))[i], now, from + 3 * static_cast<std::uint32_t>(k) + i))
                    got.push_back(Tagged::which(*smp->data, 2));
                if (!x[2]) break;
            }
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, (std::vector<int>{0, 1}));
        }
    }
}

// Samples of two lengths under one timestamp: the pieces' header tells them apart, so each is
// delivered, whatever the order of their pieces; one whose piece is lost is counted.
TEST(Reassembler, SamplesOfTwoLengthsUnderOneTimestampAreEachDelivered) {
    const Buf a = Tagged::sample(1);                    // three pieces
    const Buf full = Tagged::sample(2);
    const Buf b(full.begin(), full.begin() + 1700);  // two pieces
    const auto pa = fragment_payloads(4, 0, a), pb = fragment_payloads(4, 0, b);
    const char* orders[] = {"A0 B0 A1 B1 A2", "B1 A2 A0 B0 A1", "A0 A1 A2 B0 B1", "B0 A0 B1 A1 A2"};
    for (const char* o : orders) {
        for (const bool lose_b1 : {false, true}) {
            SCOPED_TRACE(::testing::Message() << o << (lose_b1 ? ", B1 lost" : ""));
            Reassembler r(kRoom, 5s);
            const auto now = rt::Clock::now();
            std::vector<Buf> got;
            for (const char* x = o; *x; x += 3) {
                const bool is_a = x[0] == 'A';
                const auto i = static_cast<std::size_t>(x[1] - '0');
                if (!is_a && i == 1 && lose_b1) {
                    if (!x[2]) break;
                    continue;
                }
                if (auto s = r.push(is_a ? pa[i] : pb[i], now, static_cast<std::uint32_t>(is_a ? i : 3 + i))) got.push_back(*s->data);
                if (!x[2]) break;
            }
            std::sort(got.begin(), got.end());
            std::vector<Buf> want = lose_b1 ? std::vector<Buf>{a} : std::vector<Buf>{a, b};
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want);
            r.expire(now + 6s);
            EXPECT_EQ(r.dropped(), lose_b1 ? 1u : 0u);
        }
    }
}

// A path that loses, repeats and delays pieces (seeded; the path's own time, not the clock's):
// no sample comes out pieced together from two, or twice; each whose pieces all came is delivered,
// and each group left incomplete is counted once it is given up, however the device numbers its
// frames and whether or not its samples share a timestamp.
TEST(Reassembler, LossyPathsDeliverWhatCameAndCountWhatWasLost) {
    struct Row {
        const char* name;
        bool shared;  // every sample under timestamp 0
        bool consecutive;  // else frames numbered 0
    };
    const Row rows[] = {{"own timestamps, numbered 0", false, false},
                        {"own timestamps, numbered one after another", false, true},
                        {"one timestamp, numbered one after another", true, true}};
    constexpr int kSamples = 3000;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::mt19937_64 rng(5);
        std::uniform_real_distribution<double> u(0, 1);
        const auto t0 = rt::Clock::now();
        struct Arrival {
            rt::Instant at;
            std::size_t order;
            int k;
            std::uint32_t i;
        };
        std::vector<Arrival> wire;
        std::vector<int> came(kSamples, 0);  // pieces of each sample that got through
        for (int k = 0; k < kSamples; ++k) {
            const auto t = t0 + 1ms * k;
            for (std::uint32_t i = 0; i < 3; ++i) {
                if (u(rng) < 0.05) continue;
                ++came[static_cast<std::size_t>(k)];
                for (int c = u(rng) < 0.1 ? 2 : 1; c > 0; --c) {
                    auto at = t;
                    if (u(rng) < 0.3) at += std::chrono::microseconds(static_cast<std::int64_t>(u(rng) * 3000));
                    wire.push_back({at, wire.size(), k, i});
                }
            }
        }
        std::sort(wire.begin(), wire.end(), [](const Arrival& a, const Arrival& b) { return std::tie(a.at, a.order) < std::tie(b.at, b.order); });
        Reassembler r(MessageConfig{}.max_fragment_bytes, 5s);
        std::vector<int> delivered(kSamples, 0);
        int mixed = 0;
        auto tick = t0;
        for (const auto& a : wire) {
            for (; tick <= a.at; tick += 1s) r.expire(tick);
            const auto ps = fragment_payloads(4, row.shared ? 0 : static_cast<std::uint64_t>(a.k), Tagged::sample(a.k));
            const std::uint32_t seq = row.consecutive ? static_cast<std::uint32_t>(3 * a.k) + a.i : 0;
            if (auto s = r.push(ps[a.i], a.at, seq)) {
                const int k = s->data->size() == Tagged::kSize ? (*s->data)[0] | (*s->data)[1] << 8 : -1;
                if (k < 0 || k >= kSamples || *s->data != Tagged::sample(k)) ++mixed;
                else ++delivered[static_cast<std::size_t>(k)];
            }
        }
        r.expire(wire.back().at + 11s);
        EXPECT_EQ(r.groups(), 0u);
        std::size_t whole = 0, partial = 0, missed = 0;
        for (int k = 0; k < kSamples; ++k) {
            const auto n = came[static_cast<std::size_t>(k)];
            EXPECT_LE(delivered[static_cast<std::size_t>(k)], 1) << "sample " << k << " twice";
            whole += n == 3;
            partial += n == 1 || n == 2;
            missed += n == 3 && delivered[static_cast<std::size_t>(k)] == 0;
        }
        EXPECT_EQ(mixed, 0);
        EXPECT_EQ(missed, 0u);
        EXPECT_EQ(r.dropped(), partial);
        EXPECT_GT(partial, kSamples / 10u);
        EXPECT_GT(whole, kSamples / 2u);
    }
}

// The frame numbering is the device's: whatever it is (0, constant, consecutive, with gaps,
// wrapping), every sample is delivered once and intact, two streams' pieces interleaved, samples
// sharing a timestamp among them, every fifth piece repeated by the network.
TEST(Reassembler, DeliversSamplesWhateverTheFrameNumbering) {
    struct Numbering {
        const char* name;
        std::function<std::uint32_t(std::uint32_t frame)> seq;  // n-th frame the device sends
    };
    const Numbering numberings[] = {
        {"all 0", [](std::uint32_t) { return 0u; }},
        {"constant", [](std::uint32_t) { return 900u; }},
        {"consecutive", [](std::uint32_t n) { return 500u + n; }},
        {"every other", [](std::uint32_t n) { return 1000u + 2 * n; }},
        {"with occasional gaps", [](std::uint32_t n) { return 100u + n + n / 3; }},
        {"wrapping", [](std::uint32_t n) { return 0xFFFFFFF0u + n; }},
    };
    struct Sent {
        std::uint16_t stream;
        Buf data;
    };
    for (const auto& nb : numberings) {
        SCOPED_TRACE(nb.name);
        // Stream 1: samples of 2500 bytes, each timestamp used by three samples in a row;
        // stream 2: samples of 1100 bytes, timestamps of their own. Sent alternately piece by piece.
        std::vector<Sent> sent;
        std::vector<std::vector<std::pair<Buf, std::uint32_t>>> per_stream(2);
        std::uint32_t frame = 0;
        for (int k = 0; k < 30; ++k) {
            for (std::uint16_t stream : {1, 2}) {
                const std::size_t n = stream == 1 ? 2500 : 1100;
                const std::uint64_t ts = stream == 1 ? 7'000 + k / 3 : 9'000 + k;
                Buf d(n);
                for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(i * 7 + k * 13 + stream);
                const auto total = static_cast<std::uint16_t>((n + 1023) / 1024);
                for (std::uint16_t i = 0; i < total; ++i) {
                    const std::size_t a = i * 1024u, b = std::min(n, a + 1024);
                    per_stream[stream - 1].emplace_back(
                        piece(stream, ts, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(a), i, total,
                              Buf(d.begin() + static_cast<std::ptrdiff_t>(a), d.begin() + static_cast<std::ptrdiff_t>(b))),
                        0);
                }
                sent.push_back({stream, std::move(d)});
            }
        }
        std::vector<std::pair<Buf, std::uint32_t>> wire;
        for (std::size_t i = 0; i < std::max(per_stream[0].size(), per_stream[1].size()); ++i) {
            for (auto& ps : per_stream) {
                if (i >= ps.size()) continue;
                wire.emplace_back(ps[i].first, nb.seq(frame++));
                if (wire.size() % 5 == 0) wire.push_back(wire.back());
            }
        }
        Reassembler r(kRoom, 5s);
        const auto now = rt::Clock::now();
        std::vector<Sent> got;
        // What a push lets go of that waited for its stream's next datagram comes before its own.
        auto released = [&] {
            for (Reassembler::Sample held; r.take_released(held);) got.push_back({held.stream_id, *held.data});
        };
        for (auto& [p, seq] : wire) {
            auto smp = r.push(p, now, seq);
            released();
            if (smp) got.push_back({smp->stream_id, *smp->data});
        }
        for (std::uint16_t stream : {1, 2}) r.next_datagram(stream, now);  // the streams go on
        released();
        auto of = [](const std::vector<Sent>& v, std::uint16_t stream) {
            std::vector<Buf> out;
            for (auto& x : v)
                if (x.stream == stream) out.push_back(x.data);
            return out;
        };
        EXPECT_EQ(of(got, 1), of(sent, 1));
        EXPECT_EQ(of(got, 2), of(sent, 2));
        EXPECT_EQ(r.groups(), 0u);
    }
    // A device whose numbering changes from one sample to the next (each sample's three frame
    // numbers), its pieces sent in order and in reverse: what one sample showed keeps none out.
    using Seqs = std::array<std::uint32_t, 3>;
    const std::vector<std::vector<Seqs>> changing = {
        {{500, 501, 502}, {0, 0, 0}, {900, 900, 900}, {503, 504, 505}, {0, 0, 0}},
        {{0, 0, 0}, {500, 501, 502}, {7, 7, 7}, {503, 504, 505}},
        {{500, 501, 502}, {3000, 3000, 3001}, {3001, 3002, 3002}, {503, 504, 505}},
        {{500, 501, 502}, {1000, 1002, 1004}, {0xFFFFFFFF, 0, 1}, {4, 4, 4}},
        // One frame counter across several streams: other streams' frames between the pieces.
        {{100, 103, 107}, {110, 111, 115}, {120, 124, 125}, {107, 103, 100}, {9, 5, 2}, {0, 0, 0}},
        {{3000, 3000, 3001}, {10, 12, 13}, {3001, 3002, 3002}, {500, 501, 502}},
    };
    for (const auto& row : changing) {
        for (const bool reversed : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "row of " << row.size() << (reversed ? ", reversed" : ""));
            Reassembler r(kRoom, 5s);
            const auto now = rt::Clock::now();
            for (std::size_t k = 0; k < row.size(); ++k) {
                Buf d(2500);
                for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i * 7 + k * 29);
                std::optional<Reassembler::Sample> out;
                for (int step = 0; step < 3; ++step) {
                    const auto i = static_cast<std::uint16_t>(reversed ? 2 - step : step);
                    const std::size_t a = i * 1024u, b = std::min<std::size_t>(d.size(), a + 1024);
                    auto p = piece(3, 20'000 + k, 2500, static_cast<std::uint32_t>(a), i, 3,
                                   Buf(d.begin() + static_cast<std::ptrdiff_t>(a), d.begin() + static_cast<std::ptrdiff_t>(b)));
                    if (auto s = r.push(p, now, row[k][i])) out = std::move(s);
                }
                ASSERT_TRUE(out) << "sample " << k << " numbered " << row[k][0] << "/" << row[k][1] << "/" << row[k][2];
                EXPECT_EQ(*out->data, d) << "sample " << k;
            }
            EXPECT_EQ(r.groups(), 0u);
        }
    }
}

// A path that holds some datagrams back (and so reorders) within the age window loses no sample
// at the rates devices stream, and the in-flight bound stays where the defaults put it.
TEST(Reassembler, ReorderingPathLosesNothing) {
    struct Case {
        int rate_hz;
        double delayed;
        std::chrono::milliseconds max_delay;
        int samples;
    };
    const Case cases[] = {{500, 0.10, 300ms, 5640}, {100, 0.30, 2000ms, 1291}, {1000, 0.30, 4000ms, 8000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate_hz);
        std::mt19937 rng(static_cast<std::uint32_t>(c.rate_hz));
        std::uniform_real_distribution<double> u(0, 1);
        const auto t0 = rt::Clock::now();
        const auto period = std::chrono::microseconds(1'000'000 / c.rate_hz);
        // (arrival, sending order, payload)
        std::vector<std::tuple<rt::Instant, std::size_t, Buf>> arrivals;
        std::vector<Buf> sent;
        for (int k = 0; k < c.samples; ++k) {
            Buf d(2100);
            for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(i + k * 31);
            std::memcpy(d.data(), &k, 4);  // which sample
            const auto at = t0 + period * k;
            for (std::uint16_t i = 0; i < 3; ++i) {
                const std::size_t a = i * 1024u, b = std::min(d.size(), a + 1024);
                auto when = at;
                if (u(rng) < c.delayed)
                    when += std::chrono::microseconds(static_cast<std::int64_t>(u(rng) * 1000.0 * c.max_delay.count()));
                arrivals.emplace_back(when, arrivals.size(),
                                      piece(3, 1000 * static_cast<std::uint64_t>(k), 2100, static_cast<std::uint32_t>(a), i, 3,
                                            Buf(d.begin() + static_cast<std::ptrdiff_t>(a),
                                                d.begin() + static_cast<std::ptrdiff_t>(b))));
            }
            sent.push_back(std::move(d));
        }
        std::sort(arrivals.begin(), arrivals.end(),
                  [](const auto& x, const auto& y) { return std::tie(std::get<0>(x), std::get<1>(x)) < std::tie(std::get<0>(y), std::get<1>(y)); });
        const MessageConfig defaults;
        Reassembler r(defaults.max_fragment_bytes, std::chrono::milliseconds(defaults.fragment_timeout_ms));
        std::size_t delivered = 0, intact = 0, most = 0;
        std::set<std::uint32_t> seen;
        auto next_tick = t0;
        for (auto& [when, order, p] : arrivals) {
            while (next_tick <= when) {  // the actor's 5 s tick
                r.expire(next_tick);
                next_tick += std::chrono::milliseconds(defaults.fragment_timeout_ms);
            }
            if (auto smp = r.push(p, when, static_cast<std::uint32_t>(order))) {
                ++delivered;
                std::uint32_t k = 0;
                std::memcpy(&k, smp->data->data(), 4);
                intact += k < sent.size() && *smp->data == sent[k] && seen.insert(k).second;
            }
            most = std::max(most, r.groups());
        }
        EXPECT_EQ(delivered, sent.size());
        EXPECT_EQ(intact, sent.size());
        EXPECT_GT(most, 32u);  // more than the old fixed count of groups was needed
    }
}

// In-memory transport: records what is sent, delivers what the test injects.
struct Wire {
    std::mutex mu;
    std::vector<Buf> sent;
    std::vector<rt::Instant> sent_at;  // when each was sent, by the runtime's clock
    std::deque<Buf> inbound;
    rt::Waker waiter;
    void inject(Buf b) {
        rt::Waker w;
        {
            std::lock_guard l(mu);
            inbound.push_back(std::move(b));
            w = std::move(waiter);
        }
        w.wake();
    }
    std::size_t sent_count() {
        std::lock_guard l(mu);
        return sent.size();
    }
};

class MemTransport final : public Transport {
public:
    explicit MemTransport(std::shared_ptr<Wire> w) : w_(std::move(w)) {}
    rt::Task<std::expected<void, TransportError>> send(std::span<const std::uint8_t> f) override {
        std::lock_guard l(w_->mu);
        w_->sent.emplace_back(f.begin(), f.end());
        w_->sent_at.push_back(rt::Clock::now());
        co_return std::expected<void, TransportError>{};
    }
    struct Recv : rt::Awaitable {
        using Output = std::expected<std::size_t, TransportError>;
        Wire* w;
        std::span<std::uint8_t> buf;
        std::optional<Output> poll(rt::Context& cx) {
            std::lock_guard l(w->mu);
            if (w->inbound.empty()) {
                w->waiter = cx.waker();
                return std::nullopt;
            }
            Buf b = std::move(w->inbound.front());
            w->inbound.pop_front();
            std::copy(b.begin(), b.end(), buf.begin());
            return Output(b.size());
        }
    };
    rt::Task<std::expected<std::size_t, TransportError>> recv(std::span<std::uint8_t> buf) override {
        Recv op{{}, w_.get(), buf};
        auto r = co_await std::move(op);
        co_return r;
    }
    const DiscoveredDevice& device() const noexcept override { return dev_; }

private:
    std::shared_ptr<Wire> w_;
    DiscoveredDevice dev_;
};

std::vector<std::string> g_logs;
std::mutex g_log_mu;

class Actor : public ::testing::Test {
protected:
    void SetUp() override {
        cfg_.retry_policy.delay_ms = 50;
        cfg_.retry_check_interval_ms = 10;
        cfg_.request_timeout_ms = 200;
        cfg_.fragment_timeout_ms = 50;
        auto t = std::make_unique<MemTransport>(wire_);
        auto start = [](std::unique_ptr<Transport> t, MessageConfig c) -> rt::Task<MessageManager> {
            co_return message_manager_start(std::move(t), c);
        };
        mgr_.emplace(*rt_.block_on(start(std::move(t), cfg_)));
    }
    void TearDown() override { (void)rt_.block_on(message_manager_shutdown(*mgr_)); }
    // Registers stream 300 and waits until the actor has taken the registration in.
    void register_stream_300(const rt::broadcast::Sender<Bytes>& tx) {
        ASSERT_TRUE(*rt_.block_on(register_stream(*mgr_, 300, tx)));
        // Commands are handled in order: once a later request is on the wire, the stream is registered.
        auto ping = rt_.spawn(message_request(*mgr_, frame_new(MessageType::Heartbeat, 0, 0)));
        while (wire_->sent_count() < 1) std::this_thread::sleep_for(1ms);
        wire_->inject(frame_bytes(MessageType::HeartbeatResp, 1));
        ASSERT_TRUE(*ping.join_blocking());
    }

    MessageConfig cfg_;
    std::shared_ptr<Wire> wire_ = std::make_shared<Wire>();
    rt::Runtime rt_ = rt::Runtime::multi_thread("actor-test", 2);
    std::optional<MessageManager> mgr_;
};

TEST_F(Actor, SequenceNumbersStartAtOneAndWrap) {
    auto req = [&] { return rt_.spawn(message_request(*mgr_, frame_new(MessageType::Get, 0, 0))); };
    auto h1 = req();
    auto h2 = req();
    while (wire_->sent_count() < 2) std::this_thread::sleep_for(1ms);
    std::vector<std::uint32_t> seqs;
    {
        std::lock_guard l(wire_->mu);
        for (auto& s : wire_->sent) seqs.push_back(frame_decode(s)->header.seq);
    }
    std::sort(seqs.begin(), seqs.end());
    EXPECT_EQ(seqs, (std::vector<std::uint32_t>{1, 2}));
    // Replies matched by number alone, whatever their type. The two tasks may take their numbers
    // in either order: each must get the reply of its own.
    wire_->inject(frame_bytes(MessageType::CancelResp, 2));
    wire_->inject(frame_bytes(MessageType::GetResp, 1));
    auto r1 = *h1.join_blocking();
    auto r2 = *h2.join_blocking();
    ASSERT_TRUE(r1 && r2);
    EXPECT_NE(r1->header.seq, r2->header.seq);
    for (const auto* r : {&r1, &r2}) {
        const auto want = (*r)->header.seq == 2 ? MessageType::CancelResp : MessageType::GetResp;
        EXPECT_EQ((*r)->header.msg_type, static_cast<std::uint8_t>(want)) << "seq " << (*r)->header.seq;
    }
    mgr_->seq_counter().store(0xFFFFFFFF);
    auto h3 = req();
    while (wire_->sent_count() < 3) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(mgr_->seq_counter().load(), 0u);
    wire_->inject(frame_bytes(MessageType::GetResp, 0xFFFFFFFF));
    EXPECT_TRUE(*h3.join_blocking());
}

TEST_F(Actor, HelloReplyWithNewSessionIdEndsRetransmission) {
    auto h = rt_.spawn(message_request(*mgr_, frame_new(MessageType::Hello, 0, 0)));
    while (wire_->sent_count() < 1) std::this_thread::sleep_for(1ms);
    wire_->inject(frame_bytes(MessageType::HelloResp, 1, {0, 0, 1}, /*session=*/77));
    auto r = h.join_blocking();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->header.session_id, 77u);
    std::this_thread::sleep_for(300ms);  // six retransmission periods
    EXPECT_EQ(wire_->sent_count(), 1u);
}

// A reply answers its caller by sequence number; a session id damaged on the way must not leave
// the request to be retransmitted (an old SET applied over a newer one).
TEST_F(Actor, ReplyWithDamagedSessionIdEndsRetransmission) {
    auto h = rt_.spawn(message_request(*mgr_, frame_new(MessageType::Set, 5, 0)));
    while (wire_->sent_count() < 1) std::this_thread::sleep_for(1ms);
    wire_->inject(frame_bytes(MessageType::SetResp, 1, {0, 0}, /*session=*/5 ^ 0x40000));
    auto r = h.join_blocking();
    ASSERT_TRUE(r && *r);
    std::this_thread::sleep_for(300ms);  // six retransmission periods
    EXPECT_EQ(wire_->sent_count(), 1u);
}

TEST_F(Actor, OversizePayloadFailsToEncodeAndSendsNothing) {
    LinkFrame f = frame_new(MessageType::Set, 0, 0);
    (void)frame_set_payload(f, Buf(1481, 0));
    auto r = rt_.block_on(message_request(*mgr_, f));
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().to_string(), "Protocol error: Encode failed: BufferTooSmall");
    EXPECT_EQ(wire_->sent_count(), 0u);
}

TEST_F(Actor, UnretriedRequestIsForgottenOnceItsCallerGaveUp) {
    set_log_sink([](LogLevel, std::string_view, std::string_view text) {
        std::lock_guard l(g_log_mu);
        g_logs.emplace_back(text);
    }, LogLevel::Warn);
    auto r = rt_.block_on(message_request(*mgr_, frame_new(MessageType::Heartbeat, 0, 0)));
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), ClientError::Kind::OperationTimeout);
    std::this_thread::sleep_for(200ms);  // several housekeeping ticks
    wire_->inject(frame_bytes(MessageType::HeartbeatResp, 1));
    bool warned = false;
    for (int i = 0; i < 200 && !warned; ++i) {
        std::this_thread::sleep_for(5ms);
        std::lock_guard l(g_log_mu);
        for (auto& s : g_logs) warned |= s.rfind("No pending request for seq=1,", 0) == 0;
    }
    set_log_sink(nullptr);
    EXPECT_TRUE(warned);
    EXPECT_EQ(wire_->sent_count(), 1u);  // heartbeats are never retransmitted
}

TEST_F(Actor, StreamDataReachesRegisteredSubscribers) {
    auto [tx, rx] = rt::broadcast::channel<Bytes>(8);
    register_stream_300(tx);
    Buf payload = {0xAC, 0x02, 0x05, 'h', 'i'};  // stream 300, timestamp 5
    wire_->inject(frame_bytes(MessageType::StreamData, 0, payload));
    wire_->inject(Buf{0x4B, 0x10, 0x50});  // too short: dropped, the actor goes on
    wire_->inject(frame_bytes(MessageType::StreamData, 0, {0xAC, 0x02, 0x06, '!'}));
    auto a = rt::wait_for(rx.recv(), 5s);
    ASSERT_TRUE(a && a->has_value());
    EXPECT_EQ(***a, (Buf{'h', 'i'}));
    auto b = rt::wait_for(rx.recv(), 5s);
    ASSERT_TRUE(b && b->has_value());
    EXPECT_EQ(***b, (Buf{'!'}));
}

// A damaged stream frame (its check no longer matches) reaches no subscriber, whole or in pieces.
TEST_F(Actor, DamagedStreamFramesAreDropped) {
    auto [tx, rx] = rt::broadcast::channel<Bytes>(8);
    register_stream_300(tx);
    const Buf data = {0xAC, 0x02, 0x05, 'h', 'i'};                // stream 300, timestamp 5
    const Buf one = {0xAC, 0x02, 0x07, 0x02, 0x00, 0x00, 0x01, 'o', 'k'};  // timestamp 7, 2 bytes, one piece
    for (auto t : {MessageType::StreamData, MessageType::StreamFragment}) {
        const Buf good = frame_bytes(t, 9, t == MessageType::StreamData ? data : one);
        for (std::size_t at : {std::size_t{9}, good.size() - 3, good.size() - 1}) {  // seq, data, check
            Buf bad = good;
            bad[at] ^= 0x20;
            wire_->inject(bad);
        }
        wire_->inject(good);
        auto got = rt::wait_for(rx.recv(), 5s);
        ASSERT_TRUE(got && got->has_value());
        EXPECT_EQ(***got, t == MessageType::StreamData ? (Buf{'h', 'i'}) : (Buf{'o', 'k'}));
    }
    auto none = rt::wait_for(rx.recv(), 100ms);
    EXPECT_FALSE(none && none->has_value());
}

TEST_F(Actor, RetransmissionsStopWhenDisabled) {
    MessageConfig c = cfg_;
    c.retries_enabled = false;
    auto w = std::make_shared<Wire>();
    auto start = [](std::unique_ptr<Transport> t, MessageConfig c) -> rt::Task<MessageManager> {
        co_return message_manager_start(std::move(t), c);
    };
    MessageManager m = *rt_.block_on(start(std::make_unique<MemTransport>(w), c));
    auto r = rt_.block_on(message_request(m, frame_new(MessageType::Get, 0, 0)));
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), ClientError::Kind::OperationTimeout);  // the caller's own limit
    EXPECT_EQ(w->sent_count(), 1u);
    (void)rt_.block_on(message_manager_shutdown(m));
}

// A message layer over an in-memory wire.
MessageManager start_on(rt::Runtime& rt, std::shared_ptr<Wire> w, MessageConfig c) {
    auto start = [](std::unique_ptr<Transport> t, MessageConfig c) -> rt::Task<MessageManager> {
        co_return message_manager_start(std::move(t), c);
    };
    return *rt.block_on(start(std::make_unique<MemTransport>(std::move(w)), c));
}

// The resends of one request fit within its caller's time-out: the configured delay where all of
// them land before it at that delay, else the time-out shared by the sends (rounded up), never finer
// than the retry check.
TEST(ResendDelay, FitsTheResendsWithinTheCallersTimeout) {
    struct Row {
        std::uint64_t timeout_ms;
        std::uint32_t retries;
        std::uint64_t want_ms;
    };
    constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
    const Row rows[] = {
        {1000, 3, 250},    // the connect defaults: resends at about 250, 500, 750 ms
        {3500, 3, 1000},   // room for every resend at 1 s
        {3001, 3, 1000},   // 3 x 1000 < 3001: still 1 s
        {3000, 3, 750},    // the third resend would meet the time-out
        {1001, 3, 251},    // rounded up: the layer's own time-out never comes before the caller's
        {1000, 1, 500},
        {1000, 10, 91},
        {1000, 0, 1000},   // sent once; the layer's time-out after its delay
        {100, 3, 50},      // not finer than the 50 ms check
        {0, 3, 50},
        {1000, 65535, 50},
        {kHuge, 3, 1000},  // no limit: the configured delay
        {kHuge, std::numeric_limits<std::uint32_t>::max(), 1000},
        {1000, std::numeric_limits<std::uint32_t>::max(), 50},
    };
    for (const auto& r : rows) {
        MessageConfig c;
        c.max_retries = r.retries;
        EXPECT_EQ(resend_delay_ms(c, r.timeout_ms), r.want_ms) << "timeout " << r.timeout_ms << ", retries " << r.retries;
    }
}

// With the connect defaults (1 s time-out, three resends) a GET whose first datagram is lost gets
// its answer from the resend; once answered it is not sent again.
TEST(Resends, LostFirstDatagramIsAnsweredThroughAResendWithinTheDefaultTimeout) {
    rt::Runtime rt = rt::Runtime::multi_thread("resend-test", 2);
    MessageConfig c;  // the session's layer: 1 s delay, 50 ms check
    c.request_timeout_ms = 1000;
    c.max_retries = 3;
    auto w = std::make_shared<Wire>();
    MessageManager m = start_on(rt, w, c);
    auto h = rt.spawn(message_request(m, frame_new(MessageType::Get, 0, 0)));
    while (w->sent_count() < 2) std::this_thread::sleep_for(1ms);  // the first one is lost
    Buf resend;
    {
        std::lock_guard l(w->mu);
        resend = w->sent[1];
    }
    auto f = frame_decode(resend);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header.flags & 0x01, 1);
    w->inject(frame_bytes(MessageType::GetResp, f->header.seq, {0, 0, 1, 0, 0, 42}));
    auto r = h.join_blocking();
    ASSERT_TRUE(r && *r) << (r && !*r ? r->error().to_string() : "");
    EXPECT_EQ((*r)->header.msg_type, static_cast<std::uint8_t>(MessageType::GetResp));
    std::this_thread::sleep_for(600ms);  // past two more resend times
    EXPECT_EQ(w->sent_count(), 2u);
    (void)rt.block_on(message_manager_shutdown(m));
}

// An unanswered request over (caller's time-out, resends): every resend goes out before the
// caller gives up, on its schedule, each marked as a resend, and none after.
TEST(Resends, UnansweredRequestIsSentRetryCountTimesMoreWithinItsTimeout) {
    struct Row {
        std::uint64_t timeout_ms;
        std::uint32_t retries;
        std::uint64_t every_ms;
    };
    const Row rows[] = {
        {1000, 3, 250}, {2000, 3, 500}, {3500, 3, 1000}, {1000, 1, 500}, {1000, 0, 0}, {3000, 8, 334},
        // Fewer resends than the time-out has room for: the wait is still the caller's.
        {2500, 0, 0}, {4000, 1, 1000},
    };
    rt::Runtime rt = rt::Runtime::multi_thread("resend-table", 2);
    struct Run {
        std::shared_ptr<Wire> w = std::make_shared<Wire>();
        std::optional<MessageManager> m;
        std::optional<rt::Instant> gave_up;
    };
    std::vector<Run> runs(std::size(rows));
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        MessageConfig c;
        c.request_timeout_ms = rows[i].timeout_ms;
        c.max_retries = rows[i].retries;
        runs[i].m.emplace(start_on(rt, runs[i].w, c));
        callers.emplace_back([&, i, h = rt.spawn(message_request(*runs[i].m, frame_new(MessageType::Set, 0, 0)))]() mutable {
            auto r = h.join_blocking();
            runs[i].gave_up = rt::Clock::now();
            ASSERT_TRUE(r);
            ASSERT_FALSE(*r);
            EXPECT_EQ(r->error().kind(), ClientError::Kind::OperationTimeout);
        });
    }
    for (auto& t : callers) t.join();
    std::this_thread::sleep_for(1200ms);  // past every further resend time
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(::testing::Message() << "timeout " << row.timeout_ms << ", retries " << row.retries);
        std::lock_guard l(runs[i].w->mu);
        const auto& sent = runs[i].w->sent;
        const auto& at = runs[i].w->sent_at;
        ASSERT_EQ(sent.size(), row.retries + 1u);
        EXPECT_GE(*runs[i].gave_up - at[0], std::chrono::milliseconds(row.timeout_ms) - 50ms) << "given up before its time-out";
        for (std::size_t k = 0; k < sent.size(); ++k) {
            auto f = frame_decode(sent[k]);
            ASSERT_TRUE(f);
            EXPECT_EQ(f->header.seq, frame_decode(sent[0])->header.seq);
            EXPECT_EQ(f->header.flags & 0x01, k == 0 ? 0 : 1) << "transmission " << k;
            EXPECT_LT(at[k], *runs[i].gave_up) << "transmission " << k << " after the caller gave up";
            // Not before its time (a late tick only delays it); a quarter of the spacing spared
            // for the first send's own lateness.
            const auto off = std::chrono::duration_cast<std::chrono::milliseconds>(at[k] - at[0]).count();
            EXPECT_GE(off, static_cast<std::int64_t>(k * row.every_ms) - static_cast<std::int64_t>(row.every_ms / 4))
                << "transmission " << k;
        }
    }
    for (auto& r : runs) (void)rt.block_on(message_manager_shutdown(*r.m));
}

// A reply that comes after its caller gave up is dropped with its warning; the request is not
// sent again, and a request answered at once is sent once.
TEST(Resends, LateReplyIsDroppedAndAnsweredRequestIsSentOnce) {
    set_log_sink([](LogLevel, std::string_view, std::string_view text) {
        std::lock_guard l(g_log_mu);
        g_logs.emplace_back(text);
    }, LogLevel::Warn);
    rt::Runtime rt = rt::Runtime::multi_thread("late-reply", 2);
    MessageConfig c;
    c.request_timeout_ms = 1000;
    auto w = std::make_shared<Wire>();
    MessageManager m = start_on(rt, w, c);
    // Answered at once: one transmission.
    auto h = rt.spawn(message_request(m, frame_new(MessageType::Get, 0, 0)));
    while (w->sent_count() < 1) std::this_thread::sleep_for(1ms);
    w->inject(frame_bytes(MessageType::GetResp, 1, {0, 0, 1, 0, 0, 42}));
    ASSERT_TRUE(*h.join_blocking());
    std::this_thread::sleep_for(600ms);  // past two resend times
    EXPECT_EQ(w->sent_count(), 1u);
    // Given up on: a late reply finds no request.
    auto r = rt.block_on(send_request_command(m, 2, std::make_shared<const Buf>(frame_bytes(MessageType::Get, 2)), 300));
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), ClientError::Kind::OperationTimeout);
    const auto sent = w->sent_count();
    std::this_thread::sleep_for(200ms);  // several housekeeping ticks: the record is gone
    w->inject(frame_bytes(MessageType::GetResp, 2, {0, 0, 1, 0, 0, 42}));
    bool warned = false;
    for (int i = 0; i < 200 && !warned; ++i) {
        std::this_thread::sleep_for(5ms);
        std::lock_guard l(g_log_mu);
        for (auto& s : g_logs) warned |= s.rfind("No pending request for seq=2,", 0) == 0;
    }
    set_log_sink(nullptr);
    EXPECT_TRUE(warned);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(w->sent_count(), sent);  // nothing more for a caller that gave up
    (void)rt.block_on(message_manager_shutdown(m));
}

// Samples come from recycled buffers: one a receiver still holds must never be reused, however
// many samples follow it.
TEST_F(Actor, HeldSampleStaysIntactWhileLaterSamplesFlow) {
    auto [tx, rx] = rt::broadcast::channel<Bytes>(4);
    register_stream_300(tx);
    auto sample = [](std::uint8_t k) {
        return Buf{0xAC, 0x02, k, k, static_cast<std::uint8_t>(k ^ 0x5A), static_cast<std::uint8_t>(k + 1)};
    };
    wire_->inject(frame_bytes(MessageType::StreamData, 0, sample(1)));
    auto held = rt::wait_for(rx.recv(), 5s);
    ASSERT_TRUE(held && held->has_value());
    const Bytes first = **held;
    for (std::uint8_t k = 2; k < 100; ++k) {
        wire_->inject(frame_bytes(MessageType::StreamData, 0, sample(k)));
        auto r = rt::wait_for(rx.recv(), 5s);
        ASSERT_TRUE(r && r->has_value()) << int(k);
        EXPECT_EQ(***r, (Buf{k, static_cast<std::uint8_t>(k ^ 0x5A), static_cast<std::uint8_t>(k + 1)})) << int(k);
        EXPECT_NE(r->value().get(), first.get());
    }
    EXPECT_EQ(*first, (Buf{1, 1 ^ 0x5A, 2}));
}

// A transport that callers write to from their own threads; the device may answer before the
// write has even returned, or the link may be momentarily full.
class CallerSideTransport final : public Transport {
public:
    CallerSideTransport(std::shared_ptr<Wire> w, bool answer_at_once, int full_sends)
        : w_(std::move(w)), answer_(answer_at_once), full_(full_sends) {}
    bool sends_from_any_thread() const noexcept override { return true; }
    std::optional<std::expected<void, TransportError>> send_now(std::span<const std::uint8_t> f) override {
        if (full_.fetch_sub(1) > 0) return std::nullopt;
        record(f);
        return std::expected<void, TransportError>{};
    }
    rt::Task<std::expected<void, TransportError>> send(std::span<const std::uint8_t> f) override {
        record(f);
        co_return std::expected<void, TransportError>{};
    }
    rt::Task<std::expected<std::size_t, TransportError>> recv(std::span<std::uint8_t> buf) override {
        MemTransport::Recv op{{}, w_.get(), buf};
        auto r = co_await std::move(op);
        co_return r;
    }
    const DiscoveredDevice& device() const noexcept override { return dev_; }

private:
    void record(std::span<const std::uint8_t> f) {
        {
            std::lock_guard l(w_->mu);
            w_->sent.emplace_back(f.begin(), f.end());
        }
        if (answer_) {
            auto h = frame_decode(f);
            if (h) w_->inject(frame_bytes(MessageType::GetResp, h->header.seq, {0, 0, 1, 0, 0, 7}));
        }
    }
    std::shared_ptr<Wire> w_;
    bool answer_;
    std::atomic<int> full_;
    DiscoveredDevice dev_;
};

TEST_F(Actor, CallerWrittenRequestsMatchTheirRepliesAndStopAtShutdown) {
    struct Case {
        const char* name;
        bool answer_at_once;
        int full_sends;
    };
    for (const Case c : {Case{"reply before the write returns", true, 0}, Case{"link full, actor sends", true, 2},
                         Case{"frames keep their order", false, 1}}) {
        SCOPED_TRACE(c.name);
        auto w = std::make_shared<Wire>();
        auto start = [](std::unique_ptr<Transport> t, MessageConfig c) -> rt::Task<MessageManager> {
            co_return message_manager_start(std::move(t), c);
        };
        MessageManager m =
            *rt_.block_on(start(std::make_unique<CallerSideTransport>(w, c.answer_at_once, c.full_sends), cfg_));
        if (c.answer_at_once) {
            for (int i = 0; i < 20; ++i) {
                auto r = session_request(m, &rt_, frame_new(MessageType::Get, 0, 0), 0x21);
                ASSERT_TRUE(r) << r.error().to_string();
            }
            EXPECT_EQ(w->sent_count(), 20u);  // nothing retransmitted
        } else {
            // Stream frames, some held back by a full link, leave in the order they were given.
            for (std::uint8_t k = 0; k < 6; ++k) {
                auto f = std::make_shared<const Buf>(frame_bytes(MessageType::StreamData, k, {0x01, 0x00, k}));
                ASSERT_TRUE(*rt_.block_on(send_frame(m, f)));
            }
            std::lock_guard l(w->mu);
            ASSERT_EQ(w->sent.size(), 6u);
            for (std::uint32_t k = 0; k < 6; ++k) EXPECT_EQ(frame_decode(w->sent[k])->header.seq, k);
        }
        (void)rt_.block_on(message_manager_shutdown(m));
        const auto before = w->sent_count();
        auto late = session_request(m, &rt_, frame_new(MessageType::Get, 0, 0), 0x21);
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error().kind(), ClientError::Kind::Disconnected);
        EXPECT_FALSE(*rt_.block_on(send_frame(m, std::make_shared<const Buf>(frame_bytes(MessageType::StreamData, 9)))));
        EXPECT_EQ(w->sent_count(), before);
    }
}

// A device on loopback that answers each GET at once, first sending a stream sample for every
// other one, so that a reply is sometimes the next datagram and sometimes behind a sample.
class InstantPeer {
public:
    InstantPeer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        timeval tv{0, 20000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        th_ = std::thread([this] { serve(); });
    }
    ~InstantPeer() {
        stop_ = true;
        th_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::size_t gets() const { return gets_.load(); }

private:
    void serve() {
        std::uint8_t in[1500];
        std::uint8_t k = 0;
        while (!stop_) {
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            auto f = frame_decode(std::span<const std::uint8_t>(in, static_cast<std::size_t>(n)));
            if (!f || f->header.msg_type != static_cast<std::uint8_t>(MessageType::Get)) continue;
            gets_.fetch_add(1);
            auto out = [&](const Buf& b) { ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), len); };
            // STREAM_DATA payload: stream id 5, timestamp 0, then the byte k.
            if (f->header.seq % 2 == 0) out(frame_bytes(MessageType::StreamData, 0, {0x05, 0x00, k++}));
            out(frame_bytes(MessageType::GetResp, f->header.seq, {0, 0, 1, 0, 0, static_cast<std::uint8_t>(f->header.seq)}));
        }
    }
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> gets_{0};
    std::thread th_;
};

// Blocking GETs from a plain thread may take their replies straight off the socket: each still
// gets its own reply, samples ahead of a reply reach their stream in order, and no reply taken so
// leaves a retransmission behind.
TEST(UdpRequests, RepliesTakenByTheirCallersLeaveSamplesAndRetriesAsTheyWere) {
    InstantPeer peer;
    auto rt = rt::Runtime::multi_thread("link-test", 2);
    MessageConfig cfg;
    cfg.retry_policy.delay_ms = 100;
    cfg.retry_check_interval_ms = 10;
    auto m = rt.block_on(udp_open("127.0.0.1:" + std::to_string(peer.port()), "127.0.0.1", cfg));
    ASSERT_TRUE(m && *m);
    MessageManager mgr = **m;
    auto [tx, rx] = rt::broadcast::channel<Bytes>(1024);
    ASSERT_TRUE(*rt.block_on(register_stream(mgr, 5, tx)));
    constexpr int kGets = 400;
    for (int i = 0; i < kGets; ++i) {
        auto r = session_request(mgr, &rt, frame_new(MessageType::Get, 0, 0), 0x21);
        ASSERT_TRUE(r) << i << ": " << r.error().to_string();
        EXPECT_EQ(r->payload_bytes().back(), static_cast<std::uint8_t>(r->header.seq)) << i;
    }
    std::string samples;
    for (int i = 0; i < kGets / 2; ++i) {
        auto s = rt::wait_for(rx.recv(), 2s);
        ASSERT_TRUE(s && *s) << "sample " << i;
        samples += std::to_string((**s)->back()) + " ";
    }
    std::string expected;
    for (int i = 0; i < kGets / 2; ++i) expected += std::to_string(static_cast<std::uint8_t>(i)) + " ";
    EXPECT_EQ(samples, expected);
    std::this_thread::sleep_for(300ms);  // three retransmission periods
    EXPECT_EQ(peer.gets(), static_cast<std::size_t>(kGets));
    (void)rt.block_on(message_manager_shutdown(mgr));
}

// A burst of datagrams (read by the session several at a time) reaches the stream whole and in
// order, and a reply in the middle of it finds its request.
TEST(UdpRequests, ABurstWithAReplyInsideReachesItsStreamAndCallerInOrder) {
    const int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t alen = sizeof a;
    ::getsockname(peer, reinterpret_cast<sockaddr*>(&a), &alen);
    timeval tv{5, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto rt = rt::Runtime::multi_thread("link-test", 2);
    MessageConfig cfg;
    auto m = rt.block_on(udp_open("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "127.0.0.1", cfg));
    ASSERT_TRUE(m && *m);
    MessageManager mgr = **m;
    auto [tx, rx] = rt::broadcast::channel<Bytes>(1024);
    ASSERT_TRUE(*rt.block_on(register_stream(mgr, 5, tx)));
    auto get = rt.spawn(message_request(mgr, frame_new(MessageType::Get, 0, 0)));
    std::uint8_t in[1500];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    const ssize_t n = ::recvfrom(peer, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    ASSERT_GT(n, 0);
    const auto request = frame_decode(std::span<const std::uint8_t>(in, static_cast<std::size_t>(n)));
    ASSERT_TRUE(request);
    constexpr int kSamples = 600;
    for (int k = 0; k < kSamples; ++k) {
        if (k == kSamples / 2) {
            const Buf reply = frame_bytes(MessageType::GetResp, request->header.seq, {0, 0, 1, 0, 0, 0x77});
            ::sendto(peer, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        }
        // STREAM_DATA payload: stream id 5, timestamp 0, then k in two bytes.
        const Buf f = frame_bytes(MessageType::StreamData, 0, {0x05, 0x00, static_cast<std::uint8_t>(k >> 8),
                                                               static_cast<std::uint8_t>(k)});
        ASSERT_GT(::sendto(peer, f.data(), f.size(), 0, reinterpret_cast<sockaddr*>(&from), flen), 0);
    }
    auto reply = get.join_blocking();
    ASSERT_TRUE(reply && *reply);
    EXPECT_EQ((*reply)->payload_bytes().back(), 0x77);
    for (int k = 0; k < kSamples; ++k) {
        auto s = rt::wait_for(rx.recv(), 5s);
        ASSERT_TRUE(s && *s) << "sample " << k;
        ASSERT_EQ(***s, (Buf{static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k)})) << "sample " << k;
    }
    (void)rt.block_on(message_manager_shutdown(mgr));
    ::close(peer);
}

// A UDP transport on loopback to a bare peer socket, with its reader waiting under a waker that
// counts its wakes.
class HeldReads : public ::testing::Test {
protected:
    struct CountingWaker final : rt::WakeTarget {
        std::atomic<int> wakes{0};
        void wake() noexcept override { wakes.fetch_add(1); }
    };
    static rt::Task<std::expected<std::unique_ptr<Transport>, TransportError>> open_to(int port) {
        co_return udp_transport_open("127.0.0.1:" + std::to_string(port), std::string("127.0.0.1"));
    }
    static bool first_byte_is(std::span<const std::uint8_t> frame, const void* want) {
        return !frame.empty() && frame[0] == *static_cast<const std::uint8_t*>(want);
    }
    template <class F>
    static bool within(std::chrono::microseconds bound, F&& cond) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20us);
        }
        return true;
    }
    void SetUp() override {
        peer_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(peer_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t alen = sizeof a;
        ::getsockname(peer_, reinterpret_cast<sockaddr*>(&a), &alen);
        auto opened = rt_.block_on(open_to(ntohs(a.sin_port)));
        ASSERT_TRUE(opened && *opened);
        t_ = std::move(**opened);
        // The peer learns the transport's address from a first datagram.
        const std::vector<std::uint8_t> hi{0};
        ASSERT_TRUE(t_->send_now(hi) && *t_->send_now(hi));
        std::uint8_t in[16];
        ASSERT_GT(::recvfrom(peer_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&to_), &to_len_), 0);
        ASSERT_FALSE(poll_reader());  // the reader waits
    }
    void TearDown() override {
        t_.reset();
        if (peer_ >= 0) ::close(peer_);
    }
    void send(std::uint8_t first) {
        const std::uint8_t d[] = {first, 1, 2, 3};
        ::sendto(peer_, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&to_), to_len_);
    }
    // The first byte of the frame the reader gets, if any.
    std::optional<std::uint8_t> poll_reader() {
        auto r = t_->poll_recv(buf_, cx_);
        if (!r) return std::nullopt;
        EXPECT_TRUE(*r && **r == 4);
        return buf_[0];
    }

    // The datagrams the transport reports lost ("Receive buffer full: N ..."), added up from now.
    static std::atomic<std::uint64_t>& count_logged_losses() {
        static std::atomic<std::uint64_t> logged;
        logged = 0;
        set_log_sink([](LogLevel, std::string_view target, std::string_view text) {
            unsigned long long n = 0;
            if (target == log_target::kUdp && std::sscanf(std::string(text).c_str(), "Receive buffer full: %llu", &n) == 1) {
                logged.fetch_add(n);
            }
        }, LogLevel::Warn);
        return logged;
    }
    // Room for a read of up to 16 datagrams at once.
    struct Batch {
        std::vector<std::uint8_t> room = std::vector<std::uint8_t>(16 * 1500);
        struct Views {
            std::array<std::span<std::uint8_t>, 16> bufs;
            std::array<std::size_t, 16> lens{};
        } views;
        Batch() {
            for (std::size_t i = 0; i < views.bufs.size(); ++i) views.bufs[i] = std::span(room).subspan(i * 1500, 1500);
        }
    };

    rt::Runtime rt_ = rt::Runtime::multi_thread("link-test", 2);
    int peer_ = -1;
    sockaddr_in to_{};
    socklen_t to_len_ = sizeof to_;
    std::shared_ptr<Transport> t_;
    std::shared_ptr<CountingWaker> reader_ = std::make_shared<CountingWaker>();
    rt::Context cx_{rt::Waker(reader_), nullptr};
    std::array<std::uint8_t, 1500> buf_{};
};

// A caller's own frame, left on the socket a while before the caller takes it, does not wake the
// reader. Rounds in which this thread was held up for a good part of the stall bound prove nothing
// and are not counted.
TEST_F(HeldReads, TheCallersOwnFramesDoNotWakeTheReader) {
    const std::uint8_t mine = 0xA1;
    int counted = 0;
    for (int round = 0; round < 40 && counted < 10; ++round) {
        const int before = reader_->wakes.load();
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(t_->hold_reads());
        send(mine);
        const bool woken = within(300us, [&] { return reader_->wakes.load() > before; });
        ASSERT_TRUE(within(5s, [&] { return t_->take_next_if(buf_, &first_byte_is, &mine).has_value(); }));
        t_->release_reads();
        if (std::chrono::steady_clock::now() - t0 < 1ms) {
            ++counted;
            EXPECT_FALSE(woken) << "round " << round;
        }
        ASSERT_FALSE(poll_reader()) << round;  // nothing for it: it waits again
    }
    if (counted == 0) GTEST_SKIP() << "every round was held up";
}

// A transport let go after its runtime shut down (a caller on another thread still held it)
// lets the runtime go too: the reader's wait, cancelled as the transport closes, is queued on a
// runtime that no longer runs it.
TEST_F(HeldReads, ATransportClosedAfterItsRuntimeLetsTheRuntimeGo) {
    std::weak_ptr<rt::Scheduler> old = rt_.handle().scheduler();
    rt_ = rt::Runtime::multi_thread("link-test", 1);  // the old one is shut down and dropped
    t_.reset();
    EXPECT_TRUE(old.expired());
}

// Frames read in batches come in the order sent, each whole in its own buffer, never more at
// once than there are buffers; with nothing left the reader waits again.
TEST_F(HeldReads, BatchesKeepOrderLengthsAndTheirBound) {
    std::vector<std::uint8_t> room(4 * 1500, 0xEE);
    std::array<std::span<std::uint8_t>, 4> bufs;
    for (std::size_t i = 0; i < bufs.size(); ++i) bufs[i] = std::span(room).subspan(i * 1500, 1500);
    std::array<std::size_t, 4> lens{};
    std::vector<std::uint8_t> d(1400);
    for (std::uint8_t k = 0; k < 10; ++k) {
        std::fill(d.begin(), d.end(), static_cast<std::uint8_t>(0x10 + k));
        const std::size_t len = 1 + k * 137u;
        ASSERT_EQ(::sendto(peer_, d.data(), len, 0, reinterpret_cast<sockaddr*>(&to_), to_len_), static_cast<ssize_t>(len));
    }
    // Loopback has usually queued them all by now; a straggler comes in a later batch.
    std::vector<std::size_t> counts;
    std::uint8_t next = 0;
    ASSERT_TRUE(within(5s, [&] {
        while (auto r = t_->poll_recv_many(bufs, lens, cx_)) {
            EXPECT_TRUE(*r);
            if (!*r) return true;
            counts.push_back(**r);
            for (std::size_t i = 0; i < **r; ++i, ++next) {
                const std::size_t len = 1 + next * 137u;
                EXPECT_EQ(lens[i], len) << int(next);
                EXPECT_TRUE(std::all_of(bufs[i].begin(), bufs[i].begin() + static_cast<std::ptrdiff_t>(lens[i]),
                                        [&](std::uint8_t b) { return b == 0x10 + next; })) << int(next);
            }
        }
        return next >= 10;
    }));
    EXPECT_EQ(next, 10);
    EXPECT_TRUE(std::all_of(counts.begin(), counts.end(), [](std::size_t n) { return n >= 1 && n <= 4; }));
    EXPECT_EQ(std::ranges::max(counts), 4u);  // read together, not one by one
    send(0x42);  // single frames still come one by one
    std::optional<std::uint8_t> got;
    EXPECT_TRUE(within(5s, [&] { return (got = poll_reader()).has_value(); }));
    EXPECT_EQ(got, 0x42);
}

// A caller that holds the reads and never looks (a stalled thread) keeps no frame from the reader
// for long, then or later while it still holds.
TEST_F(HeldReads, AStalledCallerKeepsNoFrameFromTheReader) {
    ASSERT_TRUE(t_->hold_reads());
    for (std::uint8_t other : {0x50, 0x51}) {
        const int before = reader_->wakes.load();
        send(other);
        ASSERT_TRUE(within(5s, [&] { return reader_->wakes.load() > before; })) << int(other);
        EXPECT_EQ(poll_reader(), other);
        ASSERT_FALSE(poll_reader());
    }
    t_->release_reads();
}

// Datagrams that arrive while the reader is held up past the socket's room are lost before any
// channel sees them: each is counted and told, whether the reader or a caller looking for its own
// reply reads the datagram that shows the loss (the next one to arrive).
TEST_F(HeldReads, DatagramsLostAtAFullSocketAreCountedAndLogged) {
    enum class Reader { OneByOne, InBatches, Caller };
    struct Case {
        const char* name;
        Reader by;
    };
    auto& logged = count_logged_losses();
    const std::uint8_t any = 0;
    auto accept_all = [](std::span<const std::uint8_t>, const void*) { return true; };
    std::uint64_t sent = 0, received = 0;
    Batch batch;
    auto& [bufs, lens] = batch.views;
    auto drain = [&](Reader by) {
        for (;;) {
            if (by == Reader::InBatches) {
                auto r = t_->poll_recv_many(bufs, lens, cx_);
                if (!r) return;
                ASSERT_TRUE(*r);
                received += **r;
                continue;
            }
            if (by == Reader::Caller) {
                if (!t_->take_next_if(buf_, accept_all, &any)) return;
            } else if (!t_->poll_recv(buf_, cx_)) {
                return;
            }
            ++received;
        }
    };
    for (const Case c : {Case{"reader", Reader::OneByOne}, Case{"reader in batches", Reader::InBatches},
                         Case{"caller", Reader::Caller}}) {
        const bool by_caller = c.by == Reader::Caller;
        if (by_caller) ASSERT_TRUE(t_->hold_reads());
        const std::uint64_t dropped_before = t_->frames_dropped();
        // Far more than any socket buffer the system grants this transport holds.
        std::vector<std::uint8_t> d(1400, 0x50);
        for (int i = 0; i < 40000; ++i) {
            if (::sendto(peer_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to_), to_len_) > 0) ++sent;
        }
        drain(c.by);
        // The next datagram carries the count of those lost before it.
        ASSERT_GT(::sendto(peer_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to_), to_len_), 0);
        ++sent;
        EXPECT_TRUE(within(5s, [&] {
            drain(c.by);
            return received + t_->frames_dropped() >= sent;
        })) << c.name;
        if (by_caller) t_->release_reads();
        EXPECT_EQ(received + t_->frames_dropped(), sent) << c.name;
        EXPECT_GT(t_->frames_dropped(), dropped_before) << c.name;
        EXPECT_EQ(logged.load(), t_->frames_dropped()) << c.name;
    }
    set_log_sink(nullptr);
}

// Datagrams the system dropped on their way in, before any socket (all processors).
std::uint64_t backlog_drops() {
    std::uint64_t n = 0;
    if (FILE* f = std::fopen("/proc/net/softnet_stat", "r")) {
        unsigned long long processed = 0, dropped = 0;
        char rest[512];
        while (std::fscanf(f, "%llx %llx", &processed, &dropped) == 2) {
            n += dropped;
            if (!std::fgets(rest, sizeof rest, f)) break;
        }
        std::fclose(f);
    }
    return n;
}

// A loss shows on the first datagram queued after it, which a batch may read behind datagrams
// queued before the loss: it is counted and told there as well.
TEST_F(HeldReads, ALossShownInsideABatchIsCounted) {
    auto& logged = count_logged_losses();
    Batch batch;
    auto& [bufs, lens] = batch.views;
    // The datagram showing the loss is first in its batch about one round in sixteen: such a round
    // proves nothing and another is made.
    bool inside = false;
    for (int round = 0; round < 8 && !inside; ++round) {
        const std::uint64_t lost_before_socket = backlog_drops();
        const std::uint64_t dropped_before = t_->frames_dropped();
        std::uint64_t sent = 0, received = 0;
        std::vector<std::uint8_t> d(1400, 0x50);
        for (int i = 0; i < 40000; ++i) {
            if (::sendto(peer_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to_), to_len_) > 0) ++sent;
        }
        // Reading part of the queue leaves room behind the datagrams still queued for the one that
        // shows the loss (the system gives back a socket's room only once a good part was read).
        while (received < 1500) {
            auto r = t_->poll_recv_many(bufs, lens, cx_);
            if (!r) break;
            ASSERT_TRUE(*r) << round;
            received += **r;
        }
        d[0] = 0x51;
        ASSERT_GT(::sendto(peer_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to_), to_len_), 0);
        ++sent;
        // Waits for the last datagram, which loopback may not have queued yet.
        EXPECT_TRUE(within(5s, [&] {
            while (auto r = t_->poll_recv_many(bufs, lens, cx_)) {
                EXPECT_TRUE(*r);
                if (!*r) return true;
                for (std::size_t i = 0; i < **r; ++i) {
                    if (bufs[i][0] == 0x51 && i > 0) inside = true;
                }
                received += **r;
            }
            return received + t_->frames_dropped() - dropped_before >= sent;
        })) << round;
        // On a busy machine loopback may drop datagrams before any socket sees them (its
        // backlog full): no socket can count those, and the round proves nothing.
        if (backlog_drops() != lost_before_socket) {
            inside = false;
            continue;
        }
        EXPECT_GT(t_->frames_dropped(), dropped_before) << round;
        EXPECT_EQ(received + t_->frames_dropped() - dropped_before, sent) << round;
    }
    if (!inside) GTEST_SKIP() << "no round had the loss inside a batch";
    EXPECT_EQ(logged.load(), t_->frames_dropped());
    set_log_sink(nullptr);
}

}  // namespace
}  // namespace kova::client
