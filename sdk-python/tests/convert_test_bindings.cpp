// The untyped conversions between Python objects and JSON and TOML values, for the Python tests
// of their edge cases (no device resource can be made to carry every document).
#include <pybind11/pybind11.h>

#include "device/convert.hpp"
#include "kit/kit.hpp"
#include "kova/json/param_toml.hpp"

namespace py = pybind11;

namespace kit_test {

namespace {

// A null result means a Python exception is already pending; error_already_set takes it over so
// that pybind11 can raise it again. Any other pointer must be a new reference, because it is
// adopted without an increment.
py::object steal_or_throw(PyObject* o) {
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

}  // namespace

void add_convert_test_bindings(py::module_& m) {
    using namespace kova;
    m.def("json_to_py", [](py::bytes b) {
        const std::string s = b;
        return steal_or_throw(pyk::guarded<PyObject*>(nullptr, [&] {
            return pymod::json_bytes_to_py({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
        }));
    }, "json_bytes_to_py");
    m.def("py_to_json", [](py::handle o) {
        return steal_or_throw(pyk::guarded<PyObject*>(nullptr, [&] {
            const std::string text = pymod::py_to_json_bytes(o.ptr());
            // The bytes object copies the text, so the local string may go away when the lambda
            // returns.
            return pyk::check(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        }));
    }, "py_to_json_bytes");
    // Both directions run under one guard, so an object TOML cannot hold and a value that fails on
    // the way back both reach Python as ordinary exceptions.
    m.def("py_to_toml_to_py", [](py::handle o) {
        return steal_or_throw(pyk::guarded<PyObject*>(nullptr, [&] {
            return pymod::toml_value_to_py(pymod::py_to_toml_value(o.ptr()));
        }));
    }, "toml_value_to_py(py_to_toml_value(o))");
    m.def("toml_to_py", [](const std::string& text) {
        auto t = param::parse_toml_text(text);
        // A parse failure comes back as a value with no Python exception pending, so it is raised
        // here rather than through steal_or_throw.
        if (!t) throw py::value_error(t.error());
        return steal_or_throw(pyk::guarded<PyObject*>(nullptr, [&] {
            return pymod::toml_value_to_py(param::Value(std::move(*t)));
        }));
    }, "toml_value_to_py of a parsed TOML document");
}

}  // namespace kit_test
