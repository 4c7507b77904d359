#pragma once

// Test hosts of the avahi fixture (scripts/avahi-fixture.sh): running a test inside one of
// them, and a TCP listener on another.

#include "TestSupport/TestSupport.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace AvahiHosts {

inline QString fixturePath()
{
    return TestSupport::fixtureDir() + QStringLiteral("/avahi");
}

// Makes this test process run inside test host `host`: re-executes it there through
// "ip netns exec" with that host's private system bus, unless it already runs there.
// Returns the fixture's values; skips the test when the fixture is not up.
inline QMap<QString, QString> enterHost(int argc, char **argv, int host)
{
    const QMap<QString, QString> env = TestSupport::readEnvFile(fixturePath() + QStringLiteral("/env"));
    if (env.isEmpty())
        TestSupport::skipAll(QStringLiteral("the avahi fixture did not run (no %1/env)").arg(fixturePath()));
    if (env.contains(QStringLiteral("UNAVAILABLE")))
        TestSupport::skipAll(QStringLiteral("avahi test hosts unavailable: ") + env.value(QStringLiteral("UNAVAILABLE")));
    const QByteArray inside = qgetenv("FERRO_AVAHI_HOST");
    if (inside == QByteArray::number(host))
        return env;
    if (geteuid() != 0)
        TestSupport::skipAll(QStringLiteral("entering a network namespace needs root"));

    const QByteArray ns = env.value(QStringLiteral("NS_H%1").arg(host)).toUtf8();
    const QByteArray bus = "DBUS_SYSTEM_BUS_ADDRESS=" + env.value(QStringLiteral("BUS_H%1").arg(host)).toUtf8();
    const QByteArray marker = "FERRO_AVAHI_HOST=" + QByteArray::number(host);
    std::vector<char *> args{const_cast<char *>("ip"), const_cast<char *>("netns"), const_cast<char *>("exec"),
                             const_cast<char *>(ns.constData()), const_cast<char *>("env"),
                             const_cast<char *>(bus.constData()), const_cast<char *>(marker.constData())};
    for (int i = 0; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    std::fflush(stdout);
    ::execvp("ip", args.data());
    std::fprintf(stderr, "cannot run ip netns exec: %s\n", std::strerror(errno));
    std::exit(1);
}

// "<program> --listen <address> <port>": accepts and closes TCP connections until killed.
inline bool runListenerIfAsked(int argc, char **argv)
{
    if (argc != 4 || std::strcmp(argv[1], "--listen") != 0)
        return false;
    QCoreApplication app(argc, argv);
    QTcpServer server;
    if (!server.listen(QHostAddress(QString::fromLatin1(argv[2])), static_cast<quint16>(std::atoi(argv[3])))) {
        std::fprintf(stderr, "listen failed: %s\n", qPrintable(server.errorString()));
        std::exit(1);
    }
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            socket->close();
            socket->deleteLater();
        }
    });
    std::printf("listening\n");
    std::fflush(stdout);
    std::exit(app.exec());
}

// Starts `program --listen` inside another test host; true once it listens. A sanitizer build
// on a busy machine may take many seconds to get there: the limit is only for a listener that
// never does; one that ends (listen failed) is seen at once.
inline bool startListener(QProcess &process, const QMap<QString, QString> &env, int host, quint16 port)
{
    process.setProgram(QStringLiteral("ip"));
    process.setArguments({QStringLiteral("netns"), QStringLiteral("exec"), env.value(QStringLiteral("NS_H%1").arg(host)),
                          QCoreApplication::applicationFilePath(), QStringLiteral("--listen"),
                          env.value(QStringLiteral("ADDR_H%1").arg(host)), QString::number(port)});
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start();
    const QDeadlineTimer limit(120000);
    if (!process.waitForStarted(int(limit.remainingTime())))
        return false;
    while (process.canReadLine() || process.waitForReadyRead(int(limit.remainingTime()))) {
        if (process.canReadLine() && process.readLine().startsWith("listening"))
            return true;
    }
    return false;
}

// Runs a program inside a test host with that host's bus; gives its standard output.
inline QByteArray runOnHost(const QMap<QString, QString> &env, int host, const QStringList &command, int msecs = 10000)
{
    QProcess process;
    process.setProgram(QStringLiteral("ip"));
    QStringList args{QStringLiteral("netns"), QStringLiteral("exec"), env.value(QStringLiteral("NS_H%1").arg(host)),
                     QStringLiteral("env"),
                     QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS=") + env.value(QStringLiteral("BUS_H%1").arg(host))};
    args += command;
    process.setArguments(args);
    process.start();
    process.waitForFinished(msecs);
    return process.readAllStandardOutput();
}

} // namespace AvahiHosts
