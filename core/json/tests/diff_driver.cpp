// C++ side of the JSON differential test: the same line protocol as serde_oracle/src/main.rs.
#include <bit>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "kova/json/reader.hpp"
#include "kova/json/writer.hpp"
#include "test_types.hpp"

using namespace kova::json;

namespace {

// Turns each pair of hex digits into one byte, so 7b7d gives {}. A last digit without a partner is
// ignored, and std::stoi throws if a pair does not start with a hex digit.
std::string hex_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    return out;
}

// Writes an accepted value back as JSON, so one answer line exercises both the reader and the
// writer for T; a refusal carries the reader's error text.
template <class T>
std::string answer(std::string_view bytes) {
    auto v = from_json<T>(bytes);
    if (!v) return "err " + v.error().to_string();
    return "ok " + to_json(*v);
}

// Picks the C++ type for a type name in the request. An unknown name ends the process with status
// 2 instead of producing an answer line that could be taken for a result.
std::string doc(std::string_view ty, std::string_view bytes) {
    using namespace kova::json::test;
    if (ty == "u8") return answer<std::uint8_t>(bytes);
    if (ty == "u16") return answer<std::uint16_t>(bytes);
    if (ty == "u32") return answer<std::uint32_t>(bytes);
    if (ty == "u64") return answer<std::uint64_t>(bytes);
    if (ty == "i8") return answer<std::int8_t>(bytes);
    if (ty == "i16") return answer<std::int16_t>(bytes);
    if (ty == "i32") return answer<std::int32_t>(bytes);
    if (ty == "i64") return answer<std::int64_t>(bytes);
    if (ty == "f32") return answer<float>(bytes);
    if (ty == "f64") return answer<double>(bytes);
    if (ty == "bool") return answer<bool>(bytes);
    if (ty == "string") return answer<std::string>(bytes);
    if (ty == "bytes") return answer<std::vector<std::uint8_t>>(bytes);
    if (ty == "vec_f32") return answer<std::vector<float>>(bytes);
    if (ty == "arr_u8_4") return answer<std::array<std::uint8_t, 4>>(bytes);
    if (ty == "Header") return answer<Header>(bytes);
    if (ty == "Sample") return answer<Sample>(bytes);
    if (ty == "One") return answer<One>(bytes);
    if (ty == "Node") return answer<Node>(bytes);
    // A string_view need not end in a null character, so its length is passed along with the
    // pointer.
    std::fprintf(stderr, "unknown type %.*s\n", static_cast<int>(ty.size()), ty.data());
    std::exit(2);
}

}  // namespace

// Answers each input line with one output line, in order. The word before the first space selects
// the mode, and the rest is its argument. An unknown mode stops the run with status 2.
int main() {
    // Safe to unlink from C stdio because answers go only through std::cout, while the fprintf
    // calls write to stderr.
    std::ios::sync_with_stdio(false);
    std::string line, out;
    char buf[64];
    while (std::getline(std::cin, line)) {
        std::string_view l = line;
        auto sp = l.find(' ');
        std::string_view mode = l.substr(0, sp);
        // Without a space, `sp` is npos and sp + 1 would wrap to 0, handing the whole line over as
        // the argument.
        std::string_view rest = sp == std::string_view::npos ? std::string_view{} : l.substr(sp + 1);
        out.clear();
        if (mode == "w32") {
            // Floats travel as the hex of their bits, so no decimal parsing on the way can alter
            // them: 3f800000 is 1.0.
            write_f32(out, std::bit_cast<float>(static_cast<std::uint32_t>(std::stoul(std::string(rest), nullptr, 16))));
        } else if (mode == "w64") {
            write_f64(out, std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(std::string(rest), nullptr, 16))));
        } else if (mode == "r32") {
            auto v = from_json<float>(rest);
            // The comma operator keeps the formatting and the assignment to `out` in one
            // statement, so the else still belongs to this if.
            if (v) std::snprintf(buf, sizeof buf, "ok %08x", std::bit_cast<std::uint32_t>(*v)), out = buf;
            else out = "err " + v.error().to_string();
        } else if (mode == "r64") {
            auto v = from_json<double>(rest);
            if (v) std::snprintf(buf, sizeof buf, "ok %016llx", static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(*v))), out = buf;
            else out = "err " + v.error().to_string();
        } else if (mode == "doc") {
            auto sp2 = rest.find(' ');
            // The document is sent in hex because it may itself contain spaces or line breaks.
            // With no second space, an empty document is read.
            out = doc(rest.substr(0, sp2), hex_decode(sp2 == std::string_view::npos ? std::string_view{} : rest.substr(sp2 + 1)));
        } else if (mode == "ws") {
            write_string(out, hex_decode(rest));
        } else {
            std::fprintf(stderr, "unknown request\n");
            return 2;
        }
        out.push_back('\n');
        std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
    }
    return 0;
}
