// The manual pages are the one reference for options, files and formats;
// the Markdown documents point to them. A second copy would drift from the
// first, so these tests keep one from coming back.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "proxy/counters.h"
#include "tests/testutil.h"

namespace ferrylink::testing {
namespace {

struct Document {
  std::string name;  // relative to the source tree
  std::string text;
};

// README.md, CONTRIBUTING.md and every Markdown file below docs/.
std::vector<Document> markdownDocuments() {
  std::vector<Document> docs;
  for (const char* name : {"README.md", "CONTRIBUTING.md"}) {
    docs.push_back({name, readFile(sourcePath(name))});
  }
  const std::filesystem::path root(sourcePath(""));
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(root / "docs")) {
    if (entry.path().extension() != ".md") continue;
    docs.push_back({std::filesystem::relative(entry.path(), root).string(),
                    readFile(entry.path().string())});
  }
  return docs;
}

// The options that `program -h` lists, each on a line "  -name ...".
std::vector<std::string> optionsOf(const std::string& program) {
  Child child({binaryPath(program), "-h"});
  EXPECT_TRUE(child.ReadToEnd(10s)) << program;
  child.Wait(10s);
  std::vector<std::string> names;
  std::istringstream lines(child.err + child.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("  -", 0) != 0) continue;
    names.push_back(line.substr(3, line.find_first_of(" \t", 3) - 3));
  }
  return names;
}

// Where a document describes an option as a reference does: a table row
// whose first cell is the option (with at most its value), or a list item,
// definition or bold term that starts with it and goes on to say what it
// means.
std::string describedAt(const std::string& text, const std::string& option) {
  const std::string o = "-{1,2}" + option + "(?![a-z0-9-])";
  const std::regex row("^\\s*\\|\\s*(\\*\\*)?`?" + o +
                       "(\\s+[^\\s|`]+)?`?(\\*\\*)?\\s*\\|");
  const std::regex item("^\\s*([-*+]|\\d+\\.)\\s+(\\*\\*)?`" + o +
                        "[^`]*`(\\*\\*)?\\s*(:|—|–|--|\\|)");
  const std::regex term("^\\s*(\\*\\*)?`" + o + "[^`]*`(\\*\\*)?\\s*$");
  std::istringstream lines(text);
  std::string previous;
  int n = 0;
  for (std::string line; std::getline(lines, line); previous = line) {
    ++n;
    if (std::regex_search(line, row) || std::regex_search(line, item)) {
      return "line " + std::to_string(n) + ": " + line;
    }
    // A Markdown definition list: the term alone, then ": meaning".
    if (line.rfind(": ", 0) == 0 && std::regex_search(previous, term)) {
      return "line " + std::to_string(n - 1) + ": " + previous;
    }
  }
  return "";
}

TEST(Docs, NoOptionIsDescribedOutsideItsManualPage) {
  std::vector<Document> docs = markdownDocuments();
  ASSERT_GE(docs.size(), 6u);
  for (const char* program :
       {"ferrylink", "ferrylink-check", "ferrylink-proxy"}) {
    std::vector<std::string> options = optionsOf(program);
    ASSERT_GE(options.size(), 2u) << program;
    for (const std::string& option : options) {
      for (const Document& d : docs) {
        SCOPED_TRACE(std::string(program) + " -" + option + " in " + d.name);
        EXPECT_EQ(describedAt(d.text, option), "")
            << "say it in the manual page, and point there";
      }
    }
  }
}

// The detector itself: a table row, a list item and a definition of an
// option are found; prose that names one, and a longer option that starts
// with the same name, are not.
TEST(Docs, DescriptionsAreFoundAndProseIsNot) {
  struct Case {
    const char* name;
    const char* text;
    bool found;
  } cases[] = {
      {"table row",
       "| Option | Meaning |\n|---|---|\n| `-listen HOST:PORT` | x |\n", true},
      {"bare table row", "| -listen | where |\n", true},
      {"list item", "- `-listen HOST:PORT`: where helpers open sessions\n",
       true},
      {"bold list item", "* **`-listen`** — where\n", true},
      {"definition", "`-listen HOST:PORT`\n: where helpers open sessions\n",
       true},
      {"prose", "Give `-listen` the address, and restart.\n", false},
      {"list item of prose",
       "- `-listen` with a wildcard needs `-public-host`.\n", false},
      {"longer option", "| `-listen-buffer BYTES` | x |\n", false},
      {"table of results", "| -listen 2 against 1 | sessions |\n", false},
      {"command line", "    ferrylink-proxy -listen 0.0.0.0:7000\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describedAt(c.text, "listen").empty(), !c.found);
  }
}

// The lines that only the state file, its journal and the metrics file
// hold: their headers and record shapes, and every metric name. Each is
// matched line by line (std::regex recurses over the whole input).
std::vector<std::pair<std::string, std::regex>> formatLines() {
  std::vector<std::pair<std::string, std::regex>> lines = {
      {"state file header", std::regex("ferrylink\\\\?-proxy state \\d")},
      {"journal header", std::regex("ferrylink\\\\?-proxy journal \\d")},
      {"session record", std::regex("^\\s*session \\S+:\\d+ \\d+ \\S+ ")},
      {"closed record", std::regex("^\\s*closed \\d+\\s*$")},
      {"end record", std::regex("^\\s*end \\d+\\s*$")},
      {"metric ferrylink_proxy_sessions",
       std::regex("ferrylink_proxy_sessions(?![a-z_])")},
  };
  for (const CounterField& f : kCounterFields) {
    if (f.family == nullptr) continue;  // a sum, in the stats: line only
    const std::string name = std::string("ferrylink_proxy_") + f.family;
    lines.push_back({"metric " + name, std::regex(name + "(?![a-z_])")});
  }
  return lines;
}

// The first line of `text` that `pattern` matches, or "".
std::string lineMatching(const std::string& text, const std::regex& pattern) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, pattern)) return line;
  }
  return "";
}

TEST(Docs, FileFormatsAreWrittenOnlyInTheProxysManualPage) {
  // The manual page writes "-" as "\-".
  const std::string manual =
      readFile(sourcePath("packaging/ferrylink-proxy.8"));
  std::vector<Document> others = markdownDocuments();
  for (const char* page :
       {"packaging/ferrylink.1", "packaging/ferrylink-check.1"}) {
    others.push_back({page, readFile(sourcePath(page))});
  }
  for (const auto& [what, pattern] : formatLines()) {
    SCOPED_TRACE(what);
    EXPECT_NE(lineMatching(manual, pattern), "") << "not in ferrylink-proxy(8)";
    for (const Document& d : others) {
      EXPECT_EQ(lineMatching(d.text, pattern), "")
          << d.name << ": the format belongs in ferrylink-proxy(8) alone";
    }
  }
}

}  // namespace
}  // namespace ferrylink::testing
