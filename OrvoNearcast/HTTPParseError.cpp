/*
 * Gives each parse failure kind a fixed English text; the strings are literals, so what()
 * allocates nothing.
 */
#include "OrvoNearcast/HTTPParseError.h"

const char *HTTPParseError::what() const noexcept
{
    switch (m_kind) {
    case Kind::malformedRequestLine:
        return "malformed request line";
    case Kind::malformedHeader:
        return "malformed header";
    case Kind::headTooLarge:
        return "request head too large";
    }
    return "malformed request";
}
