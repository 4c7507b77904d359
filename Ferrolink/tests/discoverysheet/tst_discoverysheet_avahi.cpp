/*
 * Runs the discovery sheet against the real avahi service: the process enters a test host,
 * publishes an SFTP service there, and expects the site editor's sheet to find it and fill in the
 * form. The published port has a real listener behind it, because the row must end up as
 * answering. Control starts in main, which prepares the host and the environment before Qt starts
 * and hands the host's variables to the test.
 */
#include "Ferrolink/SiteWindow/ServerDiscoverySheet.h"
#include "Ferrolink/SiteWindow/SiteEditorView.h"
#include "FerrolinkKit/ServerDiscovery.h"
#include "Platform/DnsSd/Backend.h"
#include "Platform/tests/dnssd/AvahiHosts.h"

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QTcpServer>
#include <QToolButton>
#include <QtTest>

#include <unistd.h>

namespace {
// This process runs on host 2, publishes its own SFTP server there and listens on its port.
constexpr int kHost = 2;
} // namespace

class TestDiscoverySheetAvahi : public QObject {
    Q_OBJECT
public:
    explicit TestDiscoverySheetAvahi(QMap<QString, QString> env) : m_env(std::move(env)) {}

private slots:
    void publishedServerAppearsAndFillsTheEditor();

private:
    QMap<QString, QString> m_env;
};

void TestDiscoverySheetAvahi::publishedServerAppearsAndFillsTheEditor()
{
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress(m_env.value(QStringLiteral("ADDR_H%1").arg(kHost)))));
    // Accepted connections are closed at once: a completed connect is all that the liveness check
    // in the expected row text needs.
    connect(&listener, &QTcpServer::newConnection, &listener, [&listener] {
        while (QTcpSocket *socket = listener.nextPendingConnection()) {
            socket->close();
            socket->deleteLater();
        }
    });
    // The process id keeps this name apart from those of other runs on the same network. The check
    // of registeredName further down makes sure that avahi did not rename the service.
    const QString name = QStringLiteral("Sheet Test %1").arg(::getpid());
    std::unique_ptr<Platform::DnsSd::Publisher> publisher = Platform::DnsSd::Backend::system().createPublisher();
    Platform::DnsSd::ServiceDescription description;
    description.name = name;
    description.type = ServerDiscovery::sftpServiceType();
    description.port = listener.serverPort();
    publisher->publish(description);
    QTRY_VERIFY_WITH_TIMEOUT(publisher->state() == Platform::DnsSd::Publisher::State::Registered, 15000);
    QCOMPARE(publisher->registeredName(), name);

    TransferSite blank;
    SiteEditorView editor(blank, true, {}); // the system's avahi, as the application uses it
    editor.show();
    editor.findChild<QToolButton *>(QStringLiteral("findServersButton"))->click();
    ServerDiscoverySheet *sheet = editor.discoverySheet();
    QVERIFY(sheet);
    QListWidget *list = sheet->list();
    const QString host = m_env.value(QStringLiteral("HOSTNAME_H%1").arg(kHost));
    const QString expected = QStringLiteral("%1, %2:%3, SFTP, Answering on this port right now")
                                 .arg(name, host)
                                 .arg(listener.serverPort());
    // Other servers may be listed too, so the row is searched by name. It is looked up afresh on
    // each poll because rows can move; -1 means not listed yet.
    const auto ourRow = [&]() -> int {
        for (int i = 0; i < list->count(); ++i) {
            if (list->item(i)->data(Qt::DisplayRole).toString() == name)
                return i;
        }
        return -1;
    };
    QTRY_VERIFY_WITH_TIMEOUT(ourRow() >= 0 && list->item(ourRow())->data(Qt::AccessibleTextRole).toString() == expected,
                             20000);

    // Picking must copy host, port and name into the editor's fields, and the editor must then let
    // go of the sheet.
    sheet->pick(ourRow());
    QCOMPARE(editor.findChild<QLineEdit *>(QStringLiteral("serverField"))->text(), host);
    QCOMPARE(editor.findChild<QLineEdit *>(QStringLiteral("portField"))->text(), QString::number(listener.serverPort()));
    QCOMPARE(editor.findChild<QLineEdit *>(QStringLiteral("nicknameField"))->text(), name);
    QCOMPARE(editor.windowTitle(), QStringLiteral("New Site"));
    QTRY_VERIFY(!editor.discoverySheet());
    publisher->unpublish();
}

int main(int argc, char **argv)
{
    // When this returns true, the process ends here without entering a host or running a test.
    if (AvahiHosts::runListenerIfAsked(argc, argv))
        return 0;
    const QMap<QString, QString> env = AvahiHosts::enterHost(argc, argv, kHost);
    // Qt chooses its platform plugin while QApplication is constructed, so the variable has to be
    // set before that.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TestDiscoverySheetAvahi test(env);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_discoverysheet_avahi.moc"
