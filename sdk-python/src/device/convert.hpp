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
// Compact JSON text, keys sorted; TypeError "Cannot convert <type> to JSON value", KovaException
// "Serialization error" for a non-finite float (JSON has no form for it).
std::string py_to_json_bytes(PyObject* o);
// TypeError "Cannot convert <type> to TOML value" for None, dict and other types.
param::Value py_to_toml_value(PyObject* o);
// A date, time or date-time becomes the str of its TOML text.
PyObject* toml_value_to_py(const param::Value& v);
// How a record's plain forms become its value object: the record's name, its value class (null for
// a record without one), its members in declaration order, each with the form of the record it
// holds, alone or in a list, or whether it holds one integer, and whether the record is one list
// (whose items alone are a form too).
struct JsonForm {
    struct Member {
        std::string_view name;
        const JsonForm* record = nullptr;
        bool list = false;
        bool integer = false;
    };
    std::string_view name;
    PyTypeObject* (*value_type)() = nullptr;
    std::span<const Member> members;
    bool items = false;
};
// The value object (a new reference) a record's value is written from, the same on every encoding:
// a value object as it is; a dict of its members or a list or tuple of them in order (its JSON
// form); for a record of one list, the list's items alone too (a list or tuple of another length
// than one, a numpy array, or a list of one that is no list of its members), each member converted
// as the class's constructor converts it, a member that holds records in their plain forms too, an
// integer member from an integral float too (the constructor checks its range).
// TypeError "'<type>' object cannot be cast as '<name>'" for another object, and "'<type>' object
// cannot be read as '<name>': <why>" for a form the constructor refuses, <why> naming the member
// and what it got.
PyObject* record_value_object(PyObject* o, const JsonForm& form);

}  // namespace kova::pymod
