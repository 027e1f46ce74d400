// vgif(1) and the bash completion are made from vgif's --help texts: the
// rendered manual page holds every command's help word for word, and the
// completion offers the commands and each command's options.
#include <gtest/gtest.h>

#include "HostTestSupport.h"

namespace {

using hosttest::RunResult;

const std::string kManPage = std::string(VANTOR_BINARY_DIR) + "/share/man/man1/vgif.1";
const std::string kCompletion =
    std::string(VANTOR_BINARY_DIR) + "/share/bash-completion/completions/vgif";

const char* const kCommands[] = {"info",     "extract", "create", "append", "insert", "replace",
                                 "delete",   "comment", "set",    "sheet",  "diff",   "optimize",
                                 "coalesce", "crop",    "rotate", "flip",   "resize", "colors"};

// Runs of white space as one space: the page is filled and indented anew.
std::string Words(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

TEST(VgifManual, PageHoldsEveryHelpText) {
  hosttest::ScratchDir dir;
  // Plain text, one long page, no hyphenation or overstriking.
  RunResult page = hosttest::Run(
      {"groff", "-man", "-Tascii", "-P-cbou", "-rcR=1", "-rLL=400n", kManPage}, dir.path());
  if (page.status == 127) GTEST_SKIP() << "no groff to render the manual page";
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(page.err, "") << "groff warns about the page";
  const std::string rendered = Words(page.out);
  EXPECT_NE(rendered.find("vgif - inspect, extract, create and edit GIF files"), std::string::npos)
      << rendered.substr(0, 300);

  RunResult main = hosttest::Run({VGIF_TOOL, "--help"}, dir.path());
  ASSERT_EQ(main.status, 0);
  EXPECT_NE(rendered.find(Words(main.out)), std::string::npos) << "vgif --help";
  for (const char* command : kCommands) {
    RunResult help = hosttest::Run({VGIF_TOOL, command, "--help"}, dir.path());
    ASSERT_EQ(help.status, 0) << command;
    EXPECT_NE(rendered.find(Words(help.out)), std::string::npos) << "vgif " << command << " --help";
  }
}

// What bash offers for the words typed so far, the last one being completed.
std::string Completed(const std::string& typed, const std::string& scratch) {
  const std::string script = "source \"$0\"; COMP_WORDS=(" + typed +
                             "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
                             "[[ \"" +
                             typed +
                             "\" == *' ' ]] && COMP_WORDS+=('') && ((COMP_CWORD++)); "
                             "_vgif; echo \"${COMPREPLY[*]}\"";
  RunResult r = hosttest::Run({"bash", "-c", script, kCompletion}, scratch);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
}

TEST(VgifManual, CompletionOffersCommandsAndTheirOptions) {
  hosttest::ScratchDir dir;
  const struct {
    const char* typed;
    const char* offered;
  } cases[] = {
      {"vgif ex", "extract"},
      {"vgif co", "comment coalesce colors"},
      {"vgif --v", "--version"},
      {"vgif extract a.gif --a", "--all"},
      {"vgif extract a.gif --r", "--raw"},
      {"vgif info --j", "--json"},
      {"vgif set a.gif --tr", "--transparent"},
      {"vgif sheet a.gif --", "--columns --force --help --max-pixels --no-limits --pages --size"},
      {"vgif create out.gif --man", "--manifest"},
      {"vgif delete a.gif --json", ""},  // not an option of delete
      {"vgif crop a.gif --c", "--crop-transparent"},
      {"vgif resize a.gif --s", "--scale --size"},
      {"vgif colors a.gif 16 --l", "--local --lossy"},
      {"vgif flip a.gif --h", "--help --horizontal"},
      {"vgif rotate a.gif --", "--force --help --max-pixels --no-limits"},
      {"vgif extract a.gif ", ""},  // a file name: left to bash's own completion
  };
  for (const auto& c : cases) EXPECT_EQ(Completed(c.typed, dir.path()), c.offered) << c.typed;
  for (const char* command : kCommands)
    EXPECT_EQ(Completed(std::string("vgif ") + command, dir.path()), command);
}

}  // namespace
