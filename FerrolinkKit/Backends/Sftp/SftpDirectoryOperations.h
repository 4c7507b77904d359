#pragma once

#include "FerrolinkKit/RemoteFile.h"

#include <QList>
#include <QString>

#include <stop_token>

class SftpClient;
struct SftpDirEntry;

// The directory operations of a session, on its SFTP client (on the session's thread). Each
// fails with a TransferError only: a status reply becomes `remote`, the rest `underlying`.
namespace SftpDirectoryOperations {

// The server's canonical path of "."; "/" (and an info line) when the server can't say;
// TransferError::cancelled() once stop is requested.
QString defaultDirectory(SftpClient &client, std::stop_token stop = {});
// Entries without "." and "..", folders first, then by name as a person reads it. A stop
// request ends it with `cancelled` at the next reply at the latest.
QList<RemoteFile> list(SftpClient &client, const QString &path, std::stop_token stop = {});
void makeDirectory(SftpClient &client, const QString &path, std::stop_token stop = {});
void remove(SftpClient &client, const QString &path, bool isDirectory, std::stop_token stop = {});
void rename(SftpClient &client, const QString &from, const QString &to, std::stop_token stop = {});

// One listing entry as a RemoteFile of the directory (already normalised).
RemoteFile makeRemoteFile(const QString &directory, const SftpDirEntry &entry);
// Folders before everything else, then names in numeric, case-blind order.
void sortListing(QList<RemoteFile> &files);

} // namespace SftpDirectoryOperations
