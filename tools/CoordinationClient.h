// A small synchronous client of the coordination service (ZooKeeper, through
// its C client) for the command-line tools: read, write, list and remove
// records by path. No watches, no ephemeral records: what a tool writes
// outlives its session, as records written ahead of a node must.
//
// Ownership: the object owns its session; the destructor closes it.
// Threads: one thread at a time; every call waits for its answer.
#ifndef CORVALINTHUS_TOOLS_COORDINATIONCLIENT_H_
#define CORVALINTHUS_TOOLS_COORDINATIONCLIENT_H_

#include <string>
#include <vector>

typedef struct _zhandle zhandle_t;

namespace corvtools {

class CoordinationClient {
 public:
  // Connects to "host:port[,host:port...]" and waits up to timeoutMs for
  // the session; connected() tells whether it came.
  CoordinationClient(const std::string& servers, int timeoutMs);
  ~CoordinationClient();
  CoordinationClient(const CoordinationClient&) = delete;
  CoordinationClient& operator=(const CoordinationClient&) = delete;

  bool connected() const { return connected_; }
  // The text of the last failure ("" after a success).
  const std::string& error() const { return error_; }

  // The record's bytes; false when it does not exist or cannot be read.
  bool get(const std::string& path, std::string* data);
  bool exists(const std::string& path);
  // Creates the record (and every missing parent, empty) or replaces its
  // bytes.
  bool put(const std::string& path, const std::string& data);
  // The names below path, sorted.
  bool children(const std::string& path, std::vector<std::string>* names);
  // Removes the record and everything below it; a missing one is no error.
  bool removeTree(const std::string& path);

 private:
  bool fail(const std::string& what, int rc);

  zhandle_t* handle_ = nullptr;
  int lastRc_ = 0;  // the client's code of the last failure
  bool connected_ = false;
  std::string error_;
};

}  // namespace corvtools

#endif  // CORVALINTHUS_TOOLS_COORDINATIONCLIENT_H_
