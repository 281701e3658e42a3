/*
 * Turns capability records into JSON and back, and looks up values in query parameters. A decode
 * call goes through decode_text, which sets up the reader; a read function then gives read_record
 * its table of fields, and nested lists come back to such functions through read_list. Encoding
 * appends to a single string that nested writers share, so the order of calls is the order of the
 * output. Decoding accepts more than encoding produces: arrays in place of objects, an alias key
 * and unknown keys.
 */
#include "kova/client/zenoh/capability_records.hpp"

#include <array>

#include "kova/json/writer.hpp"

namespace kova::client {

namespace {

using json::Reader;

// text must be the same buffer that r reads, because read_any cuts pieces out of it by the
// reader's offsets.
struct Ctx {
    Reader& r;
    std::string_view text;
};

// The position in the table is also the position in the array form, so inserting or moving an
// entry changes which arrays decode. read is a plain function pointer, so only lambdas without
// captures fit.
template <class T>
struct Field {
    std::string_view name;
    std::string_view alias;  // a second key accepted for the same field ("" for none)
    bool required;
    bool (*read)(Ctx&, T&);
};

// A record from an object (keys in any order, unknown keys skipped, repeats refused) or from an
// array of its values in declaration order (trailing optional values may be left out).
template <class T, std::size_t N>
bool read_record(Ctx& cx, T& out, const json::Expected& exp, const std::array<Field<T>, N>& fields) {
    static_assert(N <= 64, "record with more than 64 fields");
    Reader& r = cx.r;
    return json::detail::read_record_of(
        r, exp, N,
        [&](std::string_view key) {
            // Name and alias give the same index, and an unknown key gives N. The test for an
            // empty alias is needed because the key "" would otherwise match a field that has
            // none.
            std::size_t idx = 0;
            while (idx < N && fields[idx].name != key && (fields[idx].alias.empty() || fields[idx].alias != key)) ++idx;
            return idx;
        },
        [&](std::size_t k) { return fields[k].read(cx, out); }, [&](std::size_t k) { return fields[k].name; },
        [&](std::size_t k) {
            // k is the first position without a value. For ZenohResourceInfo, [7, "a"] stops at k
            // = 2 with only optional fields left and is accepted, while [7] stops at k = 1, where
            // the required path makes it an error.
            for (std::size_t j = k; j < N; ++j)
                if (fields[j].required) return r.invalid_length(k, exp);
            return true;
        },
        [&](std::size_t k) { return !fields[k].required || r.missing_field(fields[k].name); });
}

template <class V, class F>
bool read_list(Ctx& cx, std::vector<V>& out, F&& read_one) {
    out.clear();
    return json::detail::read_array(cx.r, json::Expected::plain("a sequence"), [&](bool& first) {
        for (;;) {
            // A positive result means another element follows, 0 the end of the array, and a
            // negative one an error.
            int more = cx.r.next_element(first);
            if (more <= 0) return more == 0;
            // The element is built in place, so a failure leaves it half filled in the vector;
            // decode_text then discards the whole record.
            if (!read_one(cx, out.emplace_back())) return false;
        }
    });
}

// Any JSON value kept as its text; null is none.
bool read_any(Ctx& cx, std::optional<std::string>& out) {
    // ws only looks at the next character, hence the eat below. In JSON, only null starts with n.
    int c = cx.r.ws();
    if (c == 'n') {
        cx.r.eat();
        if (!cx.r.parse_ident("ull")) return false;
        out.reset();
        return true;
    }
    // Taken after the whitespace is skipped, so the kept text starts at the value itself. Spacing
    // inside it stays as it was, for example {"a": 1}.
    const std::size_t start = cx.r.offset();
    if (!cx.r.ignore_value()) return false;
    out = std::string(cx.text.substr(start, cx.r.offset() - start));
    return true;
}

// The overload of read_value is picked by the member's type, and the lambda captures nothing, so
// it converts to the pointer stored in Field.
#define KOVA_FIELD(T, member) [](Ctx& cx, T& o) { return json::read_value(cx.r, o.member); }

// Only path is required; other absent fields keep the struct's defaults. json_schema may be any
// JSON value, so it is kept as raw text.
bool read_entry(Ctx& cx, ZenohCapabilityEntry& e) {
    using E = ZenohCapabilityEntry;
    static constexpr json::Expected exp = json::Expected::record("ZenohCapabilityEntry", 10);
    static const std::array<Field<E>, 10> fields{{
        {"path", "", true, KOVA_FIELD(E, path)},
        {"schema_id", "", false, KOVA_FIELD(E, schema_id)},
        {"can_get", "", false, KOVA_FIELD(E, can_get)},
        {"can_set", "", false, KOVA_FIELD(E, can_set)},
        {"can_sub", "", false, KOVA_FIELD(E, can_sub)},
        {"can_pub", "", false, KOVA_FIELD(E, can_pub)},
        {"can_exec", "", false, KOVA_FIELD(E, can_exec)},
        {"internal", "", false, KOVA_FIELD(E, internal)},
        {"serde_format", "encoding", false, KOVA_FIELD(E, serde_format)},
        {"json_schema", "", false, [](Ctx& cx, E& o) { return read_any(cx, o.json_schema); }},
    }};
    return read_record(cx, e, exp, fields);
}

// Accepts {"path": "a"} as well as ["a"].
bool read_node_entry(Ctx& cx, ZenohNodeEntry& e) {
    static constexpr json::Expected exp = json::Expected::record("ZenohNodeEntry", 1);
    static const std::array<Field<ZenohNodeEntry>, 1> fields{{{"path", "", true, KOVA_FIELD(ZenohNodeEntry, path)}}};
    return read_record(cx, e, exp, fields);
}

// No field is required, so "{}" decodes to a record of defaults; callers have to check for an
// empty serial number themselves.
bool read_response(Ctx& cx, ZenohCapabilityResponse& v) {
    using R = ZenohCapabilityResponse;
    static constexpr json::Expected exp = json::Expected::record("ZenohCapabilityResponse", 7);
    static const std::array<Field<R>, 7> fields{{
        {"device_id", "", false, KOVA_FIELD(R, device_id)},
        {"firmware_version", "", false, KOVA_FIELD(R, firmware_version)},
        {"serial_number", "", false, KOVA_FIELD(R, serial_number)},
        {"uptime_s", "", false, KOVA_FIELD(R, uptime_s)},
        {"flag", "", false, KOVA_FIELD(R, flag)},
        {"resources", "", false, [](Ctx& cx, R& o) { return read_list(cx, o.resources, read_entry); }},
        {"nodes", "", false, [](Ctx& cx, R& o) { return read_list(cx, o.nodes, read_node_entry); }},
    }};
    return read_record(cx, v, exp, fields);
}

// The first two fields are required and the other four optional, so a shortened array is valid
// from two values on.
bool read_resource_info(Ctx& cx, ZenohResourceInfo& v) {
    using R = ZenohResourceInfo;
    static constexpr json::Expected exp = json::Expected::record("ZenohResourceInfo", 6);
    static const std::array<Field<R>, 6> fields{{
        {"resource_id", "", true, KOVA_FIELD(R, resource_id)},
        {"path", "", true, KOVA_FIELD(R, path)},
        {"access", "", false, KOVA_FIELD(R, access)},
        {"schema_id", "", false, KOVA_FIELD(R, schema_id)},
        {"default_priority", "", false, KOVA_FIELD(R, default_priority)},
        {"internal", "", false, KOVA_FIELD(R, internal)},
    }};
    return read_record(cx, v, exp, fields);
}

// An entry without resources decodes to an empty list; only type_id has to be there.
bool read_node_type(Ctx& cx, ZenohNodeTypeEntry& v) {
    using R = ZenohNodeTypeEntry;
    static constexpr json::Expected exp = json::Expected::record("ZenohNodeTypeEntry", 2);
    static const std::array<Field<R>, 2> fields{{
        {"type_id", "", true, KOVA_FIELD(R, type_id)},
        {"resources", "", false, [](Ctx& cx, R& o) { return read_list(cx, o.resources, read_resource_info); }},
    }};
    return read_record(cx, v, exp, fields);
}

// With all fields optional, a page without node_types cannot be told from one with an empty list.
bool read_node_type_page(Ctx& cx, ZenohNodeTypePage& v) {
    using R = ZenohNodeTypePage;
    static constexpr json::Expected exp = json::Expected::record("ZenohNodeTypePage", 3);
    static const std::array<Field<R>, 3> fields{{
        {"current_index", "", false, KOVA_FIELD(R, current_index)},
        {"total_count", "", false, KOVA_FIELD(R, total_count)},
        {"node_types", "", false, [](Ctx& cx, R& o) { return read_list(cx, o.node_types, read_node_type); }},
    }};
    return read_record(cx, v, exp, fields);
}

// All three fields are required, so the array form cannot be shortened.
bool read_node_info(Ctx& cx, ZenohNodeInfo& v) {
    using R = ZenohNodeInfo;
    static constexpr json::Expected exp = json::Expected::record("ZenohNodeInfo", 3);
    static const std::array<Field<R>, 3> fields{{
        {"node_id", "", true, KOVA_FIELD(R, node_id)},
        {"type_id", "", true, KOVA_FIELD(R, type_id)},
        {"path", "", true, KOVA_FIELD(R, path)},
    }};
    return read_record(cx, v, exp, fields);
}

// The entries under nodes carry ids and types here, whereas those of ZenohCapabilityResponse have
// just a path.
bool read_node_list_page(Ctx& cx, ZenohNodeListPage& v) {
    using R = ZenohNodeListPage;
    static constexpr json::Expected exp = json::Expected::record("ZenohNodeListPage", 3);
    static const std::array<Field<R>, 3> fields{{
        {"current_index", "", false, KOVA_FIELD(R, current_index)},
        {"total_count", "", false, KOVA_FIELD(R, total_count)},
        {"nodes", "", false, [](Ctx& cx, R& o) { return read_list(cx, o.nodes, read_node_info); }},
    }};
    return read_record(cx, v, exp, fields);
}

#undef KOVA_FIELD

template <class T>
std::expected<T, json::Error> decode_text(std::string_view text, bool (*read)(Ctx&, T&)) {
    Reader r(text);
    Ctx cx{r, text};
    T out{};
    // end() refuses text left over after the record. Both kinds of failure are taken from the
    // reader, and a partly filled record is not returned.
    if (read(cx, out) && r.end()) return out;
    return std::unexpected(r.take_error());
}

// A view without a copy, so the bytes must stay alive until decoding is done.
std::string_view as_text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

void write_entry(std::string& out, const ZenohCapabilityEntry& e) {
    json::ObjectWriter o(out);
    o.field("path", e.path).field("schema_id", e.schema_id).field("can_get", e.can_get).field("can_set", e.can_set);
    o.field("can_sub", e.can_sub).field("can_pub", e.can_pub).field("can_exec", e.can_exec).field("internal", e.internal);
    o.field("serde_format", e.serde_format).key("json_schema");
    // The text is inserted without quoting or escaping, so it must itself be valid JSON, as the
    // values kept by read_any are. An unset schema is written as null, which reads back as unset.
    if (e.json_schema) out += *e.json_schema;
    else json::write_null(out);
    o.end();
}

// Appends to the string that the caller's ObjectWriter is writing, so the key has to be written
// just before. An empty vector gives "[]".
template <class V, class F>
void write_list(std::string& out, const std::vector<V>& v, F&& one) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out.push_back(',');
        one(out, v[i]);
    }
    out.push_back(']');
}

}  // namespace

std::expected<ZenohCapabilityResponse, json::Error> decode_capability_response(std::span<const std::uint8_t> bytes) {
    return decode_text(as_text(bytes), read_response);
}
std::expected<ZenohNodeTypePage, json::Error> decode_node_type_page(std::span<const std::uint8_t> bytes) {
    return decode_text(as_text(bytes), read_node_type_page);
}
std::expected<ZenohNodeListPage, json::Error> decode_node_list_page_json(std::span<const std::uint8_t> bytes) {
    return decode_text(as_text(bytes), read_node_list_page);
}
std::expected<ZenohCapabilityEntry, json::Error> decode_capability_entry(std::string_view text) {
    return decode_text(text, read_entry);
}
std::expected<ZenohResourceInfo, json::Error> decode_resource_info(std::string_view text) {
    return decode_text(text, read_resource_info);
}
std::expected<ZenohNodeInfo, json::Error> decode_node_info(std::string_view text) { return decode_text(text, read_node_info); }

// Unset uptime and flag and empty lists are left out altogether, and decoding restores them as
// unset or empty. An unset value therefore never appears as null, unlike json_schema in an entry.
std::string encode_capability_response(const ZenohCapabilityResponse& r) {
    std::string out;
    json::ObjectWriter o(out);
    o.field("device_id", r.device_id).field("firmware_version", r.firmware_version).field("serial_number", r.serial_number);
    if (r.uptime_s) o.field("uptime_s", *r.uptime_s);
    if (r.flag) o.field("flag", *r.flag);
    if (!r.resources.empty()) {
        o.key("resources");
        write_list(out, r.resources, write_entry);
    }
    if (!r.nodes.empty()) {
        o.key("nodes");
        write_list(out, r.nodes, [](std::string& s, const ZenohNodeEntry& n) { json::ObjectWriter(s).field("path", n.path).end(); });
    }
    o.end();
    return out;
}

// Here an empty list is still written, as "[]".
std::string encode_node_type_page(const ZenohNodeTypePage& p) {
    std::string out;
    json::ObjectWriter o(out);
    o.field("current_index", p.current_index).field("total_count", p.total_count).key("node_types");
    write_list(out, p.node_types, [](std::string& s, const ZenohNodeTypeEntry& t) {
        json::ObjectWriter e(s);
        // The inner writer stays open while its resources are appended to the same string, and
        // end() must follow the list so that the object closes around it.
        e.field("type_id", t.type_id).key("resources");
        write_list(s, t.resources, [](std::string& s2, const ZenohResourceInfo& r) {
            json::ObjectWriter(s2)
                .field("resource_id", r.resource_id)
                .field("path", r.path)
                .field("access", r.access)
                .field("schema_id", r.schema_id)
                .field("default_priority", r.default_priority)
                .field("internal", r.internal)
                .end();
        });
        e.end();
    });
    o.end();
    return out;
}

// Like the node type page, it keeps an empty list as "[]".
std::string encode_node_list_page(const ZenohNodeListPage& p) {
    std::string out;
    json::ObjectWriter o(out);
    o.field("current_index", p.current_index).field("total_count", p.total_count).key("nodes");
    write_list(out, p.nodes, [](std::string& s, const ZenohNodeInfo& n) {
        json::ObjectWriter(s).field("node_id", n.node_id).field("type_id", n.type_id).field("path", n.path).end();
    });
    o.end();
    return out;
}

// Returns the first match as a view into params, without any percent-decoding. For
// "kind=nodes&index=2" and the name "index", the first piece fails and the second gives "2".
std::optional<std::string_view> query_param(std::string_view params, std::string_view name) {
    while (!params.empty()) {
        const std::size_t amp = params.find('&');
        std::string_view piece = params.substr(0, amp);
        params = amp == std::string_view::npos ? std::string_view{} : params.substr(amp + 1);
        const std::size_t eq = piece.find('=');
        // Splits at the first equals sign only, so "a=b=c" gives "b=c". "index=" gives an empty
        // value rather than nullopt, and a piece without an equals sign is skipped.
        if (eq != std::string_view::npos && piece.substr(0, eq) == name) return piece.substr(eq + 1);
    }
    return std::nullopt;
}

}  // namespace kova::client
