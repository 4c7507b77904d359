/*
 * Keeps one UTF-8 message for both ways of asking: what() hands out its bytes, description()
 * decodes them into a QString.
 */
#include "FerrolinkKit/ETMAdvertiserMisuse.h"

namespace {
constexpr const char *text =
    "ETMMacAdvertiser was selected as the active cipher. It is a MAC-name advertisement only and "
    "cannot encrypt. The AES-GCM scheme should always win the cipher negotiation \xe2\x80\x94 see "
    "ETMMacAdvertiser.";
}

const char *ETMAdvertiserMisuse::what() const noexcept
{
    return text;
}

QString ETMAdvertiserMisuse::description()
{
    return QString::fromUtf8(text);
}
