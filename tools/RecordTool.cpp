// corvalinthus-record: writes and reads records in the coordination service
// through the ZooKeeper C client, for scripts and users that prepare a
// cluster (a manager's parameters in its node's record, settings of a node
// before it starts) or look at one. Each call is one short session.
//
//   corvalinthus-record --zookeeper HOST:PORT [--timeout MS] COMMAND ...
//     get PATH                   the record's bytes
//     ls PATH                    the names below PATH, one a line
//     tree PATH                  every path below PATH, relative, one a line
//     set PATH KEY=VALUE...      merges settings into a key=value record,
//                                creating it (and its parents)
//     set-file PATH KEY FILE     sets KEY to the Base64 of FILE's bytes, the
//                                form of managerParameters ("-": standard
//                                input)
//     decode PATH KEY            KEY's value, Base64-decoded
//     rm PATH                    removes PATH and everything below it
//
// Exit status 0 on success, 1 with one line on standard error otherwise.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Base64Text.h"
#include "CoordinationClient.h"
#include "RecordText.h"

namespace {

using corvtools::Base64Text;
using corvtools::CoordinationClient;
using corvtools::RecordText;

const char kUsage[] =
    "usage: corvalinthus-record --zookeeper HOST:PORT [--timeout MS] COMMAND ...\n"
    "  get PATH | ls PATH | tree PATH | rm PATH\n"
    "  set PATH KEY=VALUE...\n"
    "  set-file PATH KEY FILE|-\n"
    "  decode PATH KEY\n";

int failWith(const std::string& why) {
  fprintf(stderr, "corvalinthus-record: %s\n", why.c_str());
  return 1;
}

bool readAll(const std::string& file, std::string* bytes) {
  if (file == "-") {
    bytes->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool walk(CoordinationClient& client, const std::string& root, const std::string& relative) {
  std::vector<std::string> names;
  if (!client.children(relative.empty() ? root : root + "/" + relative, &names)) return false;
  for (const std::string& name : names) {
    std::string path = relative.empty() ? name : relative + "/" + name;
    printf("%s\n", path.c_str());
    if (!walk(client, root, path)) return false;
  }
  return true;
}

// Merges the settings into the record at path.
int setKeys(CoordinationClient& client, const std::string& path,
            const std::vector<std::pair<std::string, std::string>>& settings) {
  std::string data;
  RecordText record(client.exists(path) && client.get(path, &data) ? data : std::string());
  for (const auto& setting : settings) {
    std::string error;
    if (!record.set(setting.first, setting.second, &error)) return failWith(error);
  }
  return client.put(path, record.text()) ? 0 : failWith(client.error());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string servers;
  int timeoutMs = 10000;
  size_t at = 0;
  while (at < args.size() && args[at].compare(0, 2, "--") == 0) {
    if (args[at] == "--help") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (at + 1 >= args.size()) return failWith(args[at] + " needs a value\n" + kUsage);
    if (args[at] == "--zookeeper") {
      servers = args[at + 1];
    } else if (args[at] == "--timeout") {
      char* end = nullptr;
      long value = strtol(args[at + 1].c_str(), &end, 10);
      if (*end != '\0' || value < 1 || value > 600000) return failWith("--timeout takes 1 to 600000 ms");
      timeoutMs = static_cast<int>(value);
    } else {
      return failWith("unknown option " + args[at] + "\n" + kUsage);
    }
    at += 2;
  }
  if (servers.empty() || at + 2 > args.size()) return failWith(std::string("missing arguments\n") + kUsage);
  const std::string command = args[at];
  const std::string path = args[at + 1];
  std::vector<std::string> rest(args.begin() + static_cast<long>(at) + 2, args.end());
  if (path.empty() || path[0] != '/' || (path.size() > 1 && path.back() == '/')) {
    return failWith("a path starts with \"/\" and does not end with one: \"" + path + "\"");
  }

  CoordinationClient client(servers, timeoutMs);
  if (!client.connected()) return failWith(client.error());

  std::string data;
  if (command == "get" && rest.empty()) {
    if (!client.get(path, &data)) return failWith(client.error());
    fwrite(data.data(), 1, data.size(), stdout);
    return 0;
  }
  if (command == "ls" && rest.empty()) {
    std::vector<std::string> names;
    if (!client.children(path, &names)) return failWith(client.error());
    for (const std::string& name : names) printf("%s\n", name.c_str());
    return 0;
  }
  if (command == "tree" && rest.empty()) return walk(client, path, "") ? 0 : failWith(client.error());
  if (command == "rm" && rest.empty()) return client.removeTree(path) ? 0 : failWith(client.error());
  if (command == "set" && !rest.empty()) {
    std::vector<std::pair<std::string, std::string>> settings;
    for (const std::string& word : rest) {
      size_t eq = word.find('=');
      if (eq == std::string::npos || eq == 0) return failWith("a setting is KEY=VALUE: \"" + word + "\"");
      settings.emplace_back(word.substr(0, eq), word.substr(eq + 1));
    }
    return setKeys(client, path, settings);
  }
  if (command == "set-file" && rest.size() == 2) {
    std::string bytes;
    if (!readAll(rest[1], &bytes)) return failWith("cannot read " + rest[1]);
    return setKeys(client, path, {{rest[0], Base64Text::encode(bytes)}});
  }
  if (command == "decode" && rest.size() == 1) {
    if (!client.get(path, &data)) return failWith(client.error());
    RecordText record(data);
    if (!record.has(rest[0])) return failWith(path + " has no " + rest[0]);
    std::string bytes;
    if (!Base64Text::decode(record.get(rest[0]), &bytes)) return failWith(rest[0] + " is not Base64");
    fwrite(bytes.data(), 1, bytes.size(), stdout);
    return 0;
  }
  return failWith("unknown command or wrong arguments: " + command + "\n" + kUsage);
}
