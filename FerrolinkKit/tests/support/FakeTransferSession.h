#pragma once

#include "FerrolinkKit/TransferSession.h"
#include "FerrolinkKit/tests/support/FakeGate.h"
#include "FerrolinkKit/tests/support/FakeRemoteTree.h"

#include <QList>
#include <deque>
#include <map>

#include <memory>
#include <optional>

// A transfer session over an in-memory tree, for the tests of what drives sessions. Behaves
// like the SFTP session where callers can tell (notConnected before connect, SFTP-style remote
// errors, progress named by the remote path's last component, cancellation through the stop
// token, an upload that may not replace taking the next free name) and lets a test script it
// per operation:
//   - failNext / failAlways: throw a given TransferError instead of doing the work;
//   - holdNext: the next call waits at a FakeGate until the test opens it, so overlapping
//     operations can be ordered by hand;
//   - every call is recorded with its arguments.
// The order inside each operation: record the call, wait at a gate if one is set, honour a
// stop request, throw an injected failure, then do the work.
// Progress reports go out from a worker thread by default, as a real session's do.
// Open (or fail) every gate an operation has reached before the test ends: a held operation
// keeps its coroutine frame and its session, and LeakSanitizer reports them at exit.
// Main thread only, like the real session object; create it with create() or make_shared.
class FakeTransferSession : public TransferSession {
public:
    enum class Operation {
        IsConnected,
        Connect,
        Disconnect,
        DefaultDirectory,
        List,
        Download,
        Upload,
        MakeDirectory,
        Remove,
        Rename,
    };

    struct Call {
        Operation operation = Operation::IsConnected;
        QString path;                  // list, makeDirectory, remove, rename's source,
                                       // download's remote path, upload's target
        QString destination;           // rename's target
        QUrl url;                      // download's destination, upload's source
        bool isDirectory = false;      // remove
        std::optional<QString> secret; // connect
        bool hasProgressHandler = false;
        ExistingTarget existing = ExistingTarget::Keep; // upload
    };

    enum class ProgressThread {
        Worker,  // a short-lived thread per report, joined before the operation goes on
        Caller,  // synchronously on the main thread
    };

    explicit FakeTransferSession(TransferSite site, std::shared_ptr<FakeRemoteTree> tree = {});
    static std::shared_ptr<FakeTransferSession> create(TransferSite site,
                                                       std::shared_ptr<FakeRemoteTree> tree = {});

    std::shared_ptr<FakeRemoteTree> tree() const { return m_tree; }

    // Scripting.
    void failNext(Operation operation, TransferError error);   // one-shot, first in first out
    void failAlways(Operation operation, TransferError error); // until clearFailures
    void clearFailures();
    std::shared_ptr<FakeGate> holdNext(Operation operation);   // one-shot, first in first out

    // The connection flag, as connect and disconnect set it; set it by hand to simulate a
    // dropped or an already open connection.
    bool connected() const { return m_connected; }
    void setConnected(bool connected) { m_connected = connected; }
    // What defaultDirectory() answers; "/" unless set.
    void setDefaultDirectory(QString path) { m_defaultDirectory = std::move(path); }
    // Bytes per automatic progress report of a transfer (32,000 unless set).
    void setProgressChunkSize(qint64 bytes) { m_chunkSize = bytes > 0 ? bytes : 1; }
    void setProgressThread(ProgressThread thread) { m_progressThread = thread; }
    // Off: transfers send no reports of their own; only FakeGate::sendProgress reports.
    void setAutomaticProgress(bool on) { m_automaticProgress = on; }

    // The record.
    QList<Call> calls() const { return m_calls; }
    QList<Call> calls(Operation operation) const;
    int count(Operation operation) const;
    void clearCalls() { m_calls.clear(); }
    // Operations started and not yet ended.
    int running() const { return m_running; }

    QCoro::Task<bool> isConnected() override;
    QCoro::Task<void> connect(std::optional<QString> secret, std::stop_token stop = {}) override;
    QCoro::Task<void> disconnect() override;
    QCoro::Task<QString> defaultDirectory(std::stop_token stop = {}) override;
    QCoro::Task<QList<RemoteFile>> list(QString path, std::stop_token stop) override;
    QCoro::Task<QUrl> download(QString remotePath, QUrl to, ProgressHandler progress,
                               std::stop_token stop) override;
    QCoro::Task<QString> upload(QUrl localURL, QString toRemotePath, ExistingTarget existing,
                                ProgressHandler progress, std::stop_token stop) override;
    QCoro::Task<void> makeDirectory(QString path) override;
    QCoro::Task<void> remove(QString path, bool isDirectory) override;
    QCoro::Task<void> rename(QString from, QString to) override;

private:
    // Gate, stop, injected failure, in that order.
    QCoro::Task<void> enter(Operation operation, ProgressHandler progress = {},
                            std::stop_token stop = {}, bool mayFail = true);
    void report(const ProgressHandler &progress, const TransferProgress &value) const;
    void requireConnection() const;

    std::shared_ptr<FakeRemoteTree> m_tree;
    bool m_connected = false;
    QString m_defaultDirectory = QStringLiteral("/");
    qint64 m_chunkSize = 32000;
    ProgressThread m_progressThread = ProgressThread::Worker;
    bool m_automaticProgress = true;
    QList<Call> m_calls;
    int m_running = 0;
    std::map<Operation, std::deque<TransferError>> m_nextFailures;
    std::map<Operation, TransferError> m_alwaysFailures;
    std::map<Operation, std::deque<std::shared_ptr<FakeGate>>> m_gates;
};
