/*
 * Shows the file dialogs for importing and exporting sites without blocking the caller. Each
 * public method builds and configures its own dialog, then passes it to one shared helper, which
 * opens it and turns its closing into a path or nothing.
 */
#include "Ferrolink/Shell/FilePicker.h"

#include "Ferrolink/Shell/SitesFile.h"
#include "FerrolinkKit/SiteDocument.h"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

namespace {

// Answers exactly once, when the dialog closes in any way.
void run(QFileDialog *dialog, FilePicker::Answer answer)
{
    // Nothing else deletes the dialog; the deletion is deferred, so the handler below can still
    // read it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, answer = std::move(answer)](int result) {
        const QStringList files = dialog->selectedFiles();
        // A cancelled dialog can still report a selection, such as the suggested name, so the
        // result is checked too.
        if (result == QDialog::Accepted && !files.isEmpty())
            answer(files.first());
        else
            answer(std::nullopt);
    });
    dialog->open();
}

QString startFolder()
{
    // Empty when the system can't determine the location; the home folder then stands in.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return documents.isEmpty() ? QDir::homePath() : documents;
}

} // namespace

void DialogFilePicker::chooseDocumentToOpen(QWidget *parent, Answer answer)
{
    auto *dialog = new QFileDialog(parent, QStringLiteral("Import Sites"), startFolder());
    dialog->setObjectName(QStringLiteral("importSitesDialog"));
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setNameFilters(SitesFile::readableNameFilters());
    run(dialog, std::move(answer));
}

void DialogFilePicker::chooseSaveLocation(QWidget *parent, const QString &suggestedName, Answer answer)
{
    auto *dialog = new QFileDialog(parent, QStringLiteral("Export Sites"), startFolder());
    dialog->setObjectName(QStringLiteral("exportSitesDialog"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    // Unlike ExistingFile, this accepts a name that doesn't exist yet.
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setNameFilters(SitesFile::writableNameFilters());
    // Added only when the typed name has no suffix.
    dialog->setDefaultSuffix(SiteDocument::fileExtension);
    dialog->selectFile(suggestedName);
    run(dialog, std::move(answer));
}
