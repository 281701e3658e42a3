// Untyped values between Python and the two text value models: JSON (payloads of JSON-encoded
// resources) and the parameter store's TOML values. All run under the interpreter lock and
// throw pyk::PyErr / pyk::LazyErr.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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
// How a record's JSON form becomes its value object: the record's name, its value class (null for
// a record without one) and its members in declaration order, each with the form of the record it
// holds, alone or in a list.
struct JsonForm {
    struct Member {
        std::string_view name;
        const JsonForm* record = nullptr;
        bool list = false;
    };
    std::string_view name;
    PyTypeObject* (*value_type)() = nullptr;
    std::span<const Member> members;
};
// The value object (a new reference) of a record's JSON form: a dict of its members or a list or
// tuple of them in order (a JSON array; a numpy array holds numbers, never a record's members),
// each member converted as the class's constructor converts it, a member that holds records in
// their JSON form too; a value object as it is. TypeError "'<type>' object cannot be read as
// '<name>': <why>" for a form the constructor refuses, <why> naming the member and what it got.
PyObject* json_form_value_object(PyObject* o, const JsonForm& form);

}  // namespace kova::pymod
