// orvo-image-worker: decodes pictures for ImageDecodeWorkers, one job at a time, on the socket
// it is given as descriptor 3, under the processor time and memory each job allows. Built
// without sanitizers whatever the rest is built with: they reserve terabytes of address space
// and account memory their own way, and a limit on the data segment must count what the
// decoders allocate and nothing else.

#include "OrvoCore/ImageDecodeJob.h"

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QThreadPool>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace ImageDecodeWire;

namespace {

constexpr int channel = 3;
// Messages of one job passed on to the program; a damaged file can make a decoder complain for
// every row.
constexpr int messagesPerJob = 64;
constexpr size_t keptFreeBytes = 16 * 1024 * 1024;

bool inJob = false;
int messagesLeft = 0;
QtMessageHandler previousHandler = nullptr;

void forward(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (!inJob) {
        previousHandler(type, context, message);
        return;
    }
    if (messagesLeft <= 0)
        return;
    --messagesLeft;
    Writer w;
    w.u32(quint32(type));
    w.bytes(message.toUtf8().left(4000));
    writeMessage(channel, Type::Log, w.data());
}

// The data segment's size now (VmData): what the process allocated, its heap and private
// mappings, not the files it maps to read.
qint64 dataBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return -1;
    const QByteArray text = status.read(8192);
    const qsizetype at = text.indexOf("VmData:");
    if (at < 0)
        return -1;
    return text.mid(at + 7, text.indexOf('\n', at) - at - 7).trimmed().split(' ').value(0).toLongLong() * 1024;
}

void limitData(rlim_t bytes)
{
    rlimit limit{};
    ::getrlimit(RLIMIT_DATA, &limit);
    limit.rlim_cur = std::min(bytes, limit.rlim_max);
    ::setrlimit(RLIMIT_DATA, &limit);
}

void limitProcessor(rlim_t seconds)
{
    rlimit limit{};
    ::getrlimit(RLIMIT_CPU, &limit);
    limit.rlim_cur = std::min(seconds, limit.rlim_max);
    ::setrlimit(RLIMIT_CPU, &limit);
}

double processorSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool readMessage(Header *header, QByteArray *body, int idleMs)
{
    pollfd p{channel, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&p, 1, idleMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return false;
    if (!readAll(channel, reinterpret_cast<char *>(header), sizeof *header) || header->length > maximumBody)
        return false;
    body->resize(qsizetype(header->length));
    return readAll(channel, body->data(), body->size());
}

// Everything the first decodes would load (image format plugins, the font database, the one
// thread that smooth scaling uses) is loaded before the first job, so that a job's allowance
// is spent on its own picture.
void warmUp()
{
    QImage picture(600, 600, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::white);
    {
        QPainter painter(&picture);
        painter.drawText(QPointF(10, 50), QStringLiteral("Warm"));
        painter.drawEllipse(QRectF(10, 10, 500, 500));
    }
    const QImage small = picture.scaled(100, 100, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    Q_UNUSED(small);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    const QImage decoded = QImage::fromData(png);
    Q_UNUSED(decoded);
    const QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">"
                           "<text x=\"0\" y=\"9\">x</text></svg>";
    ImageDecodeJob job;
    job.bytes = svg;
    job.maxPixelSize = 8;
    decodeHere(job, [](qint64) { return true; });
    QImageReader::supportedImageFormats();
}

void runJob(const ImageDecodeJob &job, quint64 processorMs, quint64 openingBytes)
{
    if (!writeMessage(channel, Type::Started, {}))
        std::_Exit(0);
    const qint64 base = std::max<qint64>(0, dataBytes());
    limitData(rlim_t(base + qint64(openingBytes)));
    limitProcessor(rlim_t(std::ceil(processorSeconds() + processorMs / 1000.0)) + 1);
    inJob = true;
    messagesLeft = messagesPerJob;
    ImageDecodeResult result = decodeHere(job, [&](qint64 cost) {
        Writer w;
        w.u64(quint64(std::max<qint64>(0, cost)));
        Header header;
        QByteArray body;
        if (!writeMessage(channel, Type::Charge, w.data()) || !readMessage(&header, &body, -1)
            || header.type != quint32(Type::Grant))
            std::_Exit(0);
        Reader r(body);
        const bool granted = r.u8() != 0 && r.ok();
        if (granted)
            limitData(rlim_t(base + qint64(openingBytes) + cost));
        return granted;
    });
    inJob = false;
    quint64 pixelBytes = 0;
    const QByteArray head = resultHead(result, &pixelBytes);
    Writer length;
    length.u64(quint64(head.size()));
    const bool sent = writeMessage(channel, Type::Result, length.data(), quint64(head.size()) + pixelBytes)
        && writeAll(channel, head.constData(), head.size())
        && (!result.image || writeAll(channel, reinterpret_cast<const char *>(result.image->constBits()), qint64(pixelBytes)));
    result = {};
    limitData(RLIM_INFINITY);
    limitProcessor(RLIM_INFINITY);
    ::malloc_trim(0);
    if (!sent)
        std::_Exit(0);
}

} // namespace

int main(int argc, char **argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    int idleMs = 60000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--idle-ms") == 0)
            idleMs = std::max(1000, std::atoi(argv[i + 1]));
    }
    if (::fcntl(channel, F_GETFD) < 0) {
        std::fprintf(stderr, "orvo-image-worker: started by ImageDecodeWorkers only\n");
        return 2;
    }
    QGuiApplication application(argc, argv);
    previousHandler = qInstallMessageHandler(forward);
    // One smoothing thread, started now and kept: a decode makes no threads of its own.
    QThreadPool::globalInstance()->setMaxThreadCount(1);
    QThreadPool::globalInstance()->setExpiryTimeout(-1);
    warmUp();
    if (!writeMessage(channel, Type::Ready, {}))
        return 0;
    const qint64 startData = dataBytes();
    for (;;) {
        Header header;
        QByteArray body;
        if (!readMessage(&header, &body, idleMs) || header.type != quint32(Type::Job))
            return 0;
        quint64 processorMs = 0;
        quint64 openingBytes = 0;
        const std::optional<ImageDecodeJob> job = readJob(body, &processorMs, &openingBytes);
        body = {};
        if (!job)
            return 0;
        runJob(*job, processorMs, openingBytes);
        // The next job could use, besides its allowance, what the heap keeps free inside the
        // data segment; and caches grow. Past a little of either, the process ends, and with
        // it what it held: the next job gets a fresh worker.
        if (::mallinfo2().fordblks > keptFreeBytes || (startData > 0 && dataBytes() > startData + 128 * 1024 * 1024))
            return 0;
    }
}
