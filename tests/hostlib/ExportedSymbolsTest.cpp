// The shared host library exports its public API and none of its internals:
// a program linking it cannot come to depend on detail::.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The library's defined dynamic symbols, demangled, one a line.
std::string ExportedSymbols() {
  const std::string command = std::string("nm -D -C --defined-only '") + VGIF_HOST_LIBRARY + "'";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  EXPECT_EQ(pclose(pipe), 0) << command;
  return out;
}

// The names of the symbols, without "typeinfo for " and the like.
std::vector<std::string> Names(const std::string& symbols) {
  std::vector<std::string> names;
  std::istringstream lines(symbols);
  for (std::string line; std::getline(lines, line);) {
    const size_t kind = line.find(' ');
    if (kind == std::string::npos || kind + 3 > line.size()) continue;
    std::string name = line.substr(kind + 3);
    for (const char* prefix :
         {"typeinfo name for ", "typeinfo for ", "vtable for ", "guard variable for ", "VTT for "})
      if (name.rfind(prefix, 0) == 0) name = name.substr(std::strlen(prefix));
    names.push_back(name);
  }
  return names;
}

TEST(ExportedSymbols, PublicApiOnly) {
  const std::vector<std::string> names = Names(ExportedSymbols());
  ASSERT_GT(names.size(), 50u);
  auto exported = [&](const std::string& start) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return n.rfind(start, 0) == 0; });
  };
  for (const char* present : {"Vantor::Gif::GifReader::GifReader(", "Vantor::Gif::CreateGif(",
                              "Vantor::Gif::FilterResultText", "Vantor::Gif::LimitExceeded"})
    EXPECT_TRUE(exported(present)) << present << " is not exported";
  for (const std::string& n : names) {
    EXPECT_NE(n.rfind("Vantor::Gif::detail::", 0), 0u) << n << " is exported";
    // The private parts behind the public classes (GifReader::Impl,
    // GifPageWriter::State) stay inside, whatever names them.
    for (const char* inside : {"::Impl::", "::State::", "ParallelPageReader"})
      EXPECT_EQ(n.find(inside), std::string::npos) << n << " is exported";
  }
}

}  // namespace
