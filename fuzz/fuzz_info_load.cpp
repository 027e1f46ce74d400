// fltInfo and fltLoad on a fuzzed file: the counting pass on every page,
// then every page loaded at 1, 4 and 8 bits per pixel, in both row orders;
// a host-style read of the pages in turn with one state; and a load that
// scans for its page itself.
#include "FuzzHost.h"

namespace {

constexpr char16_t kName[] = u"mem:fuzz-info-load.gif";
constexpr int32_t kMaxPages = 4;
constexpr int32_t kBitsPerPixel[] = {1, 4, 8};

struct Reader {
  _FILEINFO info{};
  _INFOLOADSTATE state{};
  _LOADFILEOPTION options{};

  Reader() { state.CachedInfo = &info; }
  ~Reader() { FreeScan(); }

  void FreeScan() {
    if (state.Scan != nullptr) {
      if (fltFreeData(state.Scan, DATATYPE_GLOBAL_MEMORY) != FILTER_SUCCESS)
        fuzzhost::Fail("fltFreeData result");
      state.Scan = nullptr;
    }
    fuzzhost::CheckKernelClean(0);
  }

  int32_t Info(int32_t page, bool count, uint32_t loadFlags) {
    options.PageNumber = page;
    options.Flags = loadFlags;
    state.WantedPage = page;
    state.Flags = count ? INFOLOAD_COUNT_PAGES : 0;
    const int32_t status =
        Vantor::Harness::InfoOnce(fuzzhost::kLinkedFilter, kName, &info, &state, &options);
    if (status == FILTER_OPEN_FAILED) fuzzhost::Fail("memory file does not open");
    if (options.PageNumber != page) fuzzhost::Fail("page number not put back", options.PageNumber);
    switch (status) {
      case FILTER_SUCCESS:
      case FILTER_NO_MEMORY:
      case FILTER_READ_FAILED:
      case FILTER_BAD_FORMAT:
      case kGifEndOfFile:
        break;
      default:
        fuzzhost::Fail("fltInfo result", status);
    }
    if (status != FILTER_SUCCESS && state.Scan != nullptr)
      fuzzhost::Fail("failed scan kept record");
    if (status == FILTER_SUCCESS && state.Scan == nullptr &&
        !(loadFlags & LOADFILE_TOLERATE_DAMAGE))
      fuzzhost::Fail("successful scan without record");
    if (state.Scan != nullptr && (info.PageNumber < 1 || info.PageNumber > page))
      fuzzhost::Fail("described page number", info.PageNumber);
    fuzzhost::CheckKernelClean(state.Scan != nullptr ? 1 : 0);
    return status;
  }

  int32_t Load(int32_t bitsPerPixel, int32_t anyRowOrder) {
    // The host refuses plain-text pages beyond its size limit: the renderer
    // draws the whole grid the file claims, whatever bitmap it is given.
    const bool textPage = info.Compression[0] != u'L';
    if (textPage && int64_t(info.Width) * info.Height > fuzzhost::kMaxTextPixels) return 0;
    _BITMAPHANDLE bitmap;
    fuzzhost::SetUpBitmap(&bitmap, info, bitsPerPixel);
    fuzzhost::RowSink sink{bitmap.BytesPerLine, bitmap.Height};
    _LOADDISPATCH load{};
    load.FileName = kName;
    load.Bitmap = &bitmap;
    load.RowCallback = &fuzzhost::SinkRow;
    load.UserData = uint64_t(uintptr_t(&sink));
    load.AnyRowOrder = anyRowOrder;
    load.FileInfo = &info;
    load.LoadState = &state;
    load.LoadOptions = &options;
    // Known only when the record is there before the load; otherwise the
    // loader scans for the page itself.
    const bool wasImage = state.Scan != nullptr && !state.Scan->IsTextPage;
    const int32_t status = fltLoad(&load);
    if (!fuzzhost::IsLoadResult(status, fuzzhost::kRowStop))
      fuzzhost::Fail("fltLoad result", status);
    if (bitmap.Data != nullptr) fuzzhost::Fail("collected bitmap memory left");
    if (status == FILTER_SUCCESS && wasImage && state.Scan != nullptr)
      fuzzhost::Fail("image page kept its record");
    V_DisposeBitmap(&bitmap);
    fuzzhost::CheckKernelClean(state.Scan != nullptr ? 1 : 0);
    return status;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzhost::PutFile(kName, data, size);

  // How many pages there are, as the counting pass sees them.
  int32_t pages = 0;
  {
    Reader reader;
    if (reader.Info(1, true, 0) == FILTER_SUCCESS) pages = reader.info.TotalPages;
  }
  if (pages > kMaxPages) pages = kMaxPages;

  // Every page afresh: counting pass, then each load setting.
  for (int32_t page = 1; page <= pages; ++page) {
    for (int32_t bits : kBitsPerPixel) {
      for (int32_t anyRowOrder = 0; anyRowOrder <= 1; ++anyRowOrder) {
        Reader reader;
        const uint32_t flags = bits == 4 ? LOADFILE_TOLERATE_DAMAGE : 0;
        if (reader.Info(page, true, flags) == FILTER_SUCCESS && reader.state.Scan != nullptr)
          (void)reader.Load(bits, anyRowOrder);
      }
    }
  }

  // A host reading the pages in turn with one state, one page past the end.
  {
    Reader reader;
    for (int32_t page = 1; page <= pages + 1; ++page) {
      if (reader.Info(page, page == 1, 0) != FILTER_SUCCESS) break;
      if (reader.info.PageNumber != page) break;
      (void)reader.Load(8, 1);
    }
  }

  // A load without a scan record: the loader scans for its page itself.
  // The host sizes its bitmap from an earlier look at the page.
  {
    const int32_t page = pages > 1 ? 2 : 1;
    Reader look;
    if (look.Info(page, false, 0) == FILTER_SUCCESS) {
      Reader reader;
      reader.options.PageNumber = page;
      reader.info = look.info;
      look.FreeScan();
      (void)reader.Load(8, 0);
    }
  }
  // The same reads with one fault picked by the input: a failed allocation,
  // or reads coming up short from some offset on.
  const uint32_t hash = fuzzhost::Hash(data, size);
  for (int32_t kind : {V_FAULT_ALLOCATION, V_FAULT_SHORT_READ}) {
    const int64_t value = kind == V_FAULT_ALLOCATION ? 1 + hash % 12 : hash % (size + 1);
    Reader reader;
    V_SetFault(kind, value);
    if (reader.Info(1 + int32_t(hash >> 8) % (pages > 0 ? pages : 1), true, 0) == FILTER_SUCCESS &&
        reader.state.Scan != nullptr)
      (void)reader.Load(8, int32_t(hash >> 16) & 1);
    V_ClearFaults();
  }
  fuzzhost::CheckKernelClean(0);
  return 0;
}
