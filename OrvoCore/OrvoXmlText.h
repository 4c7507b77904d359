#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>

// The text of an XML document as the template library's readers see it, and the shapes of
// text that they refuse before the stream reader reads it.
//
// The bytes are decoded once, the way the stream reader decodes them (a byte-order mark, else
// UTF-16 or UTF-32 told by the first '<', else UTF-8; then the encoding the XML declaration
// names), and the checks and the reader both work on that one text, so they cannot read the
// document differently.
class OrvoXmlText {
public:
    // The decoded text, or why the document is refused. The text is what the stream reader is
    // then given, as text: it decodes nothing again.
    static std::optional<QString> prepare(const QByteArray &document, QString &text);

    // The bytes as text; the reason when they cannot be decoded.
    static std::optional<QString> decode(const QByteArray &document, QString &text);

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
    // The readers' files need none of these.
    static std::optional<QString> refusal(QStringView text);

    static constexpr int maximumAttributesPerElement = 64;
    // Element, external entity and notation declarations: some cost the reader more than
    // their size.
    static constexpr int maximumDeclarations = 1000;
    // Deeper nesting is refused by the readers as they go (a stream of start tags costs the
    // reader a stack entry each); the template library's files nest a few levels.
    static constexpr int maximumDepth = 128;

    static QString tooManyAttributesText();
    static QString attributeDeclarationsText();
    static QString internalEntitiesText();
    static QString tooManyDeclarationsText();
    static QString tooDeepText();
};
