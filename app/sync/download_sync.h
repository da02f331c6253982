// Shared downloads between this account's devices: the marks on entries that another
// device asked for, which belong to the account that set them.
// Functions over the store; safe for concurrent use (each is one store change).
#pragma once

#include "app/base/error.h"

namespace kelvane {

class Store;

// In one store change: `downloadIdentity` back to 0 and `sharedDownload` cleared on every
// entry (the desktop was unpaired).
[[nodiscard]] Status clearSharedDownloads(Store& store);

}  // namespace kelvane
