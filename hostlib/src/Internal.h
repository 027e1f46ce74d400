// Pieces shared by the host library's sources: the loaded codec, file names
// as the kernel takes them, and temporary files beside a target.
#pragma once

#include <string>

#include "DefaultCodec.h"

namespace Vantor::Gif::detail {

// The GIF codec of the module, loaded on first use for the whole process.
// Throws Error when the module cannot be loaded.
Vantor::Internal::DefaultCodec& Codec();

// UTF-8 (as file names come from the command line) to UTF-16 for the kernel.
std::u16string ToUtf16(const std::string& text);

// A new empty file beside `target` (same directory, so that a rename is
// atomic), created exclusively with mode 0600. Removed on destruction unless
// Commit renamed it over the target.
class TempFile {
 public:
  explicit TempFile(const std::string& target);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  // Copies the target's bytes into the temporary file.
  void CopyFromTarget();
  // Gives the file `mode` and renames it over the target.
  void Commit(unsigned mode);

 private:
  std::string target_;
  std::string path_;
  bool committed_ = false;
};

// Permission bits for a new file: 0666 less the process's umask.
unsigned NewFileMode();
// The permission bits of an existing file; throws Error when it is missing.
unsigned ExistingFileMode(const std::string& path);

}  // namespace Vantor::Gif::detail
