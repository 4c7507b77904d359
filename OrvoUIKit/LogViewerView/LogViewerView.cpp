/*
 * Builds a log viewing widget with two separate paths. For content, reload() reads the file into
 * m_rawLines and refreshContent() derives the visible lines, the count and the enabled buttons
 * from it; typing in the filter or switching a level chip changes a member and calls
 * refreshContent() without reading the file again. For colours, applyStyle() sets the palette and
 * ends in updateIcons(). Both paths touch widgets made in the constructor, so they may run only
 * once these exist.
 */
#include "OrvoUIKit/LogViewerView/LogViewerView.h"

#include "OrvoLog/Log.h"
#include "OrvoLog/LogEntry.h"
#include "OrvoLog/RotatingFileLogSink.h"
#include "Platform/Desktop/FileManagerReveal.h"
#include "OrvoUIKit/KitPalette.h"
#include "OrvoUIKit/LogViewerView/LevelChip.h"
#include "OrvoUIKit/LogViewerView/LogTextView.h"
#include "OrvoUIKit/SymbolIcon.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QStackedWidget>
#include <QStringDecoder>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// The search field's rounded, faintly filled background.
class FilterRow final : public QFrame {
public:
    using QFrame::QFrame;

protected:
    // Takes the fill from the text colour at 7 percent opacity, so it slightly darkens a light
    // background and lightens a dark one. QFrame's own painting is not called, so a frame shape
    // set on this row would not appear.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor fill = palette().color(QPalette::WindowText);
        fill.setAlphaF(0.07f);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawRoundedRect(QRectF(rect()), 8, 8);
    }
};

// No icon is set here because icons depend on the tint. A new button made with this helper also
// needs a line in updateIcons(), or it stays without one.
QToolButton *toolButton(QWidget *parent, const char *name, const QString &help)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setAutoRaise(true);
    button->setIconSize(QSize(16, 16));
    button->setToolTip(help);
    return button;
}

QPalette darkPalette()
{
    QPalette p;
    const QColor window(0x25, 0x25, 0x27);
    const QColor base(0x1C, 0x1C, 0x1E);
    const QColor text(0xE8, 0xE8, 0xEA);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x3A, 0x3A, 0x3C));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0x8E, 0x8E, 0x93));
    p.setColor(QPalette::Highlight, QColor(0x0A, 0x84, 0xFF));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Light, QColor(0x48, 0x48, 0x4A));
    p.setColor(QPalette::Midlight, QColor(0x3A, 0x3A, 0x3C));
    p.setColor(QPalette::Mid, QColor(0x2C, 0x2C, 0x2E));
    p.setColor(QPalette::Dark, QColor(0x12, 0x12, 0x12));
    p.setColor(QPalette::Shadow, Qt::black);
    // setColor() without a group writes every colour group, so the disabled colours have to be set
    // after the calls above or they would be overwritten.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(0x6E, 0x6E, 0x73));
    return p;
}

// An empty line is blank too, as the loop finds nothing to reject. Tabs need their own test
// because Unicode classes them as control characters, not as space separators.
bool isBlank(const QString &line)
{
    for (const QChar c : line) {
        if (c != QLatin1Char('\t') && c.category() != QChar::Separator_Space)
            return false;
    }
    return true;
}

} // namespace

// Reads no file: until reload() runs, by a call or by the first show, the viewer displays the
// empty state and "0 of 0". The styling and refreshing at the end use the widgets made before them
// and have to stay last.
LogViewerView::LogViewerView(std::optional<QUrl> overrideURL, QWidget *parent)
    : QWidget(parent)
    , m_overrideURL(std::move(overrideURL))
{
    setWindowTitle(tr("Logs"));
    setAutoFillBackground(true);
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    auto *header = new QWidget(this);
    auto *rows = new QVBoxLayout(header);
    rows->setSpacing(8);
    rows->setContentsMargins(12, 12, 12, 12);

    auto *toolbar = new QHBoxLayout;
    toolbar->setSpacing(8);
    auto *title = new QLabel(tr("Log"), header);
    title->setTextFormat(Qt::PlainText);
    title->setFont(KitPalette::headline(this));
    toolbar->addWidget(title);
    toolbar->addStretch(1);
    m_copy = toolButton(header, "copyButton", tr("Copy all filtered lines"));
    m_share = toolButton(header, "shareButton", tr("Share log files"));
    m_share->setPopupMode(QToolButton::InstantPopup);
    auto *shareMenu = new QMenu(m_share);
    shareMenu->setObjectName(QStringLiteral("shareMenu"));
    shareMenu->setAccessibleName(tr("Share"));
    QAction *copyFiles = shareMenu->addAction(tr("Copy Log Files"), this, &LogViewerView::copyLogFiles);
    copyFiles->setObjectName(QStringLiteral("copyFilesAction"));
    QAction *reveal = shareMenu->addAction(tr("Show in File Manager"), this, &LogViewerView::revealLogFiles);
    reveal->setObjectName(QStringLiteral("revealAction"));
    m_share->setMenu(shareMenu);
    m_share->setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
    m_reload = toolButton(header, "reloadButton", tr("Reload from disk"));
    m_delete = toolButton(header, "deleteButton", tr("Delete this app's log files"));
    auto *done = new QPushButton(tr("Done"), header);
    done->setObjectName(QStringLiteral("doneButton"));
    done->setDefault(true);
    // Return is the default action, also while typing in the filter.
    auto *returnKey = new QShortcut(QKeySequence(Qt::Key_Return), this);
    connect(returnKey, &QShortcut::activated, done, &QPushButton::click);
    for (QWidget *item : std::initializer_list<QWidget *>{m_copy, m_share, m_reload, m_delete, done})
        toolbar->addWidget(item);
    rows->addLayout(toolbar);

    auto *filterRow = new FilterRow(header);
    auto *filter = new QHBoxLayout(filterRow);
    filter->setSpacing(8);
    filter->setContentsMargins(12, 8, 12, 8);
    m_searchIcon = new QLabel(filterRow);
    filter->addWidget(m_searchIcon);
    m_filter = new QLineEdit(filterRow);
    m_filter->setObjectName(QStringLiteral("filterField"));
    m_filter->setPlaceholderText(tr("Filter"));
    m_filter->setFrame(false);
    m_filter->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
    filter->addWidget(m_filter, 1);
    m_clearFilter = toolButton(filterRow, "clearFilterButton", QString());
    m_clearFilter->setIconSize(QSize(14, 14));
    m_clearFilter->setCursor(Qt::ArrowCursor);
    m_clearFilter->hide();
    filter->addWidget(m_clearFilter);
    rows->addWidget(filterRow);

    auto *levels = new QHBoxLayout;
    levels->setSpacing(8);
    auto *show = new QLabel(tr("Show:"), header);
    show->setTextFormat(Qt::PlainText);
    show->setFont(KitPalette::caption2(this));
    m_secondaryLabels.append(show);
    levels->addWidget(show);
    m_errorChip = new LevelChip(QStringLiteral("Errors"), KitPalette::red(), header);
    m_errorChip->setObjectName(QStringLiteral("errorsChip"));
    m_infoChip = new LevelChip(QStringLiteral("Info"), KitPalette::blue(), header);
    m_infoChip->setObjectName(QStringLiteral("infoChip"));
    m_debugChip = new LevelChip(QStringLiteral("Debug"), KitPalette::gray(), header);
    m_debugChip->setObjectName(QStringLiteral("debugChip"));
    levels->addWidget(m_errorChip);
    levels->addWidget(m_infoChip);
    levels->addWidget(m_debugChip);
    levels->addStretch(1);
    m_count = new QLabel(header);
    m_count->setTextFormat(Qt::PlainText);
    m_count->setObjectName(QStringLiteral("countLabel"));
    m_count->setFont(KitPalette::caption2(this));
    m_secondaryLabels.append(m_count);
    levels->addWidget(m_count);
    rows->addLayout(levels);
    stack->addWidget(header);

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    stack->addWidget(divider);

    // Page 0 is the text and page 1 the empty state. refreshContent() switches by these numbers,
    // so the order of the two addWidget() calls matters.
    m_content = new QStackedWidget(this);
    m_content->setObjectName(QStringLiteral("content"));
    m_text = new LogTextView(m_content);
    m_text->setObjectName(QStringLiteral("textView"));
    m_content->addWidget(m_text);
    auto *empty = new QWidget(m_content);
    empty->setObjectName(QStringLiteral("emptyState"));
    auto *emptyStack = new QVBoxLayout(empty);
    emptyStack->setSpacing(12);
    emptyStack->setContentsMargins(16, 16, 16, 16);
    emptyStack->addStretch(1);
    m_emptyIcon = new QLabel(empty);
    m_emptyIcon->setAlignment(Qt::AlignCenter);
    emptyStack->addWidget(m_emptyIcon);
    auto *emptyTitle = new QLabel(tr("No Log Lines"), empty);
    emptyTitle->setTextFormat(Qt::PlainText);
    emptyTitle->setFont(KitPalette::headline(this));
    emptyTitle->setAlignment(Qt::AlignCenter);
    emptyStack->addWidget(emptyTitle);
    auto *emptyNote = new QLabel(
        tr("No content in the current log file yet.\nRestart the app or take an action to generate entries."), empty);
    emptyNote->setObjectName(QStringLiteral("emptyNote"));
    emptyNote->setFont(KitPalette::caption(this));
    emptyNote->setAlignment(Qt::AlignCenter);
    m_secondaryLabels.append(emptyNote);
    emptyStack->addWidget(emptyNote);
    emptyStack->addStretch(1);
    m_content->addWidget(empty);
    stack->addWidget(m_content, 1);

    connect(m_copy, &QToolButton::clicked, this, &LogViewerView::copyFilteredLines);
    connect(m_reload, &QToolButton::clicked, this, &LogViewerView::reload);
    connect(m_delete, &QToolButton::clicked, this, &LogViewerView::confirmDelete);
    connect(done, &QPushButton::clicked, this, &LogViewerView::finish);
    // The clear button ends up here too: clear() empties the field, textChanged fires with an
    // empty string, the button hides again and the text test passes for all lines.
    connect(m_filter, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_searchText = text;
        m_clearFilter->setVisible(!text.isEmpty());
        refreshContent();
    });
    connect(m_clearFilter, &QToolButton::clicked, m_filter, &QLineEdit::clear);
    // The flag pointer is kept as long as the connection lives, so it has to point to a member of
    // the viewer; the address of a local variable would dangle once the constructor returns.
    const auto chip = [this](LevelChip *button, bool *flag) {
        connect(button, &LevelChip::toggled, this, [this, flag](bool on) {
            *flag = on;
            refreshContent();
        });
    };
    chip(m_errorChip, &m_showError);
    chip(m_infoChip, &m_showInfo);
    chip(m_debugChip, &m_showDebug);
    // Log files can come and go while the viewer is open, so the buttons are brought up to date
    // when the menu opens.
    connect(shareMenu, &QMenu::aboutToShow, this, &LogViewerView::refreshContent);

    m_text->setAutoTail(m_autoTail);
    applyStyle();
    refreshContent();
}

// Nothing is cached: display and copying both filter the raw lines afresh through isLineVisible(),
// so they follow the same rule.
QStringList LogViewerView::filteredLines() const
{
    QStringList kept;
    for (const QString &line : m_rawLines) {
        if (isLineVisible(line))
            kept.append(line);
    }
    return kept;
}

// A line must be non-blank, have its level switched on and contain the search text in any letter
// case. With Errors off and "disk" in the filter, an error line holding "Disk full" already fails
// the level test.
bool LogViewerView::isLineVisible(const QString &line) const
{
    if (isBlank(line))
        return false;
    // The level field alone: a message that holds " [E] " cannot make its line an error line.
    // Lines without one (continuation lines of older files) go with the info lines.
    bool passes = m_showInfo;
    if (const std::optional<LogLevel> level = LogEntry::levelOfLine(line)) {
        switch (*level) {
        case LogLevel::Error: passes = m_showError; break;
        case LogLevel::Info: passes = m_showInfo; break;
        case LogLevel::Debug: passes = m_showDebug; break;
        }
    }
    if (!passes)
        return false;
    return m_searchText.isEmpty() || line.contains(m_searchText, Qt::CaseInsensitive);
}

// Ignores the override URL, so share, reveal and delete work on the sink's files even when another
// file is displayed. Without a sink the list is empty, which disables the share and delete buttons
// in refreshContent().
QList<QUrl> LogViewerView::logFiles() const
{
    const auto sink = Log::shared().fileSink();
    return sink ? sink->allLogFiles() : QList<QUrl>{};
}

// Replaces m_rawLines only after reading and decoding have both succeeded, so a failure on the way
// leaves the display alone. Having no log files at all is not treated as a failure: the lines are
// cleared.
void LogViewerView::reload()
{
    QString path;
    if (m_overrideURL) {
        path = m_overrideURL->toLocalFile();
    } else {
        const QList<QUrl> files = logFiles();
        if (files.isEmpty()) {
            m_rawLines.clear();
            refreshContent();
            return;
        }
        path = files.first().toLocalFile();
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return;
    // Stateless makes a character cut off at the end of the data count as an error; otherwise the
    // decoder would hold its bytes back for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Decoding happens when the result is converted to QString here, so hasError() must be asked
    // after this line.
    const QString text = decoder(bytes);
    if (decoder.hasError())
        return;
    // A final newline leaves an empty last element: "a\nb\n" gives "a", "b" and "". The empty one
    // is counted but never visible, so with all levels on and no search text the count reads "2 of
    // 3".
    m_rawLines = text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    refreshContent();
}

// Has to run after each change to m_rawLines, the search text or a level flag, since none of them
// updates the view by itself.
void LogViewerView::refreshContent()
{
    const QStringList filtered = filteredLines();
    // The raw lines choose the page, not the filtered ones: a filter that hides all of 40 lines
    // shows an empty text page and "0 of 40". When there are no raw lines, the hidden text view
    // keeps its old lines until the next refresh that has some.
    if (m_rawLines.isEmpty()) {
        m_content->setCurrentIndex(1);
    } else {
        m_content->setCurrentIndex(0);
        m_text->setLines(filtered);
    }
    m_count->setText(tr("%1 of %2").arg(filtered.size()).arg(m_rawLines.size()));
    m_copy->setEnabled(!filtered.isEmpty());
    const bool haveFiles = !logFiles().isEmpty();
    m_share->setEnabled(haveFiles);
    m_delete->setEnabled(haveFiles);
}

void LogViewerView::copyFilteredLines()
{
    QApplication::clipboard()->setText(filteredLines().join(QLatin1Char('\n')));
    // With the default 1200 ms, copies at 0 and 800 ms turn the checkmark off at 1200 ms; the
    // second timer, at 2000 ms, finds it off already and changes nothing.
    setJustCopied(true);
    // Each copy resets on its own clock; a later copy does not postpone an earlier reset.
    QTimer::singleShot(m_copiedFor, this, [this] { setJustCopied(false); });
}

void LogViewerView::setJustCopied(bool on)
{
    if (m_justCopied == on)
        return;
    m_justCopied = on;
    updateIcons();
}

// open() returns at once and the answer arrives through buttonClicked, so the box lives on the
// heap and deletes itself when closed.
void LogViewerView::confirmDelete()
{
    auto *box = new QMessageBox(QMessageBox::Warning, tr("Logs"), tr("Delete this app's log files?"), QMessageBox::NoButton,
                                this);
    box->setObjectName(QStringLiteral("deleteConfirmation"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setInformativeText(tr("Removes this app's current and rotated log files. Logs belonging to other apps in the "
                               "same folder are not affected. This cannot be undone."));
    QPushButton *remove = box->addButton(tr("Delete Logs"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("deleteLogsButton"));
    QPushButton *cancel = box->addButton(tr("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    // Cancel answers both Return and Escape, so neither key deletes anything unless the focus has
    // been moved to the other button.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    connect(box, &QMessageBox::buttonClicked, this, [this, remove](QAbstractButton *clicked) {
        if (clicked == remove)
            deleteLogs();
    });
    box->open();
}

// The entry is logged after clearing, or it would be removed with the rest, and reload() comes
// last so that the view follows the new state.
void LogViewerView::deleteLogs()
{
    if (const auto sink = Log::shared().fileSink())
        sink->clearAll();
    Log::shared().info(QStringLiteral("log"), QStringLiteral("log cleared by user"));
    reload();
}

void LogViewerView::copyLogFiles()
{
    const QList<QUrl> files = logFiles();
    if (files.isEmpty())
        return;
    // Offers the files both as URLs, for pasting into a file manager, and as paths, one per line,
    // for text fields. The clipboard takes ownership of this object, so it must not be deleted
    // here.
    auto *data = new QMimeData;
    data->setUrls(files);
    QStringList paths;
    for (const QUrl &url : files)
        paths.append(url.toLocalFile());
    data->setText(paths.join(QLatin1Char('\n')));
    QApplication::clipboard()->setMimeData(data);
}

// Emits first, so directly connected slots run before the viewer or its dialog closes.
void LogViewerView::finish()
{
    emit doneRequested();
    // A dialog or a window of its own is the viewer's to close; a larger window is not.
    QWidget *host = window();
    if (auto *dialog = qobject_cast<QDialog *>(host))
        dialog->reject();
    else if (host == this)
        close();
}

void LogViewerView::revealLogFiles()
{
    const QList<QUrl> files = logFiles();
    if (!files.isEmpty())
        FileManagerReveal::showItem(files.first().toLocalFile(), this);
}

// Builds the palette from its source on each call, never from the viewer's own, so colours of an
// earlier style cannot linger. Without a colour scheme that source is the parent, or the
// application when there is no parent.
void LogViewerView::applyStyle()
{
    m_style = logViewerStyle(this);
    QPalette palette;
    if (m_style.colorScheme) {
        palette = *m_style.colorScheme == LogViewerStyle::ColorScheme::Dark ? darkPalette()
                                                                              : QApplication::style()->standardPalette();
    } else {
        palette = parentWidget() ? parentWidget()->palette() : QApplication::palette();
    }
    palette.setColor(QPalette::Window, m_style.background.value_or(palette.color(QPalette::Base)));
    if (m_style.tint) {
        palette.setColor(QPalette::Highlight, *m_style.tint);
        palette.setColor(QPalette::Link, *m_style.tint);
    }
    // Must precede updateIcons(), which reads palette() and would otherwise use the previous
    // colours.
    setPalette(palette);
    for (QLabel *label : std::as_const(m_secondaryLabels))
        KitPalette::setTextColor(label, KitPalette::secondary(this));
    m_text->setColors(m_style.resolvedErrorColor(), m_style.resolvedInfoColor(), m_style.resolvedDebugColor());
    updateIcons();
}

// Icons are made with a fixed colour passed in, so this has to run after each change of style,
// palette or m_justCopied.
void LogViewerView::updateIcons()
{
    const QColor tint = m_style.tint.value_or(palette().color(QPalette::ButtonText));
    m_copy->setIcon(SymbolIcon::icon(m_justCopied ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc"), tint));
    m_share->setIcon(SymbolIcon::icon(QStringLiteral("square.and.arrow.up"), tint));
    m_reload->setIcon(SymbolIcon::icon(QStringLiteral("arrow.clockwise"), tint));
    m_delete->setIcon(SymbolIcon::icon(QStringLiteral("trash"), m_style.tint.value_or(KitPalette::red())));
    const QColor secondary = KitPalette::secondary(this);
    // A label gets a finished pixmap, so the screen's pixel ratio goes in here: 14 by 14 at ratio
    // 2 asks for 28 by 28 pixels.
    m_searchIcon->setPixmap(SymbolIcon::icon(QStringLiteral("magnifyingglass"), secondary).pixmap(QSize(14, 14), devicePixelRatioF()));
    m_clearFilter->setIcon(SymbolIcon::icon(QStringLiteral("xmark.circle.fill"), secondary));
    m_emptyIcon->setPixmap(SymbolIcon::icon(QStringLiteral("doc.text"), secondary).pixmap(QSize(48, 48), devicePixelRatioF()));
}

// The style comes first, so the lines are loaded into a text view that already has its colours.
void LogViewerView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    applyStyle();
    reload();
}

// The style and palette can come from the parent, so a new parent means taking them again.
// setPalette() inside applyStyle() raises a different event type, so this does not loop.
bool LogViewerView::event(QEvent *event)
{
    if (event->type() == QEvent::ParentChange)
        applyStyle();
    return QWidget::event(event);
}
