#pragma once

#include "OrvoUIKit/TappableDisclosureGroupStyle.h"

#include <QWidget>

class QAbstractButton;
class QVariantAnimation;

// A disclosure group whose whole header row, the empty stretch included, expands and
// collapses it. Collapsed, it is only as tall as its header; expanded, the content follows the
// header with no gap.
class TappableDisclosureGroup : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool expanded READ isExpanded WRITE setExpanded NOTIFY expandedChanged)

public:
    TappableDisclosureGroup(QWidget *label, QWidget *content, TappableDisclosureGroupStyle style = {},
                            QWidget *parent = nullptr);
    TappableDisclosureGroup(const QString &title, QWidget *content, TappableDisclosureGroupStyle style = {},
                            QWidget *parent = nullptr);

    bool isExpanded() const { return m_expanded; }
    void setExpanded(bool expanded);
    void toggle() { setExpanded(!m_expanded); }

    QAbstractButton *header() const { return m_header; }
    QWidget *content() const { return m_content; }
    const TappableDisclosureGroupStyle &style() const { return m_style; }
    // The chevron's turn: 0 collapsed, 90 expanded (in between while it turns).
    qreal chevronAngle() const { return m_angle; }

signals:
    void expandedChanged(bool expanded);

private:
    TappableDisclosureGroupStyle m_style;
    bool m_expanded = false;
    qreal m_angle = 0;
    QAbstractButton *m_header = nullptr;
    QWidget *m_chevron = nullptr;
    QWidget *m_content = nullptr;
    QVariantAnimation *m_turn = nullptr;
};
