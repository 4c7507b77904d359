#include "TestSupport/TestSupport.h"

#include <QFile>
#include <QProcessEnvironment>

#include <cstdio>
#include <cstdlib>

namespace TestSupport {

QString fixtureDir()
{
    return qEnvironmentVariable("FERRO_FIXTURE_DIR");
}

QMap<QString, QString> readEnvFile(const QString &path)
{
    QMap<QString, QString> values;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return values;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || eq <= 0)
            continue;
        values.insert(line.left(eq), line.mid(eq + 1));
    }
    return values;
}

bool isCI()
{
    return qEnvironmentVariable("CI") == QLatin1String("true");
}

void skipAll(const QString &reason)
{
    if (isCI()) {
        std::fprintf(stderr, "FAIL: fixture missing under CI: %s\n", qPrintable(reason));
        std::exit(1);
    }
    std::fprintf(stdout, "SKIP: %s\n", qPrintable(reason));
    std::fflush(stdout);
    std::exit(77);
}

void requireSecretService()
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        skipAll(QStringLiteral("no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is unset); "
                               "run the test through ctest, which uses scripts/with-keyring.sh"));
}

} // namespace TestSupport
