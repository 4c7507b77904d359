/*
 * Tests the site pane against fake sessions that work on a tree in memory: first the controller's
 * rules by tables of rows, then the whole pane by clicks, keys, actions and drag events. A command
 * goes from the widgets through the controller to a session made by the fake factory, and the
 * tests check both ends, the widgets and state on one side and the recorded calls on the other. A
 * session is prepared through configureNext, which has to come before the step that makes that
 * session; a gate then holds one operation until it is opened. Each test gets its own secret store
 * and local directory, and these are dropped once no upload follow-up is alive.
 */
#include "Ferrolink/SiteWindow/DropOverlay.h"
#include "Ferrolink/SiteWindow/FileActions.h"
#include "Ferrolink/SiteWindow/FailureBanner.h"
#include "Ferrolink/SiteWindow/ListingDropArea.h"
#include "Ferrolink/SiteWindow/NamePromptDialog.h"
#include "Ferrolink/SiteWindow/OverwriteCheck.h"
#include "Ferrolink/SiteWindow/PasswordPromptDialog.h"
#include "Ferrolink/SiteWindow/RemoteListingView.h"
#include "Ferrolink/SiteWindow/SessionRegistry.h"
#include "Ferrolink/SiteWindow/SiteDetailController.h"
#include "Ferrolink/SiteWindow/SiteDetailState.h"
#include "Ferrolink/SiteWindow/SiteDetailView.h"
#include "Ferrolink/SiteWindow/UploadFolder.h"
#include "Ferrolink/SiteWindow/UploadFollowUp.h"
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/TransferQueue.h"
#include "FerrolinkKit/tests/support/FakeSessionFactory.h"
#include "FerrolinkKit/tests/support/IdentityRefusals.h"
#include "FerrolinkKit/tests/support/TestTasks.h"
#include "Platform/Secrets/MemorySecretStore.h"
#include "OrvoUIKit/KitPalette.h"
#include "TestSupport/AppFont.h"
#include "TestSupport/DarkPalette.h"
#include "TestSupport/DrawnColours.h"
#include "TestSupport/KeyboardSupport.h"
#include "TestSupport/LayoutChecks.h"
#include "TestSupport/OddTexts.h"

#include <QAccessible>
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <functional>
#include <QSettings>
#include <QStandardPaths>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleFactory>
#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

using TestSupport::menuOpens;
using TestSupport::tabStops;

using Controller = SiteDetailController;
using Op = FakeTransferSession::Operation;
using Purpose = CredentialStore::Purpose;
using BrowserState = RemoteBrowser::State;
using Kind = TransferQueue::Item::State::Kind;

namespace {

// Makes a new id on each call, so secrets and registry entries kept by site id don't mix between
// panes. Many expected texts are built from the name, host and user given here; with no port set,
// the panel is expected to show 22 for SFTP.
TransferSite makeSite(TransferSite::AuthMethod method = TransferSite::AuthMethod::Password,
                      TransferProtocolKind protocol = TransferProtocolKind::Sftp)
{
    return TransferSite(QUuid::createUuid(), QStringLiteral("Studio"), protocol, QStringLiteral("files.example.net"),
                        std::nullopt, QStringLiteral("ada"), method, QString(), QString(), 15);
}

// Writes the file and returns its URL. A folder within the name has to exist already, because
// QFile creates none and the URL would then lead to no file; see the mkpath and mkdir calls before
// names such as again/a.txt.
QUrl localFile(const QTemporaryDir &dir, const QString &name, const QByteArray &contents = "data")
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(contents);
    return QUrl::fromLocalFile(path);
}

// Keeps the queue's order and its repeated names, so one comparison shows what was queued, in
// which order and how often.
QStringList itemNames(const TransferQueue &queue)
{
    QStringList names;
    for (const auto &item : queue.items())
        names << item.name;
    return names;
}

// Gives access to the calls a session has recorded. The result is null for a null session or one
// of another type. It shares ownership, so a test can go on reading the counts after the browser
// or queue has let go of the session.
std::shared_ptr<FakeTransferSession> fake(const std::shared_ptr<TransferSession> &session)
{
    return std::dynamic_pointer_cast<FakeTransferSession>(session);
}

// Finds the open dialog of that name. Hidden ones are passed over, because a dialog that was
// closed may still be a child of the view; after opening a prompt again, look it up again instead
// of using the old pointer. Returns null when none is showing, which the QTRY loops rely on while
// they wait.
template <typename T>
T *openDialog(QWidget *view, const QString &objectName)
{
    for (T *dialog : view->findChildren<T *>(objectName)) {
        if (dialog->isVisible())
            return dialog;
    }
    return nullptr;
}

// Presses a button as a user could: a hidden or disabled one fails the test instead of being
// clicked without effect. The parent must not be null. A failed check returns from this helper
// only, so the calling test runs on to its own next check.
void click(QWidget *parent, const QString &buttonName)
{
    auto *button = parent->findChild<QPushButton *>(buttonName);
    QVERIFY2(button, qPrintable(buttonName));
    QVERIFY2(button->isVisible() && button->isEnabled(), qPrintable(buttonName));
    QTest::mouseClick(button, Qt::LeftButton);
}

// One pane over fake sessions sharing one remote tree.
struct Pane {
    // The order of these members matters: the registry is built from the factory's maker, and the
    // view is built from the registry. Destruction runs the other way round, so the view goes
    // first and the factory last.
    FakeSessionFactory factory;
    SessionRegistry registry {factory.maker()};
    TransferSite site;
    // Counts the calls of the edit callback that the pane is given.
    int edits = 0;
    std::unique_ptr<SiteDetailView> view;

    explicit Pane(TransferSite record = makeSite()) : site(std::move(record))
    {
        view = std::make_unique<SiteDetailView>(site, registry, [this] { ++edits; });
        view->resize(800, 560);
        // Shown at once, because a child of a hidden window reports isVisible() as false and
        // click() would refuse its buttons.
        view->show();
    }

    // This and the other accessors reach through the view, so they can't be used while the view is
    // reset. What they return belongs to the view; after a new view is made, they return the new
    // one's parts.
    SiteDetailState &state() const { return view->state(); }
    Controller &controller() const { return view->controller(); }
    // The current page is recognised by its object name: connectionPanel, connectingPage or
    // listingDropArea.
    QWidget *page() const { return view->findChild<QStackedWidget *>(QStringLiteral("sitePages"))->currentWidget(); }
    QToolBar *toolbar() const { return view->findChild<QToolBar *>(QStringLiteral("siteToolbar")); }
    QAction *action(const QString &name) const { return view->findChild<QAction *>(name); }
    ListingDropArea *dropArea() const { return view->findChild<ListingDropArea *>(); }

    // Connected with a stored password, listing the root of the tree.
    bool connect()
    {
        // Stored before the click, since a password site without a stored secret would open the
        // prompt instead of connecting.
        CredentialStore::setSecret(QStringLiteral("pw"), site.id, Purpose::Password);
        click(view.get(), QStringLiteral("connectButton"));
        // Waits for the end of loading as well, because the first listing is read after the
        // connection stands and tests go on to read entries. A starting folder that can't be
        // listed still counts as connected. Returns false when the wait runs out, so callers wrap
        // it in QVERIFY.
        return QTest::qWaitFor([this] { return view->browser()->isConnected() && !view->browser()->isLoading(); });
    }
};

} // namespace

class TestSitePane : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Rules without widgets.
    void errorHint_data();
    void errorHint();
    void enterPasswordOnlyForAuthenticationFailures_data();
    void enterPasswordOnlyForAuthenticationFailures();
    void connectStep_data();
    void connectStep();
    void disconnectConfirmationTexts_data();
    void disconnectConfirmationTexts();
    void overwriteAndDeleteTexts();
    void transfersBadge_data();
    void transfersBadge();
    void sortEntriesMarkTheCurrentField();
    void overwriteCheck_data();
    void overwriteCheck();
    void dropText();

    // The pane.
    void panelShowsTheSiteAndStartsNothing();
    void connectingPageAndToolbarFollowTheBrowser();
    void connectWaitIsLeftByKeyboard_data();
    void connectWaitIsLeftByKeyboard();
    void failureShowsBannerHintAndEnterPassword();
    void failureMessageReadsOnItsBanner_data();
    void failureMessageReadsOnItsBanner();
    void identityRefusalOffersTrustOnlyForAKeyThatMayBeTrusted_data();
    void identityRefusalOffersTrustOnlyForAKeyThatMayBeTrusted();
    void connectLeavesTheFocusOnTheFiles();
    void ftpSiteCannotConnect();
    void passwordPromptFlow();
    void promptStoresUnderTheSitesPurpose_data();
    void promptStoresUnderTheSitesPurpose();
    void keySiteWithoutPassphraseConnectsAtOnce();
    void aRefusedPasswordIsAskedForAgainAndNeverSaved_data();
    void aRefusedPasswordIsAskedForAgainAndNeverSaved();
    void disconnectThenConnectTakesAFreshPair();
    void disconnectConfirmationCountsLive();
    void showSiteRetargetsButKeepsViewState();
    void showSiteHandsTheRecordToEveryPart();
    void newFolderPrompt();
    void renamePrompt();
    void promptsTakeTextFromAssistiveTechnology();
    void renameSendsOnlyAChangedName_data();
    void renameSendsOnlyAChangedName();
    void deleteConfirmation();
    void toolbarActions();
    void uploadAndNewFolderWaitForAListedFolder();
    void refreshShortcutsOnlyWhileConnected();
    void toolbarByKeyboard_data();
    void toolbarByKeyboard();
    void sortMenuByAccessibilityAction_data();
    void sortMenuByAccessibilityAction();
    void sortMenuAndToggles();
    void dropUploadsNewNamesAndAsksAboutTheRest();
    void overwriteCancelUploadsNothing();
    void dropDuringABatchAsksAboutItsNames();
    void dragShowsOverlayThatNeverTakesTheDrop();
    void followUpReloadsOnceIdle();
    void followUpSkipsReloadAfterNavigating();
    void followUpEndsWithItsSessionNotThePane();
    void uploadPickerSeam();
    void uploadPickerOpensInTheLastFolderUsed();
    void everyControlHasANameForAssistiveTechnology();
    void dialogsFitTheirTextsAtLargerFonts_data();
    void dialogsFitTheirTextsAtLargerFonts();
    void bannerShowsItsWholeTextAtAnyFont_data();
    void bannerShowsItsWholeTextAtAnyFont();
    void longSiteTextsStayInThePane_data();
    void longSiteTextsStayInThePane();
    void promptsAreNamedThroughout_data();
    void promptsAreNamedThroughout();

private:
    // Holds the secrets of the running test; init() puts a new one in place for each test.
    std::shared_ptr<Platform::MemorySecretStore> m_secrets;
    // Holds the local files of the running test, both those to upload and those downloaded.
    std::unique_ptr<QTemporaryDir> m_local;
};

void TestSitePane::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QSettings(QStringLiteral("halvane"), QStringLiteral("Ferrolink")).clear();
}

void TestSitePane::init()
{
    m_secrets = std::make_shared<Platform::MemorySecretStore>();
    // Set before a test builds its pane, so that the pane finds an empty store and not the secrets
    // of the test before.
    Platform::SecretStore::setShared(m_secrets);
    m_local = std::make_unique<QTemporaryDir>();
    QVERIFY(m_local->isValid());
    // The upload picker keeps its last folder in these settings. Without clearing them, a folder
    // remembered by one test would decide where the picker opens in another.
    QSettings(QStringLiteral("halvane"), QStringLiteral("Ferrolink")).clear();
}

void TestSitePane::cleanup()
{
    // Every follow-up check ends once its session or its queue's work is gone.
    QTRY_COMPARE(UploadFollowUp::live(), 0);
    // Comes after the wait above, so no follow-up is still at work when the store and the local
    // files go.
    Platform::SecretStore::setShared(nullptr);
    m_local.reset();
}

// ---- rules ------------------------------------------------------------------------------------

void TestSitePane::errorHint_data()
{
    // An empty hint in a row stands for no hint at all. The rows fix which rule wins when a
    // message fits two of them, and that spelling and letter case don't matter for a missing path.
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("hint");
    const QString reach = "Check the hostname and port, and that this machine can reach the server.";
    const QString auth = "Check the username and password, or switch the site to key authentication.";
    const QString path = "The remote path doesn't exist. Try clearing it so the server picks the default.";
    QTest::newRow("time-out") << "Connection timed out after 15 seconds." << reach;
    QTest::newRow("authentication") << "Authentication failed \u2014 the server refused the password." << auth;
    // The message names both authentication and a time-out. A password can't help when the server
    // didn't answer in time, so the hint about reaching the server is expected.
    QTest::newRow("time-out wins over authentication") << "Authentication timed out" << reach;
    QTest::newRow("missing path, upper case") << "SSH_FX_NO_SUCH_FILE: /srv/www" << path;
    QTest::newRow("missing path, joined") << "NoSuchFile at /srv" << path;
    QTest::newRow("nothing known") << "Connection refused" << QString();
    QTest::newRow("empty") << "" << QString();
}

void TestSitePane::errorHint()
{
    QFETCH(QString, message);
    QFETCH(QString, hint);
    // A missing hint and an empty one compare alike here, which is what the rows with an empty
    // hint rely on.
    QCOMPARE(Controller::errorHint(message).value_or(QString()), hint);
}

void TestSitePane::enterPasswordOnlyForAuthenticationFailures_data()
{
    // Kind 0 is a failed state, 1 is disconnected and anything else connected. The message is used
    // for kind 0 only.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("offered");
    QTest::newRow("failed, authentication") << 0 << "Authentication failed" << true;
    QTest::newRow("failed, AUTHENTICATION") << 0 << "SSH AUTHENTICATION REFUSED" << true;
    // The button follows the word authentication alone. For the same kind of message errorHint()
    // prefers the hint about reaching the server, so hint and button may point to different
    // remedies.
    QTest::newRow("failed, time-out and authentication") << 0 << "authentication timed out" << true;
    QTest::newRow("failed, other") << 0 << "Connection refused" << false;
    QTest::newRow("disconnected") << 1 << "" << false;
    QTest::newRow("connected") << 2 << "" << false;
}

void TestSitePane::enterPasswordOnlyForAuthenticationFailures()
{
    QFETCH(int, kind);
    QFETCH(QString, message);
    QFETCH(bool, offered);
    const BrowserState state = kind == 0 ? BrowserState::failed(message)
        : kind == 1                      ? BrowserState::disconnected()
                                         : BrowserState::connected();
    QCOMPARE(Controller::offersEnterPassword(state), offered);
}

void TestSitePane::connectStep_data()
{
    // The rows cover all four combinations. Only a password site with nothing stored asks first; a
    // private key may have no passphrase, so a key site with nothing stored connects without one
    // and asks nothing.
    QTest::addColumn<bool>("key");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<int>("step");
    // The purpose depends on the method alone and not on whether a secret is stored, so looking up
    // and saving use the same entry.
    QTest::addColumn<int>("purpose");
    QTest::newRow("password, stored") << false << true << int(Controller::ConnectStep::ConnectStored)
                                      << int(Purpose::Password);
    QTest::newRow("password, none") << false << false << int(Controller::ConnectStep::Prompt) << int(Purpose::Password);
    QTest::newRow("key, stored") << true << true << int(Controller::ConnectStep::ConnectStored)
                                 << int(Purpose::KeyPassphrase);
    QTest::newRow("key, none") << true << false << int(Controller::ConnectStep::ConnectWithout)
                               << int(Purpose::KeyPassphrase);
}

void TestSitePane::connectStep()
{
    QFETCH(bool, key);
    QFETCH(bool, stored);
    QFETCH(int, step);
    QFETCH(int, purpose);
    const TransferSite site = makeSite(key ? TransferSite::AuthMethod::PrivateKey : TransferSite::AuthMethod::Password);
    QCOMPARE(int(Controller::connectStep(site, stored)), step);
    QCOMPARE(int(Controller::secretPurpose(site)), purpose);
}

void TestSitePane::disconnectConfirmationTexts_data()
{
    // Zero, one and several are separate cases: with no transfers the button says only Disconnect,
    // and with one or more it says that they are cancelled too. The noun agrees with the count, 1
    // transfer but 3 transfers.
    QTest::addColumn<int>("active");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("message");
    QTest::newRow("none") << 0 << "Disconnect" << "You'll need to reconnect to browse this site again.";
    QTest::newRow("one") << 1 << "Disconnect and Cancel Transfers" << "1 transfer still running will be cancelled.";
    QTest::newRow("three") << 3 << "Disconnect and Cancel Transfers" << "3 transfers still running will be cancelled.";
}

void TestSitePane::disconnectConfirmationTexts()
{
    QFETCH(int, active);
    QFETCH(QString, button);
    QFETCH(QString, message);
    TransferSite site = makeSite();
    // Two blanks and not an empty string, so that the fallback has to look at the trimmed name.
    site.name = QStringLiteral("  ");
    const auto confirmation = Controller::disconnectConfirmation(site, active);
    // A blank name falls back to the host.
    QCOMPARE(confirmation.title, QStringLiteral("Disconnect from files.example.net?"));
    QCOMPARE(confirmation.destructiveButton, button);
    QCOMPARE(confirmation.message, message);
}

void TestSitePane::overwriteAndDeleteTexts()
{
    const QUrl a = QUrl::fromLocalFile("/tmp/a.txt");
    // The trailing slash makes the last part of the path empty, yet the text has to say photos.
    // The next URL has a blank in its name, which has to be shown as a blank and not in its
    // encoded form.
    const QUrl folder = QUrl::fromLocalFile("/tmp/photos/");
    const QUrl c = QUrl::fromLocalFile("/tmp/c d.txt");
    auto one = Controller::overwriteConfirmation({a}, "/srv/www");
    QCOMPARE(one.title, QStringLiteral("Overwrite 1 File?"));
    // The verb agrees with the count.
    QCOMPARE(one.message, QStringLiteral("a.txt already exists in /srv/www and will be replaced."));
    QCOMPARE(one.destructiveButton, QStringLiteral("Replace"));
    auto three = Controller::overwriteConfirmation({a, folder, c}, "/");
    QCOMPARE(three.title, QStringLiteral("Overwrite 3 Files?"));
    QCOMPARE(three.message, QStringLiteral("a.txt, photos, c d.txt already exist in / and will be replaced."));

    TransferSite site = makeSite();
    // Blanks and capitals in the host are shown as they were entered. That is why the expected
    // texts have two blanks before Files and one before the full stop.
    site.host = QStringLiteral(" Files.Example.net ");
    auto remove = Controller::deleteConfirmation(site, QStringLiteral("old report.pdf"));
    QCOMPARE(remove.title, QStringLiteral("Delete old report.pdf?"));
    QCOMPARE(remove.message, QStringLiteral("This permanently removes it from  Files.Example.net . It can't be undone."));
    QCOMPARE(remove.destructiveButton, QStringLiteral("Delete"));
    QCOMPARE(Controller::connectingText(site), QStringLiteral("Connecting to  Files.Example.net \u2026"));
}

void TestSitePane::transfersBadge_data()
{
    // The symbol has two forms, plain for no transfers and filled for one or more. The help text
    // keeps transfer(s) for every count, so one and three differ by the number only.
    QTest::addColumn<int>("active");
    QTest::addColumn<QString>("symbol");
    QTest::addColumn<QString>("help");
    QTest::newRow("idle") << 0 << "arrow.up.arrow.down.circle" << "Transfers";
    QTest::newRow("one") << 1 << "arrow.up.arrow.down.circle.fill" << "1 transfer(s) in progress";
    QTest::newRow("three") << 3 << "arrow.up.arrow.down.circle.fill" << "3 transfer(s) in progress";
}

void TestSitePane::transfersBadge()
{
    QFETCH(int, active);
    QFETCH(QString, symbol);
    QFETCH(QString, help);
    QCOMPARE(Controller::transfersSymbol(active), symbol);
    QCOMPARE(Controller::transfersHelp(active), help);
}

void TestSitePane::sortEntriesMarkTheCurrentField()
{
    // Joins title and symbol, so that one comparison covers the order of the entries and their
    // symbols. The current field shows an arrow for its direction and the others keep a symbol of
    // their own: with Size descending, Name goes back to textformat and Size shows arrow.down.
    auto symbols = [](SortField field, bool ascending) {
        QStringList list;
        for (const auto &entry : Controller::sortEntries(field, ascending))
            list << entry.title + u':' + entry.symbol;
        return list;
    };
    QCOMPARE(symbols(SortField::Name, true),
             (QStringList {"Name:arrow.up", "Size:arrow.up.arrow.down.square", "Date Modified:calendar", "Kind:doc"}));
    QCOMPARE(symbols(SortField::Size, false),
             (QStringList {"Name:textformat", "Size:arrow.down", "Date Modified:calendar", "Kind:doc"}));
    QCOMPARE(symbols(SortField::Kind, true).last(), QStringLiteral("Kind:arrow.up"));
    QStringList current;
    // Exactly one entry may call itself current, and it does so in descending order too.
    for (const auto &entry : Controller::sortEntries(SortField::Modified, false)) {
        if (entry.isCurrent)
            current << entry.title;
    }
    QCOMPARE(current, QStringList {"Date Modified"});
}

// Items as "<direction> <state>[<seconds after the listing was asked for>] <remote path>".
void TestSitePane::overwriteCheck_data()
{
    // Each row describes a drop into the folder /w. The listing and the queue's items say what is
    // there or on its way, and asked holds the dropped paths that need a question; the rest has to
    // come out as fresh.
    QTest::addColumn<QStringList>("listing");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<bool>("listingTimeKnown");
    QTest::addColumn<QStringList>("dropped"); // local paths below /home/me
    QTest::addColumn<QStringList>("asked");

    // Names are compared exactly, so Report.pdf is new beside report.pdf. The dropped folder
    // photos/ is compared without its trailing slash and meets the listed photos.
    QTest::newRow("listed names, exactly")
        << QStringList {"report.pdf", ".env", "photos"} << QStringList {} << true
        << QStringList {"report.pdf", "Report.pdf", ".env", "new.txt", "photos/"}
        << QStringList {"report.pdf", ".env", "photos/"};
    QTest::newRow("upload still queued") << QStringList {} << QStringList {"upload queued /w/a.txt"} << true
                                         << QStringList {"a.txt", "b.txt"} << QStringList {"a.txt"};
    QTest::newRow("upload under way") << QStringList {} << QStringList {"upload running /w/a.txt"} << true
                                      << QStringList {"a.txt"} << QStringList {"a.txt"};
    QTest::newRow("finished after the listing was asked for")
        << QStringList {} << QStringList {"upload finished+1 /w/a.txt"} << true << QStringList {"a.txt"}
        << QStringList {"a.txt"};
    // The boundary belongs to the side that asks: with equal times the listing may not contain the
    // file yet.
    QTest::newRow("finished as the listing was asked for")
        << QStringList {} << QStringList {"upload finished+0 /w/a.txt"} << true << QStringList {"a.txt"}
        << QStringList {"a.txt"};
    // The listing came later and is the truth: the file may have gone since.
    QTest::newRow("finished before the listing") << QStringList {} << QStringList {"upload finished-1 /w/a.txt"}
                                                 << true << QStringList {"a.txt"} << QStringList {};
    // Without a listing time nothing shows that the listing is the newer one, so a finished upload
    // is asked about whatever its own time.
    QTest::newRow("finished, no listing time") << QStringList {} << QStringList {"upload finished-1 /w/a.txt"}
                                               << false << QStringList {"a.txt"} << QStringList {"a.txt"};
    QTest::newRow("failed and cancelled uploads put nothing there")
        << QStringList {} << QStringList {"upload failed+1 /w/a.txt", "upload cancelled+1 /w/b.txt"} << true
        << QStringList {"a.txt", "b.txt"} << QStringList {};
    QTest::newRow("download of that name") << QStringList {} << QStringList {"download queued /w/a.txt"} << true
                                           << QStringList {"a.txt"} << QStringList {};
    // Three near misses for /w/a.txt: a folder below, the root, and /ww, which begins with the
    // same letters. Comparing the start of the path as text would take some of them for the folder
    // /w.
    QTest::newRow("upload into another folder")
        << QStringList {} << QStringList {"upload queued /w/sub/a.txt", "upload queued /a.txt", "upload queued /ww/a.txt"}
        << true << QStringList {"a.txt"} << QStringList {};
    QTest::newRow("letter case differs") << QStringList {} << QStringList {"upload queued /w/A.txt"} << true
                                         << QStringList {"a.txt"} << QStringList {};
    // The first a.txt is new and goes ahead; b/a.txt would land on the same remote path and
    // replace it, so that one is asked about although neither the listing nor the queue has the
    // name.
    QTest::newRow("the same name twice in one drop") << QStringList {} << QStringList {} << true
                                                     << QStringList {"a.txt", "b/a.txt", "c.txt"}
                                                     << QStringList {"b/a.txt"};
}

void TestSitePane::overwriteCheck()
{
    QFETCH(QStringList, listing);
    QFETCH(QStringList, items);
    QFETCH(bool, listingTimeKnown);
    QFETCH(QStringList, dropped);
    QFETCH(QStringList, asked);

    const QString folder = QStringLiteral("/w");
    // The one moment that the listing time and the finish times are measured from, so that
    // finished+0 is exactly equal to it.
    const QDateTime listedAt = QDateTime::currentDateTimeUtc();
    QList<RemoteFile> entries;
    for (const QString &name : listing)
        entries << RemoteFile(name, folder + u'/' + name, RemoteFile::Kind::File, 1, std::nullopt, std::nullopt);
    QList<TransferQueue::Item> queued;
    for (const QString &line : items) {
        // Splits at blanks into direction, state and path, so the remote paths in these rows can't
        // contain a blank.
        const QStringList parts = line.split(u' ');
        // For finished+1 the first group is finished and the second +1, which puts the finish one
        // second after the listing. For queued the second group stays empty and the item has no
        // finish time.
        static const QRegularExpression statePattern(QStringLiteral("^([a-z]+)([+-]\\d+)?$"));
        const QRegularExpressionMatch state = statePattern.match(parts[1]);
        QVERIFY2(state.hasMatch(), qPrintable(line));
        TransferQueue::Item item;
        item.id = QUuid::createUuid();
        item.direction = parts[0] == QLatin1String("upload") ? TransferQueue::Item::Direction::Upload
                                                             : TransferQueue::Item::Direction::Download;
        item.remotePath = parts[2];
        item.name = parts[2].mid(parts[2].lastIndexOf(u'/') + 1);
        const QString kind = state.captured(1);
        // What isn't one of the four names above becomes a failed item. The row with a failed
        // upload depends on this last branch.
        item.state = kind == QLatin1String("queued")      ? TransferQueue::Item::State::queued()
                   : kind == QLatin1String("running")     ? TransferQueue::Item::State::running()
                   : kind == QLatin1String("finished")    ? TransferQueue::Item::State::finished()
                   : kind == QLatin1String("cancelled")   ? TransferQueue::Item::State::cancelled()
                                                          : TransferQueue::Item::State::failed(QStringLiteral("no"));
        if (state.hasCaptured(2))
            item.finishedAt = listedAt.addSecs(state.captured(2).toInt());
        queued << item;
    }
    QList<QUrl> urls;
    QList<QUrl> expected;
    // Both lists are built in the order of the drop, so the comparisons below check the order of
    // the conflicts and of the fresh files as well as their number.
    for (const QString &path : dropped) {
        urls << QUrl::fromLocalFile(QStringLiteral("/home/me/") + path);
        if (asked.contains(path))
            expected << urls.last();
    }

    const OverwriteCheck check(folder, entries, listingTimeKnown ? std::optional(listedAt) : std::nullopt, queued);
    const OverwriteCheck::Split split = check.split(urls);
    QCOMPARE(split.conflicts, expected);
    QList<QUrl> fresh = urls;
    // Everything that isn't expected as a conflict has to be fresh. The two comparisons together
    // show that each dropped URL ends up in exactly one of the lists.
    fresh.removeIf([&expected](const QUrl &url) { return expected.contains(url); });
    QCOMPARE(split.fresh, fresh);
}

void TestSitePane::dropText()
{
    // The root has no last path component to show, so it is named by its slash; a deeper folder is
    // named by its last part alone.
    QCOMPARE(Controller::dropText("/"), QStringLiteral("Drop to upload to /"));
    QCOMPARE(Controller::dropText("/srv/www"), QStringLiteral("Drop to upload to www"));
}

// ---- the pane -----------------------------------------------------------------------------------

void TestSitePane::panelShowsTheSiteAndStartsNothing()
{
    Pane pane;
    QCOMPARE(pane.page()->objectName(), QStringLiteral("connectionPanel"));
    QVERIFY(!pane.toolbar()->isVisible());
    QCOMPARE(pane.view->findChild<QLabel *>("panelName")->text(), QStringLiteral("Studio"));
    QCOMPARE(pane.view->findChild<QLabel *>("panelSummary")->text(),
             QStringLiteral("ada@files.example.net:22 \u00b7 SFTP"));
    QVERIFY(!pane.view->findChild<FailureBanner *>()->isVisible());
    QVERIFY(!pane.view->findChild<QPushButton *>("enterPasswordButton")->isVisible());
    QVERIFY(!pane.view->findChild<QLabel *>("unsupportedNote")->isVisible());
    QCOMPARE(pane.view->windowTitle(), QStringLiteral("Studio"));
    // Neither building nor showing the pane makes a session, and the same is checked again after
    // Edit. A session is made when the user connects.
    QCOMPARE(pane.factory.makeCount(), 0);
    click(pane.view.get(), "editSiteButton");
    QCOMPARE(pane.edits, 1);
    QCOMPARE(pane.factory.makeCount(), 0);
}

void TestSitePane::connectingPageAndToolbarFollowTheBrowser()
{
    Pane pane;
    CredentialStore::setSecret(QStringLiteral("pw"), pane.site.id, Purpose::Password);
    std::shared_ptr<FakeGate> gate;
    // The callback runs when the factory makes the session, which is some time after the click,
    // because the stored secret is looked up first. So the gate is waited for before it is used.
    pane.factory.configureNext([&gate](FakeTransferSession &session) { gate = session.holdNext(Op::Connect); });
    click(pane.view.get(), "connectButton");
    QTRY_VERIFY(gate);
    // Once the connect call has reached the gate it stays there, and the connecting page can be
    // checked without racing the end of the connection.
    QVERIFY(gate->waitUntilReached());
    QCOMPARE(pane.page()->objectName(), QStringLiteral("connectingPage"));
    QCOMPARE(pane.view->findChild<QLabel *>("connectingLabel")->text(),
             QStringLiteral("Connecting to files.example.net\u2026"));
    QVERIFY(!pane.toolbar()->isVisible());
    gate->open();
    QTRY_VERIFY(pane.view->browser()->isConnected());
    QCOMPARE(pane.page()->objectName(), QStringLiteral("listingDropArea"));
    QVERIFY(pane.toolbar()->isVisible());
    // The stored password reached the browser's session.
    QCOMPARE(fake(pane.view->browser()->session())->calls(Op::Connect).at(0).secret, std::optional<QString>("pw"));
}

void TestSitePane::connectWaitIsLeftByKeyboard_data()
{
    QTest::addColumn<int>("key");
    QTest::newRow("Escape") << int(Qt::Key_Escape);
    QTest::newRow("Space on Cancel") << int(Qt::Key_Space);
}

// A server that never answers: the wait has a Cancel that takes the keyboard focus, and Escape
// does the same. The attempt stops and the panel is back, with nothing reported as failed.
void TestSitePane::connectWaitIsLeftByKeyboard()
{
    QFETCH(int, key);
    Pane pane;
    pane.view->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(pane.view.get()));
    CredentialStore::setSecret(QStringLiteral("pw"), pane.site.id, Purpose::Password);
    std::shared_ptr<FakeGate> gate;
    pane.factory.configureNext([&gate](FakeTransferSession &session) { gate = session.holdNext(Op::Connect); });
    auto *connectButton = pane.view->findChild<QPushButton *>("connectButton");
    // Started from the keyboard on purpose: the end of the test checks that the focus comes back
    // to this button.
    connectButton->setFocus(Qt::TabFocusReason);
    QTest::keyClick(connectButton, Qt::Key_Space);
    QTRY_VERIFY(gate);
    QVERIFY(gate->waitUntilReached());
    QCOMPARE(pane.page()->objectName(), QStringLiteral("connectingPage"));
    auto *cancel = pane.view->findChild<QPushButton *>("cancelConnectButton");
    QVERIFY(cancel);
    QVERIFY(cancel->isVisible() && cancel->isEnabled());
    QCOMPARE(cancel->accessibleName(), QStringLiteral("Cancel"));
    // Waited for, since the test needs the focus on Cancel before it sends the key; otherwise
    // Space would go to another widget.
    QTRY_VERIFY(cancel->hasFocus());

    // The key goes to whatever has the focus, as a real key press would. Space presses the focused
    // button, and Escape has to work from there as well.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key(key));
    QTRY_COMPARE(pane.page()->objectName(), QStringLiteral("connectionPanel"));
    // The connect that was held is let go by the cancelling, although the test never opens the
    // gate. No attempt stays behind waiting for the server.
    QVERIFY(gate->isReleased());
    QCOMPARE(pane.view->browser()->state(), BrowserState::disconnected());
    QVERIFY(!pane.view->browser()->session());
    QVERIFY(!pane.view->findChild<FailureBanner *>()->isVisible());
    // The panel's Connect has the keyboard again, and connects.
    QTRY_VERIFY(connectButton->hasFocus());
    // The gate belonged to the first session alone. The session made now isn't held, and the
    // password is still stored, so this press connects without a prompt.
    QTest::keyClick(connectButton, Qt::Key_Space);
    QTRY_VERIFY(pane.view->browser()->isConnected());
}

void TestSitePane::failureShowsBannerHintAndEnterPassword()
{
    Pane pane;
    // Secrets are stored for both purposes, although a password site uses just one, so that the
    // test can see both being removed.
    CredentialStore::setSecret(QStringLiteral("old"), pane.site.id, Purpose::Password);
    CredentialStore::setSecret(QStringLiteral("phrase"), pane.site.id, Purpose::KeyPassphrase);
    pane.factory.configureNext([](FakeTransferSession &session) {
        session.failNext(Op::Connect, TransferError::authenticationFailed(QStringLiteral("ada")));
    });
    click(pane.view.get(), "connectButton");
    QTRY_COMPARE(pane.view->browser()->state().kind(), BrowserState::Kind::Failed);
    const QString message = pane.view->browser()->state().message();
    QVERIFY2(message.contains("authentication", Qt::CaseInsensitive), qPrintable(message));
    auto *banner = pane.view->findChild<FailureBanner *>();
    QVERIFY(banner->isVisible());
    QCOMPARE(banner->message(), message);
    // The hint on the banner has to be the one that the rule gives for the same message. Were
    // there none, reading the optional would be invalid, so the check of the word authentication
    // comes first.
    QCOMPARE(banner->hint(), *Controller::errorHint(message));
    QCOMPARE(pane.page()->objectName(), QStringLiteral("connectionPanel"));

    // "Enter Password…" forgets both secrets first, then asks with an empty field.
    pane.state().setTypedSecret(QStringLiteral("leftover"));
    click(pane.view.get(), "enterPasswordButton");
    QVERIFY(!CredentialStore::secret(pane.site.id, Purpose::Password));
    QVERIFY(!CredentialStore::secret(pane.site.id, Purpose::KeyPassphrase));
    auto *prompt = openDialog<PasswordPromptDialog>(pane.view.get(), "passwordPrompt");
    QVERIFY(prompt);
    QCOMPARE(prompt->field()->text(), QString());

    // A failure without the word has no button and no hint.
    prompt->reject();
    // Prepared before the next Connect: this attempt fails for another reason, so the banner stays
    // while the hint and the button have to go.
    pane.factory.configureNext([](FakeTransferSession &session) {
        session.failNext(Op::Connect, TransferError::sessionFailed(QStringLiteral("Connection refused")));
    });
    // After a refused password, Connect asks for one again.
    click(pane.view.get(), "connectButton");
    QTRY_VERIFY(openDialog<PasswordPromptDialog>(pane.view.get(), "passwordPrompt"));
    // Looked up again, because the prompt that was rejected above need not be the dialog that is
    // showing now.
    prompt = openDialog<PasswordPromptDialog>(pane.view.get(), "passwordPrompt");
    QTest::keyClicks(prompt->field(), "pw");
    QTest::keyClick(prompt->field(), Qt::Key_Return);
    QTRY_VERIFY(!pane.view->findChild<QPushButton *>("enterPasswordButton")->isVisible());
    // The first letter is left out so that the check covers Authentication and authentication
    // alike.
    QTRY_VERIFY(!pane.view->browser()->state().message().contains("uthentication"));
    QVERIFY(banner->isVisible());
    QCOMPARE(banner->hint(), QString());
}

void TestSitePane::failureMessageReadsOnItsBanner_data()
{
    QTest::addColumn<QPalette>("palette");
    // The light palette is taken from the Fusion style and not from the running desktop, so its
    // colours don't change with the user's theme. QStyleFactory hands over ownership, hence the
    // unique_ptr.
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    QTest::newRow("light") << fusion->standardPalette();
    QTest::newRow("dark") << TestSupport::darkPalette();
}

// The message of a failed connection in the colour the banner really draws, on the banner's
// tint as drawn over the pane.
void TestSitePane::identityRefusalOffersTrustOnlyForAKeyThatMayBeTrusted_data()
{
    // The kind travels through the table as an int and is turned back into the enum in the test.
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("offersTrust");
    QTest::newRow("changed") << int(TransferError::Kind::HostKeyChanged) << true;
    QTest::newRow("can't be checked") << int(TransferError::Kind::HostKeyUnverifiable) << true;
    // Trusting a revoked key would be wrong: the way out is the server's administrator.
    QTest::newRow("revoked") << int(TransferError::Kind::HostKeyRevoked) << false;
}

void TestSitePane::identityRefusalOffersTrustOnlyForAKeyThatMayBeTrusted()
{
    QFETCH(int, kind);
    QFETCH(bool, offersTrust);
    const TransferError refusal = identityRefusal(TransferError::Kind(kind));
    Pane pane;
    CredentialStore::setSecret(QStringLiteral("pw"), pane.site.id, Purpose::Password);
    pane.factory.configureNext([refusal](FakeTransferSession &session) { session.failNext(Op::Connect, refusal); });
    click(pane.view.get(), "connectButton");
    QTRY_COMPARE(pane.view->browser()->state().kind(), BrowserState::Kind::Failed);
    auto *banner = pane.view->findChild<FailureBanner *>();
    QVERIFY(banner->isVisible());
    QCOMPARE(banner->message(), refusal.description());
    // For a refused host key the hint is the error's own suggestion, and not one looked up by
    // words in the message.
    QCOMPARE(banner->hint(), *refusal.recoverySuggestion());
    QCOMPARE(pane.view->findChild<QPushButton *>("trustNewKeyButton")->isVisible(), offersTrust);
    // A new password can't settle a doubt about the server's identity, so it isn't offered;
    // Connect stays available in all three cases.
    QVERIFY(!pane.view->findChild<QPushButton *>("enterPasswordButton")->isVisible());
    QVERIFY(pane.view->findChild<QPushButton *>("connectButton")->isVisible());
}

void TestSitePane::failureMessageReadsOnItsBanner()
{
    QFETCH(QPalette, palette);
    const QFont appFont = QApplication::font();
    QFont plain = appFont;
    // Smoothed letters have edge pixels mixed from ink and background. Without smoothing, the
    // colour read from the image is the one the text is drawn in.
    plain.setStyleStrategy(QFont::NoAntialias);
    QApplication::setFont(plain);
    // Puts the application's font back even when a check fails and returns early, so that later
    // tests aren't drawn in this one.
    const auto restore = qScopeGuard([appFont] { QApplication::setFont(appFont); });
    Pane pane;
    // Set before the failure, so that the banner appears with the palette under test already in
    // place.
    pane.view->setPalette(palette);
    CredentialStore::setSecret(QStringLiteral("pw"), pane.site.id, Purpose::Password);
    pane.factory.configureNext([](FakeTransferSession &session) {
        session.failNext(Op::Connect, TransferError::sessionFailed(QStringLiteral("Connection refused")));
    });
    click(pane.view.get(), "connectButton");
    QTRY_COMPARE(pane.view->browser()->state().kind(), BrowserState::Kind::Failed);
    auto *banner = pane.view->findChild<FailureBanner *>();
    QTRY_VERIFY(banner->isVisible());
    // Handles what is still waiting to be laid out and painted before the picture is taken.
    QCoreApplication::processEvents();
    auto *message = banner->findChild<QLabel *>(QStringLiteral("failureMessage"));
    QVERIFY(message);
    // The whole pane is grabbed and not just the banner, because the background of the text is the
    // banner's tint together with what lies under it.
    const QImage image = pane.view->grab().toImage();
    const auto [background, ink] = TestSupport::backgroundAndInk(image, pane.view.get(), message);
    // The banner's tint, not the pane's own colour.
    QVERIFY(background != palette.color(QPalette::Window));
    // Measured between the two colours found in the picture, so a label that takes its colour from
    // somewhere else than the palette is judged by what it really shows.
    const double contrast = KitPalette::contrastRatio(ink, background);
    QVERIFY2(contrast >= KitPalette::minimumContrast,
             qPrintable(QStringLiteral("%1 on %2, %3:1").arg(ink.name(), background.name()).arg(contrast, 0, 'f', 2)));
}

// Connected from the keyboard, the focus lands on the files, ready for the arrow keys; not on a
// crumb or a column title.
void TestSitePane::connectLeavesTheFocusOnTheFiles()
{
    Pane pane;
    pane.factory.tree()->addFile("/a.txt", "a");
    pane.factory.tree()->addFile("/docs/c.txt", "c");
    // Without an active window no widget has the keyboard focus, and the checks of focusWidget()
    // would fail for that reason alone.
    QVERIFY(QTest::qWaitForWindowActive(pane.view.get()));
    CredentialStore::setSecret(QStringLiteral("pw"), pane.site.id, Purpose::Password);
    auto *connect = pane.view->findChild<QPushButton *>("connectButton");
    connect->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(connect->hasFocus());
    QTest::keyClick(connect, Qt::Key_Space);
    QTRY_VERIFY(pane.view->browser()->isConnected() && !pane.view->browser()->isLoading());
    auto *files = pane.view->findChild<QAbstractItemView *>("remoteFileList");
    QVERIFY(files);
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget *>(files));
    // The list needs a current row as well as the focus. Down then moves from row 0 to row 1; the
    // root holds docs and a.txt, so there is a second row.
    QVERIFY(files->currentIndex().isValid());
    QTest::keyClick(files, Qt::Key_Down);
    QCOMPARE(files->currentIndex().row(), 1);

    // Alt+Up goes up from anywhere in the pane, as the Up button does.
    TestTasks::wait(pane.view->browser()->navigate(QStringLiteral("/docs"), true));
    QCOMPARE(pane.view->browser()->currentPath(), QStringLiteral("/docs"));
    auto *title = pane.view->findChild<QAbstractButton *>("sortByname");
    QVERIFY(title);
    // Moves the focus away from the list to a column title, so the shortcut is tried where the
    // list itself wouldn't receive the key.
    title->setFocus(Qt::TabFocusReason);
    QTest::keyClick(title, Qt::Key_Up, Qt::AltModifier);
    QTRY_COMPARE(pane.view->browser()->currentPath(), QStringLiteral("/"));
}

void TestSitePane::ftpSiteCannotConnect()
{
    Pane pane(makeSite(TransferSite::AuthMethod::Password, TransferProtocolKind::Ftp));
    auto *connect = pane.view->findChild<QPushButton *>("connectButton");
    QVERIFY(!connect->isEnabled());
    auto *note = pane.view->findChild<QLabel *>("unsupportedNote");
    QVERIFY(note->isVisible());
    QCOMPARE(note->text(), QStringLiteral("FTP support isn't built yet."));
    // Calls the controller directly, past the disabled button: the refusal holds for other ways of
    // starting a connection too, and neither a prompt nor a session comes of it.
    pane.controller().connectSite();
    QVERIFY(!pane.state().promptingForSecret());
    QCOMPARE(pane.factory.makeCount(), 0);
}

void TestSitePane::passwordPromptFlow()
{
    Pane pane;
    click(pane.view.get(), "connectButton");
    // The stored secret is looked for off the main thread: the prompt comes once it is known.
    QTRY_VERIFY(openDialog<PasswordPromptDialog>(pane.view.get(), "passwordPrompt"));
    auto *prompt = openDialog<PasswordPromptDialog>(pane.view.get(), "passwordPrompt");
    QVERIFY(prompt);
    QCOMPARE(prompt->findChild<QWidget *>("passwordHeading")->property("title").toString(),
             QStringLiteral("ada@files.example.net"));
    // Connect needs some text, and the field is still empty.
    QVERIFY(!prompt->connectButton()->isEnabled());
    QVERIFY(prompt->saveToggle()->isChecked());
    QCOMPARE(prompt->saveToggle()->text(), QStringLiteral("Save in Keyring"));
    // No session is made while the prompt waits for an answer.
    QCOMPARE(pane.factory.makeCount(), 0);

    // Spaces count as text; Cancel clears it and keeps the toggle as left.
    QTest::keyClicks(prompt->field(), "  ");
    QVERIFY(prompt->connectButton()->isEnabled());
    // Changed from its default of on, so that the next opening shows whether the choice was kept.
    prompt->saveToggle()->setChecked(false);
    QTest::mouseClick(prompt->cancelButton(), Qt::LeftButton);
    QVERIFY(!pane.state().promptingForSecret());
    QCOMPARE(pane.state().typedSecret(), QString());
    QVERIFY(!pane.state().savePrompted());
    QCOMPARE(pane.factory.makeCount(), 0);

    click(pane.view.get(), "connectButton");
    QTRY_VERIFY(openDialog<PasswordPromptDialog>(pane.view.get(), "passwordPrompt"));
    prompt = openDialog<PasswordPromptDialog>(pane.view.get(), "passwordPrompt");
    // The text was dropped by Cancel and the choice of the toggle was not: the prompt comes back
    // empty but with saving still off.
    QCOMPARE(prompt->field()->text(), QString());
    QVERIFY(!prompt->saveToggle()->isChecked());
    QTest::keyClicks(prompt->field(), "typed secret");
    QTest::mouseClick(prompt->connectButton(), Qt::LeftButton);
    QTRY_VERIFY(pane.view->browser()->isConnected());
    // The typed text reached the browser only; with the toggle off nothing was stored.
    QCOMPARE(fake(pane.view->browser()->session())->calls(Op::Connect).at(0).secret,
             std::optional<QString>("typed secret"));
    QVERIFY(!CredentialStore::secret(pane.site.id, Purpose::Password));
    // The secret leaves the state once it has been handed over, so the next prompt can't show it.
    QCOMPARE(pane.state().typedSecret(), QString());
    QVERIFY(!pane.state().promptingForSecret());
}

void TestSitePane::promptStoresUnderTheSitesPurpose_data()
{
    QTest::addColumn<bool>("key");
    QTest::newRow("password site") << false;
    QTest::newRow("key site") << true;
}

void TestSitePane::promptStoresUnderTheSitesPurpose()
{
    QFETCH(bool, key);
    Pane pane(makeSite(key ? TransferSite::AuthMethod::PrivateKey : TransferSite::AuthMethod::Password));
    const Purpose purpose = key ? Purpose::KeyPassphrase : Purpose::Password;
    const Purpose other = key ? Purpose::Password : Purpose::KeyPassphrase;
    // A stored secret the server refuses.
    CredentialStore::setSecret(QStringLiteral("wrong"), pane.site.id, Purpose::Password);
    // Both entries are filled, so the end of the test can tell a purpose that was cleared and
    // stored again from one that was only cleared.
    CredentialStore::setSecret(QStringLiteral("wrong"), pane.site.id, Purpose::KeyPassphrase);
    pane.factory.configureNext([](FakeTransferSession &session) {
        session.failNext(Op::Connect, TransferError::authenticationFailed(QStringLiteral("ada")));
    });
    // Started through the controller, since what matters here is where the secret ends up and not
    // how the connection is begun.
    pane.controller().connectSite();
    QTRY_VERIFY(pane.controller().offersEnterPassword());
    click(pane.view.get(), "enterPasswordButton");
    auto *prompt = openDialog<PasswordPromptDialog>(pane.view.get(), "passwordPrompt");
    QVERIFY(prompt);
    QTest::keyClicks(prompt->field(), "s3cret");
    QTest::mouseClick(prompt->connectButton(), Qt::LeftButton);
    QTRY_VERIFY(pane.view->browser()->isConnected());
    // Stored once signed in.
    QTRY_COMPARE(CredentialStore::secret(pane.site.id, purpose), std::optional<QString>("s3cret"));
    // The button removed both secrets and the prompt stored just one of them. The entry for the
    // other purpose has to stay empty, or a later change of method would find a wrong secret.
    QVERIFY(!CredentialStore::secret(pane.site.id, other));

    // The queue reads the same secret for its own connection.
    pane.factory.tree()->addFile("/f.txt", "12345");
    // The queue doesn't share the browser's session. The first transfer makes it open one of its
    // own, for which it has to find the secret by itself.
    pane.view->queue()->enqueueDownload(pane.factory.tree()->entry("/f.txt"),
                                        QUrl::fromLocalFile(m_local->filePath("f.txt")));
    // The transfer is over by then, so the queue has a session with a recorded connect to look at.
    QTRY_VERIFY(!pane.view->queue()->isPumping());
    QCOMPARE(fake(pane.view->queue()->session())->calls(Op::Connect).at(0).secret, std::optional<QString>("s3cret"));
}

void TestSitePane::aRefusedPasswordIsAskedForAgainAndNeverSaved_data()
{
    QTest::addColumn<QString>("stored"); // what the keyring holds before the first Connect
    QTest::newRow("typed at the prompt") << QString();
    QTest::newRow("stored before") << QStringLiteral("stale");
}

// The server refuses the password: the keyring is not given the refused text, and the next
// Connect asks again instead of failing the same way; the password that signs in is saved.
void TestSitePane::aRefusedPasswordIsAskedForAgainAndNeverSaved()
{
    QFETCH(QString, stored);
    Pane pane;
    // With an empty row nothing is stored and the first Connect has to ask; with a stored one it
    // is tried at once, and the branch below is skipped.
    if (!stored.isEmpty())
        CredentialStore::setSecret(stored, pane.site.id, Purpose::Password);
    pane.factory.configureNext([](FakeTransferSession &session) {
        session.failNext(Op::Connect, TransferError::authenticationFailed(QStringLiteral("the server refused it")));
    });
    click(pane.view.get(), "connectButton");
    if (stored.isEmpty()) {
        QTRY_VERIFY(openDialog<PasswordPromptDialog>(pane.view.get(), "passwordPrompt"));
        auto *prompt = openDialog<PasswordPromptDialog>(pane.view.get(), "passwordPrompt");
        QVERIFY(prompt->saveToggle()->isChecked());
        QTest::keyClicks(prompt->field(), "wrong");
        QTest::keyClick(prompt->field(), Qt::Key_Return);
    }
    QTRY_VERIFY(pane.controller().offersEnterPassword());
    // Taken from the factory's last session, to make sure that the expected text really was sent
    // before looking at what was kept of it.
    QCOMPARE(fake(pane.factory.lastSession())->calls(Op::Connect).at(0).secret,
             std::optional<QString>(stored.isEmpty() ? QStringLiteral("wrong") : stored));
    // A typed password that was refused isn't stored at all. One that was in the keyring before
    // stays there for now, until the one that signs in replaces it.
    QCOMPARE(CredentialStore::secret(pane.site.id, Purpose::Password),
             stored.isEmpty() ? std::nullopt : std::optional<QString>(stored));

    // Counted before the click, to show that the second Connect asks first and doesn't try the
    // refused password again in a new session.
    const int makes = pane.factory.makeCount();
    click(pane.view.get(), "connectButton");
    QTRY_VERIFY(openDialog<PasswordPromptDialog>(pane.view.get(), "passwordPrompt"));
    QCOMPARE(pane.factory.makeCount(), makes);
    auto *prompt = openDialog<PasswordPromptDialog>(pane.view.get(), "passwordPrompt");
    QCOMPARE(prompt->field()->text(), QString());
    QTest::keyClicks(prompt->field(), "right");
    QTest::keyClick(prompt->field(), Qt::Key_Return);
    QTRY_VERIFY(pane.view->browser()->isConnected());
    // Waited for, since saving follows the successful login and may come a little later than the
    // connected state.
    QTRY_COMPARE(CredentialStore::secret(pane.site.id, Purpose::Password), std::optional<QString>("right"));
}

void TestSitePane::keySiteWithoutPassphraseConnectsAtOnce()
{
    Pane pane(makeSite(TransferSite::AuthMethod::PrivateKey));
    click(pane.view.get(), "connectButton");
    // Checked straight after the click and again in effect by the next line: nobody answers a
    // prompt here, so the connection could not come about if one were opened.
    QVERIFY(!pane.state().promptingForSecret());
    QTRY_VERIFY(pane.view->browser()->isConnected());
    // No passphrase is sent as no value, which is different from an empty string.
    QCOMPARE(fake(pane.view->browser()->session())->calls(Op::Connect).at(0).secret, std::nullopt);
}

void TestSitePane::disconnectThenConnectTakesAFreshPair()
{
    Pane pane;
    pane.factory.tree()->addFile("/data.bin", QByteArray(70000, 'd'));
    QVERIFY(pane.connect());
    // These shared pointers keep the old pair alive after the pane has moved on, so that its final
    // state can be read and compared with the new pair.
    const auto oldBrowser = pane.view->browser();
    const auto oldQueue = pane.view->queue();
    const auto oldBrowserSession = fake(oldBrowser->session());
    // Makes the queue open its own connection. Without it there would be just the browser's
    // session to close, and half of what is checked below would be missing.
    oldQueue->enqueueDownload(pane.factory.tree()->entry("/data.bin"), QUrl::fromLocalFile(m_local->filePath("one.bin")));
    QTRY_VERIFY(!oldQueue->isPumping());
    const auto oldQueueSession = fake(oldQueue->session());
    QVERIFY(oldQueueSession && oldQueueSession->connected());

    pane.action("disconnectAction")->trigger();
    auto *box = openDialog<QMessageBox>(pane.view.get(), "disconnectConfirmation");
    QVERIFY(box);
    QCOMPARE(box->accessibleName(), QStringLiteral("Disconnect from Studio?"));
    // The action only asks; the connection is closed after this answer.
    click(box, "destructiveButton");
    QVERIFY(!pane.state().confirmingDisconnect());
    QTRY_COMPARE(pane.page()->objectName(), QStringLiteral("connectionPanel"));
    // The pane goes back to the panel without waiting for the closing, so the registry is asked
    // when the last shutdown is through before the sessions are inspected.
    QTRY_COMPARE(pane.registry.pendingShutdowns(), 0);
    // Both old connections are closed.
    QVERIFY(!oldBrowserSession->connected());
    QVERIFY(!oldQueueSession->connected());
    QVERIFY(oldQueue->isShutDown());

    click(pane.view.get(), "connectButton");
    QTRY_VERIFY(pane.view->browser()->isConnected());
    QVERIFY(pane.view->browser() != oldBrowser);
    // The old queue has been shut down for good, so taking it again would end new downloads at
    // once. Connect therefore needs a new browser and a new queue together.
    QVERIFY(pane.view->queue() != oldQueue);
    QVERIFY(!oldBrowser->isConnected());
    QVERIFY(pane.registry.isCurrent(pane.site.id, {pane.view->browser(), pane.view->queue(), {}}));

    // A download after reconnecting runs to its end instead of being cancelled on the spot.
    pane.view->queue()->enqueueDownload(pane.factory.tree()->entry("/data.bin"),
                                        QUrl::fromLocalFile(m_local->filePath("two.bin")));
    QTRY_VERIFY(!pane.view->queue()->isPumping());
    QCOMPARE(pane.view->queue()->items().at(0).state.kind(), Kind::Finished);
    // The full 70000 bytes arrived, so the transfer wasn't just marked as finished.
    QCOMPARE(QFileInfo(m_local->filePath("two.bin")).size(), 70000);
}

void TestSitePane::disconnectConfirmationCountsLive()
{
    Pane pane;
    pane.factory.tree()->addFile("/a.bin", "a");
    QVERIFY(pane.connect());
    // The browser is connected already, so the next session to be made is the queue's. The gate
    // isn't kept, because the test never opens it: the download can end by being cancelled only.
    pane.factory.configureNext([](FakeTransferSession &session) { session.holdNext(Op::Download); });
    auto queue = pane.view->queue();
    queue->enqueueDownload(pane.factory.tree()->entry("/a.bin"), QUrl::fromLocalFile(m_local->filePath("a1")));
    queue->enqueueDownload(pane.factory.tree()->entry("/a.bin"), QUrl::fromLocalFile(m_local->filePath("a2")));
    QTRY_VERIFY(queue->hasCurrentTransfer());
    // The prompts follow the state: setting the flag opens the dialog, just as the toolbar action
    // does.
    pane.state().setConfirmingDisconnect(true);
    auto *box = openDialog<QMessageBox>(pane.view.get(), "disconnectConfirmation");
    QVERIFY(box);
    // Both items count, the one that is held in its download and the one still waiting behind it.
    QCOMPARE(box->informativeText(), QStringLiteral("2 transfers still running will be cancelled."));
    QCOMPARE(box->findChild<QPushButton *>("destructiveButton")->text(), QStringLiteral("Disconnect and Cancel Transfers"));
    // Takes away the waiting item while the box is open, and the text has to change in place from
    // 2 transfers to 1 transfer.
    queue->cancel(queue->items().at(1));
    QCOMPARE(box->informativeText(), QStringLiteral("1 transfer still running will be cancelled."));

    // Cancel leaves everything running.
    click(box, "cancelButton");
    QVERIFY(!pane.state().confirmingDisconnect());
    // The answer Cancel leaves the pair in the registry and the held download in the queue, so the
    // second half can start from there.
    QVERIFY(pane.registry.contains(pane.site.id));
    QCOMPARE(queue->activeCount(), 1);

    // The destructive button cancels what still runs, through the registry.
    pane.state().setConfirmingDisconnect(true);
    click(openDialog<QMessageBox>(pane.view.get(), "disconnectConfirmation"), "destructiveButton");
    // Waited for, because a running transfer needs a moment to come to its end after being
    // cancelled.
    QTRY_VERIFY(!queue->isPumping());
    QCOMPARE(queue->activeCount(), 0);
    QCOMPARE(queue->items().at(0).state.kind(), Kind::Cancelled);
}

void TestSitePane::showSiteRetargetsButKeepsViewState()
{
    Pane pane;
    // Set to the value that isn't the default, so that state rebuilt by showSite() would be
    // noticed at the end.
    pane.state().setSavePrompted(false);
    const auto oldBrowser = pane.view->browser();
    TransferSite renamed = pane.site;
    // A new name doesn't change where the connection leads, so the browser has to be the same
    // object as before.
    renamed.name = QStringLiteral("Studio B");
    pane.view->showSite(renamed);
    QCOMPARE(pane.view->browser(), oldBrowser);
    QCOMPARE(pane.view->findChild<QLabel *>("panelName")->text(), QStringLiteral("Studio B"));

    TransferSite moved = renamed;
    // Another port is another endpoint. The old browser can't serve it, so the pane has to take a
    // new pair, and the registry has to know that pair as the current one.
    moved.port = 2222;
    pane.view->showSite(moved);
    QVERIFY(pane.view->browser() != oldBrowser);
    QVERIFY(pane.view->browser()->site() == moved);
    QVERIFY(pane.registry.isCurrent(moved.id, {pane.view->browser(), pane.view->queue(), {}}));
    QCOMPARE(pane.view->findChild<QLabel *>("panelSummary")->text(), QStringLiteral("ada@files.example.net:2222 \u00b7 SFTP"));
    QVERIFY(!pane.state().savePrompted());
}

// A changed record of the same account reaches all that reads the site: the browser's and the
// queue's next connects, and the row actions.
void TestSitePane::showSiteHandsTheRecordToEveryPart()
{
    Pane pane;
    QVERIFY(pane.connect());
    const auto browser = pane.view->browser();
    TransferSite changed = pane.site;
    // The host differs in its capitals only, which names the same server. Together with the new
    // method, key and path, this is a changed record of the same account, so the open connection
    // is kept.
    changed.host = QStringLiteral("Files.Example.net");
    changed.authMethod = TransferSite::AuthMethod::PrivateKey;
    changed.privateKeyPath = QStringLiteral("/keys/id_ed25519");
    changed.remotePath = QStringLiteral("/srv");
    pane.view->showSite(changed);
    QCOMPARE(pane.view->browser(), browser);
    QVERIFY(browser->isConnected());
    // The whole record is compared, to catch a part that takes over some fields and keeps old
    // values in others.
    QVERIFY(browser->site() == changed);
    QVERIFY(pane.view->queue()->site() == changed);
    auto *listing = pane.view->findChild<RemoteListingView *>();
    QVERIFY(listing);
    QCOMPARE(listing->actions().site().host, changed.host);
}

void TestSitePane::newFolderPrompt()
{
    Pane pane;
    QVERIFY(pane.connect());
    auto session = fake(pane.view->browser()->session());
    pane.action("newFolderAction")->trigger();
    auto *prompt = openDialog<NamePromptDialog>(pane.view.get(), "newFolderPrompt");
    QVERIFY(prompt);
    QCOMPARE(prompt->windowTitle(), QStringLiteral("New Folder"));
    QCOMPARE(prompt->actionButton()->text(), QStringLiteral("Create"));
    // No folder without a name: Create is off, and Return does nothing, while the field is empty.
    QVERIFY(!prompt->actionButton()->isEnabled());
    QTest::keyClick(prompt->field(), Qt::Key_Return);
    QVERIFY(prompt->isVisible());
    // One blank is enough to enable the button, because the text isn't trimmed.
    QTest::keyClicks(prompt->field(), " ");
    QVERIFY(prompt->actionButton()->isEnabled());
    QTest::keyClick(prompt->field(), Qt::Key_Backspace);
    QVERIFY(!prompt->actionButton()->isEnabled());

    // The text goes out untrimmed, and the field is empty next time.
    QTest::keyClicks(prompt->field(), " Drafts ");
    QTest::mouseClick(prompt->actionButton(), Qt::LeftButton);
    QTRY_COMPARE(session->count(Op::MakeDirectory), 1);
    // The path is the current folder / followed by the name exactly as typed, including the blank
    // at each end.
    QCOMPARE(session->calls(Op::MakeDirectory).at(0).path, QStringLiteral("/ Drafts "));
    QCOMPARE(pane.state().newFolderName(), QString());
    QVERIFY(!pane.state().promptingForFolder());

    pane.action("newFolderAction")->trigger();
    prompt = openDialog<NamePromptDialog>(pane.view.get(), "newFolderPrompt");
    QVERIFY(prompt);
    // Accepting cleared the text, so the prompt opens empty and not with the name of the folder
    // made before.
    QCOMPARE(prompt->text(), QString());
    QTest::keyClicks(prompt->field(), "gone");
    QTest::mouseClick(prompt->cancelButton(), Qt::LeftButton);
    QCOMPARE(pane.state().newFolderName(), QString());
    // Still the one request from before: the cancelled name didn't reach the server.
    QCOMPARE(session->count(Op::MakeDirectory), 1);
}

void TestSitePane::renamePrompt()
{
    Pane pane;
    pane.factory.tree()->addFile("/notes.txt", "n");
    QVERIFY(pane.connect());
    auto session = fake(pane.view->browser()->session());
    const RemoteFile entry = pane.factory.tree()->entry("/notes.txt");
    // As the menus do: text first, then the entry.
    pane.state().setRenameText(entry.name);
    pane.state().setRenaming(entry);
    auto *prompt = openDialog<NamePromptDialog>(pane.view.get(), "renamePrompt");
    QVERIFY(prompt);
    QCOMPARE(prompt->text(), QStringLiteral("notes.txt"));
    prompt->field()->clear();
    QTest::keyClicks(prompt->field(), "notes-old.txt");
    QTest::mouseClick(prompt->actionButton(), Qt::LeftButton);
    QTRY_COMPARE(session->count(Op::Rename), 1);
    // The typed name is joined to the folder that the file is in, here the root.
    QCOMPARE(session->calls(Op::Rename).at(0).destination, QStringLiteral("/notes-old.txt"));
    QVERIFY(!pane.state().renaming());
    // Rename keeps its text.
    QCOMPARE(pane.state().renameText(), QStringLiteral("notes-old.txt"));

    pane.state().setRenaming(entry);
    prompt = openDialog<NamePromptDialog>(pane.view.get(), "renamePrompt");
    prompt->field()->clear();
    QTest::keyClicks(prompt->field(), "notes-2.txt ");
    QTest::mouseClick(prompt->cancelButton(), Qt::LeftButton);
    QVERIFY(!pane.state().renaming());
    // The count from the first rename is unchanged, so Cancel has sent nothing.
    QCOMPARE(session->count(Op::Rename), 1);
}

// Assistive technology sets a field's text without typing it (AT-SPI's editable text): the
// prompts take that text as they take typed text, and their buttons answer the press action.
void TestSitePane::promptsTakeTextFromAssistiveTechnology()
{
    // Replaces the whole text, from position 0 to the character count, through the accessibility
    // interface. No key event is involved, so a prompt that listened to typing alone would keep
    // its button disabled and send nothing.
    const auto setText = [](QLineEdit *field, const QString &text) {
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(field);
        QVERIFY(accessible && accessible->editableTextInterface() && accessible->textInterface());
        accessible->editableTextInterface()->replaceText(0, accessible->textInterface()->characterCount(), text);
    };
    // Requires the button to be enabled first, because pressing a disabled one has no effect and
    // the test would then fail at a later and less telling place.
    const auto press = [](QAbstractButton *button) {
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(button);
        QVERIFY(accessible && accessible->actionInterface());
        QVERIFY(button->isEnabled());
        accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    };

    Pane pane;
    pane.factory.tree()->addFile("/notes.txt", "n");
    click(pane.view.get(), "connectButton");
    QTRY_VERIFY(openDialog<PasswordPromptDialog>(pane.view.get(), "passwordPrompt"));
    auto *password = openDialog<PasswordPromptDialog>(pane.view.get(), "passwordPrompt");
    QVERIFY(password);
    setText(password->field(), QStringLiteral("pw"));
    QVERIFY(password->connectButton()->isEnabled());
    press(password->connectButton());
    QTRY_VERIFY(pane.view->browser()->isConnected() && !pane.view->browser()->isLoading());
    auto session = fake(pane.view->browser()->session());
    // The text set from outside is what reached the server, so the prompt's state followed the
    // field and not just the button.
    QCOMPARE(session->calls(Op::Connect).at(0).secret, std::optional<QString>("pw"));

    pane.action("newFolderAction")->trigger();
    auto *folder = openDialog<NamePromptDialog>(pane.view.get(), "newFolderPrompt");
    QVERIFY(folder);
    setText(folder->field(), QStringLiteral("made"));
    press(folder->actionButton());
    QTRY_COMPARE(session->count(Op::MakeDirectory), 1);
    QCOMPARE(session->calls(Op::MakeDirectory).at(0).path, QStringLiteral("/made"));

    const RemoteFile entry = pane.factory.tree()->entry("/notes.txt");
    // Goes the way of the menus: perform() fills in the text and names the entry, which opens the
    // prompt.
    FileActions(pane.state()).perform(FileActions::Action::Rename, entry);
    auto *rename = openDialog<NamePromptDialog>(pane.view.get(), "renamePrompt");
    QVERIFY(rename);
    setText(rename->field(), QStringLiteral("renamed.txt"));
    press(rename->actionButton());
    QTRY_COMPARE(session->count(Op::Rename), 1);
    QCOMPARE(session->calls(Op::Rename).at(0).destination, QStringLiteral("/renamed.txt"));
}

// The prompt shows the readable form of a name. A name left as it was, whether confirmed as
// shown or typed again, asks nothing of the server (which refuses to rename a file onto itself)
// and shows nothing; a changed name is sent as typed.
void TestSitePane::renameSendsOnlyAChangedName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("typed");       // nothing: confirmed as shown
    QTest::addColumn<QString>("destination"); // nothing: no request
    // The lone surrogate carries a byte that is no valid UTF-8, 0xDC00 + 0xE9. In Latin-1 that
    // byte is the letter é, so the readable form of this name is café.txt, which one of the rows
    // below types out.
    const QString latin1 = QStringLiteral("caf") + QChar(0xDCE9) + QStringLiteral(".txt");
    // A file name may contain a line break, but a field of one line can't show it as it is.
    // Confirming the form that is shown must not count as a change.
    const QString control = QStringLiteral("a\nb.txt");
    QTest::newRow("UTF-8 name as shown") << QStringLiteral("keep.txt") << QString() << QString();
    QTest::newRow("byte that is not UTF-8, as shown") << latin1 << QString() << QString();
    QTest::newRow("control character, as shown") << control << QString() << QString();
    QTest::newRow("typed again") << QStringLiteral("keep.txt") << QStringLiteral("keep.txt") << QString();
    // With the slash in front it is an absolute path, and it leads to the file itself, so there is
    // nothing to do.
    QTest::newRow("typed again from the root") << QStringLiteral("keep.txt") << QStringLiteral("/keep.txt") << QString();
    // Letter case and trailing blanks are real differences for the server, so these names have to
    // be sent.
    QTest::newRow("other case") << QStringLiteral("keep.txt") << QStringLiteral("Keep.txt") << QStringLiteral("/Keep.txt");
    QTest::newRow("trailing blank") << QStringLiteral("keep.txt") << QStringLiteral("keep.txt ")
                                    << QStringLiteral("/keep.txt ");
    // Its readable form typed out is the name as shown: still the server's Latin-1 byte.
    QTest::newRow("readable form typed again") << latin1 << QStringLiteral("caf\u00e9.txt") << QString();
    QTest::newRow("retyped") << latin1 << QStringLiteral("cafe.txt") << QStringLiteral("/cafe.txt");
}

void TestSitePane::renameSendsOnlyAChangedName()
{
    QFETCH(QString, name);
    QFETCH(QString, typed);
    QFETCH(QString, destination);
    Pane pane;
    pane.factory.tree()->addFile(QStringLiteral("/") + name, "n");
    QVERIFY(pane.connect());
    auto browser = pane.view->browser();
    auto session = fake(browser->session());
    // Created after the connection stands, so that it counts just the loading that the rename
    // itself would cause.
    QSignalSpy loading(browser.get(), &RemoteBrowser::isLoadingChanged);
    FileActions actions(pane.state());
    actions.perform(FileActions::Action::Rename, pane.factory.tree()->entry(QStringLiteral("/") + name));
    auto *prompt = openDialog<NamePromptDialog>(pane.view.get(), "renamePrompt");
    QVERIFY(prompt);
    if (!typed.isEmpty()) {
        // Typed as one key press, as an input method hands over a text that no key spells.
        prompt->field()->selectAll();
        // The event carries the whole text at once. The text of some rows can't be spelled by
        // single keys, such as the accented letter.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, typed);
        QApplication::sendEvent(prompt->field(), &press);
        // Makes sure that the text has arrived before it is confirmed, since a row that expects no
        // request would also pass if the typing had failed.
        QCOMPARE(pane.state().renameText(), typed);
    }
    QTest::mouseClick(prompt->actionButton(), Qt::LeftButton);
    QVERIFY(!pane.state().renaming());
    if (destination.isEmpty()) {
        // The browser's operations start at once: nothing was sent, nothing is shown.
        QCoreApplication::processEvents();
        QCOMPARE(session->count(Op::Rename), 0);
        // The loading state didn't change even for a moment, so the user sees no flicker for a
        // name left as it was.
        QCOMPARE(loading.count(), 0);
        QVERIFY(!browser->lastError());
        QVERIFY(pane.factory.tree()->exists(QStringLiteral("/") + name));
        return;
    }
    QTRY_COMPARE(session->count(Op::Rename), 1);
    // The source is the name as the server has it, including the byte that isn't UTF-8, and not
    // its readable form, which would name no file there.
    QCOMPARE(session->calls(Op::Rename).at(0).path, QStringLiteral("/") + name);
    QCOMPARE(session->calls(Op::Rename).at(0).destination, destination);
    QTRY_VERIFY(pane.factory.tree()->exists(destination));
}

void TestSitePane::deleteConfirmation()
{
    TransferSite site = makeSite();
    // The blank at the end of the host shows up before the full stop in the expected text.
    site.host = QStringLiteral("Files.example.net ");
    Pane pane(site);
    // Adding the inner file creates the folder /box too, which is the entry to be deleted.
    pane.factory.tree()->addFile("/box/inner.txt", "i");
    QVERIFY(pane.connect());
    auto session = fake(pane.view->browser()->session());
    pane.state().setPendingDelete(pane.factory.tree()->entry("/box"));
    auto *box = openDialog<QMessageBox>(pane.view.get(), "deleteConfirmation");
    QVERIFY(box);
    QCOMPARE(box->accessibleName(), QStringLiteral("Delete box?"));
    QCOMPARE(box->informativeText(), QStringLiteral("This permanently removes it from Files.example.net . It can't be undone."));
    click(box, "cancelButton");
    QVERIFY(!pane.state().pendingDelete());
    QCOMPARE(session->count(Op::Remove), 0);

    // The first answer cleared the pending entry, so it is set again to open a new box.
    pane.state().setPendingDelete(pane.factory.tree()->entry("/box"));
    click(openDialog<QMessageBox>(pane.view.get(), "deleteConfirmation"), "destructiveButton");
    QTRY_COMPARE(session->count(Op::Remove), 1);
    // The request has to say that the entry is a folder, because over SFTP a folder is removed by
    // another operation than a file.
    QVERIFY(session->calls(Op::Remove).at(0).isDirectory);
    QVERIFY(!pane.state().pendingDelete());
}

// Connected, but the starting folder could not be listed: no folder is shown, so Upload and
// New Folder have nowhere to act and wait; nothing asked of them reaches "/" meanwhile.
void TestSitePane::uploadAndNewFolderWaitForAListedFolder()
{
    TransferSite site = makeSite();
    site.remotePath = QStringLiteral("/missing");
    Pane pane(site);
    // Succeeds although the starting folder is missing: connect() asks for a connection and for
    // the end of loading, not for a listing.
    QVERIFY(pane.connect());
    const auto browser = pane.view->browser();
    QVERIFY(browser->lastError());
    // No listing time is what tells this state from a folder that was listed and is empty.
    QVERIFY(!browser->listedAt());
    QVERIFY(!pane.action("newFolderAction")->isEnabled());
    QVERIFY(!pane.action("uploadAction")->isEnabled());
    // Nothing to sort either: no column titles over the error.
    QVERIFY(!pane.view->findChild<QWidget *>("listingHeader")->isVisible());

    // Asked anyway (a drop, a prompt left open): nothing goes to the server.
    pane.view->receiveFiles({localFile(*m_local, "hello-upload.txt")});
    pane.view->uploadFiles({localFile(*m_local, "other-upload.txt")});
    pane.state().setPromptingForFolder(true);
    pane.state().setNewFolderName(QStringLiteral("made-before-listing"));
    pane.controller().createFolder();
    QVERIFY(pane.view->queue()->items().isEmpty());
    QVERIFY(!pane.state().showingTransfers());
    // Lets anything that was started by mistake come to its end before the calls are counted.
    QTRY_VERIFY(!browser->isLoading());
    QCOMPARE(fake(browser->session())->count(Op::MakeDirectory), 0);

    // Once a folder is listed (Refresh lists the root, where the browser stands), both act on it.
    pane.action("refreshAction")->trigger();
    QTRY_VERIFY(browser->listedAt());
    QVERIFY(pane.action("newFolderAction")->isEnabled());
    QVERIFY(pane.action("uploadAction")->isEnabled());
    QVERIFY(pane.view->findChild<QWidget *>("listingHeader")->isVisible());
    // The same call that did nothing before now goes through, so it was the missing listing that
    // held it back.
    pane.state().setNewFolderName(QStringLiteral("made-after-listing"));
    pane.controller().createFolder();
    QTRY_COMPARE(fake(browser->session())->count(Op::MakeDirectory), 1);
    QCOMPARE(fake(browser->session())->calls(Op::MakeDirectory).at(0).path, QStringLiteral("/made-after-listing"));
}

void TestSitePane::toolbarActions()
{
    Pane pane;
    pane.factory.tree()->addFile("/a/b/c.txt", "c");
    QVERIFY(pane.connect());
    auto browser = pane.view->browser();
    // The order is part of the check, and so is the number: a separator or an extra action would
    // add an entry to the names.
    const QStringList expected {"upAction", "refreshAction", "newFolderAction", "sortAction", "uploadAction",
                                "transfersAction", "disconnectAction"};
    QStringList names;
    for (QAction *action : pane.toolbar()->actions())
        names << action->objectName();
    QCOMPARE(names, expected);
    for (QAction *action : pane.toolbar()->actions()) {
        QWidget *button = pane.toolbar()->widgetForAction(action);
        // A tool button may show just a symbol, so its name has to be there for assistive
        // technology.
        QVERIFY2(button && !button->accessibleName().isEmpty(), qPrintable(action->objectName()));
    }

    // There is nothing above the root, so Up is off until a folder below it is shown.
    QVERIFY(!pane.action("upAction")->isEnabled());
    TestTasks::wait(browser->navigate("/a/b"));
    QVERIFY(pane.action("upAction")->isEnabled());
    pane.action("upAction")->trigger();
    QTRY_COMPARE(browser->currentPath(), QStringLiteral("/a"));

    // The badge follows the queue.
    pane.factory.configureNext([](FakeTransferSession &session) { session.holdNext(Op::Download); });
    auto queue = pane.view->queue();
    // The same remote file three times, each into a local file of its own, so all three count as
    // active.
    for (const char *name : {"1", "2", "3"})
        queue->enqueueDownload(pane.factory.tree()->entry("/a/b/c.txt"), QUrl::fromLocalFile(m_local->filePath(name)));
    QTRY_VERIFY(queue->hasCurrentTransfer());
    QAction *transfers = pane.action("transfersAction");
    QVERIFY(transfers->toolTip().startsWith("3"));
    pane.action("transfersAction")->trigger();
    QVERIFY(pane.state().showingTransfers());
    auto *sheet = openDialog<QDialog>(pane.view.get(), "transfersSheet");
    QVERIFY(sheet);
    // Closes the sheet through the dialog, and the flag in the state has to follow, or the action
    // couldn't open it again.
    sheet->reject();
    QVERIFY(!pane.state().showingTransfers());
    // Closing the sheet leaves the transfers alone.
    QCOMPARE(queue->activeCount(), 3);
    queue->cancelAll();
    // With nothing active the text is the plain one again; waited for, since the held download
    // takes a moment to end.
    QTRY_COMPARE(transfers->toolTip(), QStringLiteral("Transfers"));
}

void TestSitePane::toolbarByKeyboard_data()
{
    QTest::addColumn<QString>("button");
    QTest::newRow("Up") << QStringLiteral("upActionButton");
    QTest::newRow("Refresh") << QStringLiteral("refreshActionButton");
    QTest::newRow("New Folder") << QStringLiteral("newFolderActionButton");
    QTest::newRow("Sort") << QStringLiteral("sortButton");
    QTest::newRow("Upload") << QStringLiteral("uploadActionButton");
    QTest::newRow("Transfers") << QStringLiteral("transfersActionButton");
    QTest::newRow("Disconnect") << QStringLiteral("disconnectActionButton");
}

// Every command of the toolbar is a Tab stop and Space presses it; every stop of the pane says
// what it is.
void TestSitePane::toolbarByKeyboard()
{
    QFETCH(QString, button);
    Pane pane;
    // A picker that does nothing, so that Space on Upload sets its flag without opening a real
    // file dialog in the test.
    pane.view->setFilePicker([](QWidget *, std::function<void(QList<QUrl>)>) {});
    QApplication::setActiveWindow(pane.view.get());
    QVERIFY(QTest::qWaitForWindowActive(pane.view.get()));
    pane.factory.tree()->addFile("/docs/a.txt", "a");
    QVERIFY(pane.connect());
    // One level below the root, because Up is disabled at the root and would be no Tab stop there.
    TestTasks::wait(pane.view->browser()->navigate(QStringLiteral("/docs"), true));
    QCOMPARE(pane.view->browser()->currentPath(), QStringLiteral("/docs"));

    QWidget *target = pane.view->findChild<QWidget *>(button);
    QVERIFY(target);
    QWidget *files = pane.view->findChild<QWidget *>(QStringLiteral("remoteFileList"));
    // The stops are collected from the file list onwards, and each of them is checked for a name
    // in every row, not just the button of the row.
    const QList<QWidget *> stops = tabStops(files);
    QVERIFY2(stops.contains(target), qPrintable(button));
    for (QWidget *stop : stops) {
        QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(stop);
        QVERIFY2(accessible && !accessible->text(QAccessible::Name).isEmpty(), stop->metaObject()->className());
        // A scrolling area is a stop only when it is a list of its own.
        QVERIFY2(!qobject_cast<QAbstractScrollArea *>(stop) || qobject_cast<QAbstractItemView *>(stop),
                 qPrintable(stop->objectName()));
    }

    // The limit of 60 presses ends the loop when Tab never reaches the button; the comparison
    // after it then fails instead of the test running on without end.
    for (int i = 0; i < 60 && QApplication::focusWidget() != target; ++i)
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), target);
    auto session = fake(pane.view->browser()->session());
    // Counted before the key press, since connecting and navigating have listed already; Refresh
    // has to add exactly one.
    const int listings = session->count(Op::List);
    // Handled apart from the others because a tool button's menu keeps control until it is closed,
    // so a plain key press wouldn't come back. The return keeps Space from being sent a second
    // time.
    if (button == QLatin1String("sortButton")) {
        QVERIFY(menuOpens(pane.view->findChild<QMenu *>(QStringLiteral("sortMenu")),
                          [&] { QTest::keyClick(target, Qt::Key_Space); }));
        return;
    }
    QTest::keyClick(target, Qt::Key_Space);
    if (button == QLatin1String("upActionButton"))
        QTRY_COMPARE(pane.view->browser()->currentPath(), QStringLiteral("/"));
    else if (button == QLatin1String("refreshActionButton"))
        QTRY_COMPARE(session->count(Op::List), listings + 1);
    else if (button == QLatin1String("newFolderActionButton"))
        QVERIFY(pane.state().promptingForFolder());
    else if (button == QLatin1String("uploadActionButton"))
        QVERIFY(pane.state().showingImporter());
    else if (button == QLatin1String("transfersActionButton"))
        QVERIFY(pane.state().showingTransfers());
    else if (button == QLatin1String("disconnectActionButton"))
        QVERIFY(pane.state().confirmingDisconnect());
}

void TestSitePane::sortMenuByAccessibilityAction_data()
{
    // The two actions that assistive technology may use on a button with a menu; each of them has
    // to open it.
    QTest::addColumn<QString>("action");
    QTest::newRow("Press") << QAccessibleActionInterface::pressAction();
    QTest::newRow("ShowMenu") << QAccessibleActionInterface::showMenuAction();
}

void TestSitePane::sortMenuByAccessibilityAction()
{
    QFETCH(QString, action);
    Pane pane;
    QVERIFY(pane.connect());
    auto *sort = pane.view->findChild<QToolButton *>(QStringLiteral("sortButton"));
    auto *menu = pane.view->findChild<QMenu *>(QStringLiteral("sortMenu"));
    QVERIFY(sort && menu);
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(sort);
    QVERIFY(accessible && accessible->actionInterface());
    QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("Sort"));
    // The action has to be advertised as well as carried out, since a client picks from the names
    // it is given.
    QVERIFY(accessible->actionInterface()->actionNames().contains(action));
    QVERIFY(menuOpens(menu, [&] { accessible->actionInterface()->doAction(action); }));

    // Its toggle, chosen by its own action while the menu shows, flips the setting and closes
    // the menu as a click does.
    const bool before = pane.view->browser()->foldersFirst();
    bool closed = false;
    bool chosen = false;
    // Opening the menu by the action doesn't return until the menu is closed. The timer goes on
    // firing in that time, so the choice is made from inside it; the action below is therefore
    // called after the timer has started.
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, menu, [&] {
        // Waits until the menu shows, and acts once: later ticks must not flip the setting back.
        if (!menu->isVisible() || chosen)
            return;
        chosen = true;
        QAccessibleInterface *items = QAccessible::queryAccessibleInterface(menu);
        for (int i = 0; items && i < items->childCount(); ++i) {
            QAccessibleInterface *item = items->child(i);
            // The item is found by the name that assistive technology reads, so a toggle without a
            // name would not be found and the setting would stay as it was.
            if (item && item->text(QAccessible::Name) == QStringLiteral("Folders on Top")) {
                item->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
                break;
            }
        }
        // Noted before the close() after it. That call is there in case the item left the menu
        // open, as the test would otherwise never get past the opening action.
        closed = !menu->isVisible();
        menu->close();
    });
    poll.start();
    accessible->actionInterface()->doAction(action);
    QTRY_VERIFY(chosen);
    QVERIFY(closed);
    QCOMPARE(pane.view->browser()->foldersFirst(), !before);
}

void TestSitePane::refreshShortcutsOnlyWhileConnected()
{
    Pane pane;
    QApplication::setActiveWindow(pane.view.get());
    QVERIFY(QTest::qWaitForWindowActive(pane.view.get()));
    QVERIFY(pane.connect());
    auto session = fake(pane.view->browser()->session());
    // The count after connecting is the starting point, so each shortcut has to add one listing:
    // first before + 1, then before + 2.
    const int before = session->count(Op::List);
    QTest::keyClick(pane.view.get(), Qt::Key_R, Qt::ControlModifier);
    QTRY_COMPARE(session->count(Op::List), before + 1);
    QTest::keyClick(pane.view.get(), Qt::Key_F5);
    QTRY_COMPARE(session->count(Op::List), before + 2);

    // Disconnected: the toolbar and its shortcuts are gone.
    pane.controller().disconnectConfirmed();
    QTRY_COMPARE(pane.page()->objectName(), QStringLiteral("connectionPanel"));
    QVERIFY(!pane.toolbar()->isVisible());
    // The spy shows that the action isn't triggered at all, and the count below shows that the old
    // session isn't asked either.
    QSignalSpy triggered(pane.action("refreshAction"), &QAction::triggered);
    QTest::keyClick(pane.view.get(), Qt::Key_R, Qt::ControlModifier);
    QTest::keyClick(pane.view.get(), Qt::Key_F5);
    QCOMPARE(triggered.size(), 0);
    QCOMPARE(session->count(Op::List), before + 2);
}

void TestSitePane::sortMenuAndToggles()
{
    Pane pane;
    // Sizes of 1, 7 and 2 bytes, with the hidden file left out of the list at first. By size in
    // descending order large.txt has to come first.
    pane.factory.tree()->addFile("/small.txt", "1");
    pane.factory.tree()->addFile("/large.txt", "1234567");
    pane.factory.tree()->addFile("/.hidden", "12");
    QVERIFY(pane.connect());
    auto browser = pane.view->browser();
    auto *menu = pane.view->findChild<QMenu *>("sortMenu");
    QVERIFY(menu);
    // Sent by hand, so that the menu brings its entries up to date without being opened; it is
    // repeated below after each change whose marks are read.
    emit menu->aboutToShow();
    QStringList titles;
    // An untitled separator is written as a bar, and one with a text, as a section title is, by
    // its text.
    for (QAction *action : menu->actions())
        titles << (action->isSeparator() && action->text().isEmpty() ? QStringLiteral("|") : action->text());
    QCOMPARE(titles, (QStringList {"Sort By", "Name", "Size", "Date Modified", "Kind", "|", "Ascending",
                                   "Folders on Top", "|", "Show Hidden Files"}));
    // The current key is the one checked, also for assistive technology.
    const auto checkedKeys = [menu] {
        // Collects just the entries of the sort keys, because the toggles are checkable too and
        // would turn up in the list.
        QStringList checked;
        for (QAction *action : menu->actions()) {
            if (action->objectName().startsWith(QLatin1String("sortBy")) && action->isCheckable() && action->isChecked())
                checked << action->text();
        }
        return checked;
    };
    QCOMPARE(checkedKeys(), QStringList {"Name"});
    menu->findChild<QAction *>("sortBysize")->trigger();
    QCOMPARE(browser->sortField(), SortField::Size);
    // Changing the field leaves the direction ascending, which the symbol below shows as an arrow
    // up.
    QVERIFY(browser->sortAscending());
    emit menu->aboutToShow();
    QCOMPARE(menu->findChild<QAction *>("sortBysize")->data().toString(), QStringLiteral("arrow.up"));
    QCOMPARE(checkedKeys(), QStringList {"Size"});
    {
        // Reads the menu as assistive technology does, by state and name. The filter keeps the
        // four sort keys, since toggles that are on are reported as checked as well.
        QAccessibleInterface *items = QAccessible::queryAccessibleInterface(menu);
        QStringList read;
        for (int i = 0; items && i < items->childCount(); ++i) {
            QAccessibleInterface *item = items->child(i);
            if (item && item->state().checkable && item->state().checked)
                read << item->text(QAccessible::Name);
        }
        QCOMPARE(read.filter(QRegularExpression(QStringLiteral("^(Name|Size|Date Modified|Kind)$"))), QStringList {"Size"});
    }
    QAction *ascending = menu->findChild<QAction *>("ascendingToggle");
    QVERIFY(ascending->isChecked());
    ascending->trigger();
    QVERIFY(!browser->sortAscending());
    QCOMPARE(browser->visibleEntries().first().name, QStringLiteral("large.txt"));
    emit menu->aboutToShow();
    QCOMPARE(menu->findChild<QAction *>("sortBysize")->data().toString(), QStringLiteral("arrow.down"));

    auto session = fake(browser->session());
    // Counted before the toggles: they work on the entries already read, so the server must not be
    // asked again.
    const int lists = session->count(Op::List);
    menu->findChild<QAction *>("showHiddenToggle")->trigger();
    QVERIFY(browser->showHidden());
    QCOMPARE(browser->visibleEntries().size(), 3);
    menu->findChild<QAction *>("foldersOnTopToggle")->trigger();
    QVERIFY(!browser->foldersFirst());
    // None of the toggles lists again.
    QCOMPARE(session->count(Op::List), lists);
    // The same key chosen twice: the first time it becomes the current one, and the second time it
    // turns the direction, which ends up descending.
    menu->findChild<QAction *>("sortBykind")->trigger();
    QCOMPARE(browser->sortField(), SortField::Kind);
    menu->findChild<QAction *>("sortBykind")->trigger();
    QVERIFY(!browser->sortAscending());
}

void TestSitePane::dropUploadsNewNamesAndAsksAboutTheRest()
{
    Pane pane;
    pane.factory.tree()->addFile("/w/taken.txt", "old");
    pane.factory.tree()->addFile("/w/.hidden", "old");
    QVERIFY(pane.connect());
    auto browser = pane.view->browser();
    TestTasks::wait(browser->navigate("/w"));
    const QUrl fresh = localFile(*m_local, "fresh.txt", "fresh");
    // Differs from taken.txt in one capital, so it is a new name on the server and is uploaded
    // without a question.
    const QUrl upper = localFile(*m_local, "Taken.txt", "upper");
    const QUrl taken = localFile(*m_local, "taken.txt", "new contents");
    // The listing doesn't show hidden files by default. The name is taken all the same, and
    // replacing it without asking would lose a file the user can't see.
    const QUrl hidden = localFile(*m_local, ".hidden", "new hidden");

    // Only conflicts: nothing queued, no sheet.
    pane.view->receiveFiles({taken});
    QVERIFY(pane.view->queue()->items().isEmpty());
    QVERIFY(!pane.state().showingTransfers());
    QCOMPARE(pane.state().overwriteCandidates(), QList<QUrl> {taken});
    auto *box = openDialog<QMessageBox>(pane.view.get(), "overwriteConfirmation");
    QVERIFY(box);
    click(box, "cancelButton");
    QVERIFY(pane.state().overwriteCandidates().isEmpty());

    // A mixed drop is split: the two new files are queued at once, in the order of the drop, and
    // the two others wait for one common answer.
    pane.view->receiveFiles({fresh, taken, upper, hidden});
    QCOMPARE(itemNames(*pane.view->queue()), (QStringList {"fresh.txt", "Taken.txt"}));
    QVERIFY(pane.state().showingTransfers());
    QCOMPARE(pane.state().overwriteCandidates(), (QList<QUrl> {taken, hidden}));
    box = openDialog<QMessageBox>(pane.view.get(), "overwriteConfirmation");
    QVERIFY(box);
    QCOMPARE(box->accessibleName(), QStringLiteral("Overwrite 2 Files?"));
    QCOMPARE(box->informativeText(), QStringLiteral("taken.txt, .hidden already exist in /w and will be replaced."));
    click(box, "destructiveButton");
    QVERIFY(pane.state().overwriteCandidates().isEmpty());
    // The files agreed to are added behind the ones already queued, so the earlier uploads aren't
    // sent twice.
    QCOMPARE(itemNames(*pane.view->queue()), (QStringList {"fresh.txt", "Taken.txt", "taken.txt", ".hidden"}));
    QTRY_COMPARE(pane.view->queue()->activeCount(), 0);
    // The contents are compared because the names alone were there before; just the new text shows
    // that the file was replaced.
    QCOMPARE(pane.factory.tree()->contents("/w/taken.txt"), QByteArray("new contents"));
    QCOMPARE(pane.factory.tree()->contents("/w/.hidden"), QByteArray("new hidden"));
    QCOMPARE(pane.factory.tree()->contents("/w/fresh.txt"), QByteArray("fresh"));
}

void TestSitePane::overwriteCancelUploadsNothing()
{
    Pane pane;
    pane.factory.tree()->addFile("/a.txt", "old");
    QVERIFY(pane.connect());
    const QUrl a = localFile(*m_local, "a.txt", "new");
    pane.view->receiveFiles({a});
    click(openDialog<QMessageBox>(pane.view.get(), "overwriteConfirmation"), "cancelButton");
    QVERIFY(pane.view->queue()->items().isEmpty());
    // The old contents show that nothing was written, beyond the queue being empty.
    QCOMPARE(pane.factory.tree()->contents("/a.txt"), QByteArray("old"));
}

// The listing is read again only once the queue is idle: until then the names that the queue
// has uploaded, or is still to upload, into the folder are asked about all the same.
void TestSitePane::dropDuringABatchAsksAboutItsNames()
{
    Pane pane;
    pane.factory.tree()->addDirectory("/up");
    pane.factory.tree()->addDirectory("/other");
    QVERIFY(pane.connect());
    auto browser = pane.view->browser();
    auto queue = pane.view->queue();
    TestTasks::wait(browser->navigate("/up"));
    // However long the batch takes, the follow-up never reads the folder again in this test.
    pane.controller().setIdlePollInterval(std::chrono::hours(1));
    std::shared_ptr<FakeGate> first;
    std::shared_ptr<FakeGate> second;
    // Two holds in a row on the one session of the queue: the first takes the upload of a.txt, the
    // second that of b.txt. The test can thus stop between them, with one done and one still open.
    pane.factory.configureNext([&](FakeTransferSession &s) {
        first = s.holdNext(Op::Upload);
        second = s.holdNext(Op::Upload);
    });
    const QUrl a = localFile(*m_local, "a.txt", "first a");
    const QUrl b = localFile(*m_local, "b.txt", "first b");
    // A second file named a.txt needs a local folder of its own, and localFile() doesn't make one.
    QVERIFY(QDir(m_local->path()).mkpath("again"));
    const QUrl aAgain = localFile(*m_local, "again/a.txt", "second a");
    // Drops one file and tells whether it was asked about. The box is always answered with Cancel,
    // so nothing is queued and the next call starts without leftover candidates.
    const auto askedAbout = [&pane](const QUrl &url) {
        pane.view->receiveFiles({url});
        const bool asked = pane.state().overwriteCandidates() == QList<QUrl> {url};
        if (auto *box = openDialog<QMessageBox>(pane.view.get(), "overwriteConfirmation"))
            click(box, "cancelButton");
        return asked;
    };

    // Two files of one name in one drop: the second waits for an answer.
    pane.view->receiveFiles({a, b, aAgain});
    // The third file of the drop has the name of the first, which is in the same drop and not yet
    // on the server.
    QCOMPARE(itemNames(*queue), (QStringList {"a.txt", "b.txt"}));
    QCOMPARE(pane.state().overwriteCandidates(), QList<QUrl> {aAgain});
    click(openDialog<QMessageBox>(pane.view.get(), "overwriteConfirmation"), "cancelButton");
    // Still queued.
    QVERIFY(askedAbout(aAgain));
    // Under way.
    QTRY_VERIFY(first);
    QVERIFY(first->waitUntilReached());
    QVERIFY(askedAbout(aAgain));
    // Finished while the batch goes on: the listing does not show it yet.
    first->open();
    // The uploads run one after the other, so the second one reaching its gate means that the
    // first is done.
    QVERIFY(second->waitUntilReached());
    QCOMPARE(queue->items().at(0).state.kind(), Kind::Finished);
    // Confirms the situation that is to be tested: the name can't come from the listing, so the
    // question that follows has to come from the queue.
    QVERIFY(std::none_of(browser->entries().cbegin(), browser->entries().cend(),
                         [](const RemoteFile &entry) { return entry.name == QLatin1String("a.txt"); }));
    QVERIFY(askedAbout(aAgain));
    // The batch is over but the folder has not been read since.
    second->open();
    QTRY_COMPARE(queue->activeCount(), 0);
    QVERIFY(askedAbout(aAgain));
    QVERIFY(askedAbout(localFile(*m_local, "again/b.txt", "second b")));
    // Nothing was added by all the questions answered with Cancel, and the file on the server
    // still has its first contents.
    QCOMPARE(itemNames(*queue), (QStringList {"a.txt", "b.txt"}));
    QCOMPARE(pane.factory.tree()->contents("/up/a.txt"), QByteArray("first a"));

    // Another folder is another matter.
    TestTasks::wait(browser->navigate("/other"));
    pane.view->receiveFiles({aAgain});
    QVERIFY(pane.state().overwriteCandidates().isEmpty());
    // In /other the name is free, although the queue has an upload of a.txt: the folder counts,
    // not just the name.
    QCOMPARE(itemNames(*queue), (QStringList {"a.txt", "b.txt", "a.txt"}));
    QTRY_COMPARE(queue->activeCount(), 0);

    // A listing read after the uploads is the truth: a file removed on the server since is new.
    pane.factory.tree()->removeEntry("/up/b.txt");
    // Going back reads the folder again, later than both uploads were finished. From now on a.txt
    // is asked about because it is listed, and b.txt is free because it isn't.
    TestTasks::wait(browser->navigate("/up"));
    QVERIFY(askedAbout(aAgain));
    pane.view->receiveFiles({localFile(*m_local, "again/b.txt", "second b")});
    QVERIFY(pane.state().overwriteCandidates().isEmpty());
    // The earlier three and the new b.txt, which went in without a question.
    QCOMPARE(itemNames(*queue).size(), 4);
}

void TestSitePane::dragShowsOverlayThatNeverTakesTheDrop()
{
    Pane pane;
    pane.factory.tree()->addDirectory("/incoming");
    QVERIFY(pane.connect());
    TestTasks::wait(pane.view->browser()->navigate("/incoming"));
    ListingDropArea *area = pane.dropArea();
    QVERIFY(area && area->isVisible());
    const QUrl file = localFile(*m_local, "drop.txt", "dropped");
    QMimeData mime;
    // The drop area goes by the URLs, so a list of them is what makes this a drag of files.
    mime.setUrls({file});
    const QPoint centre = area->rect().center();

    // The drag is played by events sent to the widget, since a real one would need the window
    // system and a pointer.
    QDragEnterEvent enter(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &enter);
    QVERIFY(enter.isAccepted());
    QVERIFY(pane.state().isDropTargeted());
    DropOverlay *overlay = area->overlay();
    QVERIFY(overlay->isVisible());
    QCOMPARE(overlay->text(), QStringLiteral("Drop to upload to incoming"));
    // An overlay that took the pointer would become the target of the drag itself. Transparent to
    // it, childAt() finds the listing beneath, and the drop goes on reaching the area.
    QVERIFY(overlay->testAttribute(Qt::WA_TransparentForMouseEvents));
    QVERIFY(area->childAt(centre) != overlay);

    QDragLeaveEvent leave;
    QApplication::sendEvent(area, &leave);
    QVERIFY(!pane.state().isDropTargeted());
    QVERIFY(!overlay->isVisible());

    // A drop follows an enter, so the area is entered again after the leave above.
    QDragEnterEvent again(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &again);
    QDropEvent drop(QPointF(centre), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &drop);
    QVERIFY(drop.isAccepted());
    QVERIFY(!overlay->isVisible());
    // Exactly one item, so the drop was taken once and not by two widgets in turn.
    QCOMPARE(itemNames(*pane.view->queue()), QStringList {"drop.txt"});
    QVERIFY(pane.state().showingTransfers());
    QTRY_COMPARE(pane.factory.tree()->contents("/incoming/drop.txt"), QByteArray("dropped"));

    // Over the listing itself, whichever of its widgets lies under the pointer: the overlay
    // shows, and the drop is received once.
    QWidget *inner = area->childAt(centre);
    QVERIFY(inner && inner != overlay);
    // A drag event carries its position in the coordinates of the widget that it is sent to.
    const QPoint innerPos = inner->mapFrom(area, centre);
    QDragEnterEvent overListing(innerPos, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(inner, &overListing);
    QVERIFY(overListing.isAccepted());
    QVERIFY(pane.state().isDropTargeted());
    QVERIFY(overlay->isVisible());
    const QUrl second = localFile(*m_local, "second.txt", "second");
    // A second file name, so that the queue shows which of the two drops an item came from.
    QMimeData secondMime;
    secondMime.setUrls({second});
    QDropEvent dropOnListing(QPointF(innerPos), Qt::CopyAction, &secondMime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(inner, &dropOnListing);
    QVERIFY(dropOnListing.isAccepted());
    QVERIFY(!pane.state().isDropTargeted());
    QCOMPARE(itemNames(*pane.view->queue()), (QStringList {"drop.txt", "second.txt"}));

    // Something that is not a list of URLs is not taken.
    QMimeData text;
    text.setText("hello");
    QDragEnterEvent plain(centre, Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    // Put to ignored beforehand, so that it would be accepted only if the area said so.
    plain.ignore();
    QApplication::sendEvent(area, &plain);
    QVERIFY(!plain.isAccepted());
    QVERIFY(!pane.state().isDropTargeted());
}

void TestSitePane::followUpReloadsOnceIdle()
{
    Pane pane;
    pane.factory.tree()->addDirectory("/up");
    QVERIFY(pane.connect());
    auto browser = pane.view->browser();
    TestTasks::wait(browser->navigate("/up"));
    // A short interval keeps the test quick; the follow-up looks at the queue again and again
    // until it is idle.
    pane.controller().setIdlePollInterval(std::chrono::milliseconds(20));
    auto session = fake(browser->session());
    std::shared_ptr<FakeGate> gate;
    // The browser has its session, so the next one made is the queue's, and the listings are still
    // counted on the browser's.
    pane.factory.configureNext([&gate](FakeTransferSession &s) { gate = s.holdNext(Op::Upload); });
    pane.view->uploadFiles({localFile(*m_local, "one.txt", "1"), localFile(*m_local, "two.txt", "22")});
    // One follow-up for the two files: the folder is read once for the batch and not after each
    // file.
    QCOMPARE(pane.controller().pendingFollowUps(), 1);
    QTRY_VERIFY(gate);
    QVERIFY(gate->waitUntilReached());
    // Taken while the upload is held, after the listings of connecting and navigating, so that the
    // reload is the one listing that comes on top.
    const int lists = session->count(Op::List);
    // Still busy: no reload yet, however long it takes.
    QTRY_VERIFY(pane.view->queue()->hasCurrentTransfer());
    QCOMPARE(session->count(Op::List), lists);
    gate->open();
    QTRY_COMPARE(pane.controller().pendingFollowUps(), 0);
    QTRY_COMPARE(session->count(Op::List), lists + 1);
    QCOMPARE(session->calls(Op::List).last().path, QStringLiteral("/up"));
    QStringList names;
    for (const RemoteFile &entry : browser->entries())
        names << entry.name;
    // The reloaded entries show both files, so the reading came after the last upload and not
    // between the two.
    QCOMPARE(names, (QStringList {"one.txt", "two.txt"}));
}

void TestSitePane::followUpSkipsReloadAfterNavigating()
{
    Pane pane;
    pane.factory.tree()->addDirectory("/up");
    pane.factory.tree()->addDirectory("/elsewhere");
    QVERIFY(pane.connect());
    auto browser = pane.view->browser();
    TestTasks::wait(browser->navigate("/up"));
    pane.controller().setIdlePollInterval(std::chrono::milliseconds(20));
    std::shared_ptr<FakeGate> gate;
    pane.factory.configureNext([&gate](FakeTransferSession &s) { gate = s.holdNext(Op::Upload); });
    pane.view->uploadFiles({localFile(*m_local, "one.txt", "1")});
    QTRY_VERIFY(gate);
    QVERIFY(gate->waitUntilReached());
    // Leaves the folder while its upload is still held, so the follow-up finds another folder when
    // the queue becomes idle.
    TestTasks::wait(browser->navigate("/elsewhere"));
    auto session = fake(browser->session());
    // Counted after the navigation, whose own listing must not be taken for a reload.
    const int lists = session->count(Op::List);
    gate->open();
    QTRY_COMPARE(pane.controller().pendingFollowUps(), 0);
    // Gives a reload that was only just asked for the chance to show up in the count.
    QCoreApplication::processEvents();
    QCOMPARE(session->count(Op::List), lists);
    // The upload keeps the folder it was started in; moving on changes what is shown and not where
    // the file goes.
    QCOMPARE(pane.factory.tree()->contents("/up/one.txt"), QByteArray("1"));
}

void TestSitePane::followUpEndsWithItsSessionNotThePane()
{
    // The session goes: the follow-up stops without reloading anything.
    {
        Pane pane;
        QVERIFY(pane.connect());
        pane.controller().setIdlePollInterval(std::chrono::milliseconds(20));
        std::shared_ptr<FakeGate> gate;
        pane.factory.configureNext([&gate](FakeTransferSession &s) { gate = s.holdNext(Op::Upload); });
        pane.view->uploadFiles({localFile(*m_local, "one.txt", "1")});
        QTRY_VERIFY(gate);
        QVERIFY(gate->waitUntilReached());
        // Held here because the disconnect takes the session away from the browser, and its count
        // is still to be read.
        const auto session = fake(pane.view->browser()->session());
        const int lists = session->count(Op::List);
        pane.controller().disconnectConfirmed();
        QTRY_COMPARE(pane.controller().pendingFollowUps(), 0);
        QTRY_COMPARE(pane.registry.pendingShutdowns(), 0);
        // The controller's count is at zero before this one is looked at: live() counts the
        // follow-ups themselves, whoever started them.
        QTRY_COMPARE(UploadFollowUp::live(), 0);
        QCOMPARE(session->count(Op::List), lists);
        // The upload never got past its gate. Disconnecting has to cancel it, or the shutdown
        // would wait for it.
        QTRY_COMPARE(pane.view->queue()->items().at(0).state.kind(), Kind::Cancelled);
    }
    // The pane goes while the queue works (the user looks at another site): the session still
    // reloads once idle, so a pane drawn again for it lists the upload, and dropping the same
    // name again asks before replacing it.
    {
        Pane pane;
        QVERIFY(pane.connect());
        pane.controller().setIdlePollInterval(std::chrono::milliseconds(20));
        std::shared_ptr<FakeGate> gate;
        pane.factory.configureNext([&gate](FakeTransferSession &s) { gate = s.holdNext(Op::Upload); });
        const QUrl two = localFile(*m_local, "two.txt", "2");
        pane.view->uploadFiles({two});
        QTRY_VERIFY(gate);
        QVERIFY(gate->waitUntilReached());
        // Browser, queue and session are held before the view goes, since the accessors of the
        // pane work through the view.
        const auto browser = pane.view->browser();
        const auto queue = pane.view->queue();
        const auto session = fake(browser->session());
        const int lists = session->count(Op::List);
        // Takes away the view alone. The registry still has the pair, and the upload stays held
        // until the gate is opened.
        pane.view.reset();
        gate->open();
        QTRY_VERIFY(!queue->isPumping());
        QTRY_COMPARE(session->count(Op::List), lists + 1);
        QTRY_COMPARE(UploadFollowUp::live(), 0);

        // Built with the same site and registry, so it has to find the running pair and show it as
        // connected, without a new Connect.
        pane.view = std::make_unique<SiteDetailView>(pane.site, pane.registry, [] {});
        pane.view->show();
        QCOMPARE(pane.view->browser(), browser);
        QCOMPARE(pane.controller().page(), Controller::Page::Connected);
        QStringList names;
        for (const RemoteFile &entry : browser->entries())
            names << entry.name;
        QVERIFY2(names.contains("two.txt"), qPrintable(names.join(", ")));
        pane.view->receiveFiles({two});
        QCOMPARE(pane.state().overwriteCandidates(), QList<QUrl> {two});
        // Still the one upload from before: the second drop waits for its answer and isn't queued.
        QCOMPARE(queue->items().size(), 1);
    }
}

void TestSitePane::uploadPickerSeam()
{
    Pane pane;
    pane.factory.tree()->addFile("/exists.txt", "x");
    QVERIFY(pane.connect());
    int opened = 0;
    std::function<void(QList<QUrl>)> finish;
    // Stands in for the file dialog and keeps the callback, so the test decides when the picker is
    // done and with what. The pane passes itself as the parent.
    pane.view->setFilePicker([&](QWidget *parent, std::function<void(QList<QUrl>)> done) {
        QCOMPARE(parent, pane.view.get());
        ++opened;
        finish = std::move(done);
    });
    pane.action("uploadAction")->trigger();
    QCOMPARE(opened, 1);
    QVERIFY(pane.state().showingImporter());
    // Cancelled: nothing happens, the flag resets.
    finish({});
    QVERIFY(!pane.state().showingImporter());
    QVERIFY(pane.view->queue()->items().isEmpty());

    pane.action("uploadAction")->trigger();
    QCOMPARE(opened, 2);
    // The files picked go the same way as files dropped: the new name is queued and the existing
    // one is asked about.
    finish({localFile(*m_local, "picked.txt", "p"), localFile(*m_local, "exists.txt", "e")});
    QVERIFY(!pane.state().showingImporter());
    QCOMPARE(itemNames(*pane.view->queue()), QStringList {"picked.txt"});
    QVERIFY(openDialog<QMessageBox>(pane.view.get(), "overwriteConfirmation"));
}

void TestSitePane::uploadPickerOpensInTheLastFolderUsed()
{
    // Never in the folder the program was started in.
    const QString started = QDir::currentPath();
    // Makes the working directory differ from home. A picker opened without a folder of its own
    // would start here, and the first check would notice.
    QVERIFY(QDir::setCurrent(m_local->path()));
    // The working directory belongs to the whole process, so it is put back even if a check
    // returns early.
    const auto restore = qScopeGuard([&] { QDir::setCurrent(started); });
    Pane pane;
    QVERIFY(pane.connect());
    const auto openPicker = [&] {
        pane.action("uploadAction")->trigger();
        // The lookup is repeated until the dialog shows. If it never does, null is returned, and
        // each caller checks for that.
        QFileDialog *picker = nullptr;
        (void)QTest::qWaitFor([&] { return (picker = openDialog<QFileDialog>(pane.view.get(), "uploadPicker")); });
        return picker;
    };
    // Compares by canonical path, since the temporary directory may be reached through a symbolic
    // link and the same folder could then have two spellings.
    const auto folderOf = [](QFileDialog *picker) { return QDir(picker->directory()).canonicalPath(); };

    QFileDialog *picker = openPicker();
    QVERIFY(picker);
    QCOMPARE(folderOf(picker), QDir(QDir::homePath()).canonicalPath());
    QVERIFY(QDir(m_local->path()).mkdir(QStringLiteral("photos")));
    const QUrl photo = localFile(*m_local, QStringLiteral("photos/a.jpg"), "jpeg");
    picker->selectUrl(photo);
    // accept() is protected in QFileDialog but public in QDialog, so it is called through the base
    // class; being virtual, it still runs the file dialog's own version.
    static_cast<QDialog *>(picker)->accept();
    QTRY_COMPARE(itemNames(*pane.view->queue()), QStringList{QStringLiteral("a.jpg")});
    const QString photos = QDir(m_local->filePath(QStringLiteral("photos"))).canonicalPath();
    // The folder of the picked file is what is stored, and not the folder that the picker was
    // opened in.
    QCOMPARE(QDir(QSettings(QStringLiteral("halvane"), QStringLiteral("Ferrolink"))
                      .value(UploadFolder::preferenceKey()).toString()).canonicalPath(),
             photos);

    // The next time, in the last folder used; cancelled, it is still remembered.
    picker = openPicker();
    QVERIFY(picker);
    QCOMPARE(folderOf(picker), photos);
    picker->reject();
    // Waited for, so that the next opening begins with the flag reset.
    QTRY_VERIFY(!pane.state().showingImporter());
    // Gone since: home again.
    QVERIFY(QDir(photos).removeRecursively());
    picker = openPicker();
    QVERIFY(picker);
    QCOMPARE(folderOf(picker), QDir(QDir::homePath()).canonicalPath());
    picker->reject();
}

void TestSitePane::dialogsFitTheirTextsAtLargerFonts_data()
{
    QTest::addColumn<qreal>("points");
    QTest::newRow("12 pt") << qreal(12);
    QTest::newRow("14 pt") << qreal(14);
}

// Every dialog of the pane shows its whole texts at a larger font.
void TestSitePane::dialogsFitTheirTextsAtLargerFonts()
{
    QFETCH(qreal, points);
    // Has to be kept in a variable: what it holds restores the font when the test ends, so without
    // the name the font would go back at once.
    const auto restore = TestSupport::appFontOfSize(points);
    // Checks one open dialog. It is waited for until it is exposed and laid out, as the size of
    // its labels isn't settled before; the texts that are cut are listed in the failure message.
    const auto fits = [](QWidget *dialog) {
        QVERIFY(dialog);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QCoreApplication::processEvents();
        QVERIFY2(TestSupport::cutTexts(dialog).isEmpty(), qPrintable(TestSupport::cutTexts(dialog).join(u'\n')));
    };

    TransferSite site = makeSite();
    // Long values in the places where the prompts show them, the heading of the password prompt
    // and the text of the delete confirmation.
    site.username = QStringLiteral("a-rather-long-user-name");
    site.host = QStringLiteral("files.a-long-domain-name.example.net");
    Pane pane(site);
    pane.factory.tree()->addFile("/a file with a long name, to be deleted or renamed.txt", "n");
    // Nothing is stored yet, so this click opens the prompt. The connect() further down stores a
    // password and then gets through without one.
    click(pane.view.get(), "connectButton");
    QTRY_VERIFY(openDialog<PasswordPromptDialog>(pane.view.get(), "passwordPrompt"));
    auto *password = openDialog<PasswordPromptDialog>(pane.view.get(), "passwordPrompt");
    fits(password);
    password->reject();

    QVERIFY(pane.connect());
    pane.action("newFolderAction")->trigger();
    auto *folder = openDialog<NamePromptDialog>(pane.view.get(), "newFolderPrompt");
    fits(folder);
    folder->reject();
    const RemoteFile entry = pane.factory.tree()->entry("/a file with a long name, to be deleted or renamed.txt");
    FileActions(pane.state()).perform(FileActions::Action::Rename, entry);
    auto *rename = openDialog<NamePromptDialog>(pane.view.get(), "renamePrompt");
    fits(rename);
    rename->reject();
    // Set directly, as the state opens the confirmation. Each dialog is rejected before the next
    // one opens, so just one is measured at a time.
    pane.state().setPendingDelete(entry);
    auto *confirm = openDialog<QMessageBox>(pane.view.get(), "deleteConfirmation");
    fits(confirm);
    confirm->reject();
    pane.state().setConfirmingDisconnect(true);
    auto *disconnect = openDialog<QMessageBox>(pane.view.get(), "disconnectConfirmation");
    fits(disconnect);
    disconnect->reject();
}

void TestSitePane::everyControlHasANameForAssistiveTechnology()
{
    // The controls of the pane itself and of its prompts; the listing answers for its own.
    auto unnamed = [](QWidget *root, QWidget *skip) {
        QStringList missing;
        for (QWidget *widget : root->findChildren<QWidget *>()) {
            if (!widget->isVisible() || (skip && skip->isAncestorOf(widget)))
                continue;
            if (!qobject_cast<QAbstractButton *>(widget) && !qobject_cast<QLineEdit *>(widget))
                continue;
            QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
            const QString name = accessible ? accessible->text(QAccessible::Name) : QString();
            if (widget->objectName().isEmpty() || widget->objectName().startsWith(QLatin1String("qt_"))
                || name.isEmpty())
                missing << QStringLiteral("%1 '%2' '%3'").arg(widget->metaObject()->className(), widget->objectName(), name);
        }
        return missing;
    };
    Pane pane;
    // Runs before connecting, so it covers the panel; the same check is repeated below for the
    // toolbar, once the listing page is up.
    QCOMPARE(unnamed(pane.view.get(), nullptr), QStringList());
    pane.controller().connectSite();
    QTRY_VERIFY(openDialog<PasswordPromptDialog>(pane.view.get(), "passwordPrompt"));
    auto *prompt = openDialog<PasswordPromptDialog>(pane.view.get(), "passwordPrompt");
    QVERIFY(prompt);
    QCOMPARE(unnamed(prompt, nullptr), QStringList());
    prompt->reject();

    QVERIFY(pane.connect());
    QCOMPARE(unnamed(pane.view.get(), pane.dropArea()->listing()), QStringList());
    pane.state().setPromptingForFolder(true);
    auto *folder = openDialog<NamePromptDialog>(pane.view.get(), "newFolderPrompt");
    QVERIFY(folder);
    QCOMPARE(unnamed(folder, nullptr), QStringList());
    folder->reject();
    pane.state().setConfirmingDisconnect(true);
    auto *box = openDialog<QMessageBox>(pane.view.get(), "disconnectConfirmation");
    QVERIFY(box);
    QCOMPARE(unnamed(box, nullptr), QStringList());
    box->reject();
}

namespace {

// A server's changed identity, with both fingerprints in the message.
TransferError changedHostKey(const QString &host)
{
    const SshHostKey presented {QStringLiteral("ssh-ed25519"), "AAAAC3NzaC1lZDI1NTE5AAAAIDrj",
                                QStringLiteral("SHA256:Qx7LbHX3rjcdW+nAa0hH5ZJgqq7YkM1v+6Uj2fwpT0c")};
    const SshHostKey known {QStringLiteral("ssh-ed25519"), "AAAAC3NzaC1lZDI1NTE5AAAAIFe0",
                            QStringLiteral("SHA256:3pKc1mJ0wz0yRC5iYbq9jwRwq5yYh4kq8z5w0r2Jg9Q")};
    return TransferError::hostKeyChanged(host, 22, presented, known);
}

} // namespace

void TestSitePane::bannerShowsItsWholeTextAtAnyFont_data()
{
    // Zero points stand for the default font.
    QTest::addColumn<qreal>("points");
    // Either the words host key, which stand for the error built by changedHostKey(), or the
    // message of a failed session itself.
    QTest::addColumn<QString>("failure");
    for (const qreal points : {0.0, 13.0, 16.0})
        QTest::addRow("changed key, %s", points > 0 ? qPrintable(QStringLiteral("%1 pt").arg(points)) : "default font")
            << points << QStringLiteral("host key");
    // The 200 letters have no place to break at, so wrapping between words isn't enough to keep
    // them within the banner.
    QTest::newRow("a word of 200 characters, 13 pt") << 13.0 << QStringLiteral("Couldn't read ") + QString(200, u'x');
    QTest::newRow("right to left, 16 pt")
        << 16.0 << QStringLiteral("\u05D4\u05E9\u05E8\u05EA \u05DC\u05D0 \u05E2\u05D5\u05E0\u05D4 "
                                  "\u05DB\u05E8\u05D2\u05E2. \u05E0\u05E1\u05D5 \u05E9\u05D5\u05D1 "
                                  "\u05DE\u05D0\u05D5\u05D7\u05E8 \u05D9\u05D5\u05EA\u05E8 "
                                  "\u05D0\u05D5 \u05D1\u05D3\u05E7\u05D5 \u05D0\u05EA "
                                  "\u05D4\u05D7\u05D9\u05D1\u05D5\u05E8 \u05DC\u05E8\u05E9\u05EA.");
}

// The failure banner shows all of its message and hint, however long their words, at the
// user's font, in a pane of the main window's usual size: the lines wrap, a word too long for a
// line breaks, and a pane too short for the panel scrolls.
void TestSitePane::bannerShowsItsWholeTextAtAnyFont()
{
    QFETCH(qreal, points);
    QFETCH(QString, failure);
    const auto restore = TestSupport::appFontOfSize(points);
    Pane pane;
    // Smaller than the size a Pane starts with, so that a long message at 16 points doesn't fit
    // without wrapping and scrolling.
    pane.view->resize(740, 540);
    const TransferError error = failure == QLatin1String("host key") ? changedHostKey(pane.site.host)
                                                                      : TransferError::sessionFailed(failure);
    pane.factory.configureNext([error](FakeTransferSession &session) { session.failNext(Op::Connect, error); });
    CredentialStore::setSecret(QStringLiteral("pw"), pane.site.id, Purpose::Password);
    pane.controller().connectSite();
    QTRY_COMPARE(pane.view->browser()->state().kind(), BrowserState::Kind::Failed);
    auto *banner = pane.view->findChild<FailureBanner *>();
    QTRY_VERIFY(banner->isVisible());
    // The banner holds the complete message. Whether all of it can be seen as well is checked by
    // the next lines.
    QCOMPARE(banner->message(), pane.view->browser()->state().message());
    // Repeated until nothing is cut, because the heights of wrapped lines follow from the width
    // and may need more than one pass of the layout.
    QTRY_VERIFY2(TestSupport::cutTexts(pane.view.get()).isEmpty(),
                 qPrintable(TestSupport::cutTexts(pane.view.get()).join(u'\n')));
    // The buttons under it stay within reach too.
    QVERIFY(TestSupport::clippedBy(pane.view->findChild<QPushButton *>("connectButton"), pane.view.get()).isEmpty());
}

void TestSitePane::longSiteTextsStayInThePane_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("host");
    for (const TestSupport::SiteText &text : TestSupport::siteTexts())
        QTest::newRow(text.row) << text.name << text.host;
}

// A site's name and address, whatever their length, wrap within the pane: they never make it
// wider than it is, never cut, and leave its buttons in reach.
void TestSitePane::longSiteTextsStayInThePane()
{
    QFETCH(QString, name);
    QFETCH(QString, host);
    TransferSite site = makeSite();
    site.name = name;
    site.host = host;
    Pane pane(site);
    pane.view->resize(560, 420);
    QVERIFY(QTest::qWaitForWindowExposed(pane.view.get()));
    // A window can't be made narrower than its minimum width. A long word that raised the minimum
    // would widen the pane against the user's choice, so the hint is checked before the width
    // itself.
    QVERIFY2(pane.view->minimumSizeHint().width() <= 560, qPrintable(QString::number(pane.view->minimumSizeHint().width())));
    QTRY_COMPARE(pane.view->width(), 560);
    // Compared with displayName() and not with the name, since the rows may hold names that aren't
    // shown as they were entered.
    QCOMPARE(pane.view->findChild<QLabel *>("panelName")->text(), site.displayName());
    QTRY_VERIFY2(TestSupport::cutTexts(pane.view.get()).isEmpty(),
                 qPrintable(TestSupport::cutTexts(pane.view.get()).join(u'\n')));
    // Wrapped texts take more height and push the buttons down; they still have to lie fully
    // within the pane.
    for (const char *button : {"editSiteButton", "connectButton"})
        QVERIFY2(TestSupport::clippedBy(pane.view->findChild<QPushButton *>(button), pane.view.get()).isEmpty(), button);
    // Tab goes from button to button: the panel's scrolling adds no stop of its own.
    auto *edit = pane.view->findChild<QPushButton *>("editSiteButton");
    // Compares the complete list, so a scroll area that took the Tab focus would appear as a third
    // stop.
    QCOMPARE(tabStops(edit), (QList<QWidget *>{edit, pane.view->findChild<QPushButton *>("connectButton")}));

    // While connecting, the address in the progress line wraps too.
    std::shared_ptr<FakeGate> gate;
    pane.factory.configureNext([&gate](FakeTransferSession &session) { gate = session.holdNext(Op::Connect); });
    CredentialStore::setSecret(QStringLiteral("pw"), pane.site.id, Purpose::Password);
    pane.controller().connectSite();
    // The gate is null until the session is made, so both conditions are waited for in this order.
    QTRY_VERIFY(gate && gate->isReached());
    QCOMPARE(pane.page()->objectName(), QStringLiteral("connectingPage"));
    // The progress line is on another page than the panel, so its width is checked separately.
    QVERIFY(pane.view->minimumSizeHint().width() <= 560);
    QTRY_VERIFY2(TestSupport::cutTexts(pane.view.get()).isEmpty(),
                 qPrintable(TestSupport::cutTexts(pane.view.get()).join(u'\n')));
    // Lets the held connection finish, so that the test doesn't end with an attempt under way.
    gate->open();
    QTRY_VERIFY(pane.view->browser()->isConnected());
}

void TestSitePane::promptsAreNamedThroughout_data()
{
    QTest::addColumn<QString>("prompt");
    QTest::newRow("password") << QStringLiteral("passwordPrompt");
    QTest::newRow("new folder") << QStringLiteral("newFolderPrompt");
    QTest::newRow("rename") << QStringLiteral("renamePrompt");
}

// Assistive technology finds a name on every part of a prompt: the dialog, its groups and the
// row of its buttons, as on each control.
void TestSitePane::promptsAreNamedThroughout()
{
    QFETCH(QString, prompt);
    Pane pane;
    pane.factory.tree()->addFile("/notes.txt", "n");
    if (prompt == QLatin1String("passwordPrompt")) {
        // Nothing is stored, so this opens the password prompt. The two other prompts need a
        // connected pane, which connect() provides.
        pane.controller().connectSite();
    } else {
        QVERIFY(pane.connect());
        if (prompt == QLatin1String("newFolderPrompt"))
            pane.state().setPromptingForFolder(true);
        else
            FileActions(pane.state()).perform(FileActions::Action::Rename, pane.factory.tree()->entry("/notes.txt"));
    }
    QDialog *dialog = nullptr;
    // The search is repeated, since the password prompt opens after the stored secret has been
    // looked for; the pointer is kept from the round that succeeds.
    QTRY_VERIFY((dialog = openDialog<QDialog>(pane.view.get(), prompt)));
    QStringList unnamed;
    // Walks the accessible tree from the dialog downwards and notes each node whose name is empty
    // or blank. The path is made of the roles in hexadecimal, so a failure shows where a nameless
    // part sits. A std::function is used because the lambda calls itself.
    std::function<void(QAccessibleInterface *, const QString &)> walk = [&](QAccessibleInterface *node,
                                                                             const QString &path) {
        const QString here = path + u'/' + QString::number(int(node->role()), 16);
        if (node->text(QAccessible::Name).trimmed().isEmpty())
            unnamed << here + u' ' + (node->object() ? node->object()->metaObject()->className() : "");
        for (int i = 0; i < node->childCount(); ++i) {
            QAccessibleInterface *child = node->child(i);
            // Parts that report themselves as invisible aren't read out, so they and everything
            // below them are left out.
            if (child && !child->state().invisible)
                walk(child, here);
        }
    };
    QAccessibleInterface *root = QAccessible::queryAccessibleInterface(dialog);
    QVERIFY(root);
    walk(root, QString());
    QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(QStringLiteral(", "))));
    dialog->reject();
}

QTEST_MAIN(TestSitePane)
#include "tst_sitepane.moc"
