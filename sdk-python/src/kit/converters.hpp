// Every converter of a Python value into a native one, with the file it lives in and whether it
// runs the user's code (__float__, __index__, __iter__, __len__, __fspath__ ...). A converter
// refuses what it cannot convert with an exception of its own kind; what the user's code raises
// besides (KeyboardInterrupt, SystemExit, GeneratorExit, MemoryError, any exception not derived
// from Exception) passes unchanged, and nothing is written (clear_conversion_failure). The tests
// read this table and give each converter that runs user code an object raising each of those.
#pragma once

#include <string_view>

namespace kova::pyk {

struct Converter {
    std::string_view name;
    std::string_view file;  // under sdk-python/src
    bool runs_user_code;
};

inline constexpr Converter kConverters[] = {
    {"bool", "kit/kit.cpp", false},                  // bool_from_py: True/False, numpy bools
    {"index", "kit/kit.cpp", true},                  // index_from_py, u64_from_py, i64_from_py
    {"float", "kit/kit.cpp", true},                  // double_from_py (f32 and f64 fields)
    {"str", "kit/kit.cpp", false},                   // str_from_py
    {"list", "kit/convert.hpp", true},               // list_from_py
    {"path", "kit/kit.cpp", true},                   // path_arg, path_text_arg
    {"resource-number", "device/resource_value.cpp", true},  // a number resource's value
    {"resource-record", "device/convert.cpp", true},         // a message resource's forms
    {"parameter", "device/convert.cpp", true},               // py_to_toml_value
    {"hand2-effort-limits", "kova_hand_2_ext/hand2.cpp", true},
    {"hand2-mit-params", "kova_hand_2_ext/hand2.cpp", true},
    {"typed-publisher", "publisher/typed_publish.cpp", true},
};

}  // namespace kova::pyk
