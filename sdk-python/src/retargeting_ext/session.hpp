// The retargeting session: 21 hand landmarks in, the 20 joint angles of one hand model out, in the
// firmware's joint order. The retargeter itself is the package's Python Retargeter.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kit/kit.hpp"
#include "kova/sdk/error.hpp"

namespace kova::retargeting {

enum class HandModel : std::uint8_t { VedoZuvi = 0, VedoZuvi2 = 1 };

// Output slot k takes the retargeter's value at order[k].
using JointOrder = std::array<std::uint8_t, 20>;
const JointOrder& joint_order(HandModel m);
const char* builtin_config(HandModel m);  // relative to the package's configs folder

// Holds one reference to its Retargeter; every member needs the interpreter lock. step and reset
// run one at a time: the retargeter keeps one stream's state, and Python code inside it lets other
// threads in at any point.
class RetargetSession {
public:
    RetargetSession() = default;
    RetargetSession(RetargetSession&& o) noexcept
        : retargeter_(o.retargeter_), order_(o.order_), use_(std::move(o.use_)) {
        o.retargeter_ = nullptr;
    }
    RetargetSession& operator=(RetargetSession&&) = delete;
    ~RetargetSession() { Py_XDECREF(retargeter_); }

    // A Python failure is an algorithm error; an interrupt raised in the retargeter (not an
    // Exception) is thrown as pyk::PyErr, pending.
    static sdk::SdkResult<RetargetSession> create(const std::string& config_path, sdk::Handedness side, HandModel m);
    static sdk::SdkResult<RetargetSession> for_hand(HandModel m, sdk::Handedness side);
    sdk::SdkResult<std::array<float, 20>> step(const std::array<float, 63>& keypoints) const;
    sdk::SdkResult<> reset() const;

private:
    // Waits for another thread's call with the interpreter lock released; re-entrant for a
    // retargeter that calls back into its own session.
    std::unique_lock<std::recursive_mutex> hold() const;

    PyObject* retargeter_ = nullptr;
    JointOrder order_{};
    std::unique_ptr<std::recursive_mutex> use_ = std::make_unique<std::recursive_mutex>();
};

PyObject* call1(PyObject* o, const char* name, PyObject* arg);

// The pending Python exception as an algorithm error "retargeting: <str(exception)>".
sdk::SdkError retargeting_error_from_pyerr();

}  // namespace kova::retargeting

namespace kova::pyk {
KOVA_PY_CLASS(retargeting::HandModel, "HandModel",
              "Which Kova hand model the qpos targets.\n\nAlso kova_sdk.retargeting.HandModel: selects the "
              "built-in retargeting configuration and the joint-order permutation; compares equal to its value "
              "(`HandModel.VedoZuvi2 == 1`).",
              nullptr)
KOVA_PY_CLASS(retargeting::RetargetSession, "RetargetSession",
              "Retargeting session: 21 hand landmarks (21x3) to the 20 joint angles of one hand model, in firmware "
              "joint order.",
              nullptr)
template <>
void define<retargeting::HandModel>(ClassDef<retargeting::HandModel>& c);
template <>
void define<retargeting::RetargetSession>(ClassDef<retargeting::RetargetSession>& c);
}  // namespace kova::pyk
