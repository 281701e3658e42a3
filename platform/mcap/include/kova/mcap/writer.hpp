// MCAP file writer: RAII over the bridge crate's writer. The crate writes every record, index and
// CRC; this class only opens the file and carries arguments and errors across.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

struct km_writer;

namespace kova::mcap {

enum class Compression : std::uint8_t { Lz4, Zstd, None };

struct WriterOptions {
    Compression compression = Compression::Lz4;
    std::uint64_t chunk_size = 4 * 1024 * 1024;
    bool use_chunks = true;
    std::uint32_t compression_threads = 0;
    std::size_t buffer_size = 8192;
    std::string profile;
};

// Why create failed: the file could not be opened (io set), or the writer could not write its
// first records (text).
struct CreateError {
    bool is_io = false;
    std::error_code io;
    std::string text;
};

using Entries = std::vector<std::pair<std::string, std::string>>;

class Writer {
public:
    // Creates (or truncates) the file with mode 0666 less the umask.
    static std::expected<Writer, CreateError> create(const std::filesystem::path& path, const WriterOptions& opts);

    Writer(Writer&& o) noexcept : w_(std::exchange(o.w_, nullptr)) {}
    Writer& operator=(Writer&& o) noexcept;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // An unfinished writer is finished here, errors ignored.
    ~Writer();

    // An identical schema or channel added again returns the existing id.
    std::expected<std::uint16_t, std::string> add_schema(std::string_view name, std::string_view encoding,
                                                         std::string_view data);
    std::expected<std::uint16_t, std::string> add_channel(std::uint16_t schema_id, std::string_view topic,
                                                          std::string_view message_encoding,
                                                          const Entries& metadata = {});
    std::expected<void, std::string> write_metadata(std::string_view name, const Entries& entries);
    std::expected<void, std::string> write_message(std::uint16_t channel_id, std::uint32_t sequence,
                                                   std::uint64_t log_time, std::uint64_t publish_time,
                                                   std::span<const std::byte> data);
    // Summary, footer and flush. Afterwards every call fails, whatever the result.
    std::expected<void, std::string> finish();

private:
    explicit Writer(km_writer* w) : w_(w) {}
    km_writer* w_;
};

}  // namespace kova::mcap
