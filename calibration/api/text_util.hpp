// Small text helpers shared by the URDF tools and the mirror.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarsel::detail {

inline bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string replace_all(std::string_view text, std::string_view from, std::string_view to);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// nullopt for valid UTF-8, else a text naming the first invalid sequence.
std::optional<std::string> utf8_error(std::string_view bytes);
// Escapes & < > " ' for an attribute value.
std::string xml_escape(std::string_view text);
// Fixed-point text of the whole number, however large (a plain buffer would cut a cost of 1e84
// short); "NaN", "inf", "-inf" ("+inf" with `plus`) for non-finite values.
std::string fixed_text(double v, int decimals, bool plus = false);
// One diagnostic line on standard error, written in one piece.
void err_line(std::string_view line);
// Quoted form: double quotes, backslash escapes for quotes, backslashes and control characters.
std::string quoted(std::string_view text);

}  // namespace tarsel::detail
