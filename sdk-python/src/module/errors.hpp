// How SDK failures reach Python: the exception type KovaException, the conversions that turn an
// error into a pending KovaException, and the value class KovaError.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kit/kit.hpp"
#include "kova/sdk/error.hpp"

namespace kova::pymod {

// A new reference to the process's KovaException type, made on first use (safe when first used
// from several threads at once). Null with the fatal error set if the interpreter refuses to make it.
PyObject* kova_exception_type();

// A KovaException whose one argument is the message; nothing exists in Python until it is thrown
// out of a `guarded` body.
inline pyk::LazyErr kova_exception_from_str(const char* message) { return {&kova_exception_type, message}; }
inline pyk::LazyErr kova_exception_from_string(std::string message) {
    return {&kova_exception_type, std::move(message)};
}
// The message is the error's display text.
inline pyk::LazyErr sdk_error_into_pyerr(sdk::SdkError&& e) { return kova_exception_from_string(e.to_string()); }
inline pyk::LazyErr pyerr_from_sdk_error(sdk::SdkError& e) { return sdk_error_into_pyerr(std::move(e)); }

// The KovaException of a path whose schema the operation has no conversion for.
[[noreturn]] void raise_unsupported_schema(std::uint16_t id, std::string_view op, std::string_view path);

// The value of an SdkResult, or the KovaException of its error.
template <class T>
T value_or_raise(sdk::SdkResult<T>&& r) {
    if (!r) throw sdk_error_into_pyerr(std::move(r.error()));
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The value class of an SDK error; only ever made by native code.
struct KovaError {
    std::string error_type;
    std::string message;
    std::uint32_t error_code = 0;
};

}  // namespace kova::pymod

namespace kova::pyk {
KOVA_PY_CLASS(pymod::KovaError, "KovaError", "Python binding for an SDK error", nullptr)
template <>
void define<pymod::KovaError>(ClassDef<pymod::KovaError>& c);
}  // namespace kova::pyk
