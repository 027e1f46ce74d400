// Pages planned again after an edit so that the frames behind it stay as
// they were: the optimiser's planning, drawn from the screen the edit leaves
// and choosing, wherever it can, the disposal after which the next page of
// the file, as it is, shows its frame and leaves what it left, so that page
// and every one after it keep their bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "vantor/gif/GifFile.h"
#include "vantor/gif/Image.h"

namespace Vantor::Gif::detail {

class FollowerPlanner {
 public:
  // Pages drawn from the screen `start`, each with a colour table of its
  // own of at most 2^bits entries (the depth of the file they go into).
  FollowerPlanner(RgbaImage start, int32_t bits);
  ~FollowerPlanner();
  FollowerPlanner(const FollowerPlanner&) = delete;
  FollowerPlanner& operator=(const FollowerPlanner&) = delete;

  // The next frame to show, with, for a frame the file showed before the
  // edit, whether its page as it is shows it on a given screen and leaves
  // there what it left before (empty for a frame the edit made). Returns
  // the page of the frame before once the disposal it ends with is chosen.
  // Throws Error (naming no file) when no page of the depth shows the frame
  // on what the pages before it leave.
  std::optional<Frame> Add(const RgbaImage& frame, uint32_t delayMs, bool userInput,
                           const std::function<bool(const RgbaImage&)>& keeps);
  // The last frame added finds a screen its page as it is keeps: that page
  // and all after it stay as they are, and nothing more is added.
  bool joined() const;
  // The page of the last frame added, for a file that ends before joined().
  Frame Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Vantor::Gif::detail
