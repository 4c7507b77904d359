#pragma once

#include <QByteArray>
#include <QImage>
#include <QSizeF>
#include <QString>

#include <functional>
#include <optional>

// One decode of a picture the program did not make, as a worker process runs it
// (ImageDecodeWorkers), and what comes back. Also the messages between the program and a
// worker over their socket: a header (type and length) and a body of fixed-width fields.
struct ImageDecodeJob {
    enum class Kind : quint8 {
        Thumbnail, // image 0, orientation applied, at most maxPixelSize (none: full size)
        Full,      // image 0 as stored
        PixelSize, // the stored size, nothing decoded
        Readable,  // whether it is a picture at all, nothing decoded
    };

    Kind kind = Kind::Thumbnail;
    QString path;     // the file, or
    QByteArray bytes; // the picture itself when path is empty
    std::optional<int> maxPixelSize;

    // What the job may cost at most, told by its kind: a thumbnail far less than a full picture.
    qint64 maximumCost() const;
};

struct ImageDecodeResult {
    std::optional<QImage> image;
    std::optional<QSizeF> size;
    bool readable = false;
};

// Runs the job in this process: what a worker does with it, and what tests run under the
// sanitizers. charge is asked before the decode holds what it is estimated to cost (each call
// replaces the one before) and refuses the job by returning false.
ImageDecodeResult decodeHere(const ImageDecodeJob &job, const std::function<bool(qint64)> &charge);

namespace ImageDecodeWire {

enum class Type : quint32 {
    Ready = 1,   // worker: started and able to decode
    Job = 2,     // program: a job, with the processor time and memory it may take before charges
    Started = 3, // worker: took the job
    Charge = 4,  // worker: the decode will hold this much; waits for Grant
    Grant = 5,   // program: whether it may
    Log = 6,     // worker: a message of the decoders, shown by the program
    Result = 7,  // worker: the job's result
};

struct Header {
    quint32 type = 0;
    quint32 reserved = 0;
    quint64 length = 0;
};
static_assert(sizeof(Header) == 16);

// The largest body the program reads from a worker: a full picture at the size limit and some.
inline constexpr quint64 maximumBody = quint64(1) << 31;

// Fields appended little-endian, and read back with bounds checks.
class Writer {
public:
    void u8(quint8 v) { m_bytes.append(char(v)); }
    void u32(quint32 v);
    void u64(quint64 v);
    void f64(double v);
    void bytes(const QByteArray &b);
    const QByteArray &data() const { return m_bytes; }

private:
    QByteArray m_bytes;
};

class Reader {
public:
    explicit Reader(const QByteArray &bytes) : m_bytes(bytes) {}
    quint8 u8();
    quint32 u32();
    quint64 u64();
    double f64();
    QByteArray bytes(quint64 limit);
    // False once a read went past the end.
    bool ok() const { return m_ok; }

private:
    const char *take(qsizetype n);
    const QByteArray &m_bytes;
    qsizetype m_at = 0;
    bool m_ok = true;
};

QByteArray jobBody(const ImageDecodeJob &job, quint64 processorMs, quint64 memoryBytes);
// The job, its processor milliseconds and its memory before charges; none when damaged.
std::optional<ImageDecodeJob> readJob(const QByteArray &body, quint64 *processorMs, quint64 *memoryBytes);

// A result's body without the pixels, which follow it in the same message.
QByteArray resultHead(const ImageDecodeResult &result, quint64 *pixelBytes);
// Reads a result whose head is in body; the pixels are read into the image by readPixels.
// None when damaged or larger than maximumBytes.
std::optional<ImageDecodeResult> readResultHead(const QByteArray &body, qint64 maximumBytes, quint64 *pixelBytes);

// Blocking whole writes and reads on a socket (no SIGPIPE); false on end or error.
bool writeAll(int fd, const char *data, qint64 length);
bool readAll(int fd, char *data, qint64 length);
bool writeMessage(int fd, Type type, const QByteArray &body, quint64 extraLength = 0);

} // namespace ImageDecodeWire
