#include "OrvoLog/ConsoleLogSink.h"

#include <cstdio>

void ConsoleLogSink::write(const LogEntry &entry)
{
    QByteArray line = entry.singleLine().toUtf8();
    line.append('\n');
    // One fwrite per line: stdio's lock keeps lines from different threads whole.
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fflush(stdout);
}
