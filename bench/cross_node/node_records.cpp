// Holds the configuration records of the cross-node bench's nodes in the
// coordination service while the nodes run. A node reads its settings
// (threads, tcpNoDelay, the manager's library and parameters, ...) from its
// record, and a record lives as long as the session that created it, so
// this helper writes each record before its node starts and keeps the
// session open until its standard input closes (the driver holds the other
// end of a pipe) or it is terminated.
//
// Usage: cross_node_records ZOOKEEPER NAMESPACE NODE=TEXT...
//   TEXT is the record in configuration-file syntax ("key=value" lines);
//   prints "ready" once every record is written.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../BenchSupport.h"
#include "core/lang/Exception.h"
#include "core/lang/String.h"
#include "core/util/Config.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/ZookeeperClient.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s ZOOKEEPER NAMESPACE NODE=TEXT...\n", argv[0]);
    return 2;
  }
  benchsupport::quietLogs();
  if (corvalinthus::Directory::getInstance() == nullptr) corvalinthus::Directory::init();
  try {
    core::util::Config settings;
    settings.setValue("zookeeperHostsList", new core::lang::String(argv[1]));
    settings.setValue("zookeeperNamespace", new core::lang::String(argv[2]));
    core::lang::String name("cross-node-records");
    std::unique_ptr<corvalinthus::ZookeeperClient> client(new corvalinthus::ZookeeperClient(nullptr, &name, &settings));
    for (int i = 3; i < argc; ++i) {
      std::string entry = argv[i];
      size_t eq = entry.find('=');
      if (eq == std::string::npos || eq == 0) {
        fprintf(stderr, "not NODE=TEXT: %s\n", argv[i]);
        return 2;
      }
      std::vector<char> text(entry.begin() + eq + 1, entry.end());
      text.push_back('\0');
      core::util::Config record(text.data(), nullptr);
      client->setNodeConfig(entry.substr(0, eq), &record);
    }
    printf("ready\n");
    fflush(stdout);
    char ignored[64];
    while (read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
    }
  } catch (core::lang::Exception* e) {
    fprintf(stderr, "cross_node_records: %s\n", e->getMessage().c_str());
    delete e;
    return 1;
  }
  return 0;
}
