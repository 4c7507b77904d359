#pragma once

#include "FerrolinkKit/RemoteFile.h"
#include "FerrolinkKit/SortField.h"

#include <QCollator>
#include <QCollatorSortKey>
#include <QList>

#include <vector>

// Orders one listing the way the browser shows it: hidden names dropped unless asked for,
// directories first when asked, then by the sort field with ties broken by ascending name,
// stable for entries that compare the same. Names and extensions compare like a file manager
// does (case-insensitive, numbers by value, locale-aware).
//
// What the comparisons need (collation keys of the names, ranks of the extensions, sizes and
// times as plain numbers) is worked out once per listing, on the first ordering that needs it,
// so ordering the same listing again with other options only sorts. Main thread only; large
// listings have their collation keys made on a few worker threads.
class RemoteFileOrdering {
public:
    struct Options {
        SortField field = SortField::Name;
        bool ascending = true;
        bool foldersFirst = true;
        bool showHidden = true;
    };

    explicit RemoteFileOrdering(QList<RemoteFile> entries = {});

    const QList<RemoteFile> &entries() const { return m_entries; }
    QList<RemoteFile> ordered(const Options &options);

    // The user's locale, or English when it is the C locale (which would compare "a10"
    // before "a2"); numeric and case-insensitive.
    static QCollator fileNameCollator();
    // The extension a kind sort looks at: after the last dot, lower-cased; none for a name
    // without a dot or with a leading dot only.
    static QString sortExtension(const QString &name);

private:
    struct Facts {
        qint64 size = 0;
        qint64 modified = 0;   // ms since the epoch; meaningful with hasDate
        bool hasDate = false;
        bool isDirectory = false;
        bool isHidden = false;
    };

    void ensureFacts();
    void ensureNameKeys();
    void ensureExtensionRanks();

    QList<RemoteFile> m_entries;
    std::vector<Facts> m_facts;
    std::vector<QCollatorSortKey> m_nameKeys;
    // Equal ranks for extensions the collator calls the same, so the order stays consistent.
    std::vector<int> m_extensionRanks;
};
