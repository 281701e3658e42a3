// Library log sink.
#pragma once

#include <cstddef>

namespace vedozuvicpp::logging {

// level: 0 trace, 1 debug, 2 info, 3 warning, 4 error.
void log(int level, const char* text, std::size_t length);

}  // namespace vedozuvicpp::logging
