#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

#include <cstdint>
#include <optional>

// The ATTRS structure of SFTP version 3. Every field is optional on the wire; sizes stay
// unsigned, so a size beyond the signed 64-bit range is kept as the server sent it.
struct SftpAttributes {
    std::optional<uint64_t> size;
    std::optional<uint32_t> uid;
    std::optional<uint32_t> gid;
    std::optional<uint32_t> permissions;
    std::optional<uint32_t> accessTime;       // seconds since 1970, as SFTP carries them
    std::optional<uint32_t> modificationTime;
    QList<QPair<QByteArray, QByteArray>> extended;

    bool operator==(const SftpAttributes &) const = default;

    // An empty set (flags 0), as sent with OPEN and MKDIR.
    static SftpAttributes none() { return {}; }
};
