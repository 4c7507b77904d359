/*
 * Assembles the signature, header, one compressed data chunk and end chunk in a byte array,
 * feeding zlib the same row buffer once per line of the picture.
 */
#pragma once

#include <QByteArray>
#include <QRgb>
#include <QtEndian>

#include <zlib.h>

namespace TestSupport {

// A PNG of one colour, compressed row by row: a picture of tens of megapixels in a few hundred
// kilobytes, made without holding it.
inline QByteArray plainPng(int width, int height, QRgb colour)
{
    QByteArray png("\x89PNG\r\n\x1A\n", 8);
    // The length word counts the data alone, while the checksum covers type and data: IEND has
    // length 0 but still a checksum.
    const auto chunk = [&png](const char *type, const QByteArray &data) {
        const QByteArray body = QByteArray(type, 4) + data;
        char word[4];
        qToBigEndian(quint32(data.size()), word);
        png.append(word, 4);
        png.append(body);
        qToBigEndian(quint32(crc32(0, reinterpret_cast<const Bytef *>(body.constData()), uInt(body.size()))), word);
        png.append(word, 4);
    };
    QByteArray header(13, '\0');
    qToBigEndian(quint32(width), header.data());
    qToBigEndian(quint32(height), header.data() + 4);
    header[8] = 8; // bits per channel
    header[9] = 6; // RGBA
    chunk("IHDR", header);
    // Byte 0 of a row is its filter type and stays 0 (none). At width 2 the row has 9 bytes, with
    // the second pixel in bytes 5 to 8.
    QByteArray row(1 + 4 * qsizetype(width), '\0');
    for (int x = 0; x < width; ++x) {
        row[1 + 4 * x] = char(qRed(colour));
        row[2 + 4 * x] = char(qGreen(colour));
        row[3 + 4 * x] = char(qBlue(colour));
        row[4 + 4 * x] = char(qAlpha(colour));
    }
    z_stream stream{};
    if (deflateInit(&stream, 9) != Z_OK)
        qFatal("deflateInit failed");
    QByteArray compressed;
    char out[64 * 1024];
    // One pass more than there are rows: the extra one brings no input and finishes the stream.
    for (int y = 0; y <= height; ++y) {
        const bool last = y == height;
        stream.next_in = reinterpret_cast<Bytef *>(last ? nullptr : row.data());
        stream.avail_in = last ? 0 : uInt(row.size());
        int status;
        // A full output buffer may mean more is pending, so deflate runs again.
        do {
            stream.next_out = reinterpret_cast<Bytef *>(out);
            stream.avail_out = sizeof out;
            status = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            compressed.append(out, qsizetype(sizeof out - stream.avail_out));
        } while (stream.avail_out == 0 || (last && status != Z_STREAM_END));
    }
    deflateEnd(&stream);
    chunk("IDAT", compressed);
    chunk("IEND", {});
    return png;
}

} // namespace TestSupport
