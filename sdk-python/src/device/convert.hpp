// Untyped values between Python and the two text value models: JSON (payloads of JSON-encoded
// resources) and the parameter store's TOML values. All run under the interpreter lock and
// throw pyk::PyErr / pyk::LazyErr.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "kova/json/param_value.hpp"

namespace kova::pymod {

// Objects become dicts with their keys in ascending order; non-finite numbers become None.
PyObject* json_value_to_py(const nlohmann::json& j);
// KovaException "JSON parse error: ..." for text that is not one JSON document.
PyObject* json_bytes_to_py(std::span<const std::uint8_t> bytes);
// Compact JSON text, keys sorted; TypeError "Cannot convert <type> to JSON value".
std::string py_to_json_bytes(PyObject* o);
// TypeError "Cannot convert <type> to TOML value" for None, dict and other types.
param::Value py_to_toml_value(PyObject* o);
// A date, time or date-time becomes the str of its TOML text.
PyObject* toml_value_to_py(const param::Value& v);
// A Python value in a JSON form (a dict with str keys, a list or other sequence, a number, a bool,
// a str) as a value tree, numbers as they are (NaN and infinities kept, for the checks to see);
// TypeError "'<type>' object cannot be cast as '<name>'" for anything else.
param::Value py_json_form_to_tree(PyObject* o, const char* name);
// Whether every table member of `given` is a member of `read` (at any depth): what a reader
// skipped is missing from the value it read.
bool members_within(const param::Value& given, const param::Value& read);

}  // namespace kova::pymod
