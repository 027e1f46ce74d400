// fltInfo on real files: agreement with giflib on the pages of every file
// giflib reads fully, clean results on every other file, and every prefix
// of a few animations.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Gif.h"
#include "GifBuilder.h"
#include "GiflibReference.h"
#include "KernelChecks.h"

namespace testgif {
namespace {

// The state is packed: its Scan field is read by value, never bound to a
// reference.
ScanRecord* ScanOf(const _INFOLOADSTATE& state) {
  return state.Scan;
}

const std::u16string kFileName = u"mem:corpus.gif";

struct OurPage {
  bool text = false;
  int width = 0, height = 0;
  bool interlaced = false;
};

struct OurScan {
  int32_t status = 0;  // of the first call (page 1 with the counting pass)
  int32_t totalPages = 0;
  uint32_t flags = 0;
  uint32_t loopCount = 0;
  int screenWidth = 0, screenHeight = 0;
  std::vector<OurPage> pages;
};

int32_t Info(V_HFILE file, int32_t page, _FILEINFO* info, _INFOLOADSTATE* state,
             uint32_t optionFlags = 0) {
  _LOADFILEOPTION options{};
  options.PageNumber = page;
  options.Flags = optionFlags;
  if (state != nullptr) state->WantedPage = page;
  _INFODISPATCH dispatch{};
  dispatch.FileHandle = file;
  dispatch.FileInfo = info;
  dispatch.LoadState = state;
  dispatch.LoadOptions = &options;
  int32_t status = fltInfo(&dispatch);
  EXPECT_EQ(options.PageNumber, page);
  return status;
}

void Release(_INFOLOADSTATE* state) {
  if (state->Scan != nullptr) fltFreeData(state->Scan, DATATYPE_GLOBAL_MEMORY);
  state->Scan = nullptr;
}

// Page 1 with the counting pass, then every page in turn with the same
// state, as a host browsing the file does.
OurScan ScanAll(const Bytes& bytes) {
  OurScan scan;
  PutMemoryFile(kFileName, bytes);
  V_HFILE file = V_RedirectedOpen(kFileName.c_str(), V_OPEN_READ, V_SHARE_READ);
  _INFOLOADSTATE state{};
  state.Flags = INFOLOAD_COUNT_PAGES;
  _FILEINFO first{};
  state.CachedInfo = &first;
  scan.status = Info(file, 1, &first, &state);
  if (scan.status == FILTER_SUCCESS) {
    scan.totalPages = first.TotalPages;
    scan.flags = first.Flags;
    scan.loopCount = first.LoopCount;
    scan.screenWidth = int(first.ScreenWidth);
    scan.screenHeight = int(first.ScreenHeight);
    state.Flags = 0;
    _FILEINFO previous = first;
    for (int32_t page = 1; page <= scan.totalPages; ++page) {
      _FILEINFO info{};
      state.CachedInfo = &previous;
      int32_t status = Info(file, page, &info, &state);
      EXPECT_EQ(status, FILTER_SUCCESS) << "page " << page;
      EXPECT_EQ(info.PageNumber, page);
      if (status != FILTER_SUCCESS || state.Scan == nullptr) break;
      scan.pages.push_back({state.Scan->IsTextPage != 0, info.Width, info.Height,
                            (info.Flags & FILEINFO_INTERLACED) != 0});
      previous = info;
    }
  }
  Release(&state);
  V_RedirectedClose(file);
  return scan;
}

int CountOccurrences(const Bytes& bytes, const std::string& what) {
  int count = 0;
  auto it = bytes.begin();
  while ((it = std::search(it, bytes.end(), what.begin(), what.end())) != bytes.end()) {
    ++count;
    ++it;
  }
  return count;
}

std::string Relative(const std::string& path) {
  return CorpusRelative(path);
}

// At each size the kernel may read the file's storage in.
class CorpusInfoAtReadSize : public ::testing::TestWithParam<int64_t> {};

TEST_P(CorpusInfoAtReadSize, AgreesWithGiflibAndFailsCleanly) {
  FaultGuard readSize(V_FAULT_READ_SIZE, GetParam());
  const std::vector<std::string> files = CorpusGifFiles();
  ASSERT_FALSE(files.empty()) << "no test files in " << VANTOR_TEST_CORPUS_DIR;
  int compared = 0, rejectedByGiflib = 0, acceptedHere = 0;
  for (const std::string& path : files) {
    SCOPED_TRACE(Relative(path));
    const Bytes bytes = ReadFileBytes(path);
    const RefFile ref = GiflibDecode(bytes);
    const OurScan ours = ScanAll(bytes);
    EXPECT_TRUE(ours.status == FILTER_SUCCESS || ours.status == FILTER_READ_FAILED ||
                ours.status == FILTER_BAD_FORMAT)
        << "status " << ours.status;
    ExpectKernelClean();
    if (!ref.ok) {
      ++rejectedByGiflib;
      if (ours.status == FILTER_SUCCESS) ++acceptedHere;
      continue;
    }
    ++compared;
    ASSERT_EQ(ours.status, FILTER_SUCCESS);
    EXPECT_EQ(ours.screenWidth, ref.screenWidth);
    EXPECT_EQ(ours.screenHeight, ref.screenHeight);
    // Plain-text extensions are pages here and not in giflib.
    std::vector<OurPage> images;
    for (const OurPage& page : ours.pages) {
      if (!page.text) images.push_back(page);
    }
    EXPECT_EQ(size_t(ours.totalPages), ours.pages.size());
    ASSERT_EQ(images.size(), ref.pages.size());
    for (size_t i = 0; i < images.size(); ++i) {
      EXPECT_EQ(images[i].width, ref.pages[i].width) << "image " << i;
      EXPECT_EQ(images[i].height, ref.pages[i].height) << "image " << i;
      EXPECT_EQ(images[i].interlaced, ref.pages[i].interlaced) << "image " << i;
    }
    EXPECT_EQ((ours.flags & FILEINFO_LOOP) != 0, ref.loopCount >= 0);
    // With several loop blocks the two readers may keep different ones.
    if (ref.loopCount >= 0 && CountOccurrences(bytes, "NETSCAPE2.0") == 1) {
      EXPECT_EQ(ours.loopCount, uint32_t(ref.loopCount));
    }
  }
  std::cout << "[ corpus ] " << files.size() << " files, " << compared << " compared with giflib, "
            << rejectedByGiflib << " rejected by giflib (" << acceptedHere
            << " of them described here: the scanner reads no pixel data)\n";
  EXPECT_GT(compared, 200);
}

INSTANTIATE_TEST_SUITE_P(ReadSizes, CorpusInfoAtReadSize, ::testing::ValuesIn(kReadSizes),
                         [](const auto& info) { return ReadSizeName(info.param); });

// Every prefix of a few animations: a clean code, nothing left behind but
// the record kept in the state.
TEST(CorpusInfo, EveryPrefixFailsCleanly) {
  const char* const names[] = {
      "gdk-pixbuf/tests/test-animation.gif",
      "libvips/test/test-suite/images/cogs.gif",
      "gifsicle/test/001-transexpand__x.gif",
      "gif-test-suite-ancell/test-suite/plain-text.gif",
      "pillow/Tests/images/multiple_comments.gif",
  };
  int tested = 0;
  for (const char* name : names) {
    const std::string path = CorpusPath(name);
    if (path.empty()) continue;  // only in the larger collection
    const Bytes whole = ReadFileBytes(path);
    ++tested;
    SCOPED_TRACE(name);
    for (size_t length = 0; length <= whole.size(); ++length) {
      PutMemoryFile(kFileName, Bytes(whole.begin(), whole.begin() + long(length)));
      for (int32_t page : {2, 32767}) {
        for (uint32_t flags : {0u, LOADFILE_TOLERATE_DAMAGE}) {
          V_HFILE file = V_RedirectedOpen(kFileName.c_str(), V_OPEN_READ, V_SHARE_READ);
          _INFOLOADSTATE state{};
          state.Flags = INFOLOAD_COUNT_PAGES;
          _FILEINFO info{};
          state.CachedInfo = &info;
          const int32_t status = Info(file, page, &info, &state, flags);
          V_RedirectedClose(file);
          ASSERT_TRUE(status == FILTER_SUCCESS || status == FILTER_READ_FAILED ||
                      status == FILTER_BAD_FORMAT)
              << "length " << length << " status " << status;
          if (flags == 0 && length < 13) {
            EXPECT_NE(status, FILTER_SUCCESS) << "length " << length;
          }
          // Success keeps the record in the state, unless it is a failure
          // reported as success under damage tolerance; failure keeps none.
          if (status != FILTER_SUCCESS) {
            EXPECT_EQ(ScanOf(state), nullptr) << "length " << length;
          } else if (flags == 0) {
            EXPECT_NE(ScanOf(state), nullptr) << "length " << length;
          }
          EXPECT_EQ(V_LiveBlockCount(V_BLOCK_LOCAL), 0u);
          ASSERT_EQ(V_LiveBlockCount(V_BLOCK_GLOBAL), state.Scan != nullptr ? 1u : 0u)
              << "length " << length;
          Release(&state);
        }
      }
    }
    ExpectKernelClean();
  }
  EXPECT_GE(tested, 2);
}

}  // namespace
}  // namespace testgif
