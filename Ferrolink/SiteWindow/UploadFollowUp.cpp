/*
 * Polls a queue until it is idle or shut down. settle() decides on each look: start() asks it
 * first and creates a timer-driven object only while transfers are active, and check() asks it
 * again on each tick until finish() takes the follow-up out of both counts.
 */
#include "Ferrolink/SiteWindow/UploadFollowUp.h"

#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/TransferQueue.h"

#include <QTimer>

namespace {

int liveCount = 0;

} // namespace

void UploadFollowUp::start(const std::shared_ptr<RemoteBrowser> &browser, TransferQueue &queue, QString folder,
                           std::chrono::milliseconds interval)
{
    if (settle(browser, queue, folder))
        return;
    new UploadFollowUp(browser, queue, std::move(folder), interval);
}

int UploadFollowUp::pending(const TransferQueue &queue)
{
    int count = 0;
    for (const UploadFollowUp *followUp : queue.findChildren<UploadFollowUp *>(Qt::FindDirectChildrenOnly))
        count += followUp->m_waiting ? 1 : 0;
    return count;
}

int UploadFollowUp::live()
{
    return liveCount;
}

UploadFollowUp::UploadFollowUp(std::weak_ptr<RemoteBrowser> browser, TransferQueue &queue, QString folder,
                               std::chrono::milliseconds interval)
    : QObject(&queue), m_browser(std::move(browser)), m_queue(queue), m_folder(std::move(folder)),
      m_timer(new QTimer(this))
{
    ++liveCount;
    m_timer->setInterval(interval);
    connect(m_timer, &QTimer::timeout, this, &UploadFollowUp::check);
    m_timer->start();
}

UploadFollowUp::~UploadFollowUp()
{
    // finish() has already lowered the count after a normal end; only a follow-up destroyed while
    // still waiting lowers it here.
    if (m_waiting)
        --liveCount;
}

bool UploadFollowUp::settle(const std::weak_ptr<RemoteBrowser> &browser, const TransferQueue &queue,
                            const QString &folder)
{
    // A shut-down queue belongs to a session that was replaced or discarded: nothing to show.
    if (queue.isShutDown())
        return true;
    if (queue.activeCount() > 0)
        return false;
    // A browser that is gone or shows another folder also ends the wait, without a reload.
    if (const std::shared_ptr<RemoteBrowser> shown = browser.lock(); shown && shown->currentPath() == folder)
        shown->refresh();
    return true;
}

void UploadFollowUp::check()
{
    if (settle(m_browser, m_queue, m_folder))
        finish();
}

void UploadFollowUp::finish()
{
    // deleteLater() acts only back in the event loop; stopping the timer keeps another tick from
    // lowering liveCount twice.
    m_timer->stop();
    m_waiting = false;
    --liveCount;
    deleteLater();
}
