// vgif's sentences for the host library's errors: the library says what went
// wrong, vgif adds which of its options would have let the work through.
#pragma once

#include <string>

#include "vantor/gif/Errors.h"

namespace vgif {

// The reason of `e`, with the options that raise or lift a limit it met.
std::string ErrorReason(const Vantor::Gif::Error& e);
// "PATH: reason" (the reason alone when the error names no file).
std::string ErrorLine(const Vantor::Gif::Error& e);

}  // namespace vgif
