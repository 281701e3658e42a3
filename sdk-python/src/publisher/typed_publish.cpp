// The write side's dispatch by schema identifier: each row type's stream and SET, compiled here
// only (the Publisher handle itself is publisher.cpp).
#include "device/device.hpp"
#include "device/schema_table.hpp"
#include "kova_hand_2_ext/hand2.hpp"
#include "module/errors.hpp"
#include "publisher/publisher.hpp"

namespace kova::pymod {

namespace {

template <class T>
constexpr bool is_primitive_v = std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                                std::is_same_v<T, std::vector<std::uint8_t>> ||
                                std::is_same_v<T, std::vector<std::uint16_t>> ||
                                std::is_same_v<T, std::vector<std::int16_t>> || std::is_same_v<T, std::vector<float>>;

// A value for a place that holds one value (a joint's effort limit) in a list type: the value
// alone or in a sequence, also where the list is the hand's own record; an instance of that
// record (or a dict of its members) as it is.
template <class T>
T one_value_in(PyObject* value) {
    if constexpr (pyk::is_vec<T>::value && !std::is_same_v<T, std::string>) {
        return one_value_list<T>(value);
    } else if constexpr (std::is_same_v<T, core::schemas::EffortLimitVec>) {
        PyTypeObject* record = JsonFormOf<T>::value_type();
        if ((record && PyObject_TypeCheck(value, record)) || PyDict_Check(value)) return PyIn<T>::take(value);
        return T{one_value_list<std::vector<float>>(value)};
    } else {
        return PyIn<T>::take(value);
    }
}

// What a hand's MIT parameters or whole-hand limits are, in the flat list of f32 some firmware
// declares there: the numbers, or the hand's own record in any of its forms (what the typed
// members' get() gives), flat.
std::vector<float> flat_list_in(sdk::HandValue what, PyObject* value) {
    namespace s = core::schemas;
    using H = sdk::HandValue;
    return pyk::read_either([&] { return PyIn<std::vector<float>>::take(value); }, [&]() -> std::vector<float> {
        if (what == H::EffortLimits) return PyIn<s::EffortLimitVec>::take(value).joints;
        if (what == H::MitParams) return sdk::flat_form(PyIn<s::MitParams>::take(value));
        const auto p = PyIn<s::MitParam>::take(value);
        return {p.kp, p.kd};
    });
}

// What the place at `path` carries on the device (nothing off the hand), after its type check: a
// type that cannot hold it is refused whatever the value, before one is read.
template <class T>
sdk::HandValue place_of(bool hand2, std::string_view path) {
    const auto what = hand2 ? sdk::hand2_value_at(path) : sdk::HandValue::None;
    if (what != sdk::HandValue::None) {
        if (auto ok = sdk::check_hand2_type<T>(what); !ok) raise_hand2(ok.error());
    }
    return what;
}

template <class T>
T value_at(sdk::HandValue what, PyObject* value) {
    using H = sdk::HandValue;
    if (sdk::holds_one_value(what)) return one_value_in<T>(value);
    if constexpr (std::is_same_v<T, std::vector<float>>) {
        if (what == H::EffortLimits || what == H::MitParams || what == H::MitParam) return flat_list_in(what, value);
    }
    return PyIn<T>::take(value);
}

// A value bound for the device as T, and the checks of its type and of the place it goes to: a
// value object or a plain form of it (a plain value of a primitive), on every encoding alike, so
// none skips the checks or takes a value another refuses.
// The place's checks first: its type, then on the hand a vector's joint count before its values,
// as in the typed members.
template <class T>
T checked_value(bool hand2, std::string_view path, PyObject* value) {
    T v = value_at<T>(place_of<T>(hand2, path), value);
    if (auto ok = sdk::check_command_at(hand2, path, v); !ok) raise_hand2(ok.error());
    if constexpr (!is_primitive_v<T>) check_write(v);
    return v;
}

// One typed stream: a primitive refuses a value of another type with "Expected <dtype> value", a
// message type takes its value object or a plain form of it.
template <class T>
class TypedKind final : public StreamKind {
public:
    TypedKind(client::TypedPublisher<T> p, const char* dtype, rt::Duration timeout, std::string_view path, bool hand2)
        : p_(std::move(p)), dtype_(dtype), timeout_(timeout), path_(path), hand2_(hand2) {}
    Payload prepare(PyObject* value) const override {
        if constexpr (is_primitive_v<T>) {
            const auto what = place_of<T>(hand2_, path_);
            std::optional<T> v;
            try {
                v = value_at<T>(what, value);
            } catch (const pyk::PyErr&) {
                pyk::clear_conversion_failure();
            }
            if (!v) throw kova_exception_from_string(std::string("Expected ") + dtype_ + " value");
            if (auto ok = sdk::check_command_at(hand2_, path_, *v); !ok) raise_hand2(ok.error());
            return p_.encode(*v);
        } else {
            return p_.encode(checked_value<T>(hand2_, path_, value));
        }
    }
    // The caller holds the interpreter lock: a stalled link costs it at most the request time-out.
    std::expected<void, client::ClientError> publish(std::vector<std::uint8_t> bytes) const override {
        return publish_blocking(p_, std::move(bytes), timeout_);
    }
    rt::Task<std::expected<void, client::ClientError>> publish_async(std::vector<std::uint8_t> bytes) const override {
        return p_.publish_bytes_async(std::move(bytes));
    }
    std::expected<void, client::ClientError> close() override { return p_.close(); }
    bool direct() const override { return !p_.is_raw(); }

private:
    client::TypedPublisher<T> p_;
    const char* dtype_;
    rt::Duration timeout_;
    std::string path_;
    bool hand2_;
};

}  // namespace

void set_by_schema_id(const sdk::Device& d, std::string_view path, std::uint16_t schema_id, PyObject* value) {
    const bool known = visit_write_schema(schema_id, [&]<class T>(const char*) {
        T v = checked_value<T>(sdk::is_hand2(d), path, value);
        check_write_to(d, v);
        value_or_raise(sdk::set_typed<T>(d, path, std::move(v)));
    });
    if (!known) raise_unsupported_schema(schema_id, "SET", path);
}

std::optional<std::uint16_t> write_row(const sdk::Device& d, std::uint16_t schema_id, std::string_view path) {
    using H = sdk::HandValue;
    const H what = sdk::is_hand2(d) ? sdk::hand2_value_at(path) : H::None;
    if (what != H::None && schema_id == 0) {
        // undeclared: the hand's own type of what the resource carries
        switch (what) {
        case H::JointEffortLimit: return 0x09;
        case H::EffortLimits: return is_hierarchical_path(sdk::to_resource_path(path)) ? 0x0A : 0x0144;
        case H::MitParams: return 0x0118;
        case H::MitParam: return 0x0110;
        case H::JointCommands: return 0x013B;
        default: return 0x013A;
        }
    }
    // what a hand's resource carries is never sent unchecked: a type without a row is refused
    if (what != H::None) return schema_id;
    if (!visit_write_schema(schema_id, []<class T>(const char*) {})) return std::nullopt;
    return schema_id;
}

JsonEncoder json_row_encoder(const sdk::Device& d, std::string_view path, std::uint16_t schema_id) {
    JsonEncoder out;
    const auto row = write_row(d, schema_id, path);
    if (!row) return out;
    const bool known = visit_write_schema(*row, [&]<class T>(const char*) {
        out = [path = std::string(path), hand2 = sdk::is_hand2(d)](PyObject* value) {
            auto bytes = client::encode_payload<T>(checked_value<T>(hand2, path, value),
                                                   static_cast<std::uint8_t>(client::PayloadEncoding::Json));
            if (!bytes) throw sdk_error_into_pyerr(sdk::device_detail::map_client_error(std::move(bytes.error()), path));
            return std::move(*bytes);
        };
    });
    if (!known) raise_unsupported_schema(*row, "PUBLISH", path);
    return out;
}

void write_hand_member(const sdk::Device& d, std::string_view path, PyObject* value, const char* arg) {
    const auto r = resolve_resource(d, path);
    const auto row = write_row(d, r ? r->schema_id : 0, path).value_or(0);
    const bool known = visit_write_schema(row, [&]<class T>(const char*) {
        std::optional<T> v;
        try {
            v.emplace(checked_value<T>(true, path, value));
        } catch (const pyk::PyErr&) {
            pyk::rethrow_for_argument(arg);
        }
        auto w = sdk::set_typed<T>(d, path, std::move(*v), sdk::StoreFallback::Never);
        if (!w) raise_hand2(sdk::Hand2Error::sdk(std::move(w.error())));
    });
    if (!known) {
        raise_hand2(sdk::Hand2Error::sdk(
            sdk::SdkError::schema_mismatch(sdk::to_resource_path(path), client::schema_id_of<float>(), row)));
    }
}

PyObject* publish_by_schema_id(const sdk::Device& d, std::string_view path, std::uint16_t schema_id) {
    PyObject* out = nullptr;
    const bool known = visit_write_schema(schema_id, [&]<class T>(const char* dtype) {
        auto p = value_or_raise(sdk::publish_typed<T>(d, path));
        const std::uint16_t id = p.stream_id();
        out = new_publisher(std::make_unique<TypedKind<T>>(std::move(p), dtype, request_timeout(d), path, sdk::is_hand2(d)), dtype, id, d);
    });
    if (!known) raise_unsupported_schema(schema_id, "PUBLISH", path);
    return out;
}

}  // namespace kova::pymod

#define KOVA_PY_SET_M(ID, NAME, FN) KOVA_PY_SET_OF(, kova::core::schemas::NAME)
#define KOVA_PY_SET_P(ID, T, DTYPE) KOVA_PY_SET_OF(, T)
KOVA_PY_DEVICE_MESSAGES(KOVA_PY_SET_M)
KOVA_PY_PRIMITIVES(KOVA_PY_SET_P)
#undef KOVA_PY_SET_P
#undef KOVA_PY_SET_M

