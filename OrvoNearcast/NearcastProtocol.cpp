/*
 * Builds the service instance name within its limit, counted in UTF-8 bytes.
 */
#include "OrvoNearcast/NearcastProtocol.h"

#include "OrvoNearcast/TextBytes.h"

namespace NearcastProtocol {

QString serviceInstanceName(const QString &deviceName, const QString &appName)
{
    const QString suffix = instanceNameSeparator + appName;
    const qsizetype suffixBytes = TextBytes::utf8Length(suffix);
    // A suffix of 62 bytes still leaves one for the device name; from 63 on the joined text is cut
    // as a whole.
    if (suffixBytes > maxInstanceNameBytes - 1)
        return TextBytes::cutToUTF8Bytes(deviceName + suffix, maxInstanceNameBytes);
    return TextBytes::cutToUTF8Bytes(deviceName, maxInstanceNameBytes - suffixBytes) + suffix;
}

} // namespace NearcastProtocol
