/*
 * Declares the two upgrade coroutines, which borrow the session and image bytes until they finish.
 */
#pragma once

#include "session.hpp"

namespace kova::sdk::upgrade {

rt::Task<SdkResult<>> run_simple_flow(Session& s, std::span<const std::uint8_t> image);
rt::Task<SdkResult<>> run_joint_flow(Session& s, std::span<const std::uint8_t> image);

}  // namespace kova::sdk::upgrade
