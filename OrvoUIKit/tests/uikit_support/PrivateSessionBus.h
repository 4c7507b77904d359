#pragma once

// A D-Bus session bus of the test's own, so that reveals never reach a real desktop, and a
// stand-in file manager on it. Header only; included by the kit's widget tests.

#include "TestSupport/TestSupport.h"

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QUrl>


namespace UiKitTest {

using PrivateSessionBus = TestSupport::PrivateSessionBus;

// Stands in for the desktop's file manager.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    QList<QStringList> shown;

    bool publish()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        return bus.registerService(QStringLiteral("org.freedesktop.FileManager1"))
            && bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), this, QDBusConnection::ExportAllSlots);
    }
    void withdraw()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
        bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    }

public slots:
    void ShowItems(const QStringList &uris, const QString &startupId)
    {
        Q_UNUSED(startupId)
        shown.append(uris);
    }
};

// Catches QDesktopServices::openUrl for one scheme.
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    QList<QUrl> opened;

public slots:
    void open(const QUrl &url) { opened.append(url); }
};

} // namespace UiKitTest
