/*
 * A process-wide table of journals behind one mutex: keep() puts one in under server and target
 * path, and take() removes the one it returns, so that no second upload can act on it.
 */
#include "FerrolinkKit/Backends/Sftp/SftpUploadJournal.h"

#include <QHash>

#include <mutex>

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

} // namespace

std::optional<SftpUploadJournal> SftpUploadJournal::take(const QString &server, const QString &path)
{
    Kept &all = kept();
    std::lock_guard lock(all.mutex);
    const auto it = all.journals.find(keyOf(server, path));
    if (it == all.journals.end())
        return std::nullopt;
    // Copied out first, since erase() ends the value that the iterator refers to.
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
