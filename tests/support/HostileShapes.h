// Small files that claim far more than they hold, built on demand so that no
// large fixture is stored: each is a valid GIF of a few bytes to about a
// hundred kilobytes whose pages, screen or comments would cost gigabytes if
// a reader took the file at its word.
#pragma once

#include <cstdint>
#include <string>

#include "GifBuilder.h"

namespace testgif {

// A GIF LZW code stream (no sub-blocks) of `pixels` pixels, all index 0,
// as short as the format allows: every code names the longest run of zeros
// the table holds, and once the table is full it is never cleared, so each
// 12-bit code stands for about 4,090 pixels (2^28 pixels in about 98 KB).
Bytes OneColourLzw(uint64_t pixels, int minCodeSize);

// A width x height screen with a 4-colour global table holding one
// width x height image of index 0 in OneColourLzw's stream.
Bytes LzwBomb(uint16_t width, uint16_t height);

// A screen of side x side with `pages` one-pixel pages at the top left,
// each behind a control block of its own (1 page: 41 bytes without the
// control block; with it, 23 bytes per page).
Bytes HugeScreenOnePixelPages(uint16_t side, int pages, bool controlBlocks = true);

// A side x side screen with `pages` pages covering it, each of one colour
// of its own (a 4-entry local table; index 0 in OneColourLzw's stream), each
// with a control block of the given disposal and a delay of 50 ms, behind a
// loop block: the largest frames the limits admit in a few kilobytes a page
// (8192 x 8192: 27 KB a page).
Bytes OneColourScreenPages(uint16_t side, int pages, uint8_t disposal = 1);

// A 1x1 screen with one plain-text page whose grid is width x height
// pixels in cells of up to 255 x 255, over an 11-character text (54 bytes).
Bytes PlainTextGridFile(uint16_t width, uint16_t height);

// One comment of commentBytes letters (ShapeComment) in front of
// `pages` one-pixel pages on a 1x1 screen; page k has index k % 4.
Bytes CommentThenOnePixelPages(size_t commentBytes, int pages);

// The comment CommentThenOnePixelPages writes.
std::string ShapeComment(size_t commentBytes);

}  // namespace testgif
