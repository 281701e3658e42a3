/*
 * Reads skeleton JSON into JsonSkeleton, supplies two built-in skeleton texts and converts a
 * parsed skeleton into a HandModel. Each record is described by a table of Field entries whose
 * callbacks write straight into the target struct, and read_record drives that table, calling
 * itself again through the callbacks for nested records. One Reader is passed down through all of
 * them; a false return stops the parse at every level, and parse_skeleton_json then takes the
 * error from the Reader and returns it as text.
 */
#include "tarsel/skeleton.hpp"

#include <array>
#include <functional>
#include <span>

#include "kova/json/reader.hpp"

namespace tarsel {

namespace {

using kova::json::Expected;
using kova::json::Reader;

// Integer tokens are accepted where a double is wanted, so 40 reads as 40.0. Integers beyond 2^53
// may be rounded by the conversion.
bool read_f64(Reader& r, double& out) {
    Reader::Number n;
    if (!kova::json::detail::read_number_token(r, n, Expected::plain("f64"))) return false;
    switch (n.kind) {
        case Reader::Number::U64: out = static_cast<double>(n.u); break;
        case Reader::Number::I64: out = static_cast<double>(n.i); break;
        default: out = n.f;
    }
    return true;
}

// An array that ends early is reported with the number of elements found: [1, 2] fails at k = 2
// with length 2, where 3 was expected.
bool read_vec3(Reader& r, Vec3& out) {
    constexpr Expected exp = Expected::array(3);
    return kova::json::detail::read_array(r, exp, [&](bool& first) {
        for (std::size_t k = 0; k < 3; ++k) {
            // A negative result means the reader has already failed, zero means the array has
            // ended, and a positive one means an element follows.
            const int more = r.next_element(first);
            if (more < 0) return false;
            if (more == 0) return r.invalid_length(k, exp);
            if (!read_f64(r, out[static_cast<Eigen::Index>(k)])) return false;
        }
        return true;
    });
}

// Any JSON value, with the same nesting limit as records; keeps its text.
bool read_any(Reader& r, std::string_view text, std::string& out) {
    // The lambda calls itself for nested values, which it can do because the std::function has a
    // name it can capture by reference.
    std::function<bool()> value = [&]() -> bool {
        const int c = r.ws();
        if (c == '[') {
            // When enter() refuses another level the function returns without calling leave();
            // after a successful enter() there is exactly one leave().
            if (!r.enter()) return false;
            r.eat();
            bool first = true;
            // The loop sits in a lambda of its own so that both its success and its failure come
            // out as one value, and leave() runs either way before finish_seq sees the result.
            bool ok = [&] {
                for (;;) {
                    const int more = r.next_element(first);
                    if (more <= 0) return more == 0;
                    if (!value()) return false;
                }
            }();
            r.leave();
            return r.finish_seq(ok);
        }
        if (c == '{') {
            if (!r.enter()) return false;
            r.eat();
            bool first = true;
            // Same shape as the array case, with each key and its colon consumed before the value.
            // The key itself is dropped, since only the text span matters.
            bool ok = [&] {
                for (;;) {
                    const int more = r.next_key(first);
                    if (more <= 0) return more == 0;
                    r.eat();
                    std::string_view key;
                    if (!r.parse_str(key) || !r.parse_object_colon() || !value()) return false;
                }
            }();
            r.leave();
            return r.finish_map(ok);
        }
        return r.ignore_value();
    };
    // Whitespace is skipped before the offset is taken, so the saved text begins at the value
    // itself.
    r.ws();
    const std::size_t start = r.offset();
    if (!value()) return false;
    // The reader must be running over this same text, because its offsets are used as indices into
    // it. Spacing and key order inside the value are kept as written.
    out.assign(text.substr(start, r.offset() - start));
    return true;
}

bool read_string(Reader& r, std::string& out) { return kova::json::detail::read_string(r, out); }

// One field of a record: its declared key, an accepted alias, whether it may be absent or null.
struct Field {
    std::string_view key;
    // Empty when there is no alias. read_record tests for that before comparing, so an empty JSON
    // key can't match a field through its missing alias.
    std::string_view alias;
    bool optional;
    std::function<bool(Reader&)> read;  // reads a non-null value
    std::function<void()> clear;        // optional field given as null
};

// A record read from an object (by key, unknown keys skipped) or an array (fields in order).
bool read_record(Reader& r, std::string_view name, std::span<const Field> fields) {
    const Expected exp = Expected::record(name, fields.size());
    auto read_field = [&](const Field& f) {
        // No other JSON value starts with 'n', so one character is enough to recognise null, and
        // the rest of the word is then checked. A required field given null goes to its own reader
        // instead.
        if (f.optional && r.ws() == 'n') {
            r.eat();
            if (!r.parse_ident("ull")) return false;
            f.clear();
            return true;
        }
        return f.read(r);
    };
    const std::size_t n = fields.size();
    // The callbacks work on field indices, which lets the object form and the array form share one
    // table. The first maps a key to its index, with n standing for an unknown key.
    return kova::json::detail::read_record_of(
        r, exp, n,
        [&](std::string_view key) {
            for (std::size_t k = 0; k < n; ++k)
                if (fields[k].key == key || (!fields[k].alias.empty() && fields[k].alias == key)) return k;
            return n;
        },
        [&](std::size_t k) { return read_field(fields[k]); }, [&](std::size_t k) { return fields[k].key; },
        [&](std::size_t k) {
            // k is the number of elements an array supplied. For JsonFinger three are enough,
            // because only the optional coilRPY is left, but two fail since coilOffset is
            // required. A field left out altogether is not cleared and keeps the value it had.
            for (; k < n; ++k)  // trailing optional fields may be left out
                if (!fields[k].optional) return r.invalid_length(k, exp);
            return true;
        },
        [&](std::size_t k) { return fields[k].optional || r.missing_field(fields[k].key); });
}

// The callback keeps a reference to v, so the destination must outlive the Field. Both helpers
// make required fields with no alias and no clear action.
Field vec3_field(std::string_view key, Vec3& v) { return {key, {}, false, [&v](Reader& r) { return read_vec3(r, v); }, {}}; }
Field f64_field(std::string_view key, double& v) { return {key, {}, false, [&v](Reader& r) { return read_f64(r, v); }, {}}; }

bool read_metacarpal(Reader& r, JsonMetacarpal& m) {
    // Table order matters here and in the readers below: it is the element order when the record
    // is given as an array, so moving an entry changes which arrays are accepted and how they are
    // read.
    const Field f[] = {vec3_field("pos", m.pos), vec3_field("rpy", m.rpy)};
    return read_record(r, "JsonMetacarpal", f);
}

bool read_bones(Reader& r, JsonBones& b) {
    const Field f[] = {f64_field("proximal", b.proximal), f64_field("middle", b.middle), f64_field("distal", b.distal)};
    return read_record(r, "JsonBones", f);
}

bool read_coupling(Reader& r, JsonCouplingK& k) {
    const Field f[] = {f64_field("K_FLEX", k.k_flex), f64_field("K_ABD", k.k_abd), f64_field("K_CROSS", k.k_cross)};
    return read_record(r, "JsonCouplingK", f);
}

// Returns the four entries shared by all fingers, each bound to g by reference. For the optional
// rotation, emplace() first creates the value so that read_vec3 can fill it in place, while null
// resets it. The key "coilRpy" is accepted as well as "coilRPY".
std::array<Field, 4> finger_fields(JsonFinger& g) {
    return {Field{"metacarpal", {}, false, [&g](Reader& r) { return read_metacarpal(r, g.metacarpal); }, {}},
            Field{"bones", {}, false, [&g](Reader& r) { return read_bones(r, g.bones); }, {}},
            vec3_field("coilOffset", g.coil_offset),
            Field{"coilRPY", "coilRpy", true, [&g](Reader& r) { return read_vec3(r, g.coil_rpy.emplace()); },
                  [&g] { g.coil_rpy.reset(); }}};
}

bool read_finger(Reader& r, JsonFinger& g) {
    const auto f = finger_fields(g);
    return read_record(r, "JsonFinger", f);
}

// The shared entries come first, so a thumb given as an array has cmcRotOffset at index 4 and
// couplingK at index 5. Both may be absent or null, in which case their optionals stay empty.
bool read_thumb(Reader& r, JsonThumbFinger& g) {
    const auto base = finger_fields(g);
    const Field f[] = {
        base[0], base[1], base[2], base[3],
        {"cmcRotOffset", {}, true, [&g](Reader& r) { return read_f64(r, g.cmc_rot_offset.emplace()); },
         [&g] { g.cmc_rot_offset.reset(); }},
        {"couplingK", {}, true, [&g](Reader& r) { return read_coupling(r, g.coupling_k.emplace()); },
         [&g] { g.coupling_k.reset(); }},
    };
    return read_record(r, "JsonThumbFinger", f);
}

bool read_finger_set(Reader& r, JsonFingerSet& s) {
    // All five fingers are required; leaving one out makes the whole parse fail.
    const Field f[] = {
        {"thumb", {}, false, [&s](Reader& r) { return read_thumb(r, s.thumb); }, {}},
        {"index", {}, false, [&s](Reader& r) { return read_finger(r, s.index); }, {}},
        {"middle", {}, false, [&s](Reader& r) { return read_finger(r, s.middle); }, {}},
        {"ring", {}, false, [&s](Reader& r) { return read_finger(r, s.ring); }, {}},
        {"pinky", {}, false, [&s](Reader& r) { return read_finger(r, s.pinky); }, {}},
    };
    return read_record(r, "JsonFingerSet", f);
}

bool read_overrides(Reader& r, JsonOverrides& o) {
    const Field f[] = {
        {"emfBase", {}, false,
         [&o](Reader& r) {
             // This table lives only while the nested record is read, which is enough because
             // read_record uses it before returning.
             const Field b[] = {vec3_field("pos", o.emf_base.pos), vec3_field("rpy", o.emf_base.rpy)};
             return read_record(r, "JsonEmfBase", b);
         },
         {}},
        {"fingers", {}, false, [&o](Reader& r) { return read_finger_set(r, o.fingers); }, {}},
    };
    return read_record(r, "JsonOverrides", f);
}

bool read_meta(Reader& r, JsonMeta& m) {
    const Field f[] = {
        {"hand", {}, false, [&m](Reader& r) { return read_string(r, m.hand); }, {}},
        {"data_dir", {}, true, [&m](Reader& r) { return read_string(r, m.data_dir.emplace()); }, [&m] { m.data_dir.reset(); }},
    };
    return read_record(r, "JsonMeta", f);
}

// The two profiles differ only in the metacarpal positions.
std::string build_skeleton(const std::array<std::string_view, 5>& meta) {
    // The numbers are held as text so that the generated JSON shows them with exactly these
    // digits.
    struct F {
        const char* name;
        const char* rpy;
        const char* bones[3];
        const char* coil;
        const char* coil_rpy;
    };
    // The order must match the entries of meta, since both are indexed by i below.
    const F fingers[5] = {
        {"thumb", "0.000, -0.061, 0.000", {"40.000", "34.000", "30.000"}, "-2.000, -3.000, 15.000", "0.000, 0.000, -0.400"},
        {"index", "0.000, 0.000, 0.000", {"44.100", "22.800", "26.000"}, "0.000, -5.000, 15.000", "0.000, 0.000, 0.000"},
        {"middle", "0.000, 0.000, 0.000", {"45.500", "26.000", "27.500"}, "0.000, -5.000, 15.000", "0.000, 0.000, 0.000"},
        {"ring", "0.000, 0.000, 0.000", {"45.700", "26.000", "26.800"}, "0.000, -5.000, 15.000", "0.000, 0.000, 0.000"},
        {"pinky", "0.000, 0.000, 0.000", {"33.000", "18.000", "26.000"}, "0.000, -5.000, 15.000", "0.000, 0.000, 0.000"},
    };
    std::string s = "{\n  \"overrides\": {\n    \"emfBase\": {\n      \"pos\": [0.000, -30.000, -45.000],\n"
                    "      \"rpy\": [0.000, 0.000, 0.000]\n    },\n    \"fingers\": {\n";
    for (int i = 0; i < 5; ++i) {
        const F& f = fingers[i];
        s += "      \"" + std::string(f.name) + "\": {\n";
        s += "        \"metacarpal\": {\n          \"pos\": [" + std::string(meta[i]) + "],\n          \"rpy\": [" +
             f.rpy + "]\n        },\n";
        s += "        \"bones\": {\n          \"proximal\": " + std::string(f.bones[0]) + ",\n          \"middle\": " +
             f.bones[1] + ",\n          \"distal\": " + f.bones[2] + "\n        },\n";
        s += "        \"coilOffset\": [" + std::string(f.coil) + "],\n        \"coilRPY\": [" + f.coil_rpy + "]\n";
        // JSON allows no comma after the last member, so the pinky's block ends without one.
        s += i < 4 ? "      },\n" : "      }\n";
    }
    s += "    }\n  },\n  \"meta\": {\n    \"hand\": \"right\",\n    \"data_dir\": \"data\"\n  },\n"
         "  \"metadata\": {\n    \"provenance\": {\n      \"hand\": \"right\",\n      \"data_dir\": \"data\"\n    }\n  }\n}\n";
    return s;
}

}  // namespace

// Each text is built on the first call and kept in a static, so the returned view stays valid for
// the rest of normal execution and concurrent first calls are synchronised by the language. Both
// are built whichever profile is asked for, and every value other than VedoZuvi2 gets the first.
std::string_view default_skeleton_json(HandProfile profile) {
    static const std::string vedozuvi = build_skeleton({"20.587, 8.440, -28.893", "29.434, -5.870, -91.917",
                                                        "7.462, -10.460, -89.544", "-13.712, -7.665, -84.429",
                                                        "-34.001, -2.269, -74.281"});
    static const std::string vedozuvi2 = build_skeleton({"16.660, 8.130, -17.017", "20.353, -3.360, -70.679",
                                                         "-1.473, -8.340, -73.903", "-21.879, -5.626, -64.714",
                                                         "-39.145, -0.761, -54.041"});
    return profile == HandProfile::VedoZuvi2 ? vedozuvi2 : vedozuvi;
}

std::expected<JsonSkeleton, std::string> parse_skeleton_json(std::string_view text) {
    JsonSkeleton s;
    Reader r(text);
    // The callbacks refer to s and text, both of which outlive the read. "meta" is parsed into
    // fields, whereas "metadata" may be any JSON value and is kept as raw text.
    const Field f[] = {
        {"overrides", {}, false, [&s](Reader& r) { return read_overrides(r, s.overrides); }, {}},
        {"meta", {}, true, [&s](Reader& r) { return read_meta(r, s.meta.emplace()); }, [&s] { s.meta.reset(); }},
        {"metadata", {}, true, [&s, text](Reader& r) { return read_any(r, text, s.metadata.emplace()); },
         [&s] { s.metadata.reset(); }},
    };
    // end() is asked only after the record was read, and it makes text left over after the record
    // an error.
    if (read_record(r, "JsonSkeleton", f) && r.end()) return s;
    r.fix_position();
    return std::unexpected(r.take_error().to_string());
}

// Inverts the emfBase pose: the rotation becomes its transpose and the position -(R^T * p). The
// built-in skeletons have zero rotation and position (0, -30, -45), which gives (0, 30, 45). Of
// each finger only the metacarpal position, bone lengths and coil pose are carried over, with
// units unchanged.
HandModel hand_model_from_skeleton(const JsonSkeleton& s) {
    HandModel m;
    const Mat3 rt = rpy_to_rotation(s.overrides.emf_base.rpy).transpose();
    m.emf_tx_pos = -(rt * s.overrides.emf_base.pos);
    m.emf_tx_rpy = rotation_to_rpy(rt);
    auto geometry = [](const JsonFinger& g) {
        FingerGeometry out;
        out.meta_pos = g.metacarpal.pos;
        out.bones = {g.bones.proximal, g.bones.middle, g.bones.distal};
        out.emf_rx_pos = g.coil_offset;
        // A coil rotation that was absent or null counts as no rotation.
        out.emf_rx_rpy = g.coil_rpy.value_or(Vec3::Zero());
        return out;
    };
    const JsonFingerSet& f = s.overrides.fingers;
    m.thumb = geometry(f.thumb);
    // The push order is part of the contract: write_calibrated_urdf names the fingers by index and
    // expects index, middle, ring and pinky to follow the thumb.
    for (const JsonFinger* g : {&f.index, &f.middle, &f.ring, &f.pinky}) m.fingers.push_back(geometry(*g));
    return m;
}

}  // namespace tarsel
