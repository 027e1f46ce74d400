// Errors of the host library. Filter result codes become sentences in one
// place, FilterResultText, so that every tool reports them alike.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "Export.h"

VANTOR_GIF_PUBLIC_BEGIN
namespace Vantor::Gif {

// The sentence for a filter result code, e.g. "the file is not a GIF file or
// is damaged" for the format error.
std::string FilterResultText(int32_t code);

class Error : public std::runtime_error {
 public:
  // `code` is the filter's result code, or 0 for an error of the host itself.
  Error(std::string path, int32_t code, const std::string& reason)
      : std::runtime_error(reason), path_(std::move(path)), code_(code) {}
  const std::string& path() const { return path_; }
  int32_t code() const { return code_; }
  // "PATH: reason", the one line a tool prints.
  std::string Line() const { return path_.empty() ? what() : path_ + ": " + what(); }
  // The same error about `path`: for a caller that knows which file the work
  // was about, before it lets the error go on (`throw;` keeps its type).
  void Rename(std::string path) { path_ = std::move(path); }

 private:
  std::string path_;
  int32_t code_;
};

// A limit of Limits (GifFile.h) that the work would pass: which one, the
// value it would reach and the limit. The reason says what passes it and by
// how much; how to raise or lift the limit is the caller's to say (a tool
// names its own options).
class LimitExceeded : public Error {
 public:
  enum class Kind {
    kPixelsPerPage,      // Limits::maxPixelsPerPage: a page's or the screen's pixels
    kPixelsPerFileByte,  // Limits::maxPixelsPerFileByte: all pixels made from one file
    kStreamBytes,        // Limits::maxStreamBytes: the bytes of a GIF read as a stream
  };
  LimitExceeded(std::string path, int32_t code, Kind kind, uint64_t value, uint64_t limit,
                const std::string& reason)
      : Error(std::move(path), code, reason), kind_(kind), value_(value), limit_(limit) {}
  Kind kind() const { return kind_; }
  uint64_t value() const { return value_; }
  uint64_t limit() const { return limit_; }

 private:
  Kind kind_;
  uint64_t value_;
  uint64_t limit_;
};

// A frame with more colours than the pages of the file it joins can hold,
// saved without a depth to reduce it to (SaveOptions::bitsPerPixel).
class DepthExceeded : public Error {
 public:
  DepthExceeded(std::string path, int32_t frame, int32_t bitsPerPixel, const std::string& reason)
      : Error(std::move(path), 0, reason), frame_(frame), bitsPerPixel_(bitsPerPixel) {}
  int32_t frame() const { return frame_; }  // from 1
  int32_t bitsPerPixel() const { return bitsPerPixel_; }

 private:
  int32_t frame_;
  int32_t bitsPerPixel_;
};

// A frame-exact edit (PageEdits.h) whose later pages could not be planned
// again to keep their frames; the page-level edit may still be possible.
class FramesNotKept : public Error {
 public:
  using Error::Error;
};

// Throws Error(path, code, context + FilterResultText(code)).
[[noreturn]] void ThrowFilterError(const std::string& path, int32_t code,
                                   const std::string& context);

}  // namespace Vantor::Gif
VANTOR_GIF_PUBLIC_END
