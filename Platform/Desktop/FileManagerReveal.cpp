#include "Platform/Desktop/FileManagerReveal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace FileManagerReveal {

void showItem(const QString &path, QObject *context, const std::function<void()> &notShown)
{
    const QFileInfo item(path);
    const QString absolute = item.absoluteFilePath();
    const QUrl folder = QUrl::fromLocalFile(item.isDir() ? absolute : item.absolutePath());
    // Qt only warns on the console when no program opens the folder: the caller tells the user.
    const auto openFolder = [folder, notShown] {
        if (!QDesktopServices::openUrl(folder) && notShown)
            notShown();
    };

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        openFolder();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(absolute).toString(QUrl::FullyEncoded)} << QString();
    // Not waited for: a file manager that is slow to start must not freeze the window.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [openFolder](QDBusPendingCallWatcher *done) {
        if (done->isError())
            openFolder();
        done->deleteLater();
    });
}

} // namespace FileManagerReveal
