#pragma once

#include "Ferrolink/Shell/FilePicker.h"
#include "Ferrolink/Shell/NearcastService.h"
#include "FerrolinkKit/TransferSite.h"

#include <QList>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

class QAbstractButton;
class QWidget;

namespace HubTest {

// Answers the open and save dialogs from a script, on a later turn of the event loop as the
// real dialogs do. Records the names the save dialog offered.
class ScriptedPicker : public FilePicker {
public:
    void chooseDocumentToOpen(QWidget *parent, Answer answer) override;
    void chooseSaveLocation(QWidget *parent, const QString &suggestedName, Answer answer) override;

    QList<std::optional<QString>> answers;
    QStringList offeredNames;
    int opens = 0;
    int saves = 0;
};

// A receiver that does nothing: the window tests never listen.
class IdleReceiver : public NearcastService::Receiver {
public:
    void setHandlers(FileReceived, TransferFailed) override {}
    void start() override {}
};

// Private XDG folders (data, config, runtime) for one test executable.
class Folders {
public:
    Folders();
    QString data() const { return m_data.path(); }
    QString runtime() const { return m_runtime.path(); }
    QString files() const { return m_files.path(); }

private:
    QTemporaryDir m_data;
    QTemporaryDir m_config;
    QTemporaryDir m_runtime;
    QTemporaryDir m_files;
};

TransferSite site(const QString &name, const QString &host, TransferProtocolKind kind = TransferProtocolKind::Sftp);

// A Nearcast service that never listens, with its configuration under folder.
std::unique_ptr<NearcastService> idleNearcast(const QString &folder);

// The button of a message box with this object name; null when there is none.
QAbstractButton *button(QMessageBox *box, const QString &objectName);
// The texts of a message box's buttons, in the order they were added.
QStringList buttonTexts(QMessageBox *box);

} // namespace HubTest
