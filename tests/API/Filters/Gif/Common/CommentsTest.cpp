// fltComment: which comment is in force at a page, in a table of layouts,
// read with a full buffer, a short one, an empty one and for the length
// only; the entry's failures, a memory failure and short reads.
#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Gif.h"
#include "GiflibReference.h"
#include "KernelChecks.h"

namespace {

using testgif::Bytes;
using testgif::GifBuilder;

// Feeds fltComment small GIF files built in memory and compares the result code and the caller's
// buffer with expected text. Builder functions put together one layout each from Head, Picture and
// comment blocks; kCases pairs them with a page number and the expected answer. ReadComment makes
// the dispatch record and returns the result with the buffer. Further tests cover buffer sizes,
// bad records and injected faults, and the last one compares a corpus of files with what giflib
// finds. The tests share the memory file kName, so each puts its content there before reading.
const std::u16string kName = u"comment.gif";

GifBuilder Head() {
  GifBuilder b;
  b.HeaderWithGlobalTable(8, 8, 1);
  return b;
}

// Hands back the builder it was given, so calls nest: Picture(Picture(b)) appends two images, and
// blocks chained behind it follow the last one.
GifBuilder& Picture(GifBuilder& b) {
  return b.Image(0, 0, 2, 2, {0, 1, 2, 3}, 2);
}

// Repeats the alphabet, so a lost or repeated sub-block shifts the letters and shows up in a
// comparison.
std::string Long(size_t length) {
  std::string text(length, ' ');
  for (size_t i = 0; i < length; ++i) text[i] = char('a' + i % 26);
  return text;
}

Bytes NoComment() {
  GifBuilder b = Head();
  Picture(b).GraphicControl(0, 1, 0);
  return Picture(b).Trailer().bytes();
}

// One comment and three images: the comment stays in force for later pages until another replaces
// it.
Bytes CommentBeforeFirstOnly() {
  GifBuilder b = Head();
  b.Comment("alpha");
  Picture(Picture(Picture(b))).Trailer();
  return b.bytes();
}

Bytes CommentsBeforeFirstAndThird() {
  GifBuilder b = Head();
  b.Loop(0).Comment("one").GraphicControl(0, 1, 0);
  Picture(Picture(b)).Comment("three").GraphicControl(0, 1, 0);
  return Picture(b).Trailer().bytes();
}

// The comment lies behind image 2, so page 2 must not see it. Only a page number past the end
// walks far enough to reach it.
Bytes CommentAfterLastImage() {
  GifBuilder b = Head();
  Picture(Picture(b)).Comment("late").Trailer();
  return b.bytes();
}

Bytes TwoCommentsBeforeOneImage() {
  GifBuilder b = Head();
  b.Comment("first").Comment("second");
  return Picture(b).Trailer().bytes();
}

// Plain text counts as a page of its own, so the file has three pages: an image, the text and an
// image, with A, B and C in front of them.
Bytes PlainTextPage() {
  GifBuilder b = Head();
  Picture(b.Comment("A")).Comment("B").PlainText(0, 0, 8, 8, 8, 8, 1, 0, "text").Comment("C");
  return Picture(b).Trailer().bytes();
}

Bytes LongComment() {
  GifBuilder b = Head();
  b.Comment(Long(600));
  return Picture(b).Trailer().bytes();
}

// Sub-blocks of 2, 3 and 1 bytes show that a short one does not end the comment; only the
// terminator does.
Bytes UnevenSubBlocks() {
  GifBuilder b = Head();
  b.Extension(kGifLabelComment, {{'a', 'b'}, {'c', 'd', 'e'}, {'f'}});
  return Picture(b).Trailer().bytes();
}

Bytes EmptyComment() {
  GifBuilder b = Head();
  b.Comment("");
  return Picture(b).Trailer().bytes();
}

Bytes NoImage() {
  return Head().Trailer().bytes();
}

Bytes OnlyComments() {
  return Head().Comment("x").Comment("y").Trailer().bytes();
}

Bytes NotGif() {
  Bytes bytes = NoComment();
  bytes[0] = 'g';
  return bytes;
}

// Five bytes cannot fill the six of the signature, so the failure is one of reading and not of
// format.
Bytes TooShort() {
  return {'G', 'I', 'F', '8', '9'};
}

// No trailer follows, and running out of data between blocks is taken as the end of the file. Page
// 3 of this two-image file therefore still gets the comment.
Bytes CommentToEndOfFile() {
  GifBuilder b = Head();
  return Picture(Picture(b)).Comment("open end").bytes();
}

Bytes CommentToEndOfFileOnly() {
  return Head().Comment("alone").bytes();
}

Bytes ImageToEndOfFile() {
  GifBuilder b = Head();
  return Picture(Picture(b.Comment("before"))).bytes();
}

// The stray byte 0x77 sits where the next block should begin. Page 1 is answered before it is
// reached; page 2 has to pass it and fails.
Bytes BadIntroducerAfterFirst() {
  GifBuilder b = Head();
  return Picture(b.Comment("ok")).Byte(0x77).bytes();
}

// The first sub-block has 11 bytes where the GIF format wants 12 for plain text. The text would be
// page 2, so asking for page 2 fails while page 1 is unaffected.
Bytes BadPlainText() {
  GifBuilder b = Head();
  Picture(b.Comment("c")).Extension(kGifLabelPlainText, {Bytes(11, 0), {'t'}});
  return Picture(b).Trailer().bytes();
}

// The second image announces a sub-block of 200 bytes and only 20 follow. Page 2 needs just the
// blocks in front of that image, but page 3 needs its data skipped and hits the end.
Bytes TruncatedSecondImage() {
  GifBuilder b = Head();
  Picture(b.Comment("kept"));
  b.ImageDescriptor(0, 0, 2, 2).Byte(2).Byte(200).Raw(Bytes(20, 1));
  return b.bytes();
}

Bytes UnknownExtensions() {
  GifBuilder b = Head();
  b.Extension(0x42, {{1, 2, 3}}).Comment("kept").Extension(0xF9, {{0, 0, 0, 0}});
  b.Extension(0xFF, {Bytes(11, 'z'), {9, 9}});
  return Picture(b).Trailer().bytes();
}

struct CommentCase {
  const char* name;
  // A function and not the bytes, so each file is built only when its case runs.
  Bytes (*build)();
  int32_t page;
  int32_t result;    // fltComment's result: the length, 0 or an error code
  std::string text;  // the comment's bytes when result is a length
};

// The answer is the latest comment met before the walk stops at the wanted page. Past the last
// page the walk covers the whole file, so a trailing comment counts. Page 0 behaves like page 1. A
// file without any image is a bad format even when it holds comments.
const CommentCase kCases[] = {
    {"no comment", NoComment, 1, 0, ""},
    {"no comment, past the end", NoComment, 9, 0, ""},
    {"comment in front of page 1, page 1", CommentBeforeFirstOnly, 1, 5, "alpha"},
    {"comment in front of page 1, page 2", CommentBeforeFirstOnly, 2, 5, "alpha"},
    {"comment in front of page 1, page 3", CommentBeforeFirstOnly, 3, 5, "alpha"},
    {"page 0 stops at the first page", CommentBeforeFirstOnly, 0, 5, "alpha"},
    {"comments at pages 1 and 3, page 2", CommentsBeforeFirstAndThird, 2, 3, "one"},
    {"comments at pages 1 and 3, page 3", CommentsBeforeFirstAndThird, 3, 5, "three"},
    {"comment after the last image, last page", CommentAfterLastImage, 2, 0, ""},
    {"comment after the last image, past the end", CommentAfterLastImage, 3, 4, "late"},
    {"two comments in front of one image", TwoCommentsBeforeOneImage, 1, 6, "second"},
    {"plain text page, page 1", PlainTextPage, 1, 1, "A"},
    {"plain text page, page 2", PlainTextPage, 2, 1, "B"},
    {"plain text page, page 3", PlainTextPage, 3, 1, "C"},
    {"several sub-blocks joined", LongComment, 1, 600, Long(600)},
    {"uneven sub-blocks joined", UnevenSubBlocks, 1, 6, "abcdef"},
    {"empty comment", EmptyComment, 1, 0, ""},
    {"no image", NoImage, 1, FILTER_BAD_FORMAT, ""},
    {"only comments", OnlyComments, 1, FILTER_BAD_FORMAT, ""},
    {"not a GIF file", NotGif, 1, FILTER_BAD_FORMAT, ""},
    {"shorter than the head", TooShort, 1, FILTER_READ_FAILED, ""},
    {"comment to the end of the file", CommentToEndOfFile, 3, 8, "open end"},
    {"comment to the end of the file, earlier page", CommentToEndOfFile, 2, 0, ""},
    {"comment to the end of the file, no image", CommentToEndOfFileOnly, 1, FILTER_BAD_FORMAT, ""},
    {"image data to the end of the file", ImageToEndOfFile, 5, 6, "before"},
    {"damage behind the page goes unnoticed", BadIntroducerAfterFirst, 1, 2, "ok"},
    {"damage in front of the page", BadIntroducerAfterFirst, 2, FILTER_BAD_FORMAT, ""},
    {"plain text of the wrong size", BadPlainText, 2, FILTER_BAD_FORMAT, ""},
    {"plain text of the wrong size behind the page", BadPlainText, 1, 1, "c"},
    {"truncated image in front of the page", TruncatedSecondImage, 3, FILTER_READ_FAILED, ""},
    {"truncated image is the page", TruncatedSecondImage, 2, 4, "kept"},
    {"other extensions are skipped", UnknownExtensions, 1, 4, "kept"},
};

struct Call {
  int32_t result;
  Bytes buffer;
};

// Lies outside ASCII and so differs from every character of the test comments, which makes bytes
// that were never written easy to tell apart.
constexpr uint8_t kFill = 0xEE;

// fltComment with a buffer of bufferSize bytes (kFill), or none when
// bufferSize is negative.
Call ReadComment(int32_t page, int64_t bufferSize, int32_t type = COMMENT_TYPE_GIF,
                 const char16_t* name = kName.c_str()) {
  _LOADFILEOPTION options{};
  options.PageNumber = page;
  // The vector keeps at least one byte. With a size of 0 the record then still has a real pointer,
  // and a stray write to that byte would be seen.
  Call call{0, Bytes(bufferSize > 0 ? size_t(bufferSize) : 1, kFill)};
  _COMMENTDISPATCH record{};
  record.FileName = name;
  record.CommentType = type;
  record.Buffer = bufferSize < 0 ? nullptr : call.buffer.data();
  record.BufferSize = bufferSize < 0 ? 0 : uint32_t(bufferSize);
  record.LoadOptions = &options;
  call.result = fltComment(&record);
  EXPECT_EQ(options.PageNumber, page) << "the load options are read only";
  return call;
}

TEST(Comment, SelectsTheCommentInForce) {
  for (const CommentCase& c : kCases) {
    SCOPED_TRACE(c.name);
    testgif::PutMemoryFile(kName, c.build());
    const uint64_t blocksBefore = V_AllocationCount();
    // The length query passes no buffer and must give the same result as the full read below,
    // error codes included.
    EXPECT_EQ(ReadComment(c.page, -1).result, c.result) << "length only";
    EXPECT_EQ(V_AllocationCount(), blocksBefore) << "a length query allocates nothing";

    // The ten spare bytes must keep their fill. In the failing cases the text is empty, so this
    // also checks that an error leaves the buffer alone.
    const Call full = ReadComment(c.page, int64_t(c.text.size()) + 10);
    ASSERT_EQ(full.result, c.result);
    Bytes expected(c.text.begin(), c.text.end());
    expected.resize(c.text.size() + 10, kFill);
    EXPECT_EQ(full.buffer, expected) << "the whole comment, nothing behind it";
    testgif::ExpectKernelClean();
  }
  V_MemoryFileRemove(kName.c_str());
}

TEST(Comment, SmallBuffersGetTheFrontOfTheComment) {
  testgif::PutMemoryFile(kName, LongComment());
  const std::string text = Long(600);
  // 254, 255 and 256 lie around the end of the first sub-block, 599 and 600 around the end of the
  // comment. A size of 0 must copy nothing and still return 600.
  for (const int64_t size : {0, 1, 254, 255, 256, 599, 600}) {
    SCOPED_TRACE("buffer of " + std::to_string(size));
    const Call call = ReadComment(1, size);
    EXPECT_EQ(call.result, 600) << "the full length, whatever fitted";
    Bytes expected(text.begin(), text.begin() + size);
    // Padded to the real size of the vector, which is 1 and not 0 for the empty buffer.
    expected.resize(call.buffer.size(), kFill);
    EXPECT_EQ(call.buffer, expected);
    testgif::ExpectKernelClean();
  }
  V_MemoryFileRemove(kName.c_str());
}

TEST(Comment, RecordFailuresAndOtherTypes) {
  EXPECT_EQ(fltComment(nullptr), FILTER_NULL_RECORD);
  V_ResetFileStats();
  // The named file does not exist, so a result of 0 together with zero opens shows that the type
  // is checked first. The same name with the GIF type then fails to open.
  for (const int32_t type : {0, 2, 4, -3}) {
    EXPECT_EQ(ReadComment(1, 10, type, u"missing.gif").result, 0);
  }
  V_FILESTATS stats{};
  V_GetFileStats(&stats);
  EXPECT_EQ(stats.opens, 0u) << "other comment types never open the file";
  EXPECT_EQ(ReadComment(1, 10, COMMENT_TYPE_GIF, u"missing.gif").result, FILTER_OPEN_FAILED);

  testgif::PutMemoryFile(kName, CommentBeforeFirstOnly());
  // LoadOptions stays null from the initialiser. The file exists this time, so the error can only
  // come from the record.
  _COMMENTDISPATCH record{};
  record.FileName = kName.c_str();
  record.CommentType = COMMENT_TYPE_GIF;
  EXPECT_EQ(fltComment(&record), FILTER_NULL_RECORD) << "no load options to name the page";
  testgif::ExpectKernelClean();
  V_MemoryFileRemove(kName.c_str());
}

TEST(Comment, MemoryFailureReleasesEverything) {
  testgif::PutMemoryFile(kName, LongComment());
  Call call{};
  {
    // The guard ends with this block, so the checks below run without the fault.
    testgif::FaultGuard fault(V_FAULT_ALLOCATION, 1);
    call = ReadComment(1, 700);
  }
  EXPECT_EQ(call.result, FILTER_NO_MEMORY);
  EXPECT_EQ(call.buffer, Bytes(700, kFill)) << "nothing copied";
  testgif::ExpectKernelClean();
  // Collecting 600 bytes takes further allocations after the first. Failing the second and the
  // third checks that what was gathered up to then is released.
  for (int64_t nth = 2; nth <= 3; ++nth) {
    testgif::FaultGuard fault(V_FAULT_ALLOCATION, nth);
    EXPECT_EQ(ReadComment(1, 700).result, FILTER_NO_MEMORY) << "growth " << nth;
    testgif::ExpectKernelClean();
  }
  V_MemoryFileRemove(kName.c_str());
}

// A read that fails anywhere gives the read failure or, when it lies behind
// everything the call reads, the full answer.
TEST(Comment, ShortReadsAreReported) {
  const Bytes file = CommentsBeforeFirstAndThird();
  testgif::PutMemoryFile(kName, file);
  const Call clean = ReadComment(3, 20);
  ASSERT_EQ(clean.result, 5);
  // Runs one step past the last byte, so the final round has its fault behind the whole file. Page
  // 3 makes the call pass two images and both comments, which puts many different reads under
  // test.
  for (size_t at = 0; at <= file.size(); ++at) {
    SCOPED_TRACE("short read at " + std::to_string(at));
    Call call{};
    {
      testgif::FaultGuard fault(V_FAULT_SHORT_READ, int64_t(at));
      call = ReadComment(3, 20);
    }
    if (call.result != FILTER_READ_FAILED) {
      EXPECT_EQ(call.result, clean.result);
      EXPECT_EQ(call.buffer, clean.buffer);
    }
    testgif::ExpectKernelClean();
  }
  V_MemoryFileRemove(kName.c_str());
}

// giflib's view of a file's comments: for each page (images only), the
// latest comment in front of it, and the last comment of the whole file.
struct GiflibComments {
  bool usable = false;
  std::vector<std::string> atPage;  // atPage[n]: in force at image n + 1
  std::string last;
};

struct MemoryReader {
  const Bytes* data;
  size_t position;
};

// Input callback for DGifOpen. It copies no more than what is left, moves the position on and
// returns the count, so giflib sees a short count and then 0 at the end of the data.
int ReadFromMemory(GifFileType* gif, GifByteType* out, int wanted) {
  auto* reader = static_cast<MemoryReader*>(gif->UserData);
  const size_t n = std::min(reader->data->size() - reader->position, size_t(std::max(wanted, 0)));
  if (n > 0) std::memcpy(out, reader->data->data() + reader->position, n);
  reader->position += n;
  return int(n);
}

// Updates current with the last comment among the blocks; false when a
// plain-text extension is among them (it would count as a page here).
bool TakeComments(const ExtensionBlock* blocks, int count, std::string* current) {
  for (int i = 0; i < count; ++i) {
    if (blocks[i].Function == PLAINTEXT_EXT_FUNC_CODE) return false;
    if (blocks[i].Function != COMMENT_EXT_FUNC_CODE) continue;
    current->assign(reinterpret_cast<const char*>(blocks[i].Bytes), size_t(blocks[i].ByteCount));
    // giflib stores the first sub-block under the comment code and the others as continuation
    // blocks, so they are joined here. A 600-byte comment arrives as three entries.
    while (i + 1 < count && blocks[i + 1].Function == CONTINUE_EXT_FUNC_CODE) {
      ++i;
      current->append(reinterpret_cast<const char*>(blocks[i].Bytes), size_t(blocks[i].ByteCount));
    }
  }
  return true;
}

GiflibComments CommentsByGiflib(const Bytes& file) {
  GiflibComments comments;
  // giflib keeps no trace of a comment without data, which still hides an
  // earlier comment; leave such files out.
  const uint8_t empty[] = {kGifExtensionIntroducer, kGifLabelComment, 0};
  // The three bytes are looked for anywhere in the file, so a chance match in image data leaves
  // that file out as well.
  if (std::search(file.begin(), file.end(), empty, empty + 3) != file.end()) return comments;
  MemoryReader reader{&file, 0};
  int error = 0;
  GifFileType* gif = DGifOpen(&reader, ReadFromMemory, &error);
  if (gif == nullptr) return comments;
  if (DGifSlurp(gif) == GIF_OK && gif->ImageCount > 0) {
    comments.usable = true;
    std::string current;
    for (int n = 0; n < gif->ImageCount && comments.usable; ++n) {
      // giflib attaches extension blocks to the image they precede, and those behind the last
      // image to the file itself. Taking the images in order and the file's list at the end
      // restores the order of the file.
      const SavedImage& image = gif->SavedImages[n];
      comments.usable = TakeComments(image.ExtensionBlocks, image.ExtensionBlockCount, &current);
      comments.atPage.push_back(current);
    }
    if (comments.usable) {
      comments.usable = TakeComments(gif->ExtensionBlocks, gif->ExtensionBlockCount, &current);
    }
    comments.last = current;
  }
  DGifCloseFile(gif, &error);
  return comments;
}

TEST(Comment, CorpusFilesAgreeWithGiflib) {
  const std::vector<std::string> files = testgif::CorpusGifFiles();
  ASSERT_FALSE(files.empty()) << "no test files in " << VANTOR_TEST_CORPUS_DIR;
  int withComments = 0;
  for (const std::string& path : files) {
    const Bytes bytes = testgif::ReadFileBytes(path);
    const GiflibComments reference = CommentsByGiflib(bytes);
    testgif::PutMemoryFile(kName, bytes);
    const int32_t pages = int32_t(reference.atPage.size());
    // Goes one page past the last image to compare with the file's final comment. When giflib gave
    // no pages, pages 1 and 2 are still tried for the kernel check.
    for (int32_t page = 1; page <= std::max(pages + 1, 2); ++page) {
      SCOPED_TRACE(path + " page " + std::to_string(page));
      const Call call = ReadComment(page, 70000);
      testgif::ExpectKernelClean();
      if (!reference.usable) {
        // Hostile files: any result, nothing left behind.
        continue;
      }
      const std::string& expected =
          page <= pages ? reference.atPage[size_t(page - 1)] : reference.last;
      // Must stop the test on a mismatch, because the next line uses the result as an offset into
      // the buffer, and an error code would not be a valid one.
      ASSERT_EQ(call.result, int32_t(expected.size()));
      EXPECT_EQ(std::string(call.buffer.begin(), call.buffer.begin() + call.result), expected);
      if (!expected.empty()) ++withComments;
    }
  }
  // Guards against a comparison that passes on empty strings alone. The counter goes up per page
  // read, so one file can add several.
  EXPECT_GT(withComments, 10) << "the corpus holds many commented files";
  V_MemoryFileRemove(kName.c_str());
}

}  // namespace
