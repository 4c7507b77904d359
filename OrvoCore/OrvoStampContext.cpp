/*
 * Builds the blank context in a function-local static, which C++ initialises once even across
 * threads.
 */
#include "OrvoCore/OrvoStampContext.h"

const OrvoStampContext &OrvoStampContext::empty()
{
    static const OrvoStampContext context(std::nullopt, QDateTime::currentDateTimeUtc(), std::nullopt,
                                          std::nullopt, std::nullopt);
    return context;
}
