#pragma once

#include "FerrolinkKit/ExistingTarget.h"
#include "FerrolinkKit/RemoteFile.h"
#include "FerrolinkKit/TransferProgress.h"
#include "FerrolinkKit/TransferSession.h"
#include "FerrolinkKit/TransferSite.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QUuid>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>

// The downloads and uploads of one site. Lives on the main thread. Items run one at a time, in
// the order they were added, through the queue's own session: made by the session maker when
// the first transfer starts, connected with the keyring's secret for the site, kept while it
// stays connected and replaced by a fresh one when it is not, or when a transfer on it ends in
// a lost connection. An item whose kept connection turns out to be gone before anything moved
// is tried once more on a fresh one.
//
// itemsChanged is emitted once per change of the list: per added item, per state change, per
// applied progress update, once for clearFinished(). Progress reports arrive from the
// session's thread and are coalesced: each item has at most one update waiting for the main
// thread, updates are applied at most once per progressInterval(), and the newest report is
// always applied before the item's outcome is recorded.
class TransferQueue : public QObject {
    Q_OBJECT
public:
    struct Item {
        enum class Direction {
            Download,
            Upload,
        };

        class State {
        public:
            enum class Kind {
                Queued,
                Running,
                Finished,
                Cancelled,
                Failed,
            };

            static State queued() { return State(Kind::Queued); }
            static State running() { return State(Kind::Running); }
            static State finished() { return State(Kind::Finished); }
            // reason: why something other than the user's cancel ended it ("the site was deleted").
            static State cancelled(QString reason = {}) { return State(Kind::Cancelled, std::move(reason)); }
            static State failed(QString message) { return State(Kind::Failed, std::move(message)); }

            Kind kind() const { return m_kind; }
            // The failure text, or why a cancelled item was cancelled when not by the user; empty
            // in every other state.
            const QString &message() const { return m_message; }
            // Finished, cancelled or failed.
            bool isTerminal() const { return m_kind != Kind::Queued && m_kind != Kind::Running; }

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

        QUuid id;
        Direction direction = Direction::Download;
        QString name;           // shown to the user; an upload's once finished is its file's name on the server
        QString remotePath;     // source of a download, target of an upload (once finished, where its file went)
        QUrl localURL;          // target of a download (once finished, where its file went), source of an upload
        State state = State::queued();
        qint64 bytesTransferred = 0;
        qint64 totalBytes = 0;  // 0: not known
        std::optional<QDateTime> startedAt;   // once the session is ready
        std::optional<QDateTime> finishedAt;  // finished, failed, or cancelled while running
        // An upload's: whether it replaces what holds its target's name (the user chose so).
        ExistingTarget existingTarget = ExistingTarget::Keep;

        bool isActive() const { return !state.isTerminal(); }
        // 0 without a size; else done ÷ total within 0…1.
        double fraction() const;
        // The transfer's duration, when it has a positive one.
        std::optional<QString> elapsedText() const;
        // Average rate over the transfer ("12.5 MB/s"), when there is a duration and a size.
        std::optional<QString> rateText() const;
        // "Waiting…", "1.5 MB of 3 MB — 12.5s, 120 KB/s", "Completed in 2.0s (1.5 MB/s)",
        // "Cancelled" ("Cancelled — <reason>" when it has one) or the failure message. The
        // running text depends on now.
        QString statusText(const QDateTime &now = QDateTime::currentDateTimeUtc()) const;

        friend bool operator==(const Item &a, const Item &b);
        friend bool operator!=(const Item &a, const Item &b) { return !(a == b); }

        // "download" or "upload".
        static QString toString(Direction direction);
        // Exact, case-sensitive.
        static std::optional<Direction> directionFromString(const QString &text);
        // "arrow.down.circle" or "arrow.up.circle".
        static QString systemImage(Direction direction);
    };

    static constexpr std::chrono::milliseconds defaultProgressInterval {100};

    // makeSession makes the queue's session whenever it needs a new connection.
    TransferQueue(TransferSite site, TransferSessionMaker makeSession, QObject *parent = nullptr);
    // Stops the running transfer; its session finishes it on its own.
    ~TransferQueue() override;

    // The record the next connection of the queue is made with; a kept connection stays as it
    // was made.
    const TransferSite &site() const { return m_site; }
    void setSite(TransferSite site) { m_site = std::move(site); }
    const QList<Item> &items() const { return m_items; }
    std::shared_ptr<TransferSession> session() const { return m_session; }
    // The item the pump is working on.
    const std::optional<QUuid> &currentItemID() const { return m_currentItemID; }
    // A pump loop is under way.
    bool isPumping() const { return m_pumping; }
    // A transfer of the current item has been started on the session and has not ended.
    bool hasCurrentTransfer() const { return m_hasCurrentTransfer; }
    // The pump is getting a connected session for the current item (asking the kept one, or
    // connecting a new one) and has not got it yet.
    bool isConnecting() const { return m_connecting; }
    bool isShutDown() const { return m_shutDown; }

    // Adds a download of the remote file into the local file and starts the pump.
    void enqueueDownload(const RemoteFile &file, const QUrl &to);
    // Adds an upload of the local file into the remote directory under the file's own name and
    // starts the pump. What holds that name on the server is replaced only when existing says
    // so; otherwise the file takes the next free name, which the item then shows.
    void enqueueUpload(const QUrl &localURL, const QString &remoteDirectory,
                       ExistingTarget existing = ExistingTarget::Keep);

    // Only the item's id is used. A queued item is cancelled at once; the running one once its
    // connection attempt or transfer, which the cancel stops, has ended. Finished items are left
    // alone.
    void cancel(const Item &item);
    // Every queued item, then the running one.
    void cancelAll();
    // Removes finished, cancelled and failed items.
    void clearFinished();
    // Cancels the queued items and the running transfer or connection attempt, starts nothing
    // more and closes the session. Never fails. The running transfer or attempt ends after it
    // (hasCurrentTransfer(), isConnecting()), as a cancel does. With a reason, every item it
    // ends is cancelled with it, and each is logged.
    QCoro::Task<void> shutdown(QString reason = {});
    // Nothing is queued, running or connecting any more: every item has its outcome.
    bool hasSettled() const { return activeCount() == 0 && !m_hasCurrentTransfer && !m_connecting; }
    // Takes the ended items of a queue this one replaces, ahead of its own (an item it holds
    // already is not taken again); active ones are left out.
    void restoreEnded(const QList<Item> &items);

    int activeCount() const;
    bool isBusy() const { return activeCount() != 0; }
    bool hasFinished() const;
    // Bytes moved over bytes expected, over the active items only.
    double overallFraction() const;

    // "12.3s" under a minute, else "2m 5s".
    static QString durationText(double seconds);

    // Progress coalescing: the least time between two applied updates of one item.
    std::chrono::milliseconds progressInterval() const { return m_progressInterval; }
    void setProgressInterval(std::chrono::milliseconds interval) { m_progressInterval = interval; }
    // How many progress updates reached the items (each one change of items).
    quint64 progressUpdateCount() const { return m_progressUpdates; }

signals:
    void itemsChanged();
    void sessionChanged();
    void currentItemIDChanged();
    void isPumpingChanged();

private:
    class ProgressRelay;
    friend class ProgressRelay;

    void append(Item item);
    void startPumpIfNeeded();
    QCoro::Task<void> runPump();
    std::optional<qsizetype> nextQueuedIndex() const;
    qsizetype indexOf(const QUuid &id) const;
    // *opened: the session was connected for this call rather than kept from an earlier item.
    QCoro::Task<std::shared_ptr<TransferSession>> connectedSession(bool *opened, std::stop_token stop);
    void applyProgress(const TransferProgress &progress, const QUuid &id);
    void record(const QUuid &id, const QString &name, std::exception_ptr failure);
    // A queued item cancelled, with the reason of a shut-down when there is one.
    void cancelQueued(Item &item);
    void releaseDestination(const Item &item);

    void setSession(std::shared_ptr<TransferSession> session);
    void setCurrentItemID(std::optional<QUuid> id);
    void setPumping(bool pumping);

    TransferSite m_site;
    TransferSessionMaker m_makeSession;

    QList<Item> m_items;
    std::shared_ptr<TransferSession> m_session;
    std::optional<QUuid> m_currentItemID;
    bool m_pumping = false;
    bool m_shutDown = false;
    // Why the shut-down ends the transfers; empty when nothing is said.
    QString m_shutDownReason;
    bool m_hasCurrentTransfer = false;
    bool m_connecting = false;
    // Stop source of the item being worked on, from the moment it is taken.
    std::shared_ptr<std::stop_source> m_currentStop;

    std::chrono::milliseconds m_progressInterval = defaultProgressInterval;
    quint64 m_progressUpdates = 0;
};
