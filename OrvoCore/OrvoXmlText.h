#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

#include <optional>

class QXmlStreamReader;

// The text of an XML document as the template library's readers see it, and the shapes of
// text that they refuse before the stream reader reads it.
//
// The encoding is found once, the way the stream reader finds it (a byte-order mark, else
// UTF-16 or UTF-32 told by the first '<', else UTF-8; then the encoding the XML declaration
// names), and the checks and the reader both work on that one text, so they cannot read the
// document differently: the reader is given the text with its encoding fixed and decodes it
// no other way. A UTF-8 document is checked and given as it is (its markup is ASCII, which no
// byte of another character can be taken for); any other is decoded first.
class OrvoXmlText {
public:
    // What a document may have beyond what the template library's files need (none of it by
    // default). A drawing program writes a few entities for namespace names, for instance.
    struct Allowance {
        // Internal general entities: at most this many, each a plain text (no reference, no
        // markup) of at most maximumEntityLength characters, and all their uses together
        // expanding to at most maximumEntityExpansion characters.
        int internalEntities = 0;
        // Elements in all; past this the check stops and refuses. -1: any number.
        qint64 maximumElements = -1;
    };
    // What the check counted of the text.
    struct Shape {
        qint64 elements = 0;      // start tags, empty-element tags included
        qint64 characterData = 0; // characters outside markup
    };

    // Finds the encoding and checks the text; see refusal().
    static OrvoXmlText prepare(const QByteArray &document);
    static OrvoXmlText prepare(const QByteArray &document, const Allowance &allowance);

    // Why the document is refused (its encoding is unknown or does not decode, or a shape
    // below); nothing when it is given to the reader.
    const std::optional<QString> &refusal() const { return m_refusal; }
    // Counted as far as the check went (all of the text unless it was refused).
    const Shape &shape() const { return m_shape; }

    // Gives the reader the next piece of the text; false once everything was given. A reader
    // fed this way reads only as far as it is given, and a document it refuses early is never
    // copied whole.
    bool feed(QXmlStreamReader &reader);
    // Gives the reader all of the text.
    void feedAll(QXmlStreamReader &reader);

    // The first refused shape of the text, in one linear pass; nothing when there is none. It
    // only decides whether to refuse: well-formedness is left to the stream reader.
    //  - A start tag with more than maximumAttributesPerElement attributes: the stream reader
    //    checks each attribute against all earlier ones of its element.
    //  - An attribute list declaration in the internal subset: the stream reader checks each
    //    against all earlier ones, and every element against all of them.
    //  - An internal entity declaration, general or parameter, in the internal subset: the
    //    reader bounds one expansion, not their total, and a parameter entity could bring
    //    attribute lists in where no scan sees them.
    //  - More than maximumDeclarations declarations in the internal subset.
    //  - More elements than the allowance's maximum.
    // The readers' files need none of these. What the allowance permits passes; shape, when
    // given, receives what was counted.
    static std::optional<QString> refusal(QStringView text);
    static std::optional<QString> refusal(QStringView text, const Allowance &allowance, Shape *shape = nullptr);
    // The same for UTF-8 (or any ASCII-compatible) text.
    static std::optional<QString> refusal(QByteArrayView utf8);
    static std::optional<QString> refusal(QByteArrayView utf8, const Allowance &allowance, Shape *shape = nullptr);

    // Real files have a few attributes per element; the reader's cost per element grows with
    // the square of this.
    static constexpr int maximumAttributesPerElement = 64;
    // Element, external entity and notation declarations: some cost the reader more than
    // their size.
    static constexpr int maximumDeclarations = 1000;
    // Deeper nesting is refused by the readers as they go (a stream of start tags costs the
    // reader a stack entry each); the template library's files nest a few levels.
    static constexpr int maximumDepth = 128;
    // An allowed internal entity: a namespace name or the like, used now and then.
    static constexpr int maximumEntityLength = 256;
    static constexpr qint64 maximumEntityExpansion = 64 * 1024;

    static QString tooManyAttributesText();
    static QString attributeDeclarationsText();
    static QString internalEntitiesText();
    static QString tooManyDeclarationsText();
    static QString tooDeepText();
    static QString tooManyElementsText(qint64 maximum);

private:
    std::optional<QString> m_refusal;
    Shape m_shape;
    QByteArray m_utf8; // the document itself, without a byte-order mark, when it is UTF-8
    QString m_text;    // the decoded document otherwise
    bool m_isText = false;
    qsizetype m_given = 0;
};
