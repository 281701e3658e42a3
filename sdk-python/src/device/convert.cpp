#include "device/convert.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <limits>
#include <nlohmann/json.hpp>

#include "device/resource_value.hpp"
#include "kit/convert.hpp"
#include "module/errors.hpp"

namespace kova::pymod {

using nlohmann::json;

namespace {

// Nesting bound of every conversion here: user objects and received documents may be nested
// deeper than the C stack allows to recurse.
constexpr int kMaxDepth = 1000;

void enter(int depth, const char* what) {
    if (depth > kMaxDepth) {
        pyk::raise(PyExc_RecursionError,
                   "maximum nesting depth of " + std::to_string(kMaxDepth) + " exceeded while converting " + what);
    }
}

// Keys keep their full length: a NUL inside is part of the key.
void put_item(PyObject* dict, const std::string& key, PyObject* item) {
    PyObject* k = PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()));
    const int rc = k ? PyDict_SetItem(dict, k, item) : -1;
    Py_XDECREF(k);
    Py_DECREF(item);
    if (rc < 0) pyk::throw_pending();
}

PyObject* json_to_py(const json& j, int depth);

}  // namespace

PyObject* json_value_to_py(const json& j) { return json_to_py(j, 1); }

namespace {

PyObject* json_to_py(const json& j, int depth) {
    enter(depth, "a JSON value to Python");
    switch (j.type()) {
    case json::value_t::null: return Py_NewRef(Py_None);
    case json::value_t::boolean: return Py_NewRef(j.get<bool>() ? Py_True : Py_False);
    case json::value_t::number_integer: return pyk::check(PyLong_FromLongLong(j.get<std::int64_t>()));
    // an integer stays one: what a u64 resource holds reads back exactly, and writes back
    case json::value_t::number_unsigned: return pyk::check(PyLong_FromUnsignedLongLong(j.get<std::uint64_t>()));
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
                item = json_to_py(e, depth + 1);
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
                put_item(dict, k, json_to_py(v, depth + 1));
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

[[noreturn]] void cannot_convert(PyObject* o, const char* to) {
    const std::string msg = std::string("Cannot convert ") + pyk::type_name(o) + " to " + to + " value";
    pyk::raise(PyExc_TypeError, msg);
}

// A reference held for a scope (under the interpreter lock).
struct Held {
    PyObject* o;
    explicit Held(PyObject* p) : o(p) {}
    ~Held() { Py_XDECREF(o); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

// A numpy scalar or array as the plain object it holds (an array as its nested list, a 0-d one as
// its one value), a new reference; a value no plain Python object holds (a long double) is refused.
PyObject* numpy_plain(PyObject* o, const char* to) {
    const bool array = std::string_view(Py_TYPE(o)->tp_name) == "numpy.ndarray";
    PyObject* plain = PyObject_CallMethod(o, array ? "tolist" : "item", nullptr);
    if (!plain) {
        pyk::clear_conversion_failure();
        cannot_convert(o, to);
    }
    if (resource_value::is_numpy(plain)) {
        Py_DECREF(plain);
        cannot_convert(o, to);
    }
    return plain;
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

// An int within the 64-bit ranges, signed or unsigned: what a JSON resource's get() gives sets back.
json json_integer(PyObject* o) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) pyk::throw_pending();
    if (overflow == 0) return static_cast<std::int64_t>(v);
    const unsigned long long u = overflow > 0 ? PyLong_AsUnsignedLongLong(o) : 0;
    if (overflow < 0 || (u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        PyErr_Clear();
        pyk::raise(PyExc_OverflowError, "int too big to convert");
    }
    return static_cast<std::uint64_t>(u);
}

json py_to_json(PyObject* o, int depth) {
    enter(depth, "to JSON value");
    if (o == Py_None) return nullptr;
    if (PyBool_Check(o)) return o == Py_True;
    if (PyLong_Check(o)) return json_integer(o);
    if (PyFloat_Check(o)) {
        const double d = PyFloat_AS_DOUBLE(o);
        // JSON has no form for it: null would reach the device, a value the caller did not mean
        if (!std::isfinite(d)) throw kova_exception_from_str("Serialization error");
        return d;
    }
    if (PyUnicode_Check(o)) return to_str(o);
    if (PyList_Check(o)) {
        json a = json::array();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) a.push_back(py_to_json(PyList_GET_ITEM(o, i), depth + 1));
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
                item = py_to_json(v, depth + 1);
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
    if (resource_value::is_numpy(o)) {
        const Held plain(numpy_plain(o, "JSON"));
        return py_to_json(plain.o, depth);
    }
    cannot_convert(o, "JSON");
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `t` is a JSON number whose value lies beyond the largest double.
bool overflows_double(std::string_view t) {
    std::size_t i = t.starts_with('-') ? 1 : 0;
    const std::size_t int_start = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    const std::size_t int_digits = i - int_start;
    if (int_digits == 0 || (int_digits > 1 && t[int_start] == '0')) return false;
    // Decimal exponent of the first non-zero digit, from the digits as written.
    std::int64_t lead = -1;
    for (std::size_t k = int_start; k < i; ++k) {
        if (t[k] != '0') {
            lead = static_cast<std::int64_t>(i - k) - 1;
            break;
        }
    }
    if (i < t.size() && t[i] == '.') {
        const std::size_t frac_start = ++i;
        while (i < t.size() && is_digit(t[i])) ++i;
        if (i == frac_start) return false;
        for (std::size_t k = frac_start; lead < 0 && k < i; ++k) {
            if (t[k] != '0') lead = -static_cast<std::int64_t>(k - frac_start) - 1;
        }
    }
    std::int64_t exp = 0;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        const bool neg = i < t.size() && t[i] == '-';
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (i == t.size()) return false;
        for (; i < t.size() && is_digit(t[i]); ++i) exp = std::min<std::int64_t>(exp * 10 + (t[i] - '0'), 1'000'000'000);
        if (neg) exp = -exp;
    }
    if (i != t.size() || lead < 0 || lead + exp < 308) return false;
    if (lead + exp > 308) return true;
    double d = 0;
    const auto r = std::from_chars(t.data() + (t[0] == '-'), t.data() + t.size(), d);
    return r.ec == std::errc::result_out_of_range || std::isinf(d);
}

// A number beyond the largest double reads as None, the rest of the document as it is; nlohmann
// refuses the whole document instead, so such numbers become `null` first (padded to the same
// length, so error positions stay).
std::optional<std::string> null_overflowing_numbers(std::string_view text) {
    std::optional<std::string> out;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') i += 2;
            else {
                in_string = c != '"';
                ++i;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            ++i;
            continue;
        }
        if (c != '-' && !is_digit(c)) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && (is_digit(text[end]) || std::string_view("+-.eE").find(text[end]) != std::string_view::npos))
            ++end;
        if (overflows_double(text.substr(i, end - i))) {
            if (!out) out.emplace(text);
            out->replace(i, end - i, "null" + std::string(end - i - 4, ' '));
        }
        i = end;
    }
    return out;
}

}  // namespace

PyObject* json_bytes_to_py(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const auto patched = null_overflowing_numbers(text);
    json j;
    try {
        j = json::parse(patched ? std::string_view(*patched) : text);
    } catch (const json::exception& e) {
        throw kova_exception_from_string(std::string("JSON parse error: ") + e.what());
    }
    return json_value_to_py(j);
}

std::string py_to_json_bytes(PyObject* o) {
    const json j = py_to_json(o, 1);
    try {
        return j.dump();
    } catch (const json::exception& e) {
        throw kova_exception_from_string(std::string("JSON serialize error: ") + e.what());
    }
}

namespace {

param::Value py_to_toml(PyObject* o, int depth);

param::Value py_to_toml(PyObject* o, int depth) {
    enter(depth, "to TOML value");
    if (PyBool_Check(o)) return param::Value(o == Py_True);
    if (PyLong_Check(o)) return param::Value(to_i64(o));
    if (PyFloat_Check(o)) return param::Value(PyFloat_AS_DOUBLE(o));
    if (PyUnicode_Check(o)) return param::Value(to_str(o));
    if (PyList_Check(o) || PyTuple_Check(o)) {
        // a snapshot: an item's conversion may run Python code that changes the list
        const Held items(pyk::check(PySequence_Tuple(o)));
        param::Array a;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.o); ++i)
            a.push_back(py_to_toml(PyTuple_GET_ITEM(items.o, i), depth + 1));
        return param::Value(std::move(a));
    }
    if (resource_value::is_numpy(o)) {
        const Held plain(numpy_plain(o, "TOML"));
        return py_to_toml(plain.o, depth);
    }
    cannot_convert(o, "TOML");
}

PyObject* json_form_object(PyObject* o, const JsonForm& form);

// A numpy array of one or more dimensions as its nested list (a new reference), else null: a form
// of a record (or of its list) as the list it holds is.
PyObject* array_list(PyObject* o) {
    if (std::string_view(Py_TYPE(o)->tp_name) != "numpy.ndarray") return nullptr;
    if (PyObject_Length(o) < 0) {
        pyk::clear_conversion_failure();
        return nullptr;
    }
    return pyk::check(PyObject_CallMethod(o, "tolist", nullptr));
}

const JsonForm::Member* member_named(const JsonForm& form, std::string_view name) {
    for (const auto& m : form.members)
        if (m.name == name) return &m;
    return nullptr;
}

// A member as its class's constructor takes it; a record in its JSON form becomes its value object,
// an integral float held by an integer member its int (a float of another value is refused here).
PyObject* member_object(PyObject* v, const JsonForm::Member* m) {
    if (!m || (!m->record && !m->integer)) return Py_NewRef(v);
    try {
        if (m->integer) {
            if (PyLong_Check(v) || !(PyFloat_Check(v) || resource_value::is_numpy(v))) return Py_NewRef(v);
            return resource_value::integral(v);
        }
        if (!m->list) return json_form_object(v, *m->record);
        const Held rows(array_list(v));
        if (rows.o) v = rows.o;
        // another sequence goes as it is: the constructor says what it takes
        if (!PyList_Check(v) && !PyTuple_Check(v)) return Py_NewRef(v);
        const Held items(pyk::check(PySequence_Tuple(v)));  // a snapshot: conversions may run Python code
        const Py_ssize_t n = PyTuple_GET_SIZE(items.o);
        Held out(pyk::check(PyList_New(n)));
        for (Py_ssize_t i = 0; i < n; ++i)
            PyList_SET_ITEM(out.o, i, json_form_object(PyTuple_GET_ITEM(items.o, i), *m->record));
        return Py_NewRef(out.o);
    } catch (const pyk::PyErr&) {
        pyk::rethrow_for_argument(std::string(m->name).c_str());
    }
}

PyObject* json_form_object(PyObject* o, const JsonForm& form) {
    PyTypeObject* type = form.value_type ? form.value_type() : nullptr;
    if (!type || PyObject_TypeCheck(o, type)) return Py_NewRef(o);
    if (const Held rows(array_list(o)); rows.o) return json_form_object(rows.o, form);
    if (PyDict_Check(o)) {
        const Held items(pyk::check(PyDict_Items(o)));  // a snapshot, as above
        const Held kwargs(pyk::check(PyDict_New()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.o); ++i) {
            PyObject* item = PyList_GET_ITEM(items.o, i);
            PyObject* k = PyTuple_GET_ITEM(item, 0);
            if (!PyUnicode_Check(k)) pyk::raise_cast(k, "str");
            const Held v(member_object(PyTuple_GET_ITEM(item, 1), member_named(form, to_str(k))));
            if (PyDict_SetItem(kwargs.o, k, v.o) < 0) pyk::throw_pending();
        }
        const Held args(pyk::check(PyTuple_New(0)));
        return pyk::check(PyObject_Call(reinterpret_cast<PyObject*>(type), args.o, kwargs.o));
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        const Held items(pyk::check(PySequence_Tuple(o)));
        const Py_ssize_t n = PyTuple_GET_SIZE(items.o);
        const Held args(pyk::check(PyTuple_New(n)));
        for (Py_ssize_t i = 0; i < n; ++i) {
            const auto* m = static_cast<std::size_t>(i) < form.members.size() ? &form.members[static_cast<std::size_t>(i)] : nullptr;
            PyTuple_SET_ITEM(args.o, i, member_object(PyTuple_GET_ITEM(items.o, i), m));
        }
        return pyk::check(PyObject_Call(reinterpret_cast<PyObject*>(type), args.o, nullptr));
    }
    pyk::raise_cast(o, form.name);
}

// A record of one list from the list's items: its one member, as the class's constructor takes it.
PyObject* items_object(PyObject* items, const JsonForm& form) {
    const auto name = form.members.front().name;
    const Held kwargs(pyk::check(PyDict_New()));
    const Held key(pyk::check(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
    if (PyDict_SetItem(kwargs.o, key.o, items) < 0) pyk::throw_pending();
    return json_form_object(kwargs.o, form);
}

// The pending TypeError of a form that cannot be read, said of the whole value.
[[noreturn]] void raise_unread(PyObject* o, std::string_view name) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    const Held hold_type(type), hold_value(value), hold_tb(tb);
    const Held why(pyk::check(PyObject_Str(value)));
    pyk::raise(PyExc_TypeError, "'" + std::string(pyk::type_name(o)) + "' object cannot be read as '" + std::string(name) +
                                    "': " + to_str(why.o));
}

PyObject* toml_to_py(const param::Value& v, int depth) {
    enter(depth, "a TOML value to Python");
    switch (v.kind()) {
    case param::Value::String: return pyk::to_py(*v.get<std::string>());
    case param::Value::Integer: return pyk::check(PyLong_FromLongLong(*v.get<std::int64_t>()));
    case param::Value::Float: return pyk::check(PyFloat_FromDouble(*v.get<double>()));
    case param::Value::Boolean: return Py_NewRef(*v.get<bool>() ? Py_True : Py_False);
    // as the store's typed reads take it: its TOML text (Python values never become one)
    case param::Value::Date: return pyk::to_py(v.get<param::DateTime>()->text);
    case param::Value::ArrayKind: {
        const auto& a = *v.get<param::Array>();
        PyObject* list = pyk::check(PyList_New(static_cast<Py_ssize_t>(a.size())));
        for (std::size_t i = 0; i < a.size(); ++i) {
            PyObject* item;
            try {
                item = toml_to_py(a[i], depth + 1);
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
            for (const auto& [k, e] : *v.get<param::Table>()) put_item(dict, k, toml_to_py(e, depth + 1));
        } catch (...) {
            Py_DECREF(dict);
            throw;
        }
        return dict;
    }
    }
    return Py_NewRef(Py_None);
}

}  // namespace

param::Value py_to_toml_value(PyObject* o) { return py_to_toml(o, 1); }

PyObject* record_value_object(PyObject* o, const JsonForm& form) {
    PyTypeObject* type = form.value_type ? form.value_type() : nullptr;
    if (type && PyObject_TypeCheck(o, type)) return Py_NewRef(o);
    const bool seq = PyList_Check(o) || PyTuple_Check(o);
    const bool array = std::string_view(Py_TYPE(o)->tp_name) == "numpy.ndarray";
    try {
        const Py_ssize_t n = seq ? PySequence_Size(o) : 0;  // a list's own __len__ may raise
        if (n < 0) throw pyk::PyErr{};
        if (form.items && (array || (seq && n != 1))) return items_object(o, form);
        // one item: the record's one member, else the one item of its list
        if (form.items && seq)
            return pyk::read_either([&] { return json_form_object(o, form); }, [&] { return items_object(o, form); });
        if (seq || PyDict_Check(o) || (array && PyObject_Length(o) >= 0)) return json_form_object(o, form);
        pyk::clear_conversion_failure();  // a 0-d array has no length
    } catch (const pyk::PyErr&) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw;
        raise_unread(o, form.name);
    }
    pyk::raise_cast(o, form.name);
}

PyObject* toml_value_to_py(const param::Value& v) { return toml_to_py(v, 1); }

}  // namespace kova::pymod
