#pragma once

#include <QByteArray>

namespace TestSupport {

// The elements of `count` stroked paths of `arcs` large arcs each, from a fixed seed: the reader
// holds every arc as curves, and stroking them costs their length.
inline QByteArray arcPathElements(int count, int arcs)
{
    QByteArray body;
    quint32 seed = 7;
    const auto next = [&seed](int range) {
        seed = seed * 1103515245u + 12345u;
        return QByteArray::number((seed >> 8) % quint32(range));
    };
    for (int i = 0; i < count; ++i) {
        QByteArray d = "M" + next(1000) + " " + next(1000);
        for (int arc = 0; arc < arcs; ++arc)
            d += " A" + next(800) + " " + next(800) + " 0 1 1 " + next(1000) + " " + next(1000);
        body += "<path d=\"" + d + "\" stroke=\"black\" stroke-width=\"3\" fill=\"none\"/>";
    }
    return body;
}

} // namespace TestSupport
