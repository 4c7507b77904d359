/*
 * Checks how found servers reach the user: first the functions that turn discovery state into
 * texts and icons, then the real sheet over a fake DNS-SD backend. A widget test builds a Rig,
 * shows the sheet so that it starts its browsers, and reports services or failures through them.
 * The results travel through the event loop, so the checks poll with QTRY where an answer is still
 * on its way and use plain comparisons where the effect must be immediate. A test that reports
 * through a browser first waits until both exist. Widgets are looked up by object name, so
 * renaming one in the sheet breaks these tests.
 */
#include "Ferrolink/SiteWindow/ServerDiscoveryPresentation.h"
#include "Ferrolink/SiteWindow/ServerDiscoverySheet.h"
#include "FerrolinkKit/ServerDiscovery.h"
#include "OrvoUIKit/SymbolLabel.h"
#include "Platform/DnsSd/FakeBackend.h"
#include "TestSupport/AppFont.h"
#include "TestSupport/LayoutChecks.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QtTest>

namespace P = ServerDiscoveryPresentation;
using Platform::DnsSd::Backend;
using Platform::DnsSd::DnsSdError;
using Platform::DnsSd::FakeBackend;
using Platform::DnsSd::ResolvedService;
using Platform::DnsSd::ServiceInstance;
using Liveness = DiscoveredServer::Liveness;

// Needed before these enums can be columns of a QTest table. The macro specialises a Qt template,
// so it has to stand at global scope, outside the anonymous namespace.
Q_DECLARE_METATYPE(P::Status::Kind)
Q_DECLARE_METATYPE(P::Indicator::Kind)
Q_DECLARE_METATYPE(Liveness)

namespace {

// The two service types that the tests report under. They are not interchangeable: a row found
// under this one has "SFTP" in its accessible text, a row found under the other has no such part.
const QString kSftp = QStringLiteral("_sftp-ssh._tcp");
const QString kSsh = QStringLiteral("_ssh._tcp");

// Only name and type vary between calls. The remaining fields are fixed, so two calls with the
// same name and type describe the same instance.
ServiceInstance service(const QString &name, const QString &type)
{
    return ServiceInstance{name, type, QStringLiteral("local"), 2, Platform::DnsSd::Protocol::IPv4};
}

// Asks whether the widget would be visible inside its window, which leaves the state of the window
// itself out of the answer. A null pointer gives false, so a lookup by a wrong object name fails
// the check instead of crashing.
bool shown(QWidget *w)
{
    return w && w->isVisibleTo(w->window());
}

} // namespace

// Qt Test runs the private slots in the order of declaration. A slot ending in _data is not a
// test: it fills the table for its namesake, which then runs once per row.
class TestDiscoverySheet : public QObject {
    Q_OBJECT
private slots:
    void status_data();
    void status();
    void addressText_data();
    void addressText();
    void indicator_data();
    void indicator();

    void browsesWhileShownAndListsServers();
    void deniedShowsTheLinuxHelpAboveTheServers();
    void browseErrorIsShown();
    void pickCallsOnceAndCloses_data();
    void pickCallsOnceAndCloses();
    void cancelPicksNothing();
    void scanAgainStartsAfresh();
    void statusFitsItsTextsAtAnyFont_data();
    void statusFitsItsTextsAtAnyFont();

private:
    // A sheet over a fake backend whose knocks stay off the network.
    struct Rig {
        // The order of these members matters. They are destroyed in reverse, so the sheet goes
        // first, while the backend it was given and the list its callback writes to still exist.
        // The callback also captures this, so a Rig must stay where it was built.
        FakeBackend backend;
        QList<DiscoveredServer> picks;
        std::unique_ptr<ServerDiscoverySheet> sheet;
        Rig()
        {
            sheet = std::make_unique<ServerDiscoverySheet>([this](const DiscoveredServer &s) { picks << s; },
                                                           &backend);
            // Stands in for the real connection attempt and decides by port alone: a server on
            // port 22 becomes Alive, one on port 2222 becomes Unreachable. Tests choose the
            // liveness they need through the port they list.
            sheet->discovery()->setKnock([](QString, quint16 port, double) -> QCoro::Task<bool> {
                co_return port == 22;
            });
        }
        // Makes a server appear. The resolve answer is stored before the instance is reported, so
        // a lookup started by the report finds it. A browser of this type must already be running,
        // which is why callers wait for two browsers first.
        void list(const QString &name, const QString &type, const QString &host, quint16 port)
        {
            ResolvedService r;
            r.hostName = host;
            r.port = port;
            r.addresses = {QHostAddress(QHostAddress::LocalHost)};
            backend.setAnswer(name, r);
            backend.browser(type)->reportServices({service(name, type)});
        }
    };
};

// The first row sets both conditions at once: with denied true and the error "Bad state", the
// title must be the avahi one and the error text must not show up in it.
void TestDiscoverySheet::status_data()
{
    QTest::addColumn<bool>("denied");
    QTest::addColumn<std::optional<QString>>("error");
    QTest::addColumn<P::Status::Kind>("kind");
    QTest::addColumn<QString>("title");
    QTest::newRow("denied wins over an error") << true << std::optional<QString>("Bad state") << P::Status::Kind::Denied
                                               << QString::fromUtf8("The local-network discovery service (avahi) can’t be reached");
    QTest::newRow("error") << false << std::optional<QString>("Bad state") << P::Status::Kind::Error << "Bad state";
    QTest::newRow("none") << false << std::optional<QString>() << P::Status::Kind::None << "";
}

void TestDiscoverySheet::status()
{
    QFETCH(bool, denied);
    QFETCH(std::optional<QString>, error);
    const P::Status s = P::status(denied, error);
    QTEST(s.kind, "kind");
    QTEST(s.title, "title");
    // The help has to name a command that starts the daemon on Linux, and must not send the user
    // to a privacy setting.
    if (s.kind == P::Status::Kind::Denied) {
        QVERIFY(s.detail.contains(QStringLiteral("systemctl start avahi-daemon")));
        QVERIFY(!s.detail.contains(QStringLiteral("Privacy")));
    }
}

// A resolved server without a port is shown with SSH's default, so nas.local becomes nas.local:22,
// while a known port such as 2222 is shown as it is.
void TestDiscoverySheet::addressText_data()
{
    QTest::addColumn<std::optional<QString>>("hostname");
    QTest::addColumn<std::optional<qint64>>("port");
    QTest::addColumn<QString>("text");
    QTest::newRow("resolved, no port") << std::optional<QString>("nas.local") << std::optional<qint64>() << "nas.local:22";
    QTest::newRow("resolved with a port") << std::optional<QString>("nas.local") << std::optional<qint64>(2222)
                                          << "nas.local:2222";
    // With no host name the text is built from the server's id: "Ann’s NAS" loses its apostrophe,
    // its space becomes a hyphen and .local is added. The port is left out, although 2222 is known
    // here.
    QTest::newRow("unresolved") << std::optional<QString>() << std::optional<qint64>(2222) << "Anns-NAS.local";
}

void TestDiscoverySheet::addressText()
{
    QFETCH(std::optional<QString>, hostname);
    QFETCH(std::optional<qint64>, port);
    DiscoveredServer server;
    server.id = QString::fromUtf8("Ann’s NAS");
    server.hostname = hostname;
    server.port = port;
    QTEST(P::addressText(server), "text");
}

// Only the two settled states carry a symbol and a help text. Unknown shows nothing and Probing a
// spinner, both with empty strings.
void TestDiscoverySheet::indicator_data()
{
    QTest::addColumn<Liveness>("liveness");
    QTest::addColumn<P::Indicator::Kind>("kind");
    QTest::addColumn<QString>("symbol");
    QTest::addColumn<QString>("help");
    QTest::newRow("unknown") << Liveness::Unknown << P::Indicator::Kind::None << "" << "";
    QTest::newRow("probing") << Liveness::Probing << P::Indicator::Kind::Spinner << "" << "";
    QTest::newRow("alive") << Liveness::Alive << P::Indicator::Kind::Symbol << "checkmark.circle.fill"
                           << "Answering on this port right now";
    QTest::newRow("unreachable") << Liveness::Unreachable << P::Indicator::Kind::Symbol << "moon.zzz.fill"
                                 << QString::fromUtf8("Advertised, but not answering — asleep or firewalled");
}

void TestDiscoverySheet::indicator()
{
    QFETCH(Liveness, liveness);
    const P::Indicator shownIndicator = P::indicator(liveness);
    QTEST(shownIndicator.kind, "kind");
    QTEST(shownIndicator.symbol, "symbol");
    QTEST(shownIndicator.helpText, "help");
}

// Follows one sheet from before it is shown, through an empty scan and two found servers, to being
// hidden again.
void TestDiscoverySheet::browsesWhileShownAndListsServers()
{
    Rig rig;
    QVERIFY(rig.backend.browsers().isEmpty()); // nothing before it is shown
    rig.sheet->show();
    QTRY_COMPARE(rig.backend.browsers().size(), 2);
    auto *empty = rig.sheet->findChild<QLabel *>(QStringLiteral("nearbyServersEmptyText"));
    // Browsers exist by now but have reported nothing, and the sheet does not yet claim to scan.
    // The empty report below is enough to change that: no server has to be found for the text to
    // become "Scanning…".
    QCOMPARE(empty->text(), QStringLiteral("No servers found."));
    rig.backend.browser(kSftp)->reportServices({});
    QTRY_VERIFY(rig.sheet->discovery()->isScanning());
    QTRY_COMPARE(empty->text(), QString::fromUtf8("Scanning…"));
    QVERIFY(shown(rig.sheet->findChild<QWidget *>(QStringLiteral("discoveryScanning"))));

    rig.list(QStringLiteral("Alpha"), kSftp, QStringLiteral("alpha.local"), 22);
    rig.list(QStringLiteral("Beta"), kSsh, QStringLiteral("beta.local"), 2222);
    QListWidget *list = rig.sheet->list();
    QTRY_COMPARE(list->count(), 2);
    // The row texts compared below include the liveness, so both knocks must have finished first.
    // value() gives a default server for a missing index, so polling does not depend on the list
    // being filled.
    QTRY_VERIFY(rig.sheet->discovery()->servers().value(1).liveness == Liveness::Unreachable);
    QTRY_VERIFY(rig.sheet->discovery()->servers().value(0).liveness == Liveness::Alive);
    // The accessible text joins name, address, "SFTP" where it applies and the liveness help,
    // since a screen reader cannot convey the icon.
    QCOMPARE(list->item(0)->data(Qt::AccessibleTextRole).toString(),
             QStringLiteral("Alpha, alpha.local:22, SFTP, Answering on this port right now"));
    QCOMPARE(list->item(1)->data(Qt::AccessibleTextRole).toString(),
             QString::fromUtf8("Beta, beta.local:2222, Advertised, but not answering — asleep or firewalled"));
    QCOMPARE(rig.sheet->findChild<QStackedWidget *>()->currentWidget(), static_cast<QWidget *>(list));

    // Hiding must stop the scan within the call itself, hence a plain check with no waiting.
    rig.sheet->hide();
    QVERIFY(!rig.sheet->discovery()->isScanning());
    QCOMPARE(list->count(), 2); // found servers stay
}

// Covers a daemon that cannot be reached. The state is set before the sheet is shown, so the first
// attempt to browse already meets it.
void TestDiscoverySheet::deniedShowsTheLinuxHelpAboveTheServers()
{
    Rig rig;
    rig.backend.setDaemonState(Backend::DaemonState::Connecting);
    rig.sheet->show();
    QTRY_VERIFY(rig.sheet->discovery()->isLocalNetworkDenied());
    auto *status = rig.sheet->findChild<QWidget *>(QStringLiteral("discoveryStatus"));
    QTRY_VERIFY(shown(status));
    QCOMPARE(rig.sheet->findChild<SymbolLabel *>(QStringLiteral("discoveryStatusTitle"))->label()->text(),
             QString::fromUtf8("The local-network discovery service (avahi) can’t be reached"));
    QVERIFY(shown(rig.sheet->findChild<QWidget *>(QStringLiteral("discoveryStatusDetail"))));
    auto *tryAgain = rig.sheet->findChild<QPushButton *>(QStringLiteral("discoveryTryAgain"));
    QVERIFY(shown(tryAgain));
    // None of the sheet's buttons may offer to open a settings page; the way out given here is the
    // command in the detail text and Try Again.
    for (QAbstractButton *button : rig.sheet->findChildren<QAbstractButton *>())
        QVERIFY2(!button->text().contains(QStringLiteral("Settings")), qPrintable(button->text()));
    // The servers section stays below it.
    QCOMPARE(rig.sheet->findChild<QLabel *>(QStringLiteral("nearbyServersEmptyText"))->text(),
             QStringLiteral("No servers found."));
    QVERIFY(shown(rig.sheet->findChild<QWidget *>(QStringLiteral("nearbyServersEmpty"))));

    rig.backend.setDaemonState(Backend::DaemonState::Running);
    // Recovery needs the click. Once the daemon runs, the denial and its message must be gone as
    // soon as click() returns.
    tryAgain->click();
    QVERIFY(!rig.sheet->discovery()->isLocalNetworkDenied());
    QVERIFY(!shown(status));
}

// One failing browser out of two is enough for a message. The error's own text becomes the title,
// and the detail and Try Again, which belong to the unreachable daemon, stay hidden.
void TestDiscoverySheet::browseErrorIsShown()
{
    Rig rig;
    rig.sheet->show();
    QTRY_COMPARE(rig.backend.browsers().size(), 2);
    rig.backend.browser(kSsh)->fail(DnsSdError{DnsSdError::Kind::Failure, -2, QStringLiteral("Bad state")});
    auto *status = rig.sheet->findChild<QWidget *>(QStringLiteral("discoveryStatus"));
    QTRY_VERIFY(shown(status));
    QCOMPARE(rig.sheet->findChild<SymbolLabel *>(QStringLiteral("discoveryStatusTitle"))->label()->text(),
             QStringLiteral("Bad state"));
    QVERIFY(!shown(rig.sheet->findChild<QWidget *>(QStringLiteral("discoveryTryAgain"))));
    QVERIFY(!shown(rig.sheet->findChild<QWidget *>(QStringLiteral("discoveryStatusDetail"))));
}

void TestDiscoverySheet::pickCallsOnceAndCloses_data()
{
    QTest::addColumn<bool>("byAction");
    QTest::newRow("click") << false;
    QTest::newRow("accessibility action") << true;
}

void TestDiscoverySheet::pickCallsOnceAndCloses()
{
    QFETCH(bool, byAction);
    Rig rig;
    QWidget parent;
    parent.show();
    // The flags are passed on because setParent without them would turn the dialog into a plain
    // child widget inside the parent instead of a window of its own.
    rig.sheet->setParent(&parent, rig.sheet->windowFlags());
    rig.sheet->open();
    QTRY_COMPARE(rig.backend.browsers().size(), 2);
    rig.list(QStringLiteral("Alpha"), kSftp, QStringLiteral("alpha.local"), 22);
    QListWidget *list = rig.sheet->list();
    QTRY_COMPARE(list->count(), 1);
    QTRY_VERIFY(rig.sheet->discovery()->servers().value(0).liveness == Liveness::Alive);
    if (byAction) {
        // A row picked by assistive technology, as by a click.
        QAccessibleInterface *rows = QAccessible::queryAccessibleInterface(list);
        QVERIFY(rows && rows->childCount() == 1);
        // The row must expose exactly one action, press, and have a name starting with the
        // server's, so that it can be found and chosen without a mouse.
        QAccessibleInterface *row = rows->child(0);
        QVERIFY(row->text(QAccessible::Name).startsWith(QStringLiteral("Alpha")));
        QCOMPARE(row->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
        row->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        // Only this path waits, as the pick may come on a later turn of the loop. The checks after
        // the branch then hold for both ways of picking.
        QTRY_COMPARE(rig.picks.size(), 1);
    } else {
        // Item rectangles are in viewport coordinates, so the click goes to the viewport and not
        // to the list widget.
        const QRect row = list->visualItemRect(list->item(0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
    }
    QCOMPARE(rig.picks.size(), 1);
    QCOMPARE(rig.picks[0].id, QStringLiteral("Alpha"));
    QCOMPARE(rig.picks[0].port, std::optional<qint64>(22));
    QVERIFY(!rig.sheet->isVisible());
    QCOMPARE(rig.sheet->result(), int(QDialog::Accepted));
    QVERIFY(!rig.sheet->discovery()->isScanning());
    // The parent was created after the rig and is destroyed before it, and would delete the sheet
    // as its child. Taking the sheet back leaves the rig's unique_ptr as the one owner.
    rig.sheet->setParent(nullptr);
}

// A server is listed before Cancel is clicked, so an empty list of picks means that the choice was
// refused, not that there was nothing to choose.
void TestDiscoverySheet::cancelPicksNothing()
{
    Rig rig;
    rig.sheet->show();
    QTRY_COMPARE(rig.backend.browsers().size(), 2);
    rig.list(QStringLiteral("Alpha"), kSftp, QStringLiteral("alpha.local"), 22);
    QTRY_COMPARE(rig.sheet->list()->count(), 1);
    rig.sheet->findChild<QPushButton *>(QStringLiteral("discoveryCancel"))->click();
    QVERIFY(rig.picks.isEmpty());
    QVERIFY(!rig.sheet->isVisible());
    QVERIFY(!rig.sheet->discovery()->isScanning());
}

// Scanning again throws away what was found. The list empties during the click, and the browser
// count returns to 2 rather than growing to 4. Only Gamma is reported afterwards, so a surviving
// Alpha would show up as a second row.
void TestDiscoverySheet::scanAgainStartsAfresh()
{
    Rig rig;
    rig.sheet->show();
    QTRY_COMPARE(rig.backend.browsers().size(), 2);
    rig.list(QStringLiteral("Alpha"), kSftp, QStringLiteral("alpha.local"), 22);
    QTRY_COMPARE(rig.sheet->list()->count(), 1);
    auto *scanAgain = rig.sheet->findChild<QPushButton *>(QStringLiteral("discoveryScanAgain"));
    QCOMPARE(scanAgain->text(), QStringLiteral("Scan Again"));
    QCOMPARE(scanAgain->toolTip(), QStringLiteral("Scan again"));
    scanAgain->click();
    QCOMPARE(rig.sheet->list()->count(), 0);
    QTRY_COMPARE(rig.backend.browsers().size(), 2); // new browsers in place of the old
    rig.list(QStringLiteral("Gamma"), kSsh, QStringLiteral("gamma.local"), 22);
    QTRY_COMPARE(rig.sheet->list()->count(), 1);
    QCOMPARE(rig.sheet->list()->item(0)->data(Qt::DisplayRole).toString(), QStringLiteral("Gamma"));
}

// An empty error selects the unreachable daemon, a filled one a failing browser. A size of 0
// stands for the default font.
void TestDiscoverySheet::statusFitsItsTextsAtAnyFont_data()
{
    QTest::addColumn<qreal>("points");
    QTest::addColumn<QString>("error");
    QTest::newRow("avahi out of reach, default font") << 0.0 << QString();
    QTest::newRow("avahi out of reach, 13 pt") << 13.0 << QString();
    QTest::newRow("avahi out of reach, 16 pt") << 16.0 << QString();
    // The 120 letters at the end contain no space, so wrapping between words alone cannot make
    // this text fit.
    QTest::newRow("a long browse error, 16 pt")
        << 16.0 << QStringLiteral("The daemon refused the browse request for _sftp-ssh._tcp in the default domain: ")
               + QString(120, u'e');
}

// At the user's font the sheet shows the whole explanation, its button and the servers section
// below: it grows to fit, and never cuts a line or a word.
void TestDiscoverySheet::statusFitsItsTextsAtAnyFont()
{
    QFETCH(qreal, points);
    QFETCH(QString, error);
    // The font is set before the rig exists, so the sheet is built with it.
    const auto restore = TestSupport::appFontOfSize(points);
    Rig rig;
    // The two cases need opposite orders: the daemon's state must be set before the sheet is
    // shown, while an error needs a browser, which exists only afterwards.
    if (error.isEmpty())
        rig.backend.setDaemonState(Backend::DaemonState::Connecting);
    rig.sheet->show();
    QVERIFY(QTest::qWaitForWindowExposed(rig.sheet.get()));
    if (error.isEmpty()) {
        QTRY_VERIFY(rig.sheet->discovery()->isLocalNetworkDenied());
    } else {
        QTRY_COMPARE(rig.backend.browsers().size(), 2);
        rig.backend.browser(kSsh)->fail(DnsSdError{DnsSdError::Kind::Failure, -2, error});
    }
    QTRY_VERIFY(shown(rig.sheet->findChild<QWidget *>(QStringLiteral("discoveryStatus"))));
    // Polled because the sheet may need further layout passes to grow. On failure the message
    // lists the texts that are still cut.
    QTRY_VERIFY2(TestSupport::cutTexts(rig.sheet.get()).isEmpty(),
                 qPrintable(TestSupport::cutTexts(rig.sheet.get()).join(u'\n')));
    // The servers section keeps room for a row below the explanation.
    auto *servers = rig.sheet->findChild<QWidget *>(QStringLiteral("nearbyServersEmpty"));
    QVERIFY(shown(servers));
    QVERIFY2(servers->height() >= servers->minimumSizeHint().height(),
             qPrintable(QStringLiteral("%1 of %2 px").arg(servers->height()).arg(servers->minimumSizeHint().height())));
}

// The test class is declared in a .cpp, so its moc output has to be included here, after the
// class, or its meta-object would be undefined at link time.
QTEST_MAIN(TestDiscoverySheet)
#include "tst_discoverysheet.moc"
