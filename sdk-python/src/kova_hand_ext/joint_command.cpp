// The first-generation hand's joint command publisher and the finiteness check of its targets.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "device/schema_table.hpp"
#include "kit/convert.hpp"
#include "kova/client/log.hpp"
#include "kova/core/postcard.hpp"
#include "kova/core/schemas.hpp"
#include "kova/hand_native/command_checks.hpp"
#include "kova/sdk/device_ops.hpp"
#include "kova_hand_ext/hand1.hpp"
#include "module/errors.hpp"

namespace kova::pymod {

namespace s = kova::core::schemas;

// An empty span passes, which is how an uncommanded velocity or effort gets through. The loop ends
// at the first bad entry: {0.1, inf, nan} is refused for entry 1, and entry 2 is not looked at.
void require_finite(std::string_view name, std::span<const double> values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (std::isfinite(values[i])) continue;
        std::string text = client::format("{}[{}] must be finite (no NaN/Infinity), got ", name, i);
        pyk::append_repr(text, values[i]);
        pyk::raise(PyExc_ValueError, text);
    }
}

// Every SET and PUBLISH of a first-generation joint command, whatever the path API, passes here.
void check_write(const s::HandJointCommand& cmd) {
    // Checks values, not lengths; the count is the business of check_write_to. The order decides
    // which channel is named when several are bad.
    require_finite("position", cmd.position);
    require_finite("velocity", cmd.velocity);
    require_finite("effort", cmd.effort);
}

// Counted before it is encoded: a command too long to encode gets the same refusal as any other count.
void check_write_to(const sdk::Device& d, const s::HandJointCommand& cmd) {
    // The target count is enforced for the native hand type alone; a device of another type
    // returns here with no count check.
    if (sdk::device_type_of(d) != sdk::kDeviceTypeNativeHand) return;
    if (auto ok = hand_native::check_target_count(cmd.position.size()); !ok) pyk::raise(PyExc_ValueError, ok.error().message);
}

namespace {

using pyk::fast;

// Both tables must keep the order position, velocity, effort, because publish_with reads the
// arguments by slot and uses the names only for keywords and messages.
constexpr pyk::Param kPublishParams[] = {{"position"}, {"velocity", false}, {"effort", false}};
constexpr pyk::Param kSendParams[] = {{"positions"}, {"velocities", false}, {"efforts", false}};

// Shared by the hand method and the resource method. Each call opens its own stream with its own
// State, so two publishers on one hand both number their commands from 0. If the stream cannot be
// opened, the error is raised before any State exists.
PyObject* open_publisher(const sdk::Device& device) {
    auto raw = value_or_raise(sdk::publish_raw(device, "joint_command"));
    return pyk::wrap(Hand1JointCommandPublisher{std::make_shared<Hand1JointCommandPublisher::State>(std::move(raw))});
}

PyObject* hand_joint_command_publisher(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<PyHand1> ref(self);
        return open_publisher(ref->device);
    });
}

PyObject* resource_publisher(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        pyk::SharedRef<Hand1JointCommandResource> ref(self);
        return open_publisher(ref->device);
    });
}

PyObject* resource_device(const Hand1JointCommandResource& r) { return pyk::wrap(PyDevice{r.device}); }

// The object is borrowed just long enough to copy the pointer. From then on, publish and close are
// kept apart by the mutex in State and not by the borrow.
std::shared_ptr<Hand1JointCommandPublisher::State> state_of(PyObject* self) {
    pyk::SharedRef<Hand1JointCommandPublisher> ref(self);
    return ref->state;
}

// publish() and send(): one body, the argument names of the caller.
PyObject* publish_with(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw, const char* fname,
                       std::span<const pyk::Param> params) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        // The optional slots are tested for null further down, so they start out null.
        PyObject* a[3] = {nullptr, nullptr, nullptr};
        pyk::bind_fast(pyk::Signature{fname, params}, args, n, kw, a);
        s::HandJointCommand cmd;
        // The count is taken as text because the same callback is handed to the list conversion
        // and called directly with to_string.
        const auto position_count = [](const std::string& n) {
            pyk::raise(PyExc_ValueError, client::format("position must have 20 elements (got {})", n));
        };
        // Makes a callback for the given channel. The inner lambda keeps only the pointer, which
        // is fine for the string literals passed here but would dangle with a temporary string.
        const auto channel_count = [](const char* channel) {
            return [channel](const std::string& n) {
                pyk::raise(PyExc_ValueError, client::format("{} must be empty or have 20 elements (got {})", channel, n));
            };
        };
        cmd.position = pyk::bounded_list_arg<double>(a[0], params[0].name, 20, position_count);
        // An omitted argument is a null slot and an explicit None is a Python object; both leave
        // the vector empty, meaning the channel is not commanded.
        if (a[1] && a[1] != Py_None) cmd.velocity = pyk::bounded_list_arg<double>(a[1], params[1].name, 20, channel_count("velocity"));
        if (a[2] && a[2] != Py_None) cmd.effort = pyk::bounded_list_arg<double>(a[2], params[2].name, 20, channel_count("effort"));
        // The conversion above is bounded at 20, and this catches lists that are too short: 19
        // values give "position must have 20 elements (got 19)". All three lists are converted by
        // now, so a velocity that cannot be converted is reported before a short position.
        if (cmd.position.size() != 20) position_count(std::to_string(cmd.position.size()));
        // Zero and 20 are the accepted lengths here, unlike position, where an empty list is
        // refused.
        if (!cmd.velocity.empty() && cmd.velocity.size() != 20) channel_count("velocity")(std::to_string(cmd.velocity.size()));
        if (!cmd.effort.empty() && cmd.effort.size() != 20) channel_count("effort")(std::to_string(cmd.effort.size()));
        // The message uses the caller's argument name: a NaN in slot 3 is reported as position[3]
        // from publish() and as positions[3] from send(). The count messages above use the
        // singular for both.
        require_finite(params[0].name, cmd.position);
        require_finite(params[1].name, cmd.velocity);
        require_finite(params[2].name, cmd.effort);
        // Reached only when all checks have passed, so a refused command uses up no number: if 7
        // is next and a NaN is rejected, the following good command still carries 7.
        auto st = state_of(self);
        // A number taken stays taken when the send fails: the hand sees a gap, never a repeat.
        cmd.seq = st->seq.fetch_add(1, std::memory_order_relaxed);
        // Encoding works on local data, so it is done before the lock to keep the locked section
        // down to the send.
        const auto bytes = core::postcard_to_vec(cmd);
        // Shares the mutex with jc_close, so the stream cannot be closed in the middle of a send.
        std::lock_guard l(st->mu);
        if (auto r = st->publisher.publish(bytes); !r)
            throw sdk_error_into_pyerr(sdk::into_sdk_error(std::move(r.error())));
        return Py_NewRef(Py_None);
    });
}

PyObject* jc_publish(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return publish_with(self, args, n, kw, "publish", kPublishParams);
}

PyObject* jc_send(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return publish_with(self, args, n, kw, "send", kSendParams);
}

// Waits for a running publish to finish, then closes the stream. The State and its counter stay,
// so the repr still works afterwards; a later publish() reaches the closed publisher, and an error
// it returns is raised like any other send error.
PyObject* jc_close(PyObject* self, PyObject*) {
    return pyk::guarded<PyObject*>(nullptr, [&] {
        auto st = state_of(self);
        std::lock_guard l(st->mu);
        st->publisher.close();
        return Py_NewRef(Py_None);
    });
}

}  // namespace

// Appends, because the hand class already holds entries from add_hand1_members; assigning the list
// would drop them.
void add_joint_command_members(pyk::ClassDef<PyHand1>& c) {
    c.methods.push_back({"joint_command_publisher", &hand_joint_command_publisher, METH_NOARGS,
                         "joint_command_publisher($self)\n--\n\nOpen a long-lived PUB handle for `joint_command`.\n\n"
                         "Each `publish(position)` sends a `HandJointCommand` with auto-incrementing `seq`; the hand "
                         "routes it to its target-position write, directly without a realtime controller and "
                         "filtered while one is open."});
}

// Gives the resource object the same publisher as the hand's joint_command_publisher(); both end
// in open_publisher.
void add_joint_command_resource_members(pyk::ClassDef<Hand1JointCommandResource>& c) {
    c.methods.push_back({"publisher", &resource_publisher, METH_NOARGS,
                         "publisher($self)\n--\n\nCreate a typed publisher for the joint_command topic.\n\nMirrors the "
                         "second-generation path `hand.joint_command().publisher().send(...)`."});
    c.properties.push_back(pyk::computed<Hand1JointCommandResource, &resource_device>(
        "device", "The underlying `KovaDevice` for this resource."));
}

}  // namespace kova::pymod

namespace kova::pyk {

using namespace kova::pymod;

KOVA_PY_CLASS_HOME(Hand1JointCommandPublisher)
template <>
void define<Hand1JointCommandPublisher>(ClassDef<Hand1JointCommandPublisher>& c) {
    // The flags must stay in step with the five-argument-style functions wrapped by fast; close
    // takes no arguments and so uses METH_NOARGS.
    constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
    c.methods = {
        {"publish", fast(&jc_publish), kFast,
         "publish($self, position, velocity=None, effort=None)\n--\n\nPublish a position command. `position` must "
         "have exactly 20 elements.\n\n`velocity` and `effort` are optional: `None` or omitted for the common "
         "position-only command, length-20 lists for firmware paths that accept those channels."},
        {"send", fast(&jc_send), kFast,
         "send($self, positions, velocities=None, efforts=None)\n--\n\nKova Hand 2-compatible alias for "
         "`publish()`."},
        {"close", &jc_close, METH_NOARGS, "close($self)\n--\n\nClose the publisher and release the PUB stream."},
    };
    // Shows the number the next command will take, not the last one sent: after commands 0, 1 and
    // 2 it prints seq=3. The atomic read needs no lock, so the repr does not wait for a send in
    // progress.
    c.repr = [](const Hand1JointCommandPublisher& p) {
        return "JointCommandPublisher(seq=" + std::to_string(p.state->seq.load()) + ")";
    };
}

}  // namespace kova::pyk
