#include "kova/sdk/device_log.hpp"
#include "kova/rt/runtime.hpp"
#include "kova/rt/time.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <ctime>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>
#include <fstream>
#include <functional>
#include <algorithm>
#include <cstdio>

#include "kova/testing/build.hpp"
#include "kova/testing/paths.hpp"
#include "rzcobs.hpp"
#include "http_peer.hpp"
#include "temp_dir.hpp"

namespace kova::sdk {
namespace {
using testing::LogLines;
using testing::TempDir;
using testing::rzcobs;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// A frame of log site `index` with argument bytes, framed as the device sends it.
Bytes frame(std::uint16_t index, Bytes args = {}) {
    Bytes raw{static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8)};
    raw.insert(raw.end(), args.begin(), args.end());
    return rzcobs(raw);
}

Bytes payload(std::uint64_t ts, const Bytes& data, std::size_t extra = 0) {
    Bytes p;
    for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(ts >> (8 * i)));
    p.push_back(static_cast<std::uint8_t>(data.size()));
    p.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    p.insert(p.end(), data.begin(), data.end());
    p.insert(p.end(), extra, 0xEE);
    return p;
}

Bytes le(std::uint64_t v, int n) {
    Bytes b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return b;
}

// A frame of the all-forms symbol file before its framing: site index, the timestamp byte, then
// the arguments.
Bytes raw(std::uint16_t site, std::initializer_list<Bytes> parts) {
    Bytes r = le(site, 2);
    r.push_back(7);
    for (auto& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}

class DeviceLogTest : public TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        lines_ = &LogLines::install();
        elf_ = dir_ / "fw.elf";
        make_elf(elf_);
    }
    void make_elf(const fs::path& p, std::string_view flag = "") {
        fs::create_directories(p.parent_path());
        using kova::testing::shell_quote;
        std::string cmd = shell_quote(KOVA_PYTHON) + " " + shell_quote(kova::testing::from_binary(KOVA_MAKE_ELF)) + " " +
                          shell_quote(p.string()) + (flag.empty() ? "" : " " + std::string(flag));
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    // A fresh per-device state in the scratch directory.
    std::shared_ptr<DeviceLogState> state() {
        auto s = std::make_shared<DeviceLogState>();
        s->log_dir = dir_ / "logs";
        return s;
    }
    // The service's own time-outs: a loopback peer that answers at once never meets them, however
    // slow the build or busy the machine.
    SymbolFileSource source(std::string base = {}) {
        SymbolFileSource s;
        s.cache_root = dir_ / "elf";
        s.service_base = std::move(base);
        return s;
    }
    std::string unique(std::string_view what) { return std::string(what) + std::to_string(++n_) + "x"; }
    LogLines* lines_ = nullptr;
    fs::path elf_;
    int n_ = 0;
};

TEST_F(DeviceLogTest, LoadDecoderErrors) {
    EXPECT_TRUE(load_log_decoder(elf_).has_value());
    auto missing = load_log_decoder(dir_ / "none.elf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, LogDecoderError::Kind::ReadFailed);
    EXPECT_TRUE(missing.error().text.starts_with("failed to read ELF file " + (dir_ / "none.elf").string() + ": "));

    make_elf(dir_ / "plain.elf", "--no-table");
    auto plain = load_log_decoder(dir_ / "plain.elf");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().text, "ELF file does not contain defmt data");

    spit(dir_ / "junk.elf", "not an elf at all");
    auto junk = load_log_decoder(dir_ / "junk.elf");
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().kind, LogDecoderError::Kind::ParseFailed);
    EXPECT_TRUE(junk.error().text.starts_with("failed to parse ELF: ")) << junk.error().text;
}

// Files that cannot be read or hold a cut-off image fail with the loader's texts, never an exception.
TEST_F(DeviceLogTest, LoadDecoderUnreadableFiles) {
    fs::create_directories(dir_ / "dir.elf");
    const std::string whole = slurp(elf_);
    spit(dir_ / "cut.elf", whole.substr(0, whole.size() / 2));
    spit(dir_ / "head.elf", whole.substr(0, 40));
    struct Case {
        fs::path file;
        std::string text;  // the whole text, or its start when `prefix`
        bool prefix;
    } cases[] = {
        {dir_ / "dir.elf", "failed to read ELF file " + (dir_ / "dir.elf").string() + ": Is a directory (os error 21)", false},
        // Offset 0 of the process's memory is never mapped: the read fails with EIO.
        {"/proc/self/mem", "failed to read ELF file /proc/self/mem: Input/output error (os error 5)", false},
        {dir_ / "cut.elf", "failed to parse ELF: ", true},
        {dir_ / "head.elf", "failed to parse ELF: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        std::expected<LogDecoder, LogDecoderError> got = std::unexpected(LogDecoderError{});
        ASSERT_NO_THROW(got = load_log_decoder(c.file));
        ASSERT_FALSE(got);
        if (c.prefix) EXPECT_TRUE(got.error().text.starts_with(c.text)) << got.error().text;
        else EXPECT_EQ(got.error().text, c.text);
    }
}

// A cached image that cannot be read leaves the frames undecoded but still saved.
TEST_F(DeviceLogTest, CaptureGoesOnWithUnreadableCachedElf) {
    const fs::path cached = dir_ / "elf/ZZ77/tenvu-ZZ77-v3.0.0.elf";
    fs::create_directories(cached);
    const std::string dev = unique("unreadable");
    DeviceLogCapture cap(dev, DeviceIdent{"ZZ77abc", "3.0.0"}, state(), source());
    Bytes want;
    for (std::uint64_t ts = 1; ts <= 5; ++ts) {
        ASSERT_NO_THROW(cap.on_payload(payload(ts, frame(1))));
        auto rec = payload(ts, frame(1));
        want.insert(want.end(), rec.begin(), rec.end());
    }
    ASSERT_TRUE(cap.wait_symbol_file());
    EXPECT_EQ(lines_->count("[" + dev + "] Failed to parse ELF: failed to read ELF file " + cached.string() +
                            ": Is a directory (os error 21). Logs saved but not decoded."),
              1u);
    EXPECT_EQ(lines_->count("[" + dev + "] [Info] msg"), 0u);
    EXPECT_EQ(slurp(cap.file_path()), std::string(want.begin(), want.end()));
}

TEST_F(DeviceLogTest, DecodesFramesIntoDeviceLines) {
    auto st = state();
    st->decoder = std::move(*load_log_decoder(elf_));
    const std::string dev = unique("dec");
    DeviceLogCapture cap(dev, std::nullopt, st, source());
    struct Case {
        Bytes data;
        std::string line;  // empty: no device line, `debug` instead
        std::string debug;
    } cases[] = {
        {frame(1), "[" + dev + "] [Info] msg", ""},
        {frame(2, {7}), "[" + dev + "] [Warn] value=7", ""},
        {frame(3), "[" + dev + "] [] plain", ""},
        {frame(4), "[" + dev + "] [Error] bell\\x07 line\\nforged", ""},
        {frame(5, {0x2a, 0, 0, 0}), "[" + dev + "] [Debug] count=42", ""},
        {[] { auto f = frame(1); f.insert(f.begin() + 1, 0); return f; }(), "",
         "[" + dev + "] defmt decode error: rzcobs decode error"},
        {frame(99), "", "[" + dev + "] defmt decode error: defmt decode error: Malformed"},
    };
    std::uint64_t ts = 1000;
    for (auto& c : cases) {
        const auto before = lines_->count("[" + dev + "]");
        cap.handle_log_frame(ts++, c.data);
        if (!c.line.empty()) {
            auto got = lines_->with(c.line);
            ASSERT_EQ(got.size(), 1u) << c.line;
            EXPECT_NE(got[0].find(" INFO  kova_sdk] " + c.line + "\n"), std::string::npos) << got[0];
            EXPECT_EQ(got[0].find('\n'), got[0].size() - 1);
        } else {
            EXPECT_EQ(lines_->count(c.debug), 1u) << c.debug;
            EXPECT_EQ(lines_->count("[" + dev + "]"), before + 1);
        }
    }
    auto replay = st->hub.replay();
    ASSERT_EQ(replay.size(), 5u);
    EXPECT_EQ(replay[0].level, "Info");
    EXPECT_EQ(replay[0].message, "msg");
    EXPECT_EQ(replay[0].timestamp_ms, 1000u);
    EXPECT_EQ(replay[2].level, "");
}

// Frames a damaged cable, a hostile device or a wrong symbol file produce, against a symbol file
// with every argument form: none may end the process (an allocation failure or a stack overflow
// cannot be caught), each stays undecoded with its debug line, and good frames decode after them.
// The symbol file is 32-bit, as a microcontroller's is (the other tests use 64-bit ones).
TEST_F(DeviceLogTest, HostileFramesStayUndecodedAndTheProcessLives) {
    const fs::path all = dir_ / "all forms.elf";
    make_elf(all, "--all-forms --elf32");
    auto st = state();
    st->decoder = std::move(*load_log_decoder(all));
    const std::string dev = unique("hostile");
    DeviceLogCapture cap(dev, std::nullopt, st, source());
    auto nested = [&](std::size_t depth, Bytes leaf) {  // N(N(...(S(a=leaf))))
        Bytes r = le(32, 2);
        for (std::size_t i = 1; i < depth; ++i) { auto n = le(32, 2); r.insert(r.end(), n.begin(), n.end()); }
        auto s = le(30, 2);
        r.insert(r.end(), s.begin(), s.end());
        r.insert(r.end(), leaf.begin(), leaf.end());
        return r;
    };
    // 31 N(...) and an S inside the site's format: 32 levels, the most a frame may nest.
    const std::string deepest = [] { std::string s; for (int i = 0; i < 31; ++i) s += "N("; s += "S(a=5)"; return s + std::string(31, ')'); }();
    struct Good {
        Bytes raw;
        std::string message;
    } good[] = {
        {raw(10, {le(33, 2), {1}, {9}}), "fmt=B(9)"},
        {raw(11, {le(2, 4), le(30, 2), {1}, {2}}), "slice=[S(a=1), S(a=2)]"},
        {raw(12, {le(31, 2)}), "arr=[Unit, Unit, Unit]"},
        // Elements without bytes: a count past the bytes left, within the frame's length (9 bytes,
        // and the framing's padding of zeros up to the end of a group of 7).
        {raw(11, {le(9, 4), le(31, 2)}), "slice=[Unit, Unit, Unit, Unit, Unit, Unit, Unit, Unit, Unit]"},
        {raw(13, {le(2, 4), {'h', 'i'}, le(34, 2)}), "str=hi istr=interned"},
        {raw(14, {le(3, 4), {1, 2, 3}, {4, 5, 6, 7}}), "bytes=[1, 2, 3] arr=[4, 5, 6, 7]"},
        {raw(15, {{1}, le('x', 4), le(0x3FC00000, 4), le(0x4004000000000000ull, 8)}), "b=true c=x f=1.5 d=2.5"},
        {raw(16, {{0xFF}, le(2, 2), le(3, 4), le(4, 8), le(5, 8), le(0, 8), le(6, 4), le(7, 2), le(8, 8), le(9, 8), le(0, 8), le(10, 4)}),
         "i=-1 2 3 4 5 6 u=7 8 9 10"},
        {raw(17, {le(0x0A5, 2)}), "bits=5 10"},
        {raw(18, {{'a', 0xFF, 'b', 0xFF}}), "dbg=a disp=b"},
        {raw(19, {le(30, 2), {4}, le(31, 2), le(0, 2)}), "seq=S(a=4)Unit"},
        {raw(21, {{0xFF}, le(7, 2), le(30, 2), {1}}), "hex=ff {braces} pad=00007 dbg=S(a=1)"},  // hints, escapes
        {raw(10, {nested(31, {5})}), "fmt=" + deepest},
    };
    std::uint64_t ts = 1;
    auto decoded = [&](const Bytes& r) {  // by the timestamp: the replay keeps only the newest
        const std::uint64_t t = ts++;
        cap.handle_log_frame(t, rzcobs(r));
        const auto replay = st->hub.replay();
        return !replay.empty() && replay.back().timestamp_ms == t;
    };
    for (auto& g : good) {
        ASSERT_TRUE(decoded(g.raw)) << g.message;
        EXPECT_EQ(st->hub.replay().back().message, g.message);
    }

    const std::string undecoded = "[" + dev + "] defmt decode error: defmt decode error: ";
    std::vector<std::pair<std::string, Bytes>> hostile;
    // Counts past the bytes left (elements of one and of six bytes or more) and past the frame's
    // length with its padding (elements without bytes).
    for (std::uint64_t n : {0xFFFFFFFFull, 0x80000000ull, 0x10000ull, 0x1000ull, 16ull})
        for (std::uint16_t element : {30, 31, 35})
            hostile.push_back({"slice count " + std::to_string(n) + " of " + std::to_string(element),
                               raw(11, {le(n, 4), le(element, 2)})});
    hostile.push_back({"str length", raw(13, {le(0xFFFFFFFF, 4), {'x'}})});
    hostile.push_back({"byte slice length", raw(14, {le(0xFFFFFFFF, 4), {1}})});
    hostile.push_back({"array length from the table", raw(20, {le(31, 2)})});
    hostile.push_back({"argument index from the table", raw(22, {{1}})});  // the parser sizes a list by it
    // Zero-sized elements in slices of slices: every count fits the bytes left, their product does not.
    {
        Bytes inner;
        for (int i = 0; i < 2000; ++i) { auto c = le(4000, 4); inner.insert(inner.end(), c.begin(), c.end()); auto f = le(31, 2); inner.insert(inner.end(), f.begin(), f.end()); }
        hostile.push_back({"slices of zero-sized elements", raw(11, {le(2000, 4), le(35, 2), inner})});
    }
    for (std::size_t depth : {32u, 1000u, 20000u}) hostile.push_back({"nesting " + std::to_string(depth), raw(10, {nested(depth, {5})})});
    hostile.push_back({"enum variant past the end", raw(10, {le(33, 2), {3}})});
    for (auto& [what, r] : hostile) {
        EXPECT_FALSE(decoded(r)) << what;
        EXPECT_EQ(lines_->count(undecoded), lines_->count("[" + dev + "] defmt decode error: ")) << what;
    }
    EXPECT_EQ(lines_->count(undecoded), hostile.size());

    // Every cut of every good frame, and random frames over the sites; then good frames again.
    std::uint32_t seed = 66;
    auto rnd = [&] { seed = seed * 1664525u + 1013904223u; return seed >> 8; };
    for (auto& g : good)
        for (std::size_t n = 0; n < g.raw.size(); ++n) decoded(Bytes(g.raw.begin(), g.raw.begin() + static_cast<std::ptrdiff_t>(n)));
    for (int i = 0; i < 3000; ++i) {
        Bytes r = le(9 + rnd() % 28, 2);
        for (std::size_t n = rnd() % 64; n > 0; --n) r.push_back(static_cast<std::uint8_t>(rnd() % 7 == 0 ? 0xFF : rnd()));
        decoded(r);
    }
    for (auto& g : good) {
        ASSERT_TRUE(decoded(g.raw)) << g.message;
        EXPECT_EQ(st->hub.replay().back().message, g.message);
    }
}

// A format may show an argument more than once (plain and in hex, say): nested, each level would
// multiply the line. Whatever the repetition and depth (up to the most a frame may nest), one
// frame costs one line of bounded length, and little time and memory.
TEST_F(DeviceLogTest, FormatsRepeatingArgumentsCostOneBoundedLine) {
    const fs::path all = dir_ / "all forms.elf";
    make_elf(all, "--all-forms");
    auto st = state();
    st->decoder = std::move(*load_log_decoder(all));
    DeviceLogCapture cap(unique("repeat"), std::nullopt, st, source());
    auto chain = [](std::uint16_t wrapper, std::size_t depth) {  // W(W(...(S(a=5))))
        Bytes r;
        for (std::size_t i = 0; i < depth; ++i) { auto w = le(wrapper, 2); r.insert(r.end(), w.begin(), w.end()); }
        auto leaf = le(30, 2);
        r.insert(r.end(), leaf.begin(), leaf.end());
        r.push_back(5);
        return r;
    };
    auto cpu = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    std::uint64_t ts = 1;
    cap.handle_log_frame(ts++, rzcobs(raw(10, {chain(36, 1)})));  // the first frame loads what it needs
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    struct Case {
        std::uint16_t wrapper;
        std::size_t depth;
        std::string whole;  // the line when it fits
    };
    const Case cases[] = {
        {36, 1, "fmt=W(S(a=5), S(a=5))"},
        {37, 1, "fmt=T(S(a=5), S(a=5), S(a=101))"},
        {36, 2, "fmt=W(W(S(a=5), S(a=5)), W(S(a=5), S(a=5)))"},
        {36, 12, ""}, {36, 24, ""}, {36, 31, ""}, {37, 8, ""}, {37, 20, ""}, {37, 31, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.wrapper) + " depth " + std::to_string(c.depth));
        const Bytes f = rzcobs(raw(10, {chain(c.wrapper, c.depth)}));
        ASSERT_LT(f.size(), 80u);
        const auto start = cpu();
        cap.handle_log_frame(ts, f);
        // A few milliseconds (seconds per frame before the budget); generous for slow and
        // sanitized builds.
        EXPECT_LT(cpu() - start, std::chrono::milliseconds(kova::testing::kSanitized ? 1000 : 100));
        const auto replay = st->hub.replay();
        ASSERT_EQ(replay.back().timestamp_ms, ts++);
        const std::string& m = replay.back().message;
        EXPECT_LE(m.size(), defmt::kMaxMessage + defmt::kCutMarker.size());
        if (!c.whole.empty()) EXPECT_EQ(m, c.whole);
        else EXPECT_TRUE(m.ends_with(defmt::kCutMarker)) << m.substr(0, 200);
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 32 * 1024) << "KiB";
}

// The cap applies to the line as rendered: a line under it is whole however long its arguments
// could have been, and a longer one keeps the text up to the cap.
TEST_F(DeviceLogTest, CutsALongLineAtTheCapAsRendered) {
    const fs::path all = dir_ / "all forms.elf";
    make_elf(all, "--all-forms");
    auto st = state();
    st->decoder = std::move(*load_log_decoder(all));
    DeviceLogCapture cap(unique("cut"), std::nullopt, st, source());
    std::string text;
    for (int i = 0; i < 100; ++i) text += "ABCDEFGHIJ";
    Bytes str = le(text.size(), 4);
    str.insert(str.end(), text.begin(), text.end());
    std::string ten = "r=";
    for (int i = 0; i < 10; ++i) ten += text + "|";
    struct Case {
        std::uint16_t site;
        Bytes arg;
        std::string line;  // the whole line, or what is kept of it before the marker
        bool cut;
    };
    const Case cases[] = {
        {26, str, "r=" + text + "|" + text + "|", false},
        {27, str, ten.substr(0, defmt::kMaxMessage), true},
        {28, {7}, "p=" + std::string(defmt::kMaxMessage - 2, '0'), true},
    };
    std::uint64_t ts = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.site);
        cap.handle_log_frame(ts, rzcobs(raw(c.site, {c.arg})));
        const auto replay = st->hub.replay();
        ASSERT_EQ(replay.back().timestamp_ms, ts++);
        EXPECT_EQ(replay.back().message, c.cut ? c.line + std::string(defmt::kCutMarker) : c.line);
    }
}

TEST_F(DeviceLogTest, ReplayKeepsNewest128AndReceiversGetEntries) {
    auto st = state();
    st->decoder = std::move(*load_log_decoder(elf_));
    const std::string dev = unique("rep");
    DeviceLogCapture cap(dev, std::nullopt, st, source());
    for (std::uint64_t i = 0; i < 130; ++i) cap.handle_log_frame(i, frame(2, {static_cast<std::uint8_t>(i)}));
    auto replay = st->hub.replay();
    ASSERT_EQ(replay.size(), 128u);
    EXPECT_EQ(replay.front().timestamp_ms, 2u);
    EXPECT_EQ(replay.back().message, "value=129");
    EXPECT_EQ(lines_->count("[" + dev + "] Stored log entry for replay (no live receivers)"), 130u);

    auto rx = st->hub.subscribe();
    cap.handle_log_frame(500, frame(1));
    EXPECT_EQ(lines_->count("[" + dev + "] Broadcast log entry to 1 receiver(s)"), 1u);
    auto got = rx->try_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->timestamp_ms, 500u);
    EXPECT_FALSE(rx->try_recv());
    reset_log_state(*st);
    EXPECT_TRUE(st->hub.replay().empty());
}

TEST_F(DeviceLogTest, CaptureWritesWholeRecordsAndRefusesShortOnes) {
    auto st = state();
    const std::string dev = unique("cap");
    // An unreachable service: with a decoder set before, no request is made at all.
    st->decoder = std::move(*load_log_decoder(elf_));
    test::HttpPeer peer([](const test::HttpRequest&, std::size_t) { return test::HttpReply{500, "", {}}; });
    DeviceLogCapture cap(dev, DeviceIdent{"AB12-0001", "1.4.0"}, st, source(peer.url()));
    EXPECT_EQ(lines_->count("[" + dev + "] Device log load started (type=AB12, version=1.4.0)"), 1u);

    cap.on_payload(Bytes(9, 1));
    cap.on_payload(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 1, 0});
    cap.on_payload(payload(7, {}));
    cap.on_payload(payload(0x0102030405060708ull, frame(1), 3));
    EXPECT_EQ(lines_->count("[" + dev + "] Failed to parse log frame (9 bytes): [1, 1, 1, 1, 1, 1, 1, 1, 1]"), 1u);
    EXPECT_EQ(lines_->count("[" + dev + "] Failed to parse log frame (10 bytes): [1, 2, 3, 4, 5, 6, 7, 8, 1, 0]"), 1u);
    EXPECT_EQ(lines_->count("[" + dev + "] Received raw log data: 10 bytes (frame #3)"), 1u);
    EXPECT_EQ(lines_->count("[" + dev + "] Parsed log frame: timestamp=72623859790382856, data_len=" +
                            std::to_string(frame(1).size())), 1u);
    EXPECT_EQ(lines_->count("[" + dev + "] [Info] msg"), 1u);
    EXPECT_EQ(peer.connections(), 0u);

    Bytes want = payload(7, {});
    auto rec = payload(0x0102030405060708ull, frame(1));
    want.insert(want.end(), rec.begin(), rec.end());
    EXPECT_EQ(slurp(cap.file_path()), std::string(want.begin(), want.end()));
    EXPECT_TRUE(cap.file_path().filename().string().starts_with("device_"));

    // A second capture of the same day appends after the first one's records.
    DeviceLogCapture again(dev, std::nullopt, st, source());
    EXPECT_EQ(lines_->count("[" + dev + "] Device log load started (type=UNKN, version=0.0.0)"), 1u);
    again.on_payload(payload(9, {}));
    EXPECT_EQ(fs::file_size(cap.file_path()), want.size() + 10);
}

TEST_F(DeviceLogTest, UnwritableLogDirStillDecodes) {
    auto st = state();
    spit(dir_ / "logs", "a file where the directory should be");
    st->decoder = std::move(*load_log_decoder(elf_));
    const std::string dev = unique("ro");
    DeviceLogCapture cap(dev, std::nullopt, st, source());
    EXPECT_EQ(lines_->count("[" + dev + "] Failed to open log file: "), 1u);
    cap.on_payload(payload(1, frame(1)));
    EXPECT_EQ(lines_->count("[" + dev + "] [Info] msg"), 1u);
}

// A subscription the test feeds; next() waits as a receive does.
class QueueStream final : public LogStream {
public:
    void push(LogStreamItem it) {
        std::lock_guard lk(mu_);
        q_.push_back(std::move(it));
        cv_.notify_all();
    }
    rt::Task<std::optional<LogStreamItem>> next(std::chrono::milliseconds wait) override {
        std::unique_lock lk(mu_);
        if (!cv_.wait_for(lk, wait, [&] { return !q_.empty(); })) co_return std::nullopt;
        auto it = std::move(q_.front());
        q_.pop_front();
        co_return it;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<LogStreamItem> q_;
};

void run(rt::Task<void> t) { ASSERT_TRUE(rt::Runtime::current_thread().block_on(std::move(t))); }

TEST_F(DeviceLogTest, SecondStartCancelsFirstAndCloseEndsTask) {
    auto st = state();
    const std::string dev = unique("task");
    QueueStream s1, s2;
    auto t1 = begin_device_log_task(*st);
    std::thread first([&] { run(run_device_log_stream(dev, std::nullopt, st, source(), s1, t1)); });
    s1.push({LogStreamItem::Kind::Sample, payload(1, {}), {}});
    s1.push({LogStreamItem::Kind::Error, {}, "lagged by 3"});
    while (lines_->count("[" + dev + "] Log recv error: lagged by 3") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    auto t2 = begin_device_log_task(*st);
    first.join();
    EXPECT_TRUE(t1->load());
    EXPECT_EQ(lines_->count("[" + dev + "] Device log subscription cancelled (restart or disconnect)"), 1u);
    EXPECT_EQ(lines_->count("[" + dev + "] Log subscription task ended"), 1u);

    std::thread second([&] { run(run_device_log_stream(dev, std::nullopt, st, source(), s2, t2)); });
    s2.push({LogStreamItem::Kind::Sample, payload(2, {}), {}});
    s2.push({LogStreamItem::Kind::Closed, {}, {}});
    second.join();
    EXPECT_FALSE(t2->load());
    EXPECT_EQ(lines_->count("[" + dev + "] Device log ended (disconnected)"), 1u);
    EXPECT_EQ(lines_->count("[" + dev + "] Log subscription task ended"), 2u);
    // Both tasks appended to the same day's file.
    EXPECT_EQ(slurp(st->log_dir / names(st->log_dir).at(0)).size(), 20u);
}

// A silent device's stream: every next() sleeps its wait out.
class SilentStream final : public LogStream {
public:
    int waits = 0;
    rt::Task<std::optional<LogStreamItem>> next(std::chrono::milliseconds wait) override {
        ++waits;
        co_await rt::sleep(wait);
        co_return std::nullopt;
    }
};

rt::Task<bool> cancel_after(std::chrono::milliseconds d, LogTaskToken token, rt::JoinHandle<void> task) {
    co_await rt::sleep(d);
    token->store(true);
    co_return (co_await task.join()).has_value();
}

// The task waits without holding its thread: on a runtime of one thread, another task beside it
// runs and cancels it.
TEST_F(DeviceLogTest, WaitingTaskLeavesItsThreadToOtherTasks) {
    auto st = state();
    const std::string dev = unique("silent");
    SilentStream s;
    auto token = begin_device_log_task(*st);
    // Should the task hold the thread, this ends it instead of the other task, later.
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!finished && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        token->store(true);
    });
    auto one = rt::Runtime::current_thread();
    const auto t0 = std::chrono::steady_clock::now();
    auto task = one.spawn(run_device_log_stream(dev, std::nullopt, st, source(), s, token));
    auto done = one.block_on(cancel_after(std::chrono::milliseconds(160), token, std::move(task)));
    const auto took = std::chrono::steady_clock::now() - t0;
    finished = true;
    watchdog.join();
    ASSERT_TRUE(done);
    EXPECT_TRUE(*done);
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_GE(s.waits, 2);
    EXPECT_EQ(lines_->count("[" + dev + "] Device log subscription cancelled (restart or disconnect)"), 1u);
}

TEST(DeviceLogIdent, TypeCodeAndVersion) {
    struct Case {
        std::optional<DeviceIdent> info;
        std::string type, version;
    } cases[] = {
        {std::nullopt, "UNKN", "0.0.0"},
        {DeviceIdent{"AB12XYZ", "1.4.0"}, "AB12", "1.4.0"},
        {DeviceIdent{"AB", "2.0"}, "UNKN", "2.0"},
        {DeviceIdent{"ABC\xC3\xA9", "1"}, "UNKN", "1"},
        {DeviceIdent{"A\xC3\xA9Z9", "1"}, "A\xC3\xA9Z", "1"},
    };
    for (auto& c : cases) {
        auto [t, v] = log_type_and_version(c.info);
        EXPECT_EQ(t, c.type);
        EXPECT_EQ(v, c.version);
    }
}

// The firmware service: a scripted peer on loopback.
class FirmwareServiceTest : public DeviceLogTest {
protected:
    std::string elf_bytes() { return slurp(elf_); }
};

TEST_F(FirmwareServiceTest, Outcomes) {
    const std::string listing_ok = R"({"data":[{"id":7,"version":"1.4.0","has_elf":true},)"
                                   R"({"id":"fw-9","version":"1.4.0","has_elf":true}]})";
    struct Case {
        std::string name;
        test::HttpReply list, elf;
        std::string error;  // empty: success
        std::size_t requests;
        long request_timeout_ms = 0;  // 0: the service's own
    } cases[] = {
        {"empty", {200, R"({"data":[]})", {}}, {}, "no published firmware found for AB12 v1.4.0", 1},
        {"no data", {200, R"({"x":1})", {}}, {}, "no published firmware found for AB12 v1.4.0", 1},
        {"no elf first", {200, R"({"data":[{"id":"a","version":"1.4.0","has_elf":false},{"id":"b","version":"1.4.0","has_elf":true}]})", {}},
         {}, "firmware AB12 v1.4.0 does not have an ELF file", 1},
        {"404", {404, "", {}}, {}, "ELF not available for AB12 v1.4.0 (HTTP 404)", 1},
        {"500", {200, listing_ok, {}}, {500, "", {}}, "ELF download failed for firmware fw-9 (HTTP 500)", 2},
        {"not json", {200, "<html>", {}}, {}, "network error", 1},
        // The client gives up long before the reply; one that never gave up would read it and fail
        // the row (the peer's end cuts its wait short).
        {"slow", {200, listing_ok, std::chrono::seconds(20)}, {}, "network error", 1, 1000},
        {"unsafe id", {200, R"({"data":[{"id":"../x","version":"1.4.0","has_elf":true}]})", {}}, {},
         "no published firmware found for AB12 v1.4.0", 1},
        {"ok", {200, listing_ok, {}}, {200, "", {}}, "", 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error.empty()) c.elf.body = elf_bytes();
        test::HttpPeer peer([&](const test::HttpRequest& r, std::size_t) {
            return r.target.find("/elf") != std::string::npos ? c.elf : c.list;
        });
        const fs::path target = dir_ / c.name / "out.elf";
        fs::create_directories(target.parent_path());
        SymbolFileSource src = source(peer.url());
        if (c.request_timeout_ms) src.request_timeout_ms = c.request_timeout_ms;
        auto got = fetch_firmware_elf(src, "AB12", "1.4.0", target);
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(slurp(target), elf_bytes());
            EXPECT_EQ(names(target.parent_path()), std::vector<std::string>{"out.elf"});
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), c.error);
            EXPECT_FALSE(fs::exists(target));
        }
        auto reqs = peer.requests();
        ASSERT_EQ(reqs.size(), c.requests);
        EXPECT_EQ(reqs[0].method, "GET");
        EXPECT_EQ(reqs[0].target, "/v1/firmwares?sn=AB12");
        if (c.requests == 2) EXPECT_EQ(reqs[1].target, "/v1/firmwares/fw-9/elf");
    }
}

TEST_F(FirmwareServiceTest, CaptureDownloadsOnceThenUsesCache) {
    std::atomic<int> hits{0};
    test::HttpPeer peer([&](const test::HttpRequest& r, std::size_t) {
        ++hits;
        if (r.target.find("/elf") != std::string::npos) return test::HttpReply{200, elf_bytes(), {}};
        return test::HttpReply{200, R"({"data":[{"id":"fw1","version":"2.0.1","has_elf":true}]})", {}};
    });
    const std::string dev = unique("dl");
    auto st = state();
    {
        DeviceLogCapture cap(dev, DeviceIdent{"ZZ99abc", "2.0.1"}, st, source(peer.url()));
        cap.on_payload(payload(1, frame(1)));
        cap.on_payload(payload(2, frame(1)));
        ASSERT_TRUE(cap.wait_symbol_file());
    }
    EXPECT_EQ(hits.load(), 2);
    EXPECT_EQ(lines_->count("ELF downloaded to " + (dir_ / "elf/ZZ99/tenvu-ZZ99-v2.0.1.elf").string()), 1u);
    EXPECT_EQ(lines_->count("[" + dev + "] ELF loaded, device log decoding enabled"), 1u);
    EXPECT_EQ(lines_->count("[" + dev + "] [Info] msg"), 2u);

    // Another device of the same firmware finds the cached file: no request.
    const std::string dev2 = unique("cached");
    DeviceLogCapture cap2(dev2, DeviceIdent{"ZZ99def", "2.0.1"}, state(), source(peer.url()));
    cap2.on_payload(payload(3, frame(1)));
    ASSERT_TRUE(cap2.wait_symbol_file());
    EXPECT_EQ(hits.load(), 2);
    EXPECT_EQ(lines_->count("[" + dev2 + "] [Info] msg"), 1u);
}

TEST_F(FirmwareServiceTest, UnsafeNamesAndNoServiceMakeNoRequest) {
    test::HttpPeer peer([](const test::HttpRequest&, std::size_t) { return test::HttpReply{}; });
    const std::string dev = unique("bad");
    DeviceLogCapture cap(dev, DeviceIdent{"AB12", "../../x"}, state(), source(peer.url()));
    cap.on_payload(payload(1, frame(1)));
    ASSERT_TRUE(cap.wait_symbol_file());
    EXPECT_EQ(lines_->count("[" + dev + "] Failed to download ELF for AB12 v../../x: no published firmware found for AB12 v../../x. Logs saved but not decoded."), 1u);

    const std::string dev2 = unique("nosvc");
    DeviceLogCapture cap2(dev2, DeviceIdent{"AB12", "1.0"}, state(), source(""));
    cap2.on_payload(payload(1, frame(1)));
    ASSERT_TRUE(cap2.wait_symbol_file());
    EXPECT_EQ(peer.connections(), 0u);
    EXPECT_EQ(lines_->count("[" + dev2 + "] [Info]"), 0u);
    EXPECT_FALSE(fs::exists(dir_ / "logs" / "x"));
}


// A peer on loopback that runs `serve` on each connection after reading its request head, then
// closes it; `serve` may hold it open until the peer is destroyed. Counts the requests per path.
class RawPeer {
public:
    using Serve = std::function<void(int fd, const std::string& target, const std::atomic<bool>& stop)>;
    explicit RawPeer(Serve serve) : serve_(std::move(serve)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        accept_ = std::thread([this] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                std::lock_guard lk(mu_);
                conns_.emplace_back([this, c] { one(c); });
            }
        });
    }
    ~RawPeer() {
        stop_ = true;
        accept_.join();
        std::vector<std::thread> conns;
        {
            std::lock_guard lk(mu_);  // not held while joining: a connection takes it
            conns = std::move(conns_);
        }
        for (auto& t : conns) t.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::size_t requests(std::string_view part) {
        std::lock_guard lk(mu_);
        return static_cast<std::size_t>(std::count_if(targets_.begin(), targets_.end(),
                                                      [&](const std::string& t) { return t.find(part) != std::string::npos; }));
    }
    std::size_t connections() {
        std::lock_guard lk(mu_);
        return conns_.size();
    }

    // Writes all of `s`; false once the client has gone.
    static bool send_all(int fd, std::string_view s) {
        while (!s.empty()) {
            const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            s.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

private:
    void one(int c) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<std::size_t>(n));
        }
        const auto sp = head.find(' ');
        const std::string target = sp == std::string::npos ? "" : head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        {
            std::lock_guard lk(mu_);
            targets_.push_back(target);
        }
        if (!stop_) serve_(c, target, stop_);
        ::close(c);
    }
    Serve serve_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread accept_;
    std::mutex mu_;
    std::vector<std::thread> conns_;
    std::vector<std::string> targets_;
};

// Holds a connection open, answering nothing, until the peer goes.
void silent(int, const std::string&, const std::atomic<bool>& stop) {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string listing(std::string_view version) {
    return std::string(R"({"data":[{"id":"fw1","version":")") + std::string(version) + R"(","has_elf":true}]})";
}
void answer(int fd, std::string_view body) {
    RawPeer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n");
    RawPeer::send_all(fd, body);
}

std::uint64_t status_kib(std::string_view key) {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.starts_with(key)) return std::stoull(line.substr(key.size() + 1));
    return 0;
}

// A device streaming at about 200 frames a second.
class RateStream final : public LogStream {
public:
    explicit RateStream(Bytes frame) : payload_(payload(1, frame)) {}
    std::atomic<int> sent{0};
    rt::Task<std::optional<LogStreamItem>> next(std::chrono::milliseconds) override {
        co_await rt::sleep(std::chrono::milliseconds(5));
        ++sent;
        co_return LogStreamItem{LogStreamItem::Kind::Sample, payload_, {}};
    }

private:
    Bytes payload_;
};

// Stands for the hub's other streams: how long its 10 ms ticks were kept apart at most.
rt::Task<std::chrono::steady_clock::duration> ticker(int ticks) {
    std::chrono::steady_clock::duration worst{};
    auto last = std::chrono::steady_clock::now();
    for (int i = 0; i < ticks; ++i) {
        co_await rt::sleep(std::chrono::milliseconds(10));
        const auto now = std::chrono::steady_clock::now();
        worst = std::max(worst, now - last);
        last = now;
    }
    co_return worst;
}

// A service that accepts and never answers, while more devices than the runtime has workers look
// their symbol files up from it: the runtime's other tasks keep their pace, no step holds a worker,
// and every device's frames keep coming and reach its file.
TEST_F(FirmwareServiceTest, ASilentServiceHoldsNoRuntimeWorker) {
    RawPeer peer(silent);
    rt::set_worker_hold_bound(std::chrono::milliseconds(500));
    rt::reset_worker_holds();
    auto hub = rt::Runtime::multi_thread("hub-test", 4);
    constexpr int kDevices = 6;
    std::vector<std::unique_ptr<RateStream>> streams;
    std::vector<LogTaskToken> tokens;
    std::vector<std::shared_ptr<DeviceLogState>> states;
    std::vector<rt::JoinHandle<void>> tasks;
    for (int i = 0; i < kDevices; ++i) {
        streams.push_back(std::make_unique<RateStream>(frame(1)));
        states.push_back(state());
        states.back()->log_dir = dir_ / ("logs" + std::to_string(i));
        tokens.push_back(begin_device_log_task(*states.back()));
        SymbolFileSource src = source(peer.url());
        src.request_timeout_ms = 5000;  // a worker held this long fails the bounds below at once
        tasks.push_back(hub.spawn(run_device_log_stream(unique("quiet"), DeviceIdent{"QQ11abc", "9." + std::to_string(i)},
                                                        states.back(), src, *streams.back(), tokens.back())));
    }
    auto worst = hub.block_on(hub.spawn(ticker(150)).join());
    for (auto& t : tokens) t->store(true);
    for (auto& t : tasks) EXPECT_TRUE(hub.block_on(t.join()));
    const auto holds = rt::worker_holds();
    rt::set_worker_hold_bound(std::chrono::milliseconds(0));
    ASSERT_TRUE(worst && *worst);
    // Generous for a loaded machine: a held worker keeps the ticks apart for seconds.
    EXPECT_LT(**worst, std::chrono::milliseconds(1000));
    EXPECT_EQ(holds.count, 0u) << "longest step " << holds.longest.count() / 1000000 << " ms";
    EXPECT_GE(peer.connections(), 4u);  // the look-ups did ask, and wait
    for (int i = 0; i < kDevices; ++i) {
        EXPECT_GE(streams[i]->sent.load(), 50) << i;
        const auto files = names(states[i]->log_dir);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(fs::file_size(states[i]->log_dir / files[0]),
                  static_cast<std::uintmax_t>(streams[i]->sent.load()) * payload(1, frame(1)).size()) << i;
    }
}

// What a service answers is bounded: a symbol file announced past the bound is refused before
// its body is read, one without a length is cut off at the bound on its way to a temporary file,
// and a list past its bound is refused; none is held in memory, none is left in the cache, and a
// file that cannot be loaded is not kept either. What was refused is not asked for again in this
// process. A service that answers within the bounds is used.
TEST_F(FirmwareServiceTest, AnswersAreBoundedAndWhatCannotBeLoadedIsNeverCached) {
    struct Case {
        std::string name;
        std::function<void(int)> elf;        // how the symbol file is answered
        std::function<void(int)> list = {};  // how the list is answered (default: a match)
        std::string warning;                 // the first task's
        std::string again;                   // a later task's; empty: it asks again
        bool decodes = false;
    };
    const std::string elf_ok = elf_bytes();
    const fs::path cache = dir_ / "elf/BB22";
    auto cached = [&](const std::string& v) { return (cache / ("tenvu-BB22-v" + v + ".elf")).string(); };
    constexpr std::uint64_t kStream = 64ull << 20;  // past the bound set below for the no-length row
    Case cases[] = {
        {"1.1", [](int fd) {
             // Announced 600 MiB: read nothing of it.
             RawPeer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 629145600\r\n\r\n");
             RawPeer::send_all(fd, std::string(1 << 16, 'x'));
         },
         {}, "network error", "failed to read ELF file " + cached("1.1") + ": "},
        {"1.2", [](int fd) {
             // No length: streamed until the client stops taking it.
             RawPeer::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
             const std::string chunk(1 << 20, 'y');
             for (std::uint64_t sent = 0; sent < kStream && RawPeer::send_all(fd, chunk); sent += chunk.size()) {
             }
         },
         {}, "network error", "failed to read ELF file " + cached("1.2") + ": "},
        {"1.3", [](int fd) { answer(fd, std::string(5000, 'z')); }, {}, "", "failed to parse ELF: "},
        {"1.4", [](int fd) { answer(fd, "irrelevant"); },
         [](int fd) { answer(fd, std::string(6u << 20, ' ') + listing("1.4")); }, "network error", ""},
        {"1.5", [&](int fd) { answer(fd, elf_ok); }, {}, "", "", true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawPeer peer([&](int fd, const std::string& target, const std::atomic<bool>&) {
            if (target.find("/elf") != std::string::npos) c.elf(fd);
            else if (c.list) c.list(fd);
            else answer(fd, listing(c.name));
        });
        SymbolFileSource src = source(peer.url());
        if (c.name == "1.2") src.max_elf_bytes = 8ull << 20;
        const auto hwm = status_kib("VmHWM:");
        const std::string dev = unique("bounded");
        {
            DeviceLogCapture cap(dev, DeviceIdent{"BB22abc", c.name}, state(), src);
            cap.on_payload(payload(1, frame(1)));
            ASSERT_TRUE(cap.wait_symbol_file());
        }
        // The peak stays a few MiB over what it was: no answer is held whole (a sanitizer's shadow
        // of what the threads touch comes on top, still far under a 600 MiB body).
        EXPECT_LT(status_kib("VmHWM:") - hwm, (kova::testing::kSanitized ? 128u : 16u) << 10);
        if (!c.warning.empty())
            EXPECT_EQ(lines_->count("[" + dev + "] Failed to download ELF for BB22 v" + c.name + ": " + c.warning +
                                    ". Logs saved but not decoded."), 1u);
        EXPECT_EQ(lines_->count("[" + dev + "] [Info] msg"), c.decodes ? 1u : 0u);
        // Nothing of a refused answer stays: neither the file nor its temporary.
        std::vector<std::string> left = names(cache);
        std::erase_if(left, [&](const std::string& n) { return n.find("-v" + c.name + ".") == std::string::npos; });
        EXPECT_EQ(left, c.decodes ? std::vector<std::string>{"tenvu-BB22-v" + c.name + ".elf"} : std::vector<std::string>{});

        // The next task of a device of this firmware.
        const std::size_t asked = peer.requests("/elf");
        const std::string dev2 = unique("bounded");
        DeviceLogCapture cap2(dev2, DeviceIdent{"BB22def", c.name}, state(), src);
        cap2.on_payload(payload(2, frame(1)));
        ASSERT_TRUE(cap2.wait_symbol_file());
        if (c.decodes) {
            EXPECT_EQ(peer.requests("/elf"), asked);  // the cached file
            EXPECT_EQ(lines_->count("[" + dev2 + "] [Info] msg"), 1u);
        } else if (!c.again.empty()) {
            EXPECT_EQ(peer.requests("/elf"), asked);
            EXPECT_EQ(lines_->count("[" + dev2 + "] Failed to parse ELF: " + c.again), 1u);
        } else {
            EXPECT_EQ(lines_->count("[" + dev2 + "] Failed to download ELF for BB22 v" + c.name + ": " + c.warning +
                                    ". Logs saved but not decoded."), 1u);
        }
    }
}

// Symbol files that cost a naive reader their symbols times their name lengths, or their sites
// times their sections, are refused in time linear in the file; long format strings load, and a
// frame naming one costs no more than the frame. Times are printed for the slope; each bound is
// far below what the costs took before, far above a linear read.
// Instrumented reads are slower; the costs before the linear reader took 100 s and more.
constexpr double kSanitizerSlowdown = kova::testing::kSanitized ? 10 : 1;
TEST_F(DeviceLogTest, HostileSymbolFilesLoadOrAreRefusedInLinearTime) {
    enum Verdict { Refused, Loads, Either };
    struct Case {
        std::string flag;
        Verdict verdict;
    } cases[] = {
        {"--shared-name=10000,1000000", Refused}, {"--shared-name=20000,1000000", Refused},
        {"--shared-name=40000,1000000", Refused}, {"--sections=2000,20000", Either},
        {"--sections=4000,40000", Refused},       {"--sections=8000,80000", Refused},
        {"--long-format=4000000", Loads},         {"--sections=4,20000", Loads},
        {"--shared-name=20,10000", Loads},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.flag);
        const fs::path f = dir_ / "hostile.elf";
        make_elf(f, c.flag);
        const auto t0 = std::clock();
        auto dec = load_log_decoder(f);
        const double cpu = double(std::clock() - t0) / CLOCKS_PER_SEC;
        std::printf("%-32s %10ju bytes %8.3f s CPU %s\n", c.flag.c_str(), static_cast<std::uintmax_t>(fs::file_size(f)), cpu,
                    dec ? "loaded" : dec.error().text.c_str());
        EXPECT_LT(cpu, 5.0 * kSanitizerSlowdown);
        if (c.verdict != Either) ASSERT_EQ(dec.has_value(), c.verdict == Loads) << (dec ? "" : dec.error().text);
        if (!dec) {
            EXPECT_TRUE(dec.error().text.starts_with("failed to parse ELF: symbol names would take ")) << dec.error().text;
            continue;
        }
        // The ordinary sites still decode; the long formats' frames are refused at once.
        auto m = dec->decode(frame(1));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->message, "msg");
        if (c.flag.starts_with("--long-format")) {
            const auto t1 = std::clock();
            for (int i = 0; i < 20; ++i) {
                EXPECT_FALSE(dec->decode(frame(6, {1})));
                EXPECT_FALSE(dec->decode(frame(7, {1})));
            }
            const double each = double(std::clock() - t1) / CLOCKS_PER_SEC / 40;
            std::printf("  a frame naming a 4 MB format: %.6f s\n", each);
            EXPECT_LT(each, 0.02 * kSanitizerSlowdown);
        }
    }
}

}  // namespace
}  // namespace kova::sdk
