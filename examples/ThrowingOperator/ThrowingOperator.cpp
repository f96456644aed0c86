// A sample library whose code throws, to show what the engine does with a
// plug-in that fails. Every throw is an ordinary mistake a plug-in could
// make; where it happens is chosen by the operator's settings:
//
//   operatorInstanceMethodName=throwingInstance         the factory throws
//                                                        std::runtime_error
//   operatorInstanceMethodName=throwingVersionInstance  version() throws an
//                                                        int (no std::exception)
//   parameters throw=init          init throws ThrowingOperatorError, an
//                                  exception type of this library's own (a
//                                  std::logic_error)
//   parameters throw=stateInit     stateInit throws std::out_of_range for the
//                                  second bucket (the first bucket's state is
//                                  a heap block that freeState releases)
//   parameters throw=onReadAdapter port=<int>
//                                  the slice listens on the port when it
//                                  generates, reads 4 bytes from every
//                                  connection and throws std::out_of_range
//                                  when they arrive
//   partitionerLibrary=<this library>   the partitioner's init throws
//                                       ThrowingOperatorError
//   storageLibrary=<this library>       the storage factory throws
//                                       ThrowingOperatorError
//
// The texts are "<call> refused". Without a throw setting the operator does
// nothing.
//
// Threads: the adapter buffers are guarded by a lock; nothing else is
// shared after init.
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "SampleOperator.h"
#include "SampleParameters.h"
#include "corvalinthus/Partitioner.h"
#include "corvalinthus/Storage.h"
#include "corvalinthus/Version.h"

namespace {

// An exception type of the library's own: its virtual table and destructor
// live in this library, so they must not be called once it is unloaded.
class ThrowingOperatorError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

class ThrowingOperator : public sample::SampleOperator {
 public:
  void init(int sliceId, int sliceUId, int stateAccessBuckets, char* parameters, int size) override {
    sample::SampleParameters p("ThrowingOperator", parameters, size, {"throw", "port"});
    where = p.getText("throw", "");
    port = static_cast<int>(p.getInt("port", 0, 1, 65535));
    if (where == "init") throw ThrowingOperatorError("init refused");
  }

  void* stateInit() override {
    if (where == "stateInit" && bucketsMade == 1) throw std::out_of_range("stateInit refused");
    ++bucketsMade;
    return new int(0);
  }
  void freeState(void* state) override { delete static_cast<int*>(state); }

  bool generate(corvalinthus::Collector* collector) override {
    std::lock_guard<std::mutex> guard(lock);
    if (where != "onReadAdapter" || bound || port == 0) return false;
    bound = true;
    char host[] = "127.0.0.1";
    collector->bindAdapter(host, port);
    return false;
  }

  void onConnectAdapter(int portId, int sourceId, corvalinthus::Collector* collector) override {
    char* buffer;
    {
      std::lock_guard<std::mutex> guard(lock);
      std::vector<char>& slot = buffers[sourceId];
      slot.resize(4);
      buffer = slot.data();
    }
    collector->readAdapter(buffer, 4, sourceId);
  }

  void onReadAdapter(void* buf, int size, int sourceId, corvalinthus::Collector* collector) override {
    throw std::out_of_range("onReadAdapter refused");
  }

 private:
  std::string where;  // the call that throws; empty for none
  int port = 0;
  int bucketsMade = 0;

  std::mutex lock;  // guards bound and buffers
  bool bound = false;
  std::map<int, std::vector<char>> buffers;  // by source id; kept until the operator goes
};

class VersionThrowingOperator : public ThrowingOperator {
 public:
  char* version() override { throw 42; }
};

class ThrowingPartitioner : public corvalinthus::Partitioner {
 public:
  char* version() override { return const_cast<char*>(CORVALINTHUS_VERSION); }
  void init(int slicesCount, char* param, int size) override { throw ThrowingOperatorError("partitioner refused"); }
  int getPartition(int key, void* event, int size) override { return 0; }
};

}  // namespace

extern "C" corvalinthus::Operator* operatorInstance() { return new ThrowingOperator(); }

extern "C" corvalinthus::Operator* throwingInstance() { throw std::runtime_error("factory refused"); }

extern "C" corvalinthus::Operator* throwingVersionInstance() { return new VersionThrowingOperator(); }

extern "C" corvalinthus::Partitioner* partitionerInstance() { return new ThrowingPartitioner(); }

extern "C" corvalinthus::Storage* storageInstance() { throw ThrowingOperatorError("storage refused"); }
