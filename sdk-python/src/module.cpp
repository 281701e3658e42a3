// _kova_sdk: the module initialisation. Runs once per process; a later import in the same
// interpreter gets the same module object, an import from another interpreter fails.
#include <Python.h>

#include <malloc.h>

#include <cstdlib>

#include <string_view>

#include "kit/kit.hpp"
#include "subscription/bridge.hpp"
#include "kova/sdk/telemetry.hpp"
#include "device/device.hpp"
#include "device/device_classes.hpp"
#include "device/resources.hpp"
#include "kova_glove_ext/calibrate.hpp"
#include "kova_glove_ext/glove.hpp"
#include "kova_hand_ext/hand1.hpp"
#include "offline_pipeline_ext/offline.hpp"
#include "retargeting_ext/session.hpp"
#include "kova_hand_2_ext/hand2.hpp"
#include "kova/py/values.hpp"
#include "manager/manager.hpp"
#include "manager/tf.hpp"
#include "callback/callback.hpp"
#include "publisher/publisher.hpp"
#include "subscription/subscription.hpp"
#include "module/connection.hpp"
#include "module/errors.hpp"
#include "module/module.hpp"
#include "recording/recording.hpp"
#include "values/api.hpp"

namespace kova::pymod {

namespace {

namespace pyv = kova::pyv;

// Starts usage telemetry (off switch and settings from the environment); never fails the import.
// The worker's start-up wait is bounded, so the lock is kept rather than juggled here.
void start_usage_telemetry() { kova::sdk::telemetry_init(kova::sdk::telemetry_config_from_env()); }

constexpr std::string_view kVersion = kova::sdk::kSdkVersion;

constexpr const char* kProfileSource =
    "\n"
    "from enum import Enum\n"
    "\n"
    "class VedoZuviProfile(str, Enum):\n"
    "    KOVA_HAND = 'vedozuvi'\n"
    "    KOVA_HAND_2 = 'vedozuvi2'\n";

// Every maker gives a new reference, or null with the Python error set.
using Make = PyObject* (*)(PyObject* module);

PyObject* version(PyObject*) {
    return PyUnicode_FromStringAndSize(kVersion.data(), static_cast<Py_ssize_t>(kVersion.size()));
}

// The str enumeration of the two hand generations, made by running Python source so that it is a
// real enum.Enum.
PyObject* vedo_zuvi_profile(PyObject*) {
    PyObject* globals = PyDict_New();
    if (!globals) return nullptr;
    PyObject* result = nullptr;
    PyObject* name = PyUnicode_FromString("kova_sdk");
    if (name && PyDict_SetItemString(globals, "__name__", name) == 0) {
        if (PyObject* code = Py_CompileString(kProfileSource, "<string>", Py_file_input)) {
            PyObject* done = PyEval_EvalCode(code, globals, globals);
            Py_DECREF(code);
            PyObject* key = done ? PyUnicode_FromString("VedoZuviProfile") : nullptr;
            Py_XDECREF(done);
            if (key) {
                result = Py_XNewRef(PyDict_GetItemWithError(globals, key));
                Py_DECREF(key);
                if (!result && !PyErr_Occurred())
                    PyErr_SetString(PyExc_RuntimeError, "failed to initialize VedoZuviProfile enum");
            }
        }
    }
    Py_XDECREF(name);
    Py_DECREF(globals);
    return result;
}

template <class T>
PyObject* type_of(PyObject*) {
    PyTypeObject* t = pyk::try_type_object<T>();
    return t ? Py_NewRef(reinterpret_cast<PyObject*>(t)) : nullptr;
}

PyObject* exception_type(PyObject*) { return kova_exception_type(); }

template <PyMethodDef* D>
PyObject* function(PyObject* module) {
    PyObject* modname = PyModule_GetNameObject(module);
    if (!modname) return nullptr;
    PyObject* f = PyCFunction_NewEx(D, module, modname);
    Py_DECREF(modname);
    return f;
}

struct Entry {
    const char* name;
    Make make;  // null: built by a later change, which puts its maker here
};

// Everything the module holds, in the order of __all__. A name added twice stands twice, and its
// later entry is the module attribute (IpResource, JointCommandResource, HandednessResource and
// JointCommandPublisher).
constexpr Entry kModuleEntries[] = {
    {"__version__", &version},
    {"VedoZuviProfile", &vedo_zuvi_profile},
    {"SdkManager", &type_of<PySdkManager>},
    {"KovaDevice", &type_of<PyDevice>},
    {"ConnectOptions", &type_of<ConnectOptions>},
    {"Resource", &type_of<Resource>},
    {"Param", &type_of<Param>},
    {"Topic", &type_of<Topic>},
    {"NodeInfo", &type_of<NodeInfo>},
    {"DiscoveredDevice", &type_of<DiscoveredDevice>},
    {"DeviceInfo", &type_of<DeviceInfo>},
    {"TimeSyncResult", &type_of<TimeSyncResult>},
    {"TransportType", &type_of<client::TransportType>},
    {"Handedness", &type_of<sdk::Handedness>},
    {"Subscription", &type_of<PySubscription>},
    {"Publisher", &type_of<PyPublisher>},
    {"KovaError", &type_of<KovaError>},
    {"TfStaticResource", &type_of<PyTfStaticResource>},
    {"TfResource", &type_of<PyTfResource>},
    // The schema classes. Message value classes, in ascending byte order of their names:
    {"ControlModeVec", &type_of<pyv::ControlModeVec>},
    {"EffortLimitVec", &type_of<pyv::EffortLimitVec>},
    {"EmfPose", &type_of<pyv::EmfPose>},
    {"EmfPoseArray", &type_of<pyv::EmfPoseArray>},
    {"Enc1CalibResult", &type_of<pyv::Enc1CalibResult>},
    {"Enc1CalibResultVec", &type_of<pyv::Enc1CalibResultVec>},
    {"Enc2CalibResult", &type_of<pyv::Enc2CalibResult>},
    {"Enc2CalibResultVec", &type_of<pyv::Enc2CalibResultVec>},
    {"ErrorLog", &type_of<pyv::ErrorLog>},
    {"ErrorLogEntry", &type_of<pyv::ErrorLogEntry>},
    {"ErrorStatus", &type_of<pyv::ErrorStatus>},
    {"FingerCommunicationDiagnostics", &type_of<pyv::FingerCommunicationDiagnostics>},
    {"FingerJointAngles", &type_of<pyv::FingerJointAngles>},
    {"FingertipPose", &type_of<pyv::FingertipPose>},
    {"FingertipPoses", &type_of<pyv::FingertipPoses>},
    {"FrameHeader", &type_of<pyv::FrameHeader>},
    {"FrameTransform", &type_of<pyv::FrameTransform>},
    {"FrameTransforms", &type_of<pyv::FrameTransforms>},
    {"HandCommunicationDiagnostics", &type_of<pyv::HandCommunicationDiagnostics>},
    {"HandJointAngles", &type_of<pyv::HandJointAngles>},
    {"HandJointCommand", &type_of<pyv::HandJointCommand>},
    {"HandJointState", &type_of<pyv::HandJointState>},
    {"HandSkeleton", &type_of<pyv::HandSkeleton>},
    {"HwVersion", &type_of<pyv::HwVersion>},
    {"ImuData", &type_of<pyv::ImuData>},
    {"JointCommand", &type_of<pyv::JointCommand>},
    {"JointCommandFrame", &type_of<pyv::JointCommandFrame>},
    {"JointDiagnosticsEntry", &type_of<pyv::JointDiagnosticsEntry>},
    {"JointDiagnosticsFrame", &type_of<pyv::JointDiagnosticsFrame>},
    {"JointEntry", &type_of<pyv::JointEntry>},
    {"JointState", &type_of<pyv::JointState>},
    {"JointStateEntry", &type_of<pyv::JointStateEntry>},
    {"JointStateFrame", &type_of<pyv::JointStateFrame>},
    {"MitParam", &type_of<pyv::MitParam>},
    {"MitParams", &type_of<pyv::MitParams>},
    {"NodeDiagnostics", &type_of<pyv::NodeDiagnostics>},
    {"PointCloud", &type_of<pyv::PointCloud>},
    {"PointField", &type_of<pyv::PointField>},
    {"Pose", &type_of<pyv::Pose>},
    {"SkeletonJoint", &type_of<pyv::SkeletonJoint>},
    {"TactileBinary", &type_of<pyv::TactileBinary>},
    {"TactileDeviceInfo", &type_of<pyv::TactileDeviceInfo>},
    {"TactileDiagnostics", &type_of<pyv::TactileDiagnostics>},
    {"TactileFrame", &type_of<pyv::TactileFrame>},
    {"TactileGloveFrame", &type_of<pyv::TactileGloveFrame>},
    {"TactileNodeArray", &type_of<pyv::TactileNodeArray>},
    {"TactileNodeData", &type_of<pyv::TactileNodeData>},
    {"TactileRawFrame", &type_of<pyv::TactileRawFrame>},
    {"TactileResidual", &type_of<pyv::TactileResidual>},
    {"TactileStatus", &type_of<pyv::TactileStatus>},
    {"TactileZones", &type_of<pyv::TactileZones>},
    {"TransferStats", &type_of<pyv::TransferStats>},
    {"Vector3", &type_of<pyv::Vector3>},
    {"Vector3F64", &type_of<pyv::Vector3F64>},
    // Glove classes.
    {"SnResource", &type_of<SnResource>},
    {"VersionResource", &type_of<VersionResource>},
    {"IpResource", &type_of<IpResource>},  // the glove's
    {"PortResource", &type_of<PortResource>},
    {"HandSideResource", &type_of<HandSideResource>},
    {"TactileResource", &type_of<TactileResource>},
    {"TactileZonesResource", &type_of<TactileZonesResource>},
    {"ImuPalmResource", &type_of<ImuPalmResource>},
    {"ImuThumbResource", &type_of<ImuThumbResource>},
    {"ImuIndexResource", &type_of<ImuIndexResource>},
    {"ImuMiddleResource", &type_of<ImuMiddleResource>},
    {"ImuRingResource", &type_of<ImuRingResource>},
    {"ImuPinkyResource", &type_of<ImuPinkyResource>},
    {"KovaGlove", &type_of<PyGlove>},
    {"EmfPosesResource", &type_of<EmfPosesResource>},
    {"ImuDataPalmResource", &type_of<ImuDataPalmResource>},
    {"ImuDataThumbResource", &type_of<ImuDataThumbResource>},
    {"ImuDataIndexResource", &type_of<ImuDataIndexResource>},
    {"ImuDataMiddleResource", &type_of<ImuDataMiddleResource>},
    {"ImuDataRingResource", &type_of<ImuDataRingResource>},
    {"ImuDataPinkyResource", &type_of<ImuDataPinkyResource>},
    {"TipPosesResource", &type_of<TipPosesResource>},
    {"HandJointAnglesResource", &type_of<HandJointAnglesResource>},
    {"HandSkeletonResource", &type_of<HandSkeletonResource>},
    {"TactilePointCloudResource", &type_of<TactilePointCloudResource>},
    {"TactileResidualResource", &type_of<TactileResidualResource>},
    {"TactileBinaryResource", &type_of<TactileBinaryResource>},
    // First-generation hand classes.
    {"InputVoltageResource", &type_of<InputVoltageResource>},
    {"TemperatureResource", &type_of<TemperatureResource>},
    {"HandednessResource", &type_of<Hand1HandednessResource>},  // the first-generation hand's
    {"FirmwareVersionResource", &type_of<FirmwareVersionResource>},
    {"ProductSnResource", &type_of<ProductSnResource>},
    {"JointStateResource", &type_of<JointStateResource>},
    {"JointTargetPositionResource", &type_of<JointTargetPositionResource>},
    {"JointCommandResource", &type_of<Hand1JointCommandResource>},  // the first-generation hand's
    {"TactileStatusResource", &type_of<TactileStatusResource>},
    {"TactileDeviceInfoResource", &type_of<TactileDeviceInfoResource>},
    {"TactileHandednessResource", &type_of<TactileHandednessResource>},
    {"TactilePressureFrameResource", &type_of<TactilePressureFrameResource>},
    {"TactileDiagnosticsResource", &type_of<TactileDiagnosticsResource>},
    {"VedoZuvi", &type_of<PyHand1>},
    // Second-generation hand classes.
    {"IpResource", &type_of<Hand2IpResource>},  // the second-generation hand's
    {"HwVersionResource", &type_of<HwVersionResource>},
    {"MitParamsResource", &type_of<MitParamsResource>},
    {"EffortLimitResource", &type_of<EffortLimitResource>},
    {"CommDiagResource", &type_of<CommDiagResource>},
    {"ImuResource", &type_of<ImuResource>},
    {"JointCommandResource", &type_of<Hand2JointCommandResource>},  // the second-generation hand's
    {"VedoZuvi2TactileResource", &type_of<VedoZuvi2TactileResource>},
    {"VedoZuvi2", &type_of<PyHand2>},
    {"JointStatesResource", &type_of<JointStatesResource>},
    {"JointDiagnosticsResource", &type_of<JointDiagnosticsResource>},
    // End of the schema classes.
    {"Quaternion", &type_of<pyv::Quaternion>},
    {"StatusWord", &type_of<pyv::StatusWord>},
    {"TactileSensorReading", &type_of<pyv::TactileSensorReading>},
    {"KovaGloveOfflinePipeline", &type_of<OfflinePipeline>},
    {"OfflineHandJointAnglesResource", &type_of<OfflineHandJointAngles>},
    {"OfflineTipPosesResource", &type_of<OfflineTipPoses>},
    {"OfflineHandSkeletonResource", &type_of<OfflineHandSkeleton>},
    {"OfflineImuDataResource", &type_of<OfflineImuData>},
    {"EmfPosesRateDividerResource", &type_of<EmfPosesRateDividerResource>},
    {"HandModelPathResource", &type_of<HandModelPathResource>},
    {"ControlMode", &type_of<core::ControlMode>},
    {"FingerHandle", &type_of<FingerHandle>},
    {"JointHandle", &type_of<JointHandle>},
    {"HandednessResource", &type_of<Hand2HandednessResource>},  // the second-generation hand's device-level accessor
    {"DeviceEffortLimitResource", &type_of<DeviceEffortLimitResource>},
    {"DeviceMitParamsResource", &type_of<DeviceMitParamsResource>},
    {"OnlineJointsCountResource", &type_of<OnlineJointsCountResource>},
    {"JointCommandPublisher", &type_of<Hand2JointCommandPublisher>},  // the second-generation hand's typed publisher
    {"JointEffortLimitResource", &type_of<JointEffortLimitResource>},
    {"JointErrorCodeResource", &type_of<JointErrorCodeResource>},
    {"JointStatusWordResource", &type_of<JointStatusWordResource>},
    {"KovaTactile", &type_of<KovaTactile>},
    {"JointCommandPublisher", &type_of<Hand1JointCommandPublisher>},  // the first-generation hand's convenience publisher
    {"LowPass", &type_of<LowPass>},
    {"VedoZuviJointHandle", &type_of<VedoZuviJointHandle>},
    {"VedoZuviFingerHandle", &type_of<VedoZuviFingerHandle>},
    {"VedoZuviJointDiagnostics", &type_of<VedoZuviJointDiagnostics>},
    {"RealtimeController", &type_of<RealtimeControllerHandle>},
    {"KovaException", &exception_type},
    {"CallbackSubscription", &type_of<PyCallbackSubscription>},
    {"RetargetSession", &type_of<retargeting::RetargetSession>},
    {"HandModel", &type_of<retargeting::HandModel>},
    {"TopicRecorder", &type_of<TopicRecorder>},
    {"RecordingHandle", &type_of<RecordingHandle>},
    {"RecordingSummary", &type_of<recording::RecordingSummary>},
    {"QualitySummary", &type_of<recording::QualitySummary>},
    {"QualityMetrics", &type_of<recording::QualityMetrics>},
    {"ChannelHealth", &type_of<recording::ChannelHealth>},
    {"ChannelStatus", &type_of<ChannelStatus>},
    {"RecordingAlert", &type_of<recording::RecordingAlert>},
    {"RecordingStatus", &type_of<recording::RecordingStatus>},
    {"MetricsStream", &type_of<MetricsStream>},
    {"StatusStream", &type_of<StatusStream>},
    {"AlertStream", &type_of<AlertStream>},
    // The module functions.
    {"set_log_level", &function<&set_log_level_def>},
    {"_log_python_crash", &function<&log_python_crash_def>},
    {"_cleanup_callback_subscriptions", &function<&kCleanupDef>},
};

void init_module(PyObject* module) {
    pyk::watch_forks();
    (void)module_runtime();
    show_privacy_notice_once();
    start_usage_telemetry();
    for (const Entry& e : kModuleEntries) {
        if (!e.make) continue;
        PyObject* value = pyk::check(e.make(module));
        try {
            module_add(module, e.name, value);
        } catch (...) {
            Py_DECREF(value);
            throw;
        }
        Py_DECREF(value);
    }
    // Not part of __all__: the fatal-error class and the compact-form capsule serve the package
    // and the other extension modules.
    PyObject* fatal = pyk::check(pyk::fatal_error_type());
    if (PyModule_AddObjectRef(module, "FatalError", fatal) < 0) pyk::throw_pending();
    pyv::add_values_api(module);
    register_recording_exit_hook(module);
    // Runs before the recordings' (atexit runs the last registered first).
    register_calibrate_exit_hook(module);
    pyk::use_forked_error_type(&kova_exception_type);
}

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_kova_sdk",
    "",
    // Not -1: a re-import then calls PyInit again, which hands back the one module object (with
    // -1 the interpreter would copy the module's dictionary into a new object).
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace kova::pymod

namespace kova::pymod {
// The C library gives each thread that allocates an arena of its own, up to eight per core, and
// reserves 64 MiB of address space for each: a session's 60-odd threads reserved 4 GiB, and under
// an address-space limit the next thread's local data could not be had (which the C library does
// not survive). A few arenas serve a session's threads; a MALLOC_ARENA_MAX the user set stays.
constexpr int kAllocatorArenas = 4;
void bound_allocator_arenas() {
    if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, kAllocatorArenas);
}
}  // namespace kova::pymod

PyMODINIT_FUNC PyInit__kova_sdk() {
    static PyInterpreterState* first_interpreter = nullptr;
    static PyObject* module = nullptr;
    PyInterpreterState* interp = PyInterpreterState_Get();
    if (!first_interpreter) first_interpreter = interp;
    if (interp != first_interpreter) {
        PyErr_SetString(PyExc_ImportError, "kova_sdk does not support sub-interpreters");
        return nullptr;
    }
    if (module) return Py_NewRef(module);
    kova::pymod::bound_allocator_arenas();
    PyObject* m = PyModule_Create(&kova::pymod::g_module_def);
    if (!m) return nullptr;
    const bool ok = kova::pyk::guarded<bool>(false, [&] {
        kova::pymod::init_module(m);
        kova::pymod::start_future_completer();
        return true;
    });
    if (!ok) {
        Py_DECREF(m);
        return nullptr;
    }
    module = Py_NewRef(m);  // kept for the life of the process
    return m;
}
