#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(_kova_sdk, m) {
    m.doc() = "Kova SDK native module";
    m.attr("__version__") = "2026.7.2";
}
