// The device side of deferred-format log framing, for tests that play a device.
#pragma once

#include <cstdint>
#include <vector>

namespace kova::sdk::testing {

// The device side of the framing (firmware's encoder), no 0x00 delimiter.
inline std::vector<std::uint8_t> rzcobs(const std::vector<std::uint8_t>& in) {
    std::vector<std::uint8_t> out;
    unsigned run = 0, zeros = 0;
    for (auto b : in) {
        if (run < 7) {
            if (b == 0) zeros |= 1u << run;
            else out.push_back(b);
            if (++run == 7 && zeros) { out.push_back(static_cast<std::uint8_t>(zeros)); run = zeros = 0; }
        } else if (b == 0) {
            out.push_back(static_cast<std::uint8_t>((run - 7) | 0x80));
            run = zeros = 0;
        } else {
            out.push_back(b);
            if (++run == 134) { out.push_back(0xFF); run = zeros = 0; }
        }
    }
    if (run >= 1 && run <= 6) out.push_back(static_cast<std::uint8_t>((zeros | (0xFFu << run)) & 0x7F));
    else if (run >= 7) out.push_back(static_cast<std::uint8_t>((run - 7) | 0x80));
    return out;
}

}  // namespace kova::sdk::testing
