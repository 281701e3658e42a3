// _kova_bus_sim: a test-only module (never installed) over the simulated USB bus of the device
// library's stand-in. It links the same shared library as _kova_sdk, so the hands and glove modules
// it plugs in are the ones _kova_sdk scans and opens.
#include <dlfcn.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "sim_scan.hpp"
#include "vorevirarevezo/sim.hpp"

namespace py = pybind11;
namespace sim = vedozuvicpp::sim;
namespace data = vedozuvicpp::data;
namespace tactile = vedozuvicpp::tactile;

namespace {

using Version = std::tuple<int, int, int, int>;

// The last part is signed, the other three are not. The casts do not check the range: 300 becomes
// 44 in the first three, and 200 becomes -56 in the last.
data::FirmwareVersionData version_of(const Version& v) {
    return {static_cast<std::uint8_t>(std::get<0>(v)), static_cast<std::uint8_t>(std::get<1>(v)),
            static_cast<std::uint8_t>(std::get<2>(v)), static_cast<std::int8_t>(std::get<3>(v))};
}

// The size is tested before the copy because std::copy writes as many elements as `v` has, and a
// longer list would run past the array. `name` goes into the ValueError so that a test sees which
// setting was wrong.
template <class T>
std::array<T, 20> twenty(const std::vector<T>& v, const char* name) {
    if (v.size() != 20) throw py::value_error(std::string(name) + ": expected 20 values");
    std::array<T, 20> a;
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

std::vector<double> list_of(const vedozuvicpp::device::JointValues& v) { return {v.begin(), v.end()}; }

// A request with its storage id resolved to the object it was registered for.
py::dict request_dict(const sim::Request& r, const std::vector<std::pair<std::uint16_t, vedozuvicpp::protocol::StorageInfo>>& table) {
    py::dict d;
    d["write"] = r.write;
    d["id"] = r.id;
    d["value"] = r.value;
    d["ok"] = r.ok;
    d["timeout_ns"] = r.timeout_ns;
    // Both start as None, so a request whose id is not in the table still has the two keys.
    py::object index = py::none(), sub = py::none();
    for (const auto& [id, info] : table) {
        // The first entry with the id wins.
        if (id != r.id) continue;
        index = py::int_(info.index());
        sub = py::int_(info.sub());
        break;
    }
    d["index"] = index;
    d["sub"] = sub;
    return d;
}

// The table is read once per call, so the ids are resolved by the registrations in force now, not
// by those at the time of each request.
py::list requests_of(const sim::SimHand& h, bool writes_only) {
    const auto table = h.storage_table();
    py::list out;
    for (const auto& r : writes_only ? h.writes() : h.requests()) out.append(request_dict(r, table));
    return out;
}

// Settings that are not given keep the defaults of HandConfig. An unknown name raises TypeError,
// so a misspelt setting fails the test instead of being ignored.
std::shared_ptr<sim::SimHand> add_hand(const py::kwargs& kw) {
    sim::HandConfig c;
    for (auto [k, v] : kw) {
        const auto key = k.cast<std::string>();
        // A value of the wrong type makes the cast throw, which leaves the function before
        // anything is plugged in. The joint settings need exactly 20 values, except
        // joint_firmware, where one version is used to fill them all.
        if (key == "usb_serial") c.usb_serial = v.cast<std::string>();
        else if (key == "usb_openable") c.usb_openable = v.cast<bool>();
        else if (key == "bus") c.bus = v.cast<std::uint8_t>();
        else if (key == "address") c.address = v.cast<std::uint8_t>();
        else if (key == "hand_firmware") c.hand_firmware = version_of(v.cast<Version>());
        else if (key == "system_firmware") c.system_firmware = version_of(v.cast<Version>());
        else if (key == "joint_firmware") c.joint_firmware = sim::HandConfig::filled(version_of(v.cast<Version>()));
        else if (key == "handedness") c.handedness = v.cast<std::uint8_t>();
        else if (key == "product_sn") c.product_sn = v.cast<std::string>();
        else if (key == "input_voltage") c.input_voltage = v.cast<float>();
        else if (key == "temperature") c.temperature = v.cast<float>();
        else if (key == "positions") c.positions = twenty(v.cast<std::vector<double>>(), "positions");
        else if (key == "upper_limits") c.upper_limits = twenty(v.cast<std::vector<double>>(), "upper_limits");
        else if (key == "lower_limits") c.lower_limits = twenty(v.cast<std::vector<double>>(), "lower_limits");
        else if (key == "bus_voltage") c.bus_voltage = twenty(v.cast<std::vector<std::uint32_t>>(), "bus_voltage");
        else if (key == "joint_temperature")
            c.joint_temperature = twenty(v.cast<std::vector<std::uint32_t>>(), "joint_temperature");
        else if (key == "error_code") c.error_code = twenty(v.cast<std::vector<std::uint32_t>>(), "error_code");
        else if (key == "plant_gain") c.plant_gain = v.cast<double>();
        else throw py::type_error("add_hand: unknown setting " + key);
    }
    // Reached only when every setting was accepted, so a failed call leaves the bus unchanged.
    return sim::add_hand(std::move(c));
}

std::shared_ptr<sim::SimGlove> add_glove(const py::kwargs& kw) {
    sim::GloveConfig c;
    // Decided after the loop, so the order of the keywords does not matter: serial="A" with
    // info_serial="B" enumerates as A and reports B either way round, while serial="A" alone
    // reports A as well.
    bool info_serial_given = false;
    for (auto [k, v] : kw) {
        const auto key = k.cast<std::string>();
        if (key == "serial") c.serial = v.cast<std::string>();
        else if (key == "usb_openable") c.usb_openable = v.cast<bool>();
        else if (key == "bus") c.bus = v.cast<std::uint8_t>();
        else if (key == "address") c.address = v.cast<std::uint8_t>();
        else if (key == "handedness") c.handedness = v.cast<std::uint8_t>();
        else if (key == "info_serial") c.info.serial = v.cast<std::string>(), info_serial_given = true;
        else if (key == "hw_revision") c.info.hw_revision = v.cast<std::array<std::uint8_t, 4>>();
        else if (key == "fw_version") c.info.fw_version = v.cast<std::array<std::uint8_t, 4>>();
        else if (key == "diagnostics") {
            // Five values by position: up, frames, crc, drop, reset. Only frames is 64 bits wide;
            // a tuple of another length, or a value too large for its place, fails the cast.
            const auto [up, frames, crc, drop, reset] =
                v.cast<std::tuple<std::uint32_t, std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t>>();
            c.diagnostics = {up, frames, crc, drop, reset};
        } else throw py::type_error("add_glove: unknown setting " + key);
    }
    // The module reports the serial it enumerates with unless told otherwise.
    if (!info_serial_given) c.info.serial = c.serial;
    return sim::add_glove(std::move(c));
}

// The handedness is the one passed in, not the glove's configured one, so a test can send a frame
// that disagrees with its glove.
void emit(sim::SimGlove& g, std::uint8_t handedness, std::uint16_t sequence, std::uint32_t timestamp_ms,
          std::optional<std::vector<float>> pressure) {
    // make_unique value-initialises the frame, and without `pressure` that part is left as it was
    // made. The heap keeps the 768 floats off the stack.
    auto f = std::make_unique<tactile::Frame>();
    f->handedness = handedness;
    f->sequence = sequence;
    f->timestamp_ms = timestamp_ms;
    if (pressure) {
        // 24 * 32 is 768. The memcpy below takes its length from the frame's array, so a shorter
        // list would be read past its end.
        if (pressure->size() != 24 * 32) throw py::value_error("pressure: expected 768 values");
        std::memcpy(f->pressure, pressure->data(), sizeof f->pressure);
    }
    g.emit(*f);
}

// Points the USB listing of the loaded _kova_sdk (the bridge's seam, which the module exports)
// at the simulated bus; the bridge itself lists devices through libusb.
void route_usb_scan(const std::string& sdk_module_path) {
    using SetScan = void (*)(kova::hand_native::UsbScanFn);
    // RTLD_NOLOAD gives a handle only for a library already in the process. _kova_sdk must
    // therefore be imported first, and a wrong path fails here rather than loading a second copy
    // with a seam of its own.
    void* lib = dlopen(sdk_module_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!lib) throw std::runtime_error("route_usb_scan: " + sdk_module_path + " is not loaded");
    // The mangled name of kova::hand_native::set_usb_scan, taking a pointer to a function of two
    // unsigned shorts that returns a vector of UsbScanRecord. It spells out the parameter types,
    // so a change of signature there has to be repeated here and in SetScan; dlsym itself checks
    // no types.
    auto* set = reinterpret_cast<SetScan>(
        dlsym(lib, "_ZN4kova11hand_native12set_usb_scanEPFSt6vectorINS0_13UsbScanRecordESaIS2_EEttE"));
    // Gives back only the reference taken by the dlopen above. The imported module keeps the
    // library loaded, so `set` stays valid.
    dlclose(lib);
    if (!set) throw std::runtime_error("route_usb_scan: no USB listing seam in " + sdk_module_path);
    set(&kova::hand_native::testing::sim_scan);
}

}  // namespace

PYBIND11_MODULE(_kova_bus_sim, m) {
    m.doc() = "Test-only controls of the simulated USB bus behind the first-generation hand library.";

    // The holder has to be shared_ptr because add_hand returns one. Methods that build Python
    // objects, such as requests and writes, must keep the interpreter lock and so carry no release
    // guard.
    py::class_<sim::SimHand, std::shared_ptr<sim::SimHand>>(m, "SimHand")
        .def_property_readonly("usb_serial", [](const sim::SimHand& h) { return h.config().usb_serial; })
        .def("object", &sim::SimHand::object, py::arg("index"), py::arg("sub"))
        .def("set_object", &sim::SimHand::set_object, py::arg("index"), py::arg("sub"), py::arg("value"))
        .def("set_joint_responding", &sim::SimHand::set_joint_responding)
        .def("set_object_failing", &sim::SimHand::set_object_failing)
        .def("set_transport_error", &sim::SimHand::set_transport_error)
        .def("requests", [](const sim::SimHand& h) { return requests_of(h, false); })
        .def("writes", [](const sim::SimHand& h) { return requests_of(h, true); })
        .def("clear_requests", &sim::SimHand::clear_requests)
        .def("is_open", &sim::SimHand::is_open)
        .def("controller_attached", &sim::SimHand::controller_attached, py::call_guard<py::gil_scoped_release>())
        .def("actual_positions", [](const sim::SimHand& h) { return list_of(h.actual_positions()); })
        .def("last_targets", [](const sim::SimHand& h) { return list_of(h.last_targets()); })
        .def("setup_calls", &sim::SimHand::setup_calls)
        .def("setup_rate", &sim::SimHand::setup_rate)
        .def("ticks", &sim::SimHand::ticks)
        // A step waits for the handler's realtime lock, which a controller call may hold.
        .def("step", &sim::SimHand::step, py::arg("ticks") = 1, py::call_guard<py::gil_scoped_release>());

    // As with SimHand, the holder matches what add_glove returns. emit runs with the interpreter
    // lock held, whereas wait_delivered gives it up, so other Python threads can run during the
    // wait.
    py::class_<sim::SimGlove, std::shared_ptr<sim::SimGlove>>(m, "SimGlove")
        .def_property_readonly("serial", [](const sim::SimGlove& g) { return g.config().serial; })
        .def("set_connect_result", &sim::SimGlove::set_connect_result)
        .def("emit", &emit, py::arg("handedness"), py::arg("sequence") = 0, py::arg("timestamp_ms") = 0,
             py::arg("pressure") = py::none())
        .def(
            "wait_delivered",
            [](const sim::SimGlove& g, double timeout_s) {
                // The cast cuts to whole milliseconds: 2.5 waits 2500 ms, 0.0005 does not wait at
                // all. The body runs without the interpreter lock and so must not touch Python
                // objects; the arguments are converted before the lock is released and the result
                // after it is taken back.
                return g.wait_delivered(std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000)));
            },
            py::arg("timeout_s") = 10.0, py::call_guard<py::gil_scoped_release>())
        .def("streaming", &sim::SimGlove::streaming)
        .def("start_calls", &sim::SimGlove::start_calls)
        .def("stop_calls", &sim::SimGlove::stop_calls);

    // To be called after _kova_sdk is imported and before the test expects it to list simulated
    // devices.
    m.def("route_usb_scan", &route_usb_scan, py::arg("sdk_module_path"));
    m.def("reset", &sim::reset, py::call_guard<py::gil_scoped_release>());
    // Takes keywords only, as does add_glove: a positional argument is refused with TypeError.
    m.def("add_hand", &add_hand);
    m.def("add_glove", &add_glove);
    // Runs without the interpreter lock, like reset and remove_glove, so a Python thread that
    // needs it is not held up meanwhile.
    m.def("remove_hand", &sim::remove_hand, py::call_guard<py::gil_scoped_release>());
    m.def("remove_glove", &sim::remove_glove, py::call_guard<py::gil_scoped_release>());
    m.def("set_realtime_auto", &sim::set_realtime_auto);
    // Tests read these tuples by position, so the order vid, pid, bus, address, openable, serial
    // is part of the interface. The list is built anew on each call and does not follow later
    // changes to the bus.
    m.def("usb_devices", [] {
        py::list out;
        for (const auto& d : sim::usb_devices())
            out.append(py::make_tuple(d.vid, d.pid, d.bus, d.address, d.openable, d.serial));
        return out;
    });
    // Pairs of level and text, in the order in which the simulation returns them.
    m.def("log_records", [] {
        py::list out;
        for (const auto& r : sim::log_records()) out.append(py::make_tuple(r.level, r.text));
        return out;
    });
}
