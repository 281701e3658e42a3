// GET by schema identifier, and the one copy of each row type's GET that every unit calls.
#include "device/device.hpp"
#include "device/schema_table.hpp"
#include "module/errors.hpp"

namespace kova::pymod {

PyObject* get_by_schema_id(const sdk::Device& d, std::string_view path, std::uint16_t schema_id) {
    PyObject* out = nullptr;
    const bool known = visit_schema(schema_id, RowUse::Get, [&]<class T>(const char*) {
        out = PyOf<T>::make(value_or_raise(sdk::get_typed<T>(d, path)));
    });
    if (!known) raise_unsupported_schema(schema_id, "GET", path);
    return out;
}

}  // namespace kova::pymod

#define KOVA_PY_GET_M(ID, NAME, FN) KOVA_PY_GET_OF(, kova::core::schemas::NAME)
#define KOVA_PY_GET_P(ID, T, DTYPE) KOVA_PY_GET_OF(, T)
KOVA_PY_DEVICE_MESSAGES(KOVA_PY_GET_M)
KOVA_PY_PRIMITIVES(KOVA_PY_GET_P)
#undef KOVA_PY_GET_P
#undef KOVA_PY_GET_M
