// What "cmake --install" puts on a desktop: the program, its desktop entry for sites documents,
// the document's MIME type (a kind of JSON) and the icon; read back through Qt's MIME database
// the way a file manager decides which program opens a file.

#include "TestSupport/TestSupport.h"

#include <QCoreApplication>
#include <QMimeDatabase>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace {

QTemporaryDir &prefix()
{
    static QTemporaryDir dir;
    return dir;
}

} // namespace

class TestShellDesktop : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QProcess install;
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(QStringLiteral(FERRO_CMAKE_COMMAND),
                      {QStringLiteral("--install"), QStringLiteral(FERRO_BUILD_DIR), QStringLiteral("--prefix"),
                       prefix().path()});
        QVERIFY(install.waitForFinished(120000));
        QVERIFY2(install.exitCode() == 0, install.readAll());
    }

    void installedFiles()
    {
        const QString share = prefix().filePath(QStringLiteral("share"));
        QVERIFY(QFileInfo(prefix().filePath(QStringLiteral("bin/ferrolink"))).isExecutable());
        QVERIFY(QFileInfo::exists(share + QStringLiteral("/icons/hicolor/scalable/apps/com.halvane.Ferrolink.svg")));
        QVERIFY(QFileInfo::exists(share + QStringLiteral("/mime/packages/com.halvane.Ferrolink.xml")));

        // The entry's name is the application id the program gives itself.
        QSettings entry(share + QStringLiteral("/applications/com.halvane.Ferrolink.desktop"), QSettings::IniFormat);
        entry.beginGroup(QStringLiteral("Desktop Entry"));
        QCOMPARE(entry.value(QStringLiteral("Type")).toString(), QStringLiteral("Application"));
        QCOMPARE(entry.value(QStringLiteral("Exec")).toString(), QStringLiteral("ferrolink %F"));
        QCOMPARE(entry.value(QStringLiteral("Icon")).toString(), QStringLiteral("com.halvane.Ferrolink"));
        QVERIFY(entry.value(QStringLiteral("MimeType")).toString().split(u';').contains(QStringLiteral("application/x-orvosites")));
    }

    // The desktop's own checker: an entry it rejects may be skipped by menus and file managers.
    void entryPassesTheDesktopValidator()
    {
        QString cause;
        const QString validator = TestSupport::findTool(QStringLiteral("desktop-file-validate"), &cause);
        FERRO_REQUIRE(!validator.isEmpty(), cause);
        const QString entry = prefix().filePath(QStringLiteral("share/applications/com.halvane.Ferrolink.desktop"));
        QProcess run;
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(validator, {entry});
        QVERIFY(run.waitForFinished(60000));
        const QByteArray said = run.readAll();
        QVERIFY2(run.exitCode() == 0 && said.trimmed().isEmpty(), said.constData());
    }

    void sitesDocumentIsAKindOfJson()
    {
        QMimeDatabase db;
        const QMimeType type = db.mimeTypeForFile(QStringLiteral("Two Sites.orvosites"), QMimeDatabase::MatchExtension);
        QCOMPARE(type.name(), QStringLiteral("application/x-orvosites"));
        QVERIFY(type.inherits(QStringLiteral("application/json")));
        QCOMPARE(type.suffixes(), QStringList{QStringLiteral("orvosites")});
    }
};

int main(int argc, char *argv[])
{
    // Before the MIME database is first read: the installed share folder comes first.
    qputenv("XDG_DATA_DIRS", QFile::encodeName(prefix().filePath(QStringLiteral("share"))) + ":/usr/local/share:/usr/share");
    QCoreApplication app(argc, argv);
    TestShellDesktop test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_shell_desktop.moc"
