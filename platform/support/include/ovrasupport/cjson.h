// cJSON as the support library provides it (Debian's libcjson).
#pragma once
#include <cjson/cJSON.h>
