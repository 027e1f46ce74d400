// The file index of a reader: the host's one walk of the file's blocks
// (PageWalk), made when the reader opens the file, and what is read from
// it: page shapes and control blocks, comments, application blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PageWalk.h"
#include "vantor/gif/GifFile.h"

namespace Vantor::Gif::detail {

class FileIndex {
 public:
  // Walks the blocks of the open file.
  void Build(V_HFILE file);

  const FileWalk& walk() const { return walk_; }
  // The walk's view of a page (from 1); null for a page it does not reach.
  const WalkedPage* page(int32_t page) const;
  // Pixels of each page as its descriptor (or text grid) gives them.
  std::vector<uint64_t> PageAreas() const;
  // An image page's description and attributes as loading it gives them,
  // from its blocks alone; empty for a page whose blocks the codec would
  // refuse or that it draws itself (plain text).
  std::optional<PageInfo> ImageInfo(int32_t page) const;

  const std::vector<CommentInfo>& comments() const { return comments_; }
  const std::vector<ApplicationInfo>& applications() const { return applications_; }
  // The comment in force at the page (the latest in front of it; beyond
  // the last page the file's last one); empty when none, or it is empty.
  std::optional<size_t> CommentIndex(int32_t page) const;
  // The first maxBytes of a comment's text, read from the open file.
  std::string CommentText(V_HFILE file, size_t index, uint64_t maxBytes) const;

 private:
  FileWalk walk_;
  std::vector<CommentInfo> comments_;
  std::vector<ApplicationInfo> applications_;
};

// What the loader makes of a walked page's control block.
void ApplyWalkedControl(const WalkedPage& walked, PageAttributes* attributes);

}  // namespace Vantor::Gif::detail
