#include "device/convert.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "kit/convert.hpp"
#include "module/errors.hpp"

namespace kova::pymod {

using nlohmann::json;

PyObject* json_value_to_py(const json& j) {
    switch (j.type()) {
    case json::value_t::null: return Py_NewRef(Py_None);
    case json::value_t::boolean: return Py_NewRef(j.get<bool>() ? Py_True : Py_False);
    case json::value_t::number_integer: return pyk::check(PyLong_FromLongLong(j.get<std::int64_t>()));
    case json::value_t::number_unsigned: {
        const auto u = j.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return pyk::check(PyLong_FromLongLong(static_cast<std::int64_t>(u)));
        return pyk::check(PyFloat_FromDouble(static_cast<double>(u)));
    }
    case json::value_t::number_float: {
        const double d = j.get<double>();
        if (!std::isfinite(d)) return Py_NewRef(Py_None);
        return pyk::check(PyFloat_FromDouble(d));
    }
    case json::value_t::string: {
        const auto& s = j.get_ref<const std::string&>();
        return pyk::check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    }
    case json::value_t::array: {
        PyObject* list = pyk::check(PyList_New(static_cast<Py_ssize_t>(j.size())));
        Py_ssize_t i = 0;
        for (const auto& e : j) {
            PyObject* item;
            try {
                item = json_value_to_py(e);
            } catch (...) {
                Py_DECREF(list);
                throw;
            }
            PyList_SET_ITEM(list, i++, item);
        }
        return list;
    }
    case json::value_t::object: {
        PyObject* dict = pyk::check(PyDict_New());
        try {
            for (const auto& [k, v] : j.items()) {  // nlohmann keeps keys in ascending order
                PyObject* item = json_value_to_py(v);
                const int rc = PyDict_SetItemString(dict, k.c_str(), item);
                Py_DECREF(item);
                if (rc < 0) pyk::throw_pending();
            }
        } catch (...) {
            Py_DECREF(dict);
            throw;
        }
        return dict;
    }
    default: return Py_NewRef(Py_None);
    }
}

namespace {

[[noreturn]] void cannot_convert(PyObject* o, const char* to) {
    const std::string msg = std::string("Cannot convert ") + pyk::type_name(o) + " to " + to + " value";
    pyk::raise(PyExc_TypeError, msg);
}

std::int64_t to_i64(PyObject* o) {
    const long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) pyk::throw_pending();
    return v;
}

std::string to_str(PyObject* o) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) pyk::throw_pending();
    return std::string(s, static_cast<std::size_t>(n));
}

json py_to_json(PyObject* o) {
    if (o == Py_None) return nullptr;
    if (PyBool_Check(o)) return o == Py_True;
    if (PyLong_Check(o)) return to_i64(o);
    if (PyFloat_Check(o)) {
        const double d = PyFloat_AS_DOUBLE(o);
        if (!std::isfinite(d)) return nullptr;
        return d;
    }
    if (PyUnicode_Check(o)) return to_str(o);
    if (PyList_Check(o)) {
        json a = json::array();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) a.push_back(py_to_json(PyList_GET_ITEM(o, i)));
        return a;
    }
    if (PyDict_Check(o)) {
        json obj = json::object();
        const Py_ssize_t size = PyDict_Size(o);
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(o, &pos, &k, &v)) {
            if (!PyUnicode_Check(k)) {
                const std::string msg = std::string("'") + pyk::type_name(k) + "' object cannot be converted to 'PyString'";
                pyk::raise(PyExc_TypeError, msg);
            }
            Py_INCREF(k);
            Py_INCREF(v);
            json item;
            try {
                item = py_to_json(v);
            } catch (...) {
                Py_DECREF(k);
                Py_DECREF(v);
                throw;
            }
            std::string key = to_str(k);
            Py_DECREF(k);
            Py_DECREF(v);
            if (PyDict_Size(o) != size) pyk::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            obj[key] = std::move(item);
        }
        return obj;
    }
    cannot_convert(o, "JSON");
}

}  // namespace

PyObject* json_bytes_to_py(std::span<const std::uint8_t> bytes) {
    json j;
    try {
        j = json::parse(bytes.begin(), bytes.end());
    } catch (const json::exception& e) {
        throw kova_exception_from_string(std::string("JSON parse error: ") + e.what());
    }
    return json_value_to_py(j);
}

std::string py_to_json_bytes(PyObject* o) {
    const json j = py_to_json(o);
    try {
        return j.dump();
    } catch (const json::exception& e) {
        throw kova_exception_from_string(std::string("JSON serialize error: ") + e.what());
    }
}

param::Value py_to_toml_value(PyObject* o) {
    if (PyBool_Check(o)) return param::Value(o == Py_True);
    if (PyLong_Check(o)) return param::Value(to_i64(o));
    if (PyFloat_Check(o)) return param::Value(PyFloat_AS_DOUBLE(o));
    if (PyUnicode_Check(o)) return param::Value(to_str(o));
    if (PyList_Check(o)) {
        param::Array a;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) a.push_back(py_to_toml_value(PyList_GET_ITEM(o, i)));
        return param::Value(std::move(a));
    }
    cannot_convert(o, "TOML");
}

PyObject* toml_value_to_py(const param::Value& v) {
    switch (v.kind()) {
    case param::Value::String: return pyk::to_py(*v.get<std::string>());
    case param::Value::Integer: return pyk::check(PyLong_FromLongLong(*v.get<std::int64_t>()));
    case param::Value::Float: return pyk::check(PyFloat_FromDouble(*v.get<double>()));
    case param::Value::Boolean: return Py_NewRef(*v.get<bool>() ? Py_True : Py_False);
    case param::Value::Date: return Py_NewRef(Py_None);
    case param::Value::ArrayKind: {
        const auto& a = *v.get<param::Array>();
        PyObject* list = pyk::check(PyList_New(static_cast<Py_ssize_t>(a.size())));
        for (std::size_t i = 0; i < a.size(); ++i) {
            PyObject* item;
            try {
                item = toml_value_to_py(a[i]);
            } catch (...) {
                Py_DECREF(list);
                throw;
            }
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
        }
        return list;
    }
    case param::Value::TableKind: {
        PyObject* dict = pyk::check(PyDict_New());
        try {
            for (const auto& [k, e] : *v.get<param::Table>()) {
                PyObject* item = toml_value_to_py(e);
                const int rc = PyDict_SetItemString(dict, k.c_str(), item);
                Py_DECREF(item);
                if (rc < 0) pyk::throw_pending();
            }
        } catch (...) {
            Py_DECREF(dict);
            throw;
        }
        return dict;
    }
    }
    return Py_NewRef(Py_None);
}

}  // namespace kova::pymod
