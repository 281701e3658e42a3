// The library's one log hook. The SDK installs a sink that forwards to its logger; without one
// nothing is written.
#pragma once

#include <string_view>

namespace tarsel {

enum class LogLevel { Trace, Debug, Info, Warn, Error };

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual bool enabled(LogLevel level, std::string_view target) = 0;
    virtual void write(LogLevel level, std::string_view target, std::string_view message) = 0;
};

// The sink must outlive every later log call; nullptr switches logging off.
void set_log_sink(LogSink* sink);
LogSink* log_sink();

// One line through the sink, when there is one and it takes the level for the target.
void log(LogLevel level, std::string_view target, std::string_view message);

}  // namespace tarsel
