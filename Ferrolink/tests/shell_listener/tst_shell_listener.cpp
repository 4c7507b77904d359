// The running copy's local socket for later launches: a socket file that has gone is made again,
// and one that another program put in its place is left to that program.

#include "Ferrolink/Shell/LocalListener.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>
#include <sys/stat.h>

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
        QTest::addColumn<bool>("replaced");
        QTest::newRow("removed") << false;
        QTest::newRow("replaced by another program's socket") << true;
    }
    void socketFileCheck()
    {
        QFETCH(bool, replaced);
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
        if (replaced)
            QVERIFY2(other.listen(path), qPrintable(other.errorString()));
        const ino_t before = inodeOf(path);
        listener->checkSocketFile();
        QVERIFY(listener->isListening());
        QVERIFY(inodeOf(path) != 0);

        auto second = connectTo(path);
        QVERIFY(second);
        if (replaced) {
            // The other program's socket is where it was, and it is the one that answers.
            QCOMPARE(inodeOf(path), before);
            QVERIFY(other.waitForNewConnection(5000));
            QCoreApplication::processEvents();
            QCOMPARE(connections.count(), 1);
            // Nor does the listener take it away when it ends.
            listener.reset();
            QCOMPARE(inodeOf(path), before);
            QVERIFY(connectTo(path));
        } else {
            QTRY_COMPARE(connections.count(), 2);
            listener.reset();
            QCOMPARE(inodeOf(path), ino_t(0));
        }
    }
};

QTEST_GUILESS_MAIN(TestShellListener)
#include "tst_shell_listener.moc"
