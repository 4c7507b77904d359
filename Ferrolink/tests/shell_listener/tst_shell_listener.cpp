// The running copy's local socket for later launches: a socket file that has gone is made again,
// and one that another program put in its place, even at the moment it is made again, is left to
// that program.

#include "Ferrolink/Shell/LocalListener.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <dlfcn.h>
#include <memory>
#include <optional>
#include <utility>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace {

// Armed by a test: the next time this process binds a socket to this path, or removes it,
// another program's socket is put there first, as if it had come a moment before.
QString plantAt;
std::unique_ptr<QLocalServer> planted;

void plantIfArmed(const char *path)
{
    if (plantAt.isEmpty() || !path || QFile::decodeName(path) != plantAt)
        return;
    const QString where = std::exchange(plantAt, QString());
    planted = std::make_unique<QLocalServer>();
    planted->listen(where);
}

} // namespace

extern "C" int unlink(const char *path)
{
    plantIfArmed(path);
    static auto next = reinterpret_cast<int (*)(const char *)>(dlsym(RTLD_NEXT, "unlink"));
    return next(path);
}

extern "C" int bind(int fd, const sockaddr *address, socklen_t length)
{
    if (address && address->sa_family == AF_UNIX)
        plantIfArmed(reinterpret_cast<const sockaddr_un *>(address)->sun_path);
    static auto next = reinterpret_cast<int (*)(int, const sockaddr *, socklen_t)>(dlsym(RTLD_NEXT, "bind"));
    return next(fd, address, length);
}

namespace {

ino_t inodeOf(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

// A client connected to path, kept open (one closed before it is accepted is dropped unseen);
// null when nothing listens there.
std::unique_ptr<QLocalSocket> connectTo(const QString &path)
{
    auto socket = std::make_unique<QLocalSocket>();
    socket->connectToServer(path);
    return socket->waitForConnected(5000) ? std::move(socket) : nullptr;
}

} // namespace

class TestShellListener : public QObject {
    Q_OBJECT
private slots:
    void socketFileCheck_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("removed") << QStringLiteral("removed");
        QTest::newRow("replaced by another program's socket") << QStringLiteral("replaced");
        QTest::newRow("another program's socket put there as it is made again") << QStringLiteral("raced");
    }
    void socketFileCheck()
    {
        QFETCH(QString, change);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString path = folder.filePath(QStringLiteral("app.socket"));
        std::optional<LocalListener> listener(std::in_place);
        QVERIFY2(listener->listen(path), qPrintable(listener->errorString()));
        QSignalSpy connections(&*listener, &LocalListener::newConnection);
        auto first = connectTo(path);
        QVERIFY(first);
        QTRY_COMPARE(connections.count(), 1);

        QVERIFY(QFile::remove(path));
        QLocalServer other;
        if (change == QLatin1String("replaced"))
            QVERIFY2(other.listen(path), qPrintable(other.errorString()));
        if (change == QLatin1String("raced"))
            plantAt = path;
        const ino_t before = inodeOf(path);
        listener->checkSocketFile();
        plantAt.clear();
        QLocalServer *theirs = change == QLatin1String("raced") ? planted.get() : &other;
        if (change != QLatin1String("raced"))
            QVERIFY(listener->isListening());
        QVERIFY(inodeOf(path) != 0);

        auto second = connectTo(path);
        QVERIFY(second);
        if (change != QLatin1String("removed")) {
            QVERIFY(theirs && theirs->isListening());
            const ino_t otherInode = change == QLatin1String("raced") ? inodeOf(path) : before;
            // The other program's socket is where it was, and it is the one that answers.
            QCOMPARE(inodeOf(path), otherInode);
            QVERIFY(theirs->waitForNewConnection(5000));
            QCoreApplication::processEvents();
            QCOMPARE(connections.count(), 1);
            // Nor does the listener take it away when it ends.
            listener.reset();
            QCOMPARE(inodeOf(path), otherInode);
            QVERIFY(connectTo(path));
        } else {
            QTRY_COMPARE(connections.count(), 2);
            listener.reset();
            QCOMPARE(inodeOf(path), ino_t(0));
        }
        planted.reset();
    }
};

QTEST_GUILESS_MAIN(TestShellListener)
#include "tst_shell_listener.moc"
