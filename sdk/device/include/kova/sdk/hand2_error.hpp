// The error of the second-generation hand's joint and action operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kova/sdk/error.hpp"

namespace kova::sdk {

// One kind plus generic slots whose meaning depends on that kind: a_ and b_ hold texts, n1_ and
// n2_ numbers, and the two shared pointers hold nested errors. The named factories fill just the
// slots their kind needs, so a reader must check kind() before it relies on a slot.
class Hand2Error {
public:
    enum class Kind : std::uint8_t {
        JointTimeout, JointOffline, CalibrationFailed, JointFault, InvalidJointIndex, InvalidControlMode,
        NoHandedness, InvalidParameter, PartialFailure, Sdk,
    };

    static Hand2Error joint_timeout(std::string joint) { return text(Kind::JointTimeout, std::move(joint)); }
    static Hand2Error joint_offline(std::string joint) { return text(Kind::JointOffline, std::move(joint)); }
    static Hand2Error calibration_failed(std::string joint, std::string result) {
        auto e = text(Kind::CalibrationFailed, std::move(joint)); e.b_ = std::move(result); return e;
    }
    // The joint's name goes to a_ and the code, widened to 64 bits, to n1_.
    static Hand2Error joint_fault(std::string joint, std::uint8_t code) {
        auto e = text(Kind::JointFault, std::move(joint)); e.n1_ = code; return e;
    }
    static Hand2Error invalid_joint_index(std::size_t index) { auto e = of(Kind::InvalidJointIndex); e.n1_ = index; return e; }
    static Hand2Error invalid_control_mode(std::uint8_t mode) { auto e = of(Kind::InvalidControlMode); e.n1_ = mode; return e; }
    static Hand2Error no_handedness(std::uint8_t handedness) { auto e = of(Kind::NoHandedness); e.n1_ = handedness; return e; }
    static Hand2Error invalid_parameter(std::string message) { return text(Kind::InvalidParameter, std::move(message)); }
    // failed of total operations failed; errors holds the failures.
    static Hand2Error partial_failure(std::vector<Hand2Error> errors, std::size_t failed, std::size_t total) {
        auto e = of(Kind::PartialFailure);
        // Held through a shared pointer, so copies of this error share one list instead of
        // duplicating the nested errors.
        e.errors_ = std::make_shared<std::vector<Hand2Error>>(std::move(errors));
        e.n1_ = failed;
        e.n2_ = total;
        return e;
    }
    static Hand2Error sdk(SdkError error) {
        auto e = of(Kind::Sdk); e.sdk_ = std::make_shared<SdkError>(std::move(error)); return e;
    }

    Kind kind() const noexcept { return kind_; }
    const std::vector<Hand2Error>& errors() const;
    // Null unless the error was made by sdk(). The pointer stays owned by the error, so it must
    // not outlive the last copy.
    const SdkError* sdk_error() const noexcept { return sdk_.get(); }
    // InvalidParameter surfaces as ValueError in Python, every other kind as RuntimeError.
    bool is_value_error() const noexcept { return kind_ == Kind::InvalidParameter; }
    std::string to_string() const;

private:
    // Base of the factories: the other slots keep their defaults, which are empty texts, zeros and
    // null pointers.
    static Hand2Error of(Kind k) { Hand2Error e; e.kind_ = k; return e; }
    static Hand2Error text(Kind k, std::string a) { auto e = of(k); e.a_ = std::move(a); return e; }
    // A default-constructed value therefore reports Sdk while sdk_error() is null.
    Kind kind_ = Kind::Sdk;
    std::string a_, b_;
    std::uint64_t n1_ = 0, n2_ = 0;
    std::shared_ptr<std::vector<Hand2Error>> errors_;
    std::shared_ptr<SdkError> sdk_;
};

}  // namespace kova::sdk
