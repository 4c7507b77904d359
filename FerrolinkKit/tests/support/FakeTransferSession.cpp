/*
 * Answers session operations from an in-memory tree, with the failures, pauses and progress that a
 * test has set up. An operation keeps its session alive, counts itself in m_running, records a
 * Call and then awaits enter(), which holds it at a gate, checks the stop token and throws a
 * prepared failure. Operations on the remote tree then check the connection and the paths, and
 * change the tree as their last step, so a throw on the way leaves it as it was.
 */
#include "FerrolinkKit/tests/support/FakeTransferSession.h"

#include "FerrolinkKit/DownloadLocation.h"
#include "FerrolinkKit/RemotePath.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <thread>

namespace {

// Counts an operation as running for as long as its coroutine frame lives.
struct RunningGuard {
    explicit RunningGuard(int &counter) : m_counter(counter) { ++m_counter; }
    ~RunningGuard() { --m_counter; }
    RunningGuard(const RunningGuard &) = delete;
    RunningGuard &operator=(const RunningGuard &) = delete;
    // The counter must outlive the guard. Operations declare self before the guard, so the session
    // that owns the counter is released after the guard has counted down.
    int &m_counter;
};

TransferError noSuchFile(const QString &path)
{
    return TransferError::remote(QStringLiteral("SSH_FX_NO_SUCH_FILE"), path,
                                 QStringLiteral("No such file"));
}

TransferError failure(const QString &path, const QString &message)
{
    return TransferError::remote(QStringLiteral("SSH_FX_FAILURE"), path, message);
}

void checkStop(const std::stop_token &stop)
{
    if (stop.stop_requested())
        throw TransferError::cancelled();
}

} // namespace

// Without a tree the session gets one of its own that holds only the root. Sessions see each
// other's changes only when they are given the same pointer.
FakeTransferSession::FakeTransferSession(TransferSite site, std::shared_ptr<FakeRemoteTree> tree)
    : TransferSession(std::move(site)),
      m_tree(tree ? std::move(tree) : std::make_shared<FakeRemoteTree>())
{
}

std::shared_ptr<FakeTransferSession> FakeTransferSession::create(TransferSite site,
                                                                 std::shared_ptr<FakeRemoteTree> tree)
{
    // Operations call shared_from_this(), which needs an owning shared_ptr, so a session must be
    // made this way and not on the stack.
    return std::make_shared<FakeTransferSession>(std::move(site), std::move(tree));
}

void FakeTransferSession::failNext(Operation operation, TransferError error)
{
    // Errors queue up per operation, and each is thrown once, in the order given.
    m_nextFailures[operation].push_back(std::move(error));
}

void FakeTransferSession::failAlways(Operation operation, TransferError error)
{
    // A later standing error replaces the earlier one for that operation.
    m_alwaysFailures.insert_or_assign(operation, std::move(error));
}

// Gates from holdNext() are not failures and stay in place.
void FakeTransferSession::clearFailures()
{
    m_nextFailures.clear();
    m_alwaysFailures.clear();
}

std::shared_ptr<FakeGate> FakeTransferSession::holdNext(Operation operation)
{
    auto gate = std::make_shared<FakeGate>();
    // The test and the queue share the gate, so the test can still use it after enter() has taken
    // it off the queue.
    m_gates[operation].push_back(gate);
    return gate;
}

QList<FakeTransferSession::Call> FakeTransferSession::calls(Operation operation) const
{
    QList<Call> result;
    for (const Call &call : m_calls) {
        if (call.operation == operation)
            result.append(call);
    }
    return result;
}

int FakeTransferSession::count(Operation operation) const
{
    return int(calls(operation).size());
}

void FakeTransferSession::report(const ProgressHandler &progress, const TransferProgress &value) const
{
    if (!progress)
        return;
    if (m_progressThread == ProgressThread::Caller) {
        progress(value);
        return;
    }
    // The join makes the report synchronous: reports stay in order and the captured reference to
    // the handler stays valid. A handler that waits for the calling thread would therefore
    // deadlock.
    std::thread worker([&progress, value] { progress(value); });
    worker.join();
}

void FakeTransferSession::requireConnection() const
{
    if (!m_connected)
        throw TransferError::notConnected();
}

// The order is gate, stop, failure. With mayFail false, as for isConnected() and disconnect(), an
// operation can still be held but prepared failures are neither thrown nor spent.
QCoro::Task<void> FakeTransferSession::enter(Operation operation, ProgressHandler progress,
                                             std::stop_token stop, bool mayFail)
{
    std::shared_ptr<FakeGate> gate;
    // Taken off the queue before the wait, so a second operation of the same kind that arrives
    // meanwhile meets the next gate, or none.
    if (auto it = m_gates.find(operation); it != m_gates.end() && !it->second.empty()) {
        gate = it->second.front();
        it->second.pop_front();
    }
    if (gate) {
        std::function<void(TransferProgress)> reporter;
        // Without a handler the reporter stays empty, which is how FakeGate::sendProgress() knows
        // to return false.
        if (progress) {
            reporter = [this, progress](TransferProgress value) { report(progress, value); };
        }
        co_await gate->pass(std::move(reporter), stop);
    }
    // Covers operations without a gate and a stop that came after the gate opened. It precedes the
    // failures so that a cancelled call does not use up a queued one.
    checkStop(stop);
    if (!mayFail)
        co_return;
    // Queued errors go before the standing one: after failNext(List, a) and failAlways(List, b),
    // three lists throw a, b and b.
    if (auto it = m_nextFailures.find(operation); it != m_nextFailures.end() && !it->second.empty()) {
        TransferError error = it->second.front();
        it->second.pop_front();
        throw error;
    }
    if (auto it = m_alwaysFailures.find(operation); it != m_alwaysFailures.end())
        throw it->second;
}

QCoro::Task<bool> FakeTransferSession::isConnected()
{
    // Lives in the coroutine frame, so the session survives a suspension even if the caller drops
    // its last reference meanwhile.
    const auto self = shared_from_this();
    RunningGuard guard(m_running);
    m_calls.append(Call {Operation::IsConnected});
    co_await enter(Operation::IsConnected, {}, {}, false);
    co_return m_connected;
}

QCoro::Task<void> FakeTransferSession::connect(std::optional<QString> secret, std::stop_token stop)
{
    const auto self = shared_from_this();
    RunningGuard guard(m_running);
    Call call {Operation::Connect};
    call.secret = secret;
    // Recorded before enter(), so a test can also inspect attempts that fail or are cancelled.
    m_calls.append(call);
    co_await enter(Operation::Connect, {}, stop);
    // Not reached when enter() throws, so a failed or cancelled connect leaves the flag as it was.
    m_connected = true;
}

QCoro::Task<void> FakeTransferSession::disconnect()
{
    const auto self = shared_from_this();
    RunningGuard guard(m_running);
    m_calls.append(Call {Operation::Disconnect});
    co_await enter(Operation::Disconnect, {}, {}, false);
    m_connected = false;
}

QCoro::Task<QString> FakeTransferSession::defaultDirectory(std::stop_token stop)
{
    const auto self = shared_from_this();
    RunningGuard guard(m_running);
    m_calls.append(Call {Operation::DefaultDirectory});
    co_await enter(Operation::DefaultDirectory, {}, stop);
    // Checked after the gate, so a disconnect() that completes during the wait makes this
    // operation fail.
    requireConnection();
    co_return m_defaultDirectory;
}

QCoro::Task<QList<RemoteFile>> FakeTransferSession::list(QString path, std::stop_token stop)
{
    const auto self = shared_from_this();
    RunningGuard guard(m_running);
    Call call {Operation::List};
    call.path = path;
    m_calls.append(call);
    co_await enter(Operation::List, {}, stop);
    requireConnection();
    const QString normalised = RemotePath::normalise(path);
    if (!m_tree->exists(normalised))
        throw noSuchFile(normalised);
    // Tells a path that does not exist from one that exists but leads to no directory, such as a
    // file or a dangling link.
    const auto directory = m_tree->resolveDirectory(normalised);
    if (!directory)
        throw failure(normalised, QStringLiteral("Not a directory"));
    QList<RemoteFile> entries = m_tree->children(*directory);
    // With "/link" pointing to "/data", the file "/data/a.txt" is listed as "/link/a.txt".
    if (*directory != normalised) {
        // Listed through a link: the entries live under the path that was asked for.
        for (RemoteFile &entry : entries)
            entry.path = RemotePath::join(normalised, entry.name);
    }
    co_return entries;
}

QCoro::Task<QUrl> FakeTransferSession::download(QString remotePath, QUrl to,
                                                ProgressHandler progress, std::stop_token stop)
{
    const auto self = shared_from_this();
    RunningGuard guard(m_running);
    Call call {Operation::Download};
    call.path = remotePath;
    call.url = to;
    call.hasProgressHandler = bool(progress);
    m_calls.append(call);
    co_await enter(Operation::Download, progress, stop);
    requireConnection();
    const auto node = m_tree->node(remotePath);
    if (!node)
        throw noSuchFile(remotePath);
    if (node->kind == RemoteFile::Kind::Directory)
        throw failure(remotePath, QStringLiteral("Is a directory"));
    const QByteArray bytes = node->contents;
    const QString fileName = RemotePath::lastComponent(remotePath);
    const qint64 total = bytes.size();
    if (m_automaticProgress) {
        // The loop below does not run for an empty file, so its single report of 0 out of 0 is
        // sent here.
        if (total == 0)
            report(progress, TransferProgress {fileName, 0, 0});
        for (qint64 done = 0; done < total;) {
            // Asked for each chunk, so a stop requested by a progress handler ends the transfer
            // before the next report.
            checkStop(stop);
            // With a chunk size of 4 and 10 bytes, done goes 4, 8, 10; std::min keeps the last
            // report at the total. The chunk size must be above zero for the loop to end.
            done = std::min(total, done + m_chunkSize);
            report(progress, TransferProgress {fileName, done, total});
        }
    }
    checkStop(stop);
    // Put in place only once complete, as the real session does.
    QSaveFile file(to.toLocalFile());
    if (!file.open(QIODevice::WriteOnly))
        throw TransferError::localWriteFailed(to, file.errorString());
    // QSaveFile writes to a temporary file until commit(), so after a failed write an existing
    // file at the destination keeps its contents.
    if (file.write(bytes) != bytes.size() || !file.commit())
        throw TransferError::localWriteFailed(to, file.errorString());
    co_return to;
}

QCoro::Task<QString> FakeTransferSession::upload(QUrl localURL, QString toRemotePath, ExistingTarget existing,
                                                 ProgressHandler progress, std::stop_token stop)
{
    const auto self = shared_from_this();
    RunningGuard guard(m_running);
    Call call {Operation::Upload};
    call.path = toRemotePath;
    call.url = localURL;
    call.existing = existing;
    call.hasProgressHandler = bool(progress);
    m_calls.append(call);
    co_await enter(Operation::Upload, progress, stop);
    requireConnection();
    const QString localPath = localURL.toLocalFile();
    // Tested apart from opening, so a missing file and an unreadable one give different errors.
    if (!QFileInfo::exists(localPath))
        throw TransferError::localFileNotFound(localURL);
    QFile file(localPath);
    if (!file.open(QIODevice::ReadOnly)) {
        throw TransferError::underlying(QStringLiteral("Couldn't read %1: %2")
                                            .arg(QFileInfo(localPath).fileName(), file.errorString()));
    }
    const QByteArray bytes = file.readAll();
    const QDateTime modified = QFileInfo(localPath).lastModified().toUTC();
    // addFile() would quietly create missing parents, so the refusal has to happen here.
    if (!m_tree->isDirectory(RemotePath::parent(toRemotePath)))
        throw noSuchFile(toRemotePath);
    // Only Replace needs this check; with Keep, a directory in the way is just a name already
    // taken.
    if (existing == ExistingTarget::Replace && m_tree->isDirectory(toRemotePath))
        throw failure(toRemotePath, QStringLiteral("Is a directory"));
    const QString fileName = RemotePath::lastComponent(toRemotePath);
    const qint64 total = bytes.size();
    checkStop(stop);
    if (m_automaticProgress) {
        for (qint64 done = 0; done < total;) {
            checkStop(stop);
            done = std::min(total, done + m_chunkSize);
            report(progress, TransferProgress {fileName, done, total});
        }
    }
    checkStop(stop);
    // What holds the name stays unless it may be replaced: the file takes the next free name.
    QString placed = toRemotePath;
    // The number is applied to the requested name each time, not to the last candidate: 2 is tried
    // first, then 3, until a name is free. With Replace the condition is false at once and the
    // requested path stands.
    for (int n = 2; existing == ExistingTarget::Keep && m_tree->exists(placed); ++n)
        placed = RemotePath::join(RemotePath::parent(toRemotePath),
                                  DownloadLocation::numberedName(RemotePath::lastComponent(toRemotePath), n));
    // With Replace this overwrites the old entry. The returned path is the one really used, which
    // with Keep may differ from the one requested.
    m_tree->addFile(placed, bytes, modified);
    co_return placed;
}

QCoro::Task<void> FakeTransferSession::makeDirectory(QString path)
{
    const auto self = shared_from_this();
    RunningGuard guard(m_running);
    Call call {Operation::MakeDirectory};
    call.path = path;
    m_calls.append(call);
    co_await enter(Operation::MakeDirectory);
    requireConnection();
    const QString normalised = RemotePath::normalise(path);
    if (m_tree->exists(normalised))
        throw failure(path, QStringLiteral("File exists"));
    // addDirectory() would create the missing parents itself, so one call could otherwise make
    // several levels.
    if (!m_tree->isDirectory(RemotePath::parent(normalised)))
        throw noSuchFile(path);
    m_tree->addDirectory(normalised, QDateTime::currentDateTimeUtc());
}

QCoro::Task<void> FakeTransferSession::remove(QString path, bool isDirectory)
{
    const auto self = shared_from_this();
    RunningGuard guard(m_running);
    Call call {Operation::Remove};
    call.path = path;
    call.isDirectory = isDirectory;
    m_calls.append(call);
    co_await enter(Operation::Remove);
    requireConnection();
    const QString normalised = RemotePath::normalise(path);
    const auto node = m_tree->node(normalised);
    // removeEntry() ignores the root without a word, which would look like success to the caller.
    if (!node || normalised == RemotePath::root())
        throw noSuchFile(normalised);
    const bool nodeIsDirectory = node->kind == RemoteFile::Kind::Directory;
    // The caller's flag must match the node's own kind. A link counts as a non-directory even when
    // it points to one, so it is removed with isDirectory false and its target stays.
    if (isDirectory && !nodeIsDirectory)
        throw failure(normalised, QStringLiteral("Not a directory"));
    if (!isDirectory && nodeIsDirectory)
        throw failure(normalised, QStringLiteral("Is a directory"));
    // removeEntry() takes everything below the path, so only this check protects a directory that
    // still has contents.
    if (nodeIsDirectory && !m_tree->children(normalised).isEmpty())
        throw failure(normalised, QStringLiteral("Directory not empty"));
    m_tree->removeEntry(normalised);
}

QCoro::Task<void> FakeTransferSession::rename(QString from, QString to)
{
    const auto self = shared_from_this();
    RunningGuard guard(m_running);
    Call call {Operation::Rename};
    call.path = from;
    call.destination = to;
    m_calls.append(call);
    co_await enter(Operation::Rename);
    requireConnection();
    const QString source = RemotePath::normalise(from);
    const QString target = RemotePath::normalise(to);
    if (!m_tree->exists(source) || source == RemotePath::root())
        throw noSuchFile(from);
    // Moving "/a" to "/a/b" would place a directory inside itself. The added slash still lets "/a"
    // become "/ab".
    if (target.startsWith(source + u'/'))
        throw failure(from, QStringLiteral("Invalid argument"));
    // Renaming a path to itself is refused here too, since the target then exists.
    if (m_tree->exists(target))
        throw failure(from, QStringLiteral("File exists"));
    if (!m_tree->isDirectory(RemotePath::parent(target)))
        throw noSuchFile(from);
    m_tree->moveEntry(source, target);
}
