/*
 * Runs recorded glove samples through the hand solver and the IMU filters from Python, without a
 * connected device. offline_pipeline picks a URDF, builds the solver and wraps one OfflineState;
 * the pipeline's methods then hand out small stage objects that all point to that same state. A
 * stage's compute converts its input, takes the state's lock and works on the shared solver or on
 * one IMU slot. The angle, tip and skeleton stages share one memo of the last solved input, so
 * asking all three about the same sample costs a single solve.
 */
#include "offline_pipeline_ext/offline.hpp"

#include "device/schema_table.hpp"
#include "kit/convert.hpp"
#include "kova/algorithms/hand_models.hpp"
#include "kova/client/log.hpp"
#include "kova/core/postcard.hpp"
#include "kova/glove/shared.hpp"
#include "kova/py/values.hpp"
#include "kova/sdk/param_store.hpp"
#include "kova/sdk/storage.hpp"
#include "module/errors.hpp"

namespace kova::pymod {

namespace {

namespace s = kova::core::schemas;

// The false marks urdf_path as one that may be left out; its slot in the argument array then stays
// null.
constexpr pyk::Param kPipelineParams[] = {{"sn"}, {"hand_side"}, {"urdf_path", false}};
constexpr pyk::Param kInputParam[] = {{"input"}};
constexpr std::uint8_t kGloveType = 1;

using pyk::fast;

// The URDF comes from the first source that applies: the explicit path, then the model found
// through the device's parameter store, then the built-in one for the side. An explicit path that
// cannot be read is an error and does not fall through to the next source.
PyObject* offline_pipeline(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[3] = {nullptr, nullptr, nullptr};
        pyk::bind_fast(pyk::Signature{"offline_pipeline", kPipelineParams}, args, n, kw, a);
        auto sn = pyk::arg<std::string>(a[0], "sn");
        const auto side = pyk::arg<std::string>(a[1], "hand_side");
        std::optional<std::string> urdf_path;
        if (a[2] && a[2] != Py_None) urdf_path = pyk::path_arg(a[2], "urdf_path");
        // The match is exact, so 'Left' or 'L' is refused, and it comes before any file is read.
        if (side != "left" && side != "right")
            pyk::raise(PyExc_ValueError, client::format("hand_side must be 'left' or 'right', got '{}'", side));
        const bool right = side == "right";
        // The parameter file and the URDF are files a user or another program left: reading them
        // may take a while, and a Ctrl-C ends the wait.
        auto state = value_or_raise(pyk::interruptible_work(
            [sn = std::move(sn), urdf_path = std::move(urdf_path), right]() mutable -> sdk::SdkResult<std::shared_ptr<OfflineState>> {
                // Loaded before the sources are compared, so a store that fails to load ends the
                // call even when urdf_path is given.
                auto store = sdk::load_device_param_store(sn, kGloveType);
                if (!store) return std::unexpected(std::move(store.error()));
                UrdfSource source;
                std::optional<std::string> source_path;
                std::string urdf;
                if (urdf_path) {
                    // Read as a whole file: a directory or unreadable file is refused here, not by the parser.
                    auto text = sdk::read_text_file(*urdf_path, sdk::kMaxHandModelBytes);
                    if (!text)
                        return std::unexpected(sdk::SdkError::internal(client::format(
                            "failed to read explicit urdf_path ({}): {}", *urdf_path, sdk::read_error_text(text.error()))));
                    urdf = std::move(*text);
                    source = UrdfSource::Override;
                    source_path = *urdf_path;
                } else if (auto found = sdk::glove::hand_model_source(**store, right, "offline", false)) {
                    urdf = std::move(found->urdf);
                    source = UrdfSource::CalibrationFile;
                    source_path = std::move(found->path);
                } else {
                    client::log(client::LogLevel::Warn, sdk::glove::kSharedLog,
                                "offline hand_model: SN={} using built-in default URDF for {}", sn, right ? "Right" : "Left");
                    // source_path stays empty in this branch, which is why urdf_source_path reads
                    // None for the built-in model.
                    urdf = std::string(algorithms::builtin_hand_urdf(right));
                    source = UrdfSource::BuiltinDefault;
                }
                auto solver = algorithms::hand_solver_build(urdf, right ? sdk::Handedness::Right : sdk::Handedness::Left);
                if (!solver) {
                    // Which file was refused, when it was one.
                    if (!source_path || solver.error().kind() != sdk::SdkError::Kind::Internal)
                        return std::unexpected(std::move(solver.error()));
                    // Puts the path in front of the solver's text, as in "/tmp/hand.urdf:
                    // <reason>". Errors of a kind other than Internal were returned unchanged
                    // above, so they keep their kind.
                    return std::unexpected(
                        sdk::SdkError::internal(client::format("{}: {}", *source_path, solver.error().text())));
                }
                auto state = std::make_shared<OfflineState>(std::move(*solver));
                // Moved only now because the warning about the built-in model still needs the
                // serial number.
                state->sn = std::move(sn);
                state->right = right;
                state->source = source;
                state->source_path = std::move(source_path);
                return state;
            }));
        return pyk::wrap(OfflinePipeline{std::move(state)});
    });
}

// Converts in two steps: the Python object to its value class V, then V to the wire schema T. A
// refusal by the second step becomes a ValueError carrying the converter's own text.
template <class T, class V>
T message_arg(PyObject* o, std::expected<T, std::string> (*convert)(V&&)) {
    V v = pyk::arg<V>(o, "input");
    auto r = convert(std::move(v));
    if (!r) pyk::raise(PyExc_ValueError, r.error());
    return std::move(*r);
}

// Solves the input unless it is the last one solved; the caller holds the lock.
void solve_memoised(OfflineState& st, const s::EmfPoseArray& input) {
    // The key is the serialised input, so equal content counts as the same sample even when it
    // arrives in a different Python object. Only one key is kept: inputs A, B, A are solved three
    // times.
    auto key = core::postcard_to_vec(input);
    if (st.memo_key && *st.memo_key == key) return;
    auto out = algorithms::hand_ik_solve(st.solver, input);
    // Thrown before the memo is touched, so after a failed solve the key, the result and the poses
    // built from it still belong together.
    if (!out) throw sdk_error_into_pyerr(std::move(out.error()));
    st.memo_key = std::move(key);
    st.last = std::move(*out);
    // Tips and skeleton are derived from the last result and are rebuilt when next asked for;
    // keeping them would pair old poses with the new key.
    st.tips.reset();
    st.skeleton.reset();
}

const char* wrist_frame(const OfflineState& st) { return st.right ? "r_wrist" : "l_wrist"; }

// The shared body of the three solver stages; build picks what is taken from the result. The input
// is converted before the lock is taken, so a bad argument never waits for another thread's solve.
template <class R, class Build>
PyObject* emf_compute(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw, Build build) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"compute", kInputParam}, args, n, kw, a);
        auto input = message_arg<s::EmfPoseArray, pyv::EmfPoseArray>(a[0], &pyv::emf_pose_array_from_py);
        pyk::SharedRef<R> ref(self);
        OfflineState& st = *ref->state;
        std::unique_lock lock(st.mu);
        solve_memoised(st, input);
        // Copied out while the lock is held, as another thread may replace the result as soon as
        // it is released.
        auto value = build(st);
        // Released before the Python object is made, since allocating one can start a garbage
        // collection that runs other code.
        lock.unlock();
        return PyOf<decltype(value)>::make(std::move(value));
    });
}

// Like the other builders, this expects solve_memoised to have succeeded under the same lock,
// because it reads last without testing it.
s::HandJointAngles build_angles(OfflineState& st) { return st.last->angles; }

s::FingertipPoses build_tips(OfflineState& st) {
    if (!st.tips) {
        // Counts tip sets built, not calls or samples solved. Asking for tips of A, A, B advances
        // it twice, and a sample for which only angles were asked does not advance it.
        st.tip_seq += 1;
        s::FingertipPoses t;
        t.header.seq = st.tip_seq;
        t.header.timestamp_us = st.last->angles.header.timestamp_us;
        t.header.frame_id = wrist_frame(st);
        // A pose without a matching confidence gets 0: with five poses and three confidences, the
        // last two read 0.
        for (std::size_t i = 0; i < st.last->tip_poses.size(); ++i)
            t.poses.push_back({st.last->tip_poses[i],
                               i < st.last->confidences.size() ? static_cast<float>(st.last->confidences[i]) : 0.0f});
        st.tips = std::move(t);
    }
    return *st.tips;
}

s::HandSkeleton build_skeleton(OfflineState& st) {
    if (!st.skeleton) {
        s::HandSkeleton k;
        // Takes the sequence number of the angles, whereas the tips keep a counter of their own.
        k.header.seq = st.last->angles.header.seq;
        k.header.timestamp_us = st.last->angles.header.timestamp_us;
        k.header.frame_id = wrist_frame(st);
        // Negative zero is the exact neutral element of floating-point addition: a sum of only
        // negative zeros keeps its sign, which a start of +0.0 would lose.
        double sum = -0.0;
        for (double c : st.last->confidences) sum += c;
        const auto& joints = st.last->joint_poses;
        // Joint 0 gets the mean confidence and the rest follow in groups of four: joints 1 to 4
        // use confidence 0, 5 to 8 use 1, and 17 to 20 use 4. The joint names are indexed by the
        // same j, so there must be at least as many names as poses.
        for (std::size_t j = 0; j < joints.size(); ++j) {
            float c = 0.0f;
            // Divides by five whatever the count, so a missing confidence weighs as 0: 1, 1, 1, 1
            // and 0.5 give 0.9, and four ones give 0.8.
            if (j == 0) c = static_cast<float>(sum / 5.0);
            else if ((j - 1) / 4 < st.last->confidences.size()) c = static_cast<float>(st.last->confidences[(j - 1) / 4]);
            k.joints.push_back({std::string(algorithms::kHandJointNames[j]), joints[j], c});
        }
        st.skeleton = std::move(k);
    }
    return *st.skeleton;
}

PyObject* angles_compute(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return emf_compute<OfflineHandJointAngles>(self, args, n, kw, &build_angles);
}
PyObject* tips_compute(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return emf_compute<OfflineTipPoses>(self, args, n, kw, &build_tips);
}
PyObject* skeleton_compute(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return emf_compute<OfflineHandSkeleton>(self, args, n, kw, &build_skeleton);
}

// There is no memo here: each call passes its sample to the filter of its site, even when it
// repeats the one before, so samples should be given once and in order.
PyObject* imu_compute(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        PyObject* a[1];
        pyk::bind_fast(pyk::Signature{"compute", kInputParam}, args, n, kw, a);
        auto input = message_arg<s::ImuData, pyv::ImuData>(a[0], &pyv::imu_data_from_py);
        pyk::SharedRef<OfflineImuData> ref(self);
        OfflineState& st = *ref->state;
        std::unique_lock lock(st.mu);
        auto fused = st.imu[ref->site].update(input);
        lock.unlock();
        if (!fused) return Py_NewRef(Py_None);  // a bad sample before any good one: nothing to give
        return PyOf<s::ImuData>::make(std::move(*fused));
    });
}

// The new stage shares the pipeline's state, so it keeps working after Python drops the pipeline,
// and two stages from one pipeline see the same memo and lock.
template <class R>
PyObject* stage(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<OfflinePipeline> ref(self);
        return pyk::wrap(R{ref->state});
    });
}

// Site becomes the index into the state's imu array. The method table uses 0 to 5, so the array
// needs at least six entries.
template <std::uint8_t Site>
PyObject* imu_stage(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<OfflinePipeline> ref(self);
        return pyk::wrap(OfflineImuData{ref->state, Site});
    });
}

// Bytes that are not valid UTF-8, which a file path may hold, become replacement characters, so
// reading the property does not raise a decoding error.
PyObject* offline_str_py(std::string_view v) {
    return pyk::check(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace"));
}
PyObject* p_sn(const OfflinePipeline& p) { return offline_str_py(p.state->sn); }
PyObject* p_side(const OfflinePipeline& p) { return offline_str_py(p.state->right ? "right" : "left"); }
// The built-in case leaves the switch and shares the final return, so each path yields a string.
PyObject* p_source(const OfflinePipeline& p) {
    switch (p.state->source) {
    case UrdfSource::Override: return offline_str_py("override");
    case UrdfSource::CalibrationFile: return offline_str_py("calibration_file");
    case UrdfSource::BuiltinDefault: break;
    }
    return offline_str_py("builtin_default");
}
PyObject* p_source_path(const OfflinePipeline& p) {
    if (!p.state->source_path) return Py_NewRef(Py_None);
    return offline_str_py(*p.state->source_path);
}

// CPython reads the part before the "--" line as the signature shown by help() and inspect; the $
// marks self as already bound.
constexpr const char* kComputeDoc = "compute($self, input)\n--\n\n";

}  // namespace

// METH_STATIC means no self is passed, and CPython accepts it only in a type's methods: adding
// this entry as a plain module function would raise ValueError.
PyMethodDef offline_pipeline_def = {
    "offline_pipeline", fast(&offline_pipeline), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    "offline_pipeline(sn, hand_side, urdf_path=None)\n--\n\nCreate an offline KovaGlove processing pipeline."};

}  // namespace kova::pymod

namespace kova::pyk {

using namespace kova::pymod;

KOVA_PY_CLASS_HOME(OfflinePipeline)
template <>
void define<OfflinePipeline>(ClassDef<OfflinePipeline>& c) {
    c.properties = {computed<OfflinePipeline, &p_sn>("sn", ""), computed<OfflinePipeline, &p_side>("hand_side", ""),
                    computed<OfflinePipeline, &p_source>("urdf_source", ""),
                    computed<OfflinePipeline, &p_source_path>("urdf_source_path", "")};
    // The number given to imu_stage is what ties a name to its filter: palm is 0, then thumb 1
    // through pinky 5. Two names with the same number would feed one filter from two sensors.
    c.methods = {
        {"hand_joint_angles", &stage<OfflineHandJointAngles>, METH_NOARGS, "hand_joint_angles($self)\n--\n\n"},
        {"tip_poses", &stage<OfflineTipPoses>, METH_NOARGS, "tip_poses($self)\n--\n\n"},
        {"hand_skeleton", &stage<OfflineHandSkeleton>, METH_NOARGS, "hand_skeleton($self)\n--\n\n"},
        {"imu_data_palm", &imu_stage<0>, METH_NOARGS, "imu_data_palm($self)\n--\n\n"},
        {"imu_data_thumb", &imu_stage<1>, METH_NOARGS, "imu_data_thumb($self)\n--\n\n"},
        {"imu_data_index", &imu_stage<2>, METH_NOARGS, "imu_data_index($self)\n--\n\n"},
        {"imu_data_middle", &imu_stage<3>, METH_NOARGS, "imu_data_middle($self)\n--\n\n"},
        {"imu_data_ring", &imu_stage<4>, METH_NOARGS, "imu_data_ring($self)\n--\n\n"},
        {"imu_data_pinky", &imu_stage<5>, METH_NOARGS, "imu_data_pinky($self)\n--\n\n"},
    };
}
KOVA_PY_CLASS_HOME(OfflineHandJointAngles)
template <>
void define<OfflineHandJointAngles>(ClassDef<OfflineHandJointAngles>& c) {
    c.methods = {{"compute", fast(&angles_compute), METH_FASTCALL | METH_KEYWORDS, kComputeDoc}};
}
KOVA_PY_CLASS_HOME(OfflineTipPoses)
template <>
void define<OfflineTipPoses>(ClassDef<OfflineTipPoses>& c) {
    c.methods = {{"compute", fast(&tips_compute), METH_FASTCALL | METH_KEYWORDS, kComputeDoc}};
}
KOVA_PY_CLASS_HOME(OfflineHandSkeleton)
template <>
void define<OfflineHandSkeleton>(ClassDef<OfflineHandSkeleton>& c) {
    c.methods = {{"compute", fast(&skeleton_compute), METH_FASTCALL | METH_KEYWORDS, kComputeDoc}};
}
KOVA_PY_CLASS_HOME(OfflineImuData)
template <>
void define<OfflineImuData>(ClassDef<OfflineImuData>& c) {
    // Unlike the other three compute methods, this one can return None, so callers have to test
    // the result.
    c.methods = {{"compute", fast(&imu_compute), METH_FASTCALL | METH_KEYWORDS, kComputeDoc}};
}

}  // namespace kova::pyk
