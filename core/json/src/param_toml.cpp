#include "kova/json/param_toml.hpp"

#include <sstream>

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

void put(toml::table& t, const std::string& key, const Value& v);
void push(toml::array& a, const Value& v);

toml::table to_table(const Table& in) {
    toml::table t;
    for (const auto& [k, v] : in) put(t, k, v);
    return t;
}

toml::array to_array(const Array& in) {
    toml::array a;
    for (const auto& v : in) push(a, v);
    return a;
}

// A date-time kept as text becomes a TOML date-time node again.
toml::parse_result parse_date(const DateTime& d) { return toml::parse("v = " + d.text); }

template <class Sink>
void emit(const Value& v, Sink&& sink) {
    switch (v.kind()) {
        case Value::String: sink(*v.get<std::string>()); break;
        case Value::Integer: sink(*v.get<std::int64_t>()); break;
        case Value::Float: sink(*v.get<double>()); break;
        case Value::Boolean: sink(*v.get<bool>()); break;
        case Value::Date: {
            auto r = parse_date(*v.get<DateTime>());
            if (r && r.table()["v"].node()) {
                r.table()["v"].node()->visit([&](const auto& x) {
                    using X = std::decay_t<decltype(x)>;
                    if constexpr (toml::is_date<X> || toml::is_time<X> || toml::is_date_time<X>) sink(x.get());
                    else sink(v.get<DateTime>()->text);
                });
            } else {
                sink(v.get<DateTime>()->text);
            }
            break;
        }
        case Value::ArrayKind: sink(to_array(*v.get<Array>())); break;
        default: sink(to_table(*v.get<Table>()));
    }
}

void put(toml::table& t, const std::string& key, const Value& v) {
    emit(v, [&](auto&& x) { t.insert_or_assign(key, std::forward<decltype(x)>(x)); });
}

void push(toml::array& a, const Value& v) {
    emit(v, [&](auto&& x) { a.push_back(std::forward<decltype(x)>(x)); });
}

}  // namespace

std::string to_toml_text(const Table& root) {
    // Plain quoted strings only: the formatter's multi-line and literal forms begin with the text's
    // first line feed, which TOML readers drop.
    constexpr auto flags = toml::toml_formatter::default_flags & ~(toml::format_flags::allow_literal_strings |
                                                                   toml::format_flags::allow_multi_line_strings |
                                                                   toml::format_flags::allow_real_tabs_in_strings);
    const toml::table t = to_table(root);
    std::ostringstream os;
    os << toml::toml_formatter{t, flags};
    os << '\n';
    return os.str();
}

std::expected<Table, std::string> parse_toml_text(std::string_view text) {
    toml::parse_result r = toml::parse(text);
    if (!r) {
        std::ostringstream os;
        os << r.error();
        return std::unexpected(os.str());
    }
    return from_table(r.table());
}

}  // namespace kova::param
