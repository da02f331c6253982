// The rule that decides which IP addresses the fetcher may reach. A pure function, safe
// for concurrent use.
#pragma once

#include "platform/platform.h"

namespace kelvane {

// The address value lives with the system calls that read and write its text and socket
// forms.
using platform::IPAddress;

// True only for a global unicast address that is not private, loopback, link-local,
// multicast, unspecified, site-local or in the shared address space. IPv6 forms that carry
// an IPv4 address (mapped, compatible, NAT64, 6to4, Teredo) are judged by that address.
[[nodiscard]] bool publicIP(const IPAddress& address);

}  // namespace kelvane
