#include "kova/mcap/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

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

// What ends a file cut back after a failed output: an empty summary section (DataEnd without a
// CRC, a Footer without a summary) and the magic.
constexpr unsigned char kTail[] = {
    0x0F, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                   // DataEnd
    0x02, 20, 0, 0, 0, 0, 0, 0, 0,                               // Footer
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n',                    // magic
};

}  // namespace

// The output as the crate sees it, with what the wrapper learns from the calls: a chunk's header
// is rewritten in place once its data is out (a seek back, writes, a seek to the end), which is
// when the chunk is whole in the file.
struct OutputState {
    std::unique_ptr<Output> out;
    std::uint64_t pos = 0;
    std::uint64_t end = 0;
    int error = 0;
    std::optional<std::uint64_t> patching;  // data end of the chunk whose header is being rewritten
    std::optional<std::uint64_t> closed;    // data end of a chunk completed since the last look
    std::uint64_t whole_end = 0;            // end of the last whole record known to be out
    std::uint64_t in_output = 0;            // messages before whole_end
    std::uint64_t held = 0;                 // bytes the file takes, reserve included
    bool cut = false;
    bool finishing = false;  // finish was called: the crate takes nothing more
    bool unfinished = false; // the crate could not end the file (a compressor failed mid-chunk, say)

    // A record boundary counts as whole only once the file already holds room for the tail after
    // it: cut back to it, the file can then be ended without taking a byte more from a full disk.
    // The reserve is zeros past the end, overwritten by what comes next.
    bool reserve_tail(std::uint64_t at) noexcept {
        const std::uint64_t need = at + sizeof(kTail);
        held = std::max(held, end);
        if (held >= need) return true;
        static constexpr std::byte kZeros[sizeof(kTail)] = {};
        auto r = out->seek(static_cast<std::int64_t>(held), SEEK_SET);
        std::uint64_t at_now = held;
        while (r && at_now < need) {
            auto w = out->write(std::span(kZeros, need - at_now));
            if (!w) {
                error = w.error() ? w.error() : EIO;
                break;
            }
            at_now += *w;
        }
        if (!r) error = r.error() ? r.error() : EIO;
        held = at_now;
        if (error) return false;
        auto back = out->seek(static_cast<std::int64_t>(pos), SEEK_SET);
        if (!back) error = back.error() ? back.error() : EIO;
        return !error;
    }

    static std::int64_t write(void* ctx, const std::uint8_t* buf, std::size_t len, std::int32_t* err_no) noexcept {
        auto& s = *static_cast<OutputState*>(ctx);
        if (s.error) {
            *err_no = s.error;
            return -1;
        }
        auto r = s.out->write(std::as_bytes(std::span(buf, len)));
        if (!r) {
            s.error = r.error() ? r.error() : EIO;
            *err_no = s.error;
            return -1;
        }
        s.pos += *r;
        s.end = std::max(s.end, s.pos);
        return static_cast<std::int64_t>(*r);
    }

    static std::int64_t seek(void* ctx, std::int64_t off, std::int32_t whence, std::int32_t* err_no) noexcept {
        auto& s = *static_cast<OutputState*>(ctx);
        if (s.error) {
            *err_no = s.error;
            return -1;
        }
        auto r = s.out->seek(off, whence);
        if (!r) {
            s.error = r.error() ? r.error() : EIO;
            *err_no = s.error;
            return -1;
        }
        s.pos = *r;
        if (s.pos < s.end) {
            if (!s.patching) s.patching = s.end;
        } else if (s.patching) {
            const std::uint64_t chunk_end = *s.patching;
            s.patching.reset();
            if (!s.reserve_tail(chunk_end)) {
                *err_no = s.error;
                return -1;
            }
            s.closed = chunk_end;
        }
        return static_cast<std::int64_t>(*r);
    }
};

namespace {

std::expected<void, int> write_all(Output& out, std::span<const std::byte> data) noexcept {
    while (!data.empty()) {
        auto r = out.write(data);
        if (!r) return std::unexpected(r.error());
        data = data.subspan(*r);
    }
    return {};
}

}  // namespace

std::expected<std::unique_ptr<FileOutput>, std::error_code> FileOutput::open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return std::make_unique<FileOutput>(fd);
}

FileOutput::~FileOutput() {
    if (fd_ < 0) return;
    if (close_) close_(fd_);
    else ::close(fd_);
}

std::expected<std::size_t, int> FileOutput::write(std::span<const std::byte> data) noexcept {
    for (;;) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && errno == EINTR) continue;
        return std::unexpected(n < 0 ? errno : EIO);
    }
}

std::expected<std::uint64_t, int> FileOutput::seek(std::int64_t offset, int whence) noexcept {
    off_t r = ::lseek(fd_, offset, whence);
    if (r < 0) return std::unexpected(errno);
    return static_cast<std::uint64_t>(r);
}

std::expected<void, int> FileOutput::truncate(std::uint64_t size) noexcept {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return std::unexpected(errno);
    return {};
}

std::expected<Writer, CreateError> Writer::create(const std::filesystem::path& path, const WriterOptions& opts) {
    auto out = FileOutput::open(path);
    if (!out) return std::unexpected(CreateError{true, out.error(), {}});
    return create(std::move(*out), opts);
}

std::expected<Writer, CreateError> Writer::create(std::unique_ptr<Output> out, const WriterOptions& opts) {
    auto state = std::make_unique<OutputState>();
    state->out = std::move(out);
    km_sink sink{state.get(), &OutputState::write, &OutputState::seek};
    km_options o{};
    o.compression = static_cast<std::uint32_t>(opts.compression);
    o.chunk_size = opts.chunk_size;
    o.use_chunks = opts.use_chunks ? 1 : 0;
    o.compression_threads = opts.compression_threads;
    o.buffer_size = opts.buffer_size;
    o.profile = opts.profile.c_str();
    char* err = nullptr;
    km_writer* w = km_writer_create(&sink, &o, &err);
    if (!w) {
        // Nothing whole is out: the file is left empty rather than holding part of a Header.
        (void)state->out->truncate(0);
        return std::unexpected(CreateError{false, {}, take_error(err), state->error});
    }
    Writer writer(w, std::move(state));
    // The magic and Header go out at once and are the first whole record: a file cut back later
    // always keeps at least them and reads as an empty recording.
    if (auto f = writer.flush(); !f) {
        const int output_error = writer.output_error();
        return std::unexpected(CreateError{false, {}, f.error(), output_error});
    }
    return writer;
}

Writer::Writer(km_writer* w, std::unique_ptr<OutputState> out) : w_(w), out_(std::move(out)) {}

Writer::Writer(Writer&& o) noexcept
    : w_(std::exchange(o.w_, nullptr)), out_(std::move(o.out_)), accepted_(o.accepted_) {}

Writer& Writer::operator=(Writer&& o) noexcept {
    if (this != &o) {
        end();
        w_ = std::exchange(o.w_, nullptr);
        out_ = std::move(o.out_);
        accepted_ = o.accepted_;
    }
    return *this;
}

Writer::~Writer() { end(); }

void Writer::end() noexcept {
    // Through finish, so that a file the crate cannot end is cut back like a failed output's.
    if (w_ && out_ && !out_->finishing) {
        try {
            (void)finish();
        } catch (...) {  // no memory for the error text: the cut back below still runs
            out_->unfinished = true;
        }
    }
    if (w_) km_writer_close(std::exchange(w_, nullptr));
    if (out_) cut_back();
}

std::expected<void, std::string> Writer::after_call(int r, char*& err) {
    if (out_->closed) {
        out_->whole_end = *out_->closed;
        out_->in_output = accepted_;
        out_->closed.reset();
    }
    if (r != 0) return std::unexpected(take_error(err));
    return {};
}

std::uint64_t Writer::messages_in_output() const noexcept { return out_ ? out_->in_output : 0; }

int Writer::output_error() const noexcept { return out_ ? out_->error : 0; }

std::expected<std::uint64_t, int> Writer::output_size() noexcept {
    if (!out_) return std::unexpected(EBADF);
    // Past the latch of a failed output: the file's end after a cut back is its size too.
    return out_->out->seek(0, SEEK_END);
}

void Writer::cut_back() noexcept {
    OutputState& s = *out_;
    if ((!s.error && !s.unfinished) || s.cut) return;
    s.cut = true;
    Output& out = *s.out;
    // Not even the Header is whole: an empty file, which the caller may remove.
    if (s.whole_end == 0) {
        (void)out.truncate(0);
        return;
    }
    // The tail goes over bytes the file already holds, then the rest is cut: no new space needed.
    if (out.seek(static_cast<std::int64_t>(s.whole_end), SEEK_SET) &&
        write_all(out, std::as_bytes(std::span(kTail))) && out.truncate(s.whole_end + sizeof(kTail)))
        return;
    (void)out.truncate(s.whole_end);  // not a regular file, or gone: end at the last whole record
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
    return after_call(km_writer_write_metadata(w_, n.c_str(), m.keys.data(), m.values.data(), entries.size(), &err),
                      err);
}

std::expected<void, std::string> Writer::write_message(std::uint16_t channel_id, std::uint32_t sequence,
                                                       std::uint64_t log_time, std::uint64_t publish_time,
                                                       std::span<const std::byte> data) {
    if (!w_) return std::unexpected("writer moved from");
    char* err = nullptr;
    // A chunk is ended before the message that overflows it is written: `accepted_` still
    // excludes this message when after_call takes note of it.
    auto r = after_call(km_writer_write_message(w_, channel_id, sequence, log_time, publish_time,
                                                reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), &err),
                        err);
    if (r) ++accepted_;
    return r;
}

std::expected<void, std::string> Writer::flush() {
    if (!w_) return std::unexpected("writer moved from");
    char* err = nullptr;
    if (auto r = after_call(km_writer_flush(w_, &err), err); !r) return r;
    // No chunk is open and nothing is buffered: everything so far is whole in the output.
    if (!out_->reserve_tail(out_->end)) return std::unexpected(std::string("flush: ") + std::strerror(out_->error));
    out_->whole_end = out_->end;
    out_->in_output = accepted_;
    return {};
}

std::expected<void, std::string> Writer::finish() {
    if (!w_) return std::unexpected("writer moved from");
    out_->finishing = true;
    char* err = nullptr;
    auto r = after_call(km_writer_finish(w_, &err), err);
    if (!r) {
        out_->unfinished = true;
        cut_back();
        return r;
    }
    out_->in_output = accepted_;
    // A tail reserve longer than the real summary would leave zeros after the magic.
    if (out_->held > out_->end) (void)out_->out->truncate(out_->end);
    return r;
}

}  // namespace kova::mcap
