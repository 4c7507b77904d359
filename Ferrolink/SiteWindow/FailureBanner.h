#pragma once

#include <QFrame>
#include <QString>

#include <optional>

class QLabel;

// The failure of the last connect under the panel's summary: the message with a warning sign in
// orange and, when there is one, a hint below it, on a faint orange rounded card. Its lines wrap
// at any width, inside words too long for a line, and its height follows its width.
class FailureBanner : public QFrame {
    Q_OBJECT
public:
    explicit FailureBanner(QWidget *parent = nullptr);

    void setFailure(const QString &message, const std::optional<QString> &hint);
    QString message() const;
    QString hint() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void restyle();

    QLabel *m_icon;
    QLabel *m_message;
    QLabel *m_hint;
};
