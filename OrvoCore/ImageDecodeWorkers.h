#pragma once

#include "OrvoCore/ImageDecodeJob.h"

#include <QList>
#include <QString>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

// The worker processes that decode pictures for the program. A codec may take any time and
// memory its input asks of it, whatever the header said, and nothing can interrupt it inside
// the program; in a process of its own it can be stopped. So every decode of a picture the
// program did not make runs in one of a few workers started here (orvo-image-worker), each
// under a processor-time allowance and a memory allowance (its data segment, which counts
// everything a decoder allocates), and is killed and replaced when it runs over. It sends back
// only the finished pixels.
//
// The memory a job may hold is charged to the shared ImageDecodeBudget before the worker may
// take it: a fixed allowance for opening the picture, then what the worker's own estimate of
// the decode says (the worker asks, waits for its turn, and only then is let past its limit),
// so the budget counts what the workers can really hold.
//
// A decode is synchronous for its caller, who waits on its worker's socket and watches its
// processor time. stop() kills every worker at once: quitting never waits for a decode. A
// worker that crashes costs the one picture it was decoding.
class ImageDecodeWorkers {
public:
    struct Limits {
        // Processor time of one job: about a second of one core for a thumbnail (ordinary photos
        // take a few tens of milliseconds), more for a picture read whole.
        std::chrono::milliseconds thumbnailProcessor{1000};
        std::chrono::milliseconds fullProcessor{10000};
        // Time of the clock a job or a worker's start may take whatever the machine runs: only
        // for a worker that waits for something that never comes, never for slow work.
        std::chrono::milliseconds wall{60000};
        // What a job holds before its estimate is charged: the file's head, a camera-raw file's
        // metadata and preview, a drawing's text while it is checked (charged again then).
        qint64 openingBytes = 32LL * 1024 * 1024;
        int maximumWorkers = 4;
        // A worker left idle this long ends; the next job starts another.
        std::chrono::milliseconds idle{60000};
    };

    struct Statistics {
        qint64 jobs = 0;
        qint64 workersStarted = 0;
        qint64 killedForTime = 0;   // processor time or the clock
        qint64 killedForMemory = 0; // resident memory past the allowance
        qint64 ended = 0;           // ended during a job by themselves: crashed, or refused an allocation
    };

    static ImageDecodeWorkers &shared();
    ImageDecodeWorkers();
    ~ImageDecodeWorkers();
    ImageDecodeWorkers(const ImageDecodeWorkers &) = delete;
    ImageDecodeWorkers &operator=(const ImageDecodeWorkers &) = delete;

    // Runs the job in a worker, waiting for one when all are busy; an empty result when the
    // picture is refused, its worker ran over or crashed, no worker can be started, or after
    // stop().
    ImageDecodeResult run(const ImageDecodeJob &job);

    // Kills every worker, running or idle, and refuses new jobs from then on. For the end of the
    // program: the callers waiting for a decode return at once.
    void stop();

    Limits limits() const;
    void setLimits(const Limits &limits);
    Statistics statistics() const;
    // The worker processes now running.
    QList<pid_t> processes() const;

    // The worker program: $ORVO_IMAGE_WORKER when set, else the one installed beside the program
    // (libexec/ferrolink below the program's prefix), else the one of the build tree. Empty when
    // none is there.
    static QString program();

private:
    struct Worker;
    std::shared_ptr<Worker> take();
    void giveBack(const std::shared_ptr<Worker> &worker, bool reusable);
    std::shared_ptr<Worker> start();
    enum class Outcome { Done, NotStarted, Failed };
    ImageDecodeResult runOn(Worker &worker, const ImageDecodeJob &job, Outcome *outcome);
    void end(Worker &worker);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Limits m_limits;
    Statistics m_statistics;
    QList<std::shared_ptr<Worker>> m_idle;
    QList<std::shared_ptr<Worker>> m_busy;
    int m_starting = 0;
    bool m_stopped = false;
};
