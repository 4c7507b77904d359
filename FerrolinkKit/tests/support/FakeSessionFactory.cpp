/*
 * Builds fake sessions according to instructions that a test queues in a shared State. The
 * function from maker() captures that State and not the factory, so instructions given after
 * maker() was called still take effect, and the sessions it makes show up in sessions(). A make
 * counts itself first, then spends a queued failure, checks the site, and only then applies the
 * configurations.
 */
#include "FerrolinkKit/tests/support/FakeSessionFactory.h"

#include "FerrolinkKit/FTPSession.h"

FakeSessionFactory::FakeSessionFactory(std::shared_ptr<FakeRemoteTree> tree)
    : m_state(std::make_shared<State>())
{
    m_state->tree = tree ? std::move(tree) : std::make_shared<FakeRemoteTree>();
}

TransferSessionMaker FakeSessionFactory::maker() const
{
    return [state = m_state](const TransferSite &site) -> std::shared_ptr<TransferSession> {
        ++state->makes;
        // Comes before the site check, so a queued failure is spent even on an invalid or FTP
        // site.
        if (!state->failures.empty()) {
            TransferError error = state->failures.front();
            state->failures.pop_front();
            throw error;
        }
        if (!site.isValid())
            throw TransferError::invalidSite(QStringLiteral("host and username are required"));
        // An FTP session leaves here unconfigured and unrecorded, and queued configurations wait
        // for the next fake.
        if (site.transferProtocol == TransferProtocolKind::Ftp)
            return std::make_shared<FTPSession>(site);
        auto session = FakeTransferSession::create(site, state->tree);
        if (state->each)
            state->each(*session);
        if (!state->next.empty()) {
            // Taken off the queue before it runs, so a configuration may itself call
            // configureNext().
            Configure configure = std::move(state->next.front());
            state->next.pop_front();
            configure(*session);
        }
        // Recorded after configuration, so lastSession() called from a configuration still gives
        // the previous fake.
        state->made.append(session);
        return session;
    };
}

std::shared_ptr<FakeRemoteTree> FakeSessionFactory::tree() const
{
    return m_state->tree;
}

void FakeSessionFactory::configureNext(Configure configure)
{
    m_state->next.push_back(std::move(configure));
}

void FakeSessionFactory::configureEach(Configure configure)
{
    m_state->each = std::move(configure);
}

void FakeSessionFactory::failNextMake(TransferError error)
{
    m_state->failures.push_back(std::move(error));
}

QList<std::shared_ptr<FakeTransferSession>> FakeSessionFactory::sessions() const
{
    return m_state->made;
}

std::shared_ptr<FakeTransferSession> FakeSessionFactory::lastSession() const
{
    return m_state->made.isEmpty() ? nullptr : m_state->made.constLast();
}

int FakeSessionFactory::makeCount() const
{
    return m_state->makes;
}
