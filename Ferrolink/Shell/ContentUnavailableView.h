#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

// A centred placeholder for a place with nothing to show: a large symbol, a title, a line of
// explanation and, when given, one button.
class ContentUnavailableView : public QWidget {
    Q_OBJECT
public:
    ContentUnavailableView(const QString &title, const QString &symbol, const QString &description,
                           QWidget *parent = nullptr);

    // Adds the one button, drawn as the place's main action.
    QPushButton *setAction(const QString &title, const QString &objectName);

    QString title() const;
    QString description() const;
    QPushButton *actionButton() const { return m_action; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyStyle();

    QString m_symbol;
    QLabel *m_icon = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_description = nullptr;
    QPushButton *m_action = nullptr;
};
