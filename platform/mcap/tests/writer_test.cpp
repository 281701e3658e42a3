// Error paths of the writer across the C ABI: each must come back as an error, never as an abort.
// The files themselves are checked by the independent Python reader (tests/recording).
#include "kova/mcap/writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using kova::mcap::Compression;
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
