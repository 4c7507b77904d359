#pragma once

#include <QString>
#include <QWidget>

class ElidedLabel;
class QHBoxLayout;
class QPushButton;

// A row that holds a folder path: a caption, the path (elided in the middle), "Choose…" with
// the folder chooser and "Reveal" in the file manager. The caller owns the path: it sets it
// with setFolderPath() and hears the user's choice through folderPathChanged().
class FolderPickerWithReveal : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QString folderPath READ folderPath WRITE setFolderPath NOTIFY folderPathChanged)

public:
    FolderPickerWithReveal(const QString &folderPath, const QString &label, QWidget *parent = nullptr);

    const QString &folderPath() const { return m_folderPath; }
    void setFolderPath(const QString &path);

    // Shows the folder selected in the file manager; nothing when the path is empty.
    void reveal();

signals:
    void folderPathChanged(const QString &path);

private:
    void choose();
    void showPath();

    QString m_folderPath;
    QHBoxLayout *m_row = nullptr;
    ElidedLabel *m_path = nullptr;
    QPushButton *m_reveal = nullptr;
};
