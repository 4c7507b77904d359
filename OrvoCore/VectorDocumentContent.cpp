#include "OrvoCore/VectorDocumentContent.h"

#include "OrvoCore/ImageDecodeCost.h"
#include "OrvoCore/OrvoXmlText.h"

#include <QHash>
#include <QList>
#include <QXmlStreamReader>

#include <algorithm>
#include <vector>

namespace {

constexpr qint64 saturated = VectorDocumentContent::maximumCount;

qint64 plus(qint64 a, qint64 b)
{
    return std::min(saturated, a + b);
}

qint64 times(qint64 a, qint64 b)
{
    return b != 0 && a > saturated / b ? saturated : std::min(saturated, a * b);
}

bool isDigit(QChar c)
{
    return c >= u'0' && c <= u'9';
}

// The end of the number that starts at i (sign, digits, fraction, exponent), i itself when
// none starts there.
qsizetype numberEnd(QStringView text, qsizetype i)
{
    const qsizetype start = i;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-'))
        ++i;
    const qsizetype digits = i;
    while (i < text.size() && isDigit(text[i]))
        ++i;
    if (i < text.size() && text[i] == u'.') {
        ++i;
        while (i < text.size() && isDigit(text[i]))
            ++i;
    }
    if (i == digits || (i == digits + 1 && text[digits] == u'.'))
        return start;
    if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
        qsizetype exponent = i + 1;
        if (exponent < text.size() && (text[exponent] == u'+' || text[exponent] == u'-'))
            ++exponent;
        if (exponent < text.size() && isDigit(text[exponent])) {
            i = exponent;
            while (i < text.size() && isDigit(text[i]))
                ++i;
        }
    }
    return i;
}

qint64 numbersIn(QStringView text)
{
    qint64 numbers = 0;
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype end = numberEnd(text, i);
        if (end > i) {
            ++numbers;
            i = end;
        } else {
            ++i;
        }
    }
    return numbers;
}

// The XML text written anew, UTF-8, escaped so that the stream reader reads back exactly what it
// read: markup characters, and in attribute values the white space that a reader would fold.
class Writer {
public:
    explicit Writer(QByteArray &out) : m_out(out) {}

    void startElement(QStringView name)
    {
        closeStartTag();
        m_out += '<';
        append(name, false);
        m_startTagOpen = true;
    }
    void attribute(QStringView name, QStringView value)
    {
        m_out += ' ';
        append(name, false);
        m_out += "=\"";
        append(value, true);
        m_out += '"';
    }
    void endElement(QStringView name)
    {
        if (m_startTagOpen) {
            m_out += "/>";
            m_startTagOpen = false;
            return;
        }
        m_out += "</";
        append(name, false);
        m_out += '>';
    }
    void characters(QStringView text)
    {
        closeStartTag();
        append(text, false);
    }

private:
    void closeStartTag()
    {
        if (m_startTagOpen) {
            m_out += '>';
            m_startTagOpen = false;
        }
    }
    void append(QStringView text, bool attribute)
    {
        // Written in place: at most six bytes for each UTF-16 unit ("&quot;", "&#10;").
        const qsizetype at = m_out.size();
        m_out.resize(at + 6 * text.size());
        char *out = m_out.data() + at;
        const auto put = [&out](const char *escaped) {
            while (*escaped)
                *out++ = *escaped++;
        };
        for (qsizetype i = 0; i < text.size(); ++i) {
            const char16_t c = text[i].unicode();
            if (c < 0x80) {
                switch (c) {
                case u'&': put("&amp;"); break;
                case u'<': put("&lt;"); break;
                case u'>': put("&gt;"); break;
                case u'"': attribute ? put("&quot;") : put("\""); break;
                case u'\t': attribute ? put("&#9;") : put("\t"); break;
                case u'\n': attribute ? put("&#10;") : put("\n"); break;
                case u'\r': put("&#13;"); break;
                default: *out++ = char(c);
                }
            } else if (c < 0x800) {
                *out++ = char(0xC0 | (c >> 6));
                *out++ = char(0x80 | (c & 0x3F));
            } else if (QChar::isHighSurrogate(c) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
                const char32_t u = QChar::surrogateToUcs4(c, text[++i].unicode());
                *out++ = char(0xF0 | (u >> 18));
                *out++ = char(0x80 | ((u >> 12) & 0x3F));
                *out++ = char(0x80 | ((u >> 6) & 0x3F));
                *out++ = char(0x80 | (u & 0x3F));
            } else {
                *out++ = char(0xE0 | (c >> 12));
                *out++ = char(0x80 | ((c >> 6) & 0x3F));
                *out++ = char(0x80 | (c & 0x3F));
            }
        }
        m_out.truncate(out - m_out.constData());
    }

    QByteArray &m_out;
    bool m_startTagOpen = false;
};

// A name without its prefix. The SVG reader reads without namespaces, as the names are written
// (a prefix nobody declared is no error), and knows elements by the name after any prefix.
QStringView localName(QStringView qualified)
{
    return qualified.sliced(qualified.lastIndexOf(u':') + 1);
}

// An attribute that names something by address: an element of the drawing ("#name") or anything
// else.
bool isReference(const QXmlStreamAttribute &attribute)
{
    return localName(attribute.qualifiedName()) == u"href";
}

// An element whose characters are laid out and drawn.
bool isText(QStringView name)
{
    return name == u"text" || name == u"textArea";
}

bool namesAnElementOfTheDrawing(QStringView reference)
{
    return reference.trimmed().startsWith(u'#');
}

// The picture an image element embeds, as the SVG reader finds it: it reads "xlink:href" only,
// and a value that starts with "data" holds the picture after its last "base64,".
std::optional<QByteArray> embeddedPicture(const QXmlStreamAttributes &attributes)
{
    const QStringView value = attributes.value(QLatin1StringView("xlink:href")).trimmed();
    if (!value.startsWith(u"data"))
        return std::nullopt;
    const qsizetype at = value.lastIndexOf(u"base64,");
    if (at < 0)
        return std::nullopt;
    return QByteArray::fromBase64(value.sliced(at + 7).toLatin1());
}

struct Node {
    qint64 parent = -1;
    qint64 firstChild = -1;
    qint64 lastChild = -1;
    qint64 nextSibling = -1;
    qint64 points = 0;
    qint64 characters = 0;
    QString use; // the identifier a <use> names
};

struct Totals {
    qint64 elements = 0;
    qint64 points = 0;
    qint64 characters = 0;
};

} // namespace

qint64 VectorDocumentContent::pathDataPoints(QStringView data)
{
    // The points one group of numbers after a command makes, and how many numbers it takes.
    const auto pointsOf = [](QChar command) -> qint64 {
        switch (command.toUpper().unicode()) {
        case u'C': case u'S': case u'Q': case u'T': return 3; // quadratic curves are kept as cubic ones
        case u'A': return 13; // up to four curves and a line
        default: return 1;
        }
    };
    const auto arity = [](QChar command) -> qint64 {
        switch (command.toUpper().unicode()) {
        case u'H': case u'V': return 1;
        case u'C': return 6;
        case u'S': case u'Q': return 4;
        case u'A': return 7;
        default: return 2;
        }
    };
    qint64 points = 0;
    QChar command;
    qint64 numbers = 0;
    const auto groups = [&] {
        if (!command.isNull() && numbers > 0)
            points = plus(points, times((numbers + arity(command) - 1) / arity(command), pointsOf(command)));
    };
    for (qsizetype i = 0; i < data.size();) {
        const QChar c = data[i];
        if (QStringView(u"MmLlHhVvCcSsQqTtAaZz").contains(c)) {
            groups();
            command = c;
            numbers = 0;
            if (c == u'Z' || c == u'z')
                points = plus(points, 1);
            ++i;
            continue;
        }
        // An arc's two flags are one character each, and may be written without a separator.
        const bool flag = (command == u'A' || command == u'a') && (numbers % 7 == 3 || numbers % 7 == 4);
        const qsizetype end = flag && (c == u'0' || c == u'1') ? i + 1 : numberEnd(data, i);
        if (end > i) {
            ++numbers;
            i = end;
        } else {
            ++i;
        }
    }
    groups();
    return points;
}

VectorDocumentContent VectorDocumentContent::read(OrvoXmlText &checked, qint64 maximumPictureCost)
{
    VectorDocumentContent content;
    const auto refuse = [&content](QString why) {
        content.m_refusal = std::move(why);
        content.m_text.clear();
        return content;
    };

    QXmlStreamReader reader;
    reader.setNamespaceProcessing(false);
    checked.feedAll(reader);
    Writer writer(content.m_text);
    std::vector<Node> nodes;
    nodes.reserve(size_t(checked.shape().elements));
    QHash<QString, QList<qint64>> named;
    std::vector<qint64> open;
    int openTexts = 0; // open elements whose characters are drawn as text
    qint64 glyphPoints = 0; // of the most complex glyph of a font the drawing defines

    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            if (open.size() >= size_t(maximumDepth))
                return refuse(OrvoXmlText::tooDeepText());
            const QStringView name = localName(reader.qualifiedName());
            const QXmlStreamAttributes attributes = reader.attributes();
            std::optional<QByteArray> picture;
            if (name == u"image") {
                picture = embeddedPicture(attributes);
                const std::optional<qint64> cost =
                    picture ? ImageDecodeCost::ofWholePicture(*picture, maximumPictureCost) : std::nullopt;
                if (!cost) {
                    ++content.m_picturesLeftOut;
                    reader.skipCurrentElement();
                    break;
                }
                content.m_pictureCost += *cost;
            }

            const qint64 index = qint64(nodes.size());
            Node node;
            if (!open.empty()) {
                node.parent = open.back();
                Node &parent = nodes[size_t(node.parent)];
                if (parent.lastChild >= 0)
                    nodes[size_t(parent.lastChild)].nextSibling = index;
                else
                    parent.firstChild = index;
                parent.lastChild = index;
            }
            writer.startElement(reader.qualifiedName());
            for (const QXmlStreamAttribute &attribute : attributes) {
                const QStringView qualified = attribute.qualifiedName();
                const QStringView value = attribute.value();
                if (isReference(attribute) && (picture || !namesAnElementOfTheDrawing(value))) {
                    if (!picture)
                        ++content.m_referencesLeftOut;
                    continue;
                }
                writer.attribute(qualified, value);
                if (qualified == u"id" || qualified == u"xml:id")
                    named[value.toString()].append(index);
                else if (isReference(attribute) && name == u"use")
                    node.use = value.trimmed().sliced(1).toString();
                else if (qualified == u"d" && name == u"path")
                    node.points = pathDataPoints(value);
                else if (qualified == u"points" && (name == u"polyline" || name == u"polygon"))
                    node.points = numbersIn(value) / 2 + 1;
                else if (qualified == u"d" && (name == u"glyph" || name == u"missing-glyph"))
                    glyphPoints = std::max(glyphPoints, pathDataPoints(value));
            }
            // The very bytes checked, whatever else the value held.
            if (picture)
                writer.attribute(u"xlink:href", QString(QLatin1StringView("data:;base64,") + QLatin1StringView(picture->toBase64())));
            content.m_paths += name == u"path" ? 1 : 0;
            content.m_pathPoints = plus(content.m_pathPoints, node.points);
            nodes.push_back(std::move(node));
            open.push_back(index);
            openTexts += isText(name) ? 1 : 0;
            break;
        }
        case QXmlStreamReader::EndElement:
            writer.endElement(reader.qualifiedName());
            open.pop_back();
            openTexts -= isText(localName(reader.qualifiedName())) ? 1 : 0;
            break;
        case QXmlStreamReader::Characters:
            if (open.empty())
                break;
            if (openTexts > 0)
                nodes[size_t(open.back())].characters += reader.text().size();
            content.m_characters += reader.text().size();
            writer.characters(reader.text());
            break;
        default:
            // The document type (its entities are expanded in place), comments, instructions
            // (a style sheet by address among them), references to external entities.
            break;
        }
    }
    if (reader.hasError())
        return refuse(reader.errorString());
    content.m_elements = qint64(nodes.size());

    // Totals of each element with the uses below it expanded: its own, its children's, and for a
    // use the largest of the elements of that name, each element once.
    std::vector<Totals> totals(nodes.size());
    enum State : char { Unvisited, Counting, Counted };
    std::vector<State> state(nodes.size(), Unvisited);
    struct Frame {
        qint64 node;
        qsizetype target;
        qint64 child;
    };
    std::vector<Frame> stack;
    const auto targetsOf = [&named](const Node &node) -> const QList<qint64> * {
        if (node.use.isEmpty())
            return nullptr;
        const auto found = named.constFind(node.use);
        return found == named.cend() ? nullptr : &*found;
    };
    const auto enter = [&](qint64 index) {
        state[size_t(index)] = Counting;
        stack.push_back({index, 0, nodes[size_t(index)].firstChild});
    };
    for (qint64 root = 0; root < qint64(nodes.size()); ++root) {
        if (state[size_t(root)] != Unvisited)
            continue;
        enter(root);
        while (!stack.empty()) {
            Frame &frame = stack.back();
            const Node &node = nodes[size_t(frame.node)];
            const QList<qint64> *targets = targetsOf(node);
            if (targets && frame.target < targets->size()) {
                const qint64 target = targets->at(frame.target++);
                if (state[size_t(target)] == Counting)
                    return refuse(QStringLiteral("The drawing uses its elements in a cycle."));
                if (state[size_t(target)] == Unvisited)
                    enter(target);
                continue;
            }
            if (frame.child >= 0) {
                const qint64 child = frame.child;
                frame.child = nodes[size_t(child)].nextSibling;
                if (state[size_t(child)] == Unvisited)
                    enter(child);
                continue;
            }
            Totals sum{1, node.points, node.characters};
            for (qint64 child = node.firstChild; child >= 0; child = nodes[size_t(child)].nextSibling) {
                const Totals &c = totals[size_t(child)];
                sum = {plus(sum.elements, c.elements), plus(sum.points, c.points), plus(sum.characters, c.characters)};
            }
            if (targets) {
                Totals used;
                for (const qint64 target : *targets) {
                    const Totals &t = totals[size_t(target)];
                    used = {std::max(used.elements, t.elements), std::max(used.points, t.points),
                            std::max(used.characters, t.characters)};
                }
                sum = {plus(sum.elements, used.elements), plus(sum.points, used.points),
                       plus(sum.characters, used.characters)};
            }
            totals[size_t(frame.node)] = sum;
            state[size_t(frame.node)] = Counted;
            stack.pop_back();
        }
        if (nodes[size_t(root)].parent < 0) {
            const Totals &t = totals[size_t(root)];
            content.m_drawnElements = plus(content.m_drawnElements, t.elements);
            content.m_drawnPathPoints = plus(content.m_drawnPathPoints, t.points);
            content.m_drawnCharacters = plus(content.m_drawnCharacters, t.characters);
        }
    }
    // Text in a font the drawing defines is drawn glyph by glyph, each as its path.
    content.m_drawnPathPoints = plus(content.m_drawnPathPoints, times(content.m_drawnCharacters, glyphPoints));
    return content;
}
