#pragma once

#include "OrvoLog/LogSink.h"

// Writes each entry as one line (LogEntry::singleLine) and a line feed to standard output.
class ConsoleLogSink : public LogSink {
public:
    void write(const LogEntry &entry) override;
};
