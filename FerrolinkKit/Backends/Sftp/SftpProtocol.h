#pragma once

#include <QString>

#include <cstdint>

// Wire constants of SFTP version 3, and the standard names of its status codes.
namespace SftpProtocol {

inline constexpr uint32_t version = 3;

// Largest packet we accept from a server: a 256 KiB payload plus headers. OpenSSH never sends
// more; anything larger is refused before any memory is set aside for it.
inline constexpr uint32_t maxPacketLength = 256 * 1024 + 1024;

enum PacketType : uint8_t {
    Init = 1,
    Version = 2,
    Open = 3,
    Close = 4,
    Read = 5,
    Write = 6,
    Lstat = 7,
    Fstat = 8,
    Setstat = 9,
    Fsetstat = 10,
    Opendir = 11,
    Readdir = 12,
    Remove = 13,
    Mkdir = 14,
    Rmdir = 15,
    Realpath = 16,
    Stat = 17,
    Rename = 18,
    Readlink = 19,
    Symlink = 20,
    Status = 101,
    Handle = 102,
    Data = 103,
    Name = 104,
    Attrs = 105,
    Extended = 200,
    ExtendedReply = 201,
};

enum OpenFlags : uint32_t {
    OpenRead = 0x01,
    OpenWrite = 0x02,
    OpenAppend = 0x04,
    OpenCreate = 0x08,
    OpenTruncate = 0x10,
    OpenExclusive = 0x20,
};

enum AttrFlags : uint32_t {
    AttrSize = 0x01,
    AttrUidGid = 0x02,
    AttrPermissions = 0x04,
    AttrAcModTime = 0x08,
    AttrExtended = 0x80000000u,
};

enum StatusCode : uint32_t {
    Ok = 0,
    Eof = 1,
    NoSuchFile = 2,
    PermissionDenied = 3,
    Failure = 4,
    BadMessage = 5,
    NoConnection = 6,
    ConnectionLost = 7,
    OpUnsupported = 8,
    // Later protocol versions; some version 3 servers answer with it all the same.
    FileAlreadyExists = 11,
};

// "SSH_FX_NO_SUCH_FILE" for 2, …; "SSH_FX_<n>" for codes above 8.
QString statusCodeName(uint32_t code);

inline constexpr const char *posixRenameExtension = "posix-rename@openssh.com";

} // namespace SftpProtocol
