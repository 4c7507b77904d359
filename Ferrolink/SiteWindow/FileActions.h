#pragma once

#include "FerrolinkKit/PublicURLRule.h"
#include "FerrolinkKit/RemoteFile.h"
#include "FerrolinkKit/TransferSite.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class RemoteBrowser;
class SiteDetailState;
class TransferQueue;

// What a row of the remote listing offers and does: the entries of its two menus, opening a
// folder with the row's flash, downloading into the Downloads folder through the queue,
// copying or opening the public address with its banner, and starting rename and delete.
// Decides everything without widgets; the listing only shows the entries it returns.
class FileActions : public QObject {
    Q_OBJECT
public:
    enum class Action {
        Open,
        Download,
        GetPublicURL,
        OpenPublicURL,
        Rename,
        Delete,
    };

    // One menu entry; without an action it is a separator.
    struct Entry {
        std::optional<Action> action;
        QString title;
        bool destructive = false;

        bool isSeparator() const { return !action.has_value(); }
        friend bool operator==(const Entry &, const Entry &) = default;
    };

    // The Downloads folder, or a DownloadLocation::FolderError.
    using FolderProvider = std::function<QUrl()>;
    using URLOpener = std::function<void(const QUrl &)>;

    static constexpr std::chrono::milliseconds defaultBannerDuration {3000};
    static constexpr std::chrono::milliseconds defaultFlashDuration {160};

    explicit FileActions(SiteDetailState &state, QObject *parent = nullptr);
    ~FileActions() override;

    void setSession(const TransferSite &site, std::shared_ptr<RemoteBrowser> browser,
                    std::shared_ptr<TransferQueue> queue);
    const TransferSite &site() const { return m_site; }

    // Seams with the application's behaviour as default.
    void setDownloadsFolder(FolderProvider provider);
    void setURLOpener(URLOpener opener);
    void setPublicRules(QList<PublicURLRule> rules);
    void setBannerDuration(std::chrono::milliseconds duration) { m_bannerDuration = duration; }
    void setFlashDuration(std::chrono::milliseconds duration) { m_flashDuration = duration; }

    // The entry's public web address (an install link for an app manifest), if its server
    // publishes it.
    std::optional<QUrl> publicAddress(const RemoteFile &file) const;

    // The menu a press on a file row opens: never "Open".
    QList<Entry> actionMenu(const RemoteFile &file) const;
    // The menu of any row's secondary click: "Open" for a folder, else "Download".
    QList<Entry> contextMenu(const RemoteFile &file) const;

    // Runs a chosen entry for the file.
    void perform(Action action, const RemoteFile &file);

    // A click on a folder or link row: highlights the row for a moment and opens the entry.
    void clickRow(const RemoteFile &file);
    // Opens a folder or link without the highlight.
    void open(const RemoteFile &file);
    // Queues the file into the Downloads folder under a free, safe local name and shows the
    // transfers; refusals go to the browser's error line.
    void download(const RemoteFile &file);
    // Puts the address on the clipboard and confirms it in the banner.
    void copyPublicURL(const QUrl &url, const QString &name);
    // Shows the text in the banner; it hides itself after the banner duration, counted from
    // the latest call.
    void showBanner(const QString &text);
    void startRename(const RemoteFile &file);
    void startDelete(const RemoteFile &file);

    static QString folderDownloadRefusal();
    static QString locationFailure(const QString &description);

private:
    SiteDetailState &m_state;
    TransferSite m_site;
    std::shared_ptr<RemoteBrowser> m_browser;
    std::shared_ptr<TransferQueue> m_queue;
    FolderProvider m_downloadsFolder;
    URLOpener m_openURL;
    std::optional<QList<PublicURLRule>> m_rules;
    std::chrono::milliseconds m_bannerDuration = defaultBannerDuration;
    std::chrono::milliseconds m_flashDuration = defaultFlashDuration;
    // The pending hiding of the banner; a newer banner restarts it.
    QTimer m_bannerTimer;
};
