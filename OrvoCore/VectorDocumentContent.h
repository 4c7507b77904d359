#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>

class OrvoXmlText;

// The text of a checked drawing as the SVG reader is given it, and what the reader will hold and
// draw of it, counted in one pass of the stream reader before the SVG reader sees anything.
//
// Qt's SVG reader opens what a drawing names: a picture by path (also a device, a pipe or a FIFO,
// which would hold the thread for good) and a style sheet named by an instruction; it decodes an
// embedded picture whole, also one that is a drawing itself, which nothing would have checked.
// So the text is written anew from what the stream reader read (entities expanded, the same
// elements, attributes and text): without instructions, comments and document type, without any
// reference that is not to an element of the drawing itself, and with only those embedded
// pictures that pass the limits of any other picture (ImageDecodeCost), each written back as the
// very bytes that were checked; the others are left out and the drawing is drawn without them.
//
// The SVG reader draws an element that <use> names once for each use, so the elements, path
// points and characters drawn are counted with the uses expanded (each element counted once,
// however often it is used); a drawing whose uses form a cycle is refused.
class VectorDocumentContent {
public:
    // What the rest of the library's readers refuse too.
    static constexpr int maximumDepth = 128;

    // The content of the checked text; see refusal(). maximumPictureCost: the most one embedded
    // picture's decode may cost.
    static VectorDocumentContent read(OrvoXmlText &checked, qint64 maximumPictureCost);

    // Why the drawing is refused (not well formed, nested too deep, uses in a cycle); nothing
    // when it is drawn.
    const std::optional<QString> &refusal() const { return m_refusal; }
    // The text the SVG reader is given, UTF-8.
    const QByteArray &text() const { return m_text; }

    qint64 elements() const { return m_elements; }
    // Characters outside markup, white space between elements among them.
    qint64 characters() const { return m_characters; }
    qint64 paths() const { return m_paths; }
    // Points of the paths and polygons as the SVG reader keeps them: an arc is kept as up to four
    // curves, a curve as three points.
    qint64 pathPoints() const { return m_pathPoints; }
    // What decoding the embedded pictures kept costs, all together.
    qint64 pictureCost() const { return m_pictureCost; }
    int picturesLeftOut() const { return m_picturesLeftOut; }
    int referencesLeftOut() const { return m_referencesLeftOut; }

    // With the uses expanded (characters: those of text elements); saturating at maximumCount.
    qint64 drawnElements() const { return m_drawnElements; }
    qint64 drawnPathPoints() const { return m_drawnPathPoints; }
    qint64 drawnCharacters() const { return m_drawnCharacters; }
    static constexpr qint64 maximumCount = qint64(1) << 60;

    // The points the SVG reader makes of path data (an upper bound where the data is damaged).
    static qint64 pathDataPoints(QStringView data);

private:
    std::optional<QString> m_refusal;
    QByteArray m_text;
    qint64 m_elements = 0;
    qint64 m_characters = 0;
    qint64 m_paths = 0;
    qint64 m_pathPoints = 0;
    qint64 m_pictureCost = 0;
    int m_picturesLeftOut = 0;
    int m_referencesLeftOut = 0;
    qint64 m_drawnElements = 0;
    qint64 m_drawnPathPoints = 0;
    qint64 m_drawnCharacters = 0;
};
