// The codec module as a host sees it: loaded through the codec framework,
// exporting only the entry points and the factory, and keeping the entry
// frame (null records, missing files, fltFreeData) on every entry point.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "CodecModule.h"
#include "KernelChecks.h"

namespace {

// Fixture that gives each test its own loaded module, reached through codec(). The module is
// released only when the fixture object goes, after the test body has ended, so the kernel checks
// at the end of a body run while it is still loaded.
class GifCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    module_ = Vantor::Codecs::CodecModule::LoadGif(&error);
    // A fatal failure in SetUp keeps the test body from running, so codec() does not dereference a
    // null module_.
    ASSERT_TRUE(module_) << error;
  }
  Vantor::Internal::DefaultCodec& codec() { return module_->codec(); }
  std::unique_ptr<Vantor::Codecs::CodecModule> module_;
};

TEST_F(GifCodecTest, NullRecordsGiveNullRecordAndOpenNothing) {
  // Resetting here limits the opens counted below to the five null-record calls, leaving out
  // whatever loading the module did.
  V_ResetFileStats();
  EXPECT_EQ(codec().fltInfo(nullptr), FILTER_NULL_RECORD);
  EXPECT_EQ(codec().fltLoad(nullptr), FILTER_NULL_RECORD);
  EXPECT_EQ(codec().fltSave(nullptr), FILTER_NULL_RECORD);
  EXPECT_EQ(codec().fltComment(nullptr), FILTER_NULL_RECORD);
  EXPECT_EQ(codec().fltDeletePage(nullptr), FILTER_NULL_RECORD);
  V_FILESTATS stats{};
  V_GetFileStats(&stats);
  EXPECT_EQ(stats.opens, 0u);
  testgif::ExpectKernelClean();
}

TEST_F(GifCodecTest, FreeDataReleasesOnlyGlobalBlocks) {
  EXPECT_EQ(codec().fltFreeData(nullptr, DATATYPE_GLOBAL_MEMORY), FILTER_SUCCESS);
  void* block = V_GlobalAllocInit(1, 32, __LINE__, u"test");
  ASSERT_NE(block, nullptr);
  // A data type other than global memory still answers success but must leave the block alone. The
  // live count of 1 shows that, and the next call can then release the same block.
  EXPECT_EQ(codec().fltFreeData(block, DATATYPE(5)), FILTER_SUCCESS);
  EXPECT_EQ(V_LiveBlockCount(V_BLOCK_GLOBAL), 1u);
  EXPECT_EQ(codec().fltFreeData(block, DATATYPE_GLOBAL_MEMORY), FILTER_SUCCESS);
  testgif::ExpectKernelClean();
}

TEST_F(GifCodecTest, MissingFilesGiveOpenFailures) {
  _LOADFILEOPTION options{};
  options.PageNumber = 1;
  _FILEINFO info{};
  _INFOLOADSTATE state{};
  _BITMAPHANDLE bitmap{};
  // The second round passes a null name, which must give the same codes as a path that does not
  // exist. The casts give both list elements one type.
  for (const char16_t* name : {static_cast<const char16_t*>(u"/nonexistent/x.gif"),
                               static_cast<const char16_t*>(nullptr)}) {
    _LOADDISPATCH load{};
    load.FileName = name;
    load.Bitmap = &bitmap;
    load.FileInfo = &info;
    load.LoadState = &state;
    load.LoadOptions = &options;
    EXPECT_EQ(codec().fltLoad(&load), FILTER_OPEN_FAILED);

    _DELETEPAGEDISPATCH del{};
    del.FileName = name;
    del.PageNumber = 1;
    // Deleting a page answers with the write-open code, unlike loading and reading comments, which
    // answer with the plain open code.
    EXPECT_EQ(codec().fltDeletePage(&del), FILTER_OPEN_WRITE_FAILED);

    _COMMENTDISPATCH comment{};
    comment.FileName = name;
    comment.CommentType = COMMENT_TYPE_GIF;
    comment.LoadOptions = &options;
    EXPECT_EQ(codec().fltComment(&comment), FILTER_OPEN_FAILED);
    // Other comment types are answered without touching the file.
    comment.CommentType = 2;
    EXPECT_EQ(codec().fltComment(&comment), 0);
  }
  testgif::ExpectKernelClean();
}

// A host that knows only the records and the exported C functions.
TEST(GifModuleExports, PlainEntryPointsAnswerANullRecord) {
  // RTLD_NOW resolves the module's function references at once, so an unresolved one fails here
  // with a dlerror text and not at the first call.
  void* module = dlopen(Vantor::Codecs::CodecModule::DefaultGifModulePath().c_str(), RTLD_NOW);
  ASSERT_NE(module, nullptr) << dlerror();
  using RecordEntry = int32_t (*)(void*);
  for (const char* name : {"fltInfo", "fltLoad", "fltSave", "fltComment", "fltDeletePage"}) {
    auto entry = reinterpret_cast<RecordEntry>(dlsym(module, name));
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry(nullptr), FILTER_NULL_RECORD) << name;
  }
  // This entry takes a data type beside the pointer, so it needs its own function type and stays
  // out of the loop.
  auto freeData = reinterpret_cast<int32_t (*)(void*, int32_t)>(dlsym(module, "fltFreeData"));
  ASSERT_NE(freeData, nullptr);
  EXPECT_EQ(freeData(nullptr, 0), FILTER_SUCCESS);
  dlclose(module);
  testgif::ExpectKernelClean();
}

TEST(GifModuleExports, OnlyEntryPointsAndFactoryAreVisible) {
  std::string module = Vantor::Codecs::CodecModule::DefaultGifModulePath();
  // The -D option reads the dynamic symbol table and --defined-only drops imports. If nm fails,
  // its message is discarded and the empty set fails the comparison.
  std::string command = "nm -D --defined-only '" + module + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> symbols;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string s(line);
    // The name follows the last space of an nm line. Without a space, rfind gives npos, npos + 1
    // wraps to 0 and the whole line is kept.
    auto space = s.rfind(' ');
    std::string name = s.substr(space + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    symbols.insert(name);
  }
  pclose(pipe);
  const std::set<std::string> expected = {"fltInfo",           "fltLoad",           "fltFreeData",
                                          "fltSave",           "fltComment",        "fltDeletePage",
                                          "VantorCreateCodec", "VantorDestroyCodec"};
  // Comparing whole sets catches a missing entry point as well as an extra exported symbol, in
  // whatever order nm lists them.
  EXPECT_EQ(symbols, expected);
}

}  // namespace
