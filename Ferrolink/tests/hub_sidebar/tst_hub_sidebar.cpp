/*
 * Tests the site list from the store up to the visible sidebar. Each test changes a SiteStore in a
 * temporary folder and checks that SitesListModel follows with precise row signals, or drives a
 * SitesSidebar by mouse, keyboard and accessibility interface and watches the signals it sends
 * out. Selections and row actions are compared by site id, because row numbers shift as the store
 * changes. The last tests paint rows into images and measure pixels, for the contrast of the lock
 * symbol and for the wrapping of long names.
 */
#include "Ferrolink/Shell/ContentUnavailableView.h"
#include "Ferrolink/Shell/SiteMenus.h"
#include "Ferrolink/Shell/SiteRowDelegate.h"
#include "Ferrolink/Shell/SitesListModel.h"
#include "Ferrolink/Shell/SitesSidebar.h"
#include "FerrolinkKit/SiteStore.h"
#include "OrvoLog/Log.h"
#include "OrvoUIKit/KitPalette.h"
#include "Platform/Secrets/MemorySecretStore.h"
#include "TestSupport/AppFont.h"
#include "TestSupport/DarkPalette.h"
#include "TestSupport/KeyboardSupport.h"
#include "TestSupport/OddTexts.h"

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSplitter>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

using TestSupport::menuOpens;
using TestSupport::tabStops;

using SiteMenus::Action;

namespace {

// The port follows the protocol, 22 for SFTP and 21 otherwise, and appears in the summary texts
// the tests compare. The user is fixed to "ada" for the same reason.
TransferSite site(const QString &name, const QString &host = QStringLiteral("example.org"),
                  TransferProtocolKind kind = TransferProtocolKind::Sftp)
{
    TransferSite s;
    s.name = name;
    s.host = host;
    s.username = QStringLiteral("ada");
    s.transferProtocol = kind;
    s.port = kind == TransferProtocolKind::Sftp ? 22 : 21;
    return s;
}

// Reads the display text of the rows from top to bottom, so one comparison checks names, order and
// row count together.
QStringList rowNames(const QAbstractItemModel &model)
{
    QStringList names;
    for (int row = 0; row < model.rowCount(); ++row)
        names << model.index(row, 0).data().toString();
    return names;
}

QStringList titles(const QList<SiteMenus::Item> &items)
{
    QStringList out;
    for (const SiteMenus::Item &item : items)
        out << item.title;
    return out;
}

} // namespace

// init() and cleanup() run around each test and each data row, so every one starts with an empty
// store. Sidebars and models are locals of the tests and are gone before cleanup() drops the store
// they refer to.
class TestHubSidebar : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void rowsShowNameSummaryAndProtocol();
    void followsTheStoreRowByRow();
    void reorderingAndReloadingAreFollowedToo();
    void bigImportIsFollowedInBulk();
    void menus();
    void emptyStateAndMenuStates();
    void selectionIsReportedAndSetQuietly();
    void deleteKeyAndRowMenu();
    void rowsDoWhatAClickDoes_data();
    void rowsDoWhatAClickDoes();
    void settingsMenuByKeyboardAndAction_data();
    void settingsMenuByKeyboardAndAction();
    void rowMenuByKeyboardAndAction_data();
    void rowMenuByKeyboardAndAction();
    void rowsCanBeSelectedThroughTheSelection();
    void lockStandsOutFromItsRow_data();
    void lockStandsOutFromItsRow();
    void rowsFollowTheWidthTheyAreDrawnAt_data();
    void rowsFollowTheWidthTheyAreDrawnAt();

private:
    // Declared before the store, so on destruction the store goes first and its folder after it.
    std::unique_ptr<QTemporaryDir> m_base;
    std::unique_ptr<SiteStore> m_store;
};

void TestHubSidebar::init()
{
    m_base = std::make_unique<QTemporaryDir>();
    Log::shared().setSinks({});
    // The secret store is shared by the whole process. It is replaced before the SiteStore is
    // built, so the store finds the replacement from its first use on.
    Platform::SecretStore::setShared(std::make_shared<Platform::MemorySecretStore>());
    // The same three arguments name the same file again in reorderingAndReloadingAreFollowedToo,
    // where a second store opens it.
    m_store = std::make_unique<SiteStore>(m_base->path(), QStringLiteral("Ferrolink"), QStringLiteral("Sites.json"));
}

void TestHubSidebar::cleanup()
{
    // The site store goes first, so it does not outlive the secret store set for it. The folder
    // stays until the next init() replaces it or the test object is destroyed.
    m_store.reset();
    Platform::SecretStore::setShared(nullptr);
}

void TestHubSidebar::rowsShowNameSummaryAndProtocol()
{
    // The blanks around the name must not reach the row, and the next site, without a name, must
    // be listed under its host.
    m_store->add(site(QStringLiteral("  Web  "), QStringLiteral("web.example.org")));
    m_store->add(site(QString(), QStringLiteral("ftp.example.org"), TransferProtocolKind::Ftp));
    SitesListModel model(*m_store);
    // The tester watches the model's signals and checks them against the rules for item models. In
    // this mode a breach fails the running test.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(rowNames(model), (QStringList{QStringLiteral("Web"), QStringLiteral("ftp.example.org")}));
    const QModelIndex web = model.index(0);
    QCOMPARE(web.data(SitesListModel::SummaryRole).toString(), QStringLiteral("ada@web.example.org:22 \u00B7 SFTP"));
    QCOMPARE(web.data(SitesListModel::SiteIDRole).toUuid(), m_store->sites().first().id);
    QCOMPARE(web.data(SitesListModel::IsSecureRole).toBool(), true);
    QCOMPARE(model.index(1).data(SitesListModel::IsSecureRole).toBool(), false);
    QCOMPARE(model.index(1).data(Qt::AccessibleDescriptionRole).toString(),
             QStringLiteral("ada@ftp.example.org:21 \u00B7 FTP"));
    QCOMPARE(model.row(m_store->sites().last().id), 1);
    // An id that belongs to no site gives -1, not row 0, so callers can tell it from a real row.
    QCOMPARE(model.row(QUuid::createUuid()), -1);
}

// Checks that each change in the store becomes the smallest matching model signal. A reset would
// also give the right names, but it would invalidate persistent indexes, and with them a view's
// selection.
void TestHubSidebar::followsTheStoreRowByRow()
{
    QList<TransferSite> sites;
    for (int i = 0; i < 5; ++i) {
        sites << site(QStringLiteral("S%1").arg(i), QStringLiteral("h%1.example.org").arg(i));
        m_store->add(sites.last());
    }
    SitesListModel model(*m_store);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    // Points at S3. Its row and text are checked after each change to show that the model moves
    // persistent indexes along.
    QPersistentModelIndex kept = model.index(3);

    m_store->remove(sites[1]);
    QCOMPARE(removed.count(), 1);
    // Argument 1 of rowsRemoved is the first removed row. S1 was row 1, so S3 moves up from row 3
    // to row 2.
    QCOMPARE(removed.first().at(1).toInt(), 1);
    QCOMPARE(kept.row(), 2);

    // A copy keeps the id, so upsert() changes the stored site instead of adding another. The
    // changed row is 2, not 3, since S1 is already gone.
    TransferSite renamed = sites[3];
    renamed.name = QStringLiteral("Renamed");
    m_store->upsert(renamed);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().at(0).toModelIndex().row(), 2);
    QCOMPARE(kept.data().toString(), QStringLiteral("Renamed"));

    // An import appends a run of rows.
    SiteStore::ImportPlan plan;
    // The plan is filled by hand and holds no conflicts, so the resolution passed below has
    // nothing to decide.
    plan.fresh = {site(QStringLiteral("N1"), QStringLiteral("n1.example.org")),
                  site(QStringLiteral("N2"), QStringLiteral("n2.example.org"))};
    m_store->applyImport(plan, SiteStore::ConflictResolution::Skip);
    QCOMPARE(rowNames(model), (QStringList{QStringLiteral("S0"), QStringLiteral("S2"), QStringLiteral("Renamed"),
                                           QStringLiteral("S4"), QStringLiteral("N1"), QStringLiteral("N2")}));
    QCOMPARE(reset.count(), 0);
    // The number of insert signals is left open here, one for the run or one per row.
    // bigImportIsFollowedInBulk is the test that asks for exactly one.
    QVERIFY(inserted.count() >= 1);
    QCOMPARE(kept.row(), 2);
}

// Large imports must reach the views as one signal per contiguous range, not one per row: 100
// edits in the middle give one dataChanged and 500 new sites one rowsInserted.
void TestHubSidebar::bigImportIsFollowedInBulk()
{
    QList<TransferSite> stored;
    for (int i = 0; i < 300; ++i)
        stored << site(QStringLiteral("S%1").arg(i), QStringLiteral("h%1.example.org").arg(i));
    // Stored before the model and the spies exist, so the counts below belong to the second import
    // alone.
    m_store->importSites(stored);
    SitesListModel model(*m_store);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

    // Rows 100 to 199 edited in the document, 500 new sites after them.
    QList<TransferSite> incoming;
    for (int i = 100; i < 200; ++i) {
        // The copy keeps the id of the stored site, so the plan treats it as a conflict and
        // Replace updates it in place.
        TransferSite edited = stored[i];
        edited.remotePath = QStringLiteral("/edited");
        incoming << edited;
    }
    for (int i = 0; i < 500; ++i)
        incoming << site(QStringLiteral("N%1").arg(i), QStringLiteral("n%1.example.org").arg(i));
    m_store->applyImport(m_store->planImport(incoming), SiteStore::ConflictResolution::Replace);

    QCOMPARE(reset.count(), 0);
    QCOMPARE(inserted.count(), 1);
    // Arguments 1 and 2 are the first and last new row, both inclusive: 300 rows exist, so 500
    // more fill 300 to 799.
    QCOMPARE(inserted.first().at(1).toInt(), 300);
    QCOMPARE(inserted.first().at(2).toInt(), 799);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().at(0).toModelIndex().row(), 100);
    QCOMPARE(changed.first().at(1).toModelIndex().row(), 199);
    QCOMPARE(model.rowCount(), 800);
    // The edited row still carries the original id at its old position, so replacing neither moved
    // the site nor gave it a new identity.
    QCOMPARE(model.index(150).data(SitesListModel::SiteIDRole).toUuid(), stored[150].id);
    QCOMPARE(model.site(150)->remotePath, QStringLiteral("/edited"));
    QCOMPARE(model.index(799).data().toString(), QStringLiteral("N499"));
}

void TestHubSidebar::reorderingAndReloadingAreFollowedToo()
{
    for (int i = 0; i < 4; ++i)
        m_store->add(site(QStringLiteral("S%1").arg(i), QStringLiteral("h%1.example.org").arg(i)));
    SitesListModel model(*m_store);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    // The target is counted before the row is taken out, so 4 means behind the last of the four
    // rows and S0 ends up at the bottom.
    m_store->move({0}, 4);
    QCOMPARE(rowNames(model), (QStringList{QStringLiteral("S1"), QStringLiteral("S2"), QStringLiteral("S3"),
                                           QStringLiteral("S0")}));

    // Another store writes the file; this one reads it: a removal and an insertion in one go.
    SiteStore other(m_base->path(), QStringLiteral("Ferrolink"), QStringLiteral("Sites.json"));
    // Entry 1 is S2, as the file already has the order S1, S2, S3, S0 from the move above. Without
    // S2 and with "Middle" appended, the reload must give S1, S3, S0, Middle.
    other.remove(other.sites().at(1));
    other.upsert(site(QStringLiteral("Middle"), QStringLiteral("m.example.org")));
    m_store->load();
    QCOMPARE(rowNames(model), (QStringList{QStringLiteral("S1"), QStringLiteral("S3"), QStringLiteral("S0"),
                                           QStringLiteral("Middle")}));
    // Reading an unchanged file again must not add or lose rows.
    m_store->load();
    QCOMPARE(model.rowCount(), 4);
}

// Checks the menu descriptions as plain data, without a QMenu. The order matters because the
// separator and enabled checks address entries by position.
void TestHubSidebar::menus()
{
    const QList<SiteMenus::Item> row = SiteMenus::rowMenu();
    QCOMPARE(titles(row), (QStringList{QStringLiteral("Edit\u2026"), QStringLiteral("Duplicate"),
                                       QStringLiteral("Export Site\u2026"), QStringLiteral("Share Site via Nearcast\u2026"),
                                       QStringLiteral("Delete")}));
    QCOMPARE(row.at(2).separatorBefore, true);
    QCOMPARE(row.at(4).separatorBefore, true);
    QCOMPARE(row.at(4).destructive, true);
    QCOMPARE(row.at(0).destructive, false);

    // Both entries that send sites out need at least one site, while importing must stay possible
    // with an empty store.
    for (bool hasSites : {false, true}) {
        const QList<SiteMenus::Item> settings = SiteMenus::siteSettingsMenu(hasSites);
        QCOMPARE(titles(settings), (QStringList{QStringLiteral("Export All Sites\u2026"),
                                                QStringLiteral("Nearcast All Sites\u2026"),
                                                QStringLiteral("Import Sites\u2026")}));
        QCOMPARE(settings.at(0).enabled, hasSites);
        QCOMPARE(settings.at(1).enabled, hasSites);
        QCOMPARE(settings.at(2).enabled, true);
        QCOMPARE(settings.at(0).symbol, QStringLiteral("square.and.arrow.up"));
        QCOMPARE(settings.at(1).symbol, QStringLiteral("dot.radiowaves.left.and.right"));
        QCOMPARE(settings.at(2).symbol, QStringLiteral("square.and.arrow.down"));
    }
}

void TestHubSidebar::emptyStateAndMenuStates()
{
    SitesSidebar sidebar(*m_store);
    sidebar.resize(260, 500);
    // isVisible() is false for a child of a hidden window, so the sidebar has to be shown before
    // visibility is checked.
    sidebar.show();
    QVERIFY(sidebar.showsEmptyState());
    QCOMPARE(sidebar.emptyState()->title(), QStringLiteral("No Sites"));
    QCOMPARE(sidebar.emptyState()->description(), QStringLiteral("Add an SFTP site to get started."));
    QVERIFY(sidebar.emptyState()->isVisible());
    QCOMPARE(sidebar.addSiteButton()->toolTip(), QStringLiteral("Add a new site"));
    QCOMPARE(sidebar.siteSettingsButton()->toolTip(), QStringLiteral("Share or import site settings"));
    // Looks an action up by object name at each call, so the same helper sees the state before and
    // after a site is added.
    auto enabled = [&](const QString &name) { return sidebar.siteSettingsMenu()->findChild<QAction *>(name)->isEnabled(); };
    QVERIFY(!enabled(QStringLiteral("exportAllSitesAction")));
    QVERIFY(!enabled(QStringLiteral("nearcastAllSitesAction")));
    QVERIFY(enabled(QStringLiteral("importSitesAction")));

    // The button in the empty state and the one in the toolbar must send the same signal, hence
    // two clicks and a count of 2.
    QSignalSpy add(&sidebar, &SitesSidebar::addSiteRequested);
    QTest::mouseClick(sidebar.emptyState()->actionButton(), Qt::LeftButton);
    QTest::mouseClick(sidebar.addSiteButton(), Qt::LeftButton);
    QCOMPARE(add.count(), 2);

    m_store->add(site(QStringLiteral("One")));
    QVERIFY(!sidebar.showsEmptyState());
    QVERIFY(sidebar.list()->isVisible());
    QVERIFY(enabled(QStringLiteral("exportAllSitesAction")));
    QVERIFY(enabled(QStringLiteral("nearcastAllSitesAction")));

    QSignalSpy settings(&sidebar, &SitesSidebar::settingsAction);
    // This entry was disabled until the site was added above, and a disabled action ignores
    // trigger().
    sidebar.siteSettingsMenu()->findChild<QAction *>(QStringLiteral("nearcastAllSitesAction"))->trigger();
    QCOMPARE(settings.count(), 1);
    QCOMPARE(settings.first().at(0).value<Action>(), Action::NearcastAllSites);

    // Removing the last site must bring the empty state back without the sidebar being built anew.
    m_store->remove(m_store->sites().first());
    QVERIFY(sidebar.showsEmptyState());
}

// The signal reports what the user selects. A selection set by code must stay silent, or an owner
// that sets it in reply to the signal would be called again.
void TestHubSidebar::selectionIsReportedAndSetQuietly()
{
    const TransferSite a = site(QStringLiteral("A"), QStringLiteral("a.example.org"));
    const TransferSite b = site(QStringLiteral("B"), QStringLiteral("b.example.org"));
    m_store->add(a);
    m_store->add(b);
    SitesSidebar sidebar(*m_store);
    sidebar.resize(260, 500);
    sidebar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
    QSignalSpy selected(&sidebar, &SitesSidebar::selectionChanged);

    // visualRect() gives viewport coordinates, so the click is sent to the viewport and not to the
    // list around it.
    const QRect rowB = sidebar.list()->visualRect(sidebar.model().index(1));
    QTest::mouseClick(sidebar.list()->viewport(), Qt::LeftButton, {}, rowB.center());
    QCOMPARE(selected.count(), 1);
    QCOMPARE(selected.first().at(0).value<std::optional<QUuid>>(), std::optional<QUuid>(b.id));
    QCOMPARE(sidebar.selectedSiteID(), b.id);

    sidebar.setSelectedSiteID(a.id);
    sidebar.setSelectedSiteID(std::nullopt);
    // Still the one signal from the click: neither selecting A nor clearing the selection by code
    // added another.
    QCOMPARE(selected.count(), 1);
    QCOMPARE(sidebar.selectedSiteID(), std::nullopt);

    // The selected row survives the removal of another.
    sidebar.setSelectedSiteID(b.id);
    // A is row 0, so B moves from row 1 to row 0. Its selection must follow the site and not the
    // row number.
    m_store->remove(a);
    QCOMPARE(sidebar.selectedSiteID(), b.id);
}

void TestHubSidebar::deleteKeyAndRowMenu()
{
    const TransferSite a = site(QStringLiteral("A"), QStringLiteral("a.example.org"));
    // Z takes row 0 so that A is row 1. The delete request carries row numbers, and a wrong
    // constant 0 would otherwise go unnoticed.
    m_store->add(site(QStringLiteral("Z"), QStringLiteral("z.example.org")));
    m_store->add(a);
    SitesSidebar sidebar(*m_store);
    sidebar.show();
    QSignalSpy deletes(&sidebar, &SitesSidebar::deleteRowsRequested);
    sidebar.list()->setFocus();
    QTest::keyClick(sidebar.list(), Qt::Key_Delete);
    QCOMPARE(deletes.count(), 0); // nothing selected
    sidebar.setSelectedSiteID(a.id);
    QTest::keyClick(sidebar.list(), Qt::Key_Delete);
    QCOMPARE(deletes.count(), 1);
    QCOMPARE(deletes.first().at(0).value<QList<int>>(), QList<int>{1});

    QSignalSpy rowActions(&sidebar, &SitesSidebar::rowAction);
    // Made without a parent, so the unique_ptr is the sole owner of the menu.
    std::unique_ptr<QMenu> menu(sidebar.makeRowMenu(a, nullptr));
    QStringList texts;
    // Separators become "|", so one comparison covers both the entries and their grouping.
    for (QAction *action : menu->actions())
        texts << (action->isSeparator() ? QStringLiteral("|") : action->text());
    QCOMPARE(texts, (QStringList{QStringLiteral("Edit\u2026"), QStringLiteral("Duplicate"), QStringLiteral("|"),
                                 QStringLiteral("Export Site\u2026"), QStringLiteral("Share Site via Nearcast\u2026"),
                                 QStringLiteral("|"), QStringLiteral("Delete")}));
    menu->findChild<QAction *>(QStringLiteral("duplicateSiteAction"))->trigger();
    QCOMPARE(rowActions.count(), 1);
    QCOMPARE(rowActions.first().at(0).value<Action>(), Action::Duplicate);
    // The action carries the site itself, so a receiver need not ask which row is selected.
    QCOMPARE(rowActions.first().at(1).value<TransferSite>().id, a.id);
}

void TestHubSidebar::rowsDoWhatAClickDoes_data()
{
    QTest::addColumn<bool>("byAction");
    QTest::newRow("Enter") << false;
    QTest::newRow("accessibility action") << true;
}

// Pressing Enter on the current row, or its accessibility press action, must select it just as a
// click would. Both ways end in the same checks: one signal, with the id of B.
void TestHubSidebar::rowsDoWhatAClickDoes()
{
    QFETCH(bool, byAction);
    const TransferSite a = site(QStringLiteral("A"), QStringLiteral("a.example.org"));
    const TransferSite b = site(QStringLiteral("B"), QStringLiteral("b.example.org"));
    m_store->add(a);
    m_store->add(b);
    SitesSidebar sidebar(*m_store);
    sidebar.resize(260, 500);
    sidebar.show();
    // Key events need an active window with focus, so waiting for the window to be exposed would
    // not be enough.
    QVERIFY(QTest::qWaitForWindowActive(&sidebar));
    QSignalSpy selected(&sidebar, &SitesSidebar::selectionChanged);
    // The focus on B without selecting it, as after Tab and the arrow keys with Ctrl.
    sidebar.list()->setFocus();
    // NoUpdate moves the current index and leaves the selection alone. This gives the state where
    // the focused row and the selected row differ.
    sidebar.list()->selectionModel()->setCurrentIndex(sidebar.model().index(1), QItemSelectionModel::NoUpdate);
    QCOMPARE(sidebar.selectedSiteID(), std::nullopt);

    if (byAction) {
        // The accessible children of the list are its rows, so child 1 is B. The number of
        // children is checked before child 1 is used.
        QAccessibleInterface *rows = QAccessible::queryAccessibleInterface(sidebar.list());
        QVERIFY(rows && rows->childCount() == 2);
        QAccessibleInterface *row = rows->child(1);
        QVERIFY(row && row->actionInterface());
        QCOMPARE(row->role(), QAccessible::ListItem);
        QVERIFY(row->text(QAccessible::Name).startsWith(QStringLiteral("B")));
        QCOMPARE(row->actionInterface()->actionNames(),
                 (QStringList{QAccessibleActionInterface::pressAction(), QAccessibleActionInterface::showMenuAction()}));
        row->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        // Retries for a while, so the press may take effect after doAction() has returned.
        QTRY_COMPARE(selected.count(), 1);
        // Pressed again it stays selected, as a second click leaves it.
        row->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        // Gives a late effect of the second press time to arrive. Without it the count below could
        // be compared too early and miss an extra signal.
        QTest::qWait(0);
        QCoreApplication::processEvents();
    } else {
        // Return and the Enter key of the number pad are different key codes, so both are tried.
        // The second finds B already selected and must not report it again.
        QTest::keyClick(sidebar.list(), Qt::Key_Return);
        QCOMPARE(selected.count(), 1);
        QTest::keyClick(sidebar.list(), Qt::Key_Enter, Qt::KeypadModifier);
    }
    QCOMPARE(selected.count(), 1);
    QCOMPARE(selected.first().at(0).value<std::optional<QUuid>>(), std::optional<QUuid>(b.id));
    QCOMPARE(sidebar.selectedSiteID(), b.id);
}

// Each value is either the word "space", for a real key press, or the name of an accessibility
// action that the test passes on to doAction() unchanged.
void TestHubSidebar::settingsMenuByKeyboardAndAction_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Tab, then Space") << QStringLiteral("space");
    QTest::newRow("Press action") << QAccessibleActionInterface::pressAction();
    QTest::newRow("ShowMenu action") << QAccessibleActionInterface::showMenuAction();
}

void TestHubSidebar::settingsMenuByKeyboardAndAction()
{
    QFETCH(QString, how);
    m_store->add(site(QStringLiteral("A")));
    SitesSidebar sidebar(*m_store);
    sidebar.resize(260, 500);
    sidebar.show();
    QVERIFY(QTest::qWaitForWindowActive(&sidebar));
    auto *add = sidebar.findChild<QToolButton *>(QStringLiteral("addSiteButton"));
    auto *settings = sidebar.findChild<QToolButton *>(QStringLiteral("siteSettingsButton"));
    auto *menu = sidebar.findChild<QMenu *>(QStringLiteral("siteSettingsMenu"));
    QVERIFY(add && settings && menu);
    // Both buttons and the list must be reachable with Tab, or the menu could not be opened
    // without a mouse.
    const QList<QWidget *> stops = tabStops(add);
    QVERIFY(stops.contains(add));
    QVERIFY(stops.contains(settings));
    QVERIFY(stops.contains(sidebar.list()));

    QAccessibleInterface *button = QAccessible::queryAccessibleInterface(settings);
    QVERIFY(button && button->actionInterface());
    QCOMPARE(button->text(QAccessible::Name), QStringLiteral("Site Settings"));
    if (how == QLatin1String("space")) {
        settings->setFocus(Qt::TabFocusReason);
        QVERIFY(menuOpens(menu, [&] { QTest::keyClick(settings, Qt::Key_Space); }));
    } else {
        QVERIFY(button->actionInterface()->actionNames().contains(how));
        QVERIFY(menuOpens(menu, [&] { button->actionInterface()->doAction(how); }));
    }
    // An entry chosen by its accessibility action closes the menu, as a click on it does.
    QSignalSpy chosen(&sidebar, &SitesSidebar::settingsAction);
    bool closed = false;
    // showMenu() returns only when the menu has closed. The check is therefore queued first and
    // runs in the menu's own event loop while the menu is open.
    QTimer::singleShot(0, menu, [&] {
        QAction *import = menu->findChild<QAction *>(QStringLiteral("importSitesAction"));
        QVERIFY(import);
        QAccessibleInterface *menuNode = QAccessible::queryAccessibleInterface(menu);
        // Finds the entry by its accessible name, as assistive technology would, and not by
        // position.
        for (int i = 0; menuNode && i < menuNode->childCount(); ++i) {
            QAccessibleInterface *item = menuNode->child(i);
            if (item && item->text(QAccessible::Name) == import->text())
                item->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        }
        // The state is noted before close(), which would hide the menu in any case. The explicit
        // close() makes showMenu() return even when the entry did not close the menu.
        closed = !menu->isVisible();
        menu->close();
    });
    settings->showMenu();
    QVERIFY(closed);
    QCOMPARE(chosen.count(), 1);
}

void TestHubSidebar::rowMenuByKeyboardAndAction_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Shift+F10") << QStringLiteral("shift+f10");
    QTest::newRow("Menu key") << QStringLiteral("menu");
    QTest::newRow("ShowMenu action") << QAccessibleActionInterface::showMenuAction();
}

// A site row's menu (Duplicate, Export, Share, Delete) is reached as a file row's is: with the
// context-menu key, Shift+F10, or the row's "ShowMenu" action.
void TestHubSidebar::rowMenuByKeyboardAndAction()
{
    QFETCH(QString, how);
    const TransferSite a = site(QStringLiteral("A"), QStringLiteral("a.example.org"));
    // "&" is a mnemonic mark in menu texts and "<b>" is markup in rich text. The menu's accessible
    // name must show both exactly as they were typed.
    const TransferSite b = site(QStringLiteral("B & <b>C</b>"), QStringLiteral("b.example.org"));
    m_store->add(a);
    m_store->add(b);
    SitesSidebar sidebar(*m_store);
    sidebar.resize(260, 500);
    sidebar.show();
    QVERIFY(QTest::qWaitForWindowActive(&sidebar));
    sidebar.list()->setFocus();
    sidebar.setSelectedSiteID(a.id);
    // A stays selected while B becomes the current row, so the test can tell for which of the two
    // the menu opens. It has to be B.
    sidebar.list()->selectionModel()->setCurrentIndex(sidebar.model().index(1), QItemSelectionModel::NoUpdate);
    QSignalSpy chosen(&sidebar, &SitesSidebar::rowAction);

    if (how == QLatin1String("shift+f10")) {
        QTest::keyClick(sidebar.list(), Qt::Key_F10, Qt::ShiftModifier);
    } else if (how == QLatin1String("menu")) {
        QTest::keyClick(sidebar.list(), Qt::Key_Menu);
    } else {
        QAccessibleInterface *rows = QAccessible::queryAccessibleInterface(sidebar.list());
        QVERIFY(rows && rows->childCount() == 2);
        QAccessibleInterface *row = rows->child(1);
        QVERIFY(row->actionInterface()->actionNames().contains(how));
        row->actionInterface()->doAction(how);
    }
    QMenu *menu = nullptr;
    // The menu may open after the key press has been handled, so the test waits for a popup. The
    // assignment inside the condition keeps the popup that was found, and another kind of widget
    // would leave the pointer null.
    QVERIFY(QTest::qWaitFor([&] { return (menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())); }));
    QCOMPARE(menu->objectName(), QStringLiteral("siteRowMenu"));
    QCOMPARE(menu->accessibleName(), b.displayName());
    QAction *duplicate = menu->findChild<QAction *>(QStringLiteral("duplicateSiteAction"));
    QVERIFY(duplicate);
    duplicate->trigger();
    // Triggering an entry must also take the popup down, which may need another turn of the event
    // loop.
    QTRY_VERIFY(!QApplication::activePopupWidget());
    QCOMPARE(chosen.count(), 1);
    QCOMPARE(chosen.first().at(0).value<Action>(), Action::Duplicate);
    QCOMPARE(chosen.first().at(1).value<TransferSite>().id, b.id);
    // Opening the menu does not change the selection.
    QCOMPARE(sidebar.selectedSiteID(), a.id);
}

// Assistive technology selects a site through the list's row selection, as a click does.
void TestHubSidebar::rowsCanBeSelectedThroughTheSelection()
{
    // Goes through the table interface that Qt offers for item views. The result is compared on
    // both sides, in the signals of the sidebar and in the states reported by the accessible rows.
    const TransferSite a = site(QStringLiteral("A"), QStringLiteral("a.example.org"));
    const TransferSite b = site(QStringLiteral("B"), QStringLiteral("b.example.org"));
    m_store->add(a);
    m_store->add(b);
    SitesSidebar sidebar(*m_store);
    sidebar.show();
    QSignalSpy selected(&sidebar, &SitesSidebar::selectionChanged);
    QAccessibleInterface *rows = QAccessible::queryAccessibleInterface(sidebar.list());
    QVERIFY(rows && rows->tableInterface());
    QAccessibleTableInterface *table = rows->tableInterface();
    QCOMPARE(table->rowCount(), 2);
    QVERIFY(table->selectedRows().isEmpty());
    QVERIFY(table->selectRow(1));
    QCOMPARE(selected.count(), 1);
    QCOMPARE(selected.last().at(0).value<std::optional<QUuid>>(), std::optional<QUuid>(b.id));
    QCOMPARE(table->selectedRows(), QList<int>{1});
    QVERIFY(rows->child(1)->state().selected);
    QVERIFY(!rows->child(0)->state().selected);
    // Selecting another row replaces the selection and does not extend it, so the count below
    // stays 1.
    QVERIFY(table->selectRow(0));
    QCOMPARE(sidebar.selectedSiteID(), a.id);
    QCOMPARE(table->selectedRowCount(), 1);
    QVERIFY(table->unselectRow(0));
    QCOMPARE(sidebar.selectedSiteID(), std::nullopt);
    // Clearing the selection is reported as well, with an empty optional in place of an id.
    QCOMPARE(selected.last().at(0).value<std::optional<QUuid>>(), std::nullopt);
    // The row is no longer selected, so a second attempt has nothing to do and reports false.
    QVERIFY(!table->unselectRow(0));
}

void TestHubSidebar::lockStandsOutFromItsRow_data()
{
    QTest::addColumn<QPalette>("palette");
    // The style is needed just for its palette, which is copied into the table row, so the style
    // may be deleted at the end of this function.
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    QTest::newRow("light") << fusion->standardPalette();
    QTest::newRow("dark") << TestSupport::darkPalette();
    // A dark scheme whose accent is deep blue, close to its list's background.
    QPalette deep = TestSupport::darkPalette();
    // Base and accent are both dark here, so a symbol drawn in the accent colour itself would
    // hardly show on the row.
    deep.setColor(QPalette::Base, QColor(0x23, 0x23, 0x23));
    deep.setColor(QPalette::Highlight, QColor(0x2a, 0x5d, 0x9e));
    QTest::newRow("dark, deep accent") << deep;
}

// The lock of an SFTP site is a symbol that carries meaning: it stands out from the row it is
// drawn on by 3:1 at least.
void TestHubSidebar::lockStandsOutFromItsRow()
{
    QFETCH(QPalette, palette);
    // The helper's default protocol is SFTP, so this row has the lock.
    m_store->add(site(QStringLiteral("Secure")));
    SitesSidebar sidebar(*m_store);
    sidebar.setPalette(palette);
    sidebar.resize(260, 300);
    sidebar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sidebar));
    QListView *list = sidebar.list();
    const QImage image = list->viewport()->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    const QRect row = list->visualRect(sidebar.model().index(0));
    // The column where the symbol is drawn, over the full height of the row. It is built from the
    // delegate's own constants and so follows changes to the row's layout.
    const QRect icon(row.left() + SiteRowDelegate::margin, row.top(), SiteRowDelegate::iconBox, row.height());
    // The grabbed image is in device pixels, the row in logical ones. At a ratio of 2, a spot 10
    // px from the left is found at pixel 20.
    const QRect area(icon.topLeft() * ratio, icon.size() * ratio);
    const QColor background = palette.color(QPalette::Base);
    // 1 is the contrast of a colour with itself, the lowest there is. The best pixel counts and
    // not the average, because the smoothed edges of a symbol blend into the background.
    double best = 1;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            best = qMax(best, KitPalette::contrastRatio(image.pixelColor(x, y), background));
    QVERIFY2(best >= KitPalette::minimumSymbolContrast, qPrintable(QString::number(best)));
}

namespace {

// What is wrong with the rows as the list lays them out now: a row wider than the list or
// reaching into the next one, a row whose drawing runs out of it, or whose name is not drawn
// whole.
QStringList rowFaults(QListView *list)
{
    QStringList faults;
    // A pixel counts as ink when it differs from this colour at all, so the rows must be painted
    // on exactly this background.
    const QRgb base = list->palette().color(QPalette::Base).rgba();
    for (int row = 0; row < list->model()->rowCount(); ++row) {
        const QModelIndex index = list->model()->index(row, 0);
        const QRect rect = list->visualRect(index);
        // QRect::right() is the last pixel inside: in a viewport 260 px wide, 259 still fits and
        // 260 is one too many.
        if (rect.right() >= list->viewport()->width())
            faults << QStringLiteral("row %1 is %2 px wide in a list %3 px wide").arg(row).arg(rect.width()).arg(list->viewport()->width());
        // bottom() is inclusive too: a row of 40 px from 0 ends at 39, and the next one may start
        // at 40. The last row has no neighbour to compare with.
        if (row + 1 < list->model()->rowCount() && rect.bottom() >= list->visualRect(list->model()->index(row + 1, 0)).top())
            faults << QStringLiteral("row %1 reaches into the next row").arg(row);
        QStyleOptionViewItem option;
        option.initFrom(list);
        option.widget = list;
        option.font = list->font();
        // Room all around the row to see what falls outside it.
        option.rect = QRect(QPoint(40, 40), rect.size());
        // Without focus, hover and selection the delegate gets the plain look of a row, so a
        // highlight is not mistaken for text.
        option.state &= ~(QStyle::State_HasFocus | QStyle::State_MouseOver | QStyle::State_Selected);
        QImage image(rect.width() + 80, rect.height() + 80, QImage::Format_ARGB32);
        image.fill(QColor::fromRgba(base));
        QPainter painter(&image);
        list->itemDelegate()->paint(&painter, option, index);
        // Ends painting before the pixels are read, so that nothing is still being drawn into the
        // image.
        painter.end();

        int outside = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (!option.rect.contains(x, y) && image.pixel(x, y) != base)
                    ++outside;
        const QString name = index.data().toString();
        if (outside > 0)
            faults << QStringLiteral("row %1 (%2 px high) draws %3 px outside itself").arg(row).arg(rect.height()).arg(outside);

        // The name's lines, then the summary's: bands of ink parted by rows without any.
        QList<std::pair<int, int>> bands; // leftmost and rightmost ink of each band
        bool inBand = false;
        // Text begins after the margin, the symbol's box and the gap. One pixel more on the left
        // is included in the scan.
        const int textLeft = option.rect.left() + SiteRowDelegate::margin + SiteRowDelegate::iconBox + SiteRowDelegate::spacing - 1;
        for (int y = option.rect.top(); y <= option.rect.bottom(); ++y) {
            int left = -1;
            int right = -1;
            // Finds the leftmost and rightmost ink of one line of pixels. Both stay -1 when the
            // line is blank.
            for (int x = textLeft; x <= option.rect.right(); ++x) {
                if (image.pixel(x, y) != base) {
                    if (left < 0)
                        left = x;
                    right = x;
                }
            }
            // Ink after a blank line starts a new band, and ink after ink widens the current one.
            // A blank line ends the band through inBand below.
            if (left >= 0 && !inBand)
                bands.append({left, right});
            else if (left >= 0)
                bands.last() = {qMin(bands.last().first, left), qMax(bands.last().second, right)};
            inBand = left >= 0;
        }
        int drawn = 0;
        // Adds up the bands except the last, which is the summary. A name on two lines gives three
        // bands, of which the first two count. With a single band the sum is 0 and the row is
        // reported.
        for (int i = 0; i + 1 < bands.size(); ++i)
            drawn += bands.at(i).second - bands.at(i).first + 1;
        const int whole = QFontMetrics(list->font()).horizontalAdvance(name);
        // The full advance includes blanks at line breaks and the space around letters, which
        // leave no ink, so nine tenths are enough: a name 1000 px wide needs 900 px of ink.
        if (drawn < whole * 9 / 10)
            faults << QStringLiteral("row %1 draws %2 px of a name %3 px wide").arg(row).arg(drawn).arg(whole);
    }
    return faults;
}

} // namespace

void TestHubSidebar::rowsFollowTheWidthTheyAreDrawnAt_data()
{
    QTest::addColumn<QString>("longName");
    QTest::addColumn<qreal>("points");
    // Short words, so that 40 px less room takes words from every line and adds a line.
    const QString words = QStringList(100, QStringLiteral("W")).join(u' ').left(199);
    // A hundred letters and 99 blanks make 199 characters, which leaves plenty of places to wrap.
    QTest::newRow("199 characters in words") << words << 0.0;
    QTest::newRow("199 characters in words, 13 pt") << words << 13.0;
    // With no blank at all the name can wrap only inside the word. An elided or clipped name would
    // fail the width check in rowFaults().
    QTest::newRow("199 characters without a break") << QString(199, u'N') << 0.0;
    QTest::newRow("199 characters without a break, 13 pt") << QString(199, u'N') << 13.0;
}

// Each row is as tall as its name needs at the width it is drawn at: a long name wraps, one
// without any break too, within the sidebar; narrowing or widening the sidebar lays the rows
// out again, as if it had been shown at that width, so that no summary is drawn over the next
// row's name.
void TestHubSidebar::rowsFollowTheWidthTheyAreDrawnAt()
{
    QFETCH(QString, longName);
    QFETCH(qreal, points);
    const auto restore = TestSupport::appFontOfSize(points);
    // The order matters: the long name comes first because its height is read with first(), and
    // rows follow it so that any overlap can be seen.
    m_store->add(site(longName, QStringLiteral("long.example.org")));
    m_store->add(site(TestSupport::rightToLeftName(), QStringLiteral("rtl.example.org")));
    m_store->add(site(QStringLiteral("Omega"), QStringLiteral("omega.example.org")));
    const auto heights = [](QListView *list) {
        QList<int> all;
        for (int row = 0; row < list->model()->rowCount(); ++row)
            all << list->visualRect(list->model()->index(row, 0)).height();
        return all;
    };
    // The heights of the rows of a sidebar shown at that width from the start.
    const auto heightsAt = [&](int width) {
        // A new sidebar on the same store serves as the reference for this width. An empty list
        // means that its rows never came out right, and the callers check for that before they
        // compare.
        SitesSidebar fresh(*m_store);
        fresh.resize(width, 700);
        fresh.show();
        if (!QTest::qWaitForWindowExposed(&fresh) || !QTest::qWaitFor([&] { return rowFaults(fresh.list()).isEmpty(); }))
            return QList<int>();
        return heights(fresh.list());
    };
    // The sidebar beside a pane, as in the main window.
    QSplitter splitter;
    // The splitter is the parent and deletes the sidebar along with itself at the end of the test,
    // while the store still exists.
    auto *sidebar = new SitesSidebar(*m_store, &splitter);
    splitter.addWidget(sidebar);
    splitter.addWidget(new QWidget(&splitter));
    splitter.setChildrenCollapsible(false);
    splitter.resize(800, 700);
    splitter.setSizes({300, 500});
    splitter.show();
    QVERIFY(QTest::qWaitForWindowExposed(&splitter));
    QListView *list = sidebar->list();
    // The real width is read back, since the splitter's handle also takes room and the sidebar
    // need not get exactly 300 px.
    const int wideWidth = sidebar->width();
    const QList<int> wide = heightsAt(wideWidth);
    QVERIFY2(!wide.isEmpty(), "the rows do not fit a sidebar shown at that width");
    // The rows may be laid out after the window is shown, so the check is repeated until they fit
    // or the time is up.
    QTRY_VERIFY2(rowFaults(list).isEmpty(), qPrintable(rowFaults(list).join(u'\n')));
    QCOMPARE(heights(list), wide);

    // The splitter dragged 40 px to the left, then back.
    splitter.setSizes({260, 540});
    // Both size lists add up to 800, so the 40 px the sidebar gives up go to the pane and the
    // difference is exact.
    QTRY_COMPARE(sidebar->width(), wideWidth - 40);
    const QList<int> narrow = heightsAt(sidebar->width());
    QVERIFY2(!narrow.isEmpty(), "the rows do not fit a sidebar shown at that width");
    // Makes sure the case tests something: with equal heights at both widths, rows that were never
    // laid out again would pass the comparison below.
    QVERIFY2(narrow.first() > wide.first(), "the long name takes no more lines in the narrower sidebar");
    QTRY_COMPARE(heights(list), narrow);
    QVERIFY2(rowFaults(list).isEmpty(), qPrintable(rowFaults(list).join(u'\n')));
    // Going back checks the other direction. Rows that had only ever grown would stay too tall
    // here.
    splitter.setSizes({300, 500});
    QTRY_COMPARE(heights(list), wide);
    QVERIFY2(rowFaults(list).isEmpty(), qPrintable(rowFaults(list).join(u'\n')));
}

// Starts a full QApplication, which the widgets, palettes and fonts in these tests need.
QTEST_MAIN(TestHubSidebar)
#include "tst_hub_sidebar.moc"
