#include "OrvoCore/DrawingWork.h"

#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QBrush>
#include <QTextItem>
#include <QTransform>

#include <algorithm>
#include <cmath>

namespace {

// What Qt's raster painter spends, in nanoseconds of one core: the least of several runs of
// drawings of each kind at thumbnail sizes (bench/thumbnail_decode shows the estimate beside the
// real time of its drawings). Not counted here: first touching the memory that the first drawing
// of a path takes (the form it is drawn from), which is charged as memory and bounded with it;
// on a machine where that is slow it adds up to about 30 µs a page.
constexpr double elementCost = 400;       // an element walked, to tally and to draw: its style applied and taken back
constexpr double callCost = 200;          // a draw call: state, clipping, span set-up
constexpr double pathCost = 10000;        // a path's first drawing: the form it is drawn from made
constexpr double pathPointCost = 150;     // a point of such a path
constexpr double pointCost = 50;          // a point of a polygon or line
constexpr double opaquePixelCost = 0.1;   // a pixel of a rectangle filled with one opaque colour
constexpr double fillPixelCost = 2.5;     // a pixel of a rectangle blended, or filled with a gradient
constexpr double shapePixelCost = 10;     // a pixel of the bounds of any other shape, filled smooth
constexpr double strokeLengthCost = 30;   // a pixel along a stroke, the width of a pixel
// A cell of the rasterizer: a pixel along an edge of a filled shape (or of the outline of a wide
// stroke) on the rows of the device. Dear when many edges cross each row, as in a shape that
// crosses itself over and over: the rasterizer then works in bands and again.
constexpr double cellCost = 30;
constexpr double crowdedCellCost = 2000;
constexpr double cellsPerRowAtCost = 8;
constexpr double strokePixelCost = 3;     // a pixel of a wider stroke
constexpr double wideCurveCost = 4000;    // offsetting one curve of a stroke as wide as the curve is long
constexpr double wideCurveLimit = 64;     // the stroker gives up refining past this
constexpr double glyphCost = 4000;        // a character laid out and drawn
constexpr double glyphPixelCost = 60;     // a pixel of the bounds of a line of text
constexpr double picturePixelCost = 8;    // a pixel of a picture drawn scaled and smoothed

double area(const QRectF &rect)
{
    return rect.isValid() ? rect.width() * rect.height() : 0;
}

// What rasterizing that many cells over that many rows costs.
double rasterCost(double cells, double rows)
{
    return cells * std::min(crowdedCellCost, cellCost * (1 + cells / (cellsPerRowAtCost * std::max(1.0, rows))));
}

// The length of the segment from a to b between the two rows: the rasterizer walks an edge over
// every row of the device it crosses, whether the edge is left or right of the device or not.
double lengthBetweenRows(QPointF a, QPointF b, double top, double bottom)
{
    const double dy = b.y() - a.y();
    const double length = std::hypot(b.x() - a.x(), dy);
    if (dy == 0)
        return a.y() >= top && a.y() <= bottom ? length : 0;
    const double t0 = std::clamp((top - a.y()) / dy, 0.0, 1.0);
    const double t1 = std::clamp((bottom - a.y()) / dy, 0.0, 1.0);
    return length * std::abs(t1 - t0);
}

// The length of the segment from a to b inside the rectangle (Liang-Barsky).
double clippedLength(QPointF a, QPointF b, const QRectF &clip)
{
    double t0 = 0;
    double t1 = 1;
    const double dx = b.x() - a.x();
    const double dy = b.y() - a.y();
    const double p[4] = {-dx, dx, -dy, dy};
    const double q[4] = {a.x() - clip.left(), clip.right() - a.x(), a.y() - clip.top(), clip.bottom() - a.y()};
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0) {
            if (q[i] < 0)
                return 0;
            continue;
        }
        const double t = q[i] / p[i];
        if (p[i] < 0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
        if (t0 > t1)
            return 0;
    }
    return std::hypot(dx, dy) * (t1 - t0);
}

class CountingEngine : public QPaintEngine {
public:
    explicit CountingEngine(QRectF canvas) : QPaintEngine(AllFeatures), m_canvas(canvas) {}

    double nanoseconds = 0;

    bool begin(QPaintDevice *) override { return true; }
    bool end() override { return true; }
    Type type() const override { return User; }

    void updateState(const QPaintEngineState &state) override
    {
        const DirtyFlags dirty = state.state();
        if (dirty & DirtyTransform)
            m_transform = state.transform();
        if (dirty & DirtyPen)
            m_pen = state.pen();
        if (dirty & DirtyBrush)
            m_brush = state.brush();
        if (dirty & DirtyOpacity)
            m_opacity = state.opacity();
        if (dirty & DirtyCompositionMode)
            m_composition = state.compositionMode();
    }

    void drawPath(const QPainterPath &path) override
    {
        nanoseconds += pathCost + (pathPointCost - pointCost) * path.elementCount();
        shape(path.elementCount(), [&path](int i) { return QPointF(path.elementAt(i)); },
              [&path](int i) { return path.elementAt(i).type; }, true);
    }
    void drawPolygon(const QPointF *points, int count, PolygonDrawMode mode) override
    {
        shape(count, [points](int i) { return points[i]; },
              [](int i) { return i == 0 ? QPainterPath::MoveToElement : QPainterPath::LineToElement; },
              mode != PolylineMode);
    }
    void drawPolygon(const QPoint *points, int count, PolygonDrawMode mode) override
    {
        shape(count, [points](int i) { return QPointF(points[i]); },
              [](int i) { return i == 0 ? QPainterPath::MoveToElement : QPainterPath::LineToElement; },
              mode != PolylineMode);
    }
    void drawRects(const QRectF *rects, int count) override
    {
        for (int i = 0; i < count; ++i)
            rectangle(rects[i], true);
    }
    void drawRects(const QRect *rects, int count) override
    {
        for (int i = 0; i < count; ++i)
            rectangle(QRectF(rects[i]), true);
    }
    void drawEllipse(const QRectF &rect) override { rectangle(rect, false); }
    void drawEllipse(const QRect &rect) override { rectangle(QRectF(rect), false); }
    void drawLines(const QLineF *lines, int count) override
    {
        for (int i = 0; i < count; ++i) {
            const QPointF ends[2] = {lines[i].p1(), lines[i].p2()};
            drawPolygon(ends, 2, PolylineMode);
        }
    }
    void drawLines(const QLine *lines, int count) override
    {
        for (int i = 0; i < count; ++i) {
            const QPointF ends[2] = {QPointF(lines[i].p1()), QPointF(lines[i].p2())};
            drawPolygon(ends, 2, PolylineMode);
        }
    }
    void drawPoints(const QPointF *, int count) override { nanoseconds += (callCost + pointCost) * count; }
    void drawPoints(const QPoint *, int count) override { nanoseconds += (callCost + pointCost) * count; }
    void drawPixmap(const QRectF &rect, const QPixmap &, const QRectF &) override { picture(rect); }
    void drawImage(const QRectF &rect, const QImage &, const QRectF &, Qt::ImageConversionFlags) override
    {
        picture(rect);
    }
    void drawTiledPixmap(const QRectF &rect, const QPixmap &, const QPointF &) override { picture(rect); }
    void drawTextItem(const QPointF &origin, const QTextItem &item) override
    {
        const QRectF bounds(origin.x(), origin.y() - item.ascent(), item.width(), item.ascent() + item.descent());
        nanoseconds += callCost + glyphCost * item.text().size()
            + glyphPixelCost * area(m_transform.mapRect(bounds).intersected(m_canvas));
    }

private:
    // How much the transform enlarges a length at most.
    double scale() const
    {
        return std::max(std::hypot(m_transform.m11(), m_transform.m12()), std::hypot(m_transform.m21(), m_transform.m22()));
    }

    // A rectangle upright on the device and on whole pixels is filled span by span; any other,
    // and an ellipse, as any shape (an ellipse as four curves).
    void rectangle(const QRectF &rect, bool rectangular)
    {
        const QPointF corners[5] = {rect.topLeft(), rect.topRight(), rect.bottomRight(), rect.bottomLeft(), rect.topLeft()};
        nanoseconds += pointCost * (rectangular ? -5 : 8);
        const auto whole = [](double v) { return std::abs(v - std::round(v)) < 1.0 / 64; };
        const QRectF device = m_transform.mapRect(rect);
        m_upright = rectangular && m_transform.type() <= QTransform::TxScale && whole(device.left()) && whole(device.top())
            && whole(device.right()) && whole(device.bottom());
        drawPolygon(corners, 5, OddEvenMode);
        m_upright = false;
    }

    // What filling a pixel costs with the current brush.
    double fillCost() const
    {
        if (!m_upright)
            return shapePixelCost;
        const bool opaque = m_brush.style() == Qt::SolidPattern && m_brush.color().alpha() == 255 && m_opacity >= 1
            && (m_composition == QPainter::CompositionMode_SourceOver || m_composition == QPainter::CompositionMode_Source);
        return opaque ? opaquePixelCost : fillPixelCost;
    }

    void picture(const QRectF &rect)
    {
        nanoseconds += callCost + picturePixelCost * area(m_transform.mapRect(rect).intersected(m_canvas));
    }

    // A path of count points (control points of curves among them), filled when closed and the
    // brush paints, stroked when the pen does. A stroke up to a pixel wide is drawn along its
    // length; a wider one is filled as its outline: both sides of every segment, a join between
    // segments and a cap at each end (as long as half a circle of the pen when round).
    template <typename PointAt, typename TypeAt>
    void shape(int count, PointAt pointAt, TypeAt typeAt, bool closed)
    {
        nanoseconds += callCost + pointCost * count;
        if (count <= 0)
            return;
        const bool filled = closed && m_brush.style() != Qt::NoBrush;
        const bool stroked = m_pen.style() != Qt::NoPen;
        if (!filled && !stroked)
            return;
        const double width = !stroked ? 0 : m_pen.isCosmetic() || m_pen.widthF() <= 0 ? 1 : m_pen.widthF() * scale();
        const bool wide = width > 1;
        const QRectF reach = m_canvas.adjusted(-width / 2, -width / 2, width / 2, width / 2);
        const double joinLength = std::min(m_pen.joinStyle() == Qt::RoundJoin ? M_PI * width / 2 : width, 2 * reach.height());
        const double capLength = std::min(m_pen.capStyle() == Qt::RoundCap ? M_PI * width / 2 : width, 2 * reach.height());
        double left = 0, top = 0, right = 0, bottom = 0;
        double length = 0;       // of the control polygon, within reach of the device
        double cells = 0;        // the control polygon's length on the rows within reach
        double outlineCells = 0; // of a wide stroke's joins and caps
        double wideCurves = 0;   // curves weighted by how wide they are stroked for their length
        QPointF previous;
        double curveLength = 0;
        int curvePoint = 0;
        for (int i = 0; i < count; ++i) {
            const QPointF point = m_transform.map(pointAt(i));
            if (i == 0) {
                left = right = point.x();
                top = bottom = point.y();
            } else {
                left = std::min(left, point.x());
                right = std::max(right, point.x());
                top = std::min(top, point.y());
                bottom = std::max(bottom, point.y());
            }
            const QPainterPath::ElementType type = typeAt(i);
            if (type == QPainterPath::MoveToElement) {
                outlineCells += 2 * capLength;
            } else if (i > 0) {
                const double inside = clippedLength(previous, point, reach);
                length += inside;
                cells += lengthBetweenRows(previous, point, reach.top(), reach.bottom());
                if (type != QPainterPath::CurveToDataElement)
                    outlineCells += joinLength;
                if (type == QPainterPath::CurveToElement) {
                    curvePoint = 1;
                    curveLength = inside;
                } else if (type == QPainterPath::CurveToDataElement && curvePoint > 0) {
                    curveLength += inside;
                    if (++curvePoint == 3) {
                        if (curveLength > 0 && wide)
                            wideCurves += std::min(wideCurveLimit, width / std::max(1.0, curveLength));
                        curvePoint = 0;
                    }
                }
            }
            previous = point;
        }
        const QRectF box = QRectF(QPointF(left, top), QPointF(right, bottom)).adjusted(-width / 2, -width / 2, width / 2, width / 2);
        const double bounds = area(box.intersected(m_canvas));
        const double rows = std::max(0.0, std::min(box.bottom(), reach.bottom()) - std::max(box.top(), reach.top()));
        if (filled) {
            // An upright rectangle is filled span by span, without the rasterizer.
            nanoseconds += fillCost() * bounds + (m_upright ? 0 : rasterCost(cells, rows));
        }
        if (stroked && !wide)
            nanoseconds += strokeLengthCost * length;
        if (stroked && wide) {
            nanoseconds += rasterCost(2 * cells + outlineCells, rows) + wideCurveCost * wideCurves
                + strokePixelCost * std::min(bounds, length * width);
        }
    }

    const QRectF m_canvas;
    QTransform m_transform;
    QPen m_pen;
    QBrush m_brush;
    double m_opacity = 1;
    QPainter::CompositionMode m_composition = QPainter::CompositionMode_SourceOver;
    bool m_upright = false; // the shape being tallied is a rectangle upright on whole pixels
};

} // namespace

DrawingWork::DrawingWork(QSize size)
    : m_size(size), m_engine(std::make_unique<CountingEngine>(QRectF(QPointF(0, 0), QSizeF(size))))
{
}

DrawingWork::~DrawingWork() = default;

double DrawingWork::walkNanoseconds(qint64 elements)
{
    return elementCost * double(elements);
}

double DrawingWork::leastNanoseconds(qint64 points, qint64 characters)
{
    return pointCost * double(points) + glyphCost * double(characters);
}

double DrawingWork::fillNanoseconds(QSize size)
{
    return fillPixelCost * double(std::max(0, size.width())) * double(std::max(0, size.height()));
}

double DrawingWork::nanoseconds() const
{
    return static_cast<const CountingEngine *>(m_engine.get())->nanoseconds;
}

QPaintEngine *DrawingWork::paintEngine() const
{
    return m_engine.get();
}

int DrawingWork::metric(PaintDeviceMetric metric) const
{
    // As an image of the same size: text is laid out for the same resolution.
    static const QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
    switch (metric) {
    case PdmWidth:
        return m_size.width();
    case PdmHeight:
        return m_size.height();
    case PdmWidthMM:
        return qRound(m_size.width() * 1000.0 / image.dotsPerMeterX());
    case PdmHeightMM:
        return qRound(m_size.height() * 1000.0 / image.dotsPerMeterY());
    case PdmNumColors:
        return image.colorCount();
    case PdmDepth:
        return image.depth();
    case PdmDpiX:
        return image.logicalDpiX();
    case PdmDpiY:
        return image.logicalDpiY();
    case PdmPhysicalDpiX:
        return image.physicalDpiX();
    case PdmPhysicalDpiY:
        return image.physicalDpiY();
    case PdmDevicePixelRatio:
        return 1;
    case PdmDevicePixelRatioScaled:
        return int(devicePixelRatioFScale());
    }
    return 0;
}
