#pragma once

// The process's limit on open descriptors.
namespace DescriptorLimit {

// Raises the soft limit to the hard one, so that many connections at once (hand-offs, Nearcast,
// SFTP sessions) do not run the process out of descriptors at the usual 1,024. Everything here
// waits with poll(), never select(), so descriptors above 1,024 are fine. Left as it is when it
// cannot be raised.
void raiseToHard();

} // namespace DescriptorLimit
