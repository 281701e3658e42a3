#!/usr/bin/env python3
"""Generates the C++ view of the message catalogue: plain structs, their compile-time field
descriptions, the schema-identifier table and the per-identifier visitor.

Usage: generate.py OUT_DIR
Writes OUT_DIR/kova/core/schemas.hpp and OUT_DIR/schemas_table.cpp (only when changed).
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import catalogue  # noqa: E402

SCALARS = [  # (id, name, type expression)
    (0x0001, "u8", "u8"), (0x0002, "u16", "u16"), (0x0003, "u32", "u32"), (0x0004, "u64", "u64"),
    (0x0005, "i8", "i8"), (0x0006, "i16", "i16"), (0x0007, "i32", "i32"), (0x0008, "i64", "i64"),
    (0x0009, "f32", "f32"), (0x000A, "f64", "f64"), (0x000B, "bool", "bool"), (0x000C, "String", "string"),
    (0x0011, "Vec<u8>", "bytes"), (0x0012, "Vec<u16>", "seq<u16>"), (0x0013, "Vec<i16>", "seq<i16>"),
    (0x0014, "Vec<f32>", "seq<f32>"), (0x0015, "Vec<f64>", "seq<f64>"),
]
# Scalars and vectors the payload encoder writes with the fixed-region writer.
SCALAR_PAYLOAD_ENCODE = {0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006, 0x0007, 0x0008, 0x0009, 0x000A,
                         0x000B, 0x000C, 0x0011, 0x0012, 0x0013, 0x0014}

PRIM = {
    "u8": "std::uint8_t", "u16": "std::uint16_t", "u32": "std::uint32_t", "u64": "std::uint64_t",
    "i8": "std::int8_t", "i16": "std::int16_t", "i32": "std::int32_t", "i64": "std::int64_t",
    "f32": "float", "f64": "double", "bool": "bool", "string": "std::string",
    "bytes": "std::vector<std::uint8_t>", "T": "T",
}

records = {r.name: r for r in catalogue.RECORDS + catalogue.MESSAGES}
enums = {e.name: e for e in catalogue.ENUMS}


def fail(msg):
    sys.exit(f"catalogue: {msg}")


def cpp_type(expr):
    expr = expr.strip()
    if expr in PRIM:
        return PRIM[expr]
    m = re.fullmatch(r"seq<(.+)>", expr)
    if m:
        return f"std::vector<{cpp_type(m.group(1))}>"
    m = re.fullmatch(r"array<(\d+),(.+)>", expr)
    if m:
        return f"std::array<{cpp_type(m.group(2))}, {int(m.group(1))}>"
    m = re.fullmatch(r"optional<(.+)>", expr)
    if m:
        return f"std::optional<{cpp_type(m.group(1))}>"
    m = re.fullmatch(r"(\w+)<(f32|f64)>", expr)
    if m and m.group(1) in records and records[m.group(1)].generic:
        return f"{m.group(1)}<{PRIM[m.group(2)]}>"
    if expr in records:
        if records[expr].generic:
            fail(f"generic record {expr} used without its parameter")
        return expr
    if expr in enums:
        return expr
    fail(f"unknown type expression {expr!r}")


def referenced(expr):
    """Record names a type expression refers to."""
    out = []
    for tok in re.findall(r"[A-Za-z_]\w*", expr):
        if tok in records:
            out.append(tok)
    return out


def cpp_str(s):
    if s is None:
        return '""'
    b = s.encode("utf-8")
    out = []
    for ch in b:
        if ch == 0x22:
            out.append('\\"')
        elif ch == 0x5C:
            out.append("\\\\")
        elif 0x20 <= ch < 0x7F:
            out.append(chr(ch))
        else:
            out.append("\\%03o" % ch)
    return '"' + "".join(out) + '"'


def min_encoded_size(expr, seen=()):
    """Smallest compact encoding of a value of the type (used for the no-empty-record guard)."""
    expr = expr.strip()
    if expr in ("u8", "i8", "bool", "u16", "u32", "u64", "i16", "i32", "i64", "string", "bytes"):
        return 1
    if expr in ("f32", "T"):
        return 4
    if expr == "f64":
        return 8
    if re.fullmatch(r"seq<.+>", expr) or re.fullmatch(r"optional<.+>", expr):
        return 1
    m = re.fullmatch(r"array<(\d+),(.+)>", expr)
    if m:
        return int(m.group(1)) * min_encoded_size(m.group(2), seen)
    m = re.fullmatch(r"(\w+)<(f32|f64)>", expr)
    if m:
        return 4 * (4 if m.group(2) == "f32" else 8)
    if expr in enums:
        return 1
    if expr in records:
        return sum(min_encoded_size(f.type, seen) for f in records[expr].fields)
    fail(f"unknown type {expr}")


def topo_order():
    order, state = [], {}

    def visit(name):
        if state.get(name) == 2:
            return
        if state.get(name) == 1:
            fail(f"record cycle through {name}")
        state[name] = 1
        for f in records[name].fields:
            for dep in referenced(f.type):
                if dep != name:
                    visit(dep)
        state[name] = 2
        order.append(name)

    for r in catalogue.RECORDS + catalogue.MESSAGES:
        visit(r.name)
    return order


def validate():
    ids = [r.schema_id for r in catalogue.MESSAGES]
    if len(set(ids)) != len(ids):
        fail("duplicate schema id")
    if len(catalogue.MESSAGES) + len(SCALARS) != 101:
        fail("the catalogue must hold 101 identifiers")
    for r in records.values():
        names = [f.name for f in r.fields]
        if len(set(names)) != len(names):
            fail(f"duplicate field in {r.name}")
        for f in r.fields:
            cpp_type(f.type) if not r.generic else None
        # A record that can encode to zero bytes would let a hostile sequence count spin forever.
        if not r.generic and min_encoded_size(r.name) == 0:
            fail(f"{r.name} can encode to zero bytes")


def gen_header():
    out = []
    w = out.append
    w("// Generated from core/catalogue/catalogue.py by core/catalogue/generate.py. Do not edit.")
    w("#pragma once")
    w("")
    w("#include <array>")
    w("#include <cstdint>")
    w("#include <optional>")
    w("#include <string>")
    w("#include <string_view>")
    w("#include <vector>")
    w("")
    w('#include "kova/core/meta.hpp"')
    w("")
    w("namespace kova::core::schemas {")
    w("")
    for e in catalogue.ENUMS:
        vals = ", ".join(f"{v.name} = {i}" for i, v in enumerate(e.values))
        w(f"enum class {e.name} : std::uint32_t {{ {vals} }};")
    w("")
    for name in topo_order():
        r = records[name]
        if r.generic:
            w("template <class T>")
        w(f"struct {name} {{")
        for f in r.fields:
            init = "{}"
            if f.default is not None:
                init = "{" + str(f.default) + "}"
            w(f"    {cpp_type(f.type)} {f.name}{init};")
        w(f"    friend bool operator==(const {name}&, const {name}&) = default;")
        w("};")
    w("")
    w("}  // namespace kova::core::schemas")
    w("")
    w("namespace kova::core::meta {")
    w("")
    for e in catalogue.ENUMS:
        n = len(e.values)
        w(f"template <>")
        w(f"struct EnumMeta<schemas::{e.name}> {{")
        w(f"    static constexpr std::string_view name = {cpp_str(e.name)};")
        w(f"    static constexpr std::string_view description = {cpp_str(e.description)};")
        w(f"    static constexpr std::array<std::string_view, {n}> names = {{" +
          ", ".join(cpp_str(v.name) for v in e.values) + "};")
        w(f"    static constexpr std::array<std::string_view, {n}> descriptions = {{" +
          ", ".join(cpp_str(v.description) for v in e.values) + "};")
        w("};")
    for name in topo_order():
        r = records[name]
        qual = f"kova_core::schemas::generated::{r.module}::{r.name}"
        if r.generic:
            w("template <class T>")
            w(f"struct RecordMeta<schemas::{name}<T>> {{")
            cls = f"schemas::{name}<T>"
        else:
            w("template <>")
            w(f"struct RecordMeta<schemas::{name}> {{")
            cls = f"schemas::{name}"
        w(f"    using Self = {cls};")
        w(f"    static constexpr std::string_view name = {cpp_str(r.name)};")
        w(f"    static constexpr std::string_view module = {cpp_str(r.module)};")
        w(f"    static constexpr std::string_view qualified = {cpp_str(qual)};")
        w(f"    static constexpr std::string_view description = {cpp_str(r.description)};")
        w(f"    static constexpr std::uint16_t schema_id = {r.schema_id or 0};")
        fs = []
        for f in r.fields:
            optional = f.type.startswith("optional<")
            required = not optional and f.default is None
            if f.description is not None or not required:
                fs.append(f"field({cpp_str(f.name)}, &Self::{f.name}, {cpp_str(f.description or '')}, "
                          f"{'true' if required else 'false'}, {'true' if f.default is not None else 'false'}, "
                          f"{int(f.default or 0)})")
            else:
                fs.append(f"field({cpp_str(f.name)}, &Self::{f.name})")
        w("    static constexpr auto fields = fields_of(")
        w("        " + ",\n        ".join(fs) + ");")
        w("};")
    w("")
    w("}  // namespace kova::core::meta")
    w("")
    w("namespace kova::core::schemas {")
    w("")
    w("struct TypeInfo {")
    w("    std::uint16_t schema_id;")
    w("    std::string_view name;")
    w("    bool decode;          // compact decode")
    w("    bool payload_encode;  // fixed-region writer of the payload encoder")
    w("    bool json;            // JSON writer and reader")
    w("    bool py_class;        // Python value class")
    w("};")
    w("")
    w("inline constexpr std::size_t kCatalogueSize = 101;")
    w("// The catalogue in declaration order (the recorder registers schemas in this order).")
    w("extern const std::array<TypeInfo, kCatalogueSize> kCatalogue;")
    w("")
    w("// Name of the type an identifier names: \"INVALID\" for 0, \"Unknown\" for unlisted values.")
    w("std::string_view schema_type_name(std::uint16_t schema_id) noexcept;")
    w("const TypeInfo* type_info(std::uint16_t schema_id) noexcept;")
    w("")
    w("// Calls f.template operator()<T>() with the C++ type of the identifier; false when unknown.")
    w("template <class F>")
    w("bool visit_schema_id(std::uint16_t schema_id, F&& f) {")
    w("    switch (schema_id) {")
    for sid, _, expr in SCALARS:
        w(f"        case 0x{sid:04X}: f.template operator()<{cpp_type(expr)}>(); return true;")
    for r in catalogue.MESSAGES:
        w(f"        case 0x{r.schema_id:04X}: f.template operator()<{r.name}>(); return true;")
    w("        default: return false;")
    w("    }")
    w("}")
    w("")
    w("}  // namespace kova::core::schemas")
    w("")
    return "\n".join(out)


def gen_table():
    out = []
    w = out.append
    w("// Generated from core/catalogue/catalogue.py by core/catalogue/generate.py. Do not edit.")
    w('#include "kova/core/schemas.hpp"')
    w("")
    w("namespace kova::core::schemas {")
    w("")
    w("const std::array<TypeInfo, kCatalogueSize> kCatalogue = {{")
    for sid, name, _ in SCALARS:
        pe = "true" if sid in SCALAR_PAYLOAD_ENCODE else "false"
        w(f"    {{0x{sid:04X}, {cpp_str(name)}, true, {pe}, true, false}},")
    for r in catalogue.MESSAGES:
        b = lambda v: "true" if v else "false"  # noqa: E731
        w(f"    {{0x{r.schema_id:04X}, {cpp_str(r.name)}, {b(r.decode)}, {b(r.payload_encode)}, {b(r.json)}, "
          f"{b(r.py_class)}}},")
    w("}};")
    w("")
    w("const TypeInfo* type_info(std::uint16_t schema_id) noexcept {")
    w("    switch (schema_id) {")
    all_ids = [s[0] for s in SCALARS] + [r.schema_id for r in catalogue.MESSAGES]
    for i, sid in enumerate(all_ids):
        w(f"        case 0x{sid:04X}: return &kCatalogue[{i}];")
    w("        default: return nullptr;")
    w("    }")
    w("}")
    w("")
    w("std::string_view schema_type_name(std::uint16_t schema_id) noexcept {")
    w('    if (schema_id == 0) return "INVALID";')
    w("    const TypeInfo* t = type_info(schema_id);")
    w('    return t ? t->name : std::string_view("Unknown");')
    w("}")
    w("")
    w("}  // namespace kova::core::schemas")
    w("")
    return "\n".join(out)


def write_if_changed(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.exists(path) and open(path, encoding="utf-8").read() == text:
        return
    with open(path, "w", encoding="utf-8") as fh:
        fh.write(text)


def main():
    validate()
    out_dir = sys.argv[1]
    write_if_changed(os.path.join(out_dir, "kova", "core", "schemas.hpp"), gen_header())
    write_if_changed(os.path.join(out_dir, "schemas_table.cpp"), gen_table())


if __name__ == "__main__":
    main()
