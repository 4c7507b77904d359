#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

#include <functional>

class QRandomGenerator;

namespace TestSupport {

// Where the ctest fixtures write their files ($FERRO_FIXTURE_DIR).
QString fixtureDir();

// KEY=VALUE lines of a fixture's env file; empty when the file is missing.
QMap<QString, QString> readEnvFile(const QString &path);

// Points HOME and XDG_DATA_HOME at a fresh folder of this test process, removed when it ends, so
// that what the program keeps there (its known-hosts file, and the ~/.ssh/known_hosts it reads)
// is the test's own, never the user's; FERROLINK_SSH_SYSTEM_DIR, where the program looks for the
// system's known-hosts files, at "<folder>/etc/ssh". Only the first call makes the folder; every
// call sets the three variables again. Returns the folder.
QString usePrivateHome();

// True under CI=true, where a missing fixture is a failure, not a skip.
bool isCI();

// The seed rows of a fuzz test's data function (a quint32 column "seed"): the seed given in
// FERRO_FUZZ_SEED alone, else the fixed one and one from the clock (printed, to run it again).
void addFuzzSeedRows(quint32 fixed);

// A fuzz test's next input: one to six edits of the bytes at random places (a byte flipped, one
// of the tokens put in, a range removed, doubled or cut off, random bytes put in, the test's own
// growth around its size bound, a piece of the corpus put in). grow gets the bytes and the place.
QByteArray mutate(QByteArray bytes, QRandomGenerator &rng, const QList<QByteArray> &tokens,
                  const QList<QByteArray> &corpus, const std::function<void(QByteArray &, qsizetype)> &grow);

// Processor time this process has used, in milliseconds. A bound on it catches work that grew out
// of all proportion (a pass per element over the whole input) whatever else the machine runs; a
// bound on the time of the clock fails on a machine busy with other work.
qint64 processorMs();

// Ends the test executable: exit 77 (ctest's SKIP) with the reason, or, under CI, a failure.
[[noreturn]] void skipAll(const QString &reason);

// A prerequisite of the current test function is missing or does not work (a tool that
// scripts/install-deps.sh installs, a private bus, a fixture). Under CI=true the test fails with
// the cause, elsewhere it is skipped with the cause. Use it through FERRO_MISSING or
// FERRO_REQUIRE, which also return from the test function.
void prerequisiteMissing(const QString &cause, const char *file, int line);

// The path of an installed program, or empty; `cause` then says what is missing.
QString findTool(const QString &name, QString *cause);

// Runs a tool to its end (at most timeoutMs). Empty when it exited 0; otherwise what went wrong,
// with the tool's own stderr.
QString runTool(const QString &program, const QStringList &arguments, int timeoutMs = 60000);

// A D-Bus session bus of the test's own that starts nothing on demand, so that nothing reaches
// the user's desktop. Make it before anything touches the session bus (before the application
// object): it replaces DBUS_SESSION_BUS_ADDRESS. The bus is ready when the constructor returns.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    PrivateSessionBus(const PrivateSessionBus &) = delete;
    PrivateSessionBus &operator=(const PrivateSessionBus &) = delete;

    bool isRunning() const { return m_pid > 0; }
    // Why the bus did not start, with dbus-daemon's own stderr; empty while it runs.
    QString failure() const { return m_failure; }

private:
    QTemporaryDir m_dir;
    pid_t m_pid = 0;
    QString m_failure;
};

// Skips the whole executable at once when there is no D-Bus session bus: libsecret would
// otherwise fail only after a long time-out. Tests marked KEYRING get a private bus with an
// unlocked gnome-keyring from scripts/with-keyring.sh.
void requireSecretService();

} // namespace TestSupport

// Fails (CI=true) or skips the current test function with the cause, and returns from it.
#define FERRO_MISSING(cause)                                                        \
    do {                                                                            \
        ::TestSupport::prerequisiteMissing((cause), __FILE__, __LINE__);            \
        return;                                                                     \
    } while (false)

// FERRO_MISSING(cause) unless the condition holds.
#define FERRO_REQUIRE(condition, cause)                                             \
    do {                                                                            \
        if (!(condition))                                                           \
            FERRO_MISSING(cause);                                                   \
    } while (false)
