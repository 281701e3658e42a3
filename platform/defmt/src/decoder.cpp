/*
 * Turns the bytes of an ELF file into a format table and then turns encoded frames into levelled
 * text, through a C interface to an external decoder. Parsing builds two views of the same file,
 * the decoder's own handle and the format strings used for bounds, and a Table needs both.
 * Decoding first unframes the data and walks it to bound the rendered size, then hands the
 * original framed bytes to the decoder with the resulting parameter limit. Status codes from the C
 * side become typed errors, and buffers it returns are copied and released here.
 */
#include "kova/defmt/decoder.hpp"

#include <cstddef>

#include "frame_bounds.hpp"

extern "C" {
int32_t kd_table_parse(const std::uint8_t* elf, std::size_t len, kd_table** out, char** err);
void kd_table_free(kd_table* t);
int32_t kd_decode(const kd_table* t, const std::uint8_t* data, std::size_t len, std::size_t max_params,
                  std::size_t max_len, int32_t* level, std::uint8_t** msg, std::size_t* msg_len, char** err);
// Releases both the message from kd_decode and the buffer from kd_rzcobs_decode; the length goes
// back with the pointer.
void kd_message_free(std::uint8_t* msg, std::size_t len);
int32_t kd_rzcobs_decode(const std::uint8_t* data, std::size_t len, std::uint8_t** out, std::size_t* out_len,
                         char** err);
void kz_string_free(char* s);
}

namespace kova::defmt {
namespace {
constexpr int32_t kOk = 0, kParseFailed = 1, kNoTable = 2, kRzcobs = 3, kMalformed = 4, kEof = 5;

// Copies the error text before freeing it, so callers never hold the C string; null gives an empty
// string.
std::string take(char* e) {
    std::string s = e ? e : "";
    if (e) kz_string_free(e);
    return s;
}
}  // namespace

void Table::Free::operator()(kd_table* t) const noexcept { kd_table_free(t); }

std::expected<Table, TableError> Table::parse(std::span<const std::uint8_t> elf) {
    // Ours first: it measures what the crate's reader would spend and refuses a file past it.
    auto formats = detail::read_formats(elf);
    if (!formats && formats.error().costly) return std::unexpected(TableError{ParseError::Failed, formats.error().text});
    kd_table* t = nullptr;
    char* err = nullptr;
    const int32_t r = kd_table_parse(elf.data(), elf.size(), &t, &err);
    std::string text = take(err);
    if (r == kOk && t) {
        // A format error that is not about cost waits until here, so the table reader's own
        // verdict, such as no table, is reported first.
        if (!formats) {
            // No Table owns the handle yet, so it is released by hand.
            kd_table_free(t);
            return std::unexpected(TableError{ParseError::Failed, "format strings: " + formats.error().text});
        }
        return Table(t, std::make_shared<const detail::Formats>(std::move(*formats)));
    }
    if (r == kNoTable) return std::unexpected(TableError{ParseError::NoTable, {}});
    if (r != kParseFailed && text.empty()) text = "table reader failed";
    return std::unexpected(TableError{ParseError::Failed, std::move(text)});
}

std::expected<Frame, DecodeError> Table::decode(std::span<const std::uint8_t> data) const {
    if (!formats_) return std::unexpected(DecodeError::Internal);  // a moved-from table
    std::size_t shown = SIZE_MAX;  // parameters the message may show
    {  // the bounds walk reads the frame without its rzCOBS framing
        struct Raw {
            std::uint8_t* p = nullptr;
            std::size_t n = 0;
            ~Raw() { kd_message_free(p, n); }
        } raw;
        char* err = nullptr;
        const int32_t r = kd_rzcobs_decode(data.data(), data.size(), &raw.p, &raw.n, &err);
        // Called only to free the text; the status code alone picks the error.
        take(err);
        if (r == kRzcobs) return std::unexpected(DecodeError::Rzcobs);
        if (r != kOk) return std::unexpected(DecodeError::Internal);
        // Yields how many leading parameters fit within kMaxRendered, or SIZE_MAX when all do.
        const auto fit = detail::check_frame(*formats_, {raw.p, raw.n}, detail::kMaxRendered);
        if (!fit) return std::unexpected(fit.error());
        shown = *fit;
    }
    int32_t level = -1;
    std::uint8_t* msg = nullptr;
    std::size_t len = 0;
    char* err = nullptr;
    const int32_t r = kd_decode(t_.get(), data.data(), data.size(), shown, kMaxMessage, &level, &msg, &len, &err);
    take(err);
    switch (r) {
        case kOk: {
            // A level outside -1..4 becomes -1, so 7 is stored as -1.
            Frame f{static_cast<Level>(level < -1 || level > 4 ? -1 : level),
                    std::string(reinterpret_cast<const char*>(msg), len)};
            kd_message_free(msg, len);
            // A limited parameter count means text was left out, so even a short message gets the
            // marker.
            if (shown != SIZE_MAX || f.message.size() > kMaxMessage) {
                // Cut on a character boundary.
                std::size_t keep = std::min(f.message.size(), kMaxMessage);
                while (keep > 0 && keep < f.message.size() && (f.message[keep] & 0xC0) == 0x80) --keep;
                f.message.resize(keep);
                f.message += kCutMarker;
            }
            return f;
        }
        case kRzcobs: return std::unexpected(DecodeError::Rzcobs);
        case kMalformed: return std::unexpected(DecodeError::Malformed);
        case kEof: return std::unexpected(DecodeError::UnexpectedEof);
        default: return std::unexpected(DecodeError::Internal);
    }
}

const char* level_name(Level l) noexcept {
    switch (l) {
        case Level::Trace: return "Trace";
        case Level::Debug: return "Debug";
        case Level::Info: return "Info";
        case Level::Warn: return "Warn";
        case Level::Error: return "Error";
        default: return "";
    }
}

}  // namespace kova::defmt
