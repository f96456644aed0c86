// Stands in for the node runtime in the program until the node exists: it
// reads the node-level configuration the way the node will (so a broken
// configuration file ends start-up with exit status 1), and its start() and
// join() return at once. Replace it with the node, which implements
// RunnableNode, in the program entry.
//
// Owns its configuration. Constructed, started, joined and deleted on the
// main thread.
#ifndef CORVALINTHUS_NODESTANDIN_H_
#define CORVALINTHUS_NODESTANDIN_H_

#include <string>

#include <boost/program_options/variables_map.hpp>

#include "core/util/Config.h"
#include "corvalinthus/RunnableNode.h"

namespace corvalinthus {

class NodeStandIn : public RunnableNode {
 public:
  // Throws core::io::IOException* when the configuration file cannot be
  // opened or parsed.
  explicit NodeStandIn(const boost::program_options::variables_map& options);
  ~NodeStandIn() override;

  void start() override;
  void join() override;

  // The node-level configuration: the file named by the configFile option,
  // else "node.properties" in the working directory when it exists, else an
  // empty table; then the zookeeperHostsList and zookeeperNamespace options
  // replace the file's values, and missing ones become "localhost:2181" and
  // "/corvalinthus". The caller owns the result.
  static core::util::Config* readNodeConfig(const boost::program_options::variables_map& options);

 private:
  NodeStandIn(const NodeStandIn&) = delete;
  NodeStandIn& operator=(const NodeStandIn&) = delete;

  core::util::Config* config;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_NODESTANDIN_H_
