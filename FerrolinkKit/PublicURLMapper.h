#pragma once

#include "FerrolinkKit/PublicURLRule.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <optional>

// Maps a remote path on a server that publishes its files to the file's web address, or a
// folder to the address of its listing page. Pure functions; safe on any thread.
// Addresses come back percent-encoded: show or copy them with toString(QUrl::FullyEncoded).
namespace PublicURLMapper {

const QList<PublicURLRule> &defaultRules();

// The public address, wrapped as an install link for a manifest under "snapvale".
std::optional<QUrl> shareableURL(const QString &remotePath, const QString &host, bool isDirectory,
                                 const QList<PublicURLRule> &rules = defaultRules());

// The plain mapped address.
std::optional<QUrl> publicURL(const QString &remotePath, const QString &host, bool isDirectory,
                              const QList<PublicURLRule> &rules = defaultRules());

bool isIOSManifest(const QUrl &url);
std::optional<QUrl> iosInstallLink(const QUrl &url);

// Percent-encodes each piece of a relative path for a URL path; "/" between pieces stays.
QString encodePath(const QString &relativePath);

} // namespace PublicURLMapper
