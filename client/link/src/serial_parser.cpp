/*
 * Cuts a serial byte stream into whole frames, finding its place again after noise or damage.
 * Incoming bytes are appended to one buffer, and the extraction call is then repeated until it
 * returns nothing. Both sides share the buffer and a head offset: extraction only moves the head
 * forward or empties the buffer, and appending reclaims the space in front of it. A candidate
 * starts at a magic byte and must pass the header, length and checksum tests before it is handed
 * out.
 */
#include "kova/client/serial_parser.hpp"

#include <cstring>

#include "kova/client/errors.hpp"
#include "kova/client/log.hpp"
#include "kova/core/frame.hpp"

namespace kova::client {

using core::kHeaderLen;
using core::kMagic;
using core::kMaxPayload;

void SerialFrameParser::append(std::span<const std::uint8_t> bytes) {
    // Moving the bytes invalidates a span returned earlier by next(), so a frame must be used or
    // copied before more data is appended.
    if (head_ > 0) {
        // Keep the live bytes at the front so the buffer never grows past its limit.
        std::memmove(buf_.data(), buf_.data() + head_, buf_.size() - head_);
        buf_.resize(buf_.size() - head_);
        head_ = 0;
    }
    if (buf_.size() + bytes.size() > kLimit) {
        log(LogLevel::Warn, log_target::kUsb, "Frame parser buffer overflow, discarding old data. buffer={}, new={}",
            buf_.size(), bytes.size());
        if (bytes.size() >= kLimit) {
            buf_.clear();
            bytes = bytes.last(kLimit);
        } else {
            // Here the new bytes are fewer than the limit, so drop is smaller than the buffer: 10
            // bytes of room and 30 new bytes drop the oldest 20. The cut may fall inside a frame;
            // next() then searches for the following magic byte.
            const std::size_t drop = buf_.size() + bytes.size() - kLimit;
            buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(drop));
        }
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// A CRC-valid frame starts at pos and lies wholly inside the buffer.
bool SerialFrameParser::complete_frame_at(std::size_t pos) const noexcept {
    // pos must not exceed the buffer size, or this unsigned subtraction wraps.
    const std::size_t avail = buf_.size() - pos;
    if (avail < kHeaderLen + 2) return false;
    const std::uint8_t* p = buf_.data() + pos;
    if ((p[1] >> 4) != 1) return false;
    // Little-endian length: bytes 0x2C 0x01 give 300, so the frame takes 320 bytes and its
    // checksum sits at offsets 318 and 319.
    const std::size_t n = static_cast<std::size_t>(p[16] | (p[17] << 8));
    if (n > kMaxPayload || avail < n + 20) return false;
    const std::uint16_t stored = static_cast<std::uint16_t>(p[18 + n] | (p[19 + n] << 8));
    return stored == core::frame_crc16({p, n + 20});
}

std::optional<std::span<const std::uint8_t>> SerialFrameParser::next() {
    for (;;) {
        const std::size_t end = buf_.size();
        if (head_ >= end) {
            buf_.clear();
            head_ = 0;
            return std::nullopt;
        }
        const void* m = std::memchr(buf_.data() + head_, kMagic, end - head_);
        if (!m) {
            // No frame can start in bytes without a magic byte: let them go.
            log(LogLevel::Trace, log_target::kUsb, "Discarding {} bytes before magic", end - head_);
            buf_.clear();
            head_ = 0;
            return std::nullopt;
        }
        const std::size_t pos = static_cast<std::size_t>(static_cast<const std::uint8_t*>(m) - buf_.data());
        if (pos != head_) {
            log(LogLevel::Trace, log_target::kUsb, "Discarding {} bytes before magic", pos - head_);
            head_ = pos;
        }
        const std::size_t avail = end - head_;
        // The head stays on the magic byte, so the next call resumes with this candidate.
        if (avail < kHeaderLen) return std::nullopt;
        const std::uint8_t* p = buf_.data() + head_;
        auto h = core::header_decode({p, avail});
        if (!h) {
            log(LogLevel::Trace, log_target::kUsb, "Invalid header at position 0: {}, skipping", frame_error_name(h.error()));
            // Only one byte is skipped, as a real frame may begin inside the rejected bytes.
            ++head_;
            continue;
        }
        const std::size_t n = h->payload_len;
        if (n > kMaxPayload) {
            log(LogLevel::Warn, log_target::kUsb, "Frame too large: {} bytes (max={}), skipping", n + 20, 1500);
            ++head_;
            continue;
        }
        if (avail < n + 20) {
            // A false magic byte may announce a length the stream never fills: if a complete,
            // valid frame already lies behind it, this candidate cannot be real.
            for (std::size_t q = head_ + 1; q + kHeaderLen + 2 <= end; ++q) {
                const void* mm = std::memchr(buf_.data() + q, kMagic, end - q);
                if (!mm) break;
                q = static_cast<std::size_t>(static_cast<const std::uint8_t*>(mm) - buf_.data());
                if (complete_frame_at(q)) {
                    log(LogLevel::Trace, log_target::kUsb, "Discarding {} bytes before magic", q - head_);
                    head_ = q;
                    break;
                }
            }
            // p still marks the old candidate, so a difference means the head moved to a complete
            // frame, which the next pass extracts.
            if (head_ != static_cast<std::size_t>(p - buf_.data())) continue;
            log(LogLevel::Trace, log_target::kUsb, "Waiting for more data: have={}, need={}", avail, n + 20);
            return std::nullopt;
        }
        const std::uint16_t stored = static_cast<std::uint16_t>(p[18 + n] | (p[19 + n] << 8));
        if (stored != core::frame_crc16({p, n + 20})) {
            log(LogLevel::Trace, log_target::kUsb, "Frame check mismatch at position 0, skipping");
            // The length is unproven too, so skipping the whole candidate could jump over a real
            // frame.
            ++head_;
            continue;
        }
        log(LogLevel::Trace, log_target::kUsb, "Extracted frame: msg_type=0x{:02X}, payload_len={}, total={}",
            h->msg_type, n, n + 20);
        std::span<const std::uint8_t> frame{p, n + 20};
        // The frame's bytes stay in the buffer, keeping the returned span readable until the next
        // call to next() or append().
        head_ += n + 20;
        return frame;
    }
}

}  // namespace kova::client
