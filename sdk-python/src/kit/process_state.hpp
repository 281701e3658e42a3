// Every process-wide object of the binding (a namespace-scope or static variable) and what a
// child forked from this process has of it. A child has none of its parent's threads, so a count,
// lock, queue or wait that one of them would have brought to an end must be made anew there
// (PerProcess, whose copy is keyed to the fork generation), or be one that no thread but the one
// holding the interpreter lock touches (the forking thread holds it, so the copy is whole).
//
// The fork tests read this table: a static or namespace-scope variable in sdk-python/src that is
// missing here fails them, and so does a row marked "anew" whose variable is not a PerProcess.
// Objects of the interpreter (PyObject pointers, method and type tables) are the interpreter's:
// they are copied whole with it and are not listed.
#pragma once

#include <string_view>

namespace kova::pyk {

struct ProcessState {
    std::string_view name;  // the variable, as declared
    std::string_view file;  // from the repository's root
    std::string_view in_child;  // "anew", "lock-holder" or "lineage", then why
};

inline constexpr ProcessState kProcessStates[] = {
    {"w", "sdk-python/src/kit/kit.cpp", "anew: the count of workers left by interrupted calls (a disconnect's teardown)"},
    {"g_started", "sdk-python/src/kit/kit.cpp", "lineage: whether an ancestor started the SDK, set before any fork"},
    {"g_forked", "sdk-python/src/kit/kit.cpp", "lineage: set by the fork handler itself"},
    {"getsets", "sdk-python/src/kit/kit.hpp", "lock-holder: a class's member tables, filled once at import"},
    {"methods", "sdk-python/src/kit/kit.hpp", "lock-holder: a class's member tables, filled once at import"},
    {"g", "sdk-python/src/callback/callback.cpp", "anew: the callback threads inside the interpreter, and exit's gate"},
    {"r", "sdk-python/src/callback/callback.cpp", "anew: the callback threads' registry"},
    {"done_in", "sdk-python/src/callback/callback.cpp", "lineage: keyed to the fork generation that cleaned up"},
    {"g_blocking_calls", "sdk-python/src/kova_glove_ext/calibrate.cpp", "anew: the calibration calls in flight"},
    {"g_set_up", "sdk-python/src/manager/manager.cpp", "lock-holder: the Python side of the manager, set up once"},
    {"cell", "sdk-python/src/module/errors.cpp", "lock-holder: the exception class, made once"},
    {"once", "sdk-python/src/module/errors.cpp", "lock-holder: guards the exception class, made under the lock"},
    {"runtime", "sdk-python/src/module/init.cpp", "anew: the module runtime and its workers"},
    {"g_resolvers_mu", "sdk-python/src/recording/recording.cpp", "lock-holder: taken only by calls that hold the interpreter lock"},
    {"g_resolvers", "sdk-python/src/recording/recording.cpp", "lock-holder: filled at import"},
    {"r", "sdk-python/src/recording/recording.cpp", "anew: the recordings this process finishes at exit"},
    {"c", "sdk-python/src/subscription/bridge.cpp", "anew: the future completer, its thread and its queue"},
    {"tl_delivering", "sdk-python/src/subscription/bridge.cpp", "lock-holder: the forking thread's own, at its place in the stack"},
};

}  // namespace kova::pyk
