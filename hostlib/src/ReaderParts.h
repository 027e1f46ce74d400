// The parts GifReader is a façade over, each with one job: the codec
// session (fltInfo and fltLoad state), the file index (the walk of the
// blocks), the pixel budget and the damage log; and the steps of a page's
// read that the parallel page reader runs on them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CodecSession.h"
#include "DamageLog.h"
#include "FileIndex.h"
#include "Internal.h"
#include "PixelBudget.h"
#include "vantor/gif/GifFile.h"

namespace Vantor::Gif {

// Hidden like every other part of the library: the public header only names
// it, which would otherwise give it the enclosing class's export.
struct VANTOR_GIF_HIDDEN GifReader::Impl {
  Impl(const std::string& path, const Limits& limits)
      : path(path), limits(limits), budget(this->path, this->limits) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Opens the file: its screen, loop count and page count.
  void Open();
  void CountAroundDamage(int32_t failure);
  void CheckPage(int32_t page) const;
  PageInfo Describe(int32_t page);
  std::optional<PageInfo> InfoFromWalk(int32_t page) const;
  // Read in three steps, the middle one (detail::LoadPrepared) free to run
  // on any thread.
  detail::PreparedPage Prepare(int32_t page, bool pixels);
  Page Finish(detail::PreparedPage& prepared, const detail::LoadResult& loaded, bool pixels,
              bool inOrder);
  Page Read(int32_t page, bool pixels);

  const std::string path;
  const Limits limits;
  detail::CodecSession session;
  detail::FileIndex index;
  detail::PixelBudget budget;
  detail::DamageLog damage;

  uint32_t screenWidth = 0, screenHeight = 0;
  std::optional<uint32_t> loopCount;
  int32_t pageCount = 0;
  std::vector<Rgb> globalPalette;
  int32_t screenBits = 1;
  std::optional<uint8_t> backgroundIndex;
};

}  // namespace Vantor::Gif
