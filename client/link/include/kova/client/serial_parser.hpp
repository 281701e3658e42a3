// Finds link frames in a serial byte stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kova::client {

// Every candidate's frame check is verified; on any mismatch (bad version, oversize length, bad
// check) one byte is dropped and the search starts again, so a false magic byte cannot hide the
// real frames behind it.
class SerialFrameParser {
public:
    static constexpr std::size_t kLimit = 65536;

    SerialFrameParser() { buf_.reserve(32768); }

    // Appends received bytes; drops the oldest bytes when the limit would be passed.
    void append(std::span<const std::uint8_t> bytes);
    // The next complete frame, valid until the next call of append or next.
    std::optional<std::span<const std::uint8_t>> next();
    std::size_t buffered() const noexcept { return buf_.size() - head_; }

private:
    bool complete_frame_at(std::size_t pos) const noexcept;
    std::vector<std::uint8_t> buf_;
    std::size_t head_ = 0;
};

}  // namespace kova::client
