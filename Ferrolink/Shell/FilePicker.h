#pragma once

#include <QString>

#include <functional>
#include <optional>

class QWidget;

// Where the main window asks the user for a sites document to open or a place to save one.
// Both calls return at once and answer later, with a path or with nothing when the user
// cancelled. The window uses the system's dialogs; tests hand in their own answers.
class FilePicker {
public:
    using Answer = std::function<void(const std::optional<QString> &path)>;

    virtual ~FilePicker() = default;

    // One sites document ("*.orvosites", or a plain "*.json").
    virtual void chooseDocumentToOpen(QWidget *parent, Answer answer) = 0;
    // A place for a new sites document, offering suggestedName.
    virtual void chooseSaveLocation(QWidget *parent, const QString &suggestedName, Answer answer) = 0;
};

// The file dialogs, window-modal on the parent's window.
class DialogFilePicker : public FilePicker {
public:
    void chooseDocumentToOpen(QWidget *parent, Answer answer) override;
    void chooseSaveLocation(QWidget *parent, const QString &suggestedName, Answer answer) override;
};
