/*
 * Drives the peer picker window through a fake DNS-SD backend and checks what its labels, rows and
 * buttons show. A test builds a Harness, feeds browse results or an error into the backend, then
 * looks widgets up by object name and waits for the view to catch up. Two tests carry a transfer
 * through to its end: the backend resolves the clicked peer to a scripted HTTP peer on the
 * loopback, whose replies decide between the finished and the failed pane. The view's callbacks
 * only append to Harness::calls, so that list shows which were made and in what order.
 */
#include "../sender_support/ScriptedPeer.h"

#include "OrvoNearcast/NearcastSender/PeerBrowser.h"
#include "OrvoNearcast/NearcastSender/PeerSendModel.h"
#include "OrvoNearcast/Views/PeerPickerView.h"
#include "Platform/DnsSd/FakeBackend.h"

#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace Platform::DnsSd;
using Txt = QMap<QString, QString>;
using Kind = PeerSendModel::Phase::Kind;

namespace {

// The peer id here is the one Harness gives to PeerBrowser, so the browser and the view's config
// speak for the same device.
NearcastConfig makeConfig()
{
    return NearcastConfig(QStringLiteral("Ferrolink"), {.deviceName = QStringLiteral("Here"),
                                                        .peerID = QStringLiteral("self"),
                                                        .destinationDirectory = QDir::tempPath()});
}

// The type has to match the string Harness::dnssd() looks up, since that is how a test reaches the
// browser these instances are reported on.
ServiceInstance service(const QString &name)
{
    return ServiceInstance{name, QStringLiteral("_orvonearcast._tcp"), QStringLiteral("local"), 1, Protocol::IPv4};
}

BrowseResult result(const QString &name, const Txt &txt)
{
    return BrowseResult{service(name), TxtRecord::fromMap(txt)};
}

// A missing label and an invisible one both give "<hidden>". isVisible() also takes the parents
// into account, so text inside a pane that is not shown counts as hidden even if the label itself
// was never hidden.
QString text(const QWidget *root, const QString &name)
{
    const auto *label = root->findChild<QLabel *>(name);
    return label && label->isVisible() ? label->text() : QStringLiteral("<hidden>");
}

// Gives null as long as the peer has no row, which the tests use both to wait for a row and to see
// that one has gone.
QPushButton *row(const QWidget *root, const QString &id)
{
    return root->findChild<QPushButton *>(QStringLiteral("peerRow:") + id);
}

QString rowNote(const QWidget *root, const QString &id)
{
    const auto *note = row(root, id)->findChild<QLabel *>(QStringLiteral("note"));
    return note ? note->text() : QStringLiteral("<none>");
}

// Reads the order from the screen rather than from the order of creation: findChildren() follows
// the object tree, which need not match the layout. y() is relative to the parent widget, so the
// comparison holds for rows that share one parent. The prefix "peerRow:" is 8 characters long, so
// mid(8) turns "peerRow:alpha" into "alpha".
QStringList rowOrder(const QWidget *root)
{
    QList<QPushButton *> rows;
    for (QPushButton *b : root->findChildren<QPushButton *>())
        if (b->objectName().startsWith(QStringLiteral("peerRow:")))
            rows.append(b);
    std::sort(rows.begin(), rows.end(), [](QPushButton *a, QPushButton *b) { return a->y() < b->y(); });
    QStringList ids;
    for (QPushButton *b : rows)
        ids.append(b->objectName().mid(8));
    return ids;
}

bool visible(const QWidget *root, const QString &name)
{
    const auto *w = root->findChild<QWidget *>(name);
    return w && w->isVisible();
}

// Members are destroyed in reverse order, so the view goes first, while the browser, the backend
// and the call list it points to still exist. Moving view up, or backend below browser, would
// break that.
struct Harness {
    FakeBackend backend;
    PeerBrowser browser;
    QTemporaryDir dir;
    QStringList calls;
    std::unique_ptr<PeerPickerView> view;

    // Writes a real file for each name, since the sending tests read them. The content is 12 bytes
    // long, the same number the scripted receipt in sendFinishAndDone gives back.
    explicit Harness(const QStringList &names, bool dismissable = true) : browser(QStringLiteral("self"), &backend)
    {
        QList<QUrl> files;
        for (const QString &name : names) {
            QFile f(dir.filePath(name));
            f.open(QIODevice::WriteOnly);
            f.write("{\"sites\":[]}");
            files.append(QUrl::fromLocalFile(f.fileName()));
        }
        // Left empty when the picker is not dismissable; an empty handler is how the view learns
        // that it has nothing to dismiss.
        PeerPickerView::DismissHandler dismiss;
        if (dismissable)
            dismiss = [this] { calls.append(QStringLiteral("dismiss")); };
        // The backend is passed as well as the browser: peers come from the browser, while the
        // address of a clicked peer comes from the answers set on the backend.
        view = std::make_unique<PeerPickerView>(
            &browser, makeConfig(), files,
            [this](const QList<UploadReceipt> &r) { calls.append(QStringLiteral("finished:%1").arg(r.size())); }, dismiss,
            nullptr, &backend);
        view->resize(400, 460);
        view->show();
        QVERIFY(QTest::qWaitForWindowExposed(view.get()));
        // Keyboard focus and shortcuts only work in an active window, so the focus and
        // Escape/Return tests depend on this wait.
        view->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(view.get()));
    }
    FakeBrowser *dnssd() { return backend.browser(QStringLiteral("_orvonearcast._tcp")); }
};

// The fixed keys overwrite whatever extra holds, but auth is only filled in when extra has none.
// So {{"auth", "token"}} makes a peer with an unsupported mode, and leaving it out gives "psk".
Txt peerTxt(const QString &id, const QString &name, const QString &accepts, Txt extra = {})
{
    extra.insert("id", id);
    extra.insert("name", name);
    extra.insert("app", "App");
    extra.insert("accepts", accepts);
    if (!extra.contains("auth"))
        extra.insert("auth", "psk");
    return extra;
}

} // namespace

// Each test builds its own Harness, so no peers, phases or recorded calls carry over from one to
// the next.
class TestSenderPicker : public QObject {
    Q_OBJECT
private slots:
    // A single file is shown by name and other numbers by count, so an empty list reads "0 files"
    // and not an empty name.
    void subtitle_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("subtitle");
        QTest::newRow("one") << QStringList{"Sites.orvosites"} << "Sites.orvosites";
        QTest::newRow("three") << QStringList{"a.txt", "b.txt", "c.txt"} << "3 files";
        QTest::newRow("none") << QStringList{} << "0 files";
    }
    void subtitle()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, subtitle);
        Harness h(files);
        QCOMPARE(text(h.view.get(), "subtitle"), subtitle);
        QCOMPARE(text(h.view.get(), "title"), QStringLiteral("Send via Nearcast"));
    }

    // Browsing follows the window's visibility: hiding must stop it at once and showing must start
    // it again, hence the plain QVERIFY after each call instead of a wait.
    void browsesWhileShown()
    {
        Harness h({"a.txt"});
        QVERIFY(h.browser.isBrowsing());
        QTRY_VERIFY(visible(h.view.get(), "scanning"));
        h.view->hide();
        QVERIFY(!h.browser.isBrowsing());
        h.view->show();
        QVERIFY(h.browser.isBrowsing());
    }

    // Walks through the states that replace the list: nothing found yet, only unreadable devices,
    // and a browse error.
    void emptyStates()
    {
        Harness h({"a.txt"});
        QCOMPARE(text(h.view.get(), "emptyTitle"), QStringLiteral("Looking for nearby apps\u2026"));
        QCOMPARE(h.view->findChild<QLabel *>("emptySymbol")->property("symbol").toString(),
                 QStringLiteral("antenna.radiowaves.left.and.right"));
        // Neither record has an id, so both count as found but unreadable, which gives the 2 in
        // the title.
        h.dnssd()->report({result("x", Txt{{"name", "no id"}}), result("y", Txt{})});
        QTRY_COMPARE(text(h.view.get(), "emptyTitle"), QStringLiteral("Found 2 device(s), but can't read them"));
        // One readable peer is enough to bring up the list, even with an unreadable device beside
        // it.
        h.dnssd()->report({result("x", Txt{{"name", "no id"}}), result("p", peerTxt("p1", "Desk", "*/*"))});
        QTRY_VERIFY(visible(h.view.get(), "peerList"));
        QVERIFY(!visible(h.view.get(), "emptyState"));
        // The error takes over although a peer was listed a moment before: the list is hidden and
        // the daemon's own text becomes the message.
        h.dnssd()->fail(DnsSdError{DnsSdError::Kind::DaemonUnavailable, -1, "Daemon not running"});
        QTRY_COMPARE(text(h.view.get(), "emptyTitle"), QStringLiteral("Can't browse the network"));
        QCOMPARE(text(h.view.get(), "emptyMessage"), QStringLiteral("Daemon not running"));
        QVERIFY(!visible(h.view.get(), "peerList"));
    }

    // The peers cover three ways to accept a .zip (MIME type, extension, wildcard) and two ways to
    // be refused (file type, authentication).
    void rowsOrderSelectabilityAndNotes()
    {
        Harness h({"Sites.zip"});
        h.dnssd()->report({
            result("a", peerTxt("takes", "Alpha", "application/zip", {{"appver", "3.2"}})),
            result("b", peerTxt("plat", "Beta", ".zip", {{"plat", "ios"}})),
            result("c", peerTxt("bare", "Gamma", "*/*")),
            result("d", peerTxt("refuses", "Delta", "image/*")),
            result("e", peerTxt("both", "Aardvark", "image/*", {{"auth", "token"}})),
        });
        // Peers that can be picked come first, then the others, each group by display name.
        // Aardvark would lead a purely alphabetical list, but it can't be picked, so it lands
        // behind Gamma and ahead of Delta.
        QTRY_COMPARE(rowOrder(h.view.get()), QStringList({"takes", "plat", "bare", "both", "refuses"}));
        QCOMPARE(rowNote(h.view.get(), "takes"), QStringLiteral("Version 3.2"));
        QCOMPARE(rowNote(h.view.get(), "plat"), QStringLiteral("ios"));
        QCOMPARE(rowNote(h.view.get(), "bare"), QStringLiteral("<none>"));
        QCOMPARE(rowNote(h.view.get(), "refuses"), QStringLiteral("Doesn't accept .zip"));
        // This peer fails on both counts, its accepted types and its auth mode; the note names the
        // authentication.
        QCOMPARE(rowNote(h.view.get(), "both"), QStringLiteral("Requires token authentication \u2014 update this app."));
        QVERIFY(row(h.view.get(), "takes")->isEnabled());
        QVERIFY(!row(h.view.get(), "refuses")->isEnabled());
        QVERIFY(!row(h.view.get(), "both")->isEnabled());
        QCOMPARE(row(h.view.get(), "plat")->findChild<QLabel *>("platformSymbol")->property("symbol").toString(),
                 QStringLiteral("iphone"));
        QCOMPARE(row(h.view.get(), "bare")->findChild<QLabel *>("platformSymbol")->property("symbol").toString(),
                 QStringLiteral("questionmark.circle"));

        // A click on a dimmed row does nothing.
        QTest::mouseClick(row(h.view.get(), "refuses"), Qt::LeftButton);
        QCOMPARE(h.view->model().phase(), PeerSendModel::Phase::idle());
    }

    // A peer that comes or goes leaves the other rows as they are: the focused row keeps the
    // focus, and the object that assistive tools hold, while the list changes around it.
    void rowsOutliveOtherPeers()
    {
        Harness h({"Sites.zip"});
        const BrowseResult alpha = result("a", peerTxt("alpha", "Alpha", "*/*"));
        const BrowseResult beta = result("b", peerTxt("beta", "Beta", "*/*"));
        h.dnssd()->report({alpha});
        QTRY_VERIFY(row(h.view.get(), "alpha"));
        // A QPointer turns null when its object is deleted, so the later checks on it show whether
        // the row was kept or torn down and built anew.
        const QPointer<QPushButton> kept = row(h.view.get(), "alpha");
        kept->setFocus();
        QTRY_VERIFY(kept->hasFocus());

        // A report is the complete current list, not an addition: alpha has to be repeated here to
        // stay, and leaving beta out further down removes it.
        h.dnssd()->report({alpha, beta});
        QTRY_VERIFY(row(h.view.get(), "beta"));
        QTRY_COMPARE(rowOrder(h.view.get()), QStringList({"alpha", "beta"}));
        QVERIFY(kept);
        // Guards against a second button under the same name while the old one lingers on.
        QCOMPARE(row(h.view.get(), "alpha"), kept.data());
        QVERIFY(kept->hasFocus());

        h.dnssd()->report({alpha});
        QTRY_VERIFY(!row(h.view.get(), "beta"));
        QVERIFY(kept);
        QVERIFY(kept->hasFocus());

        // A peer that changes shows what it is now, and its row keeps the focus while it can.
        h.dnssd()->report({result("a", peerTxt("alpha", "Alpha", "*/*", {{"appver", "3.2"}}))});
        QTRY_COMPARE(rowNote(h.view.get(), "alpha"), QStringLiteral("Version 3.2"));
        // Looks the row up again instead of using kept: a changed peer may get a new button, and
        // what counts is that the one now standing for alpha has the focus.
        QVERIFY(row(h.view.get(), "alpha")->hasFocus());
        h.dnssd()->report({result("a", peerTxt("alpha", "Alpha", "image/*"))});
        QTRY_COMPARE(rowNote(h.view.get(), "alpha"), QStringLiteral("Doesn't accept .zip"));
        // This is where "while it can" ends: the new types exclude .zip, the row is disabled, and
        // a disabled widget can't hold the focus.
        QVERIFY(!row(h.view.get(), "alpha")->isEnabled());
    }

    // With no extension to name, the note falls back to general wording instead of ending in a
    // bare dot.
    void fileWithoutExtension()
    {
        Harness h({"README"});
        h.dnssd()->report({result("d", peerTxt("refuses", "Delta", "image/*"))});
        QTRY_VERIFY(row(h.view.get(), "refuses"));
        QCOMPARE(rowNote(h.view.get(), "refuses"), QStringLiteral("Doesn't accept this file type"));
    }

    void sendFinishAndDone()
    {
        ScriptedPeer peer;
        // Saves the file under a different name than the one sent, so the texts checked below can
        // only come from the receipt.
        peer.script = [](const ScriptedPeer::Request &r) -> ScriptedPeer::Reply {
            if (r.path == "/info")
                return {200, "{\"protocol\":1,\"id\":\"p1\",\"name\":\"Desk\",\"app\":\"App\",\"accepts\":[]}"};
            return {200, "{\"accepted\":true,\"savedAs\":\"Sites-2.orvosites\",\"bytes\":12}"};
        };
        Harness h({"Sites.orvosites"});
        // The answer is filed under the instance name, which must equal the name in the report
        // below; the port leads the send to the scripted peer.
        h.backend.setAnswer("desk", ResolvedService{service("desk"), "d.local", peer.port(), {QHostAddress::LocalHost}, {}});
        h.dnssd()->report({result("desk", peerTxt("p1", "Desk", "*/*"))});
        QTRY_VERIFY(row(h.view.get(), "p1"));
        QTRY_VERIFY(visible(h.view.get(), "scanning"));
        QTest::mouseClick(row(h.view.get(), "p1"), Qt::LeftButton);
        // No wait here: the click itself must move the model to resolving and swap the panes
        // before control returns to the event loop.
        QCOMPARE(h.view->model().phase().kind(), Kind::resolving);
        QVERIFY(visible(h.view.get(), "progressPane"));
        QCOMPARE(text(h.view.get(), "status"), QStringLiteral("Locating peer\u2026"));
        QVERIFY(!visible(h.view.get(), "scanning"));
        QVERIFY(visible(h.view.get(), "cancelSend"));
        QVERIFY(!visible(h.view.get(), "done"));

        QTRY_COMPARE(h.view->model().phase().kind(), Kind::finished);
        QCOMPARE(text(h.view.get(), "status"), QStringLiteral("Sent as Sites-2.orvosites."));
        QCOMPARE(text(h.view.get(), "savedAs"), QStringLiteral("Saved as Sites-2.orvosites on the other device."));
        QCOMPARE(h.view->findChild<QLabel *>("statusSymbol")->property("symbol").toString(),
                 QStringLiteral("checkmark.circle.fill"));
        QVERIFY(!visible(h.view.get(), "progress"));
        // The scanning sign, hidden during the transfer, comes back once it is over.
        QVERIFY(visible(h.view.get(), "scanning"));
        QVERIFY(!visible(h.view.get(), "cancelSend"));

        h.view->grab().save(QStringLiteral("peer-picker-finished.png")); // beside the test, not in /tmp

        // Escape belongs to the peer list only; Return finishes.
        QTest::keyClick(h.view.get(), Qt::Key_Escape);
        QTest::qWait(300); // a shortcut clicks its button after a short animation
        QVERIFY(h.calls.isEmpty());
        QTest::keyClick(h.view.get(), Qt::Key_Return);
        // The order matters: the receipts are handed over first, one for the one file, and only
        // then is the picker dismissed.
        QTRY_COMPARE(h.calls, QStringList({"finished:1", "dismiss"}));
    }

    void failureThenSendAnother()
    {
        ScriptedPeer peer;
        peer.script = [](const ScriptedPeer::Request &r) -> ScriptedPeer::Reply {
            if (r.path == "/info")
                return {200, "{\"protocol\":1,\"id\":\"p1\",\"name\":\"Desk\",\"app\":\"App\",\"accepts\":[]}"};
            // The peer's info is fine and only the upload is refused, so the failure arrives after
            // the transfer has begun; the status must show the peer's own message.
            return {507, "{\"error\":\"insufficient_storage\",\"message\":\"Not enough free space on the recipient.\"}"};
        };
        Harness h({"a.txt", "b.txt"});
        h.backend.setAnswer("desk", ResolvedService{service("desk"), "d.local", peer.port(), {QHostAddress::LocalHost}, {}});
        h.dnssd()->report({result("desk", peerTxt("p1", "Desk", "*/*"))});
        QTRY_VERIFY(row(h.view.get(), "p1"));
        QTest::mouseClick(row(h.view.get(), "p1"), Qt::LeftButton);
        QTRY_COMPARE(h.view->model().phase().kind(), Kind::failed);
        QCOMPARE(text(h.view.get(), "status"), QStringLiteral("Not enough free space on the recipient."));
        QCOMPARE(h.view->findChild<QLabel *>("status")->palette().color(QPalette::WindowText), QColor(Qt::red));
        QVERIFY(!visible(h.view.get(), "savedAs"));
        h.view->grab().save(QStringLiteral("peer-picker-failed.png")); // beside the test, not in /tmp

        // Going back must leave the browse results alone: the same row is there at once and can be
        // clicked again without a new report.
        QTest::mouseClick(h.view->findChild<QPushButton *>("sendAnother"), Qt::LeftButton);
        QCOMPARE(h.view->model().phase(), PeerSendModel::Phase::idle());
        QVERIFY(row(h.view.get(), "p1")->isVisible());
        QTest::keyClick(h.view.get(), Qt::Key_Return); // nothing to finish here
        QTest::qWait(300);
        QVERIFY(h.calls.isEmpty());

        QTest::mouseClick(row(h.view.get(), "p1"), Qt::LeftButton);
        // The second attempt runs the whole path again, which shows that the first failure left
        // nothing behind that blocks a send.
        QTRY_COMPARE(h.view->model().phase().kind(), Kind::failed);
        QTest::mouseClick(h.view->findChild<QPushButton *>("done"), Qt::LeftButton);
        // Done after a failure dismisses without reporting finished, as there are no receipts to
        // hand over. A mouse click acts at once, so this needs no wait, unlike the keyboard
        // shortcuts.
        QCOMPARE(h.calls, QStringList({"dismiss"}));
    }

    void cancelDuringResolutionReturnsToTheList()
    {
        Harness h({"a.txt"});
        // No answer is set for "never", so the lookup stays open and the model remains in
        // resolving until it is cancelled.
        h.dnssd()->report({result("never", peerTxt("p1", "Desk", "*/*"))});
        QTRY_VERIFY(row(h.view.get(), "p1"));
        QTest::mouseClick(row(h.view.get(), "p1"), Qt::LeftButton);
        QVERIFY(visible(h.view.get(), "progressPane"));
        QTest::keyClick(h.view.get(), Qt::Key_Escape); // the progress pane's Cancel has no key
        QTest::qWait(300);
        QVERIFY(h.calls.isEmpty());
        // Escape must neither dismiss the picker nor stop the lookup.
        QCOMPARE(h.view->model().phase().kind(), Kind::resolving);
        QTest::mouseClick(h.view->findChild<QPushButton *>("cancelSend"), Qt::LeftButton);
        QCOMPARE(h.view->model().phase(), PeerSendModel::Phase::idle());
        QVERIFY(row(h.view.get(), "p1")->isVisible());
        h.view->grab().save(QStringLiteral("peer-picker-list.png")); // beside the test, not in /tmp
        // The same key that did nothing a moment ago dismisses the picker, now that the list is
        // back.
        QTest::keyClick(h.view.get(), Qt::Key_Escape);
        QTRY_COMPARE(h.calls, QStringList({"dismiss"}));
    }

    // Without a handler the button is not created at all, rather than shown disabled or hidden.
    void noFooterWithoutDismiss()
    {
        Harness h({"a.txt"}, false);
        QVERIFY(!h.view->findChild<QPushButton *>("dismiss"));
    }
};

// Widgets need a QApplication, which QTEST_MAIN sets up here. The .moc include below it is needed
// because the Q_OBJECT class is declared in a .cpp.
QTEST_MAIN(TestSenderPicker)
#include "tst_sender_picker.moc"
