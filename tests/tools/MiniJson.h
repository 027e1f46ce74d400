// vgif's JSON reader (the kept library's, reading "\udcXX" back as the byte),
// for checking its --json output and pages.json in tests.
#pragma once

#include "../../tools/vgif/Json.h"

namespace hosttest {
using vgif::Json;
using vgif::ParseJson;
}  // namespace hosttest
