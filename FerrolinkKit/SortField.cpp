/*
 * Maps each sort field to its stored text, its menu title and its symbol name through plain
 * switches, and turns stored text back into a field. Reading back searches the same table that
 * writing uses, so the two directions cannot drift apart.
 */
#include "FerrolinkKit/SortField.h"

namespace SortFields {

QList<SortField> allCases()
{
    // A field left out here would still be written by rawValue() but never recognised by
    // fromRawValue(), which searches this list only.
    return {SortField::Name, SortField::Size, SortField::Modified, SortField::Kind};
}

QString rawValue(SortField field)
{
    switch (field) {
    case SortField::Name:
        return QStringLiteral("name");
    case SortField::Size:
        return QStringLiteral("size");
    case SortField::Modified:
        return QStringLiteral("modified");
    case SortField::Kind:
        return QStringLiteral("kind");
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return QStringLiteral("name");
}

std::optional<SortField> fromRawValue(const QString &text)
{
    for (SortField field : allCases()) {
        if (rawValue(field) == text)
            return field;
    }
    return std::nullopt;
}

QString displayName(SortField field)
{
    switch (field) {
    case SortField::Name:
        return QStringLiteral("Name");
    case SortField::Size:
        return QStringLiteral("Size");
    case SortField::Modified:
        return QStringLiteral("Date Modified");
    case SortField::Kind:
        return QStringLiteral("Kind");
    }
    return QStringLiteral("Name");
}

QString systemImage(SortField field)
{
    switch (field) {
    case SortField::Name:
        return QStringLiteral("textformat");
    case SortField::Size:
        return QStringLiteral("arrow.up.arrow.down.square");
    case SortField::Modified:
        return QStringLiteral("calendar");
    case SortField::Kind:
        return QStringLiteral("doc");
    }
    return QStringLiteral("textformat");
}

} // namespace SortFields
