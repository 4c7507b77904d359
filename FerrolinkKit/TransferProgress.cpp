/*
 * Computes a transfer's completed share in floating point: 50 of 200 bytes gives 0.25.
 */
#include "FerrolinkKit/TransferProgress.h"

#include <algorithm>

double TransferProgress::fraction() const
{
    if (totalBytes < 1)
        return 0.0;
    const double value = static_cast<double>(bytesTransferred) / static_cast<double>(totalBytes);
    return std::clamp(value, 0.0, 1.0);
}
