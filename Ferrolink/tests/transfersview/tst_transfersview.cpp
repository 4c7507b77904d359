/*
 * Tests a transfers sheet at three levels: the functions that turn a queue item into texts and
 * tints, the list model that mirrors the queue, and the window with its keyboard, mouse and
 * accessibility behaviour. The queue tests talk to a fake session factory, and a gate taken with
 * holdNext stops a download at a known point so that queued, running and ended states can be
 * looked at without timing luck. Queue changes reach model and view through the event loop, so
 * many checks wait with QTRY macros, and plain compares mark what must already hold. A last group
 * paints rows into images and measures ink, contrast and line spacing. Those tests need the font
 * set before the view is built and the view shown before rows are measured.
 */
#include "Ferrolink/SiteWindow/TransfersListModel.h"
#include "Ferrolink/SiteWindow/TransfersPresentation.h"
#include "Ferrolink/SiteWindow/TransfersView.h"
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/TransferQueue.h"
#include "FerrolinkKit/tests/support/FakeSessionFactory.h"
#include "Platform/Secrets/MemorySecretStore.h"
#include "OrvoUIKit/KitPalette.h"
#include "TestSupport/AppFont.h"
#include "TestSupport/DarkPalette.h"
#include "TestSupport/DrawnColours.h"
#include "TestSupport/KeyboardSupport.h"
#include "TestSupport/LayoutChecks.h"

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScopeGuard>
#include <QStyleFactory>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeView>
#include <QToolTip>
#include <QtTest>

namespace TP = TransfersPresentation;
using TestSupport::menuOpens;

using Item = TransferQueue::Item;
using Kind = Item::State::Kind;
using Op = FakeTransferSession::Operation;

// These enums are used as column types in the data tables, and QtTest stores and fetches column
// values through the metatype system.
Q_DECLARE_METATYPE(Item::Direction)
Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(TP::Tint)
Q_DECLARE_METATYPE(TP::Trailing)

namespace {

// Builds an item by hand, with no queue behind it, for the tests of the pure presentation
// functions. The local path is /tmp/dl/ plus the name, and the expected help text "The file is no
// longer at /tmp/dl/a.bin" in rows_data depends on that. By default the item stands at 0 of 100
// bytes.
Item makeItem(Item::Direction direction, Kind kind, qint64 done = 0, qint64 total = 100,
              const QString &name = QStringLiteral("a.bin"))
{
    Item item;
    item.id = QUuid::createUuid();
    item.direction = direction;
    item.name = name;
    item.localURL = QUrl::fromLocalFile(QStringLiteral("/tmp/dl/") + name);
    item.bytesTransferred = done;
    item.totalBytes = total;
    switch (kind) {
    case Kind::Queued: item.state = Item::State::queued(); break;
    case Kind::Running: item.state = Item::State::running(); break;
    case Kind::Finished: item.state = Item::State::finished(); break;
    case Kind::Cancelled: item.state = Item::State::cancelled(); break;
    // The message is fixed and names a.bin whatever name the caller passes.
    case Kind::Failed: item.state = Item::State::failed(QStringLiteral("Couldn't read a.bin: boom")); break;
    }
    return item;
}

RemoteFile remoteFile(const QString &path, qint64 size)
{
    // The display name is the last path section, so "/srv/one.bin" gives "one.bin". The two
    // optional fields at the end stay empty.
    return RemoteFile(path.section(u'/', -1), path, RemoteFile::Kind::File, size, std::nullopt, std::nullopt);
}

// The list's child whose name starts with the text, or null.
QAccessibleInterface *accessibleRow(QAccessibleInterface *list, const QString &start)
{
    // Callers pass the name with its following comma and space, as in "slow.bin, ", so that the
    // match covers the whole file name and not just the beginning of a longer one.
    for (int i = 0; i < list->childCount(); ++i) {
        QAccessibleInterface *child = list->child(i);
        if (child && child->text(QAccessible::Name).startsWith(start))
            return child;
    }
    return nullptr;
}


} // namespace

// QtTest calls the private slots in the order declared, with init and cleanup around each test and
// each of its data rows. A slot ending in _data fills the table for the test of the same name.
class TestTransfersView : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void rows_data();
    void rows();
    void sectionsNewestFirst();
    void countTexts_data();
    void countTexts();

    void modelFollowsTheQueueRowByRow();
    void emptyQueueShowsTheEmptyState();
    void doneClosesWithoutStoppingAnything();
    void rowControlsCancelAndReveal();
    void optionsMenuFollowsTheQueue();
    void optionsByKeyboardAndAction_data();
    void optionsByKeyboardAndAction();
    void listHasNoNumberedHeader();
    void rowsOfferTheirControlsToAssistiveTechnology();
    void focusIsAnnouncedOnTheRowThatHasIt();
    void sheetFitsItsTextsAtLargerFonts();
    void failedStatusIsDrawnAsItStands_data();
    void failedStatusIsDrawnAsItStands();
    void failedStatusCanBeRead_data();
    void failedStatusCanBeRead();
    void wrappedStatusLinesKeepApart_data();
    void wrappedStatusLinesKeepApart();
    void finishedTexts_data();
    void finishedTexts();
    void wholeStatusCanBeRead();
    void rowMenuByKeyboardAndMouse_data();
    void rowMenuByKeyboardAndMouse();

private:
    // Held here as well as by the shared slot of SecretStore; init replaces it before the next
    // test.
    std::shared_ptr<Platform::MemorySecretStore> m_store;
    // One object runs all the tests, so they share this directory. Files written by one test are
    // still there for the later ones, and the directory goes away with the object.
    QTemporaryDir m_dir;
};

void TestTransfersView::init()
{
    // A new in-memory store for every test and data row, so nothing stored by one is there for the
    // next. It has to be installed before a test builds its queue.
    m_store = std::make_shared<Platform::MemorySecretStore>();
    Platform::SecretStore::setShared(m_store);
}

void TestTransfersView::cleanup()
{
    // The shared slot is process-wide, so it is emptied again here; m_store keeps its own
    // reference until the next init.
    Platform::SecretStore::setShared(nullptr);
}

void TestTransfersView::rows_data()
{
    // The rows below stream their values in this column order and with exactly these types. That
    // is why byte counts are written as qint64(100): a bare 100 would be an int and would not
    // match the column. Plain string literals are taken as QString.
    QTest::addColumn<Item::Direction>("direction");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<qint64>("done");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<bool>("fileExists");
    QTest::addColumn<TP::Tint>("tint");
    QTest::addColumn<bool>("progressShown");
    QTest::addColumn<double>("progress");
    QTest::addColumn<bool>("failure");
    QTest::addColumn<TP::Trailing>("trailing");
    QTest::addColumn<QString>("help");

    const auto D = Item::Direction::Download;
    const auto U = Item::Direction::Upload;
    QTest::newRow("queued") << D << Kind::Queued << qint64(0) << qint64(100) << false << TP::Tint::Accent << true
                            << 0.0 << false << TP::Trailing::Cancel << "Cancel this transfer";
    // 50 of 100 bytes gives a progress of 0.5.
    QTest::newRow("running half") << U << Kind::Running << qint64(50) << qint64(100) << false << TP::Tint::Accent
                                  << true << 0.5 << false << TP::Trailing::Cancel << "Cancel this transfer";
    // With a total of 0 there is nothing to divide by, so the bar is shown but stays at 0.0 even
    // though 50 bytes have arrived.
    QTest::newRow("running, no size") << D << Kind::Running << qint64(50) << qint64(0) << false << TP::Tint::Accent
                                      << true << 0.0 << false << TP::Trailing::Cancel << "Cancel this transfer";
    // 150 of 100 bytes would be 1.5; the progress is capped at 1.0.
    QTest::newRow("running past its size") << D << Kind::Running << qint64(150) << qint64(100) << false
                                           << TP::Tint::Accent << true << 1.0 << false << TP::Trailing::Cancel
                                           << "Cancel this transfer";
    // Once finished, the progress is hidden and reads 0.0, not 1.0. The file is given as absent,
    // which must not matter for an upload.
    QTest::newRow("finished upload") << U << Kind::Finished << qint64(100) << qint64(100) << false << TP::Tint::Green
                                     << false << 0.0 << false << TP::Trailing::Uploaded << "";
    // This row and the next differ only in whether the file exists, and that alone decides between
    // a reveal control and the "missing" mark with its path.
    QTest::newRow("finished download on disk") << D << Kind::Finished << qint64(100) << qint64(100) << true
                                               << TP::Tint::Green << false << 0.0 << false << TP::Trailing::Reveal
                                               << "Reveal in File Manager";
    QTest::newRow("finished download gone") << D << Kind::Finished << qint64(100) << qint64(100) << false
                                            << TP::Tint::Green << false << 0.0 << false << TP::Trailing::Missing
                                            << "The file is no longer at /tmp/dl/a.bin";
    // The file is said to exist here, yet a cancelled download gets no reveal control: the state
    // decides before the disk is considered.
    QTest::newRow("cancelled") << D << Kind::Cancelled << qint64(10) << qint64(100) << true << TP::Tint::Secondary
                               << false << 0.0 << false << TP::Trailing::None << "";
    // The one row where the status counts as a failure.
    QTest::newRow("failed") << U << Kind::Failed << qint64(10) << qint64(100) << true << TP::Tint::Orange << false
                            << 0.0 << true << TP::Trailing::None << "";
}

void TestTransfersView::rows()
{
    QFETCH(Item::Direction, direction);
    QFETCH(Kind, kind);
    QFETCH(qint64, done);
    QFETCH(qint64, total);
    QFETCH(bool, fileExists);
    const Item item = makeItem(direction, kind, done, total);
    QStringList asked;
    const TP::Row row = TP::row(item, [&](const QString &path) {
        asked << path;
        return fileExists;
    });
    QTEST(row.tint, "tint");
    QTEST(row.showsProgress, "progressShown");
    QTEST(row.progress, "progress");
    QTEST(row.statusIsFailure, "failure");
    QTEST(row.trailing, "trailing");
    QTEST(row.trailingHelp, "help");
    // The symbol follows the direction alone, whatever the state.
    QCOMPARE(row.symbol, direction == Item::Direction::Upload ? QStringLiteral("arrow.up.circle")
                                                              : QStringLiteral("arrow.down.circle"));
    QCOMPARE(row.status, item.statusText());
    QCOMPARE(row.name, item.name);
    // The disk is asked about finished downloads only.
    QCOMPARE(asked.size(), kind == Kind::Finished && direction == Item::Direction::Download ? 1 : 0);
}

void TestTransfersView::sectionsNewestFirst()
{
    // Sections hold indexes into the item list, not items. An empty queue gives no sections at
    // all, and a direction without items gets none either.
    QCOMPARE(TP::sections({}), QList<TP::Section>{});
    const QList<Item> uploadsOnly{makeItem(Item::Direction::Upload, Kind::Finished),
                                  makeItem(Item::Direction::Upload, Kind::Queued)};
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    QCOMPARE(TP::sections(uploadsOnly), (QList<TP::Section>{{Item::Direction::Upload, {1, 0}}}));
    const QList<Item> mixed{makeItem(Item::Direction::Upload, Kind::Finished),
                            makeItem(Item::Direction::Download, Kind::Finished),
                            makeItem(Item::Direction::Upload, Kind::Running),
                            makeItem(Item::Direction::Download, Kind::Queued)};
    // Downloads come first even though item 0 is an upload. Items 1 and 3 are downloads and 0 and
    // 2 uploads, so newest first gives {3, 1} and {2, 0}.
    QCOMPARE(TP::sections(mixed), (QList<TP::Section>{{Item::Direction::Download, {3, 1}},
                                                      {Item::Direction::Upload, {2, 0}}}));
    QCOMPARE(TP::sectionTitle(Item::Direction::Download), QStringLiteral("Downloads"));
    QCOMPARE(TP::sectionTitle(Item::Direction::Upload), QStringLiteral("Uploads"));
}

void TestTransfersView::countTexts_data()
{
    QTest::addColumn<QList<Kind>>("kinds");
    QTest::addColumn<QString>("text");
    // Neither a finished nor a failed item is active, so the text is just the number of items.
    QTest::newRow("two finished") << QList<Kind>{Kind::Finished, Kind::Failed} << "2";
    QTest::newRow("running and queued") << QList<Kind>{Kind::Running, Kind::Queued} << "2 active";
    // As soon as something is active the text counts the active items and drops the rest: one
    // queued item out of three reads "1 active", not "3".
    QTest::newRow("one active of three") << QList<Kind>{Kind::Cancelled, Kind::Queued, Kind::Finished} << "1 active";
}

void TestTransfersView::countTexts()
{
    QFETCH(QList<Kind>, kinds);
    QList<Item> items;
    for (const Kind kind : kinds)
        items << makeItem(Item::Direction::Download, kind);
    QTEST(TP::countText(items), "text");
}

// Follows one queue through adding, progress, finishing and clearing, and checks at each step
// which model signals are sent. Views keep their selection and scroll position only if the model
// avoids resets, so a reset is accepted just once, when the list becomes empty.
void TestTransfersView::modelFollowsTheQueueRowByRow()
{
    FakeSessionFactory factory;
    factory.tree()->addFile(QStringLiteral("/srv/one.bin"), QByteArray(64000, 'x'));
    factory.tree()->addFile(QStringLiteral("/srv/two.bin"), QByteArray(10, 'y'));
    factory.tree()->addDirectory(QStringLiteral("/up"));
    // Null until the factory configures a session, which happens after the first download is
    // queued. The waits below therefore test the pointer before asking it anything, and the lambda
    // takes it by reference.
    std::shared_ptr<FakeGate> gate;
    factory.configureNext([&gate](FakeTransferSession &session) {
        // The test sends the progress itself. Reports made by the session would add dataChanged
        // signals and spoil the count of exactly one below.
        session.setAutomaticProgress(false);
        gate = session.holdNext(Op::Download);
    });
    TransferSite site;
    site.host = QStringLiteral("h");
    site.username = QStringLiteral("u");
    auto queue = std::make_shared<TransferQueue>(site, factory.maker());
    // With no interval between progress reports, the single report sent below is not held back.
    queue->setProgressInterval(std::chrono::milliseconds(0));
    TransfersListModel model(queue);
    // Watches the model for as long as the test runs and turns any breach of the item model rules,
    // such as wrong parents or badly announced rows, into a test failure.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);

    const QString local = m_dir.filePath(QStringLiteral("one.bin"));
    queue->enqueueDownload(remoteFile(QStringLiteral("/srv/one.bin"), 64000), QUrl::fromLocalFile(local));
    QCOMPARE(model.rowCount(), 0); // taken in the next pass of the event loop
    // Top-level rows are sections, not transfers, so this 1 is the "Downloads" section.
    QTRY_COMPARE(model.rowCount(), 1);
    QTRY_VERIFY(gate && gate->isReached());
    const QString upload = m_dir.filePath(QStringLiteral("up.txt"));
    {
        // The inner block closes the file, so that "hello" is on disk before the queue is given
        // the upload.
        QFile f(upload);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("hello");
    }
    // Both transfers are added without returning to the event loop in between, so the model must
    // take them in together.
    queue->enqueueUpload(QUrl::fromLocalFile(upload), QStringLiteral("/up"));
    queue->enqueueDownload(remoteFile(QStringLiteral("/srv/two.bin"), 10),
                           QUrl::fromLocalFile(m_dir.filePath(QStringLiteral("two.bin"))));
    // Set up after the two additions but before the event loop runs again, so it sees just the
    // pass that takes them in.
    QSignalSpy synced(&model, &TransfersListModel::synced);
    QTRY_COMPARE(model.rowCount(), 2);
    QCOMPARE(synced.size(), 1); // both additions in one pass
    // A plain index, not a persistent one, and it is used again after the transfers finish. That
    // holds because the Downloads section stays at row 0 and no reset happens until the queue is
    // cleared.
    const QModelIndex downloads = model.index(0, 0);
    QCOMPARE(model.data(downloads).toString(), QStringLiteral("Downloads"));
    QCOMPARE(model.rowCount(downloads), 2);
    QCOMPARE(model.data(model.index(0, 0, downloads)).toString(), QStringLiteral("two.bin")); // newest first
    // one.bin is held at the gate and two.bin waits behind it, which makes two active. The upload
    // is counted in its own section.
    QCOMPARE(model.data(downloads, TransfersListModel::CountTextRole).toString(), QStringLiteral("2 active"));
    QCOMPARE(model.data(model.index(1, 0)).toString(), QStringLiteral("Uploads"));

    // Progress touches the one row and nothing else.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // These spies start after the rows were added, so anything they record comes from the progress
    // report or what follows it.
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QVERIFY(gate->sendProgress(TransferProgress{QStringLiteral("one.bin"), 32000, 64000}));
    QTRY_COMPARE(changed.size(), 1);
    // The queue lists items in the order they were added, so item 0 is one.bin, although the model
    // shows it below the newer two.bin. Looking it up by id avoids mixing up the two orders.
    const QModelIndex running = model.indexOf(queue->items().at(0).id);
    // The first and last index of the signal are the same, so the change covers a single row.
    QCOMPARE(changed.at(0).at(0).value<QModelIndex>(), running);
    QCOMPARE(changed.at(0).at(1).value<QModelIndex>(), running);
    // 32000 of 64000 bytes is 0.5.
    QCOMPARE(model.rowAt(running).progress, 0.5);
    QCOMPARE(reset.size(), 0);
    QCOMPARE(inserted.size(), 0);

    gate->open();
    QTRY_VERIFY(!queue->isBusy());
    // Brings the model up to date at once, so the plain compares below need not wait for the event
    // loop.
    model.sync();
    QCOMPARE(reset.size(), 0);
    QCOMPARE(model.data(downloads, TransfersListModel::CountTextRole).toString(), QStringLiteral("2"));
    // The control is now "reveal", which requires the finished file to be found at its local path.
    QCOMPARE(model.rowAt(running).trailing, TP::Trailing::Reveal);

    // Removing the last items is the one step that may reset the model, and it must do so once.
    queue->clearFinished();
    QTRY_COMPARE(model.rowCount(), 0);
    QCOMPARE(reset.size(), 1);
}

void TestTransfersView::emptyQueueShowsTheEmptyState()
{
    FakeSessionFactory factory;
    TransferSite site;
    auto queue = std::make_shared<TransferQueue>(site, factory.maker());
    TransfersView view(queue);
    view.show();
    // Found by type without a name, so the view must keep this the first stacked widget in its
    // tree.
    auto *stack = view.findChild<QStackedWidget *>();
    QCOMPARE(stack->currentWidget()->objectName(), QStringLiteral("transfersEmpty"));
    QVERIFY(view.findChild<QWidget *>(QStringLiteral("transfersEmptyTitle")));
    QVERIFY(!view.findChild<QAction *>(QStringLiteral("clearCompletedAction"))->isEnabled());
    QVERIFY(!view.findChild<QAction *>(QStringLiteral("cancelAllAction"))->isEnabled());
    QCOMPARE(view.windowTitle(), QStringLiteral("Transfers"));
}

// The sheet only looks at the queue. A download is held open while the sheet is closed and
// destroyed, and must still be running afterwards and able to finish.
void TestTransfersView::doneClosesWithoutStoppingAnything()
{
    FakeSessionFactory factory;
    factory.tree()->addFile(QStringLiteral("/srv/one.bin"), QByteArray(100, 'x'));
    std::shared_ptr<FakeGate> gate;
    factory.configureNext([&gate](FakeTransferSession &session) { gate = session.holdNext(Op::Download); });
    TransferSite site;
    site.host = QStringLiteral("h");
    site.username = QStringLiteral("u");
    auto queue = std::make_shared<TransferQueue>(site, factory.maker());
    queue->enqueueDownload(remoteFile(QStringLiteral("/srv/one.bin"), 100),
                           QUrl::fromLocalFile(m_dir.filePath(QStringLiteral("done.bin"))));
    QTRY_VERIFY(gate && gate->isReached());

    QWidget window;
    window.show();
    auto *view = new TransfersView(queue, &window);
    // Close then deletes the view, which is why it is created with new and watched through a
    // QPointer: the pointer turns null when the deletion has really happened.
    view->setAttribute(Qt::WA_DeleteOnClose);
    view->open();
    QTRY_VERIFY(view->isVisible());
    // open() makes the sheet modal for its parent window only, so other windows stay usable.
    QCOMPARE(view->windowModality(), Qt::WindowModal);
    QPointer<TransfersView> guard(view);
    view->findChild<QPushButton *>(QStringLiteral("transfersDone"))->click();
    // Deletion on close is deferred to the event loop, hence the wait.
    QTRY_VERIFY(!guard);
    QCOMPARE(queue->items().at(0).state.kind(), Kind::Running);
    // With the view gone, the queue alone carries the download to its end.
    gate->open();
    QTRY_COMPARE(queue->items().at(0).state.kind(), Kind::Finished);
}

void TestTransfersView::rowControlsCancelAndReveal()
{
    FakeSessionFactory factory;
    factory.tree()->addFile(QStringLiteral("/srv/kept.bin"), QByteArray(10, 'k'));
    factory.tree()->addFile(QStringLiteral("/srv/moved.bin"), QByteArray(10, 'm'));
    factory.tree()->addFile(QStringLiteral("/srv/slow.bin"), QByteArray(10, 's'));
    factory.tree()->addFile(QStringLiteral("/srv/later.bin"), QByteArray(10, 'l'));
    std::shared_ptr<FakeGate> gate;
    // Gates are used up in the order the downloads start. The first two are opened in advance and
    // let kept.bin and moved.bin through, the third holds slow.bin, and later.bin stays queued
    // behind it. This gives one row in each state the test needs.
    factory.configureNext([&gate](FakeTransferSession &session) {
        session.holdNext(Op::Download)->open(); // kept
        session.holdNext(Op::Download)->open(); // moved
        gate = session.holdNext(Op::Download);  // slow
    });
    TransferSite site;
    site.host = QStringLiteral("h");
    site.username = QStringLiteral("u");
    auto queue = std::make_shared<TransferQueue>(site, factory.maker());
    const QString kept = m_dir.filePath(QStringLiteral("kept.bin"));
    const QString moved = m_dir.filePath(QStringLiteral("moved.bin"));
    queue->enqueueDownload(remoteFile(QStringLiteral("/srv/kept.bin"), 10), QUrl::fromLocalFile(kept));
    queue->enqueueDownload(remoteFile(QStringLiteral("/srv/moved.bin"), 10), QUrl::fromLocalFile(moved));
    queue->enqueueDownload(remoteFile(QStringLiteral("/srv/slow.bin"), 10),
                           QUrl::fromLocalFile(m_dir.filePath(QStringLiteral("slow.bin"))));
    queue->enqueueDownload(remoteFile(QStringLiteral("/srv/later.bin"), 10),
                           QUrl::fromLocalFile(m_dir.filePath(QStringLiteral("later.bin"))));
    // Reaching the third gate means that the first two downloads are over, so their files can be
    // relied on.
    QTRY_VERIFY(gate && gate->isReached());
    // Removed before the view exists, so the first look at the disk already finds the file
    // missing.
    QVERIFY(QFile::remove(moved));

    TransfersView view(queue);
    QStringList revealed;
    // Collects the paths in place of opening a file manager.
    view.setReveal([&](const QString &path) { revealed << path; });
    view.resize(600, 500);
    view.show();
    // Row rectangles are needed for the click below, and they are meaningful once the window has
    // been laid out and shown.
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    TransfersListModel *model = view.listModel();
    const QModelIndex keptRow = model->indexOf(queue->items().at(0).id);
    const QModelIndex movedRow = model->indexOf(queue->items().at(1).id);
    const QModelIndex slowRow = model->indexOf(queue->items().at(2).id);
    const QModelIndex laterRow = model->indexOf(queue->items().at(3).id);
    QCOMPARE(model->rowAt(keptRow).trailing, TP::Trailing::Reveal);
    QCOMPARE(model->rowAt(movedRow).trailing, TP::Trailing::Missing);
    QCOMPARE(model->rowAt(movedRow).trailingHelp, QStringLiteral("The file is no longer at ") + moved);

    // Reveal: Return on the row, and a click on its button.
    view.listView()->setCurrentIndex(keptRow);
    QTest::keyClick(view.listView(), Qt::Key_Return);
    QCOMPARE(revealed, QStringList{kept});
    view.revealItemAt(movedRow); // no button there: nothing happens
    QCOMPARE(revealed.size(), 1);

    // A click on the cancel control of the queued row, and Delete on the running one.
    QTreeView *list = view.listView();
    // The control is painted by the delegate and is no widget, so the test works out where it is:
    // a square as high as the font plus 2, ending 10 pixels from the right edge. With a font
    // height of 16 the side is 18 and the click lands 19 pixels left of the edge. If the delegate
    // moves its control, this has to follow.
    const QRect laterRect = list->visualRect(laterRow);
    const int side = list->fontMetrics().height() + 2;
    const QPoint control(laterRect.right() - 10 - side / 2, laterRect.center().y());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, control);
    // No wait here: cancelling a queued item takes effect within the click. The running one below
    // has a session to stop, so that check waits.
    QCOMPARE(queue->items().at(3).state.kind(), Kind::Cancelled);
    list->setCurrentIndex(slowRow);
    QTest::keyClick(list, Qt::Key_Delete);
    QTRY_COMPARE(queue->items().at(2).state.kind(), Kind::Cancelled);
    // Finished rows are left alone by Delete.
    list->setCurrentIndex(keptRow);
    QTest::keyClick(list, Qt::Key_Delete);
    QCOMPARE(queue->items().at(0).state.kind(), Kind::Finished);
}

void TestTransfersView::optionsMenuFollowsTheQueue()
{
    FakeSessionFactory factory;
    factory.tree()->addFile(QStringLiteral("/srv/a.bin"), QByteArray(10, 'a'));
    factory.tree()->addFile(QStringLiteral("/srv/b.bin"), QByteArray(10, 'b'));
    std::shared_ptr<FakeGate> first;
    std::shared_ptr<FakeGate> gate;
    // Two gates let the test walk the queue through three stages: both downloads active, one
    // finished and one running, and none active.
    factory.configureNext([&first, &gate](FakeTransferSession &session) {
        first = session.holdNext(Op::Download);
        gate = session.holdNext(Op::Download);
    });
    TransferSite site;
    site.host = QStringLiteral("h");
    site.username = QStringLiteral("u");
    auto queue = std::make_shared<TransferQueue>(site, factory.maker());
    // The view is built on an empty queue, so the states of its actions have to come from later
    // queue changes and not from its construction.
    TransfersView view(queue);
    view.show();
    auto *clear = view.findChild<QAction *>(QStringLiteral("clearCompletedAction"));
    auto *cancelAll = view.findChild<QAction *>(QStringLiteral("cancelAllAction"));
    queue->enqueueDownload(remoteFile(QStringLiteral("/srv/a.bin"), 10),
                           QUrl::fromLocalFile(m_dir.filePath(QStringLiteral("a1.bin"))));
    queue->enqueueDownload(remoteFile(QStringLiteral("/srv/b.bin"), 10),
                           QUrl::fromLocalFile(m_dir.filePath(QStringLiteral("b1.bin"))));
    // Every item active: nothing to clear.
    QTRY_VERIFY(cancelAll->isEnabled());
    QVERIFY(!clear->isEnabled());
    QTRY_VERIFY(first && first->isReached());
    first->open();
    QTRY_VERIFY(gate && gate->isReached());
    // Clearing becomes possible with one finished item, even while the other is still running.
    QTRY_VERIFY(clear->isEnabled());
    // The cast gives both sides of the compare the same pointer type, as QCOMPARE requires.
    QCOMPARE(view.findChild<QStackedWidget *>()->currentWidget(), static_cast<QWidget *>(view.listView()));

    cancelAll->trigger();
    QTRY_VERIFY(!queue->isBusy());
    QTRY_VERIFY(!cancelAll->isEnabled());
    clear->trigger();
    // The queue is empty at once, while the view learns of it later. The page is therefore checked
    // after the wait for the action to go off.
    QVERIFY(queue->items().isEmpty());
    QTRY_VERIFY(!clear->isEnabled());
    QCOMPARE(view.findChild<QStackedWidget *>()->currentWidget()->objectName(), QStringLiteral("transfersEmpty"));
}

void TestTransfersView::optionsByKeyboardAndAction_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Tab, then Space") << QStringLiteral("space");
    // The accessibility rows hold the action's own name, which the test passes straight to
    // doAction.
    QTest::newRow("Press action") << QAccessibleActionInterface::pressAction();
    QTest::newRow("ShowMenu action") << QAccessibleActionInterface::showMenuAction();
}

void TestTransfersView::optionsByKeyboardAndAction()
{
    QFETCH(QString, how);
    FakeSessionFactory factory;
    TransferSite site;
    site.host = QStringLiteral("h");
    site.username = QStringLiteral("u");
    auto queue = std::make_shared<TransferQueue>(site, factory.maker());
    TransfersView view(queue);
    view.show();
    // Keyboard focus needs an active window, not just a visible one.
    QVERIFY(QTest::qWaitForWindowActive(&view));
    auto *options = view.findChild<QToolButton *>(QStringLiteral("transfersOptions"));
    auto *menu = view.findChild<QMenu *>(QStringLiteral("transfersOptionsMenu"));
    QVERIFY(options && menu);
    if (how == QLatin1String("space")) {
        // Reached with Tab from the list.
        view.listView()->setFocus(Qt::TabFocusReason);
        // At most ten Tabs, so a broken tab order ends in the failed compare below and not in an
        // endless loop. Each key goes to whichever widget has the focus at that moment.
        for (int i = 0; i < 10 && QApplication::focusWidget() != options; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), options);
        QVERIFY(menuOpens(menu, [&] { QTest::keyClick(options, Qt::Key_Space); }));
    } else {
        QAccessibleInterface *button = QAccessible::queryAccessibleInterface(options);
        QVERIFY(button && button->actionInterface());
        // doAction returns nothing, so an unknown name would go unnoticed; the name is checked
        // first.
        QVERIFY(button->actionInterface()->actionNames().contains(how));
        QVERIFY(menuOpens(menu, [&] { button->actionInterface()->doAction(how); }));
    }
}

// Qt's default header text is the section number, which a screen reader would read out as "1".
// Where a column header is exposed, its name must be the title instead.
void TestTransfersView::listHasNoNumberedHeader()
{
    FakeSessionFactory factory;
    auto queue = std::make_shared<TransferQueue>(TransferSite(), factory.maker());
    TransfersView view(queue);
    view.show();
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(view.listView());
    QVERIFY(list);
    for (int i = 0; i < list->childCount(); ++i) {
        QAccessibleInterface *child = list->child(i);
        if (child && child->role() == QAccessible::ColumnHeader)
            QCOMPARE(child->text(QAccessible::Name), QStringLiteral("Transfers"));
    }
}

// Each row's control is an action of the row: "Cancel" on an active transfer, "Reveal" on a
// download still on disk; nothing on the others, and no selection toggle.
void TestTransfersView::rowsOfferTheirControlsToAssistiveTechnology()
{
    FakeSessionFactory factory;
    factory.tree()->addFile(QStringLiteral("/srv/kept.bin"), QByteArray(10, 'k'));
    factory.tree()->addFile(QStringLiteral("/srv/slow.bin"), QByteArray(10, 's'));
    factory.tree()->addFile(QStringLiteral("/srv/later.bin"), QByteArray(10, 'l'));
    std::shared_ptr<FakeGate> gate;
    // The first gate lets kept.bin finish and the second keeps slow.bin running. later.bin remains
    // queued, so the rows cover a finished, a running and a waiting download.
    factory.configureNext([&gate](FakeTransferSession &session) {
        session.holdNext(Op::Download)->open(); // kept
        gate = session.holdNext(Op::Download);  // slow
    });
    TransferSite site;
    site.host = QStringLiteral("h");
    site.username = QStringLiteral("u");
    auto queue = std::make_shared<TransferQueue>(site, factory.maker());
    const QString kept = m_dir.filePath(QStringLiteral("kept.bin"));
    queue->enqueueDownload(remoteFile(QStringLiteral("/srv/kept.bin"), 10), QUrl::fromLocalFile(kept));
    queue->enqueueDownload(remoteFile(QStringLiteral("/srv/slow.bin"), 10),
                           QUrl::fromLocalFile(m_dir.filePath(QStringLiteral("slow.bin"))));
    queue->enqueueDownload(remoteFile(QStringLiteral("/srv/later.bin"), 10),
                           QUrl::fromLocalFile(m_dir.filePath(QStringLiteral("later.bin"))));
    QTRY_VERIFY(gate && gate->isReached());

    TransfersView view(queue);
    QStringList revealed;
    view.setReveal([&](const QString &path) { revealed << path; });
    view.resize(600, 500);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(view.listView());
    QVERIFY(list);
    QCOMPARE(list->text(QAccessible::Name), QStringLiteral("Transfers"));
    // The section row and its three transfers; a column header may add one more.
    QVERIFY(list->childCount() >= 4);

    QAccessibleInterface *section = accessibleRow(list, QStringLiteral("Downloads, "));
    QAccessibleInterface *slow = accessibleRow(list, QStringLiteral("slow.bin, "));
    QAccessibleInterface *later = accessibleRow(list, QStringLiteral("later.bin, "));
    QAccessibleInterface *done = accessibleRow(list, QStringLiteral("kept.bin, "));
    QVERIFY(section && slow && later && done);
    QVERIFY(section->actionInterface() && slow->actionInterface() && done->actionInterface());
    // A section heading has nothing to cancel or reveal, so it offers no actions.
    QCOMPARE(section->actionInterface()->actionNames(), QStringList());
    QCOMPARE(slow->actionInterface()->actionNames(), QStringList{TransfersView::cancelActionName()});
    // The description says in words what the row's action does.
    QCOMPARE(slow->text(QAccessible::Description), QStringLiteral("Cancel this transfer"));
    QCOMPARE(slow->actionInterface()->localizedActionDescription(TransfersView::cancelActionName()),
             QStringLiteral("Cancel this transfer"));
    QCOMPARE(done->actionInterface()->actionNames(), QStringList{TransfersView::revealActionName()});
    QVERIFY(!slow->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction()));

    // Cancel one transfer by its action: that one alone ends.
    later->actionInterface()->doAction(TransfersView::cancelActionName());
    QTRY_COMPARE(queue->items().at(2).state.kind(), Kind::Cancelled);
    QCOMPARE(queue->items().at(1).state.kind(), Kind::Running);
    // Looked up again after the cancel, so that no interface pointer is carried over a model
    // change.
    slow = accessibleRow(list, QStringLiteral("slow.bin, "));
    slow->actionInterface()->doAction(TransfersView::cancelActionName());
    QTRY_COMPARE(queue->items().at(1).state.kind(), Kind::Cancelled);
    // The lookup is inside the macro and is repeated on every attempt, so the wait sees the
    // current row each time.
    QTRY_COMPARE(accessibleRow(list, QStringLiteral("slow.bin, "))->actionInterface()->actionNames(), QStringList());

    done = accessibleRow(list, QStringLiteral("kept.bin, "));
    done->actionInterface()->doAction(TransfersView::revealActionName());
    QTRY_COMPARE(revealed, QStringList{kept});
    QCOMPARE(queue->items().at(0).state.kind(), Kind::Finished);

    // The sheet's menus have names of their own.
    QCOMPARE(view.findChild<QMenu *>(QStringLiteral("transfersOptionsMenu"))->accessibleName(), QStringLiteral("Options"));
}

// The list tells which row has the focus: the current row while the list has it, and nothing
// once the focus moves on (the section row that takes the focus first included). Qt announces a
// tree's focused row by its position counting the column header first; the header keeps that
// place and is never the focused one.
void TestTransfersView::focusIsAnnouncedOnTheRowThatHasIt()
{
    FakeSessionFactory factory;
    factory.tree()->addFile(QStringLiteral("/srv/a.bin"), QByteArray(10, 'a'));
    factory.tree()->addFile(QStringLiteral("/srv/b.bin"), QByteArray(10, 'b'));
    std::shared_ptr<FakeGate> gate;
    // Holding a.bin keeps one row running and the other queued, so the rows do not change while
    // the focus moves over them.
    factory.configureNext([&gate](FakeTransferSession &session) { gate = session.holdNext(Op::Download); });
    TransferSite site;
    site.host = QStringLiteral("h");
    site.username = QStringLiteral("u");
    auto queue = std::make_shared<TransferQueue>(site, factory.maker());
    queue->enqueueDownload(remoteFile(QStringLiteral("/srv/a.bin"), 10),
                           QUrl::fromLocalFile(m_dir.filePath(QStringLiteral("a.bin"))));
    queue->enqueueDownload(remoteFile(QStringLiteral("/srv/b.bin"), 10),
                           QUrl::fromLocalFile(m_dir.filePath(QStringLiteral("b.bin"))));
    QTRY_VERIFY(gate && gate->isReached());

    TransfersView view(queue);
    view.resize(600, 500);
    view.show();
    QVERIFY(QTest::qWaitForWindowActive(&view));
    QTreeView *tree = view.listView();
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(tree);
    QVERIFY(list);
    // Child 0 is the header; the rows are counted from 1 because of it.
    QCOMPARE(list->child(0)->role(), QAccessible::ColumnHeader);
    // Gathers every child that claims the focus, so a comparison with a list of one name also
    // proves that no second child claims it.
    const auto focusedChildren = [list] {
        QStringList focused;
        for (int i = 0; i < list->childCount(); ++i) {
            if (list->child(i)->state().focused)
                focused << list->child(i)->text(QAccessible::Name);
        }
        return focused;
    };
    // Qt's count: the header, then the rows in the order shown.
    const auto position = [tree](const QModelIndex &index) {
        // Walks down the rows as shown until it meets the index. The section heading is at 1, the
        // newer b.bin at 2 and a.bin at 3.
        int row = 1;
        for (QModelIndex shown = tree->model()->index(0, 0); shown.isValid() && shown != index; shown = tree->indexBelow(shown))
            ++row;
        return row;
    };

    // Three rounds with none, one and two presses of Down. Each ends by tabbing out of the list,
    // so each starts by giving the focus back.
    for (int downs = 0; downs < 3; ++downs) {
        tree->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(tree->hasFocus());
        for (int i = 0; i < downs; ++i)
            QTest::keyClick(tree, Qt::Key_Down);
        // The row reached is read from the tree and not assumed from the number of key presses.
        const QModelIndex current = tree->currentIndex();
        QVERIFY(current.isValid());
        QAccessibleInterface *focus = list->focusChild();
        QVERIFY(focus);
        QCOMPARE(focus->text(QAccessible::Name), current.data(Qt::AccessibleTextRole).toString());
        // Both directions have to agree: from child to position here, and from position to child
        // on the next line.
        QCOMPARE(list->indexOfChild(focus), position(current));
        QCOMPARE(list->child(position(current))->text(QAccessible::Name), focus->text(QAccessible::Name));
        QCOMPARE(focusedChildren(), QStringList{focus->text(QAccessible::Name)});

        // On to the sheet's buttons: nothing in the list keeps the focus.
        QTest::keyClick(tree, Qt::Key_Tab);
        QTRY_VERIFY(!tree->hasFocus());
        QCOMPARE(focusedChildren(), QStringList());
        // Besides the state of each child, the list itself must stop naming a focused one.
        QVERIFY(!list->focusChild());
    }
    // Lets the held download go before the queue and the factory are destroyed.
    gate->open();
}

void TestTransfersView::sheetFitsItsTextsAtLargerFonts()
{
    // The font is set before the view is built so that its sizes come from it, and the returned
    // object is kept until the test ends.
    const auto restore = TestSupport::appFontOfSize(14);
    FakeSessionFactory factory;
    auto queue = std::make_shared<TransferQueue>(TransferSite(), factory.maker());
    TransfersView view(queue);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // Lets pending layout work finish before the texts are measured.
    QCoreApplication::processEvents();
    // On failure the message lists the cut texts, one to a line.
    QVERIFY2(TestSupport::cutTexts(&view).isEmpty(), qPrintable(TestSupport::cutTexts(&view).join(u'\n')));
}

namespace {

// A queue of downloads that failed, each with its message, in order.
std::shared_ptr<TransferQueue> failedDownloads(FakeSessionFactory &factory, const QStringList &messages,
                                               const QString &folder)
{
    // Shared with the callback handed to the factory, which may still be called after this
    // function has returned; a reference to a local list would dangle.
    auto gates = std::make_shared<QList<std::shared_ptr<FakeGate>>>();
    const int count = int(messages.size());
    factory.configureEach([gates, count](FakeTransferSession &session) {
        // Every session gets a gate for each download, because a failure may lead to a new session
        // for the next one. Gates that no download reaches are passed over by the search below.
        for (int i = 0; i < count; ++i)
            *gates << session.holdNext(Op::Download);
    });
    // The next download waiting at a gate.
    const auto waiting = [gates] {
        for (const auto &gate : std::as_const(*gates)) {
            // A gate that was reached and released belongs to a download that has already failed.
            if (gate->isReached() && !gate->isReleased())
                return gate;
        }
        return std::shared_ptr<FakeGate>();
    };
    TransferSite site;
    site.host = QStringLiteral("h");
    site.username = QStringLiteral("u");
    auto queue = std::make_shared<TransferQueue>(site, factory.maker());
    for (int i = 0; i < count; ++i) {
        // The remote files lie in numbered folders but are all called a.bin, so the rows show the
        // same name and differ in their messages alone. The tests that compare drawn rows depend
        // on this. The local names are numbered instead, so the downloads do not share a target.
        const QString remote = QStringLiteral("/srv/%1/a.bin").arg(i);
        factory.tree()->addFile(remote, QByteArray(10, 'a'));
        queue->enqueueDownload(remoteFile(remote, 10), QUrl::fromLocalFile(folder + QStringLiteral("/%1.bin").arg(i)));
    }
    for (const QString &message : messages) {
        // The downloads arrive at their gates in the order queued, so message i goes to item i. If
        // none arrives in time the result is null, which the callers check before using the queue.
        if (!QTest::qWaitFor([&] { return waiting() != nullptr; }))
            return nullptr;
        waiting()->fail(TransferError::underlying(message));
    }
    // The last failure still has to reach the queue; after this wait the items no longer change.
    if (!QTest::qWaitFor([&] { return !queue->isBusy(); }))
        return nullptr;
    return queue;
}

// A queue whose two downloads failed, the first with one message, the second with the other.
std::shared_ptr<TransferQueue> twoFailedDownloads(FakeSessionFactory &factory, const QString &first,
                                                  const QString &second, const QString &folder)
{
    return failedDownloads(factory, {first, second}, folder);
}

// The row as its delegate draws it, unselected, on the list's base colour.
QImage drawnRow(QTreeView *list, const QModelIndex &index)
{
    // Calls the delegate directly with an option like the one the view would pass, so that a row
    // can be compared pixel by pixel with others wherever it stands in the list.
    QStyleOptionViewItem option;
    option.initFrom(list);
    // Only the size of the row is taken, moved to the origin, so image coordinates are row
    // coordinates. The view must be shown first, or the rectangle is empty.
    option.rect = QRect(QPoint(0, 0), list->visualRect(index).size());
    option.font = list->font();
    option.widget = list;
    // A highlight or focus frame would change the background and count as ink.
    option.state &= ~(QStyle::State_HasFocus | QStyle::State_MouseOver | QStyle::State_Selected);
    QImage image(option.rect.size(), QImage::Format_ARGB32);
    image.fill(list->palette().color(QPalette::Base));
    QPainter painter(&image);
    list->itemDelegate()->paint(&painter, option, index);
    // Painting has to end before the image is returned.
    painter.end();
    return image;
}

// The lowest pixel row with ink right of the direction symbol, on the row's background.
int lowestInk(const QImage &row)
{
    // The top left pixel stands for the background, so nothing may be drawn there. Any other
    // colour counts as ink, smoothed glyph edges included.
    const QRgb background = row.pixel(0, 0);
    int lowest = -1;
    // The rows are scanned downwards and the last hit is kept; -1 means no ink at all. Columns
    // below 40 are skipped because of the symbol. Failed rows have no control at their right end,
    // so the lowest ink found is that of the status text.
    for (int y = 0; y < row.height(); ++y)
        for (int x = 40; x < row.width(); ++x)
            if (row.pixel(x, y) != background)
                lowest = y;
    return lowest;
}

} // namespace

void TestTransfersView::failedStatusIsDrawnAsItStands_data()
{
    QTest::addColumn<qreal>("points");
    for (const qreal points : {8.5, 9.0, 10.0, 12.0})
        QTest::addRow("%.1f pt", points) << points;
}

// A failed transfer's status line shows the server's message as it stands: the underscores of
// "SSH_FX_PERMISSION_DENIED" are drawn, below its capitals, at the usual desktop font sizes.
void TestTransfersView::failedStatusIsDrawnAsItStands()
{
    QFETCH(qreal, points);
    const QString code = QStringLiteral("SSH_FX_PERMISSION_DENIED");
    FakeSessionFactory factory;
    // The second message is the same text with spaces for underscores. It serves as the measure:
    // the two rows can differ in depth only through the underscores.
    auto queue = twoFailedDownloads(factory, code, QString(code).replace(u'_', u' '), m_dir.path());
    QVERIFY(queue);
    QCOMPARE(queue->items().at(0).statusText(), code);

    const auto restore = TestSupport::appFontOfSize(points);
    TransfersView view(queue);
    view.resize(600, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QTreeView *list = view.listView();
    // The lowest line of ink of a row as its delegate draws it, right of the direction symbol.
    const int withUnderscores = lowestInk(drawnRow(list, view.listModel()->indexOf(queue->items().at(0).id)));
    const int withSpaces = lowestInk(drawnRow(list, view.listModel()->indexOf(queue->items().at(1).id)));
    // Image rows count downwards, so a larger number means lower ink. Equal values would mean that
    // the underscores were cut off or painted over.
    QVERIFY2(withUnderscores > withSpaces, qPrintable(QStringLiteral("the underscores are not drawn (lowest ink %1, "
                                                                     "without underscores %2)")
                                                          .arg(withUnderscores).arg(withSpaces)));
}

void TestTransfersView::failedStatusCanBeRead_data()
{
    QTest::addColumn<QPalette>("palette");
    // The style is created just to ask for its palette, which is copied into the data row before
    // the style is deleted.
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    QTest::newRow("light") << fusion->standardPalette();
    QTest::newRow("dark") << TestSupport::darkPalette();
}

// The status line of a failed transfer in the colour the sheet really draws it in, on the row
// it is drawn on.
void TestTransfersView::failedStatusCanBeRead()
{
    QFETCH(QPalette, palette);
    FakeSessionFactory factory;
    auto queue = twoFailedDownloads(factory, QStringLiteral("Permission denied"), QStringLiteral("No such file"),
                                    m_dir.path());
    QVERIFY(queue);
    // Glyphs without smoothing, so that text pixels have the pen's own colour.
    const QFont appFont = QApplication::font();
    QFont plain = appFont;
    plain.setStyleStrategy(QFont::NoAntialias);
    QApplication::setFont(plain);
    // Puts the font back even when a failed check returns from the test early.
    const auto restore = qScopeGuard([appFont] { QApplication::setFont(appFont); });
    TransfersView view(queue);
    // Set on the view and not on the application, so the status colour has to follow the widget's
    // own palette.
    view.setPalette(palette);
    view.resize(600, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QTreeView *list = view.listView();
    // Taken from the real viewport and not through drawnRow, so the colours are the ones the view
    // itself passes to its delegate.
    const QImage image = list->viewport()->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    // The status lines lie below the middle of the row, right of the direction symbol.
    const QRect row = list->visualRect(view.listModel()->indexOf(queue->items().at(0).id));
    const QRect area(row.left() + 40, row.center().y() + 1, row.width() - 50, row.bottom() - row.center().y() - 1);
    // The grabbed image is in device pixels while the row is in logical ones. At a ratio of 2, a
    // corner at (40, 22) becomes (80, 44).
    const auto [background, ink] = TestSupport::backgroundAndInk(image, QRect(area.topLeft() * ratio, area.size() * ratio));
    // Confirms that the sampled area is an ordinary unselected row in the given palette before its
    // contrast is judged.
    QCOMPARE(background, palette.color(QPalette::Base));
    const double contrast = KitPalette::contrastRatio(ink, background);
    QVERIFY2(contrast >= KitPalette::minimumContrast,
             qPrintable(QStringLiteral("%1 on %2, %3:1").arg(ink.name(), background.name()).arg(contrast, 0, 'f', 2)));
}

void TestTransfersView::wrappedStatusLinesKeepApart_data()
{
    QTest::addColumn<qreal>("points");
    for (const qreal points : {8.5, 9.0, 10.0, 11.0, 12.0, 13.0, 16.0})
        QTest::addRow("%.1f pt", points) << points;
}

// A failure message that wraps onto the status line's second line: the underscores at the foot of
// the first line stay clear of the capitals at the head of the second, at any font size.
void TestTransfersView::wrappedStatusLinesKeepApart()
{
    QFETCH(qreal, points);
    const QString word = QStringLiteral("SSH_FX_PERMISSION_DENIED");
    // The message growing word by word: the first few fit the status line's first line, the
    // rest go onto its second.
    QStringList messages;
    // The message at index i has i + 1 words, from one word up to twelve.
    for (int words = 1; words <= 12; ++words)
        messages << QStringList(words, word).join(u' ');
    FakeSessionFactory factory;
    auto queue = failedDownloads(factory, messages, m_dir.path());
    QVERIFY(queue);

    const auto restore = TestSupport::appFontOfSize(points);
    TransfersView view(queue);
    view.resize(600, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QTreeView *list = view.listView();
    QList<QImage> rows;
    // The pictures keep the order of the messages, so a higher index means a longer text.
    for (const Item &item : queue->items())
        rows << drawnRow(list, view.listModel()->indexOf(item.id));
    // The longest message that keeps to one line: its line is drawn alike in every longer one.
    int oneLine = 0;
    // While a message stays on one line its lowest ink is level with that of the first. If three
    // words fit, rows 0 to 2 agree, row 3 reaches lower, and the loop stops with oneLine at 2.
    while (oneLine + 1 < rows.size() && lowestInk(rows.at(oneLine + 1)) == lowestInk(rows.first()))
        ++oneLine;
    // If nothing wrapped, the loop would run to the last index, 11, and there would be no second
    // line to measure.
    QVERIFY2(oneLine + 1 < rows.size(), "the message never wraps");
    const QImage &first = rows.at(oneLine);
    const QImage &both = rows.last();
    // The same coordinates are read from both images below, so the sizes must match.
    QCOMPARE(both.size(), first.size());
    // Ink of the second line: where the two-line row differs from the one-line row.
    int secondTop = -1;
    for (int y = 0; y < both.height() && secondTop < 0; ++y)
        for (int x = 40; x < both.width() && secondTop < 0; ++x)
            if (both.pixel(x, y) != first.pixel(x, y))
                secondTop = y;
    const int firstBottom = lowestInk(first);
    // At least one blank pixel row must separate the lines: with the first ending at row 30, row
    // 31 stays free and the second may begin at 32.
    QVERIFY2(secondTop > firstBottom + 1,
             qPrintable(QStringLiteral("the first line's ink ends at row %1, the second line's begins at row %2")
                            .arg(firstBottom).arg(secondTop)));
    // Both lines lie within the row.
    QVERIFY(lowestInk(both) < both.height() - 1);
}

void TestTransfersView::finishedTexts_data()
{
    QTest::addColumn<qint64>("ms");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("expected"); // empty: the queue's own status line
    // 29 ms lies below the limit of 100 ms, so the text gives neither a measured time nor a rate.
    QTest::newRow("13 bytes in 29 ms") << qint64(29) << qint64(13) << "Completed in under 0.1s";
    QTest::newRow("1 ms, no size") << qint64(1) << qint64(0) << "Completed in under 0.1s";
    QTest::newRow("99 ms") << qint64(99) << qint64(4000000) << "Completed in under 0.1s";
    // Zero elapsed time is not treated as "quick"; it falls back to the queue's own text.
    QTest::newRow("no time at all") << qint64(0) << qint64(13) << "";
    // Exactly 100 ms is already long enough, so the special text covers 1 to 99 ms.
    QTest::newRow("a tenth of a second") << qint64(100) << qint64(13) << "";
    QTest::newRow("2 s") << qint64(2000) << qint64(3000000) << "";
}

// A transfer too quick to time says so, with no rate worked out from a time that could not be
// measured; a longer one reads as the queue's status line does.
void TestTransfersView::finishedTexts()
{
    QFETCH(qint64, ms);
    QFETCH(qint64, total);
    QFETCH(QString, expected);
    Item item = makeItem(Item::Direction::Upload, Kind::Finished, total, total);
    // Both times derive from one reading of the clock, so the interval is exactly the given number
    // of milliseconds.
    const QDateTime started = QDateTime::currentDateTimeUtc();
    item.startedAt = started;
    item.finishedAt = started.addMSecs(ms);
    const QString text = TP::statusText(item);
    QCOMPARE(text, expected.isEmpty() ? item.statusText() : expected);
    // Rounded to one decimal, 29 ms would read "0.0s", a figure that must not appear in any of the
    // cases.
    QVERIFY2(!text.contains(QStringLiteral("0.0s")), qPrintable(text));
    // The row must use the same text. The file check may be left empty because the item is an
    // upload, for which the disk is not asked.
    QCOMPARE(TP::row(item, {}).status, text);
}

// A failure message longer than the row: the row shortens it, and shows it whole in its tooltip
// and to assistive technology.
void TestTransfersView::wholeStatusCanBeRead()
{
    const QString message = TransferError::remote(QStringLiteral("SSH_FX_PERMISSION_DENIED"),
                                                  QStringLiteral("/srv/www/projects/ferrolink/releases/2026/"
                                                                 "ferrolink-linux-x86_64-with-debug-symbols.tar.gz"),
                                                  QStringLiteral("Permission denied"))
                                .description();
    // The reason stands at the very end of the message, the part that is lost first when the row
    // shortens it.
    QVERIFY(message.endsWith(QStringLiteral("(Permission denied)")));
    FakeSessionFactory factory;
    auto queue = failedDownloads(factory, {message}, m_dir.path());
    QVERIFY(queue);
    QCOMPARE(queue->items().at(0).statusText(), message);
    TransfersView view(queue);
    // Narrow on purpose, so that the message does not fit.
    view.resize(500, 360);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QModelIndex index = view.listModel()->indexOf(queue->items().at(0).id);
    QCOMPARE(index.data(Qt::AccessibleDescriptionRole).toString(), message);
    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(view.listView());
    QAccessibleInterface *row = accessibleRow(list, queue->items().at(0).name + QStringLiteral(", "));
    QVERIFY(row);
    QCOMPARE(row->text(QAccessible::Description), message);

    // Pointing at the row, away from any control, shows the whole text.
    const QRect rect = view.listView()->visualRect(index);
    // 60 pixels in is past the symbol, and far from the right end where controls are drawn.
    const QPoint at(rect.left() + 60, rect.center().y());
    // Sent straight to the viewport, so the test does not depend on the mouse pointer or the delay
    // before a tooltip. The event carries the same point in viewport and in screen coordinates.
    QHelpEvent help(QEvent::ToolTip, at, view.listView()->viewport()->mapToGlobal(at));
    QApplication::sendEvent(view.listView()->viewport(), &help);
    QTRY_VERIFY2(QToolTip::text().contains(message), qPrintable(QToolTip::text()));
    // The tooltip is shared by the whole application and would otherwise stay up into the next
    // test.
    QToolTip::hideText();
}

void TestTransfersView::rowMenuByKeyboardAndMouse_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Shift+F10") << QStringLiteral("shift+f10");
    QTest::newRow("Menu key") << QStringLiteral("menu");
    QTest::newRow("the keyboard's context-menu request") << QStringLiteral("request");
    QTest::newRow("right click") << QStringLiteral("click");
}

// The row that has the focus opens its menu from the keyboard as a right click on it does: a
// finished upload, whose row control is gone, as well as a download that can be revealed.
void TestTransfersView::rowMenuByKeyboardAndMouse()
{
    QFETCH(QString, how);
    FakeSessionFactory factory;
    factory.tree()->addDirectory(QStringLiteral("/up"));
    factory.tree()->addFile(QStringLiteral("/srv/kept.bin"), QByteArray(10, 'k'));
    TransferSite site;
    site.host = QStringLiteral("h");
    site.username = QStringLiteral("u");
    auto queue = std::make_shared<TransferQueue>(site, factory.maker());
    const QString upload = m_dir.filePath(QStringLiteral("report.txt"));
    {
        QFile file(upload);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("report");
    }
    const QString kept = m_dir.filePath(QStringLiteral("kept.bin"));
    queue->enqueueUpload(QUrl::fromLocalFile(upload), QStringLiteral("/up"));
    queue->enqueueDownload(remoteFile(QStringLiteral("/srv/kept.bin"), 10), QUrl::fromLocalFile(kept));
    // Both transfers must be over first, since the menu entries depend on their state.
    QTRY_VERIFY(!queue->isBusy());
    QCOMPARE(queue->items().at(0).state.kind(), Kind::Finished);
    QCOMPARE(queue->items().at(1).state.kind(), Kind::Finished);

    TransfersView view(queue);
    QStringList revealed;
    view.setReveal([&](const QString &path) { revealed << path; });
    view.resize(600, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowActive(&view));
    QTreeView *list = view.listView();
    list->setFocus();
    QTRY_VERIFY(list->hasFocus());
    // Opens the menu of the given row in the way named by the data row, and returns null if no
    // menu appears.
    const auto openMenu = [&](const QModelIndex &row) -> QMenu * {
        list->setCurrentIndex(row);
        if (how == QLatin1String("shift+f10")) {
            QTest::keyClick(list, Qt::Key_F10, Qt::ShiftModifier);
        } else if (how == QLatin1String("menu")) {
            QTest::keyClick(list, Qt::Key_Menu);
        } else if (how == QLatin1String("request")) {
            // Where the platform turns the key into a request of its own, at the list's corner.
            QContextMenuEvent request(QContextMenuEvent::Keyboard, QPoint(1, 1), list->mapToGlobal(QPoint(1, 1)));
            // The point lies by the list's top left corner and not on the wanted row, so the menu
            // has to take its row from the current index. Unlike the mouse event, this one goes to
            // the list and not to its viewport.
            QApplication::sendEvent(list, &request);
        } else {
            // On another row first: the click, not the focus, picks the row.
            list->setCurrentIndex(view.listModel()->index(0, 0));
            // Row rectangles are in viewport coordinates, which is why the event below is sent to
            // the viewport.
            const QPoint at = list->visualRect(row).center();
            QContextMenuEvent click(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
            QApplication::sendEvent(list->viewport(), &click);
        }
        // The wait assigns the popup as it checks for it, so after a timeout this is still null
        // and the caller reports the missing menu.
        QMenu *menu = nullptr;
        (void)QTest::qWaitFor([&] { return (menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())); });
        return menu;
    };
    // Marks disabled entries with " (off)", so one list compare covers order, wording and state.
    const auto entries = [](QMenu *menu) {
        QStringList shown;
        for (QAction *action : menu->actions())
            shown << action->text() + (action->isEnabled() ? QString() : QStringLiteral(" (off)"));
        return shown;
    };

    QMenu *menu = openMenu(view.listModel()->indexOf(queue->items().at(0).id));
    QVERIFY2(menu, "no menu on the finished upload");
    QCOMPARE(menu->objectName(), QStringLiteral("transferRowMenu"));
    QCOMPARE(menu->accessibleName(), QStringLiteral("report.txt"));
    // Both entries are listed even when neither applies; they are disabled, not left out.
    QCOMPARE(entries(menu), (QStringList{QStringLiteral("Cancel this transfer (off)"),
                                         QStringLiteral("Reveal in File Manager (off)")}));
    // The old menu must be gone before the next is opened, or openMenu would find it as the active
    // popup and return it again.
    menu->close();
    QTRY_VERIFY(!QApplication::activePopupWidget());

    menu = openMenu(view.listModel()->indexOf(queue->items().at(1).id));
    QVERIFY2(menu, "no menu on the finished download");
    QCOMPARE(menu->accessibleName(), QStringLiteral("kept.bin"));
    QCOMPARE(entries(menu), (QStringList{QStringLiteral("Cancel this transfer (off)"),
                                         QStringLiteral("Reveal in File Manager")}));
    // Entry 1 is the reveal entry, as the compare above has just shown.
    menu->actions().at(1)->trigger();
    QTRY_VERIFY(!QApplication::activePopupWidget());
    QCOMPARE(revealed, QStringList{kept});
}

// Supplies main() with an application object and runs the slots. The class is declared in a source
// file, so its generated moc code has to be included after it.
QTEST_MAIN(TestTransfersView)
#include "tst_transfersview.moc"
