#include "FerrolinkKit/Backends/Sftp/SftpUploadJournal.h"

#include <QHash>

#include <mutex>
#include <sys/stat.h>

namespace {

struct Kept {
    std::mutex mutex;
    QHash<QString, SftpUploadJournal> journals; // server + '\n' + path → journal
};

Kept &kept()
{
    static Kept instance;
    return instance;
}

QString keyOf(const QString &server, const QString &path)
{
    return server + u'\n' + path;
}

// Every field that both report is the same.
template <typename T>
bool agrees(const std::optional<T> &a, const std::optional<T> &b)
{
    return !a || !b || *a == *b;
}

bool isRegularFile(const SftpAttributes &attributes)
{
    return !attributes.permissions || (*attributes.permissions & S_IFMT) == S_IFREG;
}

} // namespace

bool SftpUploadJournal::showsStaging(const SftpAttributes &named) const
{
    if (staged)
        return showsStaged(named);
    return isRegularFile(named) && named.size && *named.size <= written;
}

bool SftpUploadJournal::showsStaged(const SftpAttributes &named) const
{
    if (!staged || !isRegularFile(named) || !named.size || named.size != staged->size)
        return false;
    const bool timeAgrees = agrees(named.modificationTime, staged->modificationTime)
        || (timesByName && named.modificationTime == timesByName);
    return agrees(named.uid, staged->uid) && agrees(named.gid, staged->gid)
        && agrees(named.permissions, staged->permissions) && timeAgrees;
}

bool SftpUploadJournal::showsOld(const SftpAttributes &named) const
{
    // A rename keeps all of these, the time included. With nothing known of it, nothing shows it.
    if (!old.size && !old.modificationTime)
        return false;
    return agrees(named.size, old.size) && agrees(named.uid, old.uid) && agrees(named.gid, old.gid)
        && agrees(named.permissions, old.permissions) && agrees(named.modificationTime, old.modificationTime);
}

std::optional<SftpUploadJournal> SftpUploadJournal::take(const QString &server, const QString &path)
{
    Kept &all = kept();
    std::lock_guard lock(all.mutex);
    const auto it = all.journals.find(keyOf(server, path));
    if (it == all.journals.end())
        return std::nullopt;
    SftpUploadJournal journal = it.value();
    all.journals.erase(it);
    return journal;
}

void SftpUploadJournal::keep(const QString &server, const QString &path, SftpUploadJournal journal)
{
    Kept &all = kept();
    std::lock_guard lock(all.mutex);
    all.journals.insert(keyOf(server, path), std::move(journal));
}
