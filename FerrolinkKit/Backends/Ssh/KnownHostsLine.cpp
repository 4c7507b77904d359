#include "FerrolinkKit/Backends/Ssh/KnownHostsLine.h"

#include "FerrolinkKit/Backends/Ssh/KnownHostsNames.h"

// The plain SHA-1 functions: their state copies as a value, where an EVP context is duplicated
// on the heap.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr qsizetype npos = -1;
constexpr qsizetype sha1Length = 20;

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

qsizetype skipBlanks(QByteArrayView text, qsizetype from)
{
    while (from < text.size() && KnownHostsLine::isBlank(text[from]))
        ++from;
    return from;
}

qsizetype fieldEnd(QByteArrayView text, qsizetype from)
{
    while (from < text.size() && !KnownHostsLine::isBlank(text[from]))
        ++from;
    return from;
}

// The value of each base64 digit (standard alphabet), -1 for anything else.
constexpr std::array<signed char, 256> base64Digits = [] {
    std::array<signed char, 256> digits {};
    digits.fill(-1);
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        digits[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return digits;
}();

// Standard base64 into out (room for `room` bytes), '=' padding optional; nothing else. The
// number of bytes, or -1 when the text is not base64 or would not fit.
qsizetype fromBase64(QByteArrayView text, unsigned char *out, qsizetype room)
{
    qsizetype end = text.size();
    while (end > 0 && text[end - 1] == '=')
        --end;
    if (text.size() - end > 2 || (end * 6) / 8 > room)
        return -1;
    quint32 bits = 0;
    int count = 0;
    qsizetype used = 0;
    for (qsizetype i = 0; i < end; ++i) {
        const int value = base64Digits[static_cast<unsigned char>(text[i])];
        if (value < 0)
            return -1;
        bits = (bits << 6) | quint32(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out[used++] = static_cast<unsigned char>((bits >> count) & 0xff);
        }
    }
    return used;
}

// HMAC-SHA1 (RFC 2104) under one salt, as OpenSSH hashes names, of each name in turn. The two
// padded keys are hashed once for all the names, and the digest states are copied as plain
// values: a connect may read a file of 100,000 hashed lines, each under its own salt, and the
// hashing is most of what the reading costs.
class HmacSha1 {
public:
    explicit HmacSha1(const unsigned char *key, qsizetype keyLength)
    {
        unsigned char inner[64];
        unsigned char outer[64];
        for (int i = 0; i < 64; ++i) {
            const unsigned char k = i < keyLength ? key[i] : 0;
            inner[i] = k ^ 0x36;
            outer[i] = k ^ 0x5c;
        }
        SHA1_Init(&m_inner);
        SHA1_Update(&m_inner, inner, sizeof inner);
        SHA1_Init(&m_outer);
        SHA1_Update(&m_outer, outer, sizeof outer);
    }

    void of(QByteArrayView message, unsigned char *out) const
    {
        unsigned char innerHash[SHA_DIGEST_LENGTH];
        SHA_CTX context = m_inner;
        SHA1_Update(&context, message.data(), size_t(message.size()));
        SHA1_Final(innerHash, &context);
        context = m_outer;
        SHA1_Update(&context, innerHash, sizeof innerHash);
        SHA1_Final(out, &context);
    }

private:
    SHA_CTX m_inner;
    SHA_CTX m_outer;
};

// "|1|<salt>|<hash>": a 20-byte salt and the 20-byte HMAC-SHA1 of a name under it.
bool hashNames(QByteArrayView field, std::span<const QByteArray> names)
{
    if (!field.startsWith("|1|"))
        return false;
    const QByteArrayView rest = field.sliced(3);
    const qsizetype bar = rest.indexOf('|');
    if (bar < 0)
        return false;
    unsigned char salt[64];
    unsigned char hash[64];
    if (fromBase64(rest.first(bar), salt, sizeof salt) != sha1Length
        || fromBase64(rest.sliced(bar + 1), hash, sizeof hash) != sha1Length)
        return false;
    const HmacSha1 hmac(salt, sha1Length);
    for (const QByteArray &name : names) {
        unsigned char mac[SHA_DIGEST_LENGTH];
        hmac.of(name, mac);
        if (std::memcmp(mac, hash, sha1Length) == 0)
            return true;
    }
    return false;
}

} // namespace

bool KnownHostsLine::matchesPattern(QByteArrayView name, QByteArrayView pattern)
{
    // Greedy with one step back to the last '*': each '*' only ever moves forward, so the work
    // is bounded by the two lengths' product.
    qsizetype p = 0;
    qsizetype n = 0;
    qsizetype star = npos;
    qsizetype starName = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            starName = n;
        } else if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(name[n]))) {
            ++p;
            ++n;
        } else if (star != npos) {
            p = star + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool KnownHostsLine::hostsName(QByteArrayView hosts, std::span<const QByteArray> names)
{
    if (hosts.startsWith('|'))
        return hashNames(hosts, names);
    // Each name on its own: a negated match rules the line out for that name, whatever else in
    // it matches. A server has at most a few names.
    constexpr qsizetype mostNames = 8;
    names = names.first(std::min<qsizetype>(qsizetype(names.size()), mostNames));
    quint32 named = 0;
    quint32 negated = 0;
    qsizetype from = 0;
    while (from <= hosts.size()) {
        qsizetype comma = hosts.indexOf(',', from);
        if (comma < 0)
            comma = hosts.size();
        QByteArrayView pattern = hosts.sliced(from, comma - from);
        const bool negation = pattern.startsWith('!');
        if (negation)
            pattern = pattern.sliced(1);
        for (size_t i = 0; i < names.size(); ++i) {
            if (matchesPattern(names[i], pattern))
                (negation ? negated : named) |= 1u << i;
        }
        from = comma + 1;
    }
    return (named & ~negated) != 0;
}

KnownHostsLine KnownHostsLine::read(QByteArrayView line, const KnownHostsNames &names, bool cut)
{
    KnownHostsLine out;
    if (!cut && line.endsWith('\r'))
        line.chop(1);
    qsizetype at = skipBlanks(line, 0);
    if (at < line.size() && line[at] == '#')
        return out;
    qsizetype end = fieldEnd(line, at);
    // Cut before its first field, or within a marker that may be "@revoked": it may be a
    // revocation as well as a pin.
    if (cut && end == line.size() && (at == end || QByteArrayView("@revoked").startsWith(line.sliced(at)))) {
        out.names = Names::Undecided;
        out.marker = Marker::Unread;
        return out;
    }
    if (at == line.size())
        return out;
    if (line[at] == '@') {
        const QByteArrayView marker = line.sliced(at, end - at);
        out.marker = marker == "@revoked"          ? Marker::Revoked
                   : marker == "@cert-authority" ? Marker::CertAuthority
                                                 : Marker::Unknown;
        at = skipBlanks(line, end);
        end = fieldEnd(line, at);
    }
    // The host field ends out of sight, or starts there.
    if (cut && end == line.size()) {
        out.names = Names::Undecided;
        return out;
    }
    if (at == line.size())
        return out;
    const QByteArrayView hosts = line.sliced(at, end - at);
    const QByteArrayList &candidates = out.mayRevoke() ? names.revocations : names.pins;
    if (!hostsName(hosts, std::span<const QByteArray>(candidates.constData(), size_t(candidates.size()))))
        return out;
    out.names = Names::ThisServer;
    out.solelyThisServer = hosts.startsWith('|') || !(hosts.contains(',') || hosts.contains('*') || hosts.contains('?')
                                                      || hosts.contains('!'));
    out.hasNul = line.contains('\0');

    at = skipBlanks(line, end);
    end = fieldEnd(line, at);
    out.keyType = line.sliced(at, end - at);
    at = skipBlanks(line, end);
    end = fieldEnd(line, at);
    out.key = line.sliced(at, end - at);
    out.keyWhole = !out.key.isEmpty() && !(cut && end == line.size());
    return out;
}
