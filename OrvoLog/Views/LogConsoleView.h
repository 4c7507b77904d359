#pragma once

#include "OrvoLog/LogEntry.h"

#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <memory>
#include <optional>

class ElidedLabel;
class LogConsoleModel;
class MemoryLogSink;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;

// A live log console over an in-memory sink: level, category and text filters, auto-scroll,
// copy, clear and reveal of the log file. The level menu also sets what the whole
// application logs (Log::shared().minimumLevel()).
class LogConsoleView : public QWidget {
    Q_OBJECT

public:
    // fileURL: the log file that "Reveal" shows and the footer names; none hides both.
    LogConsoleView(std::shared_ptr<MemoryLogSink> sink, std::optional<QUrl> fileURL, QWidget *parent = nullptr);
    ~LogConsoleView() override;

    // "All" and then every category of the sink's entries, shown or not, in ascending order.
    QStringList categories() const;
    // The sink's entries that pass the level, category and text tests, in the sink's order.
    QList<LogEntry> filtered() const;

    const QString &search() const { return m_search; }
    const QString &category() const { return m_category; }
    bool autoscroll() const { return m_autoscroll; }
    LogLevel minLevel() const { return m_minLevel; }

    static const QString allCategories;

protected:
    void showEvent(QShowEvent *event) override;

private:
    void pickLevel(int index);
    void pickCategory(int index);
    void copyAll();
    void copySelection();
    void clear();
    void reveal();
    void refresh();
    void updateCategoryMenu();
    void scrollToLast();

    std::shared_ptr<MemoryLogSink> m_sink;
    std::optional<QUrl> m_fileURL;
    QString m_search;
    QString m_category;
    bool m_autoscroll = true;
    LogLevel m_minLevel;
    qsizetype m_shownCount = -1;
    bool m_shownOnce = false;

    QComboBox *m_levelMenu = nullptr;
    QComboBox *m_categoryMenu = nullptr;
    QLineEdit *m_filterField = nullptr;
    QCheckBox *m_autoscrollBox = nullptr;
    QListView *m_list = nullptr;
    LogConsoleModel *m_model = nullptr;
    QLabel *m_counts = nullptr;
    ElidedLabel *m_path = nullptr;
    // Entries arriving in a burst are shown once per turn of the event loop.
    QTimer m_refreshSoon;
};
