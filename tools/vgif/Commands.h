// The vgif commands. Run returns the process exit status: 0 on success,
// 1 on a GIF, file or usage error after one line on standard error.
#pragma once

namespace vgif {

int Run(int argc, char** argv);

}  // namespace vgif
