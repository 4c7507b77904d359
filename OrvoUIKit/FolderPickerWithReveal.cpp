/*
 * Builds the row of widgets once and then keeps it in step with one stored path. The chooser's
 * answer and a caller's setFolderPath() take the same route: store the path, swap the label, emit
 * the signal. Revealing only hands the stored path on.
 */
#include "OrvoUIKit/FolderPickerWithReveal.h"

#include "OrvoLog/Views/ElidedLabel.h"
#include "Platform/Desktop/FileManagerReveal.h"
#include "OrvoUIKit/KitPalette.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

FolderPickerWithReveal::FolderPickerWithReveal(const QString &folderPath, const QString &label, QWidget *parent)
    : QWidget(parent)
    , m_folderPath(folderPath)
{
    auto *stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    auto *caption = new QLabel(label, this);
    // Keeps a caption that contains markup characters from being drawn as rich text.
    caption->setTextFormat(Qt::PlainText);
    caption->setObjectName(QStringLiteral("caption"));
    caption->setFont(KitPalette::caption(this));
    KitPalette::setTextColor(caption, KitPalette::secondary(this));
    stack->addWidget(caption);

    m_row = new QHBoxLayout;
    m_row->setSpacing(8);
    const QFont small = KitPalette::caption(this);
    auto *choose = new QPushButton(tr("Choose\u2026"), this);
    choose->setObjectName(QStringLiteral("chooseButton"));
    choose->setFont(small);
    m_reveal = new QPushButton(tr("Reveal"), this);
    m_reveal->setObjectName(QStringLiteral("revealButton"));
    m_reveal->setFont(small);
    m_row->addWidget(choose);
    m_row->addWidget(m_reveal);
    stack->addLayout(m_row);

    connect(choose, &QPushButton::clicked, this, &FolderPickerWithReveal::choose);
    connect(m_reveal, &QPushButton::clicked, this, &FolderPickerWithReveal::reveal);
    // Has to come after the row is built, since showPath() uses both m_row and m_reveal.
    showPath();
}

void FolderPickerWithReveal::setFolderPath(const QString &path)
{
    // Ends the loop when a handler of folderPathChanged() writes the same path back.
    if (path == m_folderPath)
        return;
    m_folderPath = path;
    showPath();
    emit folderPathChanged(m_folderPath);
}

void FolderPickerWithReveal::showPath()
{
    // ElidedLabel keeps its text for life, so a new path gets a new label.
    auto *shown = new ElidedLabel(m_folderPath.isEmpty() ? QStringLiteral("\u2014") : m_folderPath, this);
    shown->setObjectName(QStringLiteral("pathLabel"));
    shown->setFont(KitPalette::caption(this));
    if (m_path) {
        // replaceWidget() hands back the layout item that held the old label, while the label
        // itself stays a child of this widget, so each needs its own delete.
        delete m_row->replaceWidget(m_path, shown);
        delete m_path;
    } else {
        // First call only: the path goes left of the buttons and takes the spare width.
        m_row->insertWidget(0, shown, 1);
    }
    m_path = shown;
    m_reveal->setEnabled(!m_folderPath.isEmpty());
}

void FolderPickerWithReveal::choose()
{
    auto *chooser = new QFileDialog(this, tr("Choose Folder"), m_folderPath);
    chooser->setObjectName(QStringLiteral("folderChooser"));
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setFileMode(QFileDialog::Directory);
    chooser->setOption(QFileDialog::ShowDirsOnly);
    connect(chooser, &QFileDialog::fileSelected, this, [this](const QString &folder) {
        if (!folder.isEmpty())
            setFolderPath(folder);
    });
    // Returns at once; cancelling emits no fileSelected, so the path stays as it was.
    chooser->open();
}

void FolderPickerWithReveal::reveal()
{
    if (m_folderPath.isEmpty())
        return;
    FileManagerReveal::showItem(m_folderPath, this);
}
