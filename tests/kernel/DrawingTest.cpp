// The kernel's drawing layer: object tracking, monochrome bitmaps, fonts
// fitted to a character cell, and text drawn with its top-left corner at its
// rectangle's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "KernelChecks.h"
#include "VantorHost.h"

namespace {

// Passed with __LINE__ to the creating and deleting calls that take a source position.
constexpr const char16_t* kTestFile = u"tests/kernel/DrawingTest";
// These four carry the Win32 values of the raster operations and DrawText flags they are named
// after.
constexpr uint32_t kWhiteness = 0x00FF0062;
constexpr uint32_t kDstInvert = 0x00550009;
constexpr uint32_t kNoClip = 0x100;
constexpr uint32_t kSingleLine = 0x20;

HBITMAP MakeBitmap(int32_t width, int32_t height) {
  // One plane of one bit per pixel, with no initial bits, which gives a black bitmap. The caller
  // owns the handle and must pass it to V_WinDeleteObject once no DC has it selected.
  return V_WinCreateBitmap(width, height, 1, 1, nullptr, __LINE__, kTestFile);
}

HFONT MakeFont(int32_t height, int32_t width) {
  // As in Win32, a positive height asks for the height of the whole cell, 400 is normal weight and
  // a pitch of 1 means fixed. The face name is null, so the host's font setting decides which face
  // is used.
  return V_WinCreateFontW(height, width, 0, 0, 400, 0, 0, 0, 255, 0, 0, 0, 1, nullptr, __LINE__,
                          kTestFile);
}

int32_t Stride(int32_t width) {
  // Rows are rounded up to whole 16-bit words: 16 pixels take 2 bytes, 17 take 4, and 37 take (52
  // / 16) * 2 = 6.
  return ((width + 15) / 16) * 2;
}

std::vector<uint8_t> BitsOf(HBITMAP bitmap, int32_t width, int32_t height) {
  // Filled with 0xAA first, so bytes that GetBitmapBits fails to write do not pass for black
  // pixels.
  std::vector<uint8_t> bits(size_t(Stride(width)) * size_t(height), 0xAA);
  int32_t copied = GetBitmapBits(bitmap, int32_t(bits.size()), bits.data());
  EXPECT_EQ(copied, int32_t(bits.size()));
  return bits;
}

bool Pixel(const std::vector<uint8_t>& bits, int32_t width, int32_t x, int32_t y) {
  // The leftmost pixel is the highest bit of its byte: x = 10 is bit 5 of byte 1. Nothing checks
  // the range, but x may run past the width into the row's padding, which the PatBlt test uses.
  return (bits[size_t(y) * size_t(Stride(width)) + size_t(x >> 3)] >> (7 - (x & 7))) & 1;
}

// A memory DC with a bitmap and a font selected, released on destruction.
struct Surface {
  // Sets up white text on black, drawn transparently from the top-left corner. The bitmap has to
  // be selected before PatBlt clears it. Failures are not reported here, so a test should ask
  // Ready() before it relies on the surface.
  Surface(int32_t w, int32_t h, int32_t cellHeight, int32_t cellWidth) : width(w), height(h) {
    screen = V_WinCreateDCW(u"DISPLAY", nullptr, nullptr, nullptr, __LINE__, kTestFile);
    dc = V_WinCreateCompatibleDC(screen, __LINE__, kTestFile);
    bitmap = MakeBitmap(w, h);
    font = MakeFont(cellHeight, cellWidth);
    oldBitmap = SelectObject(dc, bitmap);
    oldFont = SelectObject(dc, font);
    SetTextColor(dc, 0xFFFFFF);
    SetBkMode(dc, TRANSPARENT);
    SetTextAlign(dc, 0);
    PatBlt(dc, 0, 0, w, h, BLACKNESS);
  }
  // The earlier bitmap and font go back in first, because V_WinDeleteObject refuses an object that
  // is still selected. Without that order the live count checked in TearDown could stay above
  // zero.
  ~Surface() {
    SelectObject(dc, oldBitmap);
    SelectObject(dc, oldFont);
    V_WinDeleteDC(dc, __LINE__, kTestFile);
    V_WinDeleteDC(screen, __LINE__, kTestFile);
    V_WinDeleteObject(font, __LINE__, kTestFile);
    V_WinDeleteObject(bitmap, __LINE__, kTestFile);
  }
  // The two old handles are part of the test because a refused selection returns null, even when
  // the objects themselves were created.
  bool Ready() const { return screen && dc && bitmap && font && oldBitmap && oldFont; }
  // Draws one string the way the text renderer does: measure, then draw.
  RECT Draw(const std::u16string& text, int32_t x, int32_t y, uint32_t format = 0) {
    RECT rect;
    // The starting size does not matter: DT_CALCRECT keeps the top-left corner and replaces the
    // extent. The second call then clips to the measured rectangle unless `format` contains
    // kNoClip.
    SetRect(&rect, x, y, x + 1, y + 1);
    DrawTextW(dc, text.data(), int32_t(text.size()), &rect, DT_CALCRECT);
    DrawTextW(dc, text.data(), int32_t(text.size()), &rect, format);
    return rect;
  }
  std::vector<uint8_t> Bits() const { return BitsOf(bitmap, width, height); }

  int32_t width, height;
  HDC screen = nullptr, dc = nullptr;
  HBITMAP bitmap = nullptr;
  HFONT font = nullptr;
  // What the DC held before, kept so that the destructor can put it back.
  HGDIOBJ oldBitmap = nullptr, oldFont = nullptr;
};

// Counts white pixels from (x0,y0) up to but not including (x1,y1), so neighbouring cells such as
// 8 to 16 and 16 to 24 share no column.
int CountSet(const std::vector<uint8_t>& bits, int32_t width, int32_t x0, int32_t y0, int32_t x1,
             int32_t y1) {
  int count = 0;
  for (int32_t y = y0; y < y1; ++y)
    for (int32_t x = x0; x < x1; ++x) count += Pixel(bits, width, x, y);
  return count;
}

// Gives each test a clean fault state and fails any test that leaves a drawing object behind.
// Surfaces local to a test body are already destroyed when TearDown counts.
class DrawingTest : public ::testing::Test {
 protected:
  void SetUp() override { V_ClearFaults(); }
  void TearDown() override {
    V_ClearFaults();
    EXPECT_EQ(V_LiveDrawObjectCount(), 0u) << "drawing objects left alive";
  }
};

TEST_F(DrawingTest, ObjectsAreCountedUntilDeleted) {
  EXPECT_EQ(V_LiveDrawObjectCount(), 0u);
  HDC screen = V_WinCreateDCW(u"DISPLAY", nullptr, nullptr, nullptr, __LINE__, kTestFile);
  HDC memory = V_WinCreateCompatibleDC(screen, __LINE__, kTestFile);
  HBITMAP bitmap = MakeBitmap(10, 10);
  HFONT font = MakeFont(16, 8);
  ASSERT_TRUE(screen && memory && bitmap && font);
  // Only the four created handles count; the stock bitmap and font that a DC starts with do not.
  EXPECT_EQ(V_LiveDrawObjectCount(), 4u);

  // DCs are deleted with V_WinDeleteDC only, bitmaps and fonts with
  // V_WinDeleteObject only.
  EXPECT_EQ(V_WinDeleteObject(memory, __LINE__, kTestFile), 0);
  EXPECT_EQ(V_WinDeleteDC(bitmap, __LINE__, kTestFile), 0);
  EXPECT_EQ(V_LiveDrawObjectCount(), 4u);

  EXPECT_EQ(V_WinDeleteDC(memory, __LINE__, kTestFile), 1);
  EXPECT_EQ(V_WinDeleteDC(screen, __LINE__, kTestFile), 1);
  EXPECT_EQ(V_WinDeleteObject(font, __LINE__, kTestFile), 1);
  EXPECT_EQ(V_WinDeleteObject(bitmap, __LINE__, kTestFile), 1);
  EXPECT_EQ(V_LiveDrawObjectCount(), 0u);

  // Stale and foreign handles are refused, never dereferenced.
  EXPECT_EQ(V_WinDeleteObject(bitmap, __LINE__, kTestFile), 0);
  EXPECT_EQ(V_WinDeleteDC(memory, __LINE__, kTestFile), 0);
  // A valid address that no creation call returned. The calls below must recognise handles by
  // looking them up, since reading an int as a drawing object would be undefined.
  int notAnObject = 0;
  auto* foreign = reinterpret_cast<HDC>(&notAnObject);
  EXPECT_EQ(V_WinDeleteDC(foreign, __LINE__, kTestFile), 0);
  EXPECT_EQ(SelectObject(foreign, bitmap), nullptr);
  EXPECT_EQ(SetBkMode(foreign, TRANSPARENT), 0);
  EXPECT_EQ(PatBlt(foreign, 0, 0, 1, 1, BLACKNESS), 0);
  uint8_t byte = 0;
  EXPECT_EQ(GetBitmapBits(bitmap, 1, &byte), 0);
  EXPECT_EQ(V_WinCreateCompatibleDC(foreign, __LINE__, kTestFile), nullptr);
}

TEST_F(DrawingTest, OnlyTheDisplayDriverAndMonochromeBitmapsExist) {
  EXPECT_EQ(V_WinCreateDCW(u"PRINTER", nullptr, nullptr, nullptr, __LINE__, kTestFile), nullptr);
  EXPECT_EQ(V_WinCreateDCW(nullptr, nullptr, nullptr, nullptr, __LINE__, kTestFile), nullptr);
  // The driver name has to match in full, though not in case: a longer name with the same
  // beginning is refused, and the lower-case one below is accepted.
  EXPECT_EQ(V_WinCreateDCW(u"DISPLAYX", nullptr, nullptr, nullptr, __LINE__, kTestFile), nullptr);
  HDC lower = V_WinCreateDCW(u"display", nullptr, nullptr, nullptr, __LINE__, kTestFile);
  EXPECT_NE(lower, nullptr);
  V_WinDeleteDC(lower, __LINE__, kTestFile);

  // Covers a depth of 8 bits, two planes, each negative dimension, and a size whose byte count,
  // 2^27 per row times 2^30 rows, does not fit in 32 bits.
  struct Case {
    int32_t width, height;
    uint32_t planes, bits;
  } refused[] = {
      {8, 8, 1, 8}, {8, 8, 2, 1}, {-1, 8, 1, 1}, {8, -1, 1, 1}, {1 << 30, 1 << 30, 1, 1}};
  for (const Case& c : refused)
    EXPECT_EQ(V_WinCreateBitmap(c.width, c.height, c.planes, c.bits, nullptr, __LINE__, kTestFile),
              nullptr)
        << c.width << "x" << c.height << " planes " << c.planes << " bits " << c.bits;
  EXPECT_EQ(V_LiveDrawObjectCount(), 0u);

  // A bitmap without pixels is an object like any other.
  HBITMAP empty = MakeBitmap(0, 5);
  ASSERT_NE(empty, nullptr);
  // A marker value: the bitmap has zero bytes per row, so the copy must return 0 and leave the
  // buffer as it was.
  uint8_t byte = 0x5A;
  EXPECT_EQ(GetBitmapBits(empty, 1, &byte), 0);
  EXPECT_EQ(byte, 0x5A);
  EXPECT_EQ(V_WinDeleteObject(empty, __LINE__, kTestFile), 1);
}

TEST_F(DrawingTest, TheNthCreationFailsUnderFaultInjection) {
  // Creation order: screen DC, memory DC, bitmap, font.
  for (int64_t nth = 1; nth <= 5; ++nth) {
    testgif::FaultGuard fault(V_FAULT_DRAW_OBJECT, nth);
    HDC screen = V_WinCreateDCW(u"DISPLAY", nullptr, nullptr, nullptr, __LINE__, kTestFile);
    // Made without reference to the screen DC, so the first creation failing cannot make the
    // second fail as well.
    HDC memory = V_WinCreateCompatibleDC(nullptr, __LINE__, kTestFile);
    HBITMAP bitmap = MakeBitmap(4, 4);
    HFONT font = MakeFont(16, 8);
    EXPECT_EQ(screen == nullptr, nth == 1);
    EXPECT_EQ(memory == nullptr, nth == 2);
    EXPECT_EQ(bitmap == nullptr, nth == 3);
    EXPECT_EQ(font == nullptr, nth == 4);
    // One failure must not undo or block the other creations: three objects live when one failed,
    // four in the last round.
    EXPECT_EQ(V_LiveDrawObjectCount(), nth <= 4 ? 3u : 4u);
    // One of these four handles is null in rounds 1 to 4. The return values are left unchecked for
    // that reason, and the count afterwards shows that the rest were released.
    V_WinDeleteDC(screen, __LINE__, kTestFile);
    V_WinDeleteDC(memory, __LINE__, kTestFile);
    V_WinDeleteObject(bitmap, __LINE__, kTestFile);
    V_WinDeleteObject(font, __LINE__, kTestFile);
    EXPECT_EQ(V_LiveDrawObjectCount(), 0u);
  }
}

TEST_F(DrawingTest, SelectionSwapsObjectsAndGuardsDeletion) {
  HDC screen = V_WinCreateDCW(u"DISPLAY", nullptr, nullptr, nullptr, __LINE__, kTestFile);
  HDC first = V_WinCreateCompatibleDC(screen, __LINE__, kTestFile);
  HDC second = V_WinCreateCompatibleDC(nullptr, __LINE__, kTestFile);
  HBITMAP bitmap = MakeBitmap(8, 8);
  HFONT font = MakeFont(12, 6);
  ASSERT_TRUE(screen && first && second && bitmap && font);

  EXPECT_EQ(SelectObject(screen, bitmap), nullptr) << "a bitmap goes into memory DCs only";
  // SelectObject returns the object it replaces. The stock handle is kept because selecting it
  // again is how the bitmap is taken out of the DC.
  HGDIOBJ stockBitmap = SelectObject(first, bitmap);
  ASSERT_NE(stockBitmap, nullptr);
  EXPECT_EQ(SelectObject(second, bitmap), nullptr) << "a bitmap is in one DC at a time";
  HGDIOBJ stockFont = SelectObject(first, font);
  ASSERT_NE(stockFont, nullptr);
  // Getting the handle that `first` returned shows that both DCs started with the same stock font.
  EXPECT_EQ(SelectObject(second, font), stockFont) << "a font may be in several DCs";

  EXPECT_EQ(V_WinDeleteObject(bitmap, __LINE__, kTestFile), 0) << "still selected";
  EXPECT_EQ(V_WinDeleteObject(font, __LINE__, kTestFile), 0) << "still selected";
  EXPECT_EQ(SelectObject(first, stockBitmap), bitmap);
  EXPECT_EQ(SelectObject(first, stockFont), font);
  // The font was in two DCs, so both have to give it up before it can be deleted.
  EXPECT_EQ(SelectObject(second, stockFont), font);
  EXPECT_EQ(V_WinDeleteObject(stockBitmap, __LINE__, kTestFile), 1) << "stock objects stay";
  // Still the screen, two memory DCs, one bitmap and one font. Deleting the stock bitmap reported
  // success without changing the count.
  EXPECT_EQ(V_LiveDrawObjectCount(), 5u);

  // Deleting a DC lets go of what it had selected.
  EXPECT_EQ(SelectObject(second, bitmap), stockBitmap);
  // The bitmap is deliberately still selected here. The deletion after it succeeds only if the DC
  // released it.
  EXPECT_EQ(V_WinDeleteDC(second, __LINE__, kTestFile), 1);
  EXPECT_EQ(V_WinDeleteObject(bitmap, __LINE__, kTestFile), 1);
  EXPECT_EQ(V_WinDeleteObject(font, __LINE__, kTestFile), 1);
  EXPECT_EQ(V_WinDeleteDC(first, __LINE__, kTestFile), 1);
  EXPECT_EQ(V_WinDeleteDC(screen, __LINE__, kTestFile), 1);
}

TEST_F(DrawingTest, StateSettersReturnThePreviousValue) {
  HDC dc = V_WinCreateCompatibleDC(nullptr, __LINE__, kTestFile);
  ASSERT_NE(dc, nullptr);
  // The first call of each setter reveals the default of a new DC: black text, background mode 2,
  // which is opaque, and alignment 0.
  EXPECT_EQ(SetTextColor(dc, 0xFFFFFF), 0u);
  EXPECT_EQ(SetTextColor(dc, 0x123456), 0xFFFFFFu);
  EXPECT_EQ(SetBkMode(dc, TRANSPARENT), 2);
  EXPECT_EQ(SetBkMode(dc, 2), TRANSPARENT);
  // An unknown mode returns 0, which is not one of the two valid modes and so cannot be mistaken
  // for a previous value.
  EXPECT_EQ(SetBkMode(dc, 7), 0);
  EXPECT_EQ(SetTextAlign(dc, 0), 0u);
  EXPECT_EQ(SetTextAlign(dc, 6), 0u);
  EXPECT_EQ(SetTextAlign(dc, 0), 6u);
  RECT rect{};
  EXPECT_EQ(SetRect(&rect, 1, 2, 3, 4), 1);
  // Each side gets its own decimal digit, 1 + 20 + 300 + 4000, so one comparison catches any two
  // sides being swapped.
  EXPECT_EQ(rect.left + rect.top * 10 + rect.right * 100 + rect.bottom * 1000, 4321);
  EXPECT_EQ(SetRect(nullptr, 1, 2, 3, 4), 0);
  V_WinDeleteDC(dc, __LINE__, kTestFile);
}

TEST_F(DrawingTest, PatBltChangesExactlyTheRectangleWithinTheBitmap) {
  // A width of 37 ends in the middle of a byte and leaves 11 padding bits in each 6-byte row.
  constexpr int32_t kWidth = 37, kHeight = 9;
  // The rectangles include some that cross byte borders, stick out on each side of the bitmap,
  // have negative sizes or have no width at all. The empty one must still return 1 and change
  // nothing.
  struct Case {
    int32_t x, y, w, h;
    uint32_t rop;
  } cases[] = {
      {0, 0, kWidth, kHeight, kWhiteness}, {3, 1, 5, 2, kWhiteness},    {9, 0, 20, 9, kWhiteness},
      {-4, -2, 10, 5, kWhiteness},         {30, 7, 50, 50, kWhiteness}, {12, 4, -6, -3, kWhiteness},
      {1, 1, 35, 7, kDstInvert},           {7, 0, 1, 9, kDstInvert},    {0, 0, 0, 9, kWhiteness},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
    Surface s(kWidth, kHeight, 16, 8);
    ASSERT_TRUE(s.Ready());
    // Start from a checkerboard of the left half so inversion shows.
    for (int32_t y = 0; y < kHeight; ++y) PatBlt(s.dc, 0, y, (y % 2) ? 18 : 9, 1, kWhiteness);
    std::vector<uint8_t> before = s.Bits();
    EXPECT_EQ(PatBlt(s.dc, c.x, c.y, c.w, c.h, c.rop), 1);
    std::vector<uint8_t> after = s.Bits();
    // A negative size extends to the left or upwards from the corner: x = 12 with w = -6 covers 6
    // to 11, and y = 4 with h = -3 covers 1 to 3.
    int32_t x0 = std::min(c.x, c.x + c.w), x1 = std::max(c.x, c.x + c.w);
    int32_t y0 = std::min(c.y, c.y + c.h), y1 = std::max(c.y, c.y + c.h);
    for (int32_t y = 0; y < kHeight; ++y)
      for (int32_t x = 0; x < kWidth; ++x) {
        bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
        bool old = Pixel(before, kWidth, x, y);
        // Computed pixel by pixel from the state before the call, independently of how PatBlt
        // handles whole bytes and masks.
        bool expected = !inside ? old : (c.rop == kWhiteness ? true : !old);
        ASSERT_EQ(Pixel(after, kWidth, x, y), expected) << "pixel " << x << "," << y;
      }
    // The padding bits of every row stay clear.
    for (int32_t y = 0; y < kHeight; ++y)
      for (int32_t x = kWidth; x < Stride(kWidth) * 8; ++x)
        ASSERT_FALSE(Pixel(after, kWidth, x, y)) << "padding bit " << x << "," << y;
  }
  Surface s(8, 8, 16, 8);
  // The operation needs a brush, and the call has to report failure instead of painting something
  // else.
  EXPECT_EQ(PatBlt(s.dc, 0, 0, 8, 8, 0x00F00021 /* a brush pattern */), 0);
}

TEST_F(DrawingTest, BitmapRowsArePaddedTo16BitsMostSignificantBitFirst) {
  // 20 pixels: 4 bytes per row. Initial bits are taken as they are.
  const uint8_t initial[8] = {0x80, 0x00, 0x10, 0x00, 0x01, 0x02, 0xF0, 0x00};
  HBITMAP bitmap = V_WinCreateBitmap(20, 2, 1, 1, initial, __LINE__, kTestFile);
  ASSERT_NE(bitmap, nullptr);
  std::vector<uint8_t> bits = BitsOf(bitmap, 20, 2);
  EXPECT_EQ(bits, std::vector<uint8_t>(initial, initial + 8));
  EXPECT_TRUE(Pixel(bits, 20, 0, 0));
  // Row 1 starts at byte 4, and pixel 19 is bit 4 of the row's third byte, 0xF0, which is set.
  EXPECT_TRUE(Pixel(bits, 20, 19, 1));
  // A short count copies only that much; a larger one only the bitmap.
  uint8_t buffer[12] = {};
  // The count is in bytes and may end inside a row; the result is the number of bytes copied,
  // never more than the bitmap's 8.
  EXPECT_EQ(GetBitmapBits(bitmap, 3, buffer), 3);
  EXPECT_EQ(GetBitmapBits(bitmap, 12, buffer), 8);
  EXPECT_EQ(GetBitmapBits(bitmap, 0, buffer), 0);
  EXPECT_EQ(GetBitmapBits(bitmap, 8, nullptr), 0);
  V_WinDeleteObject(bitmap, __LINE__, kTestFile);

  HBITMAP blank = MakeBitmap(17, 3);
  std::vector<uint8_t> zero = BitsOf(blank, 17, 3);
  // 17 pixels need one bit more than a 16-bit word, so each of the three rows takes 4 bytes.
  EXPECT_EQ(zero.size(), 12u);
  EXPECT_EQ(zero, std::vector<uint8_t>(12, 0)) << "a new bitmap without bits is black";
  V_WinDeleteObject(blank, __LINE__, kTestFile);
}

// A font asked for with a cell of height x width measures one character as
// that cell.
TEST_F(DrawingTest, FontCellMatchesTheRequestedCell) {
  struct Case {
    int32_t height, width;
  } cases[] = {{16, 8}, {8, 6}, {24, 12}, {12, 12}, {32, 10}, {10, 4}, {40, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cell " << c.width << "x" << c.height);
    Surface s(64, 64, c.height, c.width);
    ASSERT_TRUE(s.Ready());
    for (char16_t ch : std::u16string(u"M0 ")) {
      RECT rect;
      // Starts away from the origin, so a width written to `right` without adding `left` would be
      // noticed.
      SetRect(&rect, 3, 5, 4, 6);
      // The return value is exactly the cell height, while the rectangle may be one pixel taller
      // and one wider or narrower to make room for rounding.
      EXPECT_EQ(DrawTextW(s.dc, &ch, 1, &rect, DT_CALCRECT), c.height);
      EXPECT_EQ(rect.left, 3);
      EXPECT_EQ(rect.top, 5);
      EXPECT_NEAR(rect.right - rect.left, c.width, 1) << "character " << int(ch);
      EXPECT_GE(rect.bottom - rect.top, c.height);
      EXPECT_LE(rect.bottom - rect.top, c.height + 1);
    }
    // Ten characters are ten cells wide.
    RECT line;
    SetRect(&line, 0, 0, 1, 1);
    DrawTextW(s.dc, u"0123456789", 10, &line, DT_CALCRECT);
    // Allows one pixel of rounding per character, the same tolerance as for a single one.
    EXPECT_NEAR(line.right, 10 * c.width, 10);
  }
}

TEST_F(DrawingTest, GlyphsLandAtTheRectangleCornerInsideTheirCell) {
  Surface s(48, 16, 16, 8);
  ASSERT_TRUE(s.Ready());
  // The cells are 8 pixels wide, so the three characters occupy columns 8 to 15, 16 to 23 and 24
  // to 31. Ink anywhere else means a wrong offset or a glyph running out of its cell.
  s.Draw(u"A", 8, 0);
  s.Draw(u" ", 16, 0);
  s.Draw(u"g", 24, 0);
  std::vector<uint8_t> bits = s.Bits();
  EXPECT_GT(CountSet(bits, 48, 8, 0, 16, 16), 10) << "'A' has ink in its cell";
  EXPECT_EQ(CountSet(bits, 48, 0, 0, 8, 16), 0) << "nothing left of the cell";
  EXPECT_EQ(CountSet(bits, 48, 16, 0, 24, 16), 0) << "a space draws nothing";
  EXPECT_GT(CountSet(bits, 48, 24, 0, 32, 16), 10);
  EXPECT_EQ(CountSet(bits, 48, 32, 0, 48, 16), 0);
  // 'A' stands on the baseline; 'g' reaches below it.
  int32_t lowestA = -1, lowestG = -1;
  // Goes down one row at a time and keeps the last row with ink, so -1 would mean an empty cell.
  for (int32_t y = 0; y < 16; ++y) {
    if (CountSet(bits, 48, 8, y, 16, y + 1)) lowestA = y;
    if (CountSet(bits, 48, 24, y, 32, y + 1)) lowestG = y;
  }
  EXPECT_GT(lowestG, lowestA);
  EXPECT_GE(lowestA, 9);
}

TEST_F(DrawingTest, MeasuredRectangleHoldsEveryPixelOfEveryGlyph) {
  // Characters U+0021 to U+00F7, cells of several sizes: drawing clipped to
  // the measured rectangle gives the same pixels as drawing unclipped.
  const int32_t cells[][2] = {{16, 8}, {9, 5}, {20, 14}};
  for (const auto& cell : cells) {
    // Two surfaces with equal settings differ only in the clipping flag. Drawing at (20,20) leaves
    // room on every side, so ink outside the measured rectangle appears on the unclipped one.
    Surface clipped(64, 64, cell[0], cell[1]);
    Surface unclipped(64, 64, cell[0], cell[1]);
    ASSERT_TRUE(clipped.Ready() && unclipped.Ready());
    for (char16_t ch = 0x21; ch <= 0xF7; ++ch) {
      PatBlt(clipped.dc, 0, 0, 64, 64, BLACKNESS);
      PatBlt(unclipped.dc, 0, 0, 64, 64, BLACKNESS);
      clipped.Draw(std::u16string(1, ch), 20, 20);
      unclipped.Draw(std::u16string(1, ch), 20, 20, kNoClip);
      ASSERT_EQ(clipped.Bits(), unclipped.Bits())
          << "character " << int(ch) << " cell " << cell[1] << "x" << cell[0];
    }
  }
}

TEST_F(DrawingTest, TransparentGlyphsAddUpAndOpaqueOnesFillTheirExtent) {
  Surface s(32, 16, 16, 8);
  ASSERT_TRUE(s.Ready());
  s.Draw(u"/", 4, 0);
  std::vector<uint8_t> slash = s.Bits();
  PatBlt(s.dc, 0, 0, 32, 16, BLACKNESS);
  s.Draw(u"\\", 4, 0);
  std::vector<uint8_t> backslash = s.Bits();
  s.Draw(u"/", 4, 0);  // over the backslash
  std::vector<uint8_t> both = s.Bits();
  // Starting at x = 4 makes the glyph straddle two bytes. The bytewise OR shows that transparent
  // drawing only adds pixels and leaves those of the backslash alone.
  for (size_t i = 0; i < both.size(); ++i)
    EXPECT_EQ(both[i], uint8_t(slash[i] | backslash[i])) << "byte " << i;

  // Opaque: the extent becomes the white background first, glyph in white too.
  PatBlt(s.dc, 0, 0, 32, 16, BLACKNESS);
  SetBkMode(s.dc, 2);
  RECT rect = s.Draw(u" ", 4, 0);
  std::vector<uint8_t> filled = s.Bits();
  // The count over the whole surface and the count within the rectangle must both equal the area;
  // together they show that the fill is complete and does not spill over.
  EXPECT_EQ(CountSet(filled, 32, 0, 0, 32, 16),
            (rect.right - rect.left) * (rect.bottom - rect.top));
  EXPECT_EQ(CountSet(filled, 32, rect.left, rect.top, rect.right, rect.bottom),
            (rect.right - rect.left) * (rect.bottom - rect.top));

  // Black text on white clears glyph pixels.
  SetBkMode(s.dc, TRANSPARENT);
  PatBlt(s.dc, 0, 0, 32, 16, kWhiteness);
  SetTextColor(s.dc, 0x000000);
  s.Draw(u"/", 4, 0);
  std::vector<uint8_t> dark = s.Bits();
  int32_t slashPixels = CountSet(slash, 32, 0, 0, 32, 16);
  // The surface has 512 pixels, and exactly those that the white slash had set must now be black.
  EXPECT_EQ(CountSet(dark, 32, 0, 0, 32, 16), 32 * 16 - slashPixels);
}

TEST_F(DrawingTest, LinesBreakAtLineEndsUnlessSingleLine) {
  Surface s(64, 48, 16, 8);
  ASSERT_TRUE(s.Ready());
  RECT rect;
  SetRect(&rect, 0, 0, 1, 1);
  // Three lines of 16 make 48, so \r\n counts as one break and not two. A length of -1 means the
  // text ends at its null character, and the width is that of the widest line, two cells.
  EXPECT_EQ(DrawTextW(s.dc, u"ab\r\ncd\nef", -1, &rect, DT_CALCRECT), 48);
  EXPECT_NEAR(rect.right, 16, 1);
  SetRect(&rect, 0, 0, 1, 1);
  EXPECT_EQ(DrawTextW(s.dc, u"ab\ncd", 5, &rect, DT_CALCRECT | kSingleLine), 16);
  SetRect(&rect, 0, 0, 1, 1);
  EXPECT_EQ(DrawTextW(s.dc, u"x", 0, &rect, DT_CALCRECT), 0);
  EXPECT_EQ(rect.right, 1) << "nothing to measure leaves the rectangle";
  // The second X must return to the left edge one line down. Columns from 8 on stay empty, so it
  // cannot have been placed beside the first.
  s.Draw(u"X\nX", 0, 0);
  std::vector<uint8_t> bits = s.Bits();
  EXPECT_GT(CountSet(bits, 64, 0, 0, 8, 16), 0);
  EXPECT_GT(CountSet(bits, 64, 0, 16, 8, 32), 0);
  EXPECT_EQ(CountSet(bits, 64, 8, 0, 64, 48), 0);
}

TEST_F(DrawingTest, DrawingWithoutAFontOrSurfaceDrawsNothing) {
  HDC screen = V_WinCreateDCW(u"DISPLAY", nullptr, nullptr, nullptr, __LINE__, kTestFile);
  HDC dc = V_WinCreateCompatibleDC(screen, __LINE__, kTestFile);
  HBITMAP bitmap = MakeBitmap(16, 16);
  HGDIOBJ old = SelectObject(dc, bitmap);
  SetTextColor(dc, 0xFFFFFF);
  RECT rect;
  SetRect(&rect, 0, 0, 1, 1);
  // The return value, not just the blank bitmap, tells the caller that no text was drawn.
  EXPECT_EQ(DrawTextW(dc, u"A", 1, &rect, 0), 0) << "the stock font has no face";
  EXPECT_EQ(BitsOf(bitmap, 16, 16), std::vector<uint8_t>(32, 0));
  // A screen DC measures but has nothing to draw into.
  HFONT font = MakeFont(16, 8);
  HGDIOBJ oldFont = SelectObject(screen, font);
  SetRect(&rect, 0, 0, 1, 1);
  EXPECT_EQ(DrawTextW(screen, u"A", 1, &rect, DT_CALCRECT), 16);
  // With no bitmap to draw into, the screen DC still reports the text height, and PatBlt reports
  // success, so callers see the same results as on a real display.
  EXPECT_EQ(DrawTextW(screen, u"A", 1, &rect, 0), 16);
  EXPECT_EQ(PatBlt(screen, 0, 0, 4, 4, kWhiteness), 1);
  SelectObject(screen, oldFont);
  SelectObject(dc, old);
  V_WinDeleteDC(dc, __LINE__, kTestFile);
  V_WinDeleteDC(screen, __LINE__, kTestFile);
  V_WinDeleteObject(bitmap, __LINE__, kTestFile);
  V_WinDeleteObject(font, __LINE__, kTestFile);
}

TEST_F(DrawingTest, HostFontSettingNamesTheFaceAndAMissingFontFails) {
  V_SetFontFile("/nonexistent/font.ttf");
  // A named file that cannot be opened makes the creation fail; it does not fall back to the
  // system's face. Passing null afterwards removes the setting.
  EXPECT_EQ(MakeFont(16, 8), nullptr);
  V_SetFontFile(nullptr);

  // The variable takes effect here although fonts were requested before, so it is consulted at
  // creation and not once at start. It is removed again so that later tests find the system font.
  setenv("VANTOR_FONT", "/nonexistent/other.ttf", 1);
  EXPECT_EQ(MakeFont(16, 8), nullptr);
  unsetenv("VANTOR_FONT");

  HFONT system = MakeFont(16, 8);
  ASSERT_NE(system, nullptr) << "no fixed-pitch face on this machine";
  V_WinDeleteObject(system, __LINE__, kTestFile);

  // A face named by its file is used instead of the system's.
  const char* dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
  // Opened only to learn whether the file exists. On a machine without it this part is skipped,
  // not failed.
  if (FILE* f = std::fopen(dejavu, "rb")) {
    std::fclose(f);
    std::vector<uint8_t> viaSystem, viaFile;
    {
      Surface s(32, 16, 16, 8);
      s.Draw(u"Q", 0, 0);
      viaSystem = s.Bits();
    }
    V_SetFontFile(dejavu);
    {
      Surface s(32, 16, 16, 8);
      ASSERT_TRUE(s.Ready());
      s.Draw(u"Q", 0, 0);
      viaFile = s.Bits();
    }
    // The setting outlives the surface, so it is reset before other tests create fonts.
    V_SetFontFile(nullptr);
    EXPECT_GT(CountSet(viaFile, 32, 0, 0, 32, 16), 0);
    // Both are fixed-pitch faces drawing a visible glyph in the same cell.
    EXPECT_GT(CountSet(viaSystem, 32, 0, 0, 8, 16), 0);
    EXPECT_EQ(CountSet(viaFile, 32, 8, 0, 32, 16), 0);
  }
}

TEST_F(DrawingTest, ThreadsDrawIndependently) {
  auto render = [](char16_t ch) {
    Surface s(40, 20, 20, 10);
    std::vector<uint8_t> bits;
    // An ASSERT cannot be used in a lambda that returns a value, so failure is reported as an
    // empty result, which the loop at the end rejects.
    if (!s.Ready()) return bits;
    for (int i = 0; i < 4; ++i) s.Draw(std::u16string(1, char16_t(ch + i)), i * 10, 0);
    return s.Bits();
  };
  std::vector<std::vector<uint8_t>> expected;
  // Rendered on one thread first, as the reference. Each `t` starts at another letter, ABCD up to
  // HIJK, so drawing state leaking between threads would change the pixels.
  for (int t = 0; t < 8; ++t) expected.push_back(render(char16_t(u'A' + t)));
  // Sized before the threads start: each one writes only its own element, and the vector never
  // reallocates under them.
  std::vector<std::vector<uint8_t>> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Repeats the creation, drawing and deletion to make overlap between threads likely. Each
      // round replaces the last, so the comparison sees the final one.
      for (int round = 0; round < 20; ++round) got[size_t(t)] = render(char16_t(u'A' + t));
    });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) {
    // Without this check, two empty results would compare equal and hide a setup that never
    // worked.
    EXPECT_FALSE(expected[size_t(t)].empty());
    EXPECT_EQ(got[size_t(t)], expected[size_t(t)]) << "thread " << t;
  }
}

}  // namespace
