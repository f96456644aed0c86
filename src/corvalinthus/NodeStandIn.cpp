/*
 * Builds the node-level configuration from an optional properties file plus command-line options.
 * The constructor keeps the resulting table until destruction, and start and join do nothing. The
 * file is chosen first and the two coordination-service settings are applied afterwards, so
 * command-line values override file values and defaults fill only what is still missing.
 */
#include "corvalinthus/NodeStandIn.h"

#include <unistd.h>

#include <memory>

#include "core/lang/String.h"

namespace corvalinthus {

namespace {

const char kDefaultConfigFile[] = "node.properties";

// Replaces key with the command-line value when the option was given, else
// fills in the default when the file did not set it.
void applySetting(core::util::Config* config, const boost::program_options::variables_map& options,
                  const char* key, const char* defaultValue) {
  if (options.count(key) != 0) {
    config->setValue(key, new core::lang::String(options[key].as<std::string>()));
  } else if (!config->exists(key)) {
    config->setValue(key, new core::lang::String(defaultValue));
  }
}

}  // namespace

NodeStandIn::NodeStandIn(const boost::program_options::variables_map& options)
    : config(readNodeConfig(options)) {}

NodeStandIn::~NodeStandIn() { delete config; }

void NodeStandIn::start() {}

void NodeStandIn::join() {}

core::util::Config* NodeStandIn::readNodeConfig(const boost::program_options::variables_map& options) {
  // Held in a unique_ptr until it is returned, so an exception from Config or applySetting frees
  // the table instead of leaking it.
  std::unique_ptr<core::util::Config> config;
  if (options.count("configFile") != 0) {
    core::lang::String file(options["configFile"].as<std::string>());
    config.reset(new core::util::Config(&file, nullptr));
  } else if (access(kDefaultConfigFile, F_OK) == 0) {
    core::lang::String file(kDefaultConfigFile);
    config.reset(new core::util::Config(&file, nullptr));
  } else {
    config.reset(new core::util::Config());
  }
  // Suppose the file sets zookeeperNamespace to /x: with no option it stays /x, and with a
  // zookeeperNamespace option of /y it becomes /y.
  applySetting(config.get(), options, "zookeeperHostsList", "localhost:2181");
  applySetting(config.get(), options, "zookeeperNamespace", "/corvalinthus");
  return config.release();
}

}  // namespace corvalinthus
