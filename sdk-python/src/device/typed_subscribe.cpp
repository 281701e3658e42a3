// SUBSCRIBE by schema identifier, on a device and on a merged global topic: each row type's
// subscription and sample conversion, compiled here only.
#include <memory>

#include "device/device.hpp"
#include "device/schema_table.hpp"
#include "module/errors.hpp"
#include "subscription/subscription.hpp"

namespace kova::pymod {

PyObject* subscribe_by_schema_id(const sdk::Device& d, std::string_view path, std::uint16_t schema_id) {
    PyObject* out = nullptr;
    const bool known = visit_schema(schema_id, RowUse::Subscribe, [&]<class T>(const char* dtype) {
        auto sub = value_or_raise(sdk::subscribe_typed<T>(d, path));
        // Read before the call below: sub is moved from in one of that call's arguments, and
        // arguments are evaluated in no fixed order.
        const std::uint16_t stream_id = sub.stream_id();
        out = new_subscription(std::make_unique<TypedSlot<T>>(std::move(sub), &PyOf<T>::make), dtype,
                               std::string(path), d.sn, stream_id, schema_id);
    });
    // Reached only when no row for this use matched the schema; a failed subscription has already
    // left through value_or_raise.
    if (!known) raise_unsupported_schema(schema_id, "SUBSCRIBE", path);
    return out;
}

// Reports a failed subscription through `error` and a null result instead of raising. A schema
// with no matching row also gives null but leaves `error` untouched, so the caller must tell the
// two cases apart by that text.
PyObject* subscribe_global_topic(std::string_view topic, std::uint16_t schema, std::string& error) {
    PyObject* out = nullptr;
    visit_schema(schema, RowUse::Subscribe, [&]<class T>(const char* dtype) {
        auto sub = sdk::subscribe_global_typed<T>(topic);
        if (!sub) {
            error = sub.error().to_string();
            return;
        }
        // A merged topic has no single device or stream, so the serial number is empty and the
        // stream identifier is 0.
        out = new_subscription(std::make_unique<TypedSlot<T>>(std::move(*sub), &PyOf<T>::make), dtype,
                               std::string(topic), "", 0, schema);
    });
    return out;
}

}  // namespace kova::pymod
