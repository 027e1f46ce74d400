// Heap accounting for the benchmark: every malloc-family call of the
// process (the kernel's tracked blocks, giflib, the C++ runtime) goes
// through counting wrappers, so a measurement can report the peak of live
// heap bytes that one operation added.
#pragma once

#include <cstdint>

namespace bench {

// Live heap bytes now (usable sizes of the blocks handed out).
uint64_t HeapInUse();

// Starts a measurement: the peak is reset to what is live now.
void ResetHeapPeak();

// Highest live heap bytes since the last ResetHeapPeak.
uint64_t HeapPeak();

// True when the wrappers are in force (they interpose on the C library's
// allocator; a sanitizer build keeps its own and leaves them out).
bool HeapMeterActive();

}  // namespace bench
