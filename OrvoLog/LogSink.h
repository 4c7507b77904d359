#pragma once

#include "OrvoLog/LogEntry.h"

// Receives entries on the thread of whoever logged, possibly from several threads at once.
// A sink never reports a failure to its caller.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(const LogEntry &entry) = 0;
};
