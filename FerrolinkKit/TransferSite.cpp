/*
 * Reads and writes the JSON record of a site and derives from its fields a validity check, display
 * texts, a connection identity and an expanded key path. Reading is lenient about what is missing
 * and strict about what is there: absent or null members take defaults, while a wrong type or an
 * unknown word throws DecodingError through fail(). Decoding does not judge usability, so a
 * decoded site can still fail isValid(). Writing goes through jsonFields(), whose keys and words
 * have to stay in step with fromJson().
 */
#include "FerrolinkKit/TransferSite.h"

#include "FerrolinkKit/Whitespace.h"

#include <QDir>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace {

const QChar emDash(0x2014);

// Treats two encodings of the same accented text as equal: "é" as one code point matches "e"
// followed by a combining acute. Comparing directly first avoids normalising identical texts.
bool sameText(const QString &a, const QString &b)
{
    if (a == b)
        return true;
    return a.normalized(QString::NormalizationForm_D) == b.normalized(QString::NormalizationForm_D);
}

// Never returns, so the readers carry on after it without an else. A call reads, for example: The
// site record's "port" is not a number.
[[noreturn]] void fail(const QString &key, const QString &what)
{
    throw TransferSite::DecodingError(
        QStringLiteral("The site record's \"%1\" %2.").arg(key, what));
}

// Absent and null both mean "use the default".
std::optional<QJsonValue> present(const QJsonObject &object, const QString &key)
{
    auto it = object.constFind(key);
    if (it == object.constEnd() || it->isNull())
        return std::nullopt;
    return *it;
}

// An empty string in the record is kept; only an absent or null member brings in the fallback.
QString readText(const QJsonObject &object, const QString &key, const QString &fallback)
{
    auto value = present(object, key);
    if (!value)
        return fallback;
    if (!value->isString())
        fail(key, QStringLiteral("is not a string"));
    return value->toString();
}

qint64 readInteger(const QJsonObject &object, const QString &key, qint64 fallback)
{
    auto value = present(object, key);
    if (!value)
        return fallback;
    if (!value->isDouble())
        fail(key, QStringLiteral("is not a number"));
    // toInteger() answers its default for fractions and out-of-range values; two different
    // defaults tell those apart from a genuine whole number.
    const qint64 a = value->toInteger(0);
    // For 22.5 the two calls answer 0 and 1, so it is refused; for 22 both answer 22.
    const qint64 b = value->toInteger(1);
    if (a != b)
        fail(key, QStringLiteral("is not a whole number in range"));
    return a;
}

// The canonical 8-4-4-4-12 form in either case, nothing around it.
std::optional<QUuid> parseUuid(const QString &text)
{
    // The form is checked by hand because QUuid::fromString() also takes other spellings, such as
    // one in braces, and answers a null UUID for text it cannot read.
    if (text.size() != 36)
        return std::nullopt;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (hyphen ? c != '-' : !hex)
            return std::nullopt;
    }
    return QUuid::fromString(text);
}

// Looks the user up with the reentrant call, which puts its strings into the buffer it is given.
// pw_dir points into that buffer, so it is copied into a QString before the buffer goes away.
std::optional<QString> homeOfUser(const QString &user)
{
    const QByteArray name = user.toLocal8Bit();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() answers -1 when the system names no limit, so a starting size is chosen here.
    if (size <= 0)
        size = 16384;
    std::vector<char> buffer(static_cast<size_t>(size));
    passwd entry {};
    passwd *result = nullptr;
    // ERANGE means the entry did not fit, so the buffer doubles and the call is repeated, up to 1
    // MiB. From 16384 bytes that is at most six doublings.
    while (getpwnam_r(name.constData(), &entry, buffer.data(), buffer.size(), &result) == ERANGE
           && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    // An unknown user is no error to getpwnam_r(): it can return 0 and leave result null, so the
    // pointer is tested, not the return value.
    if (!result || !result->pw_dir)
        return std::nullopt;
    return QString::fromLocal8Bit(result->pw_dir);
}

} // namespace

// Members are initialised in the order they are declared, so m_description has to be declared
// before m_what, whose bytes are made from it.
TransferSite::DecodingError::DecodingError(QString description)
    : m_description(std::move(description)), m_what(m_description.toUtf8())
{
}

TransferSite::TransferSite() : id(QUuid::createUuid()) {}

// Without a port the protocol's default is used. The values are stored unchecked; isValid() is the
// place that judges them.
TransferSite::TransferSite(QUuid id, QString name, TransferProtocolKind transferProtocol,
                           QString host, std::optional<qint64> port, QString username,
                           AuthMethod authMethod, QString privateKeyPath, QString remotePath,
                           qint64 connectionTimeout)
    : id(id),
      name(std::move(name)),
      transferProtocol(transferProtocol),
      host(std::move(host)),
      port(port.value_or(TransferProtocolKinds::defaultPort(transferProtocol))),
      username(std::move(username)),
      authMethod(authMethod),
      privateKeyPath(std::move(privateKeyPath)),
      remotePath(std::move(remotePath)),
      connectionTimeout(connectionTimeout)
{
}

// The first bad member ends the decoding with an exception, so no half-read site is returned. Keys
// that are not asked for are ignored.
TransferSite TransferSite::fromJson(const QJsonValue &value)
{
    if (!value.isObject())
        throw DecodingError(QStringLiteral("A site record is not a JSON object."));
    const QJsonObject object = value.toObject();
    // The blank site's fields; its fresh identifier only when the record has none, since making
    // one asks the system for random bytes and a document holds thousands of records.
    TransferSite site(QUuid(), QString(), TransferProtocolKind::Sftp, QString(), std::nullopt, QString(),
                      AuthMethod::Password, QString(), QString(), defaultConnectionTimeout);

    // The protocol first: the default port depends on it.
    if (auto text = present(object, QStringLiteral("transferProtocol"))) {
        if (!text->isString())
            fail(QStringLiteral("transferProtocol"), QStringLiteral("is not a string"));
        auto kind = TransferProtocolKinds::fromString(text->toString());
        if (!kind)
            fail(QStringLiteral("transferProtocol"), QStringLiteral("is not a known protocol"));
        site.transferProtocol = *kind;
    }
    if (auto text = present(object, QStringLiteral("id"))) {
        if (!text->isString())
            fail(QStringLiteral("id"), QStringLiteral("is not a string"));
        auto uuid = parseUuid(text->toString());
        if (!uuid)
            fail(QStringLiteral("id"), QStringLiteral("is not a UUID"));
        site.id = *uuid;
    } else {
        site.id = QUuid::createUuid();
    }
    site.name = readText(object, QStringLiteral("name"), QString());
    site.host = readText(object, QStringLiteral("host"), QString());
    // Only whole numbers are required here: 70000 decodes and is then refused by isValid().
    site.port = readInteger(object, QStringLiteral("port"),
                            TransferProtocolKinds::defaultPort(site.transferProtocol));
    site.username = readText(object, QStringLiteral("username"), QString());
    if (auto text = present(object, QStringLiteral("authMethod"))) {
        if (!text->isString())
            fail(QStringLiteral("authMethod"), QStringLiteral("is not a string"));
        auto method = authMethodFromString(text->toString());
        if (!method)
            fail(QStringLiteral("authMethod"), QStringLiteral("is not a known method"));
        site.authMethod = *method;
    }
    site.privateKeyPath = readText(object, QStringLiteral("privateKeyPath"), QString());
    site.remotePath = readText(object, QStringLiteral("remotePath"), QString());
    site.connectionTimeout = readInteger(object, QStringLiteral("connectionTimeout"),
                                         defaultConnectionTimeout);
    return site;
}

// The single list of what is written, ordered by key. A new field needs an entry here, a larger
// array size and a matching read in fromJson(). The identifier goes out in upper case without
// braces, a form parseUuid() accepts.
std::array<TransferSite::JsonField, 10> TransferSite::jsonFields() const
{
    return {{
        {QLatin1StringView("authMethod"), toString(authMethod)},
        {QLatin1StringView("connectionTimeout"), connectionTimeout},
        {QLatin1StringView("host"), host},
        {QLatin1StringView("id"), id.toString(QUuid::WithoutBraces).toUpper()},
        {QLatin1StringView("name"), name},
        {QLatin1StringView("port"), port},
        {QLatin1StringView("privateKeyPath"), privateKeyPath},
        {QLatin1StringView("remotePath"), remotePath},
        {QLatin1StringView("transferProtocol"), TransferProtocolKinds::toString(transferProtocol)},
        {QLatin1StringView("username"), username},
    }};
}

QJsonObject TransferSite::toJson() const
{
    QJsonObject object;
    // The visit passes insert() the value in its own type, so numbers stay JSON numbers and texts
    // stay strings.
    for (const JsonField &field : jsonFields())
        std::visit([&](const auto &value) { object.insert(field.key, value); }, field.value);
    return object;
}

// A host or username of blanks counts as missing. Ports 1 and 65535 pass, 0 and 65536 do not; the
// key path and the timeout are not looked at.
bool TransferSite::isValid() const
{
    return !Whitespace::trimmed(host).isEmpty() && !Whitespace::trimmed(username).isEmpty()
        && port >= 1 && port <= 65535;
}

QString TransferSite::displayName() const
{
    const QString trimmedName = Whitespace::trimmed(name);
    if (!trimmedName.isEmpty())
        return trimmedName;
    if (!host.isEmpty())
        return host;
    return QStringLiteral("New Site");
}

// Case and surrounding blanks do not count: user "Admin" and host " Files " on port 22 end in
// "admin@files:22". The id, name, key path and remote path are left out, so several records can
// share one identity.
QString TransferSite::connectionIdentity() const
{
    return TransferProtocolKinds::toString(transferProtocol) + QStringLiteral("://")
        + Whitespace::trimmed(username).toLower() + u'@' + Whitespace::trimmed(host).toLower()
        + u':' + QString::number(port);
}

bool TransferSite::sameConnectionIdentity(const QString &a, const QString &b)
{
    return a == b || comparableIdentity(a) == comparableIdentity(b);
}

// Two identities match in sameConnectionIdentity() exactly when these results are equal, so the
// result can serve as a lookup key.
QString TransferSite::comparableIdentity(const QString &identity)
{
    return identity.normalized(QString::NormalizationForm_C);
}

// A dash fills in for an empty username or host so the text keeps its shape: with both empty and
// port 22 it starts "—@—:22".
QString TransferSite::summary() const
{
    return (username.isEmpty() ? QString(emDash) : username) + u'@'
        + (host.isEmpty() ? QString(emDash) : host) + u':' + QString::number(port)
        + QStringLiteral(" \u00B7 ") + TransferProtocolKinds::toString(transferProtocol);
}

QString TransferSite::resolvedKeyPath() const
{
    if (!privateKeyPath.startsWith(u'~'))
        return privateKeyPath;
    // Splits at the first slash: "~backup/keys/a" has it at index 7, giving the user "backup" and
    // the rest "/keys/a". Without a slash the length -1 takes everything after the tilde; an empty
    // user means the current one.
    const qsizetype slash = privateKeyPath.indexOf(u'/');
    const QString user = privateKeyPath.mid(1, slash < 0 ? -1 : slash - 1);
    const QString rest = slash < 0 ? QString() : privateKeyPath.mid(slash);
    std::optional<QString> home = user.isEmpty() ? std::optional<QString>(QDir::homePath())
                                                 : homeOfUser(user);
    if (!home || home->isEmpty())
        return privateKeyPath; // an unknown user is left as written, as the shell does
    QString base = *home;
    // A non-empty rest starts with a slash, so one at the end of the home directory would be
    // doubled. The size test keeps a home of "/" from becoming empty.
    if (base.size() > 1 && base.endsWith(u'/'))
        base.chop(1);
    // Joining a home of "/" to "/keys/a" would give "//keys/a", so the rest alone is the answer.
    if (base == QStringLiteral("/") && rest.startsWith(u'/'))
        return rest;
    return base + rest;
}

// The path is only trimmed: it is neither normalised nor joined to a login directory, as
// TransferSession::startingDirectory() does.
std::optional<QString> TransferSite::initialPath() const
{
    QString trimmed = Whitespace::trimmed(remotePath);
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

// The identifier and the plain values come first, so sites that differ there are told apart before
// any text is normalised.
bool operator==(const TransferSite &a, const TransferSite &b)
{
    return a.id == b.id && a.transferProtocol == b.transferProtocol && a.port == b.port
        && a.authMethod == b.authMethod && a.connectionTimeout == b.connectionTimeout
        && sameText(a.name, b.name) && sameText(a.host, b.host)
        && sameText(a.username, b.username) && sameText(a.privateKeyPath, b.privateKeyPath)
        && sameText(a.remotePath, b.remotePath);
}

// authMethodFromString() searches this list, so a method left out of it could be written to a
// record but not read back.
QList<TransferSite::AuthMethod> TransferSite::allAuthMethods()
{
    return {AuthMethod::Password, AuthMethod::PrivateKey};
}

// These words are stored in the records; changing one makes records that hold the old word fail to
// decode.
QString TransferSite::toString(AuthMethod method)
{
    return method == AuthMethod::PrivateKey ? QStringLiteral("privateKey")
                                            : QStringLiteral("password");
}

// Searching through toString() keeps reading and writing on the same words. Case counts:
// "privatekey" finds nothing.
std::optional<TransferSite::AuthMethod> TransferSite::authMethodFromString(const QString &text)
{
    for (AuthMethod method : allAuthMethods()) {
        if (toString(method) == text)
            return method;
    }
    return std::nullopt;
}

// Wording for people; the records use toString() instead, so this text can change without touching
// them.
QString TransferSite::displayName(AuthMethod method)
{
    return method == AuthMethod::PrivateKey ? QStringLiteral("SSH Private Key")
                                            : QStringLiteral("Password");
}
