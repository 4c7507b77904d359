#pragma once

#include <QString>

// A companion application found running: it holds the lock file named after its identifier.
struct RunningApplication {
    QString bundleIdentifier;
    qint64 processId = 0;
};
