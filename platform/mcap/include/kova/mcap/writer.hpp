// MCAP file writer: RAII over the bridge crate's writer. The crate writes every record, index and
// CRC; this class only opens the file and carries arguments and errors across.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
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
    int output_error = 0;  // errno of the failed output call behind `text`, 0 if none
};

using Entries = std::vector<std::pair<std::string, std::string>>;

// Where a writer's bytes go. Called from the writer's thread only; never throws.
class Output {
public:
    virtual ~Output() = default;
    // Writes some of `data` at the current position: the count written (> 0), or an errno.
    virtual std::expected<std::size_t, int> write(std::span<const std::byte> data) noexcept = 0;
    // Moves the position, `whence` as for lseek: the new position, or an errno.
    virtual std::expected<std::uint64_t, int> seek(std::int64_t offset, int whence) noexcept = 0;
    // Cuts the file to `size` bytes.
    virtual std::expected<void, int> truncate(std::uint64_t size) noexcept = 0;
};

// A file of the file system.
class FileOutput : public Output {
public:
    // Creates (or truncates) the file with mode 0666 less the umask.
    static std::expected<std::unique_ptr<FileOutput>, std::error_code> open(const std::filesystem::path& path);
    // Closes the descriptor when the output goes: ::close unless `close` is given.
    using Close = void (*)(int fd) noexcept;
    explicit FileOutput(int fd, Close close = nullptr) : fd_(fd), close_(close) {}
    FileOutput(const FileOutput&) = delete;
    FileOutput& operator=(const FileOutput&) = delete;
    ~FileOutput() override;
    std::expected<std::size_t, int> write(std::span<const std::byte> data) noexcept override;
    std::expected<std::uint64_t, int> seek(std::int64_t offset, int whence) noexcept override;
    std::expected<void, int> truncate(std::uint64_t size) noexcept override;

private:
    int fd_;
    Close close_;
};

// What the writer knows of its output; kept apart so that its address outlives moves.
struct OutputState;

class Writer {
public:
    // Creates (or truncates) the file with mode 0666 less the umask.
    static std::expected<Writer, CreateError> create(const std::filesystem::path& path, const WriterOptions& opts);
    // Writes the magic and the Header to `out` at once. When they cannot be written whole, the
    // output is cut to 0 bytes.
    static std::expected<Writer, CreateError> create(std::unique_ptr<Output> out, const WriterOptions& opts);

    Writer(Writer&& o) noexcept;
    Writer& operator=(Writer&& o) noexcept;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    // An unfinished writer is finished here, errors ignored (a failed finish cuts back as finish does).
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
    // Ends the open chunk, if any, and passes every buffered byte to the output.
    std::expected<void, std::string> flush();
    // Summary, footer and flush. Afterwards every call fails, whatever the result. When the output
    // failed, or the writer could not end the file for any other cause (a chunk it cannot end:
    // its compressor failed), the file is cut back to its last whole record and ended with an empty summary
    // section, so that it holds no partial record: the room for that ending is taken before a
    // record counts as whole, so a full disk cannot leave the file without it. The Header is whole
    // once create returns, so the cut keeps at least it.
    std::expected<void, std::string> finish();

    // Messages whose chunk reached the output whole (all of them after a successful finish):
    // what a reader finds in the file. Chunked output only.
    std::uint64_t messages_in_output() const noexcept;
    // After finish(): the size of the output, read from the open output (the file written, whatever
    // its path names by now): a byte count, or an errno. It moves the output's position.
    std::expected<std::uint64_t, int> output_size() noexcept;
    // The errno of the first failed output call, 0 while none failed. Nothing is written after it,
    // even when the output would take bytes again, so no record is ever spliced.
    int output_error() const noexcept;

private:
    Writer(km_writer* w, std::unique_ptr<OutputState> out);
    // After a call into the crate: takes note of a chunk it completed (holding the `accepted_`
    // messages before the call) and hands back its result. `err` is read after the call has set it.
    std::expected<void, std::string> after_call(int r, char*& err);
    void cut_back() noexcept;
    // Finishes an unfinished writer (errors ignored) and frees it.
    void end() noexcept;
    km_writer* w_;
    std::unique_ptr<OutputState> out_;
    std::uint64_t accepted_ = 0;
};

}  // namespace kova::mcap
