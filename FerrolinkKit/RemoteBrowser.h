#pragma once

#include "FerrolinkKit/RemoteFile.h"
#include "FerrolinkKit/RemoteFileOrdering.h"
#include "FerrolinkKit/RemotePath.h"
#include "FerrolinkKit/SortField.h"
#include "FerrolinkKit/TransferError.h"
#include "FerrolinkKit/TransferSession.h"
#include "FerrolinkKit/TransferSessionFactory.h"
#include "FerrolinkKit/TransferSite.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

// The model behind the remote file browser of one site: the state of its browsing connection,
// the folder shown with its listing, a loading flag, the error line, the view options and a
// back history, and the operations the site window calls. Lives on the main thread; every
// asynchronous operation is a coroutine that suspends only while its session call is
// outstanding, never throws, and ends every failure in state(), lastError() and the log.
//
// Each published field has its own ...Changed signal, emitted only when the value really
// changes, except sessionChanged (every write) and historyChanged for goBack()'s removal step
// (every call). visibleEntriesChanged follows the five fields the visible list is made from.
//
// Operations may overlap and each finishes in its own order, except listings: starting another
// listing, or disconnecting, stops the one under way, which then ends without showing its
// entries or its failure. A coroutine that resumes after the browser is gone returns without
// touching it; a connect or listing still under way when the browser goes is stopped.
class RemoteBrowser : public QObject {
    Q_OBJECT
public:
    class State {
    public:
        enum class Kind {
            Failed,
            Disconnected,
            Connecting,
            Connected,
        };

        static State failed(QString message) { return State(Kind::Failed, std::move(message)); }
        static State disconnected() { return State(Kind::Disconnected); }
        static State connecting() { return State(Kind::Connecting); }
        static State connected() { return State(Kind::Connected); }

        Kind kind() const { return m_kind; }
        // The error text of a failed connect; empty in every other state.
        const QString &message() const { return m_message; }

        friend bool operator==(const State &a, const State &b)
        {
            return a.m_kind == b.m_kind && a.m_message == b.m_message;
        }
        friend bool operator!=(const State &a, const State &b) { return !(a == b); }

    private:
        explicit State(Kind kind, QString message = {}) : m_kind(kind), m_message(std::move(message)) {}

        Kind m_kind;
        QString m_message;
    };

    using SortField = ::SortField;

    // Preference keys, shared by the browsers of all sites.
    static QString sortFieldKey() { return QStringLiteral("FerrolinkKit.sortField"); }
    static QString sortAscendingKey() { return QStringLiteral("FerrolinkKit.sortAscending"); }
    static QString foldersFirstKey() { return QStringLiteral("FerrolinkKit.foldersFirst"); }
    static QString showHiddenKey() { return QStringLiteral("FerrolinkKit.showHidden"); }

    // makeSession makes the browser's session on each connect: the real factory unless a test
    // hands in another. The stored view options are read at once.
    explicit RemoteBrowser(TransferSite site,
                           TransferSessionMaker makeSession = &TransferSessionFactory::makeSession,
                           QObject *parent = nullptr);
    ~RemoteBrowser() override;

    // The record the next connect reads. A connection already open keeps what it was made with.
    const TransferSite &site() const { return m_site; }
    // Takes a saved change of the site for the next connect. A failure of the last connect is
    // forgotten when the change concerns connecting: it told of settings that are gone.
    void setSite(TransferSite site);
    const State &state() const { return m_state; }
    // The TransferError that ended the last connect, while state() is failed because of it;
    // none otherwise. Set before the state changes, so readers of stateChanged see both.
    const std::optional<TransferError> &connectFailure() const { return m_connectFailure; }
    // Normalised absolute path of the folder shown.
    const QString &currentPath() const { return m_currentPath; }
    // The listing of currentPath() as the session returned it: unsorted, hidden names kept.
    const QList<RemoteFile> &entries() const { return m_entries; }
    // When that listing was asked for (UTC): it may miss what changed on the server since. None
    // until a listing has been shown, and again after disconnect(): then currentPath() is only
    // where a listing would start, not a folder that was read.
    const std::optional<QDateTime> &listedAt() const { return m_listedAt; }
    bool isLoading() const { return m_isLoading; }
    const std::optional<QString> &lastError() const { return m_lastError; }
    // The site window writes it too: to show errors of its own and to clear the line.
    void setLastError(std::optional<QString> error);
    std::shared_ptr<TransferSession> session() const { return m_session; }
    // Earlier values of currentPath(), newest last.
    const QStringList &history() const { return m_history; }

    // View options: each assignment publishes a real change and then saves all four options.
    bool showHidden() const { return m_showHidden; }
    void setShowHidden(bool showHidden);
    SortField sortField() const { return m_sortField; }
    void setSortField(SortField field);
    bool sortAscending() const { return m_sortAscending; }
    void setSortAscending(bool ascending);
    bool foldersFirst() const { return m_foldersFirst; }
    void setFoldersFirst(bool foldersFirst);

    QList<RemotePath::Crumb> breadcrumb() const { return RemotePath::breadcrumb(m_currentPath); }
    bool canGoUp() const { return m_currentPath != RemotePath::root(); }
    bool isConnected() const { return m_state.kind() == State::Kind::Connected; }

    // entries() without hidden names unless showHidden(), in the chosen order. Worked out once
    // per change of the listing or the options, so it is cheap to read on every repaint.
    QList<RemoteFile> visibleEntries() const;
    // The same ordering with the given options and no hidden-file filter.
    static QList<RemoteFile> sorted(const QList<RemoteFile> &entries, SortField field,
                                    bool ascending, bool foldersFirst);

    // The current field flips the direction; another field is chosen ascending.
    void applySort(SortField field);
    // Reads the options that any browser stored last.
    void refreshPreferences();

    // Connects a new session with the secret, or with the keyring's secret for the site's
    // authentication method when there is none, and lists its starting directory. Ignored
    // while a connect is under way.
    QCoro::Task<void> connect(std::optional<QString> secret = std::nullopt);
    // Closes the session and goes back to "/" with no listing and no history. A connect under
    // way goes on and sets the state when it ends.
    QCoro::Task<void> disconnect();
    // The user gave up waiting: stops the connects under way (their login or their starting
    // directory); each then ends disconnected, closing what it had opened, with no failure.
    void cancelConnect();
    // For a browser being retired: stops every connect under way (its login or its starting
    // directory), waits until each has ended, without an error, then disconnects.
    QCoro::Task<void> shutdown();
    // Connects started and not yet past their starting directory.
    int connectsUnderWay() const { return m_connectsUnderWay; }
    // Lists the path (normalised) and shows it; with recordHistory the folder shown until
    // then goes on the back stack.
    QCoro::Task<void> navigate(QString path, bool recordHistory = true);
    // Enters a directory or a symbolic link; files and other entries do nothing.
    QCoro::Task<void> open(RemoteFile entry);
    QCoro::Task<void> goUp();
    QCoro::Task<void> goBack();
    // Lists the folder shown again, only while connected.
    QCoro::Task<void> refresh();

    // File operations through the browser's session; each success lists the folder again.
    QCoro::Task<void> makeDirectory(QString name);
    QCoro::Task<void> deleteEntry(RemoteFile entry);
    // Renames within the entry's own parent directory.
    QCoro::Task<void> rename(RemoteFile entry, QString newName);
    // The path rename() asks the server to give the entry.
    static QString renameTarget(const RemoteFile &entry, const QString &newName);
    // Into the folder shown, under the local file's name, or the next free one when that is taken.
    QCoro::Task<void> upload(QUrl localURL, TransferSession::ProgressHandler progress = {});
    // No refresh afterwards; without a session it does nothing at all.
    QCoro::Task<void> download(RemoteFile entry, QUrl to,
                               TransferSession::ProgressHandler progress = {});

    // The text shown for an error: a TransferError's own description, else a generic one.
    static QString errorText(std::exception_ptr error);

signals:
    void stateChanged();
    void currentPathChanged();
    void entriesChanged();
    void isLoadingChanged();
    void lastErrorChanged();
    void showHiddenChanged();
    void sortFieldChanged();
    void sortAscendingChanged();
    void foldersFirstChanged();
    void sessionChanged();
    void historyChanged();
    void visibleEntriesChanged();
    // Every listing shown, and the disconnect that forgets it.
    void listedAtChanged();
    // A connect has ended, however it ended.
    void connectEnded();

private:
    using Operation = std::function<QCoro::Task<void>(const std::shared_ptr<TransferSession> &)>;

    QCoro::Task<void> perform(Operation operation);

    void setState(State state);
    void setCurrentPath(QString path);
    void setEntries(QList<RemoteFile> entries);
    // Without publishing: the caller emits once everything it changes is in place.
    void replaceEntries(QList<RemoteFile> entries);
    void setIsLoading(bool loading);
    void setSession(std::shared_ptr<TransferSession> session);
    void setHistory(QStringList history);
    void viewOptionsChanged();

    void loadPreferences();
    void savePreferences();

    TransferSite m_site;
    TransferSessionMaker m_makeSession;

    State m_state = State::disconnected();
    std::optional<TransferError> m_connectFailure;
    QString m_currentPath = RemotePath::root();
    QList<RemoteFile> m_entries;
    std::optional<QDateTime> m_listedAt;
    bool m_isLoading = false;
    std::optional<QString> m_lastError;
    bool m_showHidden = false;
    SortField m_sortField = SortField::Name;
    bool m_sortAscending = true;
    bool m_foldersFirst = true;
    std::shared_ptr<TransferSession> m_session;
    QStringList m_history;
    bool m_isLoadingPreferences = false;

    // Counts disconnects: a listing that started before the latest one drops its result.
    quint64 m_disconnects = 0;
    // Stops the connects under way; shutdown() puts a new one in place for later connects.
    std::stop_source m_connectStop;
    int m_connectsUnderWay = 0;
    // Stops the latest listing; a new source for each listing.
    std::stop_source m_listingStop;

    mutable RemoteFileOrdering m_ordering;
    mutable std::optional<QList<RemoteFile>> m_visible;
};
