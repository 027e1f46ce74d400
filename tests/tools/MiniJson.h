// The tool's JSON reader, for checking its --json output in tests.
#pragma once

#include "../../tools/vgif/JsonReader.h"

namespace hosttest {
using vgif::Json;
using vgif::JsonParser;
}  // namespace hosttest
