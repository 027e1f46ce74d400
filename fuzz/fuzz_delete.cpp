// fltDeletePage on copies of a fuzzed file: page 1, page 2 and the last
// page. A removal shortens the file by exactly the page's bytes and leaves
// the bytes in front of the page as they were.
#include "FuzzHost.h"

namespace {

constexpr char16_t kName[] = u"mem:fuzz-delete.gif";
constexpr int32_t kPages[] = {1, 2, -1, 0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int32_t page : kPages) {
    fuzzhost::PutFile(kName, data, size);
    uint32_t start = 0;
    uint32_t end = 0;
    int32_t located = 0;
    {
      V_HFILE file = V_RedirectedOpen(kName, V_OPEN_READ, V_SHARE_READ);
      if (file == V_INVALID_HFILE) fuzzhost::Fail("memory file does not open");
      located = FindPageRange(file, page, &start, &end);
      V_RedirectedClose(file);
    }
    _DELETEPAGEDISPATCH remove{};
    remove.FileName = kName;
    remove.PageNumber = page;
    const int32_t status = fltDeletePage(&remove);
    fuzzhost::CheckKernelClean(0);
    const std::vector<uint8_t> after = fuzzhost::GetFile(kName);
    if (status == FILTER_PAGE_NOT_FOUND) {
      if (located == FILTER_SUCCESS) fuzzhost::Fail("located page not deleted");
      if (after.size() != size || (size && std::memcmp(after.data(), data, size) != 0))
        fuzzhost::Fail("file changed although no page was found");
      continue;
    }
    if (status != FILTER_SUCCESS) fuzzhost::Fail("fltDeletePage result", status);
    if (located != FILTER_SUCCESS) fuzzhost::Fail("deleted a page the locator did not find");
    if (start > end || end >= size) fuzzhost::Fail("page range outside the file", end);
    const size_t removed = size_t(end) - start + 1;
    if (after.size() != size - removed)
      fuzzhost::Fail("length after removal", int64_t(after.size()));
    if (std::memcmp(after.data(), data, start) != 0) fuzzhost::Fail("bytes in front of the page");
    if (std::memcmp(after.data() + start, data + end + 1, size - end - 1) != 0)
      fuzzhost::Fail("bytes behind the page");

    // The same deletion with writes coming up short from some offset on:
    // it either fails or leaves exactly the clean result.
    const uint32_t hash = fuzzhost::Hash(data, size);
    fuzzhost::PutFile(kName, data, size);
    V_SetFault(V_FAULT_SHORT_WRITE, int64_t(start) + hash % (size - start + 1));
    const int32_t faulted = fltDeletePage(&remove);
    V_ClearFaults();
    fuzzhost::CheckKernelClean(0);
    if (faulted == FILTER_SUCCESS && fuzzhost::GetFile(kName) != after)
      fuzzhost::Fail("deletion with a short write reported success");
    if (faulted != FILTER_SUCCESS && faulted != FILTER_WRITE_FAILED &&
        faulted != FILTER_READ_FAILED)
      fuzzhost::Fail("faulted fltDeletePage result", faulted);
  }
  return 0;
}
