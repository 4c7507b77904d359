#pragma once

#include <QLatin1StringView>
#include <QString>

#include <chrono>

// The values both ends of a Nearcast exchange must agree on. Texts are Latin-1 views so that
// they compare with QString directly and convert to bytes with latin1().
namespace NearcastProtocol {

inline constexpr int version = 1;
inline constexpr QLatin1StringView serviceType{"_orvonearcast._tcp"};
// Joins device and application name in the instance name; readers split at its first match.
inline constexpr QLatin1StringView instanceNameSeparator{" - "};
inline constexpr int maxInstanceNameBytes = 63;
inline constexpr int maxFilenameBytes = 255;
inline constexpr int maxTXTRecordBytes = 400;
inline constexpr QLatin1StringView defaultPSK{"mura-quixotic-bramble"};
inline constexpr int maxConcurrentConnections = 8;

namespace Path {
inline constexpr QLatin1StringView info{"/info"};
inline constexpr QLatin1StringView upload{"/upload"};
inline constexpr QLatin1StringView pair{"/pair"};
} // namespace Path

// Written as shown; the receiving side matches header names without regard to case.
namespace Header {
inline constexpr QLatin1StringView auth{"X-Nearcast-Auth"};
inline constexpr QLatin1StringView filename{"X-Nearcast-Filename"};
inline constexpr QLatin1StringView senderID{"X-Nearcast-Sender-Id"};
inline constexpr QLatin1StringView senderName{"X-Nearcast-Sender-Name"};
inline constexpr QLatin1StringView batch{"X-Nearcast-Batch"};
inline constexpr QLatin1StringView batchIndex{"X-Nearcast-Batch-Index"};
inline constexpr QLatin1StringView batchCount{"X-Nearcast-Batch-Count"};
inline constexpr QLatin1StringView sha256{"X-Nearcast-SHA256"};
inline constexpr QLatin1StringView contentType{"Content-Type"};
inline constexpr QLatin1StringView contentLength{"Content-Length"};
} // namespace Header

namespace TXTKey {
inline constexpr QLatin1StringView version{"v"};
inline constexpr QLatin1StringView id{"id"};
inline constexpr QLatin1StringView name{"name"};
inline constexpr QLatin1StringView app{"app"};
inline constexpr QLatin1StringView appVersion{"appver"};
inline constexpr QLatin1StringView platform{"plat"};
inline constexpr QLatin1StringView accepts{"accepts"};
inline constexpr QLatin1StringView auth{"auth"};
inline constexpr QLatin1StringView maxSize{"maxsize"};
inline constexpr QLatin1StringView pair{"pair"};
} // namespace TXTKey

namespace Pairing {
inline constexpr QLatin1StringView scheme{"orvonearcast"};
inline constexpr QLatin1StringView host{"pair"};
inline constexpr std::chrono::seconds maxClockSkew{300};
inline constexpr std::chrono::seconds replayWindow{300};
// First words of the two signed forms of the auth header, each followed by one space.
inline constexpr QLatin1StringView enrolScheme{"enrol"};
inline constexpr QLatin1StringView hmacScheme{"hmac"};
} // namespace Pairing

namespace Timeout {
inline constexpr std::chrono::seconds decision{60};
inline constexpr std::chrono::seconds read{30};
inline constexpr std::chrono::seconds request{60};
inline constexpr std::chrono::seconds batchDecision{300};
} // namespace Timeout

// "<device> - <app>" within maxInstanceNameBytes of UTF-8, cut on grapheme boundaries only.
// The application name stays whole unless it alone leaves no room for the device name.
QString serviceInstanceName(const QString &deviceName, const QString &appName);

} // namespace NearcastProtocol
