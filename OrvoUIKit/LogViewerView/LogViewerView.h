#pragma once

#include "OrvoUIKit/LogViewerView/LogViewerStyle.h"

#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <chrono>
#include <optional>

class LevelChip;
class LogTextView;
class QLabel;
class QLineEdit;
class QStackedWidget;
class QToolButton;

// A viewer of one log file of the rotating file sink (or of a file given at creation): the
// lines filtered by level and by a search text, coloured by level, with copy, share, reload,
// delete and Done. Reads the file each time it is shown and on "Reload from disk"; nothing
// else watches the file. Themed by the LogViewerStyle of its surroundings.
class LogViewerView : public QWidget {
    Q_OBJECT

public:
    explicit LogViewerView(std::optional<QUrl> overrideURL = std::nullopt, QWidget *parent = nullptr);

    const std::optional<QUrl> &overrideURL() const { return m_overrideURL; }
    // The file's lines as last read, blank ones included.
    const QStringList &rawLines() const { return m_rawLines; }
    // The raw lines that pass the level switches and the search text, in file order.
    QStringList filteredLines() const;
    bool justCopied() const { return m_justCopied; }

    // Reads the file again; an unreadable file keeps the lines shown.
    void reload();
    // Takes the style of the surroundings again (setLogViewerStyle() calls it).
    void applyStyle();

    // Tests shorten the copy checkmark; 1.2 seconds by default.
    void setCopiedFeedbackDuration(std::chrono::milliseconds duration) { m_copiedFor = duration; }

signals:
    // "Done" was pressed. The viewer closes a dialog it sits in, or its own window; any other
    // host decides what Done means.
    void doneRequested();

protected:
    void showEvent(QShowEvent *event) override;
    bool event(QEvent *event) override;

private:
    void finish();
    bool isLineVisible(const QString &line) const;
    void copyFilteredLines();
    void setJustCopied(bool on);
    void confirmDelete();
    void deleteLogs();
    void copyLogFiles();
    void revealLogFiles();
    void refreshContent();
    QList<QUrl> logFiles() const;
    void updateIcons();

    const std::optional<QUrl> m_overrideURL;
    QStringList m_rawLines;
    QString m_searchText;
    bool m_showError = true;
    bool m_showInfo = true;
    bool m_showDebug = true;
    bool m_autoTail = true;
    bool m_justCopied = false;
    LogViewerStyle m_style;
    std::chrono::milliseconds m_copiedFor{1200};

    QToolButton *m_copy = nullptr;
    QToolButton *m_share = nullptr;
    QToolButton *m_reload = nullptr;
    QToolButton *m_delete = nullptr;
    QLabel *m_searchIcon = nullptr;
    QLineEdit *m_filter = nullptr;
    QToolButton *m_clearFilter = nullptr;
    LevelChip *m_errorChip = nullptr;
    LevelChip *m_infoChip = nullptr;
    LevelChip *m_debugChip = nullptr;
    QLabel *m_count = nullptr;
    QStackedWidget *m_content = nullptr;
    LogTextView *m_text = nullptr;
    QLabel *m_emptyIcon = nullptr;
    // Quiet texts, coloured again when the palette changes.
    QList<QLabel *> m_secondaryLabels;
};
