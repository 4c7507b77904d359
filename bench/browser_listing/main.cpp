// Times the remote browser's listing path on 100,000 entries: taking a listing from a session,
// the first ordered read of visibleEntries (collation keys and sort), later reads (cached),
// re-sorting after a change of options, and, for scale, the same ordering done the naive way
// (collator comparisons on every step, nothing precomputed) and GNU sort's version sort of the
// same names, run in the same process.
//
//   browser_listing [count]
//   browser_listing --sshd <sshd.env> [count]
//
// Without --sshd the listing is generated here and comes from a session that hands back a
// prepared list, so the figures are the browser's own cost, not the network's. With --sshd
// (the env file the test fixture writes: scripts/sshd-fixture.sh start <dir>, as root) a
// folder of <count> files is made in the fixture user's home, listed through the real SFTP
// session with the ed25519 key, and OpenSSH's sftp lists the same folder for comparison; the
// ordering figures then use that real listing. A listing that fails or comes back short, or an
// outside tool that fails, ends the program with status 1: nothing else is measured instead.

#include "bench/BenchSupport.h"
#include "bench/PreparedListingSession.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/RemoteFileOrdering.h"
#include "FerrolinkKit/TransferSession.h"
#include "OrvoLog/Log.h"

#include <QCollator>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

using BenchSupport::readEnv;

namespace {

// A mix a photo or build folder might hold: numbered names, a few folders and dot files.
QList<RemoteFile> generate(int count)
{
    QRandomGenerator random(42);
    const QStringList stems {QStringLiteral("IMG_"), QStringLiteral("report-"), QStringLiteral("Build "),
                             QStringLiteral("scan"), QStringLiteral("track "), QStringLiteral("Übersicht ")};
    const QStringList extensions {QStringLiteral("jpg"), QStringLiteral("JPG"), QStringLiteral("txt"),
                                  QStringLiteral("tar.gz"), QStringLiteral("json"), QStringLiteral("md"),
                                  QString()};
    const QDateTime base(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
    QList<RemoteFile> entries;
    entries.reserve(count);
    for (int i = 0; i < count; ++i) {
        const int pick = int(random.bounded(100));
        const RemoteFile::Kind kind = pick < 5 ? RemoteFile::Kind::Directory
            : pick < 7                         ? RemoteFile::Kind::Symlink
                                               : RemoteFile::Kind::File;
        QString name = stems.at(int(random.bounded(stems.size()))) + QString::number(random.bounded(1000000));
        const QString extension = extensions.at(int(random.bounded(extensions.size())));
        if (kind != RemoteFile::Kind::Directory && !extension.isEmpty())
            name += u'.' + extension;
        if (pick >= 97)
            name.prepend(u'.');
        std::optional<QDateTime> modified;
        if (random.bounded(10) != 0)
            modified = base.addSecs(qint64(random.bounded(100000000)));
        entries.append(RemoteFile(name, QStringLiteral("/data/") + name, kind,
                                  qint64(random.bounded(50000000)), modified, 0100644u));
    }
    return entries;
}

double msSince(const QElapsedTimer &timer) { return double(timer.nsecsElapsed()) / 1e6; }

// Median of a few runs of fn, in milliseconds.
template <typename Fn>
double median(int runs, Fn fn)
{
    QList<double> times;
    for (int i = 0; i < runs; ++i)
        times << fn();
    std::sort(times.begin(), times.end());
    return times.at(times.size() / 2);
}

// What the ordering costs when every comparison asks the collator afresh.
QList<RemoteFile> naiveOrder(QList<RemoteFile> entries)
{
    const QCollator collator = RemoteFileOrdering::fileNameCollator();
    entries.removeIf([](const RemoteFile &file) { return file.name.startsWith(u'.'); });
    std::stable_sort(entries.begin(), entries.end(), [&](const RemoteFile &a, const RemoteFile &b) {
        if (a.isDirectory() != b.isDirectory())
            return a.isDirectory();
        return collator.compare(a.name, b.name) < 0;
    });
    return entries;
}

// A folder of count empty files below the fixture's home, made once and kept for later runs.
QString makeListingFolder(const QMap<QString, QString> &env, int count)
{
    const QString folder = env.value(QStringLiteral("SSHD_HOME")) + QStringLiteral("/bench-listing-%1").arg(count);
    QDir dir(folder);
    if (dir.exists() && dir.entryList(QDir::Files | QDir::Hidden).size() == count)
        return folder;
    if (!dir.removeRecursively() || !dir.mkpath(QStringLiteral(".")))
        BenchSupport::fail(QStringLiteral("cannot make %1").arg(folder));
    const QList<RemoteFile> names = generate(count);
    for (int i = 0; i < count; ++i) {
        // Unique names that keep the generated mix, hidden ones included.
        const QString name = names.at(i).name;
        const bool hidden = name.startsWith(u'.');
        QFile file(dir.filePath((hidden ? QStringLiteral(".") : QString()) + QString::number(i) + u'-'
                                + name.mid(hidden ? 1 : 0)));
        if (!file.open(QIODevice::WriteOnly))
            BenchSupport::fail(QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString()));
    }
    return folder;
}

// Lists through the real session and prints the figures; returns the listing of count entries.
QList<RemoteFile> listOverSftp(const QMap<QString, QString> &env, const QString &folder, int count)
{
    TransferSite site(QUuid::createUuid(), QStringLiteral("bench"), TransferProtocolKind::Sftp,
                      env.value(QStringLiteral("SSHD_HOST")), env.value(QStringLiteral("SSHD_PORT")).toLongLong(),
                      env.value(QStringLiteral("SSHD_USER")), TransferSite::AuthMethod::PrivateKey,
                      env.value(QStringLiteral("SSHD_KEY_ED25519")), folder, 15);
    // OpenSSH's sftp: connect, list unsorted with hidden names, quit.
    qsizetype opensshLines = 0;
    const double openssh = median(3, [&] {
        QProcess sftp;
        QElapsedTimer t;
        t.start();
        sftp.start(QStringLiteral("sftp"),
                   {QStringLiteral("-q"), QStringLiteral("-i"), env.value(QStringLiteral("SSHD_KEY_ED25519")),
                    QStringLiteral("-P"), env.value(QStringLiteral("SSHD_PORT")),
                    QStringLiteral("-o"), QStringLiteral("UserKnownHostsFile=") + env.value(QStringLiteral("SSHD_KNOWN_HOSTS")),
                    QStringLiteral("-o"), QStringLiteral("BatchMode=yes"), QStringLiteral("-b"), QStringLiteral("-"),
                    env.value(QStringLiteral("SSHD_USER")) + u'@' + env.value(QStringLiteral("SSHD_HOST"))});
        if (!sftp.waitForStarted(-1))
            BenchSupport::fail(QStringLiteral("OpenSSH sftp did not start: %1").arg(sftp.errorString()));
        sftp.write(QStringLiteral("ls -1 -a -f %1\n").arg(folder).toUtf8());
        sftp.closeWriteChannel();
        const QString failure = BenchSupport::toolFailure(sftp, QStringLiteral("OpenSSH sftp"));
        const double ms = msSince(t);
        if (!failure.isEmpty())
            BenchSupport::fail(failure);
        // Every file, and "." and ".."; sftp echoes its command first ("sftp> ls ...").
        const QByteArray prefix = QFile::encodeName(folder) + '/';
        opensshLines = 0;
        for (const QByteArray &line : sftp.readAllStandardOutput().split('\n'))
            opensshLines += line.startsWith(prefix) ? 1 : 0;
        if (opensshLines != count + 2)
            BenchSupport::fail(QStringLiteral("OpenSSH sftp listed %1 names, not %2").arg(opensshLines).arg(count + 2));
        return ms;
    });
    std::printf("OpenSSH sftp process start + connect + ls -1 -a -f: %7.1f ms  (%lld names)\n", openssh,
                qlonglong(opensshLines));

    RemoteBrowser browser(site);
    QElapsedTimer timer;
    timer.start();
    QCoro::waitFor(browser.connect(QString()));
    const double connectAndList = msSince(timer);
    if (!browser.isConnected() || browser.lastError())
        BenchSupport::fail(QStringLiteral("sftp listing failed: %1")
                               .arg(browser.lastError().value_or(browser.state().message())));
    timer.restart();
    QCoro::waitFor(browser.refresh());
    const double listAgain = msSince(timer);
    if (browser.lastError())
        BenchSupport::fail(QStringLiteral("sftp listing failed on refresh: %1").arg(*browser.lastError()));
    const QList<RemoteFile> listed = browser.entries();
    if (listed.size() != count)
        BenchSupport::fail(QStringLiteral("the browser listed %1 entries, not %2").arg(listed.size()).arg(count));

    std::printf("sftp entries listed: %lld\n", qlonglong(listed.size()));
    std::printf("browser connect + list (SFTP):     %8.1f ms\n", connectAndList);
    std::printf("browser list again (refresh):      %8.1f ms\n", listAgain);
    std::printf("browser connect + list is %.2fx of OpenSSH sftp (whose time includes its process start)\n",
                connectAndList / openssh);
    return listed;
}

} // namespace

int main(int argc, char **argv)
{
    BenchSupport::usePrivateHome();
    QCoreApplication app(argc, argv);
    Log::shared().setSinks({});
    QTemporaryDir settingsDir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir.path());

    QStringList args = app.arguments().mid(1);
    QString envFile;
    if (args.size() >= 2 && args.first() == QStringLiteral("--sshd")) {
        envFile = args.at(1);
        args = args.mid(2);
    }
    const int count = !args.isEmpty() ? args.first().toInt() : 100000;
    QList<RemoteFile> listing;
    if (count <= 0)
        BenchSupport::fail(QStringLiteral("the count must be a positive number"));
    if (!envFile.isEmpty()) {
        const auto env = readEnv(envFile);
        if (env.value(QStringLiteral("SSHD_PORT")).isEmpty())
            BenchSupport::fail(QStringLiteral("no running sshd fixture in %1").arg(envFile));
        const QString folder = makeListingFolder(env, count);
        listing = listOverSftp(env, folder, count);
    } else {
        listing = generate(count);
    }
    std::printf("entries: %lld, %s (locale %s)\n", qlonglong(listing.size()),
                envFile.isEmpty() ? "generated here" : "listed over SFTP", qPrintable(QLocale().name()));

    const auto site = TransferSite(QUuid::createUuid(), QStringLiteral("bench"), TransferProtocolKind::Sftp,
                                   QStringLiteral("localhost"), 22, QStringLiteral("me"),
                                   TransferSite::AuthMethod::Password, QString(), QString(), 15);
    const TransferSessionMaker maker = [listing](const TransferSite &s) {
        return std::make_shared<PreparedListingSession>(s, listing);
    };

    double listMs = 0, firstReadMs = 0, cachedReadUs = 0, resortMs = 0, kindMs = 0, dateMs = 0;
    qsizetype visibleCount = 0;
    const int runs = 5;
    for (int run = 0; run < runs; ++run) {
        RemoteBrowser browser(site, maker);
        QElapsedTimer timer;
        timer.start();
        QCoro::waitFor(browser.connect(QStringLiteral("x")));
        listMs += msSince(timer);

        timer.restart();
        visibleCount = browser.visibleEntries().size();
        firstReadMs += msSince(timer);

        timer.restart();
        for (int i = 0; i < 1000; ++i)
            visibleCount = browser.visibleEntries().size();
        cachedReadUs += msSince(timer); // 1000 reads: ms total = µs per read

        browser.setSortAscending(false);
        timer.restart();
        visibleCount = browser.visibleEntries().size();
        resortMs += msSince(timer);

        browser.setSortField(SortField::Kind);
        timer.restart();
        visibleCount = browser.visibleEntries().size();
        kindMs += msSince(timer);

        browser.setSortField(SortField::Modified);
        timer.restart();
        visibleCount = browser.visibleEntries().size();
        dateMs += msSince(timer);
    }

    const double naiveMs = median(3, [&] {
        QElapsedTimer timer;
        timer.start();
        const auto ordered = naiveOrder(listing);
        return msSince(timer) + 0 * double(ordered.size());
    });

    // GNU sort, version order, case folded: the outside tool for ordering the same names.
    QString names;
    for (const RemoteFile &file : listing) {
        if (!file.name.startsWith(u'.'))
            names += file.name + u'\n';
    }
    const QByteArray input = names.toUtf8();
    const double gnuSortMs = median(3, [&] {
        QProcess sort;
        QElapsedTimer timer;
        timer.start();
        sort.start(QStringLiteral("sort"), {QStringLiteral("-f"), QStringLiteral("-V")});
        if (!sort.waitForStarted(-1))
            BenchSupport::fail(QStringLiteral("sort did not start: %1").arg(sort.errorString()));
        sort.write(input);
        sort.closeWriteChannel();
        const QString failure = BenchSupport::toolFailure(sort, QStringLiteral("GNU sort"));
        const double ms = msSince(timer);
        if (!failure.isEmpty())
            BenchSupport::fail(failure);
        if (sort.readAllStandardOutput().count('\n') != input.count('\n'))
            BenchSupport::fail(QStringLiteral("GNU sort did not give back every name"));
        return ms;
    });

    std::printf("visible entries: %lld\n", qlonglong(visibleCount));
    std::printf("connect + list + publish:          %8.3f ms\n", listMs / runs);
    std::printf("first visibleEntries (name, keys): %8.1f ms\n", firstReadMs / runs);
    std::printf("cached visibleEntries read:        %8.3f us\n", cachedReadUs / runs);
    std::printf("re-sort after direction change:    %8.1f ms\n", resortMs / runs);
    std::printf("re-sort by kind:                   %8.1f ms\n", kindMs / runs);
    std::printf("re-sort by date:                   %8.1f ms\n", dateMs / runs);
    std::printf("naive collator sort (no keys):     %8.1f ms  (%.1fx the first read)\n", naiveMs,
                naiveMs / (firstReadMs / runs));
    std::printf("GNU sort -f -V, same names, process start included: %8.1f ms  (first read is %.2fx of it)\n", gnuSortMs,
                (firstReadMs / runs) / gnuSortMs);
    return 0;
}
