/*
 * Puts awkward names (markup, ampersands, a line feed) through a real main window and compares
 * what the user would see with the name itself. Each data row builds its own store, fake remote
 * tree and window, selects a site, connects, and then drives the pane's state to bring up its
 * labels and dialogs one after another. The helpers turn a widget's raw text into its displayed
 * form, so a label that interprets a name as markup, or a button that swallows an ampersand, fails
 * the comparison.
 */
#include "Ferrolink/Shell/AppNotifications.h"
#include "Ferrolink/Shell/ContentView.h"
#include "Ferrolink/Shell/InstanceHandoff.h"
#include "Ferrolink/Shell/MainWindow.h"
#include "Ferrolink/Shell/NearcastService.h"
#include "Ferrolink/Shell/SiteHub.h"
#include "Ferrolink/SiteWindow/SessionRegistry.h"
#include "Ferrolink/SiteWindow/SiteDetailState.h"
#include "Ferrolink/SiteWindow/SiteDetailView.h"
#include "FerrolinkKit/RemoteName.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/SiteStore.h"
#include "FerrolinkKit/tests/support/FakeRemoteTree.h"
#include "FerrolinkKit/tests/support/FakeSessionFactory.h"
#include "OrvoLog/Log.h"
#include "Platform/Secrets/MemorySecretStore.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QWindow>

namespace {

// Drops the handlers it is given and starts nothing, so the service built on it hears of no
// received file and no failed transfer during the test.
class IdleReceiver : public NearcastService::Receiver {
public:
    void setHandlers(FileReceived, TransferFailed) override {}
    void start() override {}
};

// What a label puts on screen: its text, or what is left of it once read as markup.
QString shown(const QLabel *label)
{
    // Under AutoText a label set to "<b>x</b>" counts as rich and comes back as "x", which no
    // longer equals the name; under PlainText the same text comes back whole.
    const Qt::TextFormat format = label->textFormat();
    const bool rich = format == Qt::RichText || (format == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (!rich)
        return label->text();
    QTextDocument document;
    document.setHtml(label->text());
    return document.toPlainText();
}

// What a style draws for a button's or menu entry's text: "&&" is "&", a lone "&" only marks the
// letter after it as the mnemonic.
QString drawn(const QString &text)
{
    // "R&&D" gives "R&D", while an unescaped "R&D" gives "RD". An ampersand at the very end has no
    // letter to mark and is kept.
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) == u'&' && i + 1 < text.size())
            ++i;
        out += text.at(i);
    }
    return out;
}

// A one-line place shows a line break as a space.
QString oneLine(QString text)
{
    return text.replace(u'\n', u' ');
}

template <typename T>
T *named(QObject *root, const QString &name)
{
    return root->findChild<T *>(name);
}

// Hidden boxes do not count, so a null result means that no such box is on screen, even if the
// object still exists.
QMessageBox *openBox(const QString &objectName)
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->objectName() == objectName && box->isVisible())
            return box;
    }
    return nullptr;
}

// Finds the label by the object name QMessageBox gives it internally, in order to judge the widget
// that is really drawn instead of the text() property.
QString boxTitle(QMessageBox *box)
{
    return shown(box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label")));
}

// The box must have an informative text: QMessageBox creates this label only when one is set.
QString boxMessage(QMessageBox *box)
{
    return shown(box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")));
}

} // namespace

class TestDataTexts : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void everyViewShowsNamesAsTheyStand_data();
    void everyViewShowsNamesAsTheyStand();

private:
    // A member, so that the directories named in the environment last through all data rows.
    QTemporaryDir m_home;
};

// Runs once, before any window or store exists, so that data, settings and secrets looked up later
// land in the temporary directory or in memory.
void TestDataTexts::initTestCase()
{
    QVERIFY(m_home.isValid());
    qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.filePath(QStringLiteral("data"))));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath(QStringLiteral("config"))));
    Log::shared().setSinks({});
    Platform::SecretStore::setShared(std::make_shared<Platform::MemorySecretStore>());
}

// Each name breaks differently when shown raw: tags vanish, "R&D" loses its ampersand to a
// mnemonic, "a&&b" shrinks to "a&b", and the line feed shows which places are limited to one line.
void TestDataTexts::everyViewShowsNamesAsTheyStand_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("markup") << QStringLiteral("<b>x</b>");
    QTest::newRow("ampersand") << QStringLiteral("R&D");
    QTest::newRow("two ampersands") << QStringLiteral("a&&b");
    QTest::newRow("image tag") << QStringLiteral("<img src=x>");
    QTest::newRow("line feed") << QStringLiteral("top\nbottom");
}

void TestDataTexts::everyViewShowsNamesAsTheyStand()
{
    QFETCH(QString, name);
    QTemporaryDir local;
    QVERIFY(local.isValid());

    // Files cannot hold "/" in their names; markup stays markup without it.
    const QString fileName = QString(name).replace(u'/', u'_');
    auto tree = std::make_shared<FakeRemoteTree>();
    // The markup row gives the folder "/home/<b>x<_b>", while the site's own name keeps its slash.
    // The folder stays empty so that its description appears later.
    const QString folder = QStringLiteral("/home/") + fileName;
    tree->addDirectory(QStringLiteral("/home"));
    tree->addDirectory(folder);
    FakeSessionFactory factory(tree);
    // Locals are destroyed in reverse order, so the store, sessions and services declared here
    // outlive the window and the view handed to it.
    SiteStore store(local.path(), QStringLiteral("Ferrolink"), QStringLiteral("Sites.json"));
    SessionRegistry sessions(factory.maker());
    NearcastService nearcast([](const NearcastConfig &) { return std::make_unique<IdleReceiver>(); },
                             NearcastConfig(QStringLiteral("Ferrolink"),
                                            NearcastConfig::Parameters{.deviceName = QStringLiteral("Workstation"),
                                                                       .peerID = QStringLiteral("texts"),
                                                                       .destinationDirectory = local.path()}));
    AppNotifications notifications;
    MainWindow window([](AppMenus::Command) {});
    auto *content = new ContentView(store, sessions, nearcast, notifications);
    window.setContentView(content);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    TransferSite site;
    site.name = name;
    site.host = QStringLiteral("files.example.test");
    site.username = QStringLiteral("ada");
    // The site must be in the store before it is selected, because the hub receives only its id.
    QVERIFY(store.add(site));
    content->hub().setSelectedSiteID(site.id);
    SiteDetailView *pane = content->detailView();
    QVERIFY(pane);

    // The sidebar's row and the window's title.
    auto *sites = window.findChild<QWidget *>(QStringLiteral("sitesSidebar"))->findChild<QListView *>();
    QVERIFY(sites);
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(sites);
    QVERIFY(list);
    QTRY_VERIFY(list->childCount() >= 1);
    QCOMPARE(list->child(0)->text(QAccessible::Name), name);
    // Read from the native window, which exists once the window is shown; there a line break has
    // become a space.
    QTRY_COMPARE(window.windowHandle()->title(), oneLine(name));

    // The connection panel.
    auto *panelName = named<QLabel>(pane, QStringLiteral("panelName"));
    QVERIFY(panelName);
    QCOMPARE(shown(panelName), name);

    // Connected: the path bar, the empty folder, the error row and the banner.
    auto browser = pane->browser();
    browser->connect(QStringLiteral("secret"));
    // Waits for the first listing as well as the connection, so that navigate() does not start
    // while a load is still running.
    QTRY_VERIFY(browser->state().kind() == RemoteBrowser::State::Kind::Connected && !browser->isLoading());
    browser->navigate(folder);
    QTRY_VERIFY(browser->currentPath() == folder && !browser->isLoading());
    QAbstractButton *crumb = nullptr;
    for (auto *button : pane->findChildren<QToolButton *>()) {
        if (button->objectName().startsWith(QStringLiteral("crumb")) && button->isVisible())
            crumb = button; // the last one shown is the current folder
    }
    QVERIFY(crumb);
    // Remote names show their readable form: control characters stand as U+FFFD.
    QCOMPARE(drawn(crumb->text()), oneLine(RemoteName::readable(fileName)));
    // An unescaped "R&D" would yield the shortcut Alt+D here; the escaped form yields an empty
    // sequence.
    QCOMPARE(QKeySequence::mnemonic(crumb->text()), QKeySequence());
    auto *empty = named<QLabel>(pane, QStringLiteral("emptyDescription"));
    QVERIFY(empty);
    QTRY_VERIFY(empty->isVisible());
    // Unlike the crumb, this text carries the path unaltered, line feed included.
    QCOMPARE(shown(empty), QStringLiteral("Nothing in %1.").arg(folder));

    const QString error = QStringLiteral("Couldn't open %1").arg(fileName);
    // Set directly on the browser, so the error row appears without a failing operation.
    browser->setLastError(error);
    auto *errorText = named<QLabel>(pane, QStringLiteral("errorText"));
    QVERIFY(errorText);
    QTRY_VERIFY(errorText->isVisible());
    QCOMPARE(shown(errorText), error);

    const QString banner = QStringLiteral("Public URL copied \u2014 %1").arg(fileName);
    pane->state().setBanner(banner);
    auto *bannerText = named<QLabel>(pane, QStringLiteral("bannerText"));
    QVERIFY(bannerText);
    // Compared without waiting: the label has to follow setBanner() at once. The banner is a
    // one-line place, unlike the error row above.
    QCOMPARE(shown(bannerText), oneLine(banner));
    pane->state().setBanner(std::nullopt);

    // The dialogs: overwrite, delete and disconnect.
    pane->state().setOverwriteCandidates({QUrl::fromLocalFile(local.filePath(fileName))});
    QMessageBox *overwrite = nullptr;
    // The box is opened by the state change alone; no file of this name exists locally or in the
    // remote tree. The assignment inside the macro is repeated until the box is found.
    QTRY_VERIFY((overwrite = openBox(QStringLiteral("overwriteConfirmation"))));
    QCOMPARE(boxMessage(overwrite), QStringLiteral("%1 already exists in %2 and will be replaced.").arg(fileName, folder));
    pane->state().setOverwriteCandidates({});
    // Clearing the state must also close the box, and waiting for that keeps it from overlapping
    // the next dialog.
    QTRY_VERIFY(!openBox(QStringLiteral("overwriteConfirmation")));

    pane->state().setPendingDelete(RemoteFile(fileName, folder + QStringLiteral("/") + fileName, RemoteFile::Kind::File,
                                              1, std::nullopt, 0100644));
    QMessageBox *remove = nullptr;
    QTRY_VERIFY((remove = openBox(QStringLiteral("deleteConfirmation"))));
    // This dialog is held to the readable form of the remote name, whereas the overwrite message
    // above is held to the raw one.
    QCOMPARE(boxTitle(remove), QStringLiteral("Delete %1?").arg(RemoteName::readable(fileName)));
    QCOMPARE(remove->windowHandle()->title(), oneLine(QStringLiteral("Delete %1?").arg(RemoteName::readable(fileName))));
    pane->state().setPendingDelete(std::nullopt);
    QTRY_VERIFY(!openBox(QStringLiteral("deleteConfirmation")));

    pane->state().setConfirmingDisconnect(true);
    QMessageBox *disconnect = nullptr;
    QTRY_VERIFY((disconnect = openBox(QStringLiteral("disconnectConfirmation"))));
    // A site name is the user's own text, so it is expected exactly as entered, slash and line
    // feed included.
    QCOMPARE(boxTitle(disconnect), QStringLiteral("Disconnect from %1?").arg(name));
    pane->state().setConfirmingDisconnect(false);
    QTRY_VERIFY(!openBox(QStringLiteral("disconnectConfirmation")));

    // A later launch's own alert, before it has a window: the documents it could not hand over.
    const QString document = local.filePath(fileName);
    QString handOffMessage;
    // Queued before the call because showAlert() returns only after its box is closed. The
    // callback runs in the alert's own event loop, copies the message and accepts the box, which
    // lets the test go on.
    QTimer::singleShot(0, [&handOffMessage] {
        if (QMessageBox *box = openBox(QStringLiteral("singleInstanceAlert"))) {
            handOffMessage = boxMessage(box);
            box->accept();
        }
    });
    InstanceHandoff::showAlert(InstanceHandoff::alertTitle(), InstanceHandoff::notHandedOverMessage({document}));
    // If the callback found no box, the captured message is still empty and this comparison fails.
    QCOMPARE(handOffMessage, InstanceHandoff::notHandedOverMessage({document}));
}

QTEST_MAIN(TestDataTexts)
#include "tst_datatexts.moc"
