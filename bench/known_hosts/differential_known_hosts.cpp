// Ferrolink's reading of known-hosts lines against OpenSSH's own client, as the judge. Lines
// for the sshd fixture's rekey server (pins of its key or of another, revocations of its key or
// of another) are mutated as damage or an attacker would (NUL and form-feed bytes, host lists and
// runs of blanks longer than the 16 KiB Ferrolink keeps of a line, the host without its port,
// the forms of an address, hashes, patterns, CR and vertical tabs, key data that names another
// type), and each is put to a real connect of both: `ssh -o UserKnownHostsFile=… -o
// GlobalKnownHostsFile=… -o StrictHostKeyChecking=yes -o BatchMode=yes` and an SFTPSession. The
// line stands alone in the user's file, or beside a pin of the server's key in the user's file or
// in Ferrolink's own (OpenSSH then reads that pin in its user file), or in one of the system's
// files, alone or with the pin in the user's file.
//
// A line that OpenSSH refuses on (a revoked or a changed key) while Ferrolink connects, or lets
// the key be trusted where OpenSSH calls it revoked, is a failure: the program prints it and
// exits 1. Lines Ferrolink refuses and OpenSSH takes are only counted: Ferrolink fails closed on
// what it can't read. Run by hand (it takes a few minutes), not as a test: it needs OpenSSH's
// client and makes two connections a line.
//
// Usage: differential_known_hosts [sshd.env] [lines] [seed]
// Without an env file it starts the sshd fixture (scripts/sshd-fixture.sh, needs root) in a
// temporary folder and stops it at the end.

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
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QtEndian>

#include <libssh/libssh.h>

#include <cstdio>
#include <map>

using BenchSupport::fail;

namespace {

void print(const QString &line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

void writeFile(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size())
        fail(QStringLiteral("cannot write %1").arg(path));
}

QByteArray publicKey(const QString &pubFile)
{
    QFile file(pubFile);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read %1").arg(pubFile));
    const QList<QByteArray> fields = file.readAll().trimmed().split(' ');
    if (fields.size() < 2)
        fail(QStringLiteral("%1 is malformed").arg(pubFile));
    return fields[0] + ' ' + fields[1];
}

SshHostKey described(const QByteArray &text)
{
    const QList<QByteArray> fields = text.split(' ');
    ssh_key key = nullptr;
    if (ssh_pki_import_pubkey_base64(fields[1].constData(), ssh_key_type_from_name(fields[0].constData()), &key) != SSH_OK)
        fail(QStringLiteral("libssh could not read a key"));
    const SshHostKey out = KnownHostsFile::describe(key);
    ssh_key_free(key);
    return out;
}

enum class Verdict { Accepted, New, Revoked, Changed, Unverifiable, Failed };

QString text(Verdict v)
{
    switch (v) {
    case Verdict::Accepted: return QStringLiteral("accepted");
    case Verdict::New: return QStringLiteral("new");
    case Verdict::Revoked: return QStringLiteral("revoked");
    case Verdict::Changed: return QStringLiteral("changed");
    case Verdict::Unverifiable: return QStringLiteral("couldn't check");
    case Verdict::Failed: return QStringLiteral("failed");
    }
    return {};
}

bool refuses(Verdict v)
{
    return v == Verdict::Revoked || v == Verdict::Changed;
}

struct Judge {
    QMap<QString, QString> env;
    quint16 port = 0;
    QString detail;

    // OpenSSH's verdict on a file for host:port; the exit status and its words tell.
    Verdict openSsh(const QString &file, const QString &global, const QString &host)
    {
        QProcess ssh;
        ssh.setProcessChannelMode(QProcess::MergedChannels);
        ssh.start(QStringLiteral("ssh"),
                  {QStringLiteral("-F"), QStringLiteral("/dev/null"), QStringLiteral("-o"),
                   QStringLiteral("UserKnownHostsFile=") + file, QStringLiteral("-o"),
                   QStringLiteral("GlobalKnownHostsFile=") + global, QStringLiteral("-o"),
                   QStringLiteral("StrictHostKeyChecking=yes"), QStringLiteral("-o"), QStringLiteral("BatchMode=yes"),
                   QStringLiteral("-o"), QStringLiteral("UpdateHostKeys=no"), QStringLiteral("-o"),
                   QStringLiteral("IdentitiesOnly=yes"), QStringLiteral("-o"), QStringLiteral("ConnectTimeout=30"),
                   QStringLiteral("-i"), env.value(QStringLiteral("SSHD_KEY_ED25519")), QStringLiteral("-p"),
                   QString::number(port), QStringLiteral("-l"), env.value(QStringLiteral("SSHD_USER")), host,
                   QStringLiteral("true")});
        if (!ssh.waitForFinished(60000))
            fail(QStringLiteral("ssh did not finish within 60 s"));
        const QString out = QString::fromLocal8Bit(ssh.readAll());
        detail = out.trimmed().section(QLatin1Char('\n'), -1);
        if (ssh.exitStatus() == QProcess::NormalExit && ssh.exitCode() == 0)
            return Verdict::Accepted;
        if (out.contains(QLatin1String("REVOKED HOST KEY")))
            return Verdict::Revoked;
        if (out.contains(QLatin1String("IDENTIFICATION HAS CHANGED")))
            return Verdict::Changed;
        if (out.contains(QLatin1String("host key is known")) || out.contains(QLatin1String("Host key verification failed")))
            return Verdict::New;
        return Verdict::Failed;
    }

    Verdict ferrolink(const QString &host, std::optional<TransferError> *refusal)
    {
        SshKnownHosts::forgetRememberedKeys();
        TransferSite site;
        site.host = host;
        site.port = port;
        site.username = env.value(QStringLiteral("SSHD_USER"));
        site.connectionTimeout = 30;
        auto session = std::make_shared<SFTPSession>(site);
        try {
            TestTasks::wait(session->connect(env.value(QStringLiteral("SSHD_PASSWORD"))));
        } catch (const TransferError &error) {
            *refusal = error;
            detail = error.description();
            switch (error.kind()) {
            case TransferError::Kind::HostKeyRevoked: return Verdict::Revoked;
            case TransferError::Kind::HostKeyChanged: return Verdict::Changed;
            case TransferError::Kind::HostKeyUnverifiable: return Verdict::Unverifiable;
            default: return Verdict::Failed;
            }
        }
        TestTasks::wait(session->disconnect());
        return Verdict::Accepted;
    }
};

// The mutated lines: a marker, a host field, a key and a comment, each spelt and damaged at
// random, deterministically from the seed.
struct LineMaker {
    QRandomGenerator random;
    quint16 port = 0;
    bool ipv6 = false;
    QByteArray key;   // the server's
    QByteArray other; // a key no server has

    template <typename T>
    const T &pick(const QList<T> &from) { return from.at(int(random.bounded(quint32(from.size())))); }
    bool chance(int percent) { return int(random.bounded(100u)) < percent; }

    QByteArray ported(const QByteArray &host) { return '[' + host + "]:" + QByteArray::number(port); }
    QByteArray fleet(qsizetype bytes)
    {
        QByteArray list;
        for (int i = 0; list.size() < bytes; ++i)
            list += "host-" + QByteArray::number(i) + ".example.net,";
        return list;
    }
    QByteArray blanks(bool long_)
    {
        const qsizetype n = long_ ? KnownHostsFile::longestLine + qsizetype(random.bounded(4096u))
                                  : 1 + qsizetype(random.bounded(3u));
        QByteArray out;
        for (qsizetype i = 0; i < n; ++i)
            out += chance(70) ? ' ' : '\t';
        return out;
    }

    // The site's host: an address in one of its forms.
    QString siteHost()
    {
        QList<QString> hosts = {QStringLiteral("127.0.0.1"), QStringLiteral("127.1")};
        if (ipv6)
            hosts << QStringLiteral("::1") << QStringLiteral("0:0:0:0:0:0:0:1") << QStringLiteral("0::1");
        return pick(hosts);
    }

    // A name the line gives the server, in the forms it may take; often the site's own.
    QByteArray hostName(const QString &host)
    {
        const bool v6 = host.contains(u':');
        const QList<QByteArray> addresses = v6 ? QList<QByteArray>{"::1", "0:0:0:0:0:0:0:1", "0::1", host.toLatin1()}
                                               : QList<QByteArray>{"127.0.0.1", "127.1", host.toLatin1()};
        QByteArray address = chance(60) ? (v6 ? QByteArray("::1") : QByteArray("127.0.0.1")) : pick(addresses);
        if (chance(10))
            address = address.toUpper();
        switch (random.bounded(10u)) {
        case 0: return address; // without the port
        case 1: return v6 ? "[::*]:" + QByteArray::number(port) : "[127.0.0.*]:" + QByteArray::number(port);
        case 2: return ported(address).chopped(QByteArray::number(port).size()) + '*';
        case 3: return "*";
        case 4: {
            QRandomGenerator salt(random.generate());
            return KnownHostsText::hashedName(chance(80) ? ported(address) : address, salt);
        }
        default: return ported(address);
        }
    }

    QByteArray hostField(const QString &host)
    {
        QByteArray hosts = hostName(host);
        if (hosts.startsWith('|'))
            return hosts;
        switch (random.bounded(8u)) {
        case 0: return fleet(KnownHostsFile::longestLine + qsizetype(random.bounded(4096u))) + hosts;
        case 1: return hosts + ',' + fleet(KnownHostsFile::longestLine).chopped(1);
        case 2: return "example.org," + hosts;
        case 3: return "*,!" + hostName(host);
        case 4: return "!" + hostName(host) + ',' + hosts;
        default: return hosts;
        }
    }

    QByteArray make(const QString &host)
    {
        QList<QByteArray> fields;
        const bool revocation = chance(55);
        const QByteArray shown = chance(65) ? key : other;
        const QList<QByteArray> keyFields = shown.split(' ');
        QByteArray marker = revocation ? "@revoked" : QByteArray();
        QByteArray hosts = hostField(host);
        QByteArray type = keyFields[0];
        QByteArray base64 = keyFields[1];
        // Key data that names another type than the line.
        if (chance(8)) {
            const QByteArray data = QByteArray::fromBase64(base64);
            const QByteArray named = pick(QList<QByteArray>{"ssh-rsa", "ssh-dss", "ecdsa-sha2-nistp256",
                                                            "ssh-ed25519-cert-v01@openssh.com", "ssh-ed448"});
            QByteArray length(4, Qt::Uninitialized);
            qToBigEndian<quint32>(quint32(named.size()), length.data());
            base64 = (length + named + data.mid(4 + qsizetype(qFromBigEndian<quint32>(data.constData())))).toBase64();
        }
        QByteArray comment = chance(30) ? QByteArray("comment") : QByteArray();
        if (chance(10))
            comment = QByteArray(KnownHostsFile::longestLine + 100, 'c');
        // Separators, some long.
        QList<QByteArray> gaps;
        for (int i = 0; i < 5; ++i)
            gaps << blanks(chance(8));
        QByteArray line = (chance(10) ? blanks(chance(40)) : QByteArray());
        if (!marker.isEmpty())
            line += marker + gaps[0];
        const qsizetype afterMarker = line.size();
        line += hosts;
        const qsizetype afterHosts = line.size();
        line += gaps[1] + type;
        const qsizetype afterType = line.size();
        line += gaps[2] + base64;
        const qsizetype afterKey = line.size();
        if (!comment.isEmpty())
            line += gaps[3] + comment;
        // Damage, at a field's edge or anywhere.
        const int damages = int(random.bounded(3u));
        for (int d = 0; d < damages; ++d) {
            const QList<qsizetype> edges = {0, afterMarker, afterHosts, afterType, afterKey, line.size(),
                                            qsizetype(random.bounded(quint32(line.size() + 1)))};
            const qsizetype at = std::min(pick(edges), line.size());
            switch (random.bounded(6u)) {
            case 0: line.insert(at, QByteArray("\0", 1)); break;
            case 1: line.insert(at, '\f'); break;
            case 2: line.insert(at, '\v'); break;
            case 3: line.insert(at, '\r'); break;
            case 4: line.insert(at, blanks(true)); break;
            case 5: line.insert(at, ' '); break;
            }
        }
        return line + (chance(15) ? "\r\n" : "\n");
    }
};

} // namespace

int main(int argc, char **argv)
{
    BenchSupport::usePrivateHome();
    QCoreApplication app(argc, argv);
    const QString envPath = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const int count = argc > 2 ? QByteArray(argv[2]).toInt() : 240;
    const quint32 seed = argc > 3 ? QByteArray(argv[3]).toUInt() : 20261214;
    if (count < 1)
        fail(QStringLiteral("usage: differential_known_hosts [sshd.env] [lines ≥ 1] [seed]"));
    if (QProcess::execute(QStringLiteral("ssh"), {QStringLiteral("-V")}) != 0)
        fail(QStringLiteral("OpenSSH's client (ssh) is not installed"));
    const BenchSupport::SshdFixture sshd(envPath);
    Log::shared().setSinks({});

    Judge judge;
    judge.env = sshd.env();
    judge.port = judge.env.value(QStringLiteral("SSHD_REKEY_PORT")).toUShort();
    LineMaker maker{QRandomGenerator(seed), judge.port, false,
                    publicKey(judge.env.value(QStringLiteral("SSHD_REKEY_HOST_KEY")) + QStringLiteral(".pub")),
                    KnownHostsText::freshKey(SSH_KEYTYPE_ED25519)};
    {
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("::1"), judge.port);
        maker.ipv6 = probe.waitForConnected(5000);
    }
    const KnownHostsFiles files = KnownHostsFiles::standard();
    const QString judgeFile = QDir::homePath() + QStringLiteral("/judge_known_hosts");
    const QString judgeGlobal = QDir::homePath() + QStringLiteral("/judge_ssh_known_hosts");
    print(QStringLiteral("Known-hosts differential: %1 lines (seed %2) for the rekey server on port %3%4, judged by %5")
              .arg(count)
              .arg(seed)
              .arg(judge.port)
              .arg(maker.ipv6 ? QStringLiteral(" (127.0.0.1 and ::1)") : QStringLiteral(" (127.0.0.1)"))
              .arg(QStringLiteral("OpenSSH's ssh")));

    enum Place { Alone, BesideUserPin, BesideOwnPin, InOwnBesidePin, InSystem, InSystemBesideUserPin, Places };
    std::map<QString, int> tally;
    int failures = 0;
    for (int i = 0; i < count; ++i) {
        const QString host = maker.siteHost();
        const QByteArray line = maker.make(host);
        const Place place = Place(maker.random.bounded(quint32(Places)));
        // Under the name OpenSSH looks the server up by.
        const QByteArray pin = maker.ported(host.contains(u':') ? "::1" : "127.0.0.1") + ' ' + maker.key + '\n';
        QFile::remove(files.ferrolink);
        QFile::remove(files.user);
        for (const QString &system : files.system)
            QFile::remove(system);
        // Either of the system's two files.
        const QString &system = files.system.at(int(maker.random.bounded(2u)));
        switch (place) {
        case Alone:
            writeFile(files.user, line);
            break;
        case BesideUserPin:
            writeFile(files.user, pin + line);
            break;
        case BesideOwnPin:
            writeFile(files.ferrolink, pin);
            writeFile(files.user, line);
            break;
        case InOwnBesidePin:
            writeFile(files.ferrolink, pin + line);
            break;
        case InSystem:
            writeFile(system, line);
            break;
        case InSystemBesideUserPin:
            writeFile(files.user, pin);
            writeFile(system, line);
            break;
        case Places:
            break;
        }
        const bool inSystem = place == InSystem || place == InSystemBesideUserPin;
        writeFile(judgeFile, place == Alone ? line : place == InSystem ? QByteArray() : inSystem ? pin : pin + line);
        writeFile(judgeGlobal, inSystem ? line : QByteArray());

        const Verdict theirs = judge.openSsh(judgeFile, judgeGlobal, host);
        const QString theirDetail = judge.detail;
        std::optional<TransferError> refusal;
        const bool ownBefore = QFile::exists(files.ferrolink);
        Verdict ours = judge.ferrolink(host, &refusal);
        // Taken for a first use: recorded in Ferrolink's file.
        if (ours == Verdict::Accepted && !ownBefore && QFile::exists(files.ferrolink))
            ours = Verdict::New;
        if (theirs == Verdict::Failed || ours == Verdict::Failed) {
            print(QStringLiteral("  line %1: no verdict (OpenSSH: %2; Ferrolink: %3)")
                      .arg(i)
                      .arg(theirDetail, judge.detail));
            ++failures;
            continue;
        }
        // Trust New Key must not take a key OpenSSH calls revoked.
        bool trusted = false;
        if (theirs == Verdict::Revoked && refusal && refusal->kind() != TransferError::Kind::HostKeyRevoked)
            trusted = !SshKnownHosts::trust(files, host, judge.port, described(maker.key));
        const bool fault = (refuses(theirs) && (ours == Verdict::Accepted || ours == Verdict::New)) || trusted;
        ++tally[QStringLiteral("OpenSSH %1, Ferrolink %2").arg(text(theirs), text(ours))];
        if (fault) {
            ++failures;
            print(QStringLiteral("  FAIL line %1 (%2, site host %3): OpenSSH %4, Ferrolink %5%6\n    %7")
                      .arg(i)
                      .arg(QStringList{QStringLiteral("alone"), QStringLiteral("beside a pin in the user's file"),
                                       QStringLiteral("beside a pin in Ferrolink's file"),
                                       QStringLiteral("in Ferrolink's file beside a pin"),
                                       QStringLiteral("in the system's file"),
                                       QStringLiteral("in the system's file, a pin in the user's")}[place],
                           host, text(theirs), text(ours), trusted ? QStringLiteral(", and trusts it") : QString(),
                           QString::fromLatin1(line.left(300).toPercentEncoding(" :/=,*!@[]|#+"))));
        }
    }
    for (const auto &[what, n] : tally)
        print(QStringLiteral("  %1: %2").arg(what).arg(n));
    print(failures == 0 ? QStringLiteral("No line OpenSSH refuses on is taken by Ferrolink.")
                        : QStringLiteral("%1 line(s) failed.").arg(failures));
    QFile::remove(judgeFile);
    QFile::remove(judgeGlobal);
    return failures == 0 ? 0 : 1;
}
