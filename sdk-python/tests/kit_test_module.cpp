// _kova_kit_test: a test-only module (never installed) that exercises the binding kit's borrow and
// thread-bound rules, reaches _kova_sdk's compact-form capsule for the round-trip tests, makes the
// connection values that only the SDK hands out, and holds its own copies of KovaException and of
// the logging state, so that their first use and the logger set-up can be watched in a fresh process.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include "kit/convert.hpp"
#include "kova/core/postcard.hpp"
#include "kova/py/values.hpp"
#include "kova/sdk/sdk_logger.hpp"
#include "module/connection.hpp"
#include "module/errors.hpp"
#include "module/module.hpp"
#include "values/api.hpp"

namespace kit_test {

// Starts at 7 rather than zero, so touch() on a fresh object returns a number that zeroed storage
// would not give.
struct Bound {
    std::uint32_t value = 7;
};
struct Cell {
    std::uint8_t value = 0;
    bool flag = false;
};
// A class whose method and property share a name: its type must not be made.
struct Twice {
    std::uint8_t value = 0;
};

}  // namespace kit_test

namespace kova::pyk {

KOVA_PY_CLASS(kit_test::Bound, "Bound", "Bound()\n--\n\nA thread-bound object.", "_kova_kit_test::Bound")
KOVA_PY_CLASS(kit_test::Cell, "Cell", "Cell()\n--\n\nAn object whose members hold borrows while calling back.", nullptr)
KOVA_PY_CLASS(kit_test::Twice, "Twice", "", nullptr)

namespace {

template <class T>
PyObject* new_default(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    // The signature has no parameters, so there is no output array to fill and null is passed for
    // it. The type argument is ignored: the result is a default T wrapped by the kit, and a
    // failure in either step leaves through the guard as null.
    return guarded<PyObject*>(nullptr, [&] {
        bind(Signature{"__new__", {}}, args, kwargs, nullptr);
        return wrap(T{});
    });
}

PyObject* bound_touch(PyObject* self, PyObject*) {
    return guarded<PyObject*>(nullptr, [&] {
        SharedRef<kit_test::Bound> ref(self);
        return to_py(ref->value);
    });
}

// Holds a borrow of self while calling back into Python.
template <bool Exclusive>
PyObject* cell_hold(PyObject* self, PyObject* callback) {
    // The borrow lives until the callback has returned, since ref is destroyed only after the
    // return value is computed. With hold_shared(lambda: cell.set_flag(True)), for instance,
    // set_flag asks for an exclusive borrow while the shared one is still out; hold_exclusive
    // makes even a read of a property meet an outstanding borrow.
    return guarded<PyObject*>(nullptr, [&] {
        if constexpr (Exclusive) {
            ExclusiveRef<kit_test::Cell> ref(self);
            return check(PyObject_CallNoArgs(callback));
        } else {
            SharedRef<kit_test::Cell> ref(self);
            return check(PyObject_CallNoArgs(callback));
        }
    });
}

PyObject* cell_set_flag(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded<PyObject*>(nullptr, [&] {
        static constexpr Param params[] = {{"flag"}};
        // One slot for each entry of params; a parameter added there needs a larger array too.
        PyObject* a[1];
        bind_fast(Signature{"set_flag", params}, args, nargs, kwnames, a);
        // Converted before the borrow is taken, so a bad argument leaves the cell untouched, and
        // any Python code the conversion runs does not find the cell borrowed by this call.
        const bool f = arg<bool>(a[0], "flag");
        ExclusiveRef<kit_test::Cell> ref(self);
        ref->flag = f;
        return Py_NewRef(Py_None);
    });
}

}  // namespace

KOVA_PY_CLASS_HOME(kit_test::Twice)
template <>
void define<kit_test::Twice>(ClassDef<kit_test::Twice>& c) {
    c.properties = {field<&kit_test::Twice::value>("value")};
    // This entry exists for its name, which clashes with the property above. bound_touch borrows
    // self as a Bound, which a Twice is not, so it is only a placeholder here.
    c.methods = {{"value", &bound_touch, METH_NOARGS, "value($self)\n--\n\n"}};
}

KOVA_PY_CLASS_HOME(kit_test::Bound)
template <>
void define<kit_test::Bound>(ClassDef<kit_test::Bound>& c) {
    c.properties = {field<&kit_test::Bound::value>("value")};
    c.methods = {{"touch", &bound_touch, METH_NOARGS, "touch($self)\n--\n\n"}};
    c.ctor = &new_default<kit_test::Bound>;
}

KOVA_PY_CLASS_HOME(kit_test::Cell)
template <>
void define<kit_test::Cell>(ClassDef<kit_test::Cell>& c) {
    c.properties = {field<&kit_test::Cell::value>("value"), field<&kit_test::Cell::flag>("flag")};
    // set_flag takes four parameters, unlike a PyCFunction, so its pointer is cast by way of a
    // plain function pointer to fit the table. CPython picks the real call shape from
    // METH_FASTCALL and METH_KEYWORDS, so the flags and the function's signature must change
    // together.
    c.methods = {
        {"hold_shared", &cell_hold<false>, METH_O, "hold_shared($self, callback)\n--\n\n"},
        {"hold_exclusive", &cell_hold<true>, METH_O, "hold_exclusive($self, callback)\n--\n\n"},
        {"set_flag", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&cell_set_flag)),
         METH_FASTCALL | METH_KEYWORDS, "set_flag($self, flag)\n--\n\n"},
    };
    c.ctor = &new_default<kit_test::Cell>;
}

}  // namespace kova::pyk

namespace kit_test {

namespace meta = kova::core::meta;

// Random values of every field kind; floats include -0, infinities and f32-edge values.
struct Gen {
    // The generator's raw sequence is fixed by the standard, so a seed gives the same draws
    // everywhere, though the real distribution may turn them into different floats on another
    // standard library. Fields share this one stream: adding or moving a field changes what the
    // later ones get for the same seed.
    std::mt19937_64 rng;

    template <class T>
    void fill(T& v) {
        // Tested ahead of the integers, because bool also satisfies is_integral_v and would
        // otherwise be filled by that branch.
        if constexpr (std::is_same_v<T, bool>) {
            v = rng() & 1;
        } else if constexpr (std::is_floating_point_v<T>) {
            static constexpr double special[] = {0.1, -0.0, 1e-7, 1e39, -1e39, 2.0, 1e20};
            // Of the ten picks, 0 to 2 take a special value, 3 gives positive infinity and 4 to 9
            // a number between minus and plus one million. 1e39 lies beyond the largest float,
            // about 3.4e38, but is ordinary as a double. NaN is never drawn.
            const auto pick = rng() % 10;
            if (pick < 3) v = static_cast<T>(special[rng() % std::size(special)]);
            else if (pick == 3) v = std::numeric_limits<T>::infinity();
            else v = static_cast<T>(std::uniform_real_distribution<double>(-1e6, 1e6)(rng));
        } else if constexpr (std::is_integral_v<T>) {
            // About one integer in five is the type's maximum, which random bits would hardly ever
            // hit in a wide type. The others keep the low bits of a draw, so signed fields also
            // get negative values.
            v = (rng() % 5 == 0) ? std::numeric_limits<T>::max() : static_cast<T>(rng());
        } else if constexpr (std::is_same_v<T, std::string>) {
            // Up to four pieces are joined, and none gives the empty string. The mix covers both
            // quote characters and multi-byte UTF-8; the last piece is a backslash followed by the
            // letter n, not a line break.
            static const char* parts[] = {"a", "Z", "'", "\"", "é", "触觉", " ", "\\n"};
            v.clear();
            for (auto n = rng() % 5; n > 0; --n) v += parts[rng() % std::size(parts)];
        } else if constexpr (meta::is_vector<T>::value) {
            // Lengths run from 0 to 3, so empty vectors turn up as well.
            v.resize(rng() % 4);
            for (auto& e : v) fill(e);
        } else if constexpr (meta::is_std_array<T>::value) {
            for (auto& e : v) fill(e);
        } else if constexpr (meta::is_record_v<T>) {
            meta::for_each_field<T>([&](const auto& f) { fill(f.get(v)); });
        } else {
            // The condition depends on T, so it fails only when this branch is instantiated. A
            // record with a field of a new kind therefore stops the build instead of being tested
            // with that field left at its default.
            static_assert(sizeof(T) == 0, "no generator");
        }
    }
};

// What survives Python: only bits 0-1 and 4-6 of a status word.
template <class T>
void mask_status(T& v) {
    if constexpr (meta::is_vector<T>::value || meta::is_std_array<T>::value) {
        for (auto& e : v) mask_status(e);
    } else if constexpr (meta::is_record_v<T>) {
        meta::for_each_field<T>([&](const auto& f) {
            auto& x = f.get(v);
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::uint32_t>) {
                // 0x73 is binary 0111 0011. A word of 0xFF becomes 0x73, and 0x8C, which has only
                // dropped bits, becomes 0. Both the name and the type must match, so other 32-bit
                // fields keep all their bits.
                if (f.name == "status_word") x &= 0x73u;
            } else {
                mask_status(x);
            }
        });
    }
}

// Looked up on first use and then kept. A failed import leaves the pointer null and a Python
// exception pending, so the call throws and the next one tries again. The cache has no lock of its
// own; callers hold the interpreter lock.
const kova::pyv::ValuesApi* api() {
    static const kova::pyv::ValuesApi* a = nullptr;
    if (!a) a = static_cast<const kova::pyv::ValuesApi*>(PyCapsule_Import(kova::pyv::kValuesApiCapsule, 0));
    if (!a) throw pybind11::error_already_set();
    return a;
}

}  // namespace kit_test

namespace py = pybind11;

namespace kit_test {

// Bridges the two error styles: the kit reports failure as null with an exception pending, while
// pybind11 functions must throw.
template <class T>
py::object give(T&& v) {
    PyObject* o = kova::pyk::guarded<PyObject*>(nullptr, [&] { return kova::pyk::wrap(std::forward<T>(v)); });
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(o);
}

// None becomes an absent value, while an empty string stays a present one.
std::optional<std::string> opt_str(py::handle h) {
    if (h.is_none()) return std::nullopt;
    return h.cast<std::string>();
}

void add_connection_makers(py::module_& m) {
    namespace pm = kova::pymod;
    m.def("handedness", [](int v) { return give(static_cast<kova::sdk::Handedness>(v)); });
    m.def("transport_type", [](int v) { return give(static_cast<kova::client::TransportType>(v)); });
    // The makers here fill their structs by position. Members of one type, such as offset and rtt
    // or the flags of a resource, could be swapped without a compile error, so the order must
    // follow the struct's.
    m.def("time_sync_result", [](std::int64_t offset, std::int64_t rtt, std::uint64_t at) {
        return give(pm::TimeSyncResult{offset, rtt, at});
    });
    m.def("discovered_device", [](std::string sn, py::handle port, py::handle ip, std::string fw, std::string address,
                                  int transport) {
        return give(pm::DiscoveredDevice{std::move(sn), opt_str(port), opt_str(ip), std::move(fw), std::move(address),
                                         static_cast<kova::client::TransportType>(transport)});
    });
    m.def("device_info", [](std::string sn, std::string fw) { return give(pm::DeviceInfo{std::move(sn), std::move(fw)}); });
    m.def("node_info", [](std::string path) { return give(pm::NodeInfo{std::move(path)}); });
    m.def("topic", [](std::string path, bool sub, bool pub) { return give(pm::Topic{std::move(path), sub, pub}); });
    m.def("resource", [](std::string path, bool get, bool set, bool sub, bool pub, bool exec) {
        return give(pm::Resource{std::move(path), get, set, sub, pub, exec});
    });
    m.def("param", [](std::string path, bool get, bool set) { return give(pm::Param{std::move(path), get, set}); });
    m.def("kova_error", [](std::string type, std::string message, std::uint32_t code) {
        return give(pm::KovaError{std::move(type), std::move(message), code});
    });
}

// A native call that fails with KovaException, the way SDK methods do.
PyObject* raise_kova(PyObject*, PyObject* message) {
    // The return type is spelled out because the body only throws; it would otherwise be deduced
    // as void, which does not fit the guard's pointer result.
    return kova::pyk::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        throw kova::pymod::kova_exception_from_string(kova::pyk::from_py<std::string>(message));
    });
}

PyObject* raise_sdk_timeout(PyObject*, PyObject*) {
    return kova::pyk::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // Built holding the error, so value_or_raise has no int to hand over; the int is there
        // only to give to_py a type.
        kova::sdk::SdkResult<int> r = std::unexpected(kova::sdk::SdkError::of(kova::sdk::SdkError::Kind::OperationTimeout));
        return kova::pyk::to_py(kova::pymod::value_or_raise(std::move(r)));
    });
}

// CPython keeps a pointer to the definition inside the function object, so these need static
// storage.
PyMethodDef raise_kova_def = {"raise_kova", &raise_kova, METH_O, "Raises KovaException(message) from native code."};
PyMethodDef raise_sdk_timeout_def = {"raise_sdk_timeout", &raise_sdk_timeout, METH_NOARGS,
                                     "Fails the way an SDK call that timed out does."};

void add_function(py::module_& m, PyMethodDef* def) {
    PyObject* f = PyCFunction_NewEx(def, m.ptr(), nullptr);
    // PyModule_AddObject takes over the reference only on success. On failure it is still ours to
    // drop, and the X form also covers a function that was never created.
    if (!f || PyModule_AddObject(m.ptr(), def->ml_name, f) < 0) {
        Py_XDECREF(f);
        throw py::error_already_set();
    }
}

// Declared by hand, so a signature changed only at the definition shows up as a link error.
void add_recording_test_bindings(py::module_& m);
void add_glove_test_bindings(py::module_& m);
void add_convert_test_bindings(py::module_& m);

}  // namespace kit_test

PYBIND11_MODULE(_kova_kit_test, m) {
    // Set before anything else runs, so that fatal errors raised through this module's kit use the
    // SDK's own exception class. It also makes importing this module depend on the SDK module
    // loading.
    kova::pyk::use_fatal_error_type(py::module_::import("kova_sdk._kova_sdk").attr("FatalError").ptr());
    // False is what the guard returns after a failure, with the Python exception pending. Twice is
    // left out on purpose, as making its type is expected to fail; twice_type_error tries that on
    // request.
    if (!kova::pyk::guarded<bool>(false, [&] {
            kova::pyk::add_class<kit_test::Bound>(m.ptr());
            kova::pyk::add_class<kit_test::Cell>(m.ptr());
            return true;
        }))
        throw py::error_already_set();
    kit_test::add_recording_test_bindings(m);
    kit_test::add_glove_test_bindings(m);
    kit_test::add_convert_test_bindings(m);
    m.def("twice_type_error", [] {
        if (kova::pyk::try_type_object<kit_test::Twice>()) return std::string("made");
        // Takes the pending exception out of the interpreter, so the call can return its text
        // instead of raising it. A result of "made" is the outcome the test does not want.
        py::error_already_set e;
        return std::string(e.what());
    }, "Tries to make the type of a class with two members of one name; returns the error.");

    m.def("random_record", [](const std::string& name, std::uint64_t seed) {
        py::bytes full, expected;
        // The visitor runs the lambda with R as the record type behind the named class. For an
        // unknown name it returns false and the two byte strings are not used.
        const bool known = kova::pyv::visit_value_class(name, [&]<class R, class V>(auto, auto) {
            kit_test::Gen g{std::mt19937_64(seed)};
            R r{};
            g.fill(r);
            // Serialized before mask_status changes the record in place; the other order would
            // make both results equal. With a status word of 0xFF, the first keeps 0xFF and the
            // second holds 0x73, so decoding the first and encoding it again should give the
            // second.
            auto a = kova::core::postcard_to_vec(r);
            kit_test::mask_status(r);
            auto b = kova::core::postcard_to_vec(r);
            full = py::bytes(reinterpret_cast<const char*>(a.data()), a.size());
            expected = py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
        });
        if (!known) throw py::key_error(name);
        return py::make_tuple(full, expected);
    }, "Compact bytes of a random record of the class's type, and of what Python can keep of it.");
    m.def("decode", [](const std::string& name, py::bytes data) {
        // A view into the bytes object, which the by-value parameter keeps alive for the whole
        // call.
        std::string_view d = data;
        PyObject* o = kit_test::api()->decode(name.c_str(), reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
        if (!o) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(o);
    });
    m.def("encode", [](const std::string& name, py::handle value) {
        PyObject* o = kit_test::api()->encode(name.c_str(), value.ptr());
        if (!o) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(o);
    });
    // Timings of the conversions the streams lean on, in nanoseconds per operation.
    m.def("bench_glove_frame_to_py", [](std::size_t n) {
        kova::core::schemas::TactileGloveFrame proto{1, 2, 3, std::vector<float>(768, 0.5f)};
        // All frames are built before the clock starts, because each conversion consumes its frame
        // by moving from it.
        std::vector<kova::core::schemas::TactileGloveFrame> frames(n, proto);
        const auto t0 = std::chrono::steady_clock::now();
        for (auto& f : frames) {
            PyObject* o = kova::pyk::guarded<PyObject*>(nullptr, [&] {
                return kova::pyk::wrap(kova::pyv::tactile_glove_frame_to_py(std::move(f)));
            });
            if (!o) throw py::error_already_set();
            // Dropped inside the timed loop, so the figure includes freeing the object and only
            // one result is alive at a time.
            Py_DECREF(o);
        }
        const auto t1 = std::chrono::steady_clock::now();
        // n must be above zero, or the division gives no usable figure.
        return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
    });
    m.def("bench_imu_round_trip", [](std::size_t n) {
        kova::core::schemas::ImuData rec{};
        rec.orientation = {0, 0, 0, 1};
        PyObject* obj = kova::pyk::guarded<PyObject*>(nullptr, [&] {
            return kova::pyk::wrap(kova::pyv::imu_data_to_py(kova::core::schemas::ImuData(rec)));
        });
        if (!obj) throw py::error_already_set();
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < n; ++i) {
            PyObject* o = kova::pyk::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
                // Works on a copy, so obj stays the same and every pass does equal work. The
                // conversion reports failure as a value, hence the explicit raise.
                auto r = kova::pyv::imu_data_from_py(kova::pyk::copy_of<kova::pyv::ImuData>(obj));
                if (!r) kova::pyk::raise(PyExc_ValueError, r.error());
                return kova::pyk::wrap(kova::pyv::imu_data_to_py(std::move(*r)));
            });
            if (!o) {
                // obj is a plain owned pointer that nothing releases during unwinding, so it is
                // dropped before the throw.
                Py_DECREF(obj);
                throw py::error_already_set();
            }
            Py_DECREF(o);
        }
        const auto t1 = std::chrono::steady_clock::now();
        Py_DECREF(obj);
        return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
    });
    kit_test::add_connection_makers(m);
    kit_test::add_function(m, &kit_test::raise_kova_def);
    kit_test::add_function(m, &kit_test::raise_sdk_timeout_def);
    kit_test::add_function(m, &kova::pymod::set_log_level_def);
    kit_test::add_function(m, &kova::pymod::log_python_crash_def);
    m.def("kova_exception_type", [] {
        PyObject* t = kova::pymod::kova_exception_type();
        if (!t) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(t);
    });
    // Stands in for the logger set-up of the first SdkManager.instance().
    m.def("start_sdk_logger", [] {
        // Set-up runs only for a caller whose claim succeeds; otherwise the call does nothing.
        if (kova::sdk::claim_sdk_logger()) kova::sdk::init_sdk_logger();
    });
    m.def("fatal", [](const std::string& msg) -> py::object {
        // Thrown inside the guard, so it takes the same route to a Python exception as a fatal
        // error in a bound method.
        PyObject* r = kova::pyk::guarded<PyObject*>(nullptr, [&]() -> PyObject* { throw kova::pyk::Fatal{msg}; });
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }, "Raises the kit's fatal error with the given text.");
}
