// Our codec, driven through the codec module the way a host drives it: the
// kernel's memory files hold the bytes, fltInfo and fltLoad share one
// _INFOLOADSTATE, fltSave writes a new file and then appends page by page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Corpus.h"
#include "DefaultCodec.h"
#include "Giflib.h"

namespace bench {

// Decodes every page (a counting pass with the first fltInfo, then fltInfo
// and fltLoad per page). bitsPerPixel 8 delivers one byte per index; 0 asks
// for each page's own depth and unpacks the packed rows before hashing.
DecodeResult OursDecode(Vantor::Internal::DefaultCodec& codec, const std::u16string& name,
                        int bitsPerPixel, int32_t* status);

struct InfoResult {
  int32_t status = 0;
  int32_t pageNumber = 0;
  int32_t totalPages = 0;
};
// fltInfo of one page with a fresh state and the counting pass on.
InfoResult OursInfo(Vantor::Internal::DefaultCodec& codec, const std::u16string& name, int page);

// The picture's rows as the host's bitmaps hold them: packed most
// significant bit first at the picture's depth, rows padded to 32 bits.
struct PackedPicture {
  std::vector<std::vector<uint8_t>> rows;
  std::vector<uint32_t> bytesPerLine;
};
PackedPicture PackPicture(const Picture& picture);

// Saves every page into the file `name` (removed first when it is a memory
// file): page 1 as a new file, the others appended. Returns the file's size
// for memory files (0 for others), or 0 with *status on failure.
uint64_t OursEncode(Vantor::Internal::DefaultCodec& codec, const Picture& picture,
                    const PackedPicture& packed, const std::u16string& name, int32_t* status);

// Bytes of a memory file.
std::vector<uint8_t> MemoryFileBytes(const std::u16string& name);

// Checksum of a picture's pages, as the decoders compute it.
uint64_t PictureChecksum(const Picture& picture);

}  // namespace bench
