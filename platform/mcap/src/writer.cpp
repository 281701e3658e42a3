#include "kova/mcap/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kova/mcap/ffi.h"

namespace kova::mcap {

namespace {

std::string take_error(char* e) {
    std::string s = e ? e : "unknown error";
    if (e) kz_string_free(e);
    return s;
}

// Keeps NUL-terminated copies alive for one call.
struct CTexts {
    explicit CTexts(const Entries& entries) {
        keys.reserve(entries.size());
        values.reserve(entries.size());
        for (const auto& [k, v] : entries) {
            keys.push_back(k.c_str());
            values.push_back(v.c_str());
        }
    }
    std::vector<const char*> keys, values;
};

}  // namespace

std::expected<Writer, CreateError> Writer::create(const std::filesystem::path& path, const WriterOptions& opts) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(CreateError{true, std::error_code(errno, std::generic_category()), {}});
    km_options o{};
    o.compression = static_cast<std::uint32_t>(opts.compression);
    o.chunk_size = opts.chunk_size;
    o.use_chunks = opts.use_chunks ? 1 : 0;
    o.compression_threads = opts.compression_threads;
    o.buffer_size = opts.buffer_size;
    o.profile = opts.profile.c_str();
    char* err = nullptr;
    km_writer* w = km_writer_create(fd, &o, &err);
    if (!w) return std::unexpected(CreateError{false, {}, take_error(err)});
    return Writer(w);
}

Writer& Writer::operator=(Writer&& o) noexcept {
    if (this != &o) {
        if (w_) km_writer_close(w_);
        w_ = std::exchange(o.w_, nullptr);
    }
    return *this;
}

Writer::~Writer() {
    if (w_) km_writer_close(w_);
}

std::expected<std::uint16_t, std::string> Writer::add_schema(std::string_view name, std::string_view encoding,
                                                             std::string_view data) {
    if (!w_) return std::unexpected("writer moved from");
    std::string n(name), e(encoding);
    std::uint16_t id = 0;
    char* err = nullptr;
    if (km_writer_add_schema(w_, n.c_str(), e.c_str(), reinterpret_cast<const std::uint8_t*>(data.data()),
                             data.size(), &id, &err) != 0)
        return std::unexpected(take_error(err));
    return id;
}

std::expected<std::uint16_t, std::string> Writer::add_channel(std::uint16_t schema_id, std::string_view topic,
                                                              std::string_view message_encoding,
                                                              const Entries& metadata) {
    if (!w_) return std::unexpected("writer moved from");
    std::string t(topic), e(message_encoding);
    CTexts m(metadata);
    std::uint16_t id = 0;
    char* err = nullptr;
    if (km_writer_add_channel(w_, schema_id, t.c_str(), e.c_str(), m.keys.data(), m.values.data(), metadata.size(),
                              &id, &err) != 0)
        return std::unexpected(take_error(err));
    return id;
}

std::expected<void, std::string> Writer::write_metadata(std::string_view name, const Entries& entries) {
    if (!w_) return std::unexpected("writer moved from");
    std::string n(name);
    CTexts m(entries);
    char* err = nullptr;
    if (km_writer_write_metadata(w_, n.c_str(), m.keys.data(), m.values.data(), entries.size(), &err) != 0)
        return std::unexpected(take_error(err));
    return {};
}

std::expected<void, std::string> Writer::write_message(std::uint16_t channel_id, std::uint32_t sequence,
                                                       std::uint64_t log_time, std::uint64_t publish_time,
                                                       std::span<const std::byte> data) {
    if (!w_) return std::unexpected("writer moved from");
    char* err = nullptr;
    if (km_writer_write_message(w_, channel_id, sequence, log_time, publish_time,
                                reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), &err) != 0)
        return std::unexpected(take_error(err));
    return {};
}

std::expected<void, std::string> Writer::finish() {
    if (!w_) return std::unexpected("writer moved from");
    char* err = nullptr;
    if (km_writer_finish(w_, &err) != 0) return std::unexpected(take_error(err));
    return {};
}

}  // namespace kova::mcap
