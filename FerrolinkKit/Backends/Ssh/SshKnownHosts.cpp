/*
 * Decides whether a server's host key may be used, from the lines of several known-hosts files and
 * a process-wide store of keys seen in this run. Each object reads the files once, on the first
 * call that needs them, and answers later calls from that reading. A check looks for revocations
 * in all files first, then pins, and only a key nothing speaks for reaches the recording step,
 * which reads Ferrolink's file again before writing. Recording and trusting take the process mutex
 * first, then the file's lock, and the store's own mutex last and briefly. Refusals leave as
 * exceptions after being logged.
 */
#include "FerrolinkKit/Backends/Ssh/SshKnownHosts.h"

#include "FerrolinkKit/Backends/Ssh/KnownHostsFile.h"
#include "FerrolinkKit/TransferError.h"
#include "OrvoLog/Log.h"
#include "Platform/Async/SerialExecutor.h"

#include <QHash>
#include <QSet>

#include <libssh/libssh.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

const QString category = QStringLiteral("transmit");

using Match = KnownHostsFile::Match;

// Writers of Ferrolink's file within the process; across processes the file's WriteLock.
std::mutex &writerLock()
{
    // Built on the first call, which the language makes safe between threads, so it needs no
    // set-up at start.
    static std::mutex lock;
    return lock;
}

// The keys first seen or trusted in this run, by Ferrolink's file and server name: they hold
// until the process ends, whether or not the file could take them.
struct Remembered {
    // Guards every other field here. It is held for a few lines at a time and never while a file
    // is read or a line logged, so a slow disk holds up no one who only wants the keys.
    std::mutex mutex;
    QHash<QString, QList<SshHostKey>> keys;
    // The reason waiting to be fetched. Together with noticeGiven it has three states: nothing
    // yet, one waiting, and given; from the last no new reason is accepted.
    std::optional<QString> notice;
    bool noticeGiven = false;
    QSet<QString> certificateAuthorityFiles; // told of once each
};

Remembered &remembered()
{
    static Remembered store;
    return store;
}

QString rememberedKey(const KnownHostsFiles &files, const QString &name)
{
    // The line break keeps the two parts apart: without it "/a" with "bc" and "/ab" with "c" would
    // share one entry.
    return files.ferrolink + u'\n' + name;
}

QList<SshHostKey> rememberedKeys(const KnownHostsFiles &files, const QString &name)
{
    Remembered &r = remembered();
    std::lock_guard lock(r.mutex);
    // Returns a copy, so the caller can go through it after the mutex is released while other
    // threads add keys. A server without an entry gives an empty list, and none is created.
    return r.keys.value(rememberedKey(files, name));
}

void remember(const KnownHostsFiles &files, const QString &name, const SshHostKey &key, bool replacing)
{
    Remembered &r = remembered();
    std::lock_guard lock(r.mutex);
    // Creates an empty list for a server not met before, which is then filled below.
    QList<SshHostKey> &keys = r.keys[rememberedKey(files, name)];
    // Set by trust(), where the chosen key takes the place of all earlier ones; record() leaves it
    // off and adds to the list.
    if (replacing)
        keys.clear();
    if (!keys.contains(key))
        keys << key;
}

void noteUnremembered(const QString &reason)
{
    Remembered &r = remembered();
    std::lock_guard lock(r.mutex);
    // The first reason is kept until it is fetched: a second failure before that doesn't overwrite
    // it, and one after it is dropped here.
    if (!r.noticeGiven && !r.notice)
        r.notice = reason;
}

// What a file says beside the verdict: unused certificate authorities (once per file), and lines
// that name the server but cannot be read.
void logFindings(const KnownHostsFile &file, const QString &server)
{
    if (file.certificateAuthorityLines() > 0) {
        bool first = false;
        {
            // Looking and inserting happen under one lock, so of two connections reading the same
            // file only one finds itself first. The block ends before the logging, which then runs
            // without the mutex.
            Remembered &r = remembered();
            std::lock_guard lock(r.mutex);
            first = !r.certificateAuthorityFiles.contains(file.path());
            r.certificateAuthorityFiles.insert(file.path());
        }
        if (first)
            Log::shared().info(category, QStringLiteral("%1 has @cert-authority lines; they are not used, as host "
                                                        "certificates aren't checked")
                                             .arg(file.path()));
    }
    if (file.damagedLines() > 0)
        Log::shared().info(category, QStringLiteral("For %1, %2 (%3 such line(s) in all)")
                                         .arg(server, file.damageText())
                                         .arg(file.damagedLines()));
    if (file.damagedRevocations() > 0)
        Log::shared().info(category, QStringLiteral("For %1, %2 (%3 such line(s) in all)")
                                         .arg(server, file.revocationDamageText())
                                         .arg(file.damagedRevocations()));
}

// The files OpenSSH reads, each read as the user's file is.
std::vector<KnownHostsFile> readOpenSsh(const KnownHostsFiles &files, const KnownHostsNames &names,
                                        KnownHostsFile::Scope scope)
{
    std::vector<KnownHostsFile> read;
    for (const QString &path : files.openSsh())
        read.push_back(KnownHostsFile::read(path, names, KnownHostsFile::Kind::User, scope));
    return read;
}

// Ferrolink's file first, then OpenSSH's: every file a revocation counts in.
std::vector<const KnownHostsFile *> allOf(const KnownHostsFile &own, const std::vector<KnownHostsFile> &openSsh)
{
    // Holds pointers into both arguments, so they must outlive the result, and the vector must not
    // grow or move its elements while it is in use.
    std::vector<const KnownHostsFile *> all{&own};
    for (const KnownHostsFile &file : openSsh)
        all.push_back(&file);
    return all;
}

// "Line 3 of /path may revoke its key but holds a NUL byte." of the first file with such a line.
std::optional<QString> revocationDamage(const std::vector<const KnownHostsFile *> &files)
{
    for (const KnownHostsFile *file : files) {
        if (file->damagedRevocations() > 0) {
            QString text = file->revocationDamageText() + u'.';
            // The full stop was added before this, so there is a first character even if the text
            // itself were empty.
            text[0] = text[0].toUpper();
            return text;
        }
    }
    return std::nullopt;
}

// How a check ends for one server and key: it goes on with a log line, or it is refused with the
// TransferError the connection ends with, logged first.
struct Outcome {
    QString host;
    int port;
    SshHostKey presented;

    QString server() const { return QStringLiteral("%1:%2").arg(host).arg(port); }
    QString keyLine() const
    {
        return QStringLiteral("SSH host key of %1: %2 %3").arg(server(), presented.type, presented.fingerprint);
    }
    void logKey(const QString &note = {}) const { Log::shared().info(category, keyLine() + note); }

    [[noreturn]] void revoked(const KnownHostsFile &file, qint64 line) const
    {
        const QString where = QStringLiteral("line %1 of %2").arg(line).arg(file.path());
        // The presented key is logged ahead of the error, so that its type and fingerprint stand
        // in the log even though the throw ends the check.
        logKey();
        Log::shared().error(category, QStringLiteral("The host key of %1 is marked @revoked on %2; the connection "
                                                     "ends before the login")
                                          .arg(server(), where));
        throw TransferError::hostKeyRevoked(host, port, presented, where);
    }
    // knownIn is a file's path, or "this run" when only a remembered key names the server; it goes
    // into the log line, while the error carries the key itself.
    [[noreturn]] void changed(const QString &knownIn, const SshHostKey &known) const
    {
        logKey();
        Log::shared().error(category, QStringLiteral("The host key of %1 doesn't match the %2 key %3 known in %4; "
                                                     "the connection ends before the login")
                                          .arg(server(), known.type, known.fingerprint, knownIn));
        throw TransferError::hostKeyChanged(host, port, presented, known);
    }
    [[noreturn]] void unverifiable(const QString &problem) const
    {
        logKey();
        Log::shared().error(category, QStringLiteral("The host key of %1 couldn't be checked; the connection "
                                                     "ends before the login: %2")
                                          .arg(server(), problem));
        throw TransferError::hostKeyUnverifiable(host, port, presented, problem);
    }
    [[noreturn]] void damaged(const KnownHostsFile &file) const
    {
        QString text = file.damageText() + u'.';
        text[0] = text[0].toUpper();
        unverifiable(text);
    }
    // A verdict of Ferrolink's file and the keys remembered, or of the user's file, that names the
    // server: it goes on or is refused.
    void settle(Match match, const KnownHostsFile &file, const QString &knownIn, const SshHostKey &known) const
    {
        // The refusing cases need no break, as the functions they call never return. Changed and
        // OtherTypes end alike: a server known by its ssh-rsa key alone that now shows an
        // ssh-ed25519 key is refused as changed. NotListed passes without a log line; the callers
        // handle it before they come here.
        switch (match) {
        case Match::Matching:
            logKey();
            return;
        case Match::Damaged:
            damaged(file);
        case Match::Changed:
        case Match::OtherTypes:
            changed(knownIn, known);
        case Match::NotListed:
            return;
        }
    }
};

// OpenSSH's files, as one, as OpenSSH reads them: a key any of them vouches for goes; else a line
// that can't be read decides, then a pin of another key of its type, then one of another type.
// *decider gets the file that decides.
Match matchOpenSsh(const std::vector<KnownHostsFile> &files, ssh_key_struct *key, SshHostKey *known,
                   const KnownHostsFile **decider)
{
    Match best = Match::NotListed;
    // The order of strength between files. With one file giving Changed (2) and a later one
    // Matching (4), the result is Matching and the later file decides; with Changed (2) and
    // Damaged (3) it is Damaged.
    const auto rank = [](Match match) {
        switch (match) {
        case Match::Matching: return 4;
        case Match::Damaged: return 3;
        case Match::Changed: return 2;
        case Match::OtherTypes: return 1;
        case Match::NotListed: return 0;
        }
        return 0;
    };
    for (const KnownHostsFile &file : files) {
        // A fresh key for each file, so that what a weaker file names never replaces the key of
        // the one that decides.
        SshHostKey named;
        const Match match = file.match(key, &named);
        // Strictly greater, so of two files with equal verdicts the earlier one is reported. It
        // also means *known and *decider are left as they were when no file lists the server.
        // *decider points into the vector passed in and is good only as long as that is.
        if (rank(match) > rank(best)) {
            best = match;
            *known = named;
            *decider = &file;
        }
    }
    return best;
}

// Ferrolink's file and the keys remembered in this run, as one: a key either vouches for goes.
Match matchOwn(const KnownHostsFile &file, const QList<SshHostKey> &keys, ssh_key_struct *key,
               const SshHostKey &presented, SshHostKey *known)
{
    const Match inFile = file.match(key, known);
    // A remembered key outweighs any verdict of the file, Changed and Damaged included. That is
    // what makes a key work that trust() could not write: the file still names the old key, yet
    // the new one is found in the list and goes on.
    if (inFile == Match::Matching || keys.contains(presented))
        return Match::Matching;
    // The remembered keys can refuse only when the file doesn't list the server. Past this line
    // the list has at least one key, which front() below relies on.
    if (inFile != Match::NotListed || keys.isEmpty())
        return inFile;
    // A key of the presented type is preferred as the one to report. With an ssh-ed25519 key
    // remembered and an ssh-rsa key presented there is none, so the first key is reported and the
    // verdict is OtherTypes; another ssh-ed25519 key would give Changed.
    const auto sameType = std::find_if(keys.begin(), keys.end(),
                                       [&](const SshHostKey &k) { return k.type == presented.type; });
    *known = sameType != keys.end() ? *sameType : keys.front();
    return sameType != keys.end() ? Match::Changed : Match::OtherTypes;
}

} // namespace

// One reading of the files, shared by knownKeyTypes() and check(), so that the key types offered
// and the verdict rest on the same lines.
struct SshKnownHosts::Lookup {
    KnownHostsFile own;
    std::vector<KnownHostsFile> openSsh;
};

std::chrono::milliseconds SshKnownHosts::waitLimit(qint64 connectionTimeout)
{
    // Beyond a day no one is waiting any more, and the clock can't overflow.
    constexpr qint64 day = 24 * 60 * 60;
    // Zero and negative values mean no time-out was set and give 60 seconds. Otherwise 90 gives 90
    // seconds, and 200000 is cut to the 86400 of a day.
    if (connectionTimeout < 1)
        return longestWait;
    return std::chrono::seconds(std::min(connectionTimeout, day));
}

// The names are made from m_host, as host has been moved from by then. This relies on m_host being
// declared before m_names, since members are initialised in the order of declaration.
SshKnownHosts::SshKnownHosts(KnownHostsFiles files, QString host, int port, std::chrono::milliseconds lockLimit)
    : m_files(std::move(files)), m_host(std::move(host)), m_port(port), m_names(KnownHostsNames::of(m_host, port)),
      m_lockLimit(lockLimit)
{
}

// Defined here, where Lookup is complete: the unique_ptr that holds it could not delete it from
// the header.
SshKnownHosts::~SshKnownHosts() = default;

const SshKnownHosts::Lookup &SshKnownHosts::lookUp()
{
    // Only the first call reads. Later changes to the files are not seen through this object,
    // except by record(), which makes its own reading of Ferrolink's file.
    if (!m_lookup) {
        auto lookup = std::make_unique<Lookup>();
        lookup->own = KnownHostsFile::read(m_files.ferrolink, m_names, KnownHostsFile::Kind::Ferrolink);
        // Once Ferrolink's own knowledge names the server, OpenSSH's files can only revoke.
        const bool ownNames = lookup->own.namesServer() || !rememberedKeys(m_files, m_names.name).isEmpty();
        lookup->openSsh = readOpenSsh(m_files, m_names,
                                      ownNames ? KnownHostsFile::Scope::Revocations : KnownHostsFile::Scope::Everything);
        // Stored only when both parts are read, so an exception on the way leaves no half-filled
        // lookup for the next call.
        m_lookup = std::move(lookup);
    }
    return *m_lookup;
}

QStringList SshKnownHosts::knownKeyTypes()
{
    const Lookup &found = lookUp();
    const QList<SshHostKey> keys = rememberedKeys(m_files, m_names.name);
    QStringList types;
    // Follows the precedence check() uses: OpenSSH's types are offered only when neither
    // Ferrolink's file nor the run names the server. Otherwise a server could be led to show a key
    // of a type that check() would then refuse as changed.
    if (!found.own.namesServer() && keys.isEmpty()) {
        for (const KnownHostsFile &file : found.openSsh) {
            for (const QString &type : file.keyTypes()) {
                if (!types.contains(type))
                    types << type;
            }
        }
        return types;
    }
    types = found.own.keyTypes();
    // A remembered key may be missing from the file because it couldn't be written, so its type is
    // added after the file's own, without duplicates.
    for (const SshHostKey &key : keys) {
        if (!types.contains(key.type))
            types << key.type;
    }
    return types;
}

void SshKnownHosts::check(ssh_key_struct *serverKey)
{
    const Outcome outcome{m_host, m_port, KnownHostsFile::describe(serverKey)};
    const Lookup &found = lookUp();
    const std::vector<const KnownHostsFile *> all = allOf(found.own, found.openSsh);
    // Done for all files before any verdict, because a refusal throws and would leave the
    // remaining findings unlogged.
    for (const KnownHostsFile *file : all)
        logFindings(*file, outcome.server());

    // Runs through every file before any pin is looked at, so a key pinned in Ferrolink's file is
    // still refused when a system file revokes it.
    for (const KnownHostsFile *file : all) {
        if (const KnownHostsFile::Entry *revoked = file->revocation(serverKey))
            outcome.revoked(*file, revoked->line);
    }
    // A revocation that can't be read may name this very key: no pin outweighs it.
    if (const std::optional<QString> damage = revocationDamage(all))
        outcome.unverifiable(*damage);

    SshHostKey known;
    // Taken anew and not kept with the lookup: another connection may have recorded a key for this
    // server during the key exchange.
    const QList<SshHostKey> keys = rememberedKeys(m_files, m_names.name);
    Match match = matchOwn(found.own, keys, serverKey, outcome.presented, &known);
    if (match != Match::NotListed) {
        outcome.settle(match, found.own, found.own.namesServer() ? found.own.path() : QStringLiteral("this run"), known);
        return;
    }
    const KnownHostsFile *decider = nullptr;
    match = matchOpenSsh(found.openSsh, serverKey, &known, &decider);
    // Any verdict but NotListed has set decider, so it can be dereferenced here.
    if (match != Match::NotListed) {
        outcome.settle(match, *decider, decider->path(), known);
        return;
    }
    // Asked last on purpose: an unusable file matters only when no readable line has settled the
    // question. Moved further up, it would refuse keys that another file vouches for.
    for (const KnownHostsFile *file : all) {
        if (file->status() == KnownHostsFile::Status::Unusable)
            outcome.unverifiable(file->problem());
    }
    record(serverKey, outcome.presented);
}

void SshKnownHosts::record(ssh_key_struct *serverKey, const SshHostKey &presented)
{
    // Seen for the first time: it goes on, and is recorded when it can be, remembered in any case.
    const Outcome outcome{m_host, m_port, presented};
    // Held to the end, over the reading, the writing and the remembering. If two connections meet
    // a new server at once and are shown keys A and B, the first records A; the second then reads
    // the file, finds A and is refused as changed.
    std::lock_guard guard(writerLock());
    std::optional<QString> problem;
    if (!KnownHostsFile::isWritableName(m_names.name))
        problem = QStringLiteral("The name %1 can't be written into a known-hosts line.").arg(m_names.name);
    // Optional, since a name that can't be written makes the lock pointless. Once taken it lasts
    // until the function returns, so no other holder of the lock can write between the reading and
    // the rewrite.
    std::optional<KnownHostsFile::WriteLock> lock;
    if (!problem) {
        lock.emplace(m_files.ferrolink, m_lockLimit);
        if (!lock->isHeld())
            problem = lock->problem();
    }
    // What was learnt since the files were read, by this process or another, counts as well,
    // also when the file can't be rewritten: a rewrite renames a whole file over it, so it can
    // be read without the lock.
    const bool rewrite = !problem;
    const KnownHostsFile own = KnownHostsFile::read(m_files.ferrolink, m_names, KnownHostsFile::Kind::Ferrolink,
                                                    KnownHostsFile::Scope::Everything, rewrite);
    // An earlier reason, such as a lock that wasn't obtained, is kept in preference to this one.
    if (!problem && own.status() == KnownHostsFile::Status::Unusable)
        problem = own.problem();
    if (const KnownHostsFile::Entry *revoked = own.revocation(serverKey))
        outcome.revoked(own, revoked->line);
    if (const std::optional<QString> damage = revocationDamage({&own}))
        outcome.unverifiable(*damage);
    SshHostKey known;
    const Match match = matchOwn(own, rememberedKeys(m_files, m_names.name), serverKey, presented, &known);
    // Another connection has settled the server in the meantime. The same key goes on without
    // being written a second time; a different one is refused.
    if (match != Match::NotListed) {
        outcome.settle(match, own, own.namesServer() ? own.path() : QStringLiteral("this run"), known);
        return;
    }

    // The new text is made from the reading above, so lines added by others after that reading
    // would be lost; the lock held since before it keeps them out.
    if (!problem)
        problem = KnownHostsFile::write(own.path(), own.replacing(KnownHostsFile::line(m_names.name, presented)));
    // Comes before the look at problem, so that the key holds for the run on both paths. False
    // leaves other remembered keys of the server in place.
    remember(m_files, m_names.name, presented, false);
    if (problem) {
        noteUnremembered(QStringLiteral("The key of %1, a server met for the first time, couldn't be saved: %2")
                             .arg(outcome.server(), *problem));
        outcome.logKey(QStringLiteral(" (new)"));
        Log::shared().error(category, QStringLiteral("Couldn't record the host key of %1: %2 It is remembered "
                                                     "until Ferrolink quits.")
                                          .arg(outcome.server(), *problem));
        return;
    }
    outcome.logKey(QStringLiteral(" (new; recorded in %1)").arg(own.path()));
}

// Every check that can refuse comes before the write and before remember(), so a returned reason
// means that neither the file nor the store has changed. An empty result means trusted, even if
// only for this run.
std::optional<QString> SshKnownHosts::trust(const KnownHostsFiles &files, const QString &host, int port,
                                            const SshHostKey &key, std::chrono::milliseconds limit,
                                            const std::function<void()> &waiting)
{
    const KnownHostsNames names = KnownHostsNames::of(host, port);
    const QString &name = names.name;
    if (!KnownHostsFile::isWritableName(name))
        return QStringLiteral("The name %1 can't be written into a known-hosts line.").arg(name);
    ssh_key parsed = nullptr;
    const ssh_keytypes_e type = ssh_key_type_from_name(key.type.toLatin1().constData());
    // The key comes as text, so it must prove itself first: a known type name, data that is of
    // that type, and a successful import. The parsed form is needed only to look for revocations;
    // what is written and remembered is the key as given.
    if (type == SSH_KEYTYPE_UNKNOWN || !KnownHostsFile::keyDataIsOfType(key.type.toLatin1(), key.base64)
        || ssh_pki_import_pubkey_base64(key.base64.constData(), type, &parsed) != SSH_OK || !parsed) {
        return QStringLiteral("The server's key can't be read.");
    }
    // Frees the parsed key on each of the returns below.
    const std::unique_ptr<ssh_key_struct, void (*)(ssh_key)> owned(parsed, &ssh_key_free);

    std::lock_guard guard(writerLock());
    KnownHostsFile::WriteLock lock(files.ferrolink, limit, waiting);
    std::optional<QString> problem;
    // Not getting the lock is no refusal. The checks below still run, and the key is then
    // remembered without being written.
    if (!lock.isHeld())
        problem = lock.problem();
    const KnownHostsFile own = KnownHostsFile::read(files.ferrolink, names, KnownHostsFile::Kind::Ferrolink,
                                                    KnownHostsFile::Scope::Everything, true);
    // Rewriting a file that could not be read would lose every line in it.
    if (own.status() == KnownHostsFile::Status::Unusable)
        return own.problem();
    // Only revocations are read: other keys that OpenSSH's files hold for the server don't stand
    // against the user's choice, but a revocation does.
    const std::vector<KnownHostsFile> openSsh = readOpenSsh(files, names, KnownHostsFile::Scope::Revocations);
    const std::vector<const KnownHostsFile *> all = allOf(own, openSsh);
    for (const KnownHostsFile *file : all) {
        if (const KnownHostsFile::Entry *revoked = file->revocation(parsed))
            return QStringLiteral("Line %1 of %2 marks this key as revoked; it can't be trusted.")
                .arg(revoked->line)
                .arg(file->path());
    }
    // An unreadable revocation could name this key, so it blocks the choice just as a readable one
    // would, and the text tells the user what has to be done first.
    if (const std::optional<QString> damage = revocationDamage(all))
        return *damage + QStringLiteral(" No key of this server can be trusted until that line is mended or removed.");
    if (!problem)
        problem = KnownHostsFile::write(own.path(), own.replacing(KnownHostsFile::line(name, key)));
    // True drops the keys remembered so far, so the store no longer vouches for the one being
    // replaced.
    remember(files, name, key, true);
    if (problem) {
        noteUnremembered(QStringLiteral("The new key of %1:%2 that you chose to trust couldn't be saved: %3")
                             .arg(host)
                             .arg(port)
                             .arg(*problem));
        Log::shared().error(category, QStringLiteral("Couldn't record the trusted host key of %1:%2: %3 It is "
                                                     "remembered until Ferrolink quits.")
                                          .arg(host)
                                          .arg(port)
                                          .arg(*problem));
        return std::nullopt;
    }
    Log::shared().info(category, QStringLiteral("Trusted the new host key of %1:%2: %3 %4 (in %5)")
                                     .arg(host)
                                     .arg(port)
                                     .arg(key.type, key.fingerprint, own.path()));
    return std::nullopt;
}

QFuture<std::optional<QString>> SshKnownHosts::trustInBackground(KnownHostsFiles files, QString host, int port,
                                                                 SshHostKey key, std::chrono::milliseconds limit,
                                                                 std::function<void()> waiting)
{
    // Shared by all calls and kept until the process ends, so a task outlives the call that
    // started it.
    static Platform::SerialExecutor executor(QStringLiteral("SshKnownHosts.trust"));
    // The task owns its copies: trust() takes references, and this function's parameters are gone
    // by the time it runs.
    return executor.run([files = std::move(files), host = std::move(host), port, key = std::move(key), limit,
                         waiting = std::move(waiting)] { return trust(files, host, port, key, limit, waiting); });
}

std::optional<QString> SshKnownHosts::takeUnrememberedNotice()
{
    Remembered &r = remembered();
    std::lock_guard lock(r.mutex);
    if (!r.notice)
        return std::nullopt;
    // Set only when there is something to give, so asking too early doesn't use up the one notice
    // of the run.
    r.noticeGiven = true;
    // The exchange empties the stored notice while the mutex is held, so two callers can't both
    // receive it.
    return std::exchange(r.notice, std::nullopt);
}

void SshKnownHosts::forgetRememberedKeys()
{
    Remembered &r = remembered();
    std::lock_guard lock(r.mutex);
    r.keys.clear();
    r.notice.reset();
    // Without this a notice given earlier would make noteUnremembered() drop all later ones.
    // Objects that have already read the files keep their lookup; only the shared store is
    // cleared.
    r.noticeGiven = false;
    r.certificateAuthorityFiles.clear();
}
