// The module functions that serve logging: set_log_level and _log_python_crash.
#include <string>
#include <string_view>

#include "kit/convert.hpp"
#include "kova/sdk/log.hpp"
#include "kova/sdk/sdk_logger.hpp"
#include "module/module.hpp"

namespace kova::pymod {

namespace {

constexpr std::string_view kCrashTarget = "_kova_sdk";

// Lower-casing byte by byte gives the same matches as full Unicode case mapping here: no
// non-ASCII letter lower-cases to ASCII letters only except the Kelvin sign, and no level name
// holds a 'k'.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

bool level_from_name(std::string_view lowered, sdk::LogLevel& out) {
    using L = sdk::LogLevel;
    static constexpr std::pair<std::string_view, L> kNames[] = {
        {"trace", L::Trace}, {"debug", L::Debug}, {"info", L::Info}, {"warn", L::Warn},
        {"warning", L::Warn}, {"error", L::Error}, {"off", L::Off}};
    for (const auto& [name, level] : kNames) {
        if (lowered == name) {
            out = level;
            return true;
        }
    }
    return false;
}

constexpr pyk::Param kLevelParams[] = {{"level"}};
constexpr pyk::Param kMessageParams[] = {{"message"}};

PyObject* set_log_level(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"set_log_level", kLevelParams}, args, nargs, kwnames, a);
        const std::string level = pyk::arg<std::string>(a[0], "level");
        sdk::LogLevel parsed;
        if (!level_from_name(ascii_lower(level), parsed))
            pyk::raise(PyExc_ValueError,
                       "Invalid log level: '" + level + "'. Allowed: trace, debug, info, warn, error, off");
        sdk::apply_log_level(parsed);
        return Py_NewRef(Py_None);
    });
}

PyObject* log_python_crash(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"_log_python_crash", kMessageParams}, args, nargs, kwnames, a);
        const std::string message = pyk::arg<std::string>(a[0], "message");
        // The traceback ends with the exception's text, which may come from a device: escaped like
        // every other log argument, so it can neither start a line of its own nor carry a terminal code.
        sdk::log(sdk::LogLevel::Error, kCrashTarget, "Python crash:\n{}", message);
        return Py_NewRef(Py_None);
    });
}

}  // namespace

PyMethodDef set_log_level_def = {
    "set_log_level", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&set_log_level)),
    METH_FASTCALL | METH_KEYWORDS,
    "set_log_level(level)\n--\n\n"
    "Set SDK log level\n\n"
    "The default level is INFO. Use DEBUG or TRACE for more detail when investigating a problem.\n\n"
    "Args:\n"
    "    level: \"trace\", \"debug\", \"info\", \"warn\" (or \"warning\"), \"error\" or \"off\", in any case.\n\n"
    "Raises:\n"
    "    ValueError: If the level is not one of these.\n\n"
    "Example:\n"
    "    >>> import kova_sdk\n"
    "    >>> kova_sdk.set_log_level(\"debug\")  # before SdkManager.instance()\n"};

PyMethodDef log_python_crash_def = {
    "_log_python_crash", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&log_python_crash)),
    METH_FASTCALL | METH_KEYWORDS,
    "_log_python_crash(message)\n--\n\n"
    "Internal: writes Python crash information (a formatted traceback) into the SDK log.\n"};

}  // namespace kova::pymod
