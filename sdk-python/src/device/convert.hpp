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
PyObject* toml_value_to_py(const param::Value& v);

}  // namespace kova::pymod
