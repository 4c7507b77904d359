/*
 * Words the question for the user; an absent sender name gets a general phrase, while an empty one
 * is used as it is.
 */
#include "OrvoNearcast/NearcastReceiver/IncomingTransfer.h"

QString IncomingTransfer::summary() const
{
    const QString sender = senderName.value_or(QStringLiteral("A nearby device"));
    if (batchCount && *batchCount >= 2)
        return sender + QStringLiteral(" wants to send ") + QString::number(*batchCount) + QStringLiteral(" files.");
    return sender + QStringLiteral(" wants to send ") + filename + u'.';
}
