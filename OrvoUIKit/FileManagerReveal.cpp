/*
 * Turns a path into a D-Bus request to the desktop's file manager and keeps a folder URL ready for
 * when that request fails. The answer arrives through the event loop, after the function has
 * returned.
 */
#include "OrvoUIKit/FileManagerReveal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace FileManagerReveal {

void showItem(const QString &path, QObject *context)
{
    const QFileInfo item(path);
    const QString absolute = item.absoluteFilePath();
    // Worked out now because the lambda below outlives this call: /a/b.txt gives /a, the folder
    // /a/b gives itself.
    const QUrl fallback = QUrl::fromLocalFile(item.isDir() ? absolute : item.absolutePath());

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        QDesktopServices::openUrl(fallback);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(absolute).toString(QUrl::FullyEncoded)} << QString();
    // Not waited for: a file manager that is slow to start must not freeze the window.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), context);
    // The watcher is a child of context, so destroying context first also drops the fallback.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [fallback](QDBusPendingCallWatcher *done) {
        if (done->isError())
            QDesktopServices::openUrl(fallback);
        done->deleteLater();
    });
}

} // namespace FileManagerReveal
