#pragma once

#include <QList>
#include <QString>

// Finds the layer stretches and layer start-tag attributes of a template text in one linear
// pass, the way the template reader sees layers: comments, CDATA sections, processing
// instructions and the document type declaration hold none, and a self-closing `<layer …/>`
// is a stretch of its own. Otherwise a stretch is what `<layer\b[^>]*>[\s\S]*?</layer>` finds
// and an attribute what `<layer\b[^>]*?\b<attr>="([^"]*)"` finds (word boundaries by Unicode
// letters, marks, digits and connector punctuation); a text full of unclosed layers costs
// linear time, where the lazy pattern rescans the rest of the text from every `<layer`.
namespace OrvoLayerScanner {

struct Span {
    qsizetype start = 0;
    qsizetype end = 0; // one past the last character
    friend bool operator==(const Span &, const Span &) = default;
};

struct AttributeMatch {
    Span match;
    Span value; // the attribute value between its quotes
    friend bool operator==(const AttributeMatch &, const AttributeMatch &) = default;
};

QList<Span> layerStretches(const QString &text);
QList<AttributeMatch> layerAttributes(const QString &text, const QString &attribute);

} // namespace OrvoLayerScanner
