#pragma once

#include "FerrolinkKit/TransferSite.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <optional>

// The user's saved sites: an ordered list kept in memory and persisted as one JSON array, the
// site file, rewritten whole and atomically by every change. Main thread only.
//
// A site file that cannot be read or decoded is never overwritten: the next save first moves
// it aside to "<file>.unreadable-<yyyyMMdd-HHmmss>" (UTC) and logs where it went.
class SiteStore : public QObject {
    Q_OBJECT
public:
    struct Conflict {
        TransferSite incoming;
        TransferSite existing; // as it was when the plan was made
        bool sameLineage = false;

        // A conflict is known by its incoming site (lists of the conflict dialog).
        QUuid id() const { return incoming.id; }
        friend bool operator==(const Conflict &, const Conflict &) = default;
    };

    struct ImportPlan {
        QList<TransferSite> fresh;
        QList<Conflict> conflicts;

        bool isEmpty() const { return fresh.isEmpty() && conflicts.isEmpty(); }
        friend bool operator==(const ImportPlan &, const ImportPlan &) = default;
    };

    // The one choice applied to every conflict of an import.
    enum class ConflictResolution {
        Replace,
        Duplicate,
        Skip,
    };

    struct ImportResult {
        qint64 added = 0;
        qint64 updated = 0;
        qint64 duplicated = 0;
        qint64 skipped = 0;
        qint64 needingCredentials = 0;
        // Whether the one save of the import reached the disk; not part of the outcome's
        // equality, which is the five counts.
        bool saved = true;

        qint64 total() const { return added + updated + duplicated; }
        friend bool operator==(const ImportResult &a, const ImportResult &b)
        {
            return a.added == b.added && a.updated == b.updated && a.duplicated == b.duplicated
                && a.skipped == b.skipped && a.needingCredentials == b.needingCredentials;
        }
    };

    // Where the store of a name keeps its file, and whether it may.
    struct Location {
        QString folder;
        // Empty when the folder may hold the site file; else why not, for the user, naming it.
        QString problem;
        // Set when the folder is in the temporary folder, which the system empties when it
        // restarts, because no data folder could be made: why not, for the user.
        QString noDataFolder;
    };

    // The site file <defaultLocation(directoryName).folder>/<fileName>. Loads at once.
    //
    // The file names users and hosts: it is written readable by its user only, in a folder only
    // its user may enter. A folder (or file) of this user's that an older version left open to
    // others is closed when the store is made; the folders above it are left as they are. Where
    // defaultLocation() finds a problem, nothing is read there, and every save fails with it.
    SiteStore(const QString &directoryName, const QString &fileName, QObject *parent = nullptr);
    // The same below another data folder (tests).
    SiteStore(const QString &baseDirectory, const QString &directoryName, const QString &fileName,
              QObject *parent = nullptr);

    const QList<TransferSite> &sites() const { return m_sites; }
    QString storeURL() const { return m_storePath; }
    // Where the file is kept: the folder (problem and noDataFolder only for a store made by name).
    const Location &location() const { return m_location; }

    // Replaces the list from the file; publishes only when the list really changes.
    void load();
    // Writes the list to the file; false when it did not reach the disk (the error stays in
    // lastSaveError() and is logged).
    bool save();
    // Empty after a successful save.
    QString lastSaveError() const { return m_lastSaveError; }

    // Each changes the list, then saves, and answers whether that save succeeded.
    bool add(const TransferSite &site);
    bool upsert(const TransferSite &site);
    bool remove(const TransferSite &site);
    bool move(const QList<qsizetype> &fromOffsets, qsizetype toOffset);

    std::optional<TransferSite> site(const QUuid &id) const;

    // An incoming site meets the stored one of its identifier, else the first of its connection
    // identity (compared as sessions compare it), else nothing.
    ImportPlan planImport(const QList<TransferSite> &incoming) const;
    // Publishes one change for all that it adds and replaces, saves once, and asks the keyring
    // once whichever of its sites have a secret.
    ImportResult applyImport(const ImportPlan &plan, ConflictResolution resolution);
    ImportResult importSites(const QList<TransferSite> &incoming);

    // "<display name> copy", then "<display name> copy 2", 3, … until no site has the name.
    static QString uniqueCopyName(const TransferSite &site, const QList<TransferSite> &sites);

    // <data folder>/<directoryName>, the data folder being $XDG_DATA_HOME (ignored unless it is an
    // absolute path, as the XDG rules ask; ~/.local/share then), made when missing: where the store
    // of that name keeps its file, and whatever must go with it (the single-instance lock). Only
    // when no data folder can be made, <temporary folder>/<directoryName>. Made when
    // missing, it may hold the site file only when it is this user's: in the data folder, links
    // are followed (the user may keep it elsewhere) and a folder left open to others is closed
    // when the store is made; in the temporary folder, which everyone shares, it must be a real
    // folder (not a link) that this user owns and nobody else can enter, made 0700 when missing.
    static Location defaultLocation(const QString &directoryName);

signals:
    void sitesChanged();

private:
    struct InFolder {};
    SiteStore(InFolder, const QString &folder, const QString &fileName, QObject *parent);
    void setSites(QList<TransferSite> sites);
    bool moveUnreadableFileAside();

    QList<TransferSite> m_sites;
    QString m_storePath;
    Location m_location;
    QString m_lastSaveError;
    // Set when the last load failed on an existing file that the next save must not destroy.
    bool m_unreadableFileOnDisk = false;
};
