// Errors of the host library. Filter result codes become sentences in one
// place, FilterResultText, so that every tool reports them alike.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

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

 private:
  std::string path_;
  int32_t code_;
};

// Throws Error(path, code, context + FilterResultText(code)).
[[noreturn]] void ThrowFilterError(const std::string& path, int32_t code,
                                   const std::string& context);

}  // namespace Vantor::Gif
