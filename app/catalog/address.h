// The rule that decides which IP addresses the fetcher may reach. A pure function, safe
// for concurrent use.
#pragma once

#include "platform/platform.h"

namespace kelvane {

// The address value lives with the system calls that read and write its text and socket
// forms.
using platform::IPAddress;

// True only for a global unicast address that is not private, loopback, link-local,
// multicast, unspecified or in the shared address space (IPv4-mapped forms included).
[[nodiscard]] bool publicIP(const IPAddress& address);

}  // namespace kelvane
