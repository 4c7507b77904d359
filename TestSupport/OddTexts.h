#pragma once

// Data texts that show whether a view shows names as they stand and within its width.

#include <QList>
#include <QString>

namespace TestSupport {

// A right-to-left name of a few words ("the office's file server", in Hebrew).
inline QString rightToLeftName()
{
    return QStringLiteral("\u05E9\u05E8\u05EA \u05D4\u05E7\u05D1\u05E6\u05D9\u05DD \u05E9\u05DC "
                          "\u05D4\u05DE\u05E9\u05E8\u05D3");
}

// A site's name and host, as a row of a test's data table.
struct SiteText {
    const char *row;
    QString name;
    QString host;
};

// Each kind of site text a view must neither be widened nor cut by: a name of 200 characters
// without a break, a host of 200 characters, a right-to-left name, markup and an ampersand (both
// shown as they stand).
inline QList<SiteText> siteTexts()
{
    const QString host = QStringLiteral("files.example.net");
    return {{"a name of 200 characters without a break", QString(200, u'W'), host},
            {"a host of 200 characters", QStringLiteral("Studio"), QString(190, u'h') + QStringLiteral(".example")},
            {"right to left", rightToLeftName(), host},
            {"markup", QStringLiteral("<b>x</b>"), host},
            {"ampersand", QStringLiteral("R&D"), host}};
}

} // namespace TestSupport
