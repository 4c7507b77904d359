#pragma once

#include "OrvoCore/OrvoCanvasDestination.h"
#include "OrvoCore/OrvoCanvasTemplate.h"

#include <QHash>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

#include <optional>

// The canvas-level state and rules that the canvas and package readers share: templates,
// destinations, print options and the extras of `output`. The flags are plain flags, not
// depth counters: an element nested in itself ends the state at its first end.
class OrvoCanvasRules {
public:
    using Attributes = QHash<QString, QString>;
    using Extras = QList<QPair<QString, QString>>;

    QString canvasName;
    std::optional<QString> canvasURLAttr;
    QString whatToPrint;
    QString photoEffect;
    QList<OrvoCanvasTemplate> templates;
    QList<OrvoCanvasDestination> destinations;
    Extras canvasExtras;
    QString currentText;
    bool inOutput = false;
    bool inTemplate = false;
    QString currentTemplateRole;
    QString currentTemplateFilepath;
    bool inDestination = false;
    std::optional<OrvoCanvasDestination::Kind> currentDestKind;
    std::optional<QString> currentDestQueue;
    std::optional<QString> currentDestModel;
    std::optional<QString> currentDestPaper;
    std::optional<QString> currentDestGravity;
    std::optional<qint64> currentDestCopies;
    std::optional<QString> currentDestFilepath;
    Extras currentDestExtras;

    static const QSet<QString> &knownDestKeys();
    static const QSet<QString> &canvasHandledKeys();

    // Element starts of `output`, `template` and `destination`; false for other names.
    bool elementStarted(const QString &name, const Attributes &attributes);
    // An element end while a destination is open; empties the text afterwards.
    void destinationElementEnded(const QString &name, const QString &text);
    // The rows shared by both readers for an element end outside a destination: `filepath`
    // in a template, `template`, `whattoprint`, `photoEffect`. False for other names.
    bool sharedElementEnded(const QString &name, const QString &text);
    // The canvas's extra of an unrecognised element inside `output`.
    void recordCanvasExtra(const QString &name, const QString &text);

    // The element's text: the collected text trimmed at both ends.
    QString elementText() const { return currentText.trimmed(); }

private:
    void finishTemplate();
};
