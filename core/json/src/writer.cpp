/*
 * Appends a string to an output buffer as a quoted JSON literal. A 256-entry table, built at
 * compile time, decides for each byte whether it is copied or escaped, and runs of copied bytes go
 * out in one append.
 */
#include "kova/json/writer.hpp"

namespace kova::json {
namespace {

// 0: copy; otherwise the character after the backslash ('u' for \u00XX).
constexpr std::array<char, 256> kEscape = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

}  // namespace

void write_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char esc = kEscape[static_cast<unsigned char>(s[i])];
        if (esc == 0) continue;
        out.append(s.data() + start, i - start);
        // Everything before `start` is already written, so the escaped byte itself is not copied
        // again.
        start = i + 1;
        if (esc == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            const auto c = static_cast<unsigned char>(s[i]);
            const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            out.append(u, 6);
        } else {
            const char e[2] = {'\\', esc};
            out.append(e, 2);
        }
    }
    out.append(s.data() + start, s.size() - start);
    out.push_back('"');
}

}  // namespace kova::json
