// Fault injection: failed opens, allocations and drawing objects, short reads
// and writes at a file offset. Tests arm one kind at a time.
#include <atomic>

#include "KernelInternal.h"
#include "VantorHost.h"

namespace {
std::atomic<bool> g_failOpens{false};
// Zero means disarmed, and a count of 1 fires on the next call.
std::atomic<int64_t> g_allocationCountdown{0};
std::atomic<int64_t> g_drawCountdown{0};
std::atomic<int32_t> g_allocationFill{-1};

// Counts down to the armed event; true exactly once, when it is reached.
bool ConsumeCountdown(std::atomic<int64_t>& countdown) {
  int64_t current = countdown.load();
  while (current > 0) {
    // A failed exchange reloads current, so the loop tests the fresh value again and two threads
    // cannot both take the last step. Armed with 3, the calls see 3, 2 and 1; the third returns
    // true and leaves 0, which disarms the fault.
    if (countdown.compare_exchange_weak(current, current - 1)) return current == 1;
  }
  return false;
}
}  // namespace

bool VantorConsumeDrawObjectFault() {
  return ConsumeCountdown(g_drawCountdown);
}
bool VantorConsumeAllocationFault() {
  return ConsumeCountdown(g_allocationCountdown);
}
bool VantorOpenFault() {
  return g_failOpens.load();
}
int32_t VantorAllocationFill() {
  return g_allocationFill.load(std::memory_order_relaxed);
}
// Offset 0 is a valid place to cut a transfer, so -1 stands for disarmed.
std::atomic<int64_t> g_vantorShortReadAt{-1};
std::atomic<int64_t> g_vantorShortWriteAt{-1};
std::atomic<int64_t> g_vantorWriteBackFailAt{-1};
// A file handle copies this when it is constructed, so a change reaches only handles opened later.
std::atomic<uint64_t> g_vantorReadSize{0};

extern "C" {

VANTOR_KERNEL_API void V_SetFault(int32_t kind, int64_t value) {
  switch (kind) {
    case V_FAULT_OPEN:
      g_failOpens = value != 0;
      break;
    case V_FAULT_ALLOCATION:
      g_allocationCountdown = value > 0 ? value : 0;
      break;
    case V_FAULT_SHORT_READ:
      g_vantorShortReadAt = value >= 0 ? value : -1;
      break;
    case V_FAULT_SHORT_WRITE:
      g_vantorShortWriteAt = value >= 0 ? value : -1;
      break;
    case V_FAULT_WRITE_BACK:
      g_vantorWriteBackFailAt = value >= 0 ? value : -1;
      break;
    case V_FAULT_DRAW_OBJECT:
      g_drawCountdown = value > 0 ? value : 0;
      break;
    case V_FAULT_READ_SIZE:
      g_vantorReadSize = value > 0 ? uint64_t(value) : 0;
      break;
    case V_FAULT_FILL_ALLOCATIONS:
      // Zero is a usable fill byte, so anything outside 0 to 255, such as 256, turns filling off
      // with -1.
      g_allocationFill = value >= 0 && value <= 255 ? int32_t(value) : -1;
      break;
    default:
      break;
  }
}

// The stores are separate, so a thread running meanwhile may see some faults cleared and others
// still armed.
VANTOR_KERNEL_API void V_ClearFaults(void) {
  g_failOpens = false;
  g_allocationCountdown = 0;
  g_drawCountdown = 0;
  g_allocationFill = -1;
  g_vantorShortReadAt = -1;
  g_vantorShortWriteAt = -1;
  g_vantorWriteBackFailAt = -1;
  g_vantorReadSize = 0;
}

}  // extern "C"
