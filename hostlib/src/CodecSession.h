// The codec session of a reader: one open file and the one _INFOLOADSTATE
// fltInfo and fltLoad are driven with, the way the codec expects a host to
// walk a multi-page file.
//
// The loader releases the scan record it is handed once it has loaded an
// image page. Each load therefore gets a copy of the record, and the
// original stays in the session: the next fltInfo goes on from the page
// just read instead of from the file's head, so reading every page in
// order walks the file once.
//
// The loads open the file through a kernel alias of the session's own
// handle: they share the file the reader opened, with no path lookup per
// page, and read that file even when its name has since been given to
// another.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Internal.h"
#include "VantorHost.h"

namespace Vantor::Gif::detail {

class CodecSession {
 public:
  CodecSession() = default;
  ~CodecSession();
  CodecSession(const CodecSession&) = delete;
  CodecSession& operator=(const CodecSession&) = delete;

  // Opens `path` for reading; throws Error naming it when it cannot be.
  void Open(const std::string& path);
  // A session of its own over the file `owner` has open, through the name
  // its loads use: a thread's own scan state and file position, for
  // finding pages while other threads find theirs. Its loads go through an
  // alias of its own handle, so that threads loading at once do not all
  // look up one name and share one file object. Throws Error naming `path`
  // when the file cannot be opened again.
  void OpenShared(const CodecSession& owner, const std::string& path);
  V_HFILE handle() const { return handle_; }
  // The name the codec's own opens of the file use.
  const std::u16string& loadName() const { return loadName_; }
  // The scan record of the page described last; null when there is none.
  ScanRecord* scan() const { return load_.Scan; }
  // That page's description, as fltInfo gave it.
  const _FILEINFO& cached() const { return cached_; }

  // fltInfo for one page; keeps the scan record for the next call. Throws
  // Error naming `path` on failure.
  _FILEINFO Describe(const std::string& path, int32_t page, bool countPages);
  // The same, giving the codec's result instead of throwing (the record is
  // dropped on failure).
  int32_t TryDescribe(int32_t page, bool countPages, _FILEINFO* out);
  void DropScan();
  // A load kept its record (a plain-text page, which also tells where the
  // page ends): that copy serves the next fltInfo in place of the original.
  void Adopt(ScanRecord* kept);

 private:
  void MakeAlias();

  std::u16string name_;
  // An alias of the handle when the kernel could make one (each load then
  // shares the open file instead of opening the path again), else the path.
  std::u16string loadName_;
  bool aliased_ = false;
  V_HFILE handle_ = V_INVALID_HFILE;
  _INFOLOADSTATE load_{};
  _FILEINFO cached_{};  // the description of the page load_.Scan holds
  _LOADFILEOPTION options_{};
};

// Results that say the file's bytes are wrong or missing, as opposed to a
// failure of the machine (memory, opening the file).
bool IsDamage(int32_t result);

// The first `count` entries (at most 256) of a codec palette.
std::vector<Rgb> ToRgb(const tagRGBQUAD* palette, int32_t count);

}  // namespace Vantor::Gif::detail
