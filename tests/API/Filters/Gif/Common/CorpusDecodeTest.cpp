// Real files: every page of every corpus file that giflib decodes must load
// to giflib's index raster, rows compared in display order, at 8 bits per
// pixel, and packed correctly at 1, 2 and 4 bits when the page's indices
// fit. Files giflib rejects must still load or fail cleanly. Every file is
// read once with the kernel reading its storage in pieces of each size in
// kReadSizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FilterDriver.h"
#include "GiflibReference.h"
#include "KernelChecks.h"

namespace testgif {
namespace {

const std::u16string kName = u"mem:corpus.gif";

// Pages above the host library's default limit are described but not
// loaded, as a host refuses them: decompression bombs claim pages of
// gigapixels in a few bytes.
constexpr uint64_t kHostPixelLimit = uint64_t(1) << 28;

// The largest page the scanner describes, in pixels; pages are looked at
// until the first one that cannot be described.
uint64_t LargestPage(const std::u16string& name) {
  _INFOLOADSTATE state{};
  _LOADFILEOPTION options{};
  auto info = std::make_unique<_FILEINFO>();
  state.CachedInfo = info.get();
  uint64_t largest = 0;
  for (int page = 1; page <= 100000; ++page) {
    options.PageNumber = page;
    state.WantedPage = page;
    if (RunInfo(name, info.get(), &state, &options) != FILTER_SUCCESS) break;
    if (info->PageNumber != page) break;  // past the last page
    largest = std::max(largest, uint64_t(info->Width) * uint64_t(info->Height));
  }
  if (state.Scan != nullptr) (void)fltFreeData(state.Scan, DATATYPE_GLOBAL_MEMORY);
  return largest;
}

bool IsImagePage(const _FILEINFO& info) {
  return info.Compression[0] == u'L';  // "LZW-Interlaced" / "LZW-NonInterlaced"
}

std::string ShortName(const std::string& path) {
  return CorpusRelative(path);
}

// Files whose pages giflib decodes but where the loader legitimately gives
// other pixels, with the reason.
const std::map<std::string, std::string>& KnownDifferences() {
  static const std::map<std::string, std::string> known = {};
  return known;
}

// Rows of a delivered raster compared with giflib's, in display order.
// Returns the first differing row, or -1.
int FirstDifferentRow(const LoadedPage& page, const RefPage& ref, int bitsPerPixel) {
  const uint32_t stride = PaddedBytesPerLine(ref.width, bitsPerPixel);
  for (int y = 0; y < ref.height; ++y) {
    std::vector<uint8_t> ours =
        UnpackRow(page.raster.data() + size_t(y) * stride, ref.width, bitsPerPixel);
    if (!std::equal(ours.begin(), ours.end(), ref.raster.begin() + long(y) * ref.width)) return y;
  }
  return -1;
}

// The file's pages loaded from the memory file kName against giflib's
// decoding of the same bytes.
void DecodesLike(const RefFile& ref) {
  std::vector<LoadedPage> pages = LoadAllPages(kName, 8);
  ExpectKernelClean();
  if (!ref.ok) {
    // Not comparable; loading must simply end with a code of the filter.
    for (const LoadedPage& page : pages) {
      int32_t s = page.infoStatus != FILTER_SUCCESS ? page.infoStatus : page.loadStatus;
      EXPECT_TRUE(s == 1 || s == 2 || s == -1 || s == -7 || s == -9 || s == -77) << s;
    }
    return;
  }
  std::vector<const LoadedPage*> images;
  for (const LoadedPage& page : pages)
    if (page.infoStatus == FILTER_SUCCESS && IsImagePage(page.info)) images.push_back(&page);
  ASSERT_EQ(images.size(), ref.pages.size()) << "image pages";

  for (size_t n = 0; n < images.size(); ++n) {
    const LoadedPage& page = *images[n];
    const RefPage& want = ref.pages[n];
    SCOPED_TRACE("page " + std::to_string(n + 1));
    ASSERT_EQ(page.loadStatus, FILTER_SUCCESS);
    ASSERT_EQ(page.bitmap.Width, want.width);
    ASSERT_EQ(page.bitmap.Height, want.height);
    // The position is a signed 16-bit value on the host's side.
    EXPECT_EQ(page.bitmap.Left, int16_t(want.left));
    EXPECT_EQ(page.bitmap.Top, int16_t(want.top));
    ASSERT_EQ(page.rowOrder.size(), size_t(want.height));
    EXPECT_EQ(FirstDifferentRow(page, want, 8), -1);
    if (want.hasControl) {
      EXPECT_EQ(page.bitmap.Delay, uint32_t(want.delayCs) * 10);
      EXPECT_EQ(page.bitmap.DisposalMethod, uint32_t(want.disposal));
      EXPECT_EQ((page.bitmap.Flags & BITMAP_TRANSPARENT) != 0, want.transparent >= 0);
    }
    for (size_t i = 0; i < want.palette.size() && i < 256; ++i) {
      EXPECT_EQ(page.palette[i].rgbRed, want.palette[i].r) << "palette " << i;
      EXPECT_EQ(page.palette[i].rgbGreen, want.palette[i].g) << "palette " << i;
      EXPECT_EQ(page.palette[i].rgbBlue, want.palette[i].b) << "palette " << i;
    }

    // Packed loads of this page at the depths its indices fit into.
    uint8_t largest =
        want.raster.empty() ? 0 : *std::max_element(want.raster.begin(), want.raster.end());
    for (int bits : {1, 2, 4}) {
      if (largest >= (1 << bits)) continue;
      LoadedPage packed = LoadPage(kName, int(page.info.PageNumber), bits);
      ExpectKernelClean();
      ASSERT_EQ(packed.loadStatus, FILTER_SUCCESS) << bits << " bits";
      EXPECT_EQ(FirstDifferentRow(packed, want, bits), -1) << bits << " bits";
    }
  }
}

class CorpusFile : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusFile, DecodesLikeGiflib) {
  const std::string& path = GetParam();
  ASSERT_FALSE(path.empty()) << "no test files in " << VANTOR_TEST_CORPUS_DIR;
  Bytes bytes = ReadFileBytes(path);
  ASSERT_FALSE(bytes.empty()) << path;
  auto known = KnownDifferences().find(ShortName(path));
  if (known != KnownDifferences().end()) GTEST_SKIP() << known->second;
  // Pages too large for a host are only described (no failure, nothing
  // left behind); giflib is not asked to decode such a bomb.
  std::vector<uint64_t> largest;
  for (int64_t readSize : kReadSizes) {
    SCOPED_TRACE(ReadSizeName(readSize));
    // Set before the memory file is opened: a handle reads in the size it
    // was opened with.
    FaultGuard reads(V_FAULT_READ_SIZE, readSize);
    PutMemoryFile(kName, bytes);
    largest.push_back(LargestPage(kName));
    ExpectKernelClean();
    V_MemoryFileRemove(kName.c_str());
    EXPECT_EQ(largest.back(), largest.front());
  }
  if (largest.front() > kHostPixelLimit) return;
  const RefFile ref = GiflibDecode(bytes);
  for (int64_t readSize : kReadSizes) {
    SCOPED_TRACE(ReadSizeName(readSize));
    FaultGuard reads(V_FAULT_READ_SIZE, readSize);
    PutMemoryFile(kName, bytes);
    DecodesLike(ref);
    V_MemoryFileRemove(kName.c_str());
    if (HasFatalFailure()) return;
  }
}

std::vector<std::string> Files() {
  std::vector<std::string> files = CorpusGifFiles();
  if (files.empty()) files.push_back("");
  return files;
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusFile, ::testing::ValuesIn(Files()), [](const auto& info) {
  std::string name = info.param.empty() ? "absent" : ShortName(info.param);
  for (char& ch : name)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name + "_" + std::to_string(info.index);
});

}  // namespace
}  // namespace testgif
