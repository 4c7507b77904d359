#pragma once

#include <QMap>
#include <QString>

namespace TestSupport {

// Where the ctest fixtures write their files ($FERRO_FIXTURE_DIR).
QString fixtureDir();

// KEY=VALUE lines of a fixture's env file; empty when the file is missing.
QMap<QString, QString> readEnvFile(const QString &path);

// True under CI=true, where a missing fixture is a failure, not a skip.
bool isCI();

// Ends the test executable: exit 77 (ctest's SKIP) with the reason, or, under CI, a failure.
[[noreturn]] void skipAll(const QString &reason);

// Skips the whole executable at once when there is no D-Bus session bus: libsecret would
// otherwise fail only after a long time-out. Tests marked KEYRING get a private bus with an
// unlocked gnome-keyring from scripts/with-keyring.sh.
void requireSecretService();

} // namespace TestSupport
