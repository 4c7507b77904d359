#pragma once

#include <QList>
#include <QString>

#include <optional>

// The sort key of the remote browser's listing. The raw value is what the preferences store.
enum class SortField {
    Name,
    Size,
    Modified,
    Kind,
};

namespace SortFields {

// Name, Size, Modified, Kind: the order of the view menu.
QList<SortField> allCases();
// "name", "size", "modified", "kind".
QString rawValue(SortField field);
// Only an exact, case-sensitive raw value gives a field.
std::optional<SortField> fromRawValue(const QString &text);
// "Name", "Size", "Date Modified", "Kind".
QString displayName(SortField field);
// Symbol name shown beside the title.
QString systemImage(SortField field);

} // namespace SortFields
