// What a large ~/.ssh/known_hosts, or system file, costs a connect: SFTP connects to the local
// sshd with the user's file empty, and with it holding n hashed lines (n - 1 for other servers
// and, last, the server itself), taking turns for a number of rounds; prints the median of each
// case and its ratio to the empty file. The cases:
//   empty        the user's file empty; Ferrolink's own file names the server
//   user names   n lines, the server's among them; Ferrolink's own file absent
//   own names    n lines without the server; Ferrolink's own file names it
//   new server   n lines without the server; Ferrolink's own file absent (the key is recorded)
//   revoked      n "@revoked" lines for other servers; Ferrolink's own file names the server
//   sys revoked  the same n lines in the system's ssh_known_hosts, the user's file empty
// and, apart, the time the reading of the files for one connect takes (SshKnownHosts asked for the
// key types it knows, as a connect asks before the key exchange). The system's files are those of
// the bench's own home (FERROLINK_SSH_SYSTEM_DIR), absent but in the last case. Then the time
// SshKnownHosts::trust takes with an own file of m lines just under its size bound
// (the work the site pane runs off its main thread). With a size in MiB, last, one connect with a
// 1-second time limit while the user's file is that large (lines for other servers): how it
// ends, and how long it took.
//
// Usage: bench_known_hosts [sshd.env] [lines] [rounds] [huge MiB]
// Without an env file it starts the sshd fixture (scripts/sshd-fixture.sh, needs root) in a
// temporary folder and stops it at the end. Exits 1 when a connect fails or a figure could not be
// taken. Build it in Release without sanitizers for meaningful figures.

#include "bench/BenchSupport.h"
#include "FerrolinkKit/Backends/Ssh/KnownHostsFile.h"
#include "FerrolinkKit/Backends/Ssh/SshKnownHosts.h"
#include "FerrolinkKit/KnownHostsFiles.h"
#include "FerrolinkKit/SFTPSession.h"
#include "FerrolinkKit/TransferError.h"
#include "FerrolinkKit/tests/support/KnownHostsText.h"
#include "FerrolinkKit/tests/support/TestTasks.h"
#include "OrvoLog/Log.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include <libssh/libssh.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

using BenchSupport::fail;
using BenchSupport::readEnv;

namespace {

void print(const QString &line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "<type> <base64>" of a few fresh Ed25519 keys, as the lines of other servers hold them.
QList<QByteArray> freshKeys(int count)
{
    QList<QByteArray> keys;
    for (int i = 0; i < count; ++i) {
        keys << KnownHostsText::freshKey(SSH_KEYTYPE_ED25519);
        if (keys.last().isEmpty())
            fail(QStringLiteral("libssh could not make a key"));
    }
    return keys;
}

void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        fail(QStringLiteral("cannot write %1").arg(path));
}

QByteArray serverKey(const QString &pubFile)
{
    QFile file(pubFile);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read %1").arg(pubFile));
    const QList<QByteArray> fields = file.readAll().trimmed().split(' ');
    if (fields.size() < 2)
        fail(QStringLiteral("%1 is malformed").arg(pubFile));
    return fields[0] + ' ' + fields[1];
}

// Milliseconds from connect to connected; fails the bench on a refusal.
double timedConnect(const TransferSite &site, const QString &password, const QString &label)
{
    auto session = std::make_shared<SFTPSession>(site);
    QElapsedTimer clock;
    clock.start();
    try {
        TestTasks::wait(session->connect(password));
    } catch (const TransferError &error) {
        fail(QStringLiteral("%1: the connect failed: %2").arg(label, error.description()));
    }
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    TestTasks::wait(session->disconnect());
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    BenchSupport::usePrivateHome();
    QCoreApplication app(argc, argv);
    const QString envPath = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const int lines = argc > 2 ? QByteArray(argv[2]).toInt() : 100000;
    const int rounds = argc > 3 ? QByteArray(argv[3]).toInt() : 9;
    const int hugeMiB = argc > 4 ? QByteArray(argv[4]).toInt() : 0;
    if (lines < 2 || rounds < 1 || hugeMiB < 0)
        fail(QStringLiteral("usage: bench_known_hosts [sshd.env] [lines ≥ 2] [rounds ≥ 1] [huge MiB]"));
    const BenchSupport::SshdFixture sshd(envPath);
    const QMap<QString, QString> &env = sshd.env();
    Log::shared().setSinks({});

    TransferSite site;
    site.host = QStringLiteral("127.0.0.1");
    site.port = env.value(QStringLiteral("SSHD_PORT")).toUShort();
    site.username = env.value(QStringLiteral("SSHD_USER"));
    site.connectionTimeout = 30;
    const QString password = env.value(QStringLiteral("SSHD_PASSWORD"));
    const KnownHostsFiles files = KnownHostsFiles::standard();
    const QString name = KnownHostsFile::serverName(site.host, int(site.port));
    // The server shows its Ed25519 key: the library asks for that type first.
    const QByteArray key = serverKey(env.value(QStringLiteral("SSHD_HOST_KEY_ED25519")));
    const QByteArray ownLine = name.toUtf8() + ' ' + key + '\n';

    QRandomGenerator random(44);
    const QList<QByteArray> keys = freshKeys(64);
    QByteArray others;
    others.reserve(qsizetype(lines) * 142);
    for (int i = 0; i < lines - 1; ++i) {
        const QByteArray host = "host-" + QByteArray::number(i) + ".example.net";
        others += KnownHostsText::hashedName(host, random) + ' ' + keys[i % keys.size()] + '\n';
    }
    const QByteArray naming = others + KnownHostsText::hashedName(name.toUtf8(), random) + ' ' + key + '\n';
    const QByteArray without = others + KnownHostsText::hashedName("host-x.example.net", random) + ' ' + keys[0] + '\n';
    QByteArray revoking;
    revoking.reserve(qsizetype(lines) * 151);
    for (int i = 0; i < lines; ++i) {
        const QByteArray host = "host-" + QByteArray::number(i) + ".example.net";
        revoking += "@revoked " + KnownHostsText::hashedName(host, random) + ' ' + keys[i % keys.size()] + '\n';
    }
    const QString systemFile =
        QDir(qEnvironmentVariable("FERROLINK_SSH_SYSTEM_DIR")).filePath(QStringLiteral("ssh_known_hosts"));

    struct Case {
        QString label;
        QByteArray user;
        std::optional<QByteArray> own;
        std::optional<QByteArray> system;
        std::vector<double> ms;
        std::vector<double> readingMs;
    };
    std::vector<Case> cases = {
        {QStringLiteral("empty       "), QByteArray(), ownLine, std::nullopt, {}, {}},
        {QStringLiteral("user names  "), naming, std::nullopt, std::nullopt, {}, {}},
        {QStringLiteral("own names   "), without, ownLine, std::nullopt, {}, {}},
        {QStringLiteral("new server  "), without, std::nullopt, std::nullopt, {}, {}},
        {QStringLiteral("revoked     "), revoking, ownLine, std::nullopt, {}, {}},
        {QStringLiteral("sys revoked "), QByteArray(), ownLine, revoking, {}, {}},
    };
    print(QStringLiteral("Known-hosts bench: SFTP connect to %1:%2 (password), user file of %3 hashed lines "
                         "(%4 MB), %5 rounds taking turns")
              .arg(site.host)
              .arg(site.port)
              .arg(lines)
              .arg(double(naming.size()) / 1e6, 0, 'f', 1)
              .arg(rounds));
    // One connect first, so that the first case does not pay for what only the first connect does.
    writeFile(files.ferrolink, ownLine);
    writeFile(files.user, QByteArray());
    timedConnect(site, password, QStringLiteral("warm-up"));
    // Each connect as a process's first: no key remembered from an earlier one stands in for the files.
    auto prepare = [&](const Case &c) {
        SshKnownHosts::forgetRememberedKeys();
        writeFile(files.user, c.user);
        if (c.own)
            writeFile(files.ferrolink, *c.own);
        else
            QFile::remove(files.ferrolink);
        if (c.system)
            writeFile(systemFile, *c.system);
        else
            QFile::remove(systemFile);
    };
    for (int round = 0; round < rounds; ++round) {
        for (Case &c : cases) {
            prepare(c);
            c.ms.push_back(timedConnect(site, password, c.label.trimmed()));
            prepare(c);
            QElapsedTimer clock;
            clock.start();
            SshKnownHosts(files, site.host, int(site.port)).knownKeyTypes();
            c.readingMs.push_back(double(clock.nsecsElapsed()) / 1e6);
        }
    }
    QFile::remove(systemFile);
    const double base = median(cases.front().ms);
    for (const Case &c : cases) {
        const double m = median(c.ms);
        print(QStringLiteral("  %1 median %2 ms (min %3, max %4), %5× the empty file; reading the files %6 ms")
                  .arg(c.label)
                  .arg(m, 0, 'f', 1)
                  .arg(*std::min_element(c.ms.begin(), c.ms.end()), 0, 'f', 1)
                  .arg(*std::max_element(c.ms.begin(), c.ms.end()), 0, 'f', 1)
                  .arg(m / base, 0, 'f', 2)
                  .arg(median(c.readingMs), 0, 'f', 1));
    }
    print(QStringLiteral("  goal: \"user names\", \"revoked\" and \"sys revoked\" within 1.5× the empty file"));

    // Trust with an own file as large as it may be: lines of plain names, just under the bound.
    QByteArray own;
    int ownLines = 0;
    for (int i = 0;; ++i) {
        const QByteArray line = "h" + QByteArray::number(i) + ".example.org " + keys[i % keys.size()] + '\n';
        if (own.size() + line.size() + ownLine.size() > KnownHostsFile::largestFile)
            break;
        own += line;
        ++ownLines;
    }
    const SshHostKey trusted = [&] {
        const QList<QByteArray> fields = keys[1].split(' ');
        ssh_key parsed = nullptr;
        if (ssh_pki_import_pubkey_base64(fields[1].constData(), ssh_key_type_from_name(fields[0].constData()), &parsed) != SSH_OK)
            fail(QStringLiteral("libssh could not read its own key"));
        const SshHostKey described = KnownHostsFile::describe(parsed);
        ssh_key_free(parsed);
        return described;
    }();
    std::vector<double> trustMs;
    for (int round = 0; round < rounds; ++round) {
        writeFile(files.ferrolink, own + ownLine);
        QElapsedTimer clock;
        clock.start();
        if (const std::optional<QString> problem = SshKnownHosts::trust(files, site.host, int(site.port), trusted))
            fail(QStringLiteral("trust failed: %1").arg(*problem));
        trustMs.push_back(double(clock.nsecsElapsed()) / 1e6);
    }
    print(QStringLiteral("  trust with an own file of %1 lines (%2 MB): median %3 ms")
              .arg(ownLines)
              .arg(double(own.size()) / 1e6, 0, 'f', 1)
              .arg(median(trustMs), 0, 'f', 1));

    if (hugeMiB > 0) {
        // Written a block at a time: the file is larger than is worth holding.
        QFile::remove(files.ferrolink);
        SshKnownHosts::forgetRememberedKeys();
        QFile user(files.user);
        if (!user.open(QIODevice::WriteOnly | QIODevice::Truncate))
            fail(QStringLiteral("cannot write %1").arg(files.user));
        QByteArray block;
        for (int i = 0; block.size() < (1 << 20); ++i)
            block += "host-" + QByteArray::number(i) + ".example.net " + keys[i % keys.size()] + '\n';
        for (int i = 0; i < hugeMiB; ++i) {
            if (user.write(block) != block.size())
                fail(QStringLiteral("cannot write %1").arg(files.user));
        }
        user.close();
        TransferSite limited = site;
        limited.connectionTimeout = 1;
        auto session = std::make_shared<SFTPSession>(limited);
        QElapsedTimer clock;
        clock.start();
        QString outcome = QStringLiteral("connected");
        try {
            TestTasks::wait(session->connect(password));
            TestTasks::wait(session->disconnect());
        } catch (const TransferError &error) {
            outcome = error.description();
        }
        print(QStringLiteral("  a user file of %1 MiB, a 1 s time limit: %2 after %3 ms")
                  .arg(double(user.size()) / (1 << 20), 0, 'f', 0)
                  .arg(outcome)
                  .arg(double(clock.nsecsElapsed()) / 1e6, 0, 'f', 0));
        QFile::remove(files.user);
    }
    return 0;
}
