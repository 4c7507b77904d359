#include "FerrolinkKit/SiteStore.h"

#include "FerrolinkKit/CredentialStore.h"
#include "OrvoLog/Log.h"
#include "Platform/Files/PrivateFolder.h"
#include "Platform/Files/XdgFolder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString category = QStringLiteral("transmit");

CredentialStore::Purpose purposeOf(const TransferSite &site)
{
    return site.authMethod == TransferSite::AuthMethod::PrivateKey ? CredentialStore::Purpose::KeyPassphrase
                                                                   : CredentialStore::Purpose::Password;
}

// Whether sites have a secret for their authentication method, from one keyring query made
// when first needed: an import of thousands of sites would otherwise wait on the keyring once
// per site. A keyring that cannot be asked counts every secret as missing.
class SecretPresence {
public:
    bool has(const TransferSite &site)
    {
        if (!m_asked) {
            m_accounts = CredentialStore::storedAccounts();
            m_asked = true;
        }
        return m_accounts && m_accounts->contains(CredentialStore::account(site.id, purposeOf(site)));
    }

    // The secrets of this identifier were deleted.
    void forget(const QUuid &id)
    {
        if (!m_accounts)
            return;
        for (auto purpose : {CredentialStore::Purpose::Password, CredentialStore::Purpose::KeyPassphrase})
            m_accounts->remove(CredentialStore::account(id, purpose));
    }

private:
    bool m_asked = false;
    std::optional<QSet<QString>> m_accounts;
};

// Keeps the first value of a key.
template <typename K>
void insertFirst(QHash<K, qsizetype> &hash, const K &key, qsizetype value)
{
    if (!hash.contains(key))
        hash.insert(key, value);
}

// First position of each identifier in a list.
QHash<QUuid, qsizetype> indexById(const QList<TransferSite> &sites)
{
    QHash<QUuid, qsizetype> index;
    index.reserve(sites.size());
    for (qsizetype i = 0; i < sites.size(); ++i)
        insertFirst(index, sites[i].id, i);
    return index;
}

// Makes copy names against a list that only grows while it is in use: the names are kept in a
// set, and each base remembers the first number not yet known to be taken, so that thousands
// of copies of one site do not count up from 2 each time.
class CopyNamer {
public:
    explicit CopyNamer(const QList<TransferSite> &sites)
    {
        m_names.reserve(sites.size());
        for (const TransferSite &site : sites)
            m_names.insert(site.name);
    }

    QString next(const TransferSite &site)
    {
        const QString base = site.displayName() + QStringLiteral(" copy");
        if (!m_names.contains(base))
            return base;
        qint64 n = m_nextNumber.value(base, 2);
        QString candidate;
        while (m_names.contains(candidate = base + QLatin1Char(' ') + QString::number(n)))
            ++n;
        m_nextNumber.insert(base, n + 1);
        return candidate;
    }

    void taken(const QString &name) { m_names.insert(name); }

private:
    QSet<QString> m_names;
    QHash<QString, qint64> m_nextNumber;
};

// Appends text as a JSON string the way QJsonDocument writes it: UTF-8, the short escapes
// where JSON has them, other control characters and unpaired surrogates as lower-case \uXXXX.
void appendJsonString(QByteArray &out, QStringView text)
{
    static constexpr char hex[] = "0123456789abcdef";
    // Room for the worst case, six bytes a unit, given back at the end.
    const qsizetype start = out.size();
    out.resize(start + 2 + 6 * text.size());
    char *d = out.data() + start;
    auto escape = [&](char16_t c) {
        *d++ = '\\';
        *d++ = 'u';
        *d++ = hex[c >> 12];
        *d++ = hex[(c >> 8) & 0xf];
        *d++ = hex[(c >> 4) & 0xf];
        *d++ = hex[c & 0xf];
    };
    *d++ = '"';
    const char16_t *p = text.utf16();
    const char16_t *const end = p + text.size();
    while (p < end) {
        const char16_t c = *p++;
        if (c < 0x80) {
            switch (c) {
            case '"': *d++ = '\\'; *d++ = '"'; break;
            case '\\': *d++ = '\\'; *d++ = '\\'; break;
            case '\b': *d++ = '\\'; *d++ = 'b'; break;
            case '\f': *d++ = '\\'; *d++ = 'f'; break;
            case '\n': *d++ = '\\'; *d++ = 'n'; break;
            case '\r': *d++ = '\\'; *d++ = 'r'; break;
            case '\t': *d++ = '\\'; *d++ = 't'; break;
            default:
                if (c < 0x20)
                    escape(c);
                else
                    *d++ = char(c);
            }
        } else if (c < 0x800) {
            *d++ = char(0xc0 | (c >> 6));
            *d++ = char(0x80 | (c & 0x3f));
        } else if (QChar::isHighSurrogate(c) && p < end && QChar::isLowSurrogate(*p)) {
            const char32_t u = QChar::surrogateToUcs4(c, *p++);
            *d++ = char(0xf0 | (u >> 18));
            *d++ = char(0x80 | ((u >> 12) & 0x3f));
            *d++ = char(0x80 | ((u >> 6) & 0x3f));
            *d++ = char(0x80 | (u & 0x3f));
        } else if (QChar::isSurrogate(c)) {
            escape(c);
        } else {
            *d++ = char(0xe0 | (c >> 12));
            *d++ = char(0x80 | ((c >> 6) & 0x3f));
            *d++ = char(0x80 | (c & 0x3f));
        }
    }
    *d++ = '"';
    out.truncate(d - out.constData());
}

// Writes the site file: the records as an indented JSON array, byte for byte what QJsonDocument
// makes of their toJson() objects, but encoded directly and handed to the device in pieces.
// Through QJsonObject and QJsonDocument, with the whole file in memory, a save of ten thousand
// sites held the main thread for over 100 ms, and every change saves.
bool writeSiteFile(QIODevice &device, const QList<TransferSite> &sites)
{
    constexpr qsizetype piece = 64 * 1024;
    QByteArray out;
    out.reserve(piece + 4096);
    auto flush = [&] {
        const bool written = device.write(out) == out.size();
        out.resize(0); // keeps the capacity
        return written;
    };
    out += "[\n";
    for (qsizetype i = 0; i < sites.size(); ++i) {
        out += "    {\n";
        const auto fields = sites[i].jsonFields();
        for (std::size_t f = 0; f < fields.size(); ++f) {
            out += "        \"";
            out += QByteArrayView(fields[f].key.data(), fields[f].key.size());
            out += "\": ";
            if (const auto *text = std::get_if<QString>(&fields[f].value)) {
                appendJsonString(out, *text);
            } else {
                char digits[24];
                const auto written = std::to_chars(digits, digits + sizeof digits, std::get<qint64>(fields[f].value));
                out += QByteArrayView(digits, written.ptr - digits);
            }
            out += f + 1 < fields.size() ? ",\n" : "\n";
        }
        out += i + 1 < sites.size() ? "    },\n" : "    }\n";
        if (out.size() >= piece && !flush())
            return false;
    }
    out += "]\n";
    return flush();
}

// Takes group and other access away from a folder or file of this user's. Links are followed: a
// folder the user put elsewhere on purpose is still theirs to close.
void closeToOthers(const QString &path, mode_t keep)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (::stat(name.constData(), &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 077) == 0)
        return;
    if (::chmod(name.constData(), info.st_mode & keep) != 0)
        Log::shared().error(category, QStringLiteral("%1 stays readable to others: %2")
                                          .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
}

} // namespace

SiteStore::Location SiteStore::defaultLocation(const QString &directoryName)
{
    const QString data = XdgFolder::dataHome();
    QString dataProblem;
    if (!PrivateFolder::make(data)) {
        dataProblem = QStringLiteral("Your data folder \u201C%1\u201D could not be made (%2).")
                          .arg(data, QString::fromLocal8Bit(std::strerror(errno)));
    }
    const bool shared = !dataProblem.isEmpty();
    // Qt gives an empty path for a temporary folder that does not exist.
    const QString temporary = QDir::tempPath();
    if (shared && !QDir::isAbsolutePath(temporary))
        return {{}, dataProblem + QStringLiteral(" There is no temporary folder either.")};
    Location location;
    location.folder = QDir::cleanPath(QDir(shared ? temporary : data).filePath(directoryName));
    location.noDataFolder = dataProblem;
    const QByteArray name = QFile::encodeName(location.folder);

    QString reason;
    struct stat info {};
    // Made by this call: 0700 whatever the umask.
    if (::mkdir(name.constData(), 0700) == 0) {
        if (::chmod(name.constData(), 0700) != 0)
            reason = QString::fromLocal8Bit(std::strerror(errno));
    } else if (errno != EEXIST) {
        reason = QStringLiteral("it could not be made (%1)").arg(QString::fromLocal8Bit(std::strerror(errno)));
    } else if ((shared ? ::lstat(name.constData(), &info) : ::stat(name.constData(), &info)) != 0) {
        reason = QString::fromLocal8Bit(std::strerror(errno));
    } else if (S_ISLNK(info.st_mode)) {
        reason = QStringLiteral("it is a symbolic link");
    } else if (!S_ISDIR(info.st_mode)) {
        reason = QStringLiteral("it is not a folder");
    } else if (info.st_uid != ::geteuid()) {
        reason = QStringLiteral("it belongs to another user");
    } else if (shared && (info.st_mode & 077) != 0) {
        // Anyone may have put a site file or a lock in it while it was open.
        reason = QStringLiteral("other users can open it");
    }
    if (!reason.isEmpty()) {
        location.problem = QStringLiteral("The folder for your sites, \u201C%1\u201D, cannot be used: %2.")
                               .arg(location.folder, reason);
        if (shared)
            location.problem.prepend(dataProblem + QLatin1Char(' '));
    }
    return location;
}

SiteStore::SiteStore(const QString &directoryName, const QString &fileName, QObject *parent) : QObject(parent)
{
    m_location = defaultLocation(directoryName);
    m_storePath = QDir(m_location.folder).filePath(fileName);
    if (m_location.problem.isEmpty()) {
        closeToOthers(m_location.folder, 0700);
        closeToOthers(m_storePath, 0600);
        load();
    } else {
        Log::shared().error(category, m_location.problem);
    }
}

SiteStore::SiteStore(const QString &baseDirectory, const QString &directoryName, const QString &fileName,
                     QObject *parent)
    : SiteStore(InFolder {}, QDir(baseDirectory).filePath(directoryName), fileName, parent)
{
}

SiteStore::SiteStore(InFolder, const QString &folder, const QString &fileName, QObject *parent) : QObject(parent)
{
    // A folder that cannot be made shows up as failing saves. Folders made here are 0700.
    PrivateFolder::make(folder);
    closeToOthers(folder, 0700);
    m_location.folder = QDir::cleanPath(folder);
    m_storePath = QDir(folder).filePath(fileName);
    closeToOthers(m_storePath, 0600);
    load();
}

void SiteStore::setSites(QList<TransferSite> sites)
{
    const bool changed = sites != m_sites;
    m_sites = std::move(sites);
    if (changed)
        emit sitesChanged();
}

void SiteStore::load()
{
    // Someone else's file, or one anyone could have put there.
    if (!m_location.problem.isEmpty())
        return;
    QFile file(m_storePath);
    if (!file.exists()) {
        m_unreadableFileOnDisk = false;
        setSites({});
        return;
    }

    auto fail = [&](const QString &reason) {
        Log::shared().error(category, QStringLiteral("Loading sites failed, keeping file untouched: ") + reason);
        m_unreadableFileOnDisk = true;
        setSites({});
    };

    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString());
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return fail(file.errorString());
    file.close();

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(QStringLiteral("The data isn\u2019t valid JSON (%1 at offset %2).")
                        .arg(parseError.errorString())
                        .arg(parseError.offset));
    if (!document.isArray())
        return fail(QStringLiteral("The site file is not a JSON array."));

    QList<TransferSite> sites;
    const QJsonArray array = document.array();
    sites.reserve(array.size());
    for (const QJsonValue &element : array) {
        try {
            sites << TransferSite::fromJson(element);
        } catch (const TransferSite::DecodingError &error) {
            return fail(error.description());
        }
    }

    m_unreadableFileOnDisk = false;
    setSites(std::move(sites));
    Log::shared().info(category, QStringLiteral("Loaded %1 site(s) from %2")
                                     .arg(m_sites.size())
                                     .arg(QFileInfo(m_storePath).fileName()));
}

bool SiteStore::moveUnreadableFileAside()
{
    if (!QFileInfo::exists(m_storePath)) {
        m_unreadableFileOnDisk = false;
        return true;
    }
    const QString stem = m_storePath + QStringLiteral(".unreadable-")
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString target = stem;
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = stem + QLatin1Char('-') + QString::number(n);
    QFile file(m_storePath);
    if (!file.rename(target)) {
        m_lastSaveError = QStringLiteral("The unreadable site file could not be moved aside: ") + file.errorString();
        return false;
    }
    m_unreadableFileOnDisk = false;
    Log::shared().info(category, QStringLiteral("Moved the unreadable site file aside to ") + target);
    return true;
}

bool SiteStore::save()
{
    auto fail = [&](const QString &reason) {
        m_lastSaveError = reason;
        Log::shared().error(category, QStringLiteral("Saving sites to %1 failed: %2").arg(m_storePath, reason));
        return false;
    };

    if (!m_location.problem.isEmpty())
        return fail(m_location.problem);
    // Never write over a file the last load could not read: it may hold every saved site.
    if (m_unreadableFileOnDisk && !moveUnreadableFileAside())
        return fail(m_lastSaveError);

    QSaveFile file(m_storePath);
    if (!file.open(QIODevice::WriteOnly))
        return fail(file.errorString());
    // Set on the new file before it takes the old one's place, whatever the umask or the old
    // file's mode said.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return fail(reason);
    }
    if (!writeSiteFile(file, m_sites)) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return fail(reason);
    }
    if (!file.commit())
        return fail(file.errorString());
    m_lastSaveError.clear();
    return true;
}

bool SiteStore::add(const TransferSite &site)
{
    m_sites.append(site);
    emit sitesChanged();
    return save();
}

bool SiteStore::upsert(const TransferSite &site)
{
    const auto it = std::find_if(m_sites.begin(), m_sites.end(),
                                 [&](const TransferSite &s) { return s.id == site.id; });
    if (it == m_sites.end()) {
        m_sites.append(site);
        emit sitesChanged();
    } else if (*it != site) {
        *it = site;
        emit sitesChanged();
    }
    return save();
}

bool SiteStore::remove(const TransferSite &site)
{
    const QUuid id = site.id;
    if (m_sites.removeIf([&](const TransferSite &s) { return s.id == id; }) > 0)
        emit sitesChanged();
    CredentialStore::deleteAllSecrets(id);
    return save();
}

bool SiteStore::move(const QList<qsizetype> &fromOffsets, qsizetype toOffset)
{
    // Positions outside the list are ignored.
    QList<qsizetype> positions;
    for (qsizetype p : fromOffsets) {
        if (p >= 0 && p < m_sites.size())
            positions << p;
    }
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());

    QList<TransferSite> moving;
    moving.reserve(positions.size());
    for (qsizetype p : positions)
        moving << m_sites[p];
    const auto before = std::count_if(positions.begin(), positions.end(), [&](qsizetype p) { return p < toOffset; });

    for (auto it = positions.crbegin(); it != positions.crend(); ++it) {
        m_sites.removeAt(*it);
        emit sitesChanged();
    }
    const qsizetype at = std::clamp<qsizetype>(toOffset - before, 0, m_sites.size());
    if (!moving.isEmpty()) {
        m_sites.insert(at, moving.size(), TransferSite());
        std::copy(moving.begin(), moving.end(), m_sites.begin() + at);
        emit sitesChanged();
    }
    return save();
}

std::optional<TransferSite> SiteStore::site(const QUuid &id) const
{
    for (const TransferSite &s : m_sites) {
        if (s.id == id)
            return s;
    }
    return std::nullopt;
}

SiteStore::ImportPlan SiteStore::planImport(const QList<TransferSite> &incoming) const
{
    ImportPlan plan;
    if (incoming.isEmpty())
        return plan;

    const QHash<QUuid, qsizetype> byId = indexById(m_sites);
    QHash<QString, qsizetype> byIdentity;
    byIdentity.reserve(m_sites.size());
    // By the form in which identities that are one account, as sessions compare them, are equal.
    for (qsizetype i = 0; i < m_sites.size(); ++i)
        insertFirst(byIdentity, TransferSite::comparableIdentity(m_sites[i].connectionIdentity()), i);

    // Incoming sites meet the stored list only, never each other.
    for (const TransferSite &site : incoming) {
        if (const auto it = byId.constFind(site.id); it != byId.constEnd()) {
            plan.conflicts << Conflict{site, m_sites[*it], true};
        } else if (const auto jt = byIdentity.constFind(TransferSite::comparableIdentity(site.connectionIdentity()));
                   jt != byIdentity.constEnd()) {
            plan.conflicts << Conflict{site, m_sites[*jt], false};
        } else {
            plan.fresh << site;
        }
    }
    return plan;
}

SiteStore::ImportResult SiteStore::applyImport(const ImportPlan &plan, ConflictResolution resolution)
{
    ImportResult result;

    // The plan may be older than the list: everything below works on the list of now. Observers
    // hear of the whole import once, at its end: a notice per site made every view follow a
    // list of thousands thousands of times.
    bool changed = false;
    SecretPresence secrets;
    QHash<QUuid, qsizetype> byId = indexById(m_sites);
    m_sites.reserve(m_sites.size() + plan.fresh.size()
                    + (resolution == ConflictResolution::Duplicate ? plan.conflicts.size() : 0));
    for (const TransferSite &site : plan.fresh) {
        insertFirst(byId, site.id, m_sites.size());
        m_sites.append(site);
        changed = true;
        if (!secrets.has(site))
            ++result.needingCredentials;
    }
    result.added = plan.fresh.size();

    std::optional<CopyNamer> namer;
    for (const Conflict &conflict : plan.conflicts) {
        switch (resolution) {
        case ConflictResolution::Replace: {
            TransferSite replacement = conflict.incoming;
            replacement.id = conflict.existing.id;
            if (const auto it = byId.constFind(replacement.id); it != byId.constEnd()) {
                TransferSite &stored = m_sites[*it];
                if (stored != replacement) {
                    stored = replacement;
                    changed = true;
                }
            }
            // Secrets of another endpoint must not follow the site there.
            if (!TransferSite::sameConnectionIdentity(replacement.connectionIdentity(),
                                                      conflict.existing.connectionIdentity())) {
                CredentialStore::deleteAllSecrets(replacement.id);
                secrets.forget(replacement.id);
            }
            ++result.updated;
            if (!secrets.has(replacement))
                ++result.needingCredentials;
            break;
        }
        case ConflictResolution::Duplicate: {
            if (!namer)
                namer.emplace(m_sites);
            TransferSite copy = conflict.incoming;
            copy.id = QUuid::createUuid();
            copy.name = namer->next(conflict.incoming);
            namer->taken(copy.name);
            m_sites.append(copy);
            changed = true;
            ++result.duplicated;
            ++result.needingCredentials;
            break;
        }
        case ConflictResolution::Skip:
            ++result.skipped;
            break;
        }
    }

    if (changed)
        emit sitesChanged();
    result.saved = save();
    Log::shared().info(category,
                       QStringLiteral("Imported sites: %1 added, %2 replaced, %3 duplicated, %4 skipped, "
                                      "%5 awaiting credentials.")
                           .arg(result.added)
                           .arg(result.updated)
                           .arg(result.duplicated)
                           .arg(result.skipped)
                           .arg(result.needingCredentials));
    return result;
}

SiteStore::ImportResult SiteStore::importSites(const QList<TransferSite> &incoming)
{
    return applyImport(planImport(incoming), ConflictResolution::Replace);
}

QString SiteStore::uniqueCopyName(const TransferSite &site, const QList<TransferSite> &sites)
{
    return CopyNamer(sites).next(site);
}
