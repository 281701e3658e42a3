// The glove calibration's feedback sink fed with hand-made records, for the Python tests of the
// feedback dictionary (the executor alone cannot be made to send every field shape).
#include <pybind11/pybind11.h>

#include <bit>
#include <cstring>
#include <thread>

#include "kova_glove_ext/calibrate.hpp"

namespace py = pybind11;

namespace kit_test {

namespace {

using kova::sdk::TypedValue;

TypedValue typed_of(const std::string& kind, py::handle v) {
    if (kind == "u32") return kova::sdk::typed_u32(v.cast<std::uint32_t>());
    if (kind == "u16") return kova::sdk::typed_u16(v.cast<std::uint16_t>());
    if (kind == "f32") return kova::sdk::typed_f32(v.cast<float>());
    if (kind == "bool") return kova::sdk::typed_bool(v.cast<bool>());
    if (kind == "str") return kova::sdk::typed_str(v.cast<std::string>());
    if (kind == "f64") {  // a scalar the sink has no getter for
        const auto bits = std::bit_cast<std::uint64_t>(v.cast<double>());
        TypedValue t;
        for (int i = 0; i < 8; ++i) t.data.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        t.schema_id = 10;
        return t;
    }
    throw py::value_error("unknown kind " + kind);
}

}  // namespace

void add_glove_test_bindings(py::module_& m) {
    m.def(
        "calibrate_feedback",
        [](py::object callable, py::list records) {
            std::vector<kova::sdk::ExecuteFeedback> fs;
            for (py::handle r : records) {
                auto t = r.cast<py::tuple>();
                kova::sdk::ExecuteFeedback f{t[0].cast<std::string>(), {}};
                for (py::handle field : t[1].cast<py::list>()) {
                    auto ft = field.cast<py::tuple>();
                    f.fields.insert_or_assign(ft[0].cast<std::string>(), typed_of(ft[1].cast<std::string>(), ft[2]));
                }
                fs.push_back(std::move(f));
            }
            auto holder = std::make_shared<kova::pymod::FeedbackHolder>();
            holder->callable = kova::pymod::PyRef::borrow(callable.ptr());
            auto sink = kova::pymod::calibrate_feedback_sink(holder);
            holder.reset();
            py::gil_scoped_release unlocked;
            // Delivered from a thread of its own, as the executor's thread would.
            std::thread t([&] {
                for (auto& f : fs) (*sink)(std::move(f));
            });
            t.join();
        },
        "Feeds (operation, [(key, kind, value), ...]) records to a calibrate feedback sink calling `callable`.");
}

}  // namespace kit_test
