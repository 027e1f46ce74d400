// Shared between the kernel's own source files; not part of any interface.
#pragma once

#include <cstddef>
#include <cstdint>

// Fault injection state (Faults.cpp).
bool VantorConsumeDrawObjectFault();
bool VantorConsumeAllocationFault();
bool VantorOpenFault();
int64_t VantorShortReadOffset();   // -1: none
int64_t VantorShortWriteOffset();  // -1: none

// Tracked blocks of kinds the filter does not allocate itself (Memory.cpp).
void* VantorTrackedAlloc(size_t bytes, int32_t kind, bool zeroFill);
void VantorTrackedFree(void* block);
