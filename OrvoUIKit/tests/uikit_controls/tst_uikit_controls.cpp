/*
 * Drives the OrvoUIKit widgets, text and colour helpers and accessibility helpers through Qt Test,
 * mostly by building a control, showing it, clicking or querying it, and comparing its text,
 * geometry, palette, signals or accessible interface. main starts a private session bus before the
 * application object and publishes it through a file-level pointer, which the reveal test depends
 * on. State that must hold as soon as a call returns is compared directly, while results that come
 * through the event loop, such as bus calls and accessible actions, are awaited with the QTRY
 * macros.
 */
#include "OrvoLog/Views/ElidedLabel.h"
#include "OrvoUIKit/FolderPickerWithReveal.h"
#include "OrvoUIKit/KitPalette.h"
#include "OrvoUIKit/KitText.h"
#include "OrvoUIKit/KitAccessibility.h"
#include "OrvoUIKit/SymbolIcon.h"
#include "OrvoUIKit/SymbolLabel.h"
#include "OrvoUIKit/TapToToggle.h"
#include "OrvoUIKit/TappableDisclosureGroup.h"
#include "OrvoUIKit/WrappingLabel.h"

#include "../uikit_support/PrivateSessionBus.h"
#include "TestSupport/DarkPalette.h"
#include "TestSupport/LayoutChecks.h"
#include "TestSupport/OddTexts.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QStandardItemModel>
#include <QStringListModel>
#include <QTreeView>
#include <QTimer>
#include <QToolButton>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

using Placement = TappableDisclosureGroupStyle::ChevronPlacement;
// Lets a QVariant hold a Placement, which the test table's column and QFETCH both need. The macro
// has to stand at global scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(Placement)

namespace {

// Points at the bus object on main's stack. It is set before any slot runs and is not owned here,
// so nothing may delete it.
UiKitTest::PrivateSessionBus *privateBus = nullptr;

// Finds a descendant at any depth by object name and class; a widget with the right name but
// another class counts as missing. The object names set inside the controls are therefore relied
// on here, and renaming one breaks these tests.
template <typename T>
T *child(QWidget &parent, const char *name)
{
    auto *found = parent.findChild<T *>(QLatin1String(name));
    // Ends the whole run instead of failing one row, so callers can use the result without a null
    // check.
    if (!found)
        qFatal("no child %s", name);
    return found;
}

// Typed as ElidedLabel and not QLabel because the tests need both strings: text() keeps the full
// path, while shownText() is what is left after eliding.
ElidedLabel *pathLabel(FolderPickerWithReveal &picker)
{
    return child<ElidedLabel>(picker, "pathLabel");
}

} // namespace

// Qt Test runs the private slots in the order declared. A slot ending in _data is not a test: it
// runs before the slot of the same name without the suffix and fills that slot's table. A new test
// has to be declared here to be run at all.
class ControlsTest : public QObject {
    Q_OBJECT

private slots:
    void pickerShowsThePath();
    void pickerElidesALongPathInTheMiddle();
    void pickerChooses();
    void pickerReveals();

    void disclosureWholeRowToggles_data();
    void disclosureWholeRowToggles();
    void disclosureLayout();
    void disclosureKeyboard();
    void tapToToggle();

    void everySymbolDraws();

    void rowsOfferOneAction();
    void treeRowsInTheOrderShownWithTheirOwnActions();
    void menuButtonOpensFromItsActions_data();
    void menuButtonOpensFromItsActions();
    void menuClosesOnAnyTrigger();

    void textsShowAsTheyStand_data();
    void textsShowAsTheyStand();

    void warningAndErrorTextsCanBeRead_data();
    void warningAndErrorTextsCanBeRead();
    void symbolLabelTextCanBeRead_data();
    void symbolLabelTextCanBeRead();
    void elidedLines_data();
    void elidedLines();
    void wrappingLabelShowsItsWholeText_data();
    void wrappingLabelShowsItsWholeText();
    void wrappingLabelCopiesWhatIsSelected();
};

namespace {

// Asks a Fusion style made just for this call, so the application's own style has no say in the
// colours. The factory hands over ownership of the style, and the palette is returned by value and
// outlives it.
QPalette lightPalette()
{
    std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    return fusion->standardPalette();
}

// Contrast has to be measured against the colour really seen behind the text, so a translucent
// wash is first laid over what is under it. The colour is taken by value, so setting the alpha
// leaves the caller's colour alone.
QColor tinted(QColor color, float alpha, const QColor &under)
{
    color.setAlphaF(alpha);
    return KitPalette::over(color, under);
}

} // namespace

void ControlsTest::pickerShowsThePath()
{
    FolderPickerWithReveal picker(QString(), QStringLiteral("Receive folder"));
    picker.show();
    QCOMPARE(child<QLabel>(picker, "caption")->text(), QStringLiteral("Receive folder"));
    // With no path the label shows an em dash, so here its text is not the path, and there is no
    // folder for the reveal button to act on.
    QCOMPARE(pathLabel(picker)->text(), QStringLiteral("\u2014"));
    QVERIFY(!child<QPushButton>(picker, "revealButton")->isEnabled());

    // The caller's own change shows at once.
    picker.setFolderPath(QStringLiteral("/srv/data"));
    QCOMPARE(pathLabel(picker)->text(), QStringLiteral("/srv/data"));
    QVERIFY(child<QPushButton>(picker, "revealButton")->isEnabled());
}

void ControlsTest::pickerElidesALongPathInTheMiddle()
{
    // The path is 77 characters long (14 + 40 + 23), more than fits in a 260 pixel window that
    // also holds the buttons.
    const QString path = QStringLiteral("/home/someone/") + QString(40, QLatin1Char('x')) + QStringLiteral("/very/deep/final-folder");
    FolderPickerWithReveal picker(path, QStringLiteral("Folder"));
    picker.resize(260, picker.sizeHint().height());
    picker.show();
    QVERIFY(QTest::qWaitForWindowExposed(&picker));
    // Read only after the window is exposed, because what is elided depends on the width the
    // layout gave the label.
    const QString shown = pathLabel(picker)->shownText();
    QVERIFY2(shown.contains(QStringLiteral("\u2026")), qPrintable(shown));
    // Both ends must survive to prove the cut is in the middle: eliding on the right would lose
    // "folder", and eliding on the left would lose "/home".
    QVERIFY(shown.startsWith(QStringLiteral("/home")));
    QVERIFY(shown.endsWith(QStringLiteral("folder")));
    // One line: the buttons stay beside it.
    QVERIFY(pathLabel(picker)->height() < 2 * pathLabel(picker)->fontMetrics().height());
    QVERIFY(child<QPushButton>(picker, "chooseButton")->geometry().left() > pathLabel(picker)->geometry().left());
}

void ControlsTest::pickerChooses()
{
    // A real folder, since a dialog in Directory mode accepts only a directory that exists.
    QTemporaryDir dir;
    FolderPickerWithReveal picker(QStringLiteral("/before"), QStringLiteral("Folder"));
    QSignalSpy changed(&picker, &FolderPickerWithReveal::folderPathChanged);
    picker.show();

    QTest::mouseClick(child<QPushButton>(picker, "chooseButton"), Qt::LeftButton);
    // The click has returned with the dialog still open, so the picker must not run it with
    // exec(): that would keep this test inside a nested loop.
    auto *chooser = picker.findChild<QFileDialog *>(QStringLiteral("folderChooser"));
    QVERIFY(chooser);
    QVERIFY(chooser->isVisible());
    QCOMPARE(chooser->fileMode(), QFileDialog::Directory);
    chooser->reject();
    QCOMPARE(picker.folderPath(), QStringLiteral("/before"));
    QCOMPARE(changed.size(), 0);
    // The cancelled dialog must be gone before the second round, or the lookup by the same object
    // name could find the old one. It is waited for, so it may be deleted later from the event
    // loop.
    QTRY_VERIFY(!picker.findChild<QFileDialog *>(QStringLiteral("folderChooser")));

    QTest::mouseClick(child<QPushButton>(picker, "chooseButton"), Qt::LeftButton);
    chooser = picker.findChild<QFileDialog *>(QStringLiteral("folderChooser"));
    QVERIFY(chooser);
    // The dialog is put in the parent folder first, so that the folder to choose is an entry it
    // can select there.
    chooser->setDirectory(QFileInfo(dir.path()).absolutePath());
    chooser->selectFile(dir.path());
    // accept() is protected in QFileDialog, so it is called by name through the meta-object.
    QMetaObject::invokeMethod(chooser, "accept");
    QCOMPARE(picker.folderPath(), dir.path());
    // One signal in all: the cancelled round sent none, and the accepted one sent a single signal
    // with the new path as its first argument.
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.at(0).at(0).toString(), dir.path());
    QCOMPARE(pathLabel(picker)->text(), dir.path());
    QCOMPARE(child<QPushButton>(picker, "chooseButton")->text(), QStringLiteral("Choose\u2026"));
}

void ControlsTest::pickerReveals()
{
    // The message needs the same null check as the condition, since failure() can be asked only
    // when the pointer is set.
    FERRO_REQUIRE(privateBus && privateBus->isRunning(), privateBus ? privateBus->failure() : QStringLiteral("no private bus"));
    QTemporaryDir dir;
    UiKitTest::FakeFileManager manager;
    QVERIFY(manager.publish());
    FolderPickerWithReveal picker(dir.path(), QStringLiteral("Folder"));
    picker.show();
    QTest::mouseClick(child<QPushButton>(picker, "revealButton"), Qt::LeftButton);
    // The request reaches the fake manager over the bus, so it arrives some time after the click.
    // Each entry in shown is a list of URLs, here one in file URL form and not a bare path.
    QTRY_COMPARE(manager.shown.size(), 1);
    QCOMPARE(manager.shown.at(0), QStringList{QUrl::fromLocalFile(dir.path()).toString()});

    // No file manager: the folder itself is opened.
    manager.withdraw();
    UiKitTest::UrlCatcher catcher;
    // File URLs opened by this process now go to the catcher's slot, found by its name "open", so
    // no application of the desktop is started.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    QTest::mouseClick(child<QPushButton>(picker, "revealButton"), Qt::LeftButton);
    QTRY_COMPARE(catcher.opened.size(), 1);
    QCOMPARE(catcher.opened.at(0), QUrl::fromLocalFile(dir.path()));
    // URL handlers hold for the whole process, so this one is taken off before the catcher goes
    // out of scope.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

void ControlsTest::disclosureWholeRowToggles_data()
{
    QTest::addColumn<Placement>("placement");
    QTest::newRow("leading") << Placement::Leading;
    QTest::newRow("trailing") << Placement::Trailing;
}

void ControlsTest::disclosureWholeRowToggles()
{
    QFETCH(Placement, placement);
    auto *content = new QLabel(QStringLiteral("Details"));
    TappableDisclosureGroup group(QStringLiteral("Advanced"), content, {placement});
    // Far wider than the title, so that the row has an empty stretch to click.
    group.resize(400, 200);
    group.show();
    QVERIFY(QTest::qWaitForWindowExposed(&group));
    QSignalSpy changed(&group, &TappableDisclosureGroup::expandedChanged);

    QAbstractButton *header = group.header();
    // The header must span the group, because a click only counts as on the row if it lands inside
    // the header.
    QCOMPARE(header->width(), group.width());
    auto *title = child<QLabel>(*header, "title");
    auto *chevron = child<QWidget>(*header, "chevron");
    if (placement == Placement::Leading)
        QVERIFY(chevron->geometry().right() < title->geometry().left());
    else
        QVERIFY(chevron->geometry().left() > title->geometry().right());

    // The empty stretch between the title and the far edge (or the trailing chevron).
    const QPoint stretch((title->geometry().right() + (placement == Placement::Leading ? header->width() : chevron->geometry().left())) / 2,
                         header->height() / 2);
    // The point lies halfway between the title's right edge and the far limit. With a 400 pixel
    // header and a title ending at 100, a leading chevron gives x = 250; a trailing chevron
    // starting at 380 gives x = 240.
    QTest::mouseClick(header, Qt::LeftButton, {}, stretch);
    QVERIFY(group.isExpanded());
    QVERIFY(content->isVisible());
    // The expanded state and the content's visibility hold at once, but the angle is waited for,
    // so the chevron may turn gradually: 90 is open and 0 is closed.
    QTRY_COMPARE(group.chevronAngle(), 90.0);

    // On the title itself, and on the chevron.
    QTest::mouseClick(title, Qt::LeftButton);
    // The click was sent to the title label and not to the header, so this holds only if the label
    // lets the press through to the row.
    QVERIFY(!group.isExpanded());
    QTRY_COMPARE(group.chevronAngle(), 0.0);
    QTest::mouseClick(header, Qt::LeftButton, {}, chevron->geometry().center());
    QVERIFY(group.isExpanded());
    // Three clicks opened, closed and opened the group, with one signal for each change and none
    // besides.
    QCOMPARE(changed.size(), 3);
}

void ControlsTest::disclosureLayout()
{
    QWidget window;
    auto *stack = new QVBoxLayout(&window);
    auto *content = new QLabel(QStringLiteral("line one\nline two\nline three"));
    auto *group = new TappableDisclosureGroup(QStringLiteral("More"), content);
    stack->addWidget(group);
    // Takes up the spare height of the window, so the group keeps the height it asks for and the
    // checks below measure the group and not the window.
    stack->addStretch(1);
    window.resize(300, 300);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // A collapsed group takes no room for its hidden content, not even a spacing.
    QCOMPARE(group->height(), group->header()->height());
    QVERIFY(!content->isVisible());

    group->setExpanded(true);
    QTRY_COMPARE(group->height(), group->header()->height() + content->height());
    // QRect::bottom() is the last row inside the rectangle, so a header 24 pixels high at the top
    // has bottom 23 and the content must start at 24, with no gap.
    QCOMPARE(content->geometry().top(), group->header()->geometry().bottom() + 1);
    QCOMPARE(content->geometry().left(), 0);
}

void ControlsTest::disclosureKeyboard()
{
    TappableDisclosureGroup group(QStringLiteral("Keys"), new QLabel(QStringLiteral("x")));
    group.show();
    // setFocus() takes effect only in the active window, so the group is made active before its
    // header gets the focus.
    QApplication::setActiveWindow(&group);
    QVERIFY(QTest::qWaitForWindowActive(&group));
    group.header()->setFocus();
    // Space is the key on which a QAbstractButton clicks, so the header gets this from its base
    // class as long as it does not swallow the key.
    QTest::keyClick(group.header(), Qt::Key_Space);
    QVERIFY(group.isExpanded());
}

void ControlsTest::tapToToggle()
{
    QWidget window;
    auto *stack = new QVBoxLayout(&window);
    auto *row = new QLabel(QStringLiteral("Show hidden files"));
    stack->addWidget(row);
    bool flag = false;
    // The value lives with the caller: the toggle reads it through the first function and writes
    // it through the second. Both capture the flag by reference, so it has to outlive every click.
    new TapToToggle(row, [&flag] { return flag; }, [&flag](bool value) { flag = value; });
    window.resize(400, 80);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The row takes the full width, far beyond its text.
    QCOMPARE(row->width(), window.width() - stack->contentsMargins().left() - stack->contentsMargins().right());

    // Three pixels from the right edge here, and five from the left edge below, so that both ends
    // of the row are shown to react.
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() - 3, row->height() / 2));
    QVERIFY(flag);
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(5, row->height() / 2));
    QVERIFY(!flag);
    // Another button does nothing.
    QTest::mouseClick(row, Qt::RightButton);
    QVERIFY(!flag);
}

void ControlsTest::everySymbolDraws()
{
    for (const QString &name : SymbolIcon::names()) {
        // The names come from SymbolIcon itself, so a symbol added there is covered without a
        // change here.
        const QImage image = SymbolIcon::icon(name, Qt::black).pixmap(32, 32).toImage();
        bool inked = false;
        for (int y = 0; y < image.height() && !inked; ++y) {
            // A pixel counts as ink only when it is more than half opaque, so faint edge smoothing
            // alone does not pass for a drawing. An empty image skips both loops and fails with
            // the symbol's name.
            for (int x = 0; x < image.width() && !inked; ++x)
                inked = qAlpha(image.pixel(x, y)) > 128;
        }
        QVERIFY2(inked, qPrintable(name));
    }
    // An unknown name gives a null icon, not a blank one of the asked size, so callers can tell
    // the two apart.
    QVERIFY(SymbolIcon::icon(QStringLiteral("no.such.symbol"), Qt::black).isNull());
}

void ControlsTest::textsShowAsTheyStand_data()
{
    // The key picks the branch in the test. Anything other than "picker" and "disclosure" ends in
    // the symbol label branch, so a new control needs a branch as well as a row.
    QTest::addColumn<QString>("control");
    QTest::newRow("folder picker caption") << QStringLiteral("picker");
    QTest::newRow("disclosure group title") << QStringLiteral("disclosure");
    QTest::newRow("symbol label") << QStringLiteral("symbol");
}

// Paths, captions and messages are shown as written: markup in them is not interpreted.
void ControlsTest::textsShowAsTheyStand()
{
    QFETCH(QString, control);
    // Holds tags that QLabel's default automatic format would take for rich text, so a label that
    // is not set to plain text is found out.
    const QString text = QStringLiteral("/srv/<b>bold</b>/<i>x</i> files");
    QWidget host;
    auto *layout = new QVBoxLayout(&host);
    if (control == QLatin1String("picker"))
        layout->addWidget(new FolderPickerWithReveal(QString(), text));
    else if (control == QLatin1String("disclosure"))
        layout->addWidget(new TappableDisclosureGroup(text, new QLabel(QStringLiteral("content"))));
    else
        layout->addWidget(new SymbolLabel(QStringLiteral("info.circle"), Qt::darkYellow, &host, text));
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    QLabel *shown = nullptr;
    // Searched by text because one loop has to serve all three controls. text() returns the source
    // string in either format, so finding the label does not yet show that the markup is left
    // alone.
    for (QLabel *label : host.findChildren<QLabel *>()) {
        if (label->text() == text)
            shown = label;
    }
    QVERIFY(shown);
    // What a reader of the screen gets is what the label draws.
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(shown);
    QVERIFY(accessible);
    // This is the check that tells: for a rich text label Qt gives the plain text as the
    // accessible name, here "/srv/bold/x files", with the tags gone.
    QCOMPARE(accessible->text(QAccessible::Name), text);
}

void ControlsTest::warningAndErrorTextsCanBeRead_data()
{
    QTest::addColumn<QColor>("background");
    const QList<std::pair<QString, QPalette>> palettes{{QStringLiteral("light"), lightPalette()},
                                                       {QStringLiteral("dark"), TestSupport::darkPalette()}};
    // Each palette gives five rows, named for example "dark selected row". With white and black as
    // the extremes that makes twelve.
    for (const auto &[name, palette] : palettes) {
        const QColor window = palette.color(QPalette::Window);
        const QByteArray prefix = name.toUtf8() + ' ';
        QTest::newRow(prefix + "window") << window;
        QTest::newRow(prefix + "list") << palette.color(QPalette::Base);
        QTest::newRow(prefix + "selected row") << palette.color(QPalette::Highlight);
        // The failure banner's and the error row's orange washes.
        QTest::newRow(prefix + "banner") << tinted(KitPalette::orange(), 0.1f, window);
        QTest::newRow(prefix + "error row") << tinted(KitPalette::orange(), 0.12f, window);
    }
    QTest::newRow("white") << QColor(Qt::white);
    QTest::newRow("black") << QColor(Qt::black);
}

// Every warning and error text reaches 4.5:1 against what it is drawn on.
void ControlsTest::warningAndErrorTextsCanBeRead()
{
    QFETCH(QColor, background);
    // The background goes in twice, once to choose the text colour and once to measure it. A
    // failure prints the chosen colour.
    QVERIFY2(KitPalette::contrastRatio(KitPalette::warningText(background), background) >= 4.5,
             qPrintable(KitPalette::warningText(background).name()));
    QVERIFY2(KitPalette::contrastRatio(KitPalette::errorText(background), background) >= 4.5,
             qPrintable(KitPalette::errorText(background).name()));
    // Still a warning's colour: only the lightness moves.
    QCOMPARE(KitPalette::warningText(background).hslHue(), KitPalette::orange().hslHue());
}

void ControlsTest::symbolLabelTextCanBeRead_data()
{
    QTest::addColumn<QPalette>("palette");
    QTest::addColumn<QColor>("color");
    QTest::newRow("light, orange") << lightPalette() << KitPalette::orange();
    QTest::newRow("light, green") << lightPalette() << KitPalette::green();
    QTest::newRow("dark, orange") << TestSupport::darkPalette() << KitPalette::orange();
    QTest::newRow("dark, red") << TestSupport::darkPalette() << KitPalette::red();
}

void ControlsTest::symbolLabelTextCanBeRead()
{
    QFETCH(QPalette, palette);
    QFETCH(QColor, color);
    QWidget host;
    host.setPalette(palette);
    auto *label = new SymbolLabel(QStringLiteral("exclamationmark.triangle.fill"), color, &host,
                                  QStringLiteral("can't be reached"));
    // The colour handed to the label need not be the one its text gets: only the colour that ends
    // up in the palette must reach the ratio.
    const QColor text = label->label()->palette().color(QPalette::WindowText);
    QVERIFY2(KitPalette::contrastRatio(text, palette.color(QPalette::Window)) >= 4.5, qPrintable(text.name()));
    // A palette given later is followed.
    host.setPalette(palette.color(QPalette::Window).lightness() < 128 ? lightPalette() : TestSupport::darkPalette());
    // Read straight after setPalette, with no event loop in between, so the label must work out
    // its colour again while it handles the palette change.
    QVERIFY(KitPalette::contrastRatio(label->label()->palette().color(QPalette::WindowText),
                                      host.palette().color(QPalette::Window)) >= 4.5);
}

void ControlsTest::elidedLines_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("lines");
    QTest::addColumn<bool>("cut");
    QTest::newRow("short") << QStringLiteral("No such file") << 1 << false;
    // The width used is that of "Permission denied while" and a little more, so the text breaks
    // there and "opening the folder" fills the second line with nothing left over.
    QTest::newRow("two lines' worth") << QStringLiteral("Permission denied while opening the folder") << 2 << false;
    QTest::newRow("long") << QStringLiteral("The server refused the request: ").repeated(12) << 2 << true;
    // There is no space to wrap at, so the line must break inside the word and still stay within
    // the width.
    QTest::newRow("one long word") << QStringLiteral("x").repeated(400) << 2 << true;
    QTest::newRow("line break kept") << QStringLiteral("first\nsecond") << 2 << false;
    // Cut by the number of lines and not by width: 90 line breaks make 91 lines, each at most one
    // letter wide, and only two may stay.
    QTest::newRow("many breaks") << QStringLiteral("a\nb\nc\n").repeated(30) << 2 << true;
}

// The listing's error row: at most two lines, the last ending with an ellipsis when text is left.
void ControlsTest::elidedLines()
{
    QFETCH(QString, text);
    QFETCH(int, lines);
    QFETCH(bool, cut);
    const QFont font = QApplication::font();
    const QFontMetrics metrics(font);
    // Measured in the current font, so the rows wrap at the same words whatever font the machine
    // has. The four pixels are slack for rounding.
    const int width = metrics.horizontalAdvance(QStringLiteral("Permission denied while")) + 4;
    const QString shown = KitText::elidedLines(text, font, width, 2);
    const QStringList shownLines = shown.split(u'\n');
    QCOMPARE(shownLines.size(), lines);
    for (const QString &line : shownLines)
        QVERIFY2(metrics.horizontalAdvance(line) <= width, qPrintable(line));
    // Checked both ways: a cut text must end with the ellipsis, and a text that fits must not.
    QCOMPARE(shown.endsWith(QChar(0x2026)), cut);
    // Wrapping may turn a space into a line break, so both are dropped from each side before
    // comparing: every other character must still be there, in order. The copies are needed
    // because remove() changes the string it is called on.
    if (!cut)
        QCOMPARE(QString(shown).remove(u'\n').remove(u' '), QString(text).remove(u'\n').remove(u' '));
}

void ControlsTest::rowsOfferOneAction()
{
    QStringListModel model({QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")});
    QListView view;
    view.setModel(&model);
    view.setSelectionMode(QAbstractItemView::NoSelection);
    // An interface made before the rows got their action gives way.
    QVERIFY(QAccessible::queryAccessibleInterface(&view));
    QList<QString> pressed;
    KitAccessibility::setRowAction(&view, [&](const QModelIndex &index) { pressed << index.data().toString(); });
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(&view);
    QVERIFY(list);
    QCOMPARE(list->role(), QAccessible::List);
    QCOMPARE(list->childCount(), 3);
    QAccessibleInterface *second = list->child(1);
    QVERIFY(second && second->actionInterface());
    QCOMPARE(second->role(), QAccessible::ListItem);
    QCOMPARE(second->text(QAccessible::Name), QStringLiteral("second"));
    QCOMPARE(second->parent(), list);
    // child() and indexOfChild() must be inverses, as a screen reader goes from a row to its place
    // in the list and back.
    QCOMPARE(list->indexOfChild(second), 1);
    QCOMPARE(second->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
    // Run from the event loop, after the call.
    second->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QVERIFY(pressed.isEmpty());
    QTRY_COMPARE(pressed, QList<QString>{QStringLiteral("second")});

    // Rows that move or go are read afresh.
    model.removeRows(0, 1);
    // No event loop runs between the removal and this count, so the interface must follow the
    // model at once. Numbers shift with the rows: "second" was child 1 and is now child 0.
    QCOMPARE(list->childCount(), 2);
    QCOMPARE(list->child(0)->text(QAccessible::Name), QStringLiteral("second"));
    QCOMPARE(list->child(1)->text(QAccessible::Name), QStringLiteral("third"));
    // A number past the last row gives null, which callers have to expect when rows have just
    // gone.
    QVERIFY(!list->child(2));
    model.setStringList({});
    QCOMPARE(list->childCount(), 0);
}

// A tree is read as a list of the lines it shows (a collapsed branch's children are not there),
// after its column header, where Qt counts it; each row offers the actions given for it.
void ControlsTest::treeRowsInTheOrderShownWithTheirOwnActions()
{
    QStandardItemModel model;
    for (const QString &section : {QStringLiteral("Downloads"), QStringLiteral("Uploads")}) {
        auto *parent = new QStandardItem(section);
        parent->appendRow(new QStandardItem(section.left(1) + QStringLiteral("1")));
        parent->appendRow(new QStandardItem(section.left(1) + QStringLiteral("2")));
        model.appendRow(parent);
    }
    model.setHorizontalHeaderLabels({QStringLiteral("Transfers")});
    QTreeView view;
    view.setModel(&model);
    view.setHeaderHidden(true);
    // Only the first section is opened, so D1 and D2 are listed while U1 and U2 are not.
    view.expand(model.index(0, 0));
    QList<QPair<QString, QString>> ran;
    KitAccessibility::RowActions actions;
    // Only rows with a parent offer "Cancel"; for a section the empty list means no action at all.
    actions.names = [](const QModelIndex &index) {
        return index.parent().isValid() ? QStringList{QStringLiteral("Cancel")} : QStringList();
    };
    actions.run = [&](const QModelIndex &index, const QString &name) { ran.append({index.data().toString(), name}); };
    actions.describe = [](const QModelIndex &, const QString &name) { return name + QStringLiteral(" this one"); };
    KitAccessibility::setRowActions(&view, actions);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    QAccessibleInterface *list = QAccessible::queryAccessibleInterface(&view);
    QVERIFY(list);
    // Asks for the children again on each call, so the same lambda shows the state after every
    // change to the model.
    const auto names = [list] {
        QStringList shown;
        for (int i = 0; i < list->childCount(); ++i)
            shown << list->child(i)->text(QAccessible::Name);
        return shown;
    };
    QCOMPARE(names(), (QStringList{QStringLiteral("Transfers"), QStringLiteral("Downloads"), QStringLiteral("D1"),
                                   QStringLiteral("D2"), QStringLiteral("Uploads")}));
    QCOMPARE(list->child(0)->role(), QAccessible::ColumnHeader);
    // The header is hidden in the view but still takes number 0, so it is marked invisible instead
    // of being left out. Dropping it would shift every row number by one.
    QVERIFY(list->child(0)->state().invisible);
    QCOMPARE(list->indexOfChild(list->child(3)), 3);
    // The table interface leaves the header out, so its row r is child r + 1: four rows, and the
    // cell at row 1 is child 2, "D1".
    QCOMPARE(list->tableInterface()->rowCount(), 4);
    QCOMPARE(list->tableInterface()->cellAt(1, 0), list->child(2));

    // Expanding and removing are followed.
    view.expand(model.index(1, 0));
    // The five earlier lines plus U1 and U2.
    QCOMPARE(names().size(), 7);
    QCOMPARE(names().last(), QStringLiteral("U2"));
    model.item(0)->removeRow(0);
    QCOMPARE(names(), (QStringList{QStringLiteral("Transfers"), QStringLiteral("Downloads"), QStringLiteral("D2"),
                                   QStringLiteral("Uploads"), QStringLiteral("U1"), QStringLiteral("U2")}));

    // Fetched after the last removal, when child 1 is "Downloads" and child 2 is "D2".
    QAccessibleInterface *section = list->child(1);
    QAccessibleInterface *row = list->child(2);
    QCOMPARE(section->actionInterface()->actionNames(), QStringList());
    QCOMPARE(row->actionInterface()->actionNames(), QStringList{QStringLiteral("Cancel")});
    QCOMPARE(row->actionInterface()->localizedActionDescription(QStringLiteral("Cancel")), QStringLiteral("Cancel this one"));
    // Only the actions offered run, from the event loop.
    section->actionInterface()->doAction(QStringLiteral("Cancel"));
    // Both rows are asked for the same action, but the section does not offer it, so only D2's
    // request may reach run. If names were not consulted, two entries would be recorded.
    row->actionInterface()->doAction(QStringLiteral("Cancel"));
    QVERIFY(ran.isEmpty());
    QTRY_COMPARE(ran, (QList<QPair<QString, QString>>{{QStringLiteral("D2"), QStringLiteral("Cancel")}}));
}

void ControlsTest::menuButtonOpensFromItsActions_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("Press") << QAccessibleActionInterface::pressAction();
    QTest::newRow("ShowMenu") << QAccessibleActionInterface::showMenuAction();
}

void ControlsTest::menuButtonOpensFromItsActions()
{
    QFETCH(QString, action);
    QToolButton button;
    button.setText(QStringLiteral("Options"));
    button.setPopupMode(QToolButton::InstantPopup);
    auto *menu = new QMenu(&button);
    menu->addAction(QStringLiteral("One"));
    button.setMenu(menu);
    // Set up after the menu is attached, and before the accessible interface is first asked for.
    KitAccessibility::setMenuButton(&button);
    button.show();
    QVERIFY(QTest::qWaitForWindowExposed(&button));
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(&button);
    QVERIFY(accessible && accessible->actionInterface());
    QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("Options"));
    QVERIFY(accessible->state().hasPopup);
    QVERIFY(accessible->actionInterface()->actionNames().contains(action));

    bool shown = false;
    QTimer poll;
    poll.setInterval(5);
    // An open menu keeps its own event loop running until it closes, so the test could not go on
    // by itself. The timer still fires inside that loop, notes that the menu was seen and closes
    // it.
    connect(&poll, &QTimer::timeout, menu, [&] {
        if (menu->isVisible()) {
            shown = true;
            menu->close();
        }
    });
    poll.start();
    // The menu's own loop runs from the event loop, not inside the call.
    accessible->actionInterface()->doAction(action);
    // Had the menu run inside doAction, the timer would have fired there and set the flag before
    // the call returned.
    QVERIFY(!shown);
    QTRY_VERIFY(shown);
}

void ControlsTest::menuClosesOnAnyTrigger()
{
    QMenu menu;
    QAction *one = menu.addAction(QStringLiteral("One"));
    KitAccessibility::closeOnTrigger(&menu);
    menu.popup(QPoint(10, 10));
    QVERIFY(QTest::qWaitForWindowExposed(&menu));
    // Triggered from code and not chosen with the mouse or keyboard, which is the case where QMenu
    // does not close by itself.
    one->trigger();
    QVERIFY(!menu.isVisible());
    // A trigger while it is closed (a shortcut) does nothing to it.
    one->trigger();
    QVERIFY(!menu.isVisible());
}

void ControlsTest::wrappingLabelShowsItsWholeText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    QTest::newRow("a fingerprint in a sentence")
        << QStringLiteral("it now shows the key SHA256:Qx7LbHX3rjcdW+nAa0hH5ZJgqq7YkM1v+6Uj2fwpT0c, where") << 160;
    // With no place to break at, the label has to split the run itself or it would ask for the
    // width of all 200 letters.
    QTest::newRow("200 characters without a break") << QString(200, u'W') << 160;
    QTest::newRow("line breaks kept") << QStringLiteral("first\r\nsecond\nthird") << 300;
    QTest::newRow("right to left") << TestSupport::rightToLeftName() << 100;
    QTest::newRow("markup and an ampersand, as they stand") << QStringLiteral("<b>R&D</b>") << 160;
}

// A data text wraps at words and inside a word wider than the label, so the label asks for no
// more width than a short line and shows every line at the width it gets; its text is the text.
void ControlsTest::wrappingLabelShowsItsWholeText()
{
    QFETCH(QString, text);
    QFETCH(int, width);
    QWidget host;
    auto *column = new QVBoxLayout(&host);
    auto *label = new WrappingLabel(text, &host);
    label->setObjectName(QStringLiteral("wrapped"));
    column->addWidget(label);
    column->addStretch(1);
    host.resize(width, 400);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    QCOMPARE(label->text(), text);
    QCOMPARE(label->textFormat(), Qt::PlainText);
    // The limit is twelve average characters plus one pixel for rounding, so with an average of 7
    // pixels at most 85. It does not grow with the text, so a long word cannot force a window
    // wider.
    QVERIFY2(label->minimumSizeHint().width() <= label->fontMetrics().averageCharWidth() * 12 + 1,
             qPrintable(QString::number(label->minimumSizeHint().width())));
    QVERIFY(host.minimumSizeHint().width() <= width);
    // Waited for, because the height a wrapped text needs follows from its width and the layout
    // may take another pass to settle.
    QTRY_VERIFY2(TestSupport::cutTexts(&host).isEmpty(), qPrintable(TestSupport::cutTexts(&host).join(u'\n')));
    // As many lines as the text needs at this width: all of its ink is drawn, none outside.
    const int lines = label->height() / label->fontMetrics().lineSpacing();
    // Only the line feeds are counted, so "\r\n" is one break and the row with two breaks needs at
    // least three lines.
    const int needed = (text.contains(u'\n') ? int(text.count(u'\n')) + 1 : 1);
    QVERIFY2(lines >= needed, qPrintable(QStringLiteral("%1 lines").arg(lines)));
    // Without spaces or breaks the lines together must be at least as wide as the whole text. A
    // text of 2000 pixels in a width of 142 needs 15 lines (2130); 14 (1988) would mean that some
    // of it is not drawn.
    if (!text.contains(u' ') && !text.contains(u'\n')) {
        const int advance = label->fontMetrics().horizontalAdvance(text);
        QVERIFY2(lines * label->contentsRect().width() >= advance,
                 qPrintable(QStringLiteral("%1 lines of %2 px for %3 px").arg(lines).arg(label->width()).arg(advance)));
    }
}

// What is selected is copied as it stands: a double click takes the whole run between spaces (a
// fingerprint with its colon, plus and slash), Select All the whole text with its line breaks.
void ControlsTest::wrappingLabelCopiesWhatIsSelected()
{
    const QString text = QStringLiteral("Key SHA256:Qx7L+/ab9= was known.\r\nNothing was sent.");
    QWidget host;
    auto *column = new QVBoxLayout(&host);
    auto *label = new WrappingLabel(text, &host);
    // Puts the text in the top left corner, so that a point worked out from the font's measures
    // falls on the first line.
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(label);
    host.resize(500, 200);
    host.show();
    QVERIFY(QTest::qWaitForWindowActive(&host));

    // Not selectable: a click selects nothing.
    const QPoint onFingerprint(label->fontMetrics().horizontalAdvance(QStringLiteral("Key SHA")),
                               label->fontMetrics().height() / 2);
    // The point is as far right as "Key SHA" is wide and half a line down, which lies inside the
    // fingerprint and not on the word before it.
    QTest::mouseDClick(label, Qt::LeftButton, {}, onFingerprint);
    QCOMPARE(label->selection(), QString());

    label->setSelectable(true);
    // A click gives the label the focus its copy keys need, while the Tab key still passes it by.
    QCOMPARE(label->focusPolicy(), Qt::ClickFocus);
    QTest::mouseDClick(label, Qt::LeftButton, {}, onFingerprint);
    QCOMPARE(label->selection(), QStringLiteral("SHA256:Qx7L+/ab9="));
    label->setFocus();
    QTest::keySequence(label, QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("SHA256:Qx7L+/ab9="));
    QTest::keySequence(label, QKeySequence::SelectAll);
    // The selection gives back the original string, with "\r\n" as it was, and not the form in
    // which it was laid out.
    QCOMPARE(label->selection(), text);
    QTest::keySequence(label, QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), text);
}

// Written out because QTEST_MAIN would create the application first, and the bus has to exist
// before it.
int main(int argc, char **argv)
{
    // Before the application object: the platform may reach for the session bus at start.
    UiKitTest::PrivateSessionBus bus;
    // The bus is declared before the application, so it is also destroyed after it and is there
    // for as long as the application runs.
    privateBus = &bus;
    QApplication app(argc, argv);
    ControlsTest test;
    // Records where this source file lies, which Qt Test uses to find test data.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_uikit_controls.moc"
