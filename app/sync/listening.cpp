#include "app/sync/listening.h"
