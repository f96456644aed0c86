// What the program entry needs of the node it runs: the node is constructed
// from the parsed command line (which may throw a core::lang::Exception*),
// then started, then joined; join() returns once the node has shut down.
// The entry owns the object and deletes it after join(). All three calls
// come from the main thread.
#ifndef CORVALINTHUS_RUNNABLENODE_H_
#define CORVALINTHUS_RUNNABLENODE_H_

namespace corvalinthus {

class RunnableNode {
 public:
  virtual ~RunnableNode() {}
  // Throws core::lang::Exception* (any class of the family) on failure.
  virtual void start() = 0;
  // Blocks until the node has shut down; throws as start().
  virtual void join() = 0;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_RUNNABLENODE_H_
