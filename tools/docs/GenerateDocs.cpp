// vgif-docs VGIF MAN_PAGE COMPLETION: writes the manual page vgif(1) and the
// bash completion of vgif from what `VGIF --help` and `VGIF COMMAND --help`
// print, so the three never say different things. The commands are the
// names of the main help's command list; a command's options are the ones
// its usage line and its option list name.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool RunAndRead(const std::string& program, const std::string& args, std::string* out) {
  std::string quoted;
  for (char c : program) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  const std::string commandLine = "'" + quoted + "' " + args;
  FILE* pipe = ::popen(commandLine.c_str(), "r");
  if (!pipe) return false;
  char buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    out->append(buffer, got);
  return ::pclose(pipe) == 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs of non-empty lines.
std::vector<std::vector<std::string>> Blocks(const std::string& text) {
  std::vector<std::vector<std::string>> blocks(1);
  for (const std::string& line : Lines(text)) {
    if (line.empty()) {
      if (!blocks.back().empty()) blocks.emplace_back();
    } else {
      blocks.back().push_back(line);
    }
  }
  if (blocks.back().empty()) blocks.pop_back();
  return blocks;
}

// Text for roff: backslashes and hyphens escaped, and a line that would
// start with a control character protected.
std::string Roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

bool Indented(const std::string& line) {
  return line.size() > 2 && line.compare(0, 2, "  ") == 0;
}

// "  --name ARG   what it does": the tag and the description, or false for a
// line that starts no entry.
bool OptionEntry(const std::string& line, std::string* tag, std::string* what) {
  static const std::regex entry(R"(^  (-\S.*?)(?:\s{2,}(\S.*))?$)");
  std::smatch m;
  if (!std::regex_match(line, m, entry)) return false;
  *tag = m[1];
  *what = m[2];
  return true;
}

// One help text as roff: usage lines kept as they are, prose filled, option
// lists as tagged paragraphs, and any other indented list kept as it is.
std::string HelpAsRoff(const std::string& help) {
  std::ostringstream out;
  enum class Mode { kNone, kProse, kOptions, kKept } mode;
  auto become = [&](Mode next) {
    if (mode == Mode::kKept && next != Mode::kKept) out << ".fi\n";
    if (next == Mode::kProse && mode != Mode::kProse) out << ".PP\n";
    if (next == Mode::kKept && mode != Mode::kKept) out << ".PP\n.nf\n";
    mode = next;
  };
  for (const std::vector<std::string>& block : Blocks(help)) {
    mode = Mode::kNone;
    const bool usage = block[0].rfind("usage:", 0) == 0;
    for (const std::string& line : block) {
      std::string tag, what;
      if (usage || (Indented(line) && mode == Mode::kKept)) {
        become(Mode::kKept);
        out << Roff(line) << "\n";
      } else if (!Indented(line)) {
        become(Mode::kProse);
        out << Roff(line) << "\n";
      } else if (OptionEntry(line, &tag, &what)) {
        become(Mode::kOptions);
        out << ".TP\n.B " << Roff(tag) << "\n";
        if (!what.empty()) out << Roff(what) << "\n";
      } else if (mode == Mode::kOptions) {
        out << Roff(line.substr(line.find_first_not_of(' '))) << "\n";
      } else {
        become(Mode::kKept);
        out << Roff(line) << "\n";
      }
    }
    become(Mode::kNone);
  }
  return out.str();
}

// The command names of the main help's list ("  info FILE...").
std::vector<std::string> CommandNames(const std::string& mainHelp) {
  std::vector<std::string> names;
  bool inList = false;
  static const std::regex entry(R"(^  ([a-z][a-z-]*)(?: .*)?$)");
  for (const std::string& line : Lines(mainHelp)) {
    if (line == "commands:") {
      inList = true;
      continue;
    }
    if (!inList) continue;
    if (line.empty()) break;
    std::smatch m;
    if (std::regex_match(line, m, entry) &&
        std::find(names.begin(), names.end(), m[1].str()) == names.end())
      names.push_back(m[1]);
  }
  return names;
}

// The options a command's help names in its usage lines and option list.
std::set<std::string> OptionNames(const std::string& help) {
  std::set<std::string> names{"--help"};
  static const std::regex option(R"((^|[\s\[|])(--?[a-z][a-z0-9-]*))");
  for (const std::vector<std::string>& block : Blocks(help)) {
    std::string tag, what;
    const bool usage = block[0].rfind("usage:", 0) == 0;
    for (const std::string& line : block) {
      std::string named;
      if (usage)
        named = line;
      else if (OptionEntry(line, &tag, &what))
        named = tag;
      for (std::sregex_iterator i(named.begin(), named.end(), option), end; i != end; ++i)
        names.insert((*i)[2]);
    }
  }
  return names;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s VGIF MAN_PAGE COMPLETION\n", argv[0]);
    return 2;
  }
  const std::string vgif = argv[1];
  std::string mainHelp, version;
  if (!RunAndRead(vgif, "--help", &mainHelp) || !RunAndRead(vgif, "--version", &version)) {
    std::fprintf(stderr, "vgif-docs: %s --help or --version failed\n", vgif.c_str());
    return 1;
  }
  if (!version.empty() && version.back() == '\n') version.pop_back();
  const std::vector<std::string> commands = CommandNames(mainHelp);
  if (commands.empty()) {
    std::fprintf(stderr, "vgif-docs: no commands in the list of %s --help\n", vgif.c_str());
    return 1;
  }

  // The summary line of the main help names the page; the usage line is
  // the synopsis.
  std::vector<std::vector<std::string>> mainBlocks = Blocks(mainHelp);
  std::string summary = mainBlocks.size() > 1 ? mainBlocks[1][0] : "GIF files";
  if (!summary.empty() && summary.back() == '.') summary.pop_back();
  if (!summary.empty()) summary[0] = char(std::tolower(static_cast<unsigned char>(summary[0])));

  std::ostringstream man;
  man << ".TH VGIF 1 \"\" \"" << Roff(version) << "\" \"User Commands\"\n"
      << ".nh\n.ad l\n"
      << ".SH NAME\nvgif \\- " << Roff(summary) << "\n"
      << ".SH DESCRIPTION\n"
      << HelpAsRoff(mainHelp) << ".SH COMMANDS\n";
  std::ostringstream cases;
  for (const std::string& command : commands) {
    std::string help;
    if (!RunAndRead(vgif, command + " --help", &help)) {
      std::fprintf(stderr, "vgif-docs: %s %s --help failed\n", vgif.c_str(), command.c_str());
      return 1;
    }
    man << ".SS " << command << "\n" << HelpAsRoff(help);
    const std::set<std::string> options = OptionNames(help);
    cases << "    " << command << ") options=\""
          << Joined(std::vector<std::string>(options.begin(), options.end())) << "\" ;;\n";
  }

  std::ofstream manFile(argv[2], std::ios::binary | std::ios::trunc);
  manFile << man.str();
  std::ofstream completion(argv[3], std::ios::binary | std::ios::trunc);
  completion << "# bash completion of vgif, made from its --help texts by vgif-docs.\n"
             << "_vgif() {\n"
             << "  local word=${COMP_WORDS[COMP_CWORD]} options\n"
             << "  if ((COMP_CWORD == 1)); then\n"
             << "    COMPREPLY=($(compgen -W \"" << Joined(commands)
             << " --help --version\" -- \"$word\"))\n"
             << "    return\n"
             << "  fi\n"
             << "  case ${COMP_WORDS[1]} in\n"
             << cases.str() << "    *) options=\"\" ;;\n"
             << "  esac\n"
             << "  # Anything but an option is a file name, which the default completion gives.\n"
             << "  if [[ $word == -* ]]; then\n"
             << "    COMPREPLY=($(compgen -W \"$options\" -- \"$word\"))\n"
             << "  else\n"
             << "    COMPREPLY=()\n"
             << "  fi\n"
             << "}\n"
             << "complete -o default -F _vgif vgif\n";
  manFile.close();
  completion.close();
  if (!manFile || !completion) {
    std::fprintf(stderr, "vgif-docs: cannot write %s or %s\n", argv[2], argv[3]);
    return 1;
  }
  return 0;
}
