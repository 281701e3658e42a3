// KovaDevice, the generic Python device handle, and the path API every Python entry point that
// takes a path on a device goes through: get, set, execute, subscribe.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/kit.hpp"
#include "kova/sdk/device.hpp"

namespace kova::pymod {

struct PyDevice {
    sdk::Device device;
};

struct Resolved {
    std::uint16_t schema_id;
    std::uint8_t encoding;
};
std::optional<Resolved> resolve_resource(const sdk::Device& d, std::string_view path);
bool is_hierarchical_path(std::string_view path);
std::string_view strip_leading_slash(std::string_view path);

// The path operations; each returns a new reference or throws (KovaException and the like).
PyObject* device_get(const sdk::Device& d, std::string_view path);
void device_set(const sdk::Device& d, std::string_view path, PyObject* value);
void device_execute(const sdk::Device& d, std::string_view path);
PyObject* device_subscribe(const sdk::Device& d, std::string_view path);
PyObject* device_publish(const sdk::Device& d, std::string_view path);

// The read-side dispatch by schema identifier.
PyObject* get_by_schema_id(const sdk::Device& d, std::string_view path, std::uint16_t schema_id);
PyObject* subscribe_by_schema_id(const sdk::Device& d, std::string_view path, std::uint16_t schema_id);
// A Python Subscription on the merged global topic, whose messages have `schema`: no device name,
// stream id 0. Null with `error` set to the SDK error's text when the hub refuses. Beside the
// device subscription, so both share one copy of each message type's subscription code.
PyObject* subscribe_global_topic(std::string_view topic, std::uint16_t schema, std::string& error);

// The Python object of a connected device: KovaDevice, or the class of its device type.
PyObject* wrap_device_by_kind(sdk::Device d);

// The device held by any of the device classes (KovaDevice, KovaGlove, VedoZuvi2, VedoZuvi);
// TypeError naming `what` otherwise.
sdk::Device device_of(PyObject* o, const char* what);

}  // namespace kova::pymod

namespace kova::pyk {
KOVA_PY_SESSION_CLASS(pymod::PyDevice, "KovaDevice",
              "Device handle Python binding\n\nLightweight handle, safe to clone. Provides resource read/write and "
              "subscription.",
              nullptr)
template <>
void define<pymod::PyDevice>(ClassDef<pymod::PyDevice>& c);
}  // namespace kova::pyk
