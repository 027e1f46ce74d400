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
  bool controlMisshapen = false;   // the control block in force is not the 4-byte one
  uint8_t controlFlags = 0;        // the graphic control block's packed byte
  uint8_t transparentIndex = 0;    // as the file writes it, whatever the table size
  int32_t tableEntries = 0;        // entries of the colour table in force (0: none)
  bool complete = false;           // its data ends with a terminator inside the file
  uint16_t delay = 0;              // the control block's delay, hundredths of a second
  int16_t left = 0, top = 0;       // the descriptor's or the text grid's position
  uint16_t width = 0, height = 0;  // the descriptor's or the text grid's size
  uint8_t imageFlags = 0;          // the image descriptor's packed byte
  uint8_t codeSize = 0;            // the LZW minimum code size in front of the data
  int32_t comment = -1;            // index into FileWalk::comments of the one in force
  uint64_t offset = 0;             // the image separator's or the plain-text block's
};

// A comment block: where its data lies and the page it is met in front of.
struct WalkedComment {
  uint64_t offset = 0;    // the first sub-block's length byte
  uint64_t length = 0;    // bytes of text, the sub-blocks joined
  int32_t firstPage = 0;  // the first page it is in force at; one past the last page after it
};

// An application block: what it names itself and where it stands.
struct WalkedApplication {
  std::string identifier;  // its first sub-block (8 name bytes and 3 of a code, normally)
  int32_t firstPage = 0;   // the page it stands in front of; one past the last page after it
  // In front of every other block of page 1: it stays with the file's head
  // when page 1's blocks are replaced or removed.
  bool withHead = false;
  bool loop = false;  // a NETSCAPE2.0 block with a loop count, the one the codec writes
};

struct FileWalk {
  std::vector<WalkedPage> pages;  // image and plain-text pages in file order
  std::vector<WalkedComment> comments;
  std::vector<WalkedApplication> applications;
  uint8_t screenFlags = 0;  // the logical screen descriptor's packed byte
  bool trailer = false;     // the walk ended at the trailer
  // Empty when the walk reached the trailer or ended cleanly after a block;
  // otherwise why it stopped ("truncated" or a short description).
  std::string damage;
  bool truncated = false;  // the damage is the file's end coming too early
};

// Walks the blocks of the open file from its start. Reads only block heads
// and length bytes; seeks over the rest. Leaves the file position anywhere.
FileWalk WalkPages(V_HFILE file);

// Every block behind the file head, by where it lies: for rewrites that
// carry blocks the codec cannot write from the old file into the new one.
struct WalkedBlock {
  bool image = false;   // an image block; otherwise an extension
  uint8_t label = 0;    // an extension's
  int32_t page = 0;     // the page it belongs to or stands in front of, from 1
  uint64_t offset = 0;  // its introducer
  uint64_t end = 0;     // one past its last sub-block terminator
};

struct BlockLayout {
  std::vector<WalkedBlock> blocks;  // in file order
  int32_t pages = 0;                // image and plain-text pages
  uint64_t end = 0;                 // the trailer's offset, or the file's end without one
  bool complete = false;            // the walk reached the trailer or ended after a page
};

// Walks every block of the open file from its start with the grammar's
// walker. Leaves the file position anywhere.
BlockLayout WalkBlocks(V_HFILE file);

// The first maxBytes bytes of a comment's text, read from the open file.
std::string ReadComment(V_HFILE file, const WalkedComment& comment, uint64_t maxBytes);

}  // namespace Vantor::Gif::detail
