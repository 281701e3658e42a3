/*
 * Turns a Hand2Error into one line of text and gives access to its nested errors. The kind picks
 * the template and decides which of the shared payload members are read, so the same member means
 * different things under different kinds.
 */
#include "kova/sdk/hand2_error.hpp"

#include "kova/client/text.hpp"

namespace kova::sdk {

using client::format;

const std::vector<Hand2Error>& Hand2Error::errors() const {
    static const std::vector<Hand2Error> none;
    // Without a list this returns a shared static empty vector, so the reference stays valid
    // either way.
    return errors_ ? *errors_ : none;
}

std::string Hand2Error::to_string() const {
    switch (kind_) {
    case Kind::JointTimeout: return format("joint timeout: {}", a_);
    case Kind::JointOffline: return format("joint offline: {}", a_);
    case Kind::CalibrationFailed: return format("calibration failed: {} (result: {})", a_, b_);
    case Kind::JointFault: return format("joint fault: {}, code={}", a_, n1_);
    case Kind::InvalidJointIndex: return format("invalid joint index: {} (valid: 0..=19)", n1_);
    case Kind::InvalidControlMode: return format("invalid control mode: {}", n1_);
    case Kind::NoHandedness:
        return format("device reports no left/right side (handedness={}; 0=generic, 1=left, 2=right)", n1_);
    case Kind::InvalidParameter: return format("invalid parameter: {}", a_);
    case Kind::PartialFailure: return format("partial failure: {} of {} operations failed", n1_, n2_);
    case Kind::Sdk: return format("sdk error: {}", sdk_ ? sdk_->to_string() : std::string());
    }
    // Reached only by a kind without a case above.
    return {};
}

}  // namespace kova::sdk
