#include "kova/json/param_toml.hpp"

#include <cctype>
#include <cmath>
#include <sstream>
#include <vector>

#include "kova/json/float_text.hpp"

#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

namespace kova::param {
namespace {

Value from_node(const toml::node& n);

Table from_table(const toml::table& t) {
    Table out;
    for (const auto& [k, v] : t) out.insert_or_assign(std::string(k.str()), from_node(v));
    return out;
}

Value from_node(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::string: return Value(std::string(*n.as_string()));
        case toml::node_type::integer: return Value(static_cast<std::int64_t>(*n.as_integer()));
        case toml::node_type::floating_point: return Value(static_cast<double>(*n.as_floating_point()));
        case toml::node_type::boolean: return Value(static_cast<bool>(*n.as_boolean()));
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: {
            std::ostringstream os;
            n.visit([&](const auto& x) { os << x; });
            return Value(DateTime{os.str()});
        }
        case toml::node_type::array: {
            Array a;
            for (const auto& e : *n.as_array()) a.push_back(from_node(e));
            return Value(std::move(a));
        }
        case toml::node_type::table: return Value(from_table(*n.as_table()));
        default: return Value(Table{});
    }
}

// A date-time kept as text, read back as a TOML value to check it.
toml::parse_result parse_date(const DateTime& d) { return toml::parse("v = " + d.text); }

// ---- writer ----
// Layout of the file form: keys in byte order at every level; a table's plain values first, then
// its sub-tables as [dotted.name] sections (no section line for a table that holds only
// sub-tables) and arrays of tables as [[dotted.name]]; arrays of two or more elements one element
// per line.

bool is_bare_key(std::string_view k) {
    if (k.empty()) return false;
    for (unsigned char c : k) {
        if (!std::isalnum(c) && c != '_' && c != '-') return false;
    }
    return true;
}

void append_quoted(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += '"';
    // Runs that need no escape go in whole: a value may be megabytes long.
    std::size_t plain = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != 0x7F && c != '"' && c != '\\') continue;
        out.append(s.substr(plain, i - plain));
        plain = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    out.append(s.substr(plain));
    out += '"';
}

void append_key(std::string& out, std::string_view k) {
    if (is_bare_key(k)) out += k;
    else append_quoted(out, k);
}

void append_float(std::string& out, double d) {
    if (std::isnan(d)) { out += "nan"; return; }
    if (std::isinf(d)) { out += d < 0 ? "-inf" : "inf"; return; }
    char buf[json::kFloatTextMax];
    out.append(buf, json::format_f64(buf, d));
}

bool is_table_array(const Value& v) {
    const Array* a = v.get<Array>();
    if (!a || a->empty()) return false;
    for (const Value& e : *a) {
        if (!e.get<Table>()) return false;
    }
    return true;
}

void append_inline(std::string& out, const Value& v);

void append_inline_table(std::string& out, const Table& t) {
    if (t.empty()) { out += "{}"; return; }
    out += "{ ";
    bool first = true;
    for (const auto& [k, e] : t) {
        if (!first) out += ", ";
        first = false;
        append_key(out, k);
        out += " = ";
        append_inline(out, e);
    }
    out += " }";
}

void append_inline(std::string& out, const Value& v) {
    switch (v.kind()) {
    case Value::String: append_quoted(out, *v.get<std::string>()); break;
    case Value::Integer: out += std::to_string(*v.get<std::int64_t>()); break;
    case Value::Float: append_float(out, *v.get<double>()); break;
    case Value::Boolean: out += *v.get<bool>() ? "true" : "false"; break;
    case Value::Date: {
        // Written bare only when it reads back as a date or time; anything else stays a string.
        const std::string& text = v.get<DateTime>()->text;
        auto r = parse_date(*v.get<DateTime>());
        const toml::node* n = r ? r.table()["v"].node() : nullptr;
        if (n && (n->is_date() || n->is_time() || n->is_date_time())) out += text;
        else append_quoted(out, text);
        break;
    }
    case Value::ArrayKind: {
        const Array& a = *v.get<Array>();
        out += '[';
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (i) out += ", ";
            append_inline(out, a[i]);
        }
        out += ']';
        break;
    }
    case Value::TableKind: append_inline_table(out, *v.get<Table>()); break;
    }
}

void append_value_line(std::string& out, std::string_view key, const Value& v) {
    append_key(out, key);
    out += " = ";
    const Array* a = v.get<Array>();
    if (a && a->size() >= 2) {
        out += "[\n";
        for (const Value& e : *a) {
            out += "    ";
            append_inline(out, e);
            out += ",\n";
        }
        out += "]\n";
        return;
    }
    append_inline(out, v);
    out += '\n';
}

void append_header(std::string& out, const std::vector<std::string>& path, bool array) {
    if (!out.empty()) out += '\n';
    out += array ? "[[" : "[";
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) out += '.';
        append_key(out, path[i]);
    }
    out += array ? "]]\n" : "]\n";
}

void append_sections(std::string& out, const Table& t, std::vector<std::string>& path);

// The body of a table whose header (if any) is already written: plain values, then sections.
void append_body(std::string& out, const Table& t, std::vector<std::string>& path) {
    for (const auto& [k, v] : t) {
        if (!v.get<Table>() && !is_table_array(v)) append_value_line(out, k, v);
    }
    append_sections(out, t, path);
}

void append_sections(std::string& out, const Table& t, std::vector<std::string>& path) {
    for (const auto& [k, v] : t) {
        if (const Table* sub = v.get<Table>()) {
            path.push_back(k);
            bool has_plain = sub->empty();
            for (const auto& [sk, sv] : *sub) {
                if (!sv.get<Table>() && !is_table_array(sv)) has_plain = true;
            }
            if (has_plain) append_header(out, path, false);
            append_body(out, *sub, path);
            path.pop_back();
        } else if (is_table_array(v)) {
            path.push_back(k);
            for (const Value& e : *v.get<Array>()) {
                append_header(out, path, true);
                append_body(out, *e.get<Table>(), path);
            }
            path.pop_back();
        }
    }
}

// ---- what the reader is handed ----
// toml++ builds a dotted key or a table header of any length as that many nested tables and frees
// them by recursion, as the conversion below walks them: a key of 50,000 parts overflows the stack.
// The text is therefore measured first, without recursing: the path of every value (key parts of
// its header and of its own key, plus one per enclosing array) may not pass kMaxTomlPath. Each value
// costs the parser and the tree some hundreds of bytes, whatever its text: "1," is two bytes, so
// the values are counted too, against kMaxTomlValues, as the elements and keys they are (a trailing
// comma or a separator is none), so that what the writer makes of a tree counts no more than any
// text it was read from.

std::size_t skip_string(std::string_view s, std::size_t i) {
    const char q = s[i];
    const bool triple = s.substr(i, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''");
    if (triple) {
        const std::string_view end = q == '"' ? "\"\"\"" : "'''";
        for (i += 3; i < s.size(); ++i) {
            if (q == '"' && s[i] == '\\') { ++i; continue; }
            if (s.substr(i, 3) == end) {
                i += 3;
                // Up to two more quotes close the string as its own content.
                while (i < s.size() && s[i] == q) ++i;
                return i;
            }
        }
        return s.size();
    }
    for (++i; i < s.size() && s[i] != '\n'; ++i) {
        if (q == '"' && s[i] == '\\') { ++i; continue; }
        if (s[i] == q) return i + 1;
    }
    return i;
}

bool bare_key_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || static_cast<unsigned char>(c) >= 0x80;
}

// The parts of the (dotted) key at i; i is left past it.
std::size_t key_parts(std::string_view s, std::size_t& i) {
    std::size_t parts = 0;
    for (;;) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i >= s.size()) break;
        if (s[i] == '"' || s[i] == '\'') {
            i = skip_string(s, i);
        } else if (bare_key_char(s[i])) {
            while (i < s.size() && bare_key_char(s[i])) ++i;
        } else {
            break;
        }
        ++parts;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i >= s.size() || s[i] != '.') break;
        ++i;
    }
    return parts;
}

struct TomlShape {
    std::size_t depth = 0;   // deepest value path
    std::size_t values = 0;  // as kMaxTomlValues counts them
};

// The keys the store keeps of itself in the file's top-level [meta] table: they and its header
// count nothing, so that a file reads back after the store adds them to it.
bool is_meta_key(std::string_view k) { return k == "device_sn" || k == "last_modified"; }

// The shape of the text, stopping early once past a limit.
TomlShape toml_shape(std::string_view s) {
    struct Open {
        bool table;         // an inline table; else an array
        std::size_t depth;  // path length of the container itself
        bool expect = true;  // an array: its next element is still to come
    };
    std::vector<Open> open;
    TomlShape shape;
    std::size_t header = 0, pending = 0;
    bool want_key = true, in_meta = false;
    const auto deep = [&](std::size_t d) {
        if (d > shape.depth) shape.depth = d;
        return shape.depth > kMaxTomlPath;
    };
    const auto add = [&](std::size_t n) { return (shape.values += n) > kMaxTomlValues; };
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\r') { ++i; continue; }
        if (c == '\n') { if (open.empty()) want_key = true; ++i; continue; }
        if (c == '#') {
            const auto nl = s.find('\n', i);
            i = nl == std::string_view::npos ? s.size() : nl;
            continue;
        }
        if (want_key && open.empty() && c == '[') {
            ++i;
            const bool table_array = i < s.size() && s[i] == '[';
            if (table_array) ++i;
            // An array of tables adds its element to the path; count each part as one.
            const std::size_t start = i;
            header = key_parts(s, i);
            std::string_view name = s.substr(start, i - start);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
            while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
            in_meta = !table_array && header == 1 && i < s.size() && s[i] == ']' && name == "meta";
            if (deep(header) || (!in_meta && add(kTomlKeyWeight))) return shape;
            continue;
        }
        if (want_key && c != '}') {
            const std::size_t before = i;
            const std::size_t parts = key_parts(s, i);
            if (i == before) { ++i; continue; }
            pending = (open.empty() ? header : open.back().depth) + parts;
            std::string_view key = s.substr(before, i - before);
            while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
            const bool meta = in_meta && open.empty() && parts == 1 && is_meta_key(key);
            if (deep(pending) || (!meta && add(kTomlKeyWeight * parts))) return shape;
            want_key = false;
            continue;
        }
        // Each element of an array once, where it starts: not its separators, not a trailing comma.
        if (!open.empty() && !open.back().table && open.back().expect && c != ',' && c != ']') {
            open.back().expect = false;
            if (add(1)) return shape;
        }
        switch (c) {
        case '"':
        case '\'': i = skip_string(s, i); continue;
        case '[':
        case '{': {
            const std::size_t d = !open.empty() && !open.back().table ? open.back().depth + 1 : pending;
            if (deep(d + 1)) return shape;
            open.push_back({c == '{', d});
            want_key = c == '{';
            break;
        }
        case ']':
        case '}':
            // A value ends here: what follows is a separator, a line's end or a closing bracket.
            if (!open.empty()) open.pop_back();
            want_key = false;
            break;
        case ',':
            if (open.empty()) break;
            if (open.back().table) want_key = true;
            else open.back().expect = true;
            break;
        default: break;
        }
        ++i;
    }
    return shape;
}

// What toml_shape counts of to_toml_text: laid out as append_body writes.
std::size_t inline_values(const Value& v) {
    std::size_t n = 0;
    if (const Array* a = v.get<Array>()) {
        for (const Value& e : *a) n += 1 + inline_values(e);
    } else if (const Table* t = v.get<Table>()) {
        for (const auto& [k, e] : *t) n += kTomlKeyWeight + inline_values(e);
    }
    return n;
}

std::size_t body_values(const Table& t, bool meta) {
    std::size_t n = 0;
    for (const auto& [k, v] : t) {
        if (const Table* sub = v.get<Table>()) {
            bool has_plain = sub->empty();
            for (const auto& [sk, sv] : *sub) {
                if (!sv.get<Table>() && !is_table_array(sv)) has_plain = true;
            }
            // A key with a dot in it is quoted: one part, as every key here. Only the top-level
            // [meta] is the store's own.
            const bool is_meta = meta && k == "meta";
            if (has_plain && !is_meta) n += kTomlKeyWeight;
            for (const auto& [sk, sv] : *sub) {
                if (is_meta && is_meta_key(sk) && !sv.get<Table>() && !is_table_array(sv)) n -= kTomlKeyWeight;
            }
            n += body_values(*sub, false);
        } else if (is_table_array(v)) {
            for (const Value& e : *v.get<Array>()) n += kTomlKeyWeight + body_values(*e.get<Table>(), false);
        } else {
            n += kTomlKeyWeight + inline_values(v);
        }
    }
    return n;
}

// ---- what the reader accepts ----
// Levels as the reader counts them: every value of a key-value line is level 1, and each array or
// inline table adds one for its elements. Tables the writer puts in sections are counted apart.

bool inline_too_deep(const Value& v, std::size_t level) {
    if (level > kMaxNestedValues) return true;
    if (const Array* a = v.get<Array>()) {
        for (const Value& e : *a) {
            if (inline_too_deep(e, level + 1)) return true;
        }
    } else if (const Table* t = v.get<Table>()) {
        for (const auto& [k, e] : *t) {
            if (inline_too_deep(e, level + 1)) return true;
        }
    }
    return false;
}

bool section_too_deep(const Table& t, std::size_t sections);

// A member of a table at table level, laid out as append_body does.
bool member_too_deep(const Value& v, std::size_t sections) {
    if (const Table* sub = v.get<Table>()) return section_too_deep(*sub, sections + 1);
    if (is_table_array(v)) {
        for (const Value& e : *v.get<Array>()) {
            if (section_too_deep(*e.get<Table>(), sections + 1)) return true;
        }
        return false;
    }
    return inline_too_deep(v, 1);
}

bool section_too_deep(const Table& t, std::size_t sections) {
    if (sections > kMaxNestedValues) return true;
    for (const auto& [k, v] : t) {
        if (member_too_deep(v, sections)) return true;
    }
    return false;
}

}  // namespace

std::expected<void, std::string> check_readable(const std::vector<std::string>& keys, const Value& value) {
    const std::size_t sections = keys.empty() ? 0 : keys.size() - 1;
    if (sections > kMaxNestedValues || member_too_deep(value, sections))
        return std::unexpected("value nested deeper than " + std::to_string(kMaxNestedValues) + " levels");
    // Everything else the reader may refuse (text that is not UTF-8, for one): write and read back.
    Value doc = value;
    for (auto k = keys.rbegin(); k != keys.rend(); ++k) {
        Table t;
        t.emplace(*k, std::move(doc));
        doc = Value(std::move(t));
    }
    const Table* root = doc.get<Table>();
    if (!root) return {};
    auto back = parse_toml_text(to_toml_text(*root));
    if (!back) return std::unexpected(std::move(back.error()));
    return {};
}

std::string to_toml_text(const Table& root) {
    std::string out;
    std::vector<std::string> path;
    append_body(out, root, path);
    return out;
}

std::string values_refusal() {
    return "more than " + std::to_string(kMaxTomlValues) + " values (an array element counts one, a key or table " +
           std::to_string(kTomlKeyWeight) + ")";
}

std::size_t toml_values(std::string_view text) { return toml_shape(text).values; }

std::size_t toml_values(const Table& root) { return body_values(root, true); }

std::expected<void, std::string> check_toml_shape(std::string_view text) {
    const TomlShape shape = toml_shape(text);
    if (shape.depth > kMaxTomlPath)
        return std::unexpected("keys and arrays nested deeper than " + std::to_string(kMaxTomlPath) +
                               " levels (a dotted key, a table header and the arrays around a value count together)");
    if (shape.values > kMaxTomlValues)
        return std::unexpected(values_refusal());
    return {};
}

std::expected<Table, std::string> parse_toml_text(std::string_view text) {
    if (auto shape = check_toml_shape(text); !shape) return std::unexpected(std::move(shape.error()));
    toml::parse_result r = toml::parse(text);
    if (!r) {
        std::ostringstream os;
        os << r.error();
        return std::unexpected(os.str());
    }
    return from_table(r.table());
}

}  // namespace kova::param
