// The recording classes over in-process native devices: devices with chosen topics, samples sent
// from JSON texts, and recordable subscriptions of them, for the Python recording tests.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <map>
#include <thread>

#include "kit/convert.hpp"
#include "kova/client/capability.hpp"
#include "kova/client/encode.hpp"
#include "kova/core/schemas.hpp"
#include "kova/json/reader.hpp"
#include "kova/sdk/device.hpp"
#include "kova/testing/held_runtime.hpp"
#include "module/module.hpp"
#include "recording/recording.hpp"
#include "test_backend.hpp"

namespace py = pybind11;

namespace kova::pyk {
// Lets Python tests drive the recording classes without hardware. native_device builds an
// in-process device and stores it by serial number; the send functions look up its backend there
// and push encoded samples into it. subscription wraps a path, serial number and schema id as a
// RecordSource, which the resolver set up in add_recording_test_bindings hands to the recording
// code. Background streams and topic probes work beside this, one producing samples at a rate, the
// other counting what arrives. A device must be connected before anything is sent to it or probed,
// since both look it up by serial number.
KOVA_PY_CLASS(pymod::RecordSource, "TestSubscription", "A recordable subscription of a test device.", nullptr)
KOVA_PY_CLASS_HOME(pymod::RecordSource)
template <>
void define<pymod::RecordSource>(ClassDef<pymod::RecordSource>& c) {
    c.properties = {readonly<&pymod::RecordSource::path>("path"),
                    readonly<&pymod::RecordSource::device_sn>("device_sn"),
                    readonly<&pymod::RecordSource::schema_id>("schema_id")};
}
}  // namespace kova::pyk

namespace kit_test {

namespace {

using kova::sdk::test::CountingBackend;

// Keeps the backend under its concrete type, because the device handle sees it only as a
// CppNativeBackend while the send functions need CountingBackend. Both share ownership of the same
// object.
struct TestDevice {
    std::shared_ptr<CountingBackend> backend;
    kova::sdk::Device device;
    std::map<std::string, std::uint16_t> schemas;
};
// Guards g_devices. Holders only look up, insert or erase; sending and subscribing happen after
// the lock is dropped.
std::mutex g_mu;
std::map<std::string, TestDevice> g_devices;

// A sending thread with its stop flag. The flag is shared with the thread's lambda, so it keeps
// its address when the vector moves the Stream.
struct Stream {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> stop;
    Stream(std::thread t, std::shared_ptr<std::atomic<bool>> s) : thread(std::move(t)), stop(std::move(s)) {}
    Stream(Stream&&) = default;
    Stream& operator=(Stream&&) = default;
    // A script that ends without stop_streams() (one that failed, say) exits with its own error,
    // not an abort over a joinable thread.
    ~Stream() {
        // True for a moved-from Stream, whose stop pointer is null, and for one that
        // stop_streams() has already joined; returning here keeps the null flag from being
        // dereferenced.
        if (!thread.joinable()) return;
        // The flag has to be set before the join, or the thread's loop would never end and the
        // join would block for good.
        stop->store(true);
        thread.join();
    }
};

// A receiver of its own on a device topic, never read: counts the samples the hub has forwarded.
struct TopicProbe {
    std::string sn, topic;
    std::optional<kova::sdk::TopicSubscribeResult> sub;
    // The count is the receiver's backlog, so it holds only while nothing takes samples from it.
    // After close() it is 0.
    std::uint64_t count() const { return sub ? sub->receiver.len() : 0; }
    void close() {
        // Releasing needs the reference inside sub, so it comes before the reset. The reset makes
        // a second close() a no-op, which the destructor relies on after an explicit close.
        if (sub) kova::sdk::release_subscription(sn, topic, sub->reference);
        sub.reset();
    }
    ~TopicProbe() { close(); }
};
std::vector<Stream> g_streams;

// Gives none for an object of another class, and a copy for a TestSubscription, so the result
// doesn't depend on the Python object's lifetime.
std::optional<kova::pymod::RecordSource> test_source(PyObject* o) {
    if (!kova::pyk::is_instance<kova::pymod::RecordSource>(o)) return std::nullopt;
    return kova::pyk::copy_of<kova::pymod::RecordSource>(o);
}

// Turns JSON text into the payload bytes of the schema's type. The visitor picks the type T for
// the id at run time; failures inside it are kept in err and raised as ValueError once the visit
// is over.
std::vector<std::uint8_t> postcard_of(std::uint16_t schema_id, const std::string& json) {
    std::vector<std::uint8_t> out;
    std::string err;
    const bool known = kova::core::schemas::visit_schema_id(schema_id, [&]<class T>() {
        T v{};
        kova::json::Error e;
        if (!kova::json::from_json_into(json, v, &e)) {
            err = e.to_string();
            return;
        }
        auto b = kova::client::encode_payload<T>(v, 0);
        if (!b) err = "encode failed";
        else out = std::move(*b);
    });
    if (!known) throw py::value_error("unknown schema");
    if (!err.empty()) throw py::value_error(err);
    return out;
}

// Returns a shared pointer taken under the lock, so a send in progress keeps its backend alive
// even if disconnect erases the device meanwhile. An unknown serial number raises KeyError.
std::shared_ptr<CountingBackend> backend_of(const std::string& sn) {
    std::lock_guard l(g_mu);
    auto it = g_devices.find(sn);
    if (it == g_devices.end()) throw py::key_error(sn);
    return it->second.backend;
}

}  // namespace

void add_recording_test_bindings(py::module_& m) {
    namespace pyk = kova::pyk;
    namespace pymod = kova::pymod;
    namespace rec = kova::recording;
    // A false result means registration failed with a Python error set, which error_already_set
    // then carries to the importer.
    if (!pyk::guarded<bool>(false, [&] {
            pyk::add_class<pymod::TopicRecorder>(m.ptr());
            pyk::add_class<pymod::RecordingHandle>(m.ptr());
            pyk::add_class<rec::RecordingSummary>(m.ptr());
            pyk::add_class<rec::QualitySummary>(m.ptr());
            pyk::add_class<rec::QualityMetrics>(m.ptr());
            pyk::add_class<rec::ChannelHealth>(m.ptr());
            pyk::add_class<pymod::ChannelStatus>(m.ptr());
            pyk::add_class<rec::RecordingAlert>(m.ptr());
            pyk::add_class<rec::RecordingStatus>(m.ptr());
            pyk::add_class<pymod::MetricsStream>(m.ptr());
            pyk::add_class<pymod::StatusStream>(m.ptr());
            pyk::add_class<pymod::AlertStream>(m.ptr());
            pyk::add_class<pymod::RecordSource>(m.ptr());
            pymod::register_recording_exit_hook(m.ptr());
            return true;
        }))
        throw py::error_already_set();
    pymod::add_record_source_resolver(&test_source);

    m.def("native_device", [](const std::string& sn, const std::vector<std::pair<std::string, std::uint16_t>>& topics,
                              std::size_t stream_capacity) {
        kova::sdk::test::private_home();
        kova::client::NodeType t{1, {}};
        // Resource ids follow the order of the topics given: three topics get 1, 2 and 3.
        std::uint16_t rid = 1;
        TestDevice d;
        for (const auto& [path, schema] : topics) {
            t.resources.push_back({path, rid++, schema, kova::client::kAccessSub, 2, false});
            d.schemas[path] = schema;
        }
        d.backend = std::make_shared<CountingBackend>();
        d.backend->topic_capacity = stream_capacity;
        kova::client::DiscoveredDevice info{"native", sn, std::nullopt, kova::client::TransportType::CppNative};
        d.device = kova::sdk::device_new(std::make_shared<kova::client::DeviceHandle>(
            std::static_pointer_cast<kova::client::CppNativeBackend>(d.backend), "dev-" + sn, sn, info, std::nullopt,
            kova::client::build_capability({t}, {{"", 0, 1}})));
        // The device is built before the lock is taken. Connecting a serial number again replaces
        // the stored entry.
        std::lock_guard l(g_mu);
        g_devices[sn] = std::move(d);
    }, "Connects an in-process device with the given (topic, schema id) streams, each holding stream_capacity "
       "samples for its readers.", py::arg("sn"), py::arg("topics"), py::arg("stream_capacity") = 4096);
    m.def("disconnect", [](const std::string& sn) {
        kova::sdk::unregister_device(sn);
        std::lock_guard l(g_mu);
        g_devices.erase(sn);
    });
    m.def("subscription", [](const std::string& sn, const std::string& path, std::uint16_t schema_id) {
        PyObject* o = pyk::guarded<PyObject*>(nullptr, [&] {
            return pyk::wrap(pymod::RecordSource{path, sn, schema_id});
        });
        if (!o) throw py::error_already_set();
        // Takes over the reference held in o without adding one, so the object isn't leaked.
        return py::reinterpret_steal<py::object>(o);
    }, "A recordable subscription; an empty serial number subscribes across all devices.");
    m.def("send", [](const std::string& sn, const std::string& path, std::uint16_t schema_id, const std::string& json) {
        return backend_of(sn)->send(path, kova::sdk::test::sample(postcard_of(schema_id, json)));
    }, "Sends one sample given as the JSON text of its value.");
    m.def("send_raw", [](const std::string& sn, const std::string& path, py::bytes data) {
        // A view into the bytes object, copied into a vector below. No schema is involved, so a
        // test can send payloads that don't decode.
        std::string_view d = data;
        return backend_of(sn)->send(path, kova::sdk::test::sample(std::vector<std::uint8_t>(d.begin(), d.end())));
    });
    m.def("send_burst", [](const std::string& sn, const std::string& path, std::uint16_t schema_id,
                           const std::string& json, std::uint64_t count) {
        auto backend = backend_of(sn);
        const auto bytes = postcard_of(schema_id, json);
        // Lookup and encoding are done once beforehand; the loop touches no Python object, so
        // other Python threads can run during the burst.
        py::gil_scoped_release unlocked;
        std::uint64_t sent = 0;
        for (std::uint64_t i = 0; i < count; ++i) sent += backend->send(path, kova::sdk::test::sample(bytes));
        return sent;
    }, "Sends the sample count times as fast as possible; gives how many went out on an open stream.");
    m.def("start_stream", [](const std::string& sn, const std::string& path, std::uint16_t schema_id,
                             const std::string& json, double rate_hz) {
        auto backend = backend_of(sn);
        auto bytes = postcard_of(schema_id, json);
        auto stop = std::make_shared<std::atomic<bool>>(false);
        // Everything is captured by value, so the thread outlives this call and the device's map
        // entry without dangling. Bad JSON or an unknown device raises before the thread exists.
        std::thread t([backend, bytes, stop, path, rate_hz] {
            // rate_hz must be above zero; 200 gives a period of 0.005 s.
            const auto period = std::chrono::duration<double>(1.0 / rate_hz);
            auto next = std::chrono::steady_clock::now();
            while (!stop->load()) {
                backend->send(path, kova::sdk::test::sample(bytes));
                // Deadlines advance from the previous deadline, not from the current time, so
                // delays don't add up. At 100 Hz, a send that runs until 35 ms is followed at once
                // by those due at 20 and 30 ms, then the pace resumes at 40 ms.
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
                std::this_thread::sleep_until(next);
            }
        });
        g_streams.push_back({std::move(t), stop});
    }, "Sends the sample at a fixed rate from a thread until stop_streams().");
    m.def("stop_streams", [] {
        // Each join can last up to one period, as a thread checks its flag only after its sleep;
        // Python threads keep running meanwhile.
        py::gil_scoped_release unlocked;
        for (auto& s : g_streams) {
            s.stop->store(true);
            s.thread.join();
        }
        g_streams.clear();
    });
    m.def("stop_running_recordings", [] { pymod::stop_running_recordings(); });
    py::class_<TopicProbe>(m, "TopicProbe")
        .def("count", &TopicProbe::count, "Samples the hub has forwarded to the topic since the probe was made.")
        .def("close", &TopicProbe::close);
    m.def("topic_probe", [](const std::string& sn, const std::string& path) {
        std::shared_ptr<kova::client::DeviceHandle> handle;
        {
            // Only the handle is copied under the lock; subscribing happens outside it.
            std::lock_guard l(g_mu);
            auto it = g_devices.find(sn);
            if (it == g_devices.end()) throw py::key_error(sn);
            handle = it->second.device.handle;
        }
        auto sub = kova::sdk::subscribe_topic(sn, path, handle);
        if (!sub) throw py::value_error(sub.error().to_string());
        // Held by pointer so that Python owns the one probe: a copy's destructor would release the
        // same subscription reference again.
        auto probe = std::make_unique<TopicProbe>();
        probe->sn = sn;
        probe->topic = path;
        probe->sub.emplace(std::move(*sub));
        return probe;
    }, "A probe of the device topic: how many samples the hub has forwarded on it.");
    py::class_<kova::testing::HeldRuntime>(m, "HeldRuntime").def("release", &kova::testing::HeldRuntime::release);
    m.def("hold_module_runtime", [] {
        // Worker tasks that need the GIL aren't kept waiting by this call. It is taken back when
        // the lambda returns, before the result is converted to a Python object.
        py::gil_scoped_release unlocked;
        return std::make_unique<kova::testing::HeldRuntime>(pymod::module_runtime().handle());
    }, "Blocks every worker of the module's runtime until release(): none of its tasks (the recordings') runs.");
}

}  // namespace kit_test
