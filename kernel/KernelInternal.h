// Shared between the kernel's own source files; not part of any interface.
#pragma once

#include <cstdint>

// True when the drawing object about to be created must fail (fault injection).
bool VantorConsumeDrawObjectFault();
