/*
 * Turns one decoded realtime stream sample into a smaller derived sample by copying chosen fields
 * of each joint and encoding the result again. Both topics share the convert template, which takes
 * the output frame type and a function that maps one input entry to one output entry; the two step
 * functions supply these. The factories pass a step function to spawn_handler together with the
 * input receiver and the topic name for logs. No state is kept between frames.
 */
#include "kova/sdk/hand2_handlers.hpp"

#include "kova/core/postcard.hpp"
#include "kova/core/schemas.hpp"

namespace kova::sdk::hand2 {

namespace {

using core::schemas::RealtimeStreamFrame;

// A failed decode is logged under the topic name in `who` and becomes nullopt, which convert
// passes on, so a bad sample yields no output sample.
std::optional<RealtimeStreamFrame> decode_frame(const EncodedSample& in, std::string_view who) {
    auto frame = core::decode_postcard<RealtimeStreamFrame>(std::span<const std::uint8_t>(*in));
    if (!frame) {
        client::log(client::LogLevel::Warn, kHand2HandlersLog, "{}: deserialize RealtimeStreamFrame failed: {}", who,
                    core::to_string(frame.error()));
        return std::nullopt;
    }
    return std::move(*frame);
}

// The entry count, not the input's num_joints, is what the output reports.
template <class Out, class Entry>
std::optional<EncodedSample> convert(const EncodedSample& in, std::string_view who, Entry entry_of) {
    auto frame = decode_frame(in, who);
    if (!frame) return std::nullopt;
    Out out;
    // Only the header is moved from here; the joints stay intact for the size and loop below.
    out.header = std::move(frame->header);
    out.num_joints = static_cast<std::uint8_t>(frame->joints.size());
    out.joints.reserve(frame->joints.size());
    for (const auto& j : frame->joints) out.joints.push_back(entry_of(j));
    return make_sample(core::postcard_to_vec(out));
}

}  // namespace

std::optional<EncodedSample> joint_states_step(const EncodedSample& in) {
    // The entry is filled by position, so this order has to follow the field order of
    // JointStateEntry.
    return convert<core::schemas::JointStateFrame>(in, "joint_states", [](const core::schemas::RealtimeStreamEntry& j) {
        return core::schemas::JointStateEntry{j.nid, j.pos_rad_jnt_fb, j.vel_rad_s_jnt_fb, j.effort};
    });
}

std::optional<EncodedSample> joint_diagnostics_step(const EncodedSample& in) {
    return convert<core::schemas::JointDiagnosticsFrame>(
        in, "joint_diagnostics", [](const core::schemas::RealtimeStreamEntry& j) {
            return core::schemas::JointDiagnosticsEntry{j.nid,       j.status_word,   j.current,
                                                        j.vbus_v_fb, j.mcu_temp_c_fb, j.error_code_current};
        });
}

// The store and the dependency parameters stay unnamed because the conversion needs nothing but
// the sample.
SdkResult<SampleReceiver> hand2_joint_states_factory(SampleReceiver input, ParamStorePtr, DepParams,
                                                     const rt::Handle& runtime) {
    return spawn_handler(runtime, std::move(input), {.log_target = kHand2HandlersLog, .name = "joint_states"},
                         joint_states_step);
}

SdkResult<SampleReceiver> hand2_joint_diagnostics_factory(SampleReceiver input, ParamStorePtr, DepParams,
                                                          const rt::Handle& runtime) {
    return spawn_handler(runtime, std::move(input), {.log_target = kHand2HandlersLog, .name = "joint_diagnostics"},
                         joint_diagnostics_step);
}

}  // namespace kova::sdk::hand2
