/*
 * Decides which menu entries a remote file gets and carries them out through the browser, the
 * transfer queue, the clipboard and the shared SiteDetailState. The listing asks for a menu and
 * hands the chosen action to perform, which calls the matching method. setSession has to supply
 * the browser and the queue first; until then open and download do nothing. Rename and delete only
 * record the file in the state here. The banner and the row's flash are taken back later by
 * timers.
 */
#include "Ferrolink/SiteWindow/FileActions.h"

#include "Ferrolink/SiteWindow/SiteDetailState.h"
#include "FerrolinkKit/DownloadLocation.h"
#include "FerrolinkKit/PublicURLMapper.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/RemoteName.h"
#include "FerrolinkKit/TransferQueue.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>

// The state is held by reference and also written when a timer fires, so it must outlive this
// object.
FileActions::FileActions(SiteDetailState &state, QObject *parent)
    : QObject(parent)
    , m_state(state)
    , m_downloadsFolder(&DownloadLocation::defaultFolder)
    , m_openURL([](const QUrl &url) { QDesktopServices::openUrl(url); })
{
    m_bannerTimer.setSingleShot(true);
    connect(&m_bannerTimer, &QTimer::timeout, this, [this] { m_state.setBanner(std::nullopt); });
}

FileActions::~FileActions() = default;

void FileActions::setSession(const TransferSite &site, std::shared_ptr<RemoteBrowser> browser,
                             std::shared_ptr<TransferQueue> queue)
{
    m_site = site;
    m_browser = std::move(browser);
    m_queue = std::move(queue);
}

void FileActions::setDownloadsFolder(FolderProvider provider)
{
    // An empty provider brings back the default folder, whereas setURLOpener ignores an empty
    // opener and keeps the one it has. Either way the stored function can be called without a
    // check.
    m_downloadsFolder = provider ? std::move(provider) : FolderProvider(&DownloadLocation::defaultFolder);
}

void FileActions::setURLOpener(URLOpener opener)
{
    if (opener)
        m_openURL = std::move(opener);
}

void FileActions::setPublicRules(QList<PublicURLRule> rules)
{
    // An empty list counts as set: publicAddress then works with no rules at all and does not fall
    // back to the defaults.
    m_rules = std::move(rules);
}

std::optional<QUrl> FileActions::publicAddress(const RemoteFile &file) const
{
    return PublicURLMapper::shareableURL(file.path, m_site.host, file.isDirectory(),
                                         m_rules ? *m_rules : PublicURLMapper::defaultRules());
}

namespace {

using Entry = FileActions::Entry;
using Action = FileActions::Action;

Entry separator()
{
    return Entry{};
}

// The entries after the first, shared by both menus.
void appendCommonEntries(QList<Entry> &entries, bool hasPublicAddress)
{
    // Each group brings the separator in front of it, so leaving out the public address never puts
    // two together. A menu has eight entries with the address and five without, separators
    // included.
    if (hasPublicAddress) {
        entries << separator() << Entry{Action::GetPublicURL, QStringLiteral("Get Public URL")}
                << Entry{Action::OpenPublicURL, QStringLiteral("Open Public URL")};
    }
    entries << separator() << Entry{Action::Rename, QStringLiteral("Rename…")};
    entries << separator() << Entry{Action::Delete, QStringLiteral("Delete"), true};
}

} // namespace

QList<FileActions::Entry> FileActions::actionMenu(const RemoteFile &file) const
{
    QList<Entry> entries{Entry{Action::Download, QStringLiteral("Download")}};
    // Delete has to remain the last entry appended, because the mark is taken off whichever entry
    // is last.
    appendCommonEntries(entries, publicAddress(file).has_value());
    // The native menu of the file rows marks no entry as destructive.
    entries.last().destructive = false;
    return entries;
}

QList<FileActions::Entry> FileActions::contextMenu(const RemoteFile &file) const
{
    QList<Entry> entries;
    if (file.kind == RemoteFile::Kind::Directory)
        entries << Entry{Action::Open, QStringLiteral("Open")};
    else
        entries << Entry{Action::Download, QStringLiteral("Download")};
    appendCommonEntries(entries, publicAddress(file).has_value());
    return entries;
}

void FileActions::perform(Action action, const RemoteFile &file)
{
    switch (action) {
    case Action::Open:
        open(file);
        return;
    case Action::Download:
        download(file);
        return;
    case Action::GetPublicURL:
        // The address is worked out again when the entry is chosen; if there is none by then,
        // nothing happens.
        if (const auto url = publicAddress(file))
            copyPublicURL(*url, RemoteName::readable(file.name));
        return;
    case Action::OpenPublicURL:
        if (const auto url = publicAddress(file))
            m_openURL(*url);
        return;
    case Action::Rename:
        startRename(file);
        return;
    case Action::Delete:
        startDelete(file);
        return;
    }
}

void FileActions::clickRow(const RemoteFile &file)
{
    // Copied because the timer fires after this call, when the caller's file may be gone.
    const QString path = file.path;
    m_state.setFlashingID(path);
    QTimer::singleShot(m_flashDuration, this, [this, path] {
        // A flash started meanwhile on another row keeps its own highlight.
        if (m_state.flashingID() == path)
            m_state.setFlashingID(std::nullopt);
    });
    open(file);
}

void FileActions::open(const RemoteFile &file)
{
    if (!m_browser)
        return;
    // Runs on; the browser records its failure in the error line.
    m_browser->open(file);
}

void FileActions::download(const RemoteFile &file)
{
    if (!m_browser || !m_queue)
        return;
    if (file.kind == RemoteFile::Kind::Directory) {
        m_browser->setLastError(folderDownloadRefusal());
        return;
    }
    QUrl folder;
    try {
        folder = m_downloadsFolder();
    } catch (const DownloadLocation::FolderError &error) {
        // Only a FolderError is turned into a message; any other exception passes to the caller.
        // Nothing has been queued at this point.
        m_browser->setLastError(locationFailure(error.description()));
        return;
    }
    // The server's name is reduced to one safe component of a free path in the folder.
    const QUrl destination = DownloadLocation::uniqueURL(file.name, folder);
    m_queue->enqueueDownload(file, destination);
    // Reached only once the file is queued, so a refused download does not bring up the transfers.
    m_state.setShowingTransfers(true);
}

void FileActions::copyPublicURL(const QUrl &url, const QString &name)
{
    if (QClipboard *clipboard = QGuiApplication::clipboard()) {
        clipboard->clear();
        // Percent-encoded, so a space in a path is copied as %20 and the address can be pasted as
        // one piece.
        clipboard->setText(url.toString(QUrl::FullyEncoded));
    }
    const QString label = url.scheme() == QLatin1String("itms-services")
        ? QStringLiteral("iOS install link")
        : QStringLiteral("Public URL");
    // One arg call fills both places at once, so a file name that itself contains %1 is shown as
    // it is.
    showBanner(QStringLiteral("%1 copied — %2").arg(label, name));
}

void FileActions::showBanner(const QString &text)
{
    // Stopped first so that the previous banner's timeout cannot clear the new text. With 3000 ms,
    // banners shown at 0 and 2000 ms lead to a single hiding at 5000 ms.
    m_bannerTimer.stop();
    m_state.setBanner(text);
    m_bannerTimer.start(m_bannerDuration);
}

void FileActions::startRename(const RemoteFile &file)
{
    // The text first, so the prompt opens already filled in.
    m_state.setRenameText(RemoteName::readable(file.name));
    m_state.setRenaming(file);
}

void FileActions::startDelete(const RemoteFile &file)
{
    m_state.setPendingDelete(file);
}

QString FileActions::folderDownloadRefusal()
{
    return QStringLiteral("Downloading whole folders isn't supported yet — open it and download the files.");
}

QString FileActions::locationFailure(const QString &description)
{
    return QStringLiteral("Couldn't prepare a download location — ") + description;
}
