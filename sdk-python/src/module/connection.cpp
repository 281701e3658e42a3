/*
 * Describes to Python the two enumerations and the plain records used for connecting, discovery
 * and device listings. Each define specialisation near the end fills a ClassDef with the text,
 * integer, comparison and property functions set up earlier. The records build their
 * representations through record_repr, which walks a list of named member pointers. ConnectOptions
 * is the one class here with a constructor; the other records are given read-only properties.
 */
#include "module/connection.hpp"

#include <array>
#include <string_view>

#include "kit/convert.hpp"

namespace kova::pymod {

using pyk::append_repr;
using pyk::readonly;

namespace {

// ---- enumerations ----------------------------------------------------------------

constexpr std::array<std::pair<const char*, sdk::Handedness>, 2> kHandedness{{
    {"Left", sdk::Handedness::Left},
    {"Right", sdk::Handedness::Right},
}};

// These names become the Python members and appear in the repr. They are not the str text: Usb and
// Udp here are USB and UDP in transport_str.
constexpr std::array<std::pair<const char*, client::TransportType>, 4> kTransportTypes{{
    {"Usb", client::TransportType::Usb},
    {"Udp", client::TransportType::Udp},
    {"Zenoh", client::TransportType::Zenoh},
    {"CppNative", client::TransportType::CppNative},
}};

// Searches the same table that supplies the Python members, so a repr and its member name cannot
// drift apart. The first match wins.
template <class E, std::size_t N>
const char* member_name(const std::array<std::pair<const char*, E>, N>& members, E v) {
    for (const auto& [name, value] : members)
        if (value == v) return name;
    // Reached when the value has no row, for instance after an enumerator was added without
    // extending the table.
    return "?";
}

std::string handedness_str(const sdk::Handedness& h) { return std::string(sdk::to_string(h)); }
// Handedness::Left gives "Handedness.Left", while the str form comes from sdk::to_string.
std::string handedness_repr(const sdk::Handedness& h) {
    return std::string("Handedness.") + member_name(kHandedness, h);
}
// The integer is the enumerator's own value, so renumbering the C++ enumeration changes what
// Python sees.
long long handedness_int(const sdk::Handedness& h) { return static_cast<long long>(h); }

// Runs as the class's on_ready hook because the members are added to the type object, which must
// exist first.
void handedness_ready(PyTypeObject* t) { pyk::add_enum_members(t, kHandedness); }

std::string transport_str(const client::TransportType& t) {
    // There is no default case, which lets a compiler warn when a new transport is not handled.
    // The return after the switch covers a value outside the enumeration.
    switch (t) {
        case client::TransportType::Usb: return "USB";
        case client::TransportType::Udp: return "UDP";
        case client::TransportType::Zenoh: return "Zenoh";
        case client::TransportType::CppNative: return "CppNative";
    }
    return "?";
}
std::string transport_repr(const client::TransportType& t) {
    return std::string("TransportType.") + member_name(kTransportTypes, t);
}
long long transport_int(const client::TransportType& t) { return static_cast<long long>(t); }

// Equal by value to another TransportType only: TransportType.Usb == 0 is False.
std::optional<bool> transport_equals(const client::TransportType& t, PyObject* other) {
    // nullopt means this class has no answer for the operand, which is different from answering
    // false. The check must also come before the next line, which treats other as a TransportType.
    if (!pyk::is_instance<client::TransportType>(other)) return std::nullopt;
    pyk::SharedRef<client::TransportType> o(other);
    return *o == t;
}

void transport_ready(PyTypeObject* t) { pyk::add_enum_members(t, kTransportTypes); }

// ---- ConnectOptions ----------------------------------------------------------------

constexpr pyk::Param kConnectParams[] = {
    {"timeout_ms", false}, {"retry_count", false}, {"enable_bridge", false}, {"auto_time_sync_interval_ms", false}};

// Starts from the defaults of the C++ struct and overwrites only the arguments that were given.
// With retry_count=3 alone, that field becomes 3 and the other three keep their defaults.
PyObject* new_connect_options(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        // The array starts uninitialised, so the tests below depend on bind filling every slot,
        // with null for an omitted argument. Its size must match the number of entries in
        // kConnectParams.
        PyObject* a[4];
        pyk::bind(pyk::Signature{"ConnectOptions.__new__", kConnectParams}, args, kwargs, a);
        ConnectOptions o;
        // The slot order is that of kConnectParams; moving an entry there means moving its index
        // here. The name passed to arg repeats the parameter's name.
        if (a[0]) o.timeout_ms = pyk::arg<std::uint16_t>(a[0], "timeout_ms");
        if (a[1]) o.retry_count = pyk::arg<std::uint16_t>(a[1], "retry_count");
        if (a[2]) o.enable_bridge = pyk::arg<bool>(a[2], "enable_bridge");
        // Omitting the argument and passing None differ: an omitted one leaves the struct's
        // default, while None is a non-null object that converts to an empty optional and so
        // disables background syncing.
        if (a[3]) o.auto_time_sync_interval_ms = pyk::arg<std::optional<std::uint64_t>>(a[3], "auto_time_sync_interval_ms");
        return pyk::wrap(std::move(o));
    });
}

using pyk::append_repr;

// Rust's form of an optional value in the representations: Some(<value>) or None.
template <class V>
void append_repr(std::string& out, const std::optional<V>& v) {
    // An interval of 30000 is written as Some(30000), an empty one as None.
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    // Resolves to the pyk overload for the plain value. The using declaration repeated just above
    // this template is needed for that, since the template would otherwise hide the overloads
    // named in the enclosing namespace.
    append_repr(out, *v);
    out += ')';
}

// Pairs a printed name with a pointer to the member. M must be exactly the member's declared type,
// so changing a field's type in its struct stops the matching repr from compiling until it is
// changed too.
template <class T, class M>
struct Shown {
    const char* name;
    M T::*member;
};

// "<Class>(<name>=<value>, ...)" over the given fields.
template <class T, class... M>
std::string record_repr(const char* cls, const T& v, Shown<T, M>... fields) {
    std::string s = cls;
    s += '(';
    // The separator is empty for the first field and becomes a comma and space at the end of each
    // step, so two fields print as Name(a=1, b=2) with no trailing comma. The fold over the comma
    // operator runs left to right, which keeps the fields in the order they were passed.
    const char* sep = "";
    ((s += sep, s += fields.name, s += '=', append_repr(s, v.*fields.member), sep = ", "), ...);
    s += ')';
    return s;
}

// Only the class is given as a template argument; the field types are deduced from the Shown list.
// With an interval of 30000 the text ends in auto_time_sync_interval_ms=Some(30000)).
std::string connect_options_repr(const ConnectOptions& o) {
    using C = ConnectOptions;
    return record_repr<C>("ConnectOptions", o, Shown<C, std::uint16_t>{"timeout_ms", &C::timeout_ms},
                          Shown<C, std::uint16_t>{"retry_count", &C::retry_count},
                          Shown<C, bool>{"enable_bridge", &C::enable_bridge},
                          Shown<C, std::optional<std::uint64_t>>{"auto_time_sync_interval_ms",
                                                                 &C::auto_time_sync_interval_ms});
}

// ---- the descriptors --------------------------------------------------------------------

std::string time_sync_repr(const TimeSyncResult& r) {
    using R = TimeSyncResult;
    // The offset and round trip are signed and the sync time is unsigned, as their Shown types
    // must repeat.
    return record_repr<R>("TimeSyncResult", r, Shown<R, std::int64_t>{"offset_us", &R::offset_us},
                          Shown<R, std::int64_t>{"round_trip_us", &R::round_trip_us},
                          Shown<R, std::uint64_t>{"synced_at_us", &R::synced_at_us});
}

// Prints only the serial number and address. The port, IP address, firmware version and transport
// type are left out, though all four can be read as properties.
std::string discovered_repr(const DiscoveredDevice& d) {
    using D = DiscoveredDevice;
    return record_repr<D>("DiscoveredDevice", d, Shown<D, std::string>{"sn", &D::sn},
                          Shown<D, std::string>{"address", &D::address});
}

std::string device_info_repr(const DeviceInfo& d) {
    using D = DeviceInfo;
    return record_repr<D>("DeviceInfo", d, Shown<D, std::string>{"serial_number", &D::serial_number},
                          Shown<D, std::string>{"firmware_version", &D::firmware_version});
}

// With a single field the separator is never written.
std::string node_info_repr(const NodeInfo& n) {
    return record_repr<NodeInfo>("NodeInfo", n, Shown<NodeInfo, std::string>{"path", &NodeInfo::path});
}

std::string topic_repr(const Topic& t) {
    return record_repr<Topic>("Topic", t, Shown<Topic, std::string>{"path", &Topic::path},
                              Shown<Topic, bool>{"can_sub", &Topic::can_sub},
                              Shown<Topic, bool>{"can_pub", &Topic::can_pub});
}

// Shows every flag, including those that are false, in the same order as the properties of the
// class.
std::string resource_repr(const Resource& r) {
    using R = Resource;
    return record_repr<R>("Resource", r, Shown<R, std::string>{"path", &R::path},
                          Shown<R, bool>{"can_get", &R::can_get}, Shown<R, bool>{"can_set", &R::can_set},
                          Shown<R, bool>{"can_sub", &R::can_sub}, Shown<R, bool>{"can_pub", &R::can_pub},
                          Shown<R, bool>{"can_exec", &R::can_exec});
}

// Param here is the descriptor in pymod, not the pyk::Param that describes call arguments in
// kConnectParams.
std::string param_repr(const Param& p) {
    return record_repr<Param>("Param", p, Shown<Param, std::string>{"path", &Param::path},
                              Shown<Param, bool>{"can_get", &Param::can_get},
                              Shown<Param, bool>{"can_set", &Param::can_set});
}

}  // namespace

}  // namespace kova::pymod

namespace kova::pyk {

using namespace pymod;

KOVA_PY_CLASS_HOME(sdk::Handedness)
template <>
void define<sdk::Handedness>(ClassDef<sdk::Handedness>& c) {
    c.str = &handedness_str;
    c.repr = &handedness_repr;
    // Conversion to int works for both enumerations, although only Handedness also compares equal
    // to a plain integer.
    c.to_int = &handedness_int;
    c.equals = &pyk::enum_equals<sdk::Handedness>;  // also an int or bool of its value
    c.on_ready = &handedness_ready;
}

KOVA_PY_CLASS_HOME(client::TransportType)
template <>
void define<client::TransportType>(ClassDef<client::TransportType>& c) {
    c.str = &transport_str;
    c.repr = &transport_repr;
    c.to_int = &transport_int;
    // Uses its own comparison instead of enum_equals, which would also accept an int or bool of
    // the same value.
    c.equals = &transport_equals;
    c.on_ready = &transport_ready;
}

KOVA_PY_CLASS_HOME(ConnectOptions)
template <>
void define<ConnectOptions>(ClassDef<ConnectOptions>& c) {
    // The names are repeated in kConnectParams and in connect_options_repr, and nothing ties the
    // three lists together, so a new option has to be added to each. The defaults quoted in the
    // help text are plain words too; the real ones live in the struct.
    c.properties = {
        field<&ConnectOptions::timeout_ms>("timeout_ms", "Timeout in milliseconds"),
        field<&ConnectOptions::retry_count>("retry_count", "Number of retries"),
        field<&ConnectOptions::enable_bridge>("enable_bridge", "Enable Zenoh Bridge (default True)"),
        field<&ConnectOptions::auto_time_sync_interval_ms>(
            "auto_time_sync_interval_ms",
            "Background time-sync interval in milliseconds. None disables it. Default 30000."),
    };
    c.ctor = &new_connect_options;
    c.repr = &connect_options_repr;
}

KOVA_PY_CLASS_HOME(TimeSyncResult)
template <>
void define<TimeSyncResult>(ClassDef<TimeSyncResult>& c) {
    c.properties = {readonly<&TimeSyncResult::offset_us>("offset_us"),
                    readonly<&TimeSyncResult::round_trip_us>("round_trip_us"),
                    readonly<&TimeSyncResult::synced_at_us>("synced_at_us")};
    c.repr = &time_sync_repr;
}

KOVA_PY_CLASS_HOME(DiscoveredDevice)
template <>
void define<DiscoveredDevice>(ClassDef<DiscoveredDevice>& c) {
    c.properties = {readonly<&DiscoveredDevice::sn>("sn", "Serial number"),
                    readonly<&DiscoveredDevice::port>("port", "USB port (if discovered over USB)"),
                    readonly<&DiscoveredDevice::ip>("ip", "IP address (if discovered over UDP)"),
                    readonly<&DiscoveredDevice::firmware_version>("firmware_version", "Firmware version"),
                    readonly<&DiscoveredDevice::address>("address", "Full address"),
                    readonly<&DiscoveredDevice::transport_type>("transport_type", "Transport type")};
    c.repr = &discovered_repr;
}

KOVA_PY_CLASS_HOME(DeviceInfo)
template <>
void define<DeviceInfo>(ClassDef<DeviceInfo>& c) {
    c.properties = {readonly<&DeviceInfo::serial_number>("serial_number", "Device serial number"),
                    readonly<&DeviceInfo::firmware_version>("firmware_version", "Firmware version string")};
    c.repr = &device_info_repr;
}

KOVA_PY_CLASS_HOME(NodeInfo)
template <>
void define<NodeInfo>(ClassDef<NodeInfo>& c) {
    c.properties = {readonly<&NodeInfo::path>("path", "Node path")};
    c.repr = &node_info_repr;
}

KOVA_PY_CLASS_HOME(Topic)
template <>
void define<Topic>(ClassDef<Topic>& c) {
    // A Topic carries just the two streaming flags; Resource below has the same two along with
    // get, set and exec.
    c.properties = {readonly<&Topic::path>("path", "Topic path (slash-separated)"),
                    readonly<&Topic::can_sub>("can_sub", "Supports subscription"),
                    readonly<&Topic::can_pub>("can_pub", "Supports publishing")};
    c.repr = &topic_repr;
}

KOVA_PY_CLASS_HOME(Resource)
template <>
void define<Resource>(ClassDef<Resource>& c) {
    c.properties = {readonly<&Resource::path>("path", "Resource path"),
                    readonly<&Resource::can_get>("can_get", "Supports GET operation"),
                    readonly<&Resource::can_set>("can_set", "Supports SET operation"),
                    readonly<&Resource::can_sub>("can_sub", "Supports subscription"),
                    readonly<&Resource::can_pub>("can_pub", "Supports publishing"),
                    readonly<&Resource::can_exec>("can_exec", "Supports action execution")};
    c.repr = &resource_repr;
}

// The qualification is needed: inside pyk the bare name means pyk::Param, which hides the one
// brought in by the using directive. Resource and Topic are written without it.
KOVA_PY_CLASS_HOME(pymod::Param)
template <>
void define<pymod::Param>(ClassDef<pymod::Param>& c) {
    c.properties = {readonly<&pymod::Param::path>("path", "Parameter path (dot-separated)"),
                    readonly<&pymod::Param::can_get>("can_get", "Supports GET operation"),
                    readonly<&pymod::Param::can_set>("can_set", "Supports SET operation")};
    c.repr = &param_repr;
}

}  // namespace kova::pyk
