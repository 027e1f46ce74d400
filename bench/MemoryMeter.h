// Heap accounting for the benchmark: while a measurement runs, every
// malloc-family call of the process (the kernel's tracked blocks, giflib,
// the C++ runtime) goes through counting wrappers, so it can report the peak
// of live heap bytes that one operation added. Outside a measurement the
// wrappers only forward.
#pragma once

#include <cstdint>

namespace bench {

// Starts a measurement: from now on blocks handed out and given back are
// counted (usable sizes), from zero.
void StartHeapMeter();

// Ends it: the highest count of bytes handed out and not given back since
// StartHeapMeter (blocks older than the measurement that it frees lower
// the count, as they lower the heap).
uint64_t StopHeapMeter();

// True when the wrappers are in force (they interpose on the C library's
// allocator; a sanitizer build keeps its own and leaves them out).
bool HeapMeterActive();

}  // namespace bench
