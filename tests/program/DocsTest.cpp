// The reference pages against the code: every operator key the engine reads
// is in its table of engine keys and in docs/operators.md, and every node
// setting the node reads is in docs/node-settings.md. The keys are found by
// scanning the sources for the reads themselves, so a key added to the code
// fails here until it is documented; a read through a variable outside the
// known helpers fails too, since the scan could not see its key.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "corvalinthus/interface/OperatorKeys.h"
#include "support/Environment.h"

namespace {

using corvalinthus::interface::OperatorKeys;

std::string readWhole(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every .cpp and .h below dir.
void sourcesBelow(const std::string& dir, std::vector<std::string>* files) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* entry = readdir(d)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      sourcesBelow(path, files);
    } else if (name.size() > 4 && (name.substr(name.size() - 4) == ".cpp" || name.substr(name.size() - 2) == ".h")) {
      files->push_back(path);
    }
  }
  closedir(d);
}

// key -> "file:line" of its first read, for the reads matching pattern
// over the whole text (a read may span lines); the key is the first group
// that matched.
void scan(const std::string& file, const std::regex& pattern, std::map<std::string, std::string>* found) {
  const std::string text = readWhole(file);
  for (std::sregex_iterator at(text.begin(), text.end(), pattern), end; at != end; ++at) {
    std::string key;
    for (size_t group = 1; group < at->size() && key.empty(); ++group) key = (*at)[group].str();
    if (key.empty()) continue;
    long line = 1 + std::count(text.begin(), text.begin() + at->position(), '\n');
    found->emplace(key, file.substr(corvtest::sourceDir().size() + 1) + ":" + std::to_string(line));
  }
}

bool documented(const std::string& page, const std::string& key) {
  return page.find("`" + key + "`") != std::string::npos;
}

std::vector<std::string> engineSources() {
  std::vector<std::string> files;
  sourcesBelow(corvtest::sourceDir() + "/src", &files);
  return files;
}

TEST(Docs, EveryOperatorKeyTheEngineReadsIsInTheTableAndOnTheOperatorsPage) {
  const std::string page = readWhole(corvtest::sourceDir() + "/docs/operators.md");
  ASSERT_FALSE(page.empty());
  for (const std::string& key : OperatorKeys::names()) {
    EXPECT_TRUE(documented(page, key)) << "engine key " << key << " is missing from docs/operators.md";
  }
  // The reads: the configuration's getters, and the helpers that wrap them.
  const std::regex literalRead(
      "(?:getParameter(?:AsInt64|AsInt|AsBool|Length)?|atLeast|readOwnInt)\\(\\s*(?:\\w+\\s*,\\s*)?\"([A-Za-z]+)\"");
  const std::regex variableRead("getParameter(?:AsInt64|AsInt|AsBool|Length)?\\(\\s*[A-Za-z_]\\w*\\s*[,)]");
  const std::regex wrapper("\\b(?:atLeast|readOwnInt)\\(");
  std::map<std::string, std::string> read;
  int files = 0;
  for (const std::string& file : engineSources()) {
    scan(file, literalRead, &read);
    if (file.find("interface/OperatorConfigImpl.") != std::string::npos) continue;  // the getters themselves
    ++files;
    std::istringstream lines(readWhole(file));
    std::vector<std::string> recent;
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
      ++number;
      recent.push_back(line);
      if (recent.size() > 6) recent.erase(recent.begin());
      if (!std::regex_search(line, variableRead)) continue;
      bool insideWrapper = false;
      for (const std::string& above : recent) insideWrapper = insideWrapper || std::regex_search(above, wrapper);
      EXPECT_TRUE(insideWrapper) << file << ":" << number
                                 << ": an operator key read through a variable the scan cannot follow; name the "
                                    "helper in this test's wrapper pattern so its callers' keys are checked";
    }
  }
  ASSERT_GT(files, 100) << "the sources were not found under " << corvtest::sourceDir();
  ASSERT_GT(read.size(), 30u);
  for (const auto& entry : read) {
    EXPECT_TRUE(OperatorKeys::isEngineKey(entry.first))
        << entry.first << " (read at " << entry.second << ") is missing from the engine's key table (OperatorKeys)";
    EXPECT_TRUE(documented(page, entry.first))
        << entry.first << " (read at " << entry.second << ") is missing from docs/operators.md";
  }
}

TEST(Docs, EveryNodeSettingTheNodeReadsIsOnTheNodeSettingsPage) {
  const std::string page = readWhole(corvtest::sourceDir() + "/docs/node-settings.md");
  ASSERT_FALSE(page.empty());
  // Reads of the node's configuration (record and node.properties) and its
  // command-line options.
  const std::regex settingRead(
      "(?:getSettingAsInt|getValueAsBool|getValue|exists)\\(\\s*\"([A-Za-z]+)\"|applySetting\\([^\"]*\"([A-Za-z]+)\"");
  const std::regex managerKey("Key\\[\\] = \"([A-Za-z]+)\"");
  const std::regex option("\\n\\s*\\(\"([A-Za-z]+)(?:,[a-z])?\",");
  std::map<std::string, std::string> read;
  for (const std::string& file : engineSources()) {
    if (file.find("/layers/") != std::string::npos || file.find("/interface/") != std::string::npos) continue;
    scan(file, settingRead, &read);
    if (file.find("ManagerContainer.cpp") != std::string::npos) scan(file, managerKey, &read);
    if (file.size() >= 17 && file.substr(file.size() - 17) == "/Corvalinthus.cpp") scan(file, option, &read);
  }
  // -h and -v print and end; they set nothing.
  read.erase("help");
  read.erase("version");
  ASSERT_GT(read.size(), 30u);
  for (const std::string& known : {"zookeeperHostsList", "sliceQueueBound", "managerParameters", "nodeName"}) {
    EXPECT_EQ(read.count(known), 1u) << "the scan no longer finds " << known;
  }
  for (const auto& entry : read) {
    EXPECT_TRUE(documented(page, entry.first))
        << "node setting " << entry.first << " (read in " << entry.second << ") is missing from docs/node-settings.md";
  }
}

}  // namespace
