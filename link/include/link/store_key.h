// Keys of the plate image and clip stores as requests name them. Stored keys are text of
// printable ASCII characters (uuid templates, agent and camera ids, times), so a requested
// key holding anything else (a NUL, another control character, a byte above 0x7e) names
// nothing stored: it is answered as not found without asking the store, where a NUL
// would otherwise end the key early and name a different item.
#pragma once

#include <string_view>

bool isStoreKey(std::string_view key);
