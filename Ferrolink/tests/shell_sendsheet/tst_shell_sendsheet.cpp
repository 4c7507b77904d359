// The send sheet around the peer picker: its title, the one way out, and the temporary folder,
// which goes only once a send that outlived the sheet has reached the peer. The peer is a real
// receiver on 127.0.0.1; DNS-SD is faked on both sides.

#include "../shell_support/ShellTestEnv.h"
#include "../../../OrvoNearcast/tests/receiver_support/ReceiverHarness.h"

#include "Ferrolink/Shell/PeerSendSheet.h"
#include "Ferrolink/Shell/SitesFile.h"
#include "OrvoNearcast/NearcastSender/PeerSendModel.h"
#include "OrvoNearcast/Views/PeerPickerView.h"
#include "Platform/DnsSd/FakeBackend.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using namespace Platform::DnsSd;
using Kind = PeerSendModel::Phase::Kind;

namespace {

// A sites document alone in a folder of its own below the private exports folder, as the hub
// writes it (the sheet removes nothing elsewhere).
struct TemporaryExport {
    QString parent = SitesFile::temporaryExportsFolder();
    QString folder = parent + QLatin1Char('/') + QUuid::createUuid().toString(QUuid::WithoutBraces);
    QString file = folder + QStringLiteral("/Two Sites.orvosites");
    QByteArray contents;

    explicit TemporaryExport(qsizetype size = 2000)
    {
        QDir().mkpath(folder);
        for (const QString &made : {parent, folder})
            QFile::setPermissions(made, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Big enough that its upload is not done in one go.
        contents = "{\"format\":\"com.halvane.ferrolink.sites\",\"version\":1,\"sites\":[],\"pad\":\""
                   + QByteArray(size, 'x') + "\"}";
        QFile f(file);
        f.open(QIODevice::WriteOnly);
        f.write(contents);
    }
    PeerSendRequest request(int siteCount = 2) const { return {QUuid::createUuid(), QUrl::fromLocalFile(file), siteCount}; }
};

NearcastConfig senderConfig()
{
    return NearcastConfig(QStringLiteral("Ferrolink"),
                          {.deviceName = QStringLiteral("Laptop"), .peerID = QStringLiteral("peer-laptop"),
                           .psk = ReceiverHarness::psk, .destinationDirectory = ShellTestEnv::path("own")});
}

ServiceInstance studio()
{
    return ServiceInstance{QStringLiteral("Studio - Ferrolink"), QStringLiteral("_orvonearcast._tcp"),
                           QStringLiteral("local"), 1, Protocol::IPv4};
}

QPushButton *button(const QWidget *root, const QString &name)
{
    return root->findChild<QPushButton *>(name);
}

// The sheet over a window, with a real receiver listed by the sheet's browser.
struct Harness {
    ReceiverHarness::Fixture receiver;
    FakeBackend backend;
    QWidget window;
    quint16 port = 0;

    Harness()
    {
        window.resize(600, 500);
        window.show();
        port = receiver.start();
    }
    void listReceiver()
    {
        backend.setAnswer(studio().name, ResolvedService{studio(), QStringLiteral("studio.local"), port,
                                                         {QHostAddress::LocalHost}, {}});
        QTRY_VERIFY(backend.browser(QStringLiteral("_orvonearcast._tcp")));
        backend.browser(QStringLiteral("_orvonearcast._tcp"))
            ->report({BrowseResult{studio(), TxtRecord::fromMap(receiver.config->txtRecord())}});
    }
    QPushButton *receiverRow(const PeerSendSheet &sheet) const
    {
        return button(&sheet, QStringLiteral("peerRow:") + ReceiverHarness::selfID);
    }
};

} // namespace

class TestShellSendSheet : public QObject {
    Q_OBJECT
private slots:
    void title_data()
    {
        QTest::addColumn<int>("sites");
        QTest::addColumn<QString>("title");
        QTest::newRow("one") << 1 << QStringLiteral("Send Site");
        QTest::newRow("two") << 2 << QStringLiteral("Send 2 Sites");
        QTest::newRow("twelve") << 12 << QStringLiteral("Send 12 Sites");
    }
    void title()
    {
        QFETCH(int, sites);
        QFETCH(QString, title);
        QCOMPARE(PeerSendSheet::title(sites), title);
        TemporaryExport doc;
        PeerSendSheet sheet(doc.request(sites), senderConfig());
        QCOMPARE(sheet.windowTitle(), title);
        QCOMPARE(sheet.findChild<QLabel *>(QStringLiteral("sheetTitle"))->text(), title);
        QVERIFY(sheet.minimumWidth() >= 420 && sheet.minimumHeight() >= 380);
    }

    void leavingWithoutSendingRemovesTheFolder_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Done") << QStringLiteral("done");
        QTest::newRow("Escape") << QStringLiteral("escape");
        QTest::newRow("picker's Cancel") << QStringLiteral("cancel");
    }
    void leavingWithoutSendingRemovesTheFolder()
    {
        QFETCH(QString, how);
        Harness h;
        TemporaryExport doc;
        auto *sheet = new PeerSendSheet(doc.request(), senderConfig(), &h.window, &h.backend);
        QSignalSpy finished(sheet, &QDialog::finished);
        sheet->open();
        QVERIFY(sheet->isVisible());
        QCOMPARE(sheet->windowModality(), Qt::WindowModal);
        if (how == QStringLiteral("done"))
            button(sheet, QStringLiteral("sheetDone"))->click();
        else if (how == QStringLiteral("escape"))
            QTest::keyClick(sheet, Qt::Key_Escape);
        else
            button(sheet, QStringLiteral("dismiss"))->click();
        QTRY_COMPARE(finished.count(), 1);
        QVERIFY(!sheet->isVisible());
        QVERIFY(!QFileInfo::exists(doc.folder));
        // Only the request's own folder: the common parent stays.
        QVERIFY(QFileInfo(doc.parent).isDir());

        // A second way out changes nothing.
        sheet->finish();
        QCOMPARE(finished.count(), 1);
        delete sheet;
    }

    void sendGoesOnAfterDoneAndTheFolderWaitsForIt()
    {
        Harness h;
        TemporaryExport doc(600'000);
        auto *sheet = new PeerSendSheet(doc.request(), senderConfig(), &h.window, &h.backend);
        sheet->open();
        h.listReceiver();
        QTRY_VERIFY(h.receiverRow(*sheet));
        QTest::mouseClick(h.receiverRow(*sheet), Qt::LeftButton);
        const QPointer<PeerSendModel> model = sheet->model();
        QVERIFY(model);
        QVERIFY(model->isBusy());

        // "Done" while the send runs: the sheet closes, the document stays until the send ends.
        button(sheet, QStringLiteral("sheetDone"))->click();
        QVERIFY(!sheet->isVisible());
        QVERIFY(QFileInfo::exists(doc.file));
        delete sheet;
        QVERIFY(model);

        QTRY_COMPARE(h.receiver.received(), QStringList{QStringLiteral("Two Sites.orvosites")});
        QFile got(h.receiver.fileIn(QStringLiteral("Two Sites.orvosites")));
        QVERIFY(got.open(QIODevice::ReadOnly));
        QCOMPARE(got.readAll(), doc.contents);
        QTRY_VERIFY(!QFileInfo::exists(doc.folder));
        QVERIFY(QFileInfo(doc.parent).isDir());
        QTRY_VERIFY(!model); // and the model went with it
    }

    void closingAfterAFinishedSend()
    {
        Harness h;
        TemporaryExport doc;
        auto *sheet = new PeerSendSheet(doc.request(1), senderConfig(), &h.window, &h.backend);
        QSignalSpy finished(sheet, &QDialog::finished);
        sheet->open();
        h.listReceiver();
        QTRY_VERIFY(h.receiverRow(*sheet));
        QTest::mouseClick(h.receiverRow(*sheet), Qt::LeftButton);
        QTRY_COMPARE(sheet->model()->phase().kind(), Kind::finished);
        QVERIFY(QFileInfo::exists(doc.file));

        // The picker's own "Done" reports the receipts and then dismisses: one close, one removal.
        button(&sheet->picker(), QStringLiteral("done"))->click();
        QCOMPARE(finished.count(), 1);
        QVERIFY(!QFileInfo::exists(doc.folder));
        QCOMPARE(h.receiver.received(), QStringList{QStringLiteral("Two Sites.orvosites")});
        delete sheet;
    }
};

SHELL_TEST_MAIN(TestShellSendSheet)
#include "tst_shell_sendsheet.moc"
