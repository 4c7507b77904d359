#pragma once

#include <QPaintDevice>
#include <QSize>

#include <memory>

class QPaintEngine;

// A paint device that draws nothing and tallies what drawing the same calls on a raster image of
// its size would cost: each call, each point of its paths, each pixel it fills or strokes (within
// the device), the offsetting of curves stroked wide, each glyph and each pixel of a picture.
// Qt's SVG reader is made to draw a drawing here first, so that a drawing too dear to draw is
// refused before any of the real drawing begins (which nothing can interrupt); it sees every
// transform, style and use as the real drawing does.
class DrawingWork : public QPaintDevice {
public:
    explicit DrawingWork(QSize size);
    ~DrawingWork() override;

    // Estimated nanoseconds of one core; not a number when a drawing's figures overflow it.
    double nanoseconds() const;

    // What walking that many elements takes, whatever they draw.
    static double walkNanoseconds(qint64 elements);
    // The least that drawing that many path points and characters takes, whatever their size.
    static double leastNanoseconds(qint64 points, qint64 characters);
    // What filling the whole of a device of that size takes once.
    static double fillNanoseconds(QSize size);

    QPaintEngine *paintEngine() const override;

protected:
    int metric(PaintDeviceMetric metric) const override;

private:
    QSize m_size;
    std::unique_ptr<QPaintEngine> m_engine;
};
