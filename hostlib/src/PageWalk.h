// The host's own look at a file's block structure: where each page starts,
// what its graphic control block says, and whether its data ends inside the
// file. The codec does the reading; this walk only lets the host say what a
// damaged file still holds and what a page's control block really names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VantorKernel.h"

namespace Vantor::Gif::detail {

struct WalkedPage {
  bool plainText = false;
  bool hasControl = false;
  uint8_t controlFlags = 0;      // the graphic control block's packed byte
  uint8_t transparentIndex = 0;  // as the file writes it, whatever the table size
  int32_t tableEntries = 0;      // entries of the colour table in force (0: none)
  bool complete = false;         // its data ends with a terminator inside the file
};

struct FileWalk {
  std::vector<WalkedPage> pages;  // image and plain-text pages in file order
  bool trailer = false;           // the walk ended at the trailer
  // Empty when the walk reached the trailer or ended cleanly after a block;
  // otherwise why it stopped ("truncated" or a short description).
  std::string damage;
  bool truncated = false;  // the damage is the file's end coming too early
};

// Walks the blocks of the open file from its start. Reads only block heads
// and length bytes; seeks over the rest. Leaves the file position anywhere.
FileWalk WalkPages(V_HFILE file);

}  // namespace Vantor::Gif::detail
