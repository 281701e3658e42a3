// What _kova_sdk offers other extension modules through its capsule "kova_sdk._kova_sdk._values_api":
// conversion between the compact form of a record and the Python value class of the same name.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace kova::pyv {

struct ValuesApi {
    int version;  // 1
    // Compact bytes of the record named `name` -> new instance of its class (null with an exception).
    PyObject* (*decode)(const char* name, const std::uint8_t* data, std::size_t size);
    // Instance of the class named `name` -> compact bytes of its record (null with an exception;
    // ValueError carries the failure text of a wrong fixed-size field).
    PyObject* (*encode)(const char* name, PyObject* value);
};

inline constexpr const char* kValuesApiCapsule = "kova_sdk._kova_sdk._values_api";

// Adds the capsule to the module.
void add_values_api(PyObject* module);

}  // namespace kova::pyv
