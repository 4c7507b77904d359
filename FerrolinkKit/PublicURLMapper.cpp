/*
 * Turns a server path into a web address in steps: find the rule for the host, cut the web root
 * off the normalised path, percent-encode the rest piece by piece and append it to the rule's
 * base. Folders go to a listing page, with the path as a query value. No rule, a folder outside
 * the listed root or an address QUrl rejects gives nullopt. shareableURL() adds the install link
 * on top of publicURL().
 */
#include "FerrolinkKit/PublicURLMapper.h"

#include "FerrolinkKit/RemoteName.h"
#include "FerrolinkKit/RemotePath.h"

#include <QStringList>

#include <algorithm>

namespace PublicURLMapper {

namespace {

// The characters a URL path may carry as they are.
bool isPathAllowed(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    static constexpr char extra[] = "!$&'()*+,-./:=@_~";
    // Both ends stop one short of the array, leaving out its terminating NUL; otherwise a zero
    // byte would count as allowed.
    return std::find(std::begin(extra), std::end(extra) - 1, c) != std::end(extra) - 1;
}

// In a query value "&", "=" and "+" would end or change the value, so they are escaped too.
bool isQueryValueAllowed(char c)
{
    return isPathAllowed(c) && c != '&' && c != '=' && c != '+';
}

// Empty pieces are dropped, so leading, trailing and doubled slashes vanish: "/a b//c" becomes
// "a%20b/c". Callers therefore supply the slash before the result themselves.
template <typename Allowed>
QString encodePieces(const QString &relativePath, Allowed allowed)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    QStringList encoded;
    for (const QString &piece : relativePath.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        QByteArray out;
        for (const char c : RemoteName::toBytes(piece)) {
            if (allowed(c)) {
                out.append(c);
            } else {
                // A plain char may be signed; shifted as it is, a byte above 0x7F could give a
                // negative index into hex. As unsigned, 0xE9 gives 'E' and '9'.
                const auto byte = static_cast<unsigned char>(c);
                out.append('%');
                out.append(hex[byte >> 4]);
                out.append(hex[byte & 0x0F]);
            }
        }
        encoded.append(QString::fromLatin1(out));
    }
    return encoded.join(QLatin1Char('/'));
}

std::optional<QUrl> absoluteUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    // A URL without a scheme counts as relative, so a rule whose base lacks one yields no address.
    if (!url.isValid() || url.isRelative())
        return std::nullopt;
    return url;
}

// The result points into rules, so it is valid only as long as that list lives unchanged. The
// first rule naming the host wins.
const PublicURLRule *ruleFor(const QString &host, const QList<PublicURLRule> &rules)
{
    for (const PublicURLRule &rule : rules) {
        for (const QString &name : rule.hosts) {
            if (name.compare(host, Qt::CaseInsensitive) == 0)
                return &rule;
        }
    }
    return nullptr;
}

// The longest root is tried first because roots may nest: with the first default rule,
// "/var/www/vhosts/download.example.com/httpdocs/a.txt" gives "/a.txt", while "/var/www" tried
// first would leave "/vhosts/…" in front.
QString pathBelowWebRoot(const QString &path, const QStringList &webRoots)
{
    QStringList roots = webRoots;
    // Longest as written first; equal lengths keep the rule's order.
    std::stable_sort(roots.begin(), roots.end(),
                     [](const QString &a, const QString &b) { return a.size() > b.size(); });
    for (const QString &root : roots) {
        const QString canonical = RemotePath::normalise(root);
        if (path == canonical)
            return QStringLiteral("/");
        // The added slash keeps "/var/www2" from matching the root "/var/www". The slash stays at
        // the front of the result.
        if (path.startsWith(canonical + QLatin1Char('/')))
            return path.mid(canonical.size());
    }
    // A path below none of the roots is returned whole and mapped as if it already started at the
    // web root.
    return path;
}

} // namespace

const QList<PublicURLRule> &defaultRules()
{
    static const QList<PublicURLRule> rules{
        PublicURLRule{
            {QStringLiteral("files.example.com"), QStringLiteral("sftp.example.com")},
            QStringLiteral("https://download.example.com"),
            {QStringLiteral("/var/www/vhosts/download.example.com/httpdocs"), QStringLiteral("/var/www")},
            QStringLiteral("https://download.example.com/public/index.php?choose=yes&directory="),
            QStringLiteral("/public"),
        },
        PublicURLRule{
            {QStringLiteral("www.example.org")},
            QStringLiteral("https://www.example.org"),
            {QStringLiteral("/srv/www/example.org")},
            QStringLiteral("https://download.example.com/public/index.php?choose=yes&directory="),
            QStringLiteral("/public"),
        },
    };
    return rules;
}

QString encodePath(const QString &relativePath)
{
    return encodePieces(relativePath, isPathAllowed);
}

std::optional<QUrl> publicURL(const QString &remotePath, const QString &host, bool isDirectory,
                              const QList<PublicURLRule> &rules)
{
    const PublicURLRule *rule = ruleFor(host, rules);
    if (!rule)
        return std::nullopt;
    const QString relative = pathBelowWebRoot(RemotePath::normalise(remotePath), rule->webRoots);
    if (!isDirectory)
        return absoluteUrl(rule->publicBase + QLatin1Char('/') + encodePath(relative));

    const QString indexRoot = RemotePath::normalise(rule->directoryIndexRoot);
    // Both sides start at the web root here, so "/public" and "/public/docs" pass, while
    // "/publicity" does not.
    if (relative != indexRoot && !relative.startsWith(indexRoot + QLatin1Char('/')))
        return std::nullopt;
    // For "/public/a b" the part after the root is "/a b", which is encoded to "a%20b"; the listed
    // root itself leaves the value empty.
    return absoluteUrl(rule->directoryIndexBase
                       + encodePieces(relative.mid(indexRoot.size()), isQueryValueAllowed));
}

bool isIOSManifest(const QUrl &url)
{
    const QStringList pieces = url.path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (pieces.isEmpty() || pieces.first().compare(QLatin1String("snapvale"), Qt::CaseInsensitive) != 0)
        return false;
    const QString &last = pieces.last();
    const qsizetype dot = last.lastIndexOf(QLatin1Char('.'));
    // Only the text after the last dot counts, in any letter case; a name without a dot is no
    // manifest.
    return dot >= 0 && last.mid(dot + 1).compare(QLatin1String("plist"), Qt::CaseInsensitive) == 0;
}

std::optional<QUrl> iosInstallLink(const QUrl &url)
{
    return absoluteUrl(QStringLiteral("itms-services://?action=download-manifest&url=")
                       + url.toString(QUrl::FullyEncoded));
}

std::optional<QUrl> shareableURL(const QString &remotePath, const QString &host, bool isDirectory,
                                 const QList<PublicURLRule> &rules)
{
    const std::optional<QUrl> url = publicURL(remotePath, host, isDirectory, rules);
    if (!url || !isIOSManifest(*url))
        return url;
    // When the link cannot be built, the plain address is still worth sharing.
    if (const std::optional<QUrl> link = iosInstallLink(*url))
        return link;
    return url;
}

} // namespace PublicURLMapper
