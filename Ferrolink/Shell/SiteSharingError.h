#pragma once

#include <QString>
#include <QUuid>

#include <exception>

// One failure of exporting, importing or sending sites, as the alert "Couldn’t Share Sites"
// shows it: the error's description and, when it has one, its recovery suggestion, with a blank
// line between them.
struct SiteSharingError {
    QUuid id;
    QString message;

    explicit SiteSharingError(const std::exception &error);

    static QString title();
    // The error's plain text for the log (its what()), not the user's message.
    static QString plainText(const std::exception &error);
};
