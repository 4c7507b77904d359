#include "OrvoNearcast/NearcastReceiver/ReceiverLink.h"

#include "OrvoNearcast/NearcastReceiver/NearcastReceiver.h"

ReceiverLink::ReceiverLink(NearcastReceiver *receiver, std::stop_token stop, std::shared_ptr<ReplayCache> replay,
                           std::shared_ptr<RefusalLog> refusals)
    : m_receiver(receiver), m_stop(std::move(stop)), m_replay(std::move(replay)), m_refusals(std::move(refusals))
{
}

bool ReceiverLink::isGone() const
{
    return m_receiver == nullptr || m_stop.stop_requested();
}

void ReceiverLink::post(std::function<void(NearcastReceiver &)> job) const
{
    // The receiver outlives its sessions (its destructor waits for them), so the pointer is
    // good here; the queued job is dropped with the receiver when that goes first.
    if (isGone())
        return;
    QMetaObject::invokeMethod(
        m_receiver,
        [receiver = m_receiver, job = std::move(job)] {
            if (!receiver->isShuttingDown())
                job(*receiver);
        },
        Qt::QueuedConnection);
}
