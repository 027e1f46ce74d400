// The one parser of --page and --pages: what each selection names in a file
// of ten pages, and what it refuses, with the words the user reads.
#include <gtest/gtest.h>

#include "CommandSupport.h"
#include "PageSelection.h"
#include "vantor/gif/Errors.h"

namespace {

using vgif::PageSelection;

TEST(PageSelection, NamesThePagesWrittenInTheirOrder) {
  const struct {
    const char* text;
    std::vector<int32_t> pages;
  } cases[] = {
      {"3", {3}},
      {"-1", {10}},
      {"-2", {9}},
      {"3-5", {3, 4, 5}},
      {"2-", {2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"-3--1", {8, 9, 10}},
      {"-3-", {8, 9, 10}},
      {"1,4,-1", {1, 4, 10}},
      {"10-1", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"-1-1", {10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"5-5", {5}},
      {"2,2", {2, 2}},
      {"1-2,9-", {1, 2, 9, 10}},
      {"-10", {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const PageSelection s = PageSelection::Parse("extract", "--pages", c.text);
    EXPECT_EQ(s.Resolve("a.gif", 10), c.pages);
    if (c.pages.size() == 1 && std::string(c.text).find_first_of(",-", 1) == std::string::npos) {
      EXPECT_EQ(s.One("a.gif", 10), c.pages.front());
    }
  }
}

TEST(PageSelection, RefusesWhatIsNotASelectionOrNotInTheFile) {
  const std::string accepted = std::string("--pages takes ") + vgif::kSelectionWords;
  for (const char* text : {"", "0", "x", "3-x", "3--", "1,,2", "1,", ",1", "--1", "3-0", "1.5",
                           " 3", "3 ", "99999999999", "+3", "3-5-7"}) {
    SCOPED_TRACE(text);
    try {
      PageSelection::Parse("sheet", "--pages", text);
      ADD_FAILURE() << "accepted";
    } catch (const vgif::UsageError& e) {
      EXPECT_EQ(e.command, "sheet");
      EXPECT_EQ(e.message, accepted + ", not '" + text + "'");
    }
  }
  // Well formed, but past the file's pages, counted from either end.
  for (const char* text : {"11", "-11", "9-12", "1,11", "-12--1"}) {
    SCOPED_TRACE(text);
    const PageSelection s = PageSelection::Parse("delete", "--page", text);
    try {
      s.Resolve("a.gif", 10);
      ADD_FAILURE() << "resolved";
    } catch (const Vantor::Gif::Error& e) {
      EXPECT_EQ(e.path(), "a.gif");
      EXPECT_NE(std::string(e.what()).find("(the file has 10 pages)"), std::string::npos)
          << e.what();
    }
  }
  // A command of one page refuses a selection that may name several.
  for (const char* text : {"3-5", "1,4", "2-", "5-5"}) {
    SCOPED_TRACE(text);
    const PageSelection s = PageSelection::Parse("replace", "--page", text);
    try {
      s.One("a.gif", 10);
      ADD_FAILURE() << "accepted";
    } catch (const vgif::UsageError& e) {
      EXPECT_EQ(e.message, std::string("--page names one page here (a number; -1 the last "
                                       "page), not '") +
                               text + "'");
    }
  }
}

}  // namespace
