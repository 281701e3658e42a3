/*
 * Checks the on-disk event queue from the inside out: the binary payload, its gzip wrapping, the
 * files in the queue directory, and the QueueWriter that groups events into them. A record list is
 * encoded to a payload, compressed and written under a name made from the time; reading reverses
 * these steps and refuses what is damaged, too large or not a regular file. Most file tests share
 * the `QueueFiles` fixture, whose queue lies in a fresh temporary directory. Several plant files,
 * links or obstacles there first and then look at names, contents and error texts.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>

#include "kova/sdk/telemetry/queue.hpp"
#include "kova/testing/paths.hpp"
#include "temp_dir.hpp"

namespace kova::sdk::telemetry {
namespace {

using testing::LogLines;
using testing::TempDir;

// Makes events numbered from `first`, so events(50, 201) is e201 to e250 and equals the tail of
// events(251). The id has a non-ASCII letter, 4 characters in 5 bytes, which would expose lengths
// counted in characters.
std::vector<CaptureEvent> events(std::size_t n, std::size_t first = 0) {
    std::vector<CaptureEvent> out;
    for (std::size_t i = first; i < first + n; ++i)
        out.push_back({"e" + std::to_string(i), "id-ü", "{\"k\":" + std::to_string(i) + "}", "2026-07-02T14:03:05.5+00:00"});
    return out;
}

std::string hex(std::string_view s) {
    std::string out;
    char b[4];
    // Reading as unsigned keeps bytes from 0x80 up from being sign-extended and printed as
    // FFFFFFxx.
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    if (!out.empty()) out.pop_back();
    return out;
}

// The size adds up as 8 bytes for the record count, four 8-byte lengths and 1 + 1 + 2 + 1 bytes of
// text: 8 + 32 + 5 = 45. Numbers are little-endian.
TEST(QueuePayload, OneRecordIsTheFortyFiveByteExample) {
    CaptureEvent e{"e", "d", "{}", "t"};
    auto p = encode_payload(std::span(&e, 1));
    EXPECT_EQ(p.size(), 45u);
    EXPECT_EQ(hex(p),
              "01 00 00 00 00 00 00 00 "
              "01 00 00 00 00 00 00 00 65 "
              "01 00 00 00 00 00 00 00 64 "
              "02 00 00 00 00 00 00 00 7B 7D "
              "01 00 00 00 00 00 00 00 74");
    auto back = decode_payload(p);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0], e);
}

TEST(QueuePayload, DecodeKeepsExactlyTheCountAndRefusesShortOrBadData) {
    auto evs = events(3);
    auto p = encode_payload(evs);
    auto with_tail = decode_payload(p + "trailing bytes");
    ASSERT_TRUE(with_tail);
    EXPECT_EQ(*with_tail, evs);
    // Every proper prefix must fail, the empty one included; a cut on a field border is no
    // exception, since the count still promises more.
    for (std::size_t cut = 0; cut < p.size(); ++cut) EXPECT_FALSE(decode_payload(p.substr(0, cut))) << cut;
    std::string bigger = p;
    bigger[0] = 4;  // promises a record that is not there
    EXPECT_FALSE(decode_payload(bigger));
    // Byte 7 is the top byte of the little-endian count, so the count becomes 0x7F00000000000003.
    std::string huge = p;
    huge[7] = 0x7F;  // an absurd count must not be reserved up front
    EXPECT_FALSE(decode_payload(huge));
    // The encoder takes text that is not UTF-8; it is the decoder that refuses it.
    CaptureEvent bad{"\xFF", "d", "{}", "t"};
    EXPECT_FALSE(decode_payload(encode_payload(std::span(&bad, 1))));
}

TEST(QueueGzip, HeaderBytesAndRoundTrip) {
    auto payload = encode_payload(events(5));
    auto gz = gzip_compress(payload);
    ASSERT_TRUE(gz);
    // The time field is zero, so the header does not depend on when the file was made. 04 marks
    // the fastest compression and FF an unknown system.
    EXPECT_EQ(hex(gz->substr(0, 10)), "1F 8B 08 00 00 00 00 00 04 FF");
    // A gzip stream ends with the uncompressed length, low byte first, so the loop builds the
    // number from the last byte backwards.
    const std::string tail = gz->substr(gz->size() - 4);
    std::uint32_t isize = 0;
    for (int i = 3; i >= 0; --i) isize = (isize << 8) | static_cast<unsigned char>(tail[static_cast<std::size_t>(i)]);
    EXPECT_EQ(isize, payload.size());
    auto back = gzip_decompress(*gz);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, payload);
    for (std::size_t cut = 0; cut < gz->size(); cut += 3) EXPECT_FALSE(gzip_decompress(gz->substr(0, cut))) << cut;
    EXPECT_FALSE(gzip_decompress(payload));
    std::string damaged = *gz;
    // The trailer is a 4-byte CRC followed by the 4-byte length, so the sixth byte from the end
    // lies inside the CRC.
    damaged[damaged.size() - 6] ^= 0x55;  // CRC
    EXPECT_FALSE(gzip_decompress(damaged));
}

TEST(QueueGzip, DecompressionStopsAtItsBound) {
    constexpr std::uint64_t kBound = 100000;
    // The sizes lie around the bound, because exactly 100000 bytes must still pass and 100001 must
    // not. The last one is far past it.
    const std::size_t sizes[] = {0, kBound - 1, kBound, kBound + 1, 40 * kBound};
    for (std::size_t n : sizes) {
        SCOPED_TRACE(n);
        const std::string data(n, 'z');
        auto back = gzip_decompress(*gzip_compress(data), kBound);
        if (n <= kBound) {
            ASSERT_TRUE(back) << back.error();
            EXPECT_EQ(*back, data);
        } else {
            ASSERT_FALSE(back);
            EXPECT_EQ(back.error(), "gzip data expands past 100000 bytes");
        }
    }
    EXPECT_EQ(kMaxQueuePayloadBytes, 10u << 20);
}

TEST(QueueGzip, DamagedFilesNeverGiveInvalidRecords) {
    auto gz = *gzip_compress(encode_payload(events(4)));
    // The fixed seed repeats the same damage on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round) {
        std::string bad = gz;
        const int flips = 1 + static_cast<int>(rng() % 4);
        // XOR with 1 to 255 always changes the byte it hits. Two flips can still land on the same
        // byte and cancel out, so a successful read is allowed here and just its record count is
        // limited.
        for (int f = 0; f < flips; ++f) bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
        auto payload = gzip_decompress(bad);
        if (!payload) continue;
        auto r = decode_payload(*payload);
        if (r) EXPECT_LE(r->size(), 4u);  // the CRC caught nothing: at most the records there were
    }
}

class QueueFiles : public TempDir {
protected:
    // The queue lies two levels down, so its parent `sdk` can also hold the "incoming" staging
    // directory. There is no private root to check.
    QueueDir q() const { return {dir_ / "sdk" / "queue", std::nullopt}; }
};

TEST_F(QueueFiles, WrittenFileDecodesWithPythonsGzip) {
    auto evs = events(2);
    auto f = write_events_to_queue_file(q(), evs);
    ASSERT_TRUE(f) << f.error();
    // The name is a time in milliseconds, with "_1", "_2" and so on after it when that name was
    // taken.
    EXPECT_TRUE(std::regex_match(f->filename().string(), std::regex("[1-9][0-9]*(_[0-9]+)?")));
    // Decoded by an independent reader: count, then four length-prefixed strings per record.
    const std::string script =
        "import gzip,struct,sys\n"
        "d=gzip.open(sys.argv[1]).read()\n"
        "n=struct.unpack_from('<Q',d,0)[0];o=8;out=[]\n"
        "for _ in range(n):\n"
        "  r=[]\n"
        "  for _ in range(4):\n"
        "    l=struct.unpack_from('<Q',d,o)[0];o+=8;r.append(d[o:o+l].decode());o+=l\n"
        "  out.append('|'.join(r))\n"
        "print(n);print('\\n'.join(out))\n";
    // Reading the file back with our own decoder alone would miss an error that the encoder and
    // decoder share.
    spit(dir_ / "check.py", script);
    using kova::testing::shell_quote;
    std::string cmd = shell_quote(KOVA_PYTHON) + " " + shell_quote((dir_ / "check.py").string()) + " " + shell_quote(f->string());
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(out, "2\ne0|id-ü|{\"k\":0}|2026-07-02T14:03:05.5+00:00\ne1|id-ü|{\"k\":1}|2026-07-02T14:03:05.5+00:00\n");
    auto back = read_queue_file(*f);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, evs);
}

// The writer keeps to what the reader takes: a payload at the bound is written and read back, one
// byte more is refused with nothing written.
TEST_F(QueueFiles, WriterKeepsToTheReadersBound) {
    // With empty properties the payload is 8 + 32 + 3 = 43 bytes. Filling properties with 10485760
    // - 43 = 10485717 spaces therefore lands exactly on the bound, and `extra` adds the one byte
    // too many.
    CaptureEvent e{"e", "d", "", "t"};
    const std::size_t fixed = encode_payload(std::span(&e, 1)).size();
    for (std::size_t extra : {0, 1}) {
        SCOPED_TRACE(extra);
        // Starting each round without `sdk` is what lets the last check show that a refused write
        // did not even create a directory.
        std::filesystem::remove_all(dir_ / "sdk");
        e.properties = std::string(kMaxQueuePayloadBytes - fixed + extra, ' ');
        auto f = write_events_to_queue_file(q(), std::span(&e, 1));
        if (extra == 0) {
            ASSERT_TRUE(f) << f.error();
            auto back = read_queue_file(*f);
            ASSERT_TRUE(back) << back.error();
            EXPECT_EQ(*back, std::vector<CaptureEvent>{e});
            continue;
        }
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error(), "events of 10485761 bytes exceed the limit of 10485760 bytes of a queue file");
        EXPECT_FALSE(std::filesystem::exists(q().dir.parent_path()));
    }
}

// Zeros compressed: a small file that expands to `expanded` bytes.
std::string gzip_of_zeros(std::size_t expanded) {
    z_stream zs{};
    // Adding 16 to the window bits asks zlib for a gzip wrapper. Run-length matching at level 1 is
    // quick and still shrinks zeros very well.
    EXPECT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, 16 + 15, 9, Z_RLE), Z_OK);
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char buf[1 << 16];
    for (std::size_t done = 0; done < expanded;) {
        const std::size_t n = std::min(zeros.size(), expanded - done);
        done += n;
        // zlib declares its input pointer non-const but just reads from it, so one block of zeros
        // serves every round.
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        zs.avail_in = static_cast<uInt>(n);
        // Z_FINISH goes with the last block only, as it ends the stream and writes the trailer.
        const int flush = done == expanded ? Z_FINISH : Z_NO_FLUSH;
        // A full output buffer may mean that more is pending, so deflate is called until it leaves
        // room.
        do {
            zs.next_out = reinterpret_cast<Bytef*>(buf);
            zs.avail_out = sizeof buf;
            deflate(&zs, flush);
            out.append(buf, sizeof buf - zs.avail_out);
        } while (zs.avail_out == 0);
    }
    deflateEnd(&zs);
    return out;
}

// VmHWM is the peak resident size in kB; stoull skips the blanks before the number and stops at
// the unit. Returns 0 when the line is missing.
std::uint64_t peak_rss_bytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// A file of 250 KB that expands to 256 MiB counts as damaged, and reading it costs memory of the
// order of the bound, not of what the file would expand to (measured in a child of its own).
TEST_F(QueueFiles, AFileExpandingPastTheBoundIsDamagedAndReadInBoundedMemory) {
    const path bomb = q().dir / "1767225600000";
    spit(bomb, gzip_of_zeros(std::size_t{256} << 20));
    // Makes sure the file is small on disk, so that a refusal must come from what it expands to.
    ASSERT_LT(std::filesystem::file_size(bomb), 1u << 20);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // A peak never falls again, so memory used by earlier tests could hide what this read takes.
    // The child sends the growth and the error text back through the pipe.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(out[0]);
        const std::uint64_t before = peak_rss_bytes();
        auto r = read_queue_file(bomb);
        const std::string report = std::to_string(peak_rss_bytes() - before) + " " + (r ? "read" : r.error());
        (void)!write(out[1], report.data(), report.size());
        // _exit leaves without running exit handlers or destructors, so the child neither reports
        // test results nor removes the directory the parent still uses.
        _exit(0);
    }
    // The parent must close its own write end, or the read loop below would never see the end of
    // the data.
    close(out[1]);
    std::string report;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    // The report is the byte count, a space and the error text. The text has spaces of its own, so
    // the split is at the first one.
    const std::size_t space = report.find(' ');
    ASSERT_NE(space, std::string::npos) << report;
    EXPECT_EQ(report.substr(space + 1), "gzip data expands past 10485760 bytes");
    // The bound is 10 MiB; a sanitizer's shadow and quarantine come on top.
    EXPECT_LT(std::stoull(report.substr(0, space)), std::uint64_t{96} << 20) << report;
}

TEST_F(QueueFiles, NamesStayUniqueAndOnlyCompleteFilesAppear) {
    std::vector<std::string> made;
    for (int i = 0; i < 30; ++i) {
        auto f = write_events_to_queue_file(q(), events(1, static_cast<std::size_t>(i)));
        ASSERT_TRUE(f) << f.error();
        made.push_back(f->filename().string());
    }
    auto listed = names(q().dir);
    EXPECT_EQ(listed.size(), 30u);  // none replaced another
    // Files written in one millisecond take "_1", "_2", ... after the plain name.
    std::map<std::string, std::vector<std::string>> by_ms;
    // Groups the names by their millisecond part in the order they were made; a name without "_"
    // is its own key. Within a group the suffixes must then count up without a gap.
    for (auto& n : made) by_ms[n.substr(0, n.find('_'))].push_back(n);
    for (auto& [ms, list] : by_ms) {
        for (std::size_t i = 0; i < list.size(); ++i)
            EXPECT_EQ(list[i], i == 0 ? ms : ms + "_" + std::to_string(i));
    }
    // Finished files are moved out of staging, not copied, so nothing stays behind there.
    EXPECT_TRUE(names(q().dir.parent_path() / "incoming").empty());
}

TEST_F(QueueFiles, ATakenNameMovesToTheNextSuffix) {
    // Occupy the plain name and "_1" for the coming milliseconds, so the writer must go on.
    auto now_ms = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
    };
    // Writing the names takes a while on a loaded machine: go on until 2 s of them lie ahead.
    long long from = now_ms(), until = from;
    // Each round fills names up to 3 s ahead and `until` carries on where the last round ended. If
    // filling took so long that less than 2 s remain, another round follows, so the write below
    // falls on an occupied millisecond.
    while (until - now_ms() < 2000) {
        for (const long long to = now_ms() + 3000; until < to; ++until) {
            spit(q().dir / std::to_string(until), "x");
            spit(q().dir / (std::to_string(until) + "_1"), "x");
        }
    }
    // Had the clock been set back before `from`, the writer would meet names that were not
    // occupied.
    ASSERT_GE(now_ms(), from);
    auto f = write_events_to_queue_file(q(), events(1));
    ASSERT_TRUE(f) << f.error();
    // The time in milliseconds has 13 digits, so the rest of the name is the suffix.
    EXPECT_EQ(f->filename().string().substr(13), "_2");
    EXPECT_EQ(read_queue_file(*f)->size(), 1u);
}

TEST_F(QueueFiles, ListingOrderAndMissingDirectory) {
    // The directory does not exist yet; that counts as an empty queue, not as an error.
    EXPECT_TRUE(list_queue_files(q())->empty());
    for (auto n : {"1767225600001", "1767225600000_2", "1767225600000_10", "1767225600000", "1767225600000_1"})
        spit(q().dir / n, "x");
    // A directory is left out of the listing, while a link to a regular file is kept.
    std::filesystem::create_directories(q().dir / "subdir");
    std::filesystem::create_symlink(q().dir / "1767225600000", q().dir / "1767225600002");
    auto l = list_queue_files(q());
    ASSERT_TRUE(l);
    std::vector<std::string> got;
    for (auto& p : *l) got.push_back(p.filename().string());
    // Names are ordered as text, so "_10" comes before "_2". Within one millisecond the order is
    // therefore not always the order of writing.
    EXPECT_EQ(got, (std::vector<std::string>{"1767225600000", "1767225600000_1", "1767225600000_10",
                                             "1767225600000_2", "1767225600001", "1767225600002"}));
}

// A name that turns into a FIFO, a socket or a device node between the listing and the read is
// refused without being opened: a FIFO would block the uploader for ever, a device would be read.
TEST_F(QueueFiles, ReadingRefusesWhatIsNotARegularFile) {
    std::filesystem::create_directories(q().dir);
    const auto fifo = q().dir / "1767225600000", sock = q().dir / "1767225600001", dev = q().dir / "1767225600002";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Bound by a name relative to the directory, which may be longer than a socket address holds.
    const auto here = std::filesystem::current_path();
    std::filesystem::current_path(q().dir);
    std::strcpy(a.sun_path, sock.filename().c_str());
    const int bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The old directory is restored before the result is checked, since a failed assertion leaves
    // the test at once and later tests would run in the wrong place.
    std::filesystem::current_path(here);
    ASSERT_EQ(bound, 0);
    // A link to an existing device needs no root rights, unlike making a node, and opening it
    // would lead to an endless source of zeros.
    std::filesystem::create_symlink("/dev/zero", dev);
    for (const auto& f : {fifo, sock, dev}) {
        SCOPED_TRACE(f.filename().string());
        auto r = read_queue_file(f);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "not a regular file");
    }
    ::close(s);
    // The listing leaves these entries out as well; the check on reading covers a name that
    // changes after it was listed.
    EXPECT_TRUE(list_queue_files(q())->empty());
}

TEST_F(QueueFiles, SizeCapDeletesWholeOldestFiles) {
    const std::uint64_t cap = kMaxQueueBytes;
    // The three sizes add up to the limit exactly: cap/2 + (cap/2 - 10) + 10 = cap. A file of one
    // byte then tips it over.
    spit(q().dir / "100", std::string(cap / 2, 'a'));
    spit(q().dir / "200", std::string(cap / 2 - 10, 'b'));
    spit(q().dir / "300", std::string(10, 'c'));
    ASSERT_TRUE(enforce_queue_size_limit(q()));
    EXPECT_EQ(names(q().dir), (std::vector<std::string>{"100", "200", "300"}));  // exactly 10 MiB stays
    spit(q().dir / "400", "d");
    ASSERT_TRUE(enforce_queue_size_limit(q()));
    EXPECT_EQ(names(q().dir), (std::vector<std::string>{"200", "300", "400"}));  // one byte over: oldest goes whole
    // Several files go when the excess needs them.
    ASSERT_TRUE(enforce_queue_size_limit(q(), 11));
    // Files 300 and 400 hold 10 and 1 bytes, so with 200 gone the total is exactly the limit of 11
    // and deletion stops.
    EXPECT_EQ(names(q().dir), (std::vector<std::string>{"300", "400"}));
}

// The 50th and the 100th push each write a file, leaving 20 events in memory until flush() writes
// them as a third, smaller file.
TEST_F(QueueFiles, WriterFlushesAtFiftyAndKeepsTheRestForTheTick) {
    QueueWriter w(q());
    for (auto& e : events(120)) w.push(e);
    EXPECT_EQ(w.held(), 20u);
    w.flush();
    auto files = list_queue_files(q());
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 3u);
    std::vector<std::size_t> sizes;
    std::vector<CaptureEvent> all;
    for (auto& f : *files) {
        auto r = read_queue_file(f);
        ASSERT_TRUE(r);
        sizes.push_back(r->size());
        all.insert(all.end(), r->begin(), r->end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
    // Joining the files in listing order gives back the order of the pushes, with nothing lost or
    // doubled.
    EXPECT_EQ(all, events(120));
}

TEST_F(QueueFiles, FailedWritesKeepTheNewestFiftyPastTwoHundredFifty) {
    auto& log = LogLines::install();
    // The log is shared with other tests in this process, so the count is taken as a difference.
    const auto before = log.count("Telemetry: failed to write events to disk: ");
    // A regular file named `sdk` makes creating the queue directory fail, so every write fails
    // until it is removed.
    spit(dir_ / "sdk", "a file where the directory should be");
    QueueWriter w(q());
    for (auto& e : events(250)) w.push(e);
    EXPECT_EQ(w.held(), 250u);
    // Each push from the 50th on tries again with everything held: 250 - 50 + 1 = 201 failures.
    EXPECT_EQ(log.count("Telemetry: failed to write events to disk: ") - before, 201u);  // at 50, 51, ... 250
    // This is event e250, the 251st. It takes the writer past 250 held events, so it drops the
    // oldest and keeps 50.
    w.push(events(1, 250)[0]);
    EXPECT_EQ(w.held(), 50u);
    std::filesystem::remove(dir_ / "sdk");
    w.flush();
    EXPECT_EQ(w.held(), 0u);
    auto files = list_queue_files(q());
    ASSERT_EQ(files->size(), 1u);
    // The survivors are e201 to e250, written as a single file once the obstacle is gone.
    EXPECT_EQ(*read_queue_file((*files)[0]), events(50, 201));
}

TEST_F(QueueFiles, StaleStagingFilesAreSweptFreshOnesStay) {
    const auto staging = q().dir.parent_path() / "incoming";
    spit(staging / "old", "left by a crash");
    spit(staging / "new", "being written");
    // Age is judged by the modification time, so setting it two hours back stands in for a file
    // left by an earlier crash. The other file may belong to a writer still at work and must stay.
    std::filesystem::last_write_time(staging / "old", std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
    sweep_stale_staging(q());
    EXPECT_EQ(names(staging), (std::vector<std::string>{"new"}));
    sweep_stale_staging({dir_ / "nowhere" / "queue", std::nullopt});  // a missing directory is fine
}

// The directory is made as part of each write, not once at the start, so a queue deleted while the
// program runs does not stop later events.
TEST_F(QueueFiles, QueueDirectoryIsCreatedAgainAfterRemoval) {
    ASSERT_TRUE(write_events_to_queue_file(q(), events(1)));
    std::filesystem::remove_all(dir_ / "sdk");
    ASSERT_TRUE(write_events_to_queue_file(q(), events(1)));
    EXPECT_EQ(list_queue_files(q())->size(), 1u);
}

// Only the fallback has a private root to check, because the temporary directory is shared with
// other users, unlike the home directory.
TEST(QueueDirFor, HomeAndFallbackPaths) {
    auto h = queue_dir_for(std::filesystem::path("/home/u"), "studio");
    EXPECT_EQ(h.dir, "/home/u/.kova/telemetry/studio/queue");
    EXPECT_FALSE(h.private_root);
    auto t = queue_dir_for(std::nullopt, "sdk");
    EXPECT_EQ(t.dir, std::filesystem::temp_directory_path() / "kova-telemetry" / "sdk" / "queue");
    EXPECT_EQ(t.private_root, std::filesystem::temp_directory_path() / "kova-telemetry");
}

TEST_F(QueueFiles, SharedFallbackRootIsPrivateAndRefusedWhenForeign) {
    QueueDir fq{dir_ / "kova-telemetry" / "sdk" / "queue", dir_ / "kova-telemetry"};
    ::umask(022);
    ASSERT_TRUE(write_events_to_queue_file(fq, events(1)));
    struct stat st {};
    ASSERT_EQ(::lstat((dir_ / "kova-telemetry").c_str(), &st), 0);
    // Under the umask set above a plain mkdir would give 0755, so 0700 shows that the mode was
    // chosen on purpose.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(list_queue_files(fq)->size(), 1u);

    // A root planted as a link, or owned by someone else, is neither written nor read.
    QueueDir linked{dir_ / "planted" / "sdk" / "queue", dir_ / "planted"};
    // The link leads to the root that was accepted a moment ago, so the refusal can only come from
    // its being a link.
    std::filesystem::create_symlink(dir_ / "kova-telemetry", dir_ / "planted");
    EXPECT_FALSE(write_events_to_queue_file(linked, events(1)));
    EXPECT_TRUE(list_queue_files(linked)->empty());
    // Giving a directory to another user takes root rights, so this part is skipped for ordinary
    // users.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((dir_ / "kova-telemetry").c_str(), 65534, 65534), 0);
        auto r = write_events_to_queue_file(fq, events(1));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("owned by another user"), std::string::npos);
        // Writing to a foreign root is an error, but listing it just gives an empty queue,
        // although the file written earlier is still in there.
        EXPECT_TRUE(list_queue_files(fq)->empty());
    }
}

}  // namespace
}  // namespace kova::sdk::telemetry
