/*
 * Shows the entries of a memory sink in a list that can be narrowed by level, category and search
 * text, with buttons to copy, clear and reveal the log file. Changes arrive in two ways: the
 * filter controls call refresh() at once, while new entries start a zero-length timer that calls
 * it once for a whole burst. refresh() brings the category menu up to date, filters the sink,
 * hands the result to the model and settles the scroll position. The sink's list belongs to the
 * main thread, and so does the view that reads it.
 */
#include "OrvoLog/Views/LogConsoleView.h"

#include "OrvoLog/Log.h"
#include "OrvoLog/MemoryLogSink.h"
#include "OrvoLog/Views/ElidedLabel.h"
#include "OrvoLog/Views/LogConsoleModel.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QVBoxLayout>

#include <algorithm>

const QString LogConsoleView::allCategories = QStringLiteral("All");

// The sink must not be null: the constructor connects to it, and the refresh() at its end reads
// it.
LogConsoleView::LogConsoleView(std::shared_ptr<MemoryLogSink> sink, std::optional<QUrl> fileURL, QWidget *parent)
    : QWidget(parent)
    , m_sink(std::move(sink))
    , m_fileURL(std::move(fileURL))
    , m_category(allCategories)
    , m_minLevel(Log::shared().minimumLevel())
{
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(6);

    // Toolbar.
    auto *toolbar = new QHBoxLayout;
    toolbar->setSpacing(8);
    m_levelMenu = new QComboBox(this);
    m_levelMenu->setObjectName(QStringLiteral("levelMenu"));
    m_levelMenu->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    for (LogLevel level : LogLevels::all())
        m_levelMenu->addItem(LogLevels::label(level), LogLevels::rawValue(level));
    // The raw value serves as the position in the menu, so the levels have to be listed in the
    // order of their raw values, counted from 0.
    m_levelMenu->setCurrentIndex(LogLevels::rawValue(m_minLevel));
    // activated comes only from a choice by the user, so setting an index in code does not call
    // the slot.
    connect(m_levelMenu, &QComboBox::activated, this, &LogConsoleView::pickLevel);
    toolbar->addWidget(m_levelMenu);

    m_categoryMenu = new QComboBox(this);
    m_categoryMenu->setObjectName(QStringLiteral("categoryMenu"));
    m_categoryMenu->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    connect(m_categoryMenu, &QComboBox::activated, this, &LogConsoleView::pickCategory);
    toolbar->addWidget(m_categoryMenu);

    m_filterField = new QLineEdit(this);
    m_filterField->setObjectName(QStringLiteral("filterField"));
    m_filterField->setPlaceholderText(QStringLiteral("Filter"));
    m_filterField->setMinimumWidth(120);
    m_filterField->setClearButtonEnabled(true);
    connect(m_filterField, &QLineEdit::textChanged, this, [this](const QString &text) {
        m_search = text;
        refresh();
    });
    toolbar->addWidget(m_filterField);

    m_autoscrollBox = new QCheckBox(QStringLiteral("Auto-scroll"), this);
    m_autoscrollBox->setObjectName(QStringLiteral("autoscrollBox"));
    m_autoscrollBox->setChecked(m_autoscroll);
    // Turning it on does not scroll by itself: the next new line does.
    connect(m_autoscrollBox, &QCheckBox::toggled, this, [this](bool on) { m_autoscroll = on; });
    toolbar->addWidget(m_autoscrollBox);
    toolbar->addStretch(1);

    auto *copyButton = new QPushButton(QStringLiteral("Copy All"), this);
    copyButton->setObjectName(QStringLiteral("copyAllButton"));
    connect(copyButton, &QPushButton::clicked, this, &LogConsoleView::copyAll);
    toolbar->addWidget(copyButton);
    auto *clearButton = new QPushButton(QStringLiteral("Clear"), this);
    clearButton->setObjectName(QStringLiteral("clearButton"));
    connect(clearButton, &QPushButton::clicked, this, &LogConsoleView::clear);
    toolbar->addWidget(clearButton);
    if (m_fileURL) {
        auto *revealButton = new QPushButton(QStringLiteral("Reveal"), this);
        revealButton->setObjectName(QStringLiteral("revealButton"));
        connect(revealButton, &QPushButton::clicked, this, &LogConsoleView::reveal);
        toolbar->addWidget(revealButton);
    }
    layout->addLayout(toolbar);

    // List.
    m_model = new LogConsoleModel(this);
    m_list = new QListView(this);
    m_list->setObjectName(QStringLiteral("list"));
    m_list->setModel(m_model);
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setTextElideMode(Qt::ElideNone);
    m_list->setSpacing(0);
    auto *copyRows = new QAction(m_list);
    copyRows->setShortcut(QKeySequence::Copy);
    // Works only while the list has the focus, which leaves the copy shortcut in the filter field
    // to the field itself.
    copyRows->setShortcutContext(Qt::WidgetShortcut);
    connect(copyRows, &QAction::triggered, this, &LogConsoleView::copySelection);
    m_list->addAction(copyRows);
    layout->addWidget(m_list, 1);

    // Footer.
    auto *footer = new QHBoxLayout;
    QFont caption = font();
    // Relative to the widget's own font: 10 points give 8.5.
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    QPalette secondary = palette();
    secondary.setColor(QPalette::WindowText, palette().color(QPalette::PlaceholderText));
    m_counts = new QLabel(this);
    m_counts->setObjectName(QStringLiteral("countsLabel"));
    m_counts->setFont(caption);
    m_counts->setPalette(secondary);
    footer->addWidget(m_counts);
    if (m_fileURL) {
        footer->addStretch(1);
        m_path = new ElidedLabel(m_fileURL->toLocalFile(), this);
        m_path->setObjectName(QStringLiteral("pathLabel"));
        m_path->setFont(caption);
        m_path->setPalette(secondary);
        footer->addWidget(m_path, 1);
    }
    layout->addLayout(footer);

    // With an interval of zero the timer fires once the pending events are handled, and a second
    // start only restarts it: a hundred entries in a row cost one refresh.
    m_refreshSoon.setSingleShot(true);
    m_refreshSoon.setInterval(0);
    connect(&m_refreshSoon, &QTimer::timeout, this, &LogConsoleView::refresh);
    connect(m_sink.get(), &MemoryLogSink::entriesChanged, &m_refreshSoon, qOverload<>(&QTimer::start));
    refresh();
}

LogConsoleView::~LogConsoleView() = default;

// Collected from all entries in memory, not the filtered ones, so that picking one category does
// not take the others out of the menu. "All" is added after sorting to stay first.
QStringList LogConsoleView::categories() const
{
    QSet<QString> seen;
    for (const LogEntry &entry : m_sink->entries())
        seen.insert(entry.category);
    QStringList sorted(seen.begin(), seen.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.prepend(allCategories);
    return sorted;
}

// An entry is shown when it passes all three tests, in the sink's order. With "Net" chosen and
// "time" typed, a "Net" entry saying "Timeout" is kept: the search ignores case and looks in the
// category as well as the message.
QList<LogEntry> LogConsoleView::filtered() const
{
    QList<LogEntry> shown;
    for (const LogEntry &entry : m_sink->entries()) {
        if (entry.level > m_minLevel)
            continue;
        if (m_category != allCategories && entry.category != m_category)
            continue;
        if (!m_search.isEmpty() && !entry.message.contains(m_search, Qt::CaseInsensitive)
            && !entry.category.contains(m_search, Qt::CaseInsensitive))
            continue;
        shown.append(entry);
    }
    return shown;
}

void LogConsoleView::pickLevel(int index)
{
    // Picking the level already in force changes nothing, here or in the application.
    const auto level = LogLevels::fromRawValue(m_levelMenu->itemData(index).toInt());
    if (!level || *level == m_minLevel)
        return;
    m_minLevel = *level;
    // The menu sets what the whole application logs, not only what is shown here.
    Log::shared().setMinimumLevel(*level);
    refresh();
}

void LogConsoleView::pickCategory(int index)
{
    if (index < 0)
        return;
    m_category = m_categoryMenu->itemText(index);
    refresh();
}

// Filters the sink afresh, so a line still waiting for the timer's refresh is copied too.
void LogConsoleView::copyAll()
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(MemoryLogSink::text(filtered()));
}

void LogConsoleView::copySelection()
{
    // The selection model promises no order, so sorting brings the lines back into that of the
    // log. The entries come from the model and not the sink, because the row numbers count the
    // filtered list.
    QModelIndexList rows = m_list->selectionModel()->selectedRows();
    std::sort(rows.begin(), rows.end(), [](const QModelIndex &a, const QModelIndex &b) { return a.row() < b.row(); });
    QList<LogEntry> picked;
    for (const QModelIndex &row : rows)
        picked.append(m_model->entries().at(row.row()));
    if (!picked.isEmpty())
        QGuiApplication::clipboard()->setText(MemoryLogSink::text(picked));
}

void LogConsoleView::clear()
{
    // Only the lines in memory; the log files stay.
    m_sink->clear();
    refresh();
}

void LogConsoleView::reveal()
{
    if (!m_fileURL)
        return;
    const QFileInfo file(m_fileURL->toLocalFile());
    const QUrl folder = QUrl::fromLocalFile(file.absolutePath());
    // The file selected in its folder, or the folder selected in its own parent when the file is gone.
    const QUrl shown = file.exists() ? QUrl::fromLocalFile(file.absoluteFilePath()) : folder;

    QDBusConnection bus = QDBusConnection::sessionBus();
    // Without a session bus no file manager can be asked to select the file, so its folder is
    // simply opened.
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // The call takes URIs, so the path must be encoded: a space goes out as %20.
    call << QStringList{shown.toString(QUrl::FullyEncoded)} << QString();
    // Asked without waiting: a file manager that is slow to start must not freeze the window.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    // The folder is captured by value, as the answer comes after reveal() has returned. With the
    // view as parent and context, nothing is called if the view is destroyed first.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [folder](QDBusPendingCallWatcher *done) {
        if (done->isError())
            QDesktopServices::openUrl(folder);
        done->deleteLater();
    });
}

void LogConsoleView::updateCategoryMenu()
{
    const QStringList wanted = categories();
    QStringList current;
    for (int i = 0; i < m_categoryMenu->count(); ++i)
        current.append(m_categoryMenu->itemText(i));
    // Rebuilt only when the names differ, so new lines of known categories leave an open menu
    // alone.
    if (current != wanted) {
        const QSignalBlocker quiet(m_categoryMenu);
        m_categoryMenu->clear();
        m_categoryMenu->addItems(wanted);
    }
    // A category that no entry has any more stays selected, and the menu then shows none.
    const int index = static_cast<int>(wanted.indexOf(m_category));
    // Must follow the rebuild, which leaves the first item current: with "All", "Net" and "UI" in
    // the menu and "UI" chosen, the index goes from 0 back to 2.
    if (m_categoryMenu->currentIndex() != index) {
        const QSignalBlocker quiet(m_categoryMenu);
        m_categoryMenu->setCurrentIndex(index);
    }
}

void LogConsoleView::refresh()
{
    // This pass takes in whatever change started the timer, so a pending one would only repeat it.
    m_refreshSoon.stop();
    updateCategoryMenu();
    QList<LogEntry> shown = filtered();
    // Taken before the list is moved into the model, after which its contents can no longer be
    // relied on.
    const qsizetype count = shown.size();
    // Kept where the user left it unless auto-scroll takes it to the newest line.
    const int position = m_list->verticalScrollBar()->value();
    m_model->setEntries(std::move(shown));
    m_list->verticalScrollBar()->setValue(position);
    m_counts->setText(QStringLiteral("%1 of %2 lines").arg(count).arg(m_sink->entries().size()));
    if (count != m_shownCount && count > 0 && m_autoscroll)
        scrollToLast();
    m_shownCount = count;
}

void LogConsoleView::scrollToLast()
{
    const int rows = m_model->rowCount();
    if (rows == 0)
        return;
    // Lay the rows out now: the range of the scroll bar is known only afterwards.
    m_list->doItemsLayout();
    m_list->scrollToBottom();
}

void LogConsoleView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Scrolls on the first show only; later ones keep the place where the user was.
    if (!m_shownOnce) {
        m_shownOnce = true;
        if (m_autoscroll)
            scrollToLast();
    }
}
