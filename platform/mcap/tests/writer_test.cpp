// Error paths of the writer across the C ABI: each must come back as an error, never as an abort.
// The files themselves are checked by the independent Python reader (tests/recording).
#include "kova/mcap/writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kova::mcap::Compression;
using kova::mcap::Output;
using kova::mcap::Writer;
using kova::mcap::WriterOptions;

std::span<const std::byte> bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

fs::path temp_file(const char* name) {
    return fs::temp_directory_path() / (std::string("kova_mcap_") + std::to_string(::getpid()) + "_" + name);
}

TEST(McapWriter, UncreatablePathIsAnIoError) {
    auto w = Writer::create("/nonexistent-dir/x.mcap", {});
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().is_io);
    EXPECT_EQ(w.error().io, std::errc::no_such_file_or_directory);
}

TEST(McapWriter, MisuseIsReportedNotFatal) {
    const fs::path p = temp_file("misuse.mcap");
    auto w = Writer::create(p, {});
    ASSERT_TRUE(w);
    auto s = w->add_schema("/a", "jsonschema", "{}");
    ASSERT_TRUE(s);
    // Identical schema and channel come back with their first ids.
    EXPECT_EQ(*w->add_schema("/a", "jsonschema", "{}"), *s);
    auto c = w->add_channel(*s, "/a", "json");
    ASSERT_TRUE(c);
    EXPECT_EQ(*w->add_channel(*s, "/a", "json"), *c);
    EXPECT_FALSE(w->add_channel(999, "/b", "json"));  // unknown schema
    EXPECT_FALSE(w->write_message(777, 0, 1, 1, bytes("{}")));  // unknown channel
    ASSERT_TRUE(w->write_message(*c, 0, 1, 1, bytes("{}")));
    ASSERT_TRUE(w->finish());
    // Everything after finish fails cleanly.
    EXPECT_FALSE(w->write_message(*c, 1, 2, 2, bytes("{}")));
    EXPECT_FALSE(w->add_schema("/c", "jsonschema", "{}"));
    EXPECT_FALSE(w->write_metadata("m", {}));
    auto again = w->finish();
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("finished"), std::string::npos);
    fs::remove(p);
}

// A full disk: every compression, chunked and not. The failure must surface as an error from a
// write or from finish, and dropping the writer afterwards must not abort.
TEST(McapWriter, FullDiskFailsWithAnError) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    for (Compression comp : {Compression::Lz4, Compression::Zstd, Compression::None}) {
        for (bool chunks : {true, false}) {
            WriterOptions o;
            o.compression = comp;
            o.use_chunks = chunks;
            o.chunk_size = 1024;
            o.compression_threads = comp == Compression::Zstd ? 2 : 0;
            auto w = Writer::create("/dev/full", o);
            if (!w) {
                EXPECT_FALSE(w.error().is_io);  // the Header could not be written
                continue;
            }
            bool failed = false;
            auto s = w->add_schema("/a", "jsonschema", "{}");
            auto c = s ? w->add_channel(*s, "/a", "json") : std::unexpected(s.error());
            failed = !c;
            const std::string payload(4000, 'x');
            for (int i = 0; i < 200 && !failed; ++i) failed = !w->write_message(*c, i, i, i, bytes(payload));
            if (!failed) failed = !w->finish();
            EXPECT_TRUE(failed) << "compression " << int(comp) << " chunks " << chunks;
        }
    }
    // An unfinished writer on a full disk is dropped: finishing inside close must not abort.
    auto w = Writer::create("/dev/full", {});
    if (w) {
        auto s = w->add_schema("/a", "jsonschema", "{}");
        if (s) (void)w->add_channel(*s, "/a", "json");
    }
}

// A disk that holds `room` more bytes than the file has ever used, byte by byte: a write that
// crosses the limit is cut short and the next one fails with ENOSPC. Cutting the file gives room
// back. The bytes outlive the writer, so the file can be read after it is dropped.
struct Disk {
    std::vector<std::byte> bytes;
    std::int64_t room = 0;
};

class TightOutput : public Output {
public:
    explicit TightOutput(std::shared_ptr<Disk> d) : d_(std::move(d)) {}
    std::expected<std::size_t, int> write(std::span<const std::byte> data) noexcept override {
        std::size_t n = data.size();
        const std::size_t size = d_->bytes.size();
        const std::size_t growth = pos_ + n > size ? pos_ + n - size : 0;
        if (growth > 0) {
            if (d_->room <= 0) return std::unexpected(ENOSPC);
            if (static_cast<std::int64_t>(growth) > d_->room) n -= growth - static_cast<std::size_t>(d_->room);
        }
        if (pos_ + n > size) {
            d_->room -= static_cast<std::int64_t>(pos_ + n - size);
            d_->bytes.resize(pos_ + n);
        }
        std::memcpy(d_->bytes.data() + pos_, data.data(), n);
        pos_ += n;
        return n;
    }
    std::expected<std::uint64_t, int> seek(std::int64_t offset, int whence) noexcept override {
        const std::int64_t base = whence == SEEK_SET ? 0
                                  : whence == SEEK_CUR ? static_cast<std::int64_t>(pos_)
                                                       : static_cast<std::int64_t>(d_->bytes.size());
        if (base + offset < 0) return std::unexpected(EINVAL);
        pos_ = static_cast<std::size_t>(base + offset);
        return pos_;
    }
    std::expected<void, int> truncate(std::uint64_t size) noexcept override {
        if (size < d_->bytes.size()) d_->room += static_cast<std::int64_t>(d_->bytes.size() - size);
        else d_->room -= static_cast<std::int64_t>(size - d_->bytes.size());
        d_->bytes.resize(size);
        return {};
    }

private:
    std::shared_ptr<Disk> d_;
    std::size_t pos_ = 0;
};

// Walks a file as a stream reader does: magic, whole records up to DataEnd, then Footer and the
// closing magic, nothing after. Counts the messages, inside uncompressed chunks too. Empty on
// success, else what is wrong.
std::string walk(const std::vector<std::byte>& f, std::uint64_t& messages) {
    static constexpr unsigned char kMagic[] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};
    auto u64 = [&](std::size_t at) {
        std::uint64_t v = 0;
        std::memcpy(&v, f.data() + at, 8);
        return v;
    };
    auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, f.data() + at, 4);
        return v;
    };
    if (f.size() < 8 || std::memcmp(f.data(), kMagic, 8) != 0) return "no leading magic";
    messages = 0;
    std::size_t at = 8;
    for (;;) {
        if (at + 9 > f.size()) return "ends inside a record header at " + std::to_string(at);
        const auto op = static_cast<unsigned>(f[at]);
        const std::uint64_t len = u64(at + 1);
        if (len > f.size() - at - 9) return "record at " + std::to_string(at) + " runs past the end";
        const std::size_t body = at + 9;
        if (op == 0x05) ++messages;
        if (op == 0x06) {  // chunk: times, size, crc, compression, then its records
            const std::size_t comp_len = u32(body + 28);
            const std::size_t recs = body + 32 + comp_len + 8;
            if (comp_len == 0)
                for (std::size_t r = recs; r < body + len; r += 9 + u64(r + 1))
                    if (static_cast<unsigned>(f[r]) == 0x05) ++messages;
        }
        at = body + len;
        if (op == 0x02) break;  // footer
    }
    if (f.size() - at != 8 || std::memcmp(f.data() + at, kMagic, 8) != 0) return "no closing magic after the footer";
    return {};
}

// The disk fills at every byte offset from the magic on across the first chunks: whatever the
// offset, the file is empty (not even the Header fitted) or ends with a footer and holds exactly
// the messages the writer reported as out, never one fewer or a partial one, also when nothing
// whole was out but the Header.
TEST(McapWriter, AFileCutShortByAFullDiskEndsWithAFooterAndHoldsWhatWasReported) {
    struct Case {
        Compression compression;
        bool finish;  // finish after the failure, or just drop the writer
    } cases[] = {{Compression::None, true}, {Compression::None, false}, {Compression::Lz4, true}};
    const std::string payload(90, 'p');
    for (const Case& c : cases) {
        int empty = 0, header_only = 0;
        for (std::int64_t room = 0; room < 3200; ++room) {
            SCOPED_TRACE("compression " + std::to_string(int(c.compression)) + " finish " + std::to_string(c.finish) +
                         " room " + std::to_string(room));
            auto disk = std::make_shared<Disk>();
            disk->room = room;
            WriterOptions o;
            o.compression = c.compression;
            o.chunk_size = 512;
            o.buffer_size = 64;
            std::uint64_t reported = 0;
            {
                auto w = Writer::create(std::make_unique<TightOutput>(disk), o);
                if (!w) {
                    EXPECT_NE(w.error().output_error, 0);
                    ASSERT_EQ(disk->bytes.size(), 0u);
                    ++empty;
                    continue;
                }
                bool failed = false;
                auto s = w->add_schema("/a", "jsonschema", "{}");
                auto ch = s ? w->add_channel(*s, "/a", "json") : std::unexpected(s.error());
                failed = !ch;
                for (std::uint32_t i = 0; i < 100 && !failed; ++i)
                    failed = !w->write_message(*ch, i, i, i, bytes(payload));
                ASSERT_TRUE(failed) << "the disk never filled";
                if (c.finish) EXPECT_FALSE(w->finish());
                reported = w->messages_in_output();
            }
            std::uint64_t found = 0;
            const std::string why = walk(disk->bytes, found);
            ASSERT_EQ(why, "");
            if (c.compression == Compression::None) ASSERT_EQ(found, reported);
            if (reported == 0) ++header_only;
        }
        // Both ends were met: too little room for the Header, and a first chunk that did not fit.
        EXPECT_GT(empty, 0);
        EXPECT_GT(header_only, 0);
    }
}

// The size after finish comes from the open file, whatever its path names by then; the output
// closes its descriptor through the close function it was given, once.
std::vector<int> g_closed;

TEST(McapWriter, FinishedSizeIsTheOpenFilesAndTheOutputClosesItsWay) {
    const fs::path p = temp_file("size.mcap"), moved = temp_file("size.moved");
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    {
        auto out = std::make_unique<kova::mcap::FileOutput>(fd, [](int f) noexcept {
            g_closed.push_back(f);
            ::close(f);
        });
        auto w = Writer::create(std::move(out), {});
        ASSERT_TRUE(w);
        auto s = w->add_schema("/a", "jsonschema", "{}");
        auto ch = w->add_channel(*s, "/a", "json");
        for (std::uint32_t i = 0; i < 100; ++i) ASSERT_TRUE(w->write_message(*ch, i, i, i, bytes(std::string(50, 'x'))));
        fs::rename(p, moved);
        std::fclose(std::fopen(p.c_str(), "wb"));  // another, empty file under the old name
        ASSERT_TRUE(w->finish());
        auto size = w->output_size();
        ASSERT_TRUE(size);
        EXPECT_EQ(*size, fs::file_size(moved));
        EXPECT_EQ(fs::file_size(p), 0u);
        EXPECT_TRUE(g_closed.empty());
    }
    EXPECT_EQ(g_closed, std::vector<int>{fd});
    fs::remove(p);
    fs::remove(moved);
}

TEST(McapWriter, ExistingFileIsTruncated) {
    const fs::path p = temp_file("trunc.mcap");
    {
        std::FILE* f = std::fopen(p.c_str(), "wb");
        std::string junk(100000, 'j');
        std::fwrite(junk.data(), 1, junk.size(), f);
        std::fclose(f);
    }
    auto w = Writer::create(p, {});
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->finish());
    EXPECT_LT(fs::file_size(p), 1000u);
    fs::remove(p);
}

}  // namespace
