#pragma once

#include <QString>

// One price tier. The amount is text as written; nothing reads it as a number.
struct OrvoPackagePrice {
    qint64 startQuantity = 1;
    QString amount;
};
