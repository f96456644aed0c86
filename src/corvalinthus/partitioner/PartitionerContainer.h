// The partitioner of one operator, for one routing table: the built-in
// key-range partitioner, or one from the library the operator's
// "partitionerLibrary" parameter names (checked with the plug-in version
// rule). Built and initialised once from a fresh snapshot of the operator's
// parameters ("slices", "routingKeyRangeSize", "parametersPartitioner").
//
// Ownership: owns the partitioner and the loader; the destructor deletes
// the partitioner before the library may be closed. Threads: getPartition
// may run on many threads at once; there is no lock (the partitioner is
// not changed after construction).
#ifndef CORVALINTHUS_PARTITIONER_PARTITIONERCONTAINER_H_
#define CORVALINTHUS_PARTITIONER_PARTITIONERCONTAINER_H_

#include <log4cxx/logger.h>

namespace corvalinthus {

class OperatorConfigSource;
class Partitioner;
class PartitionerLoaderImpl;

namespace interface {
class OperatorConfigImpl;
}  // namespace interface

namespace partitioner {

class PartitionerContainer {
 public:
  // The library name that selects the built-in partitioner (spelling kept:
  // operator records carry it).
  static const char* const kKeyRangePartitionerName;

  // Throws core::lang::RuntimeException* (library not loadable, factory
  // missing or returning null, version refused, an unusable "slices" or
  // key range, a malformed number, and with the text of whatever the
  // partitioner's factory, version or init threw); nothing of the container
  // remains then, and nothing of an unloaded library is touched afterwards.
  PartitionerContainer(OperatorConfigSource* node, int operatorId);
  virtual ~PartitionerContainer();

  int getPartition(int key, void* event, int size);

  // The operator's "slices" parameter (default 1); below 1 throws
  // core::lang::RuntimeException*.
  static int readSlices(interface::OperatorConfigImpl* config);

 private:
  PartitionerContainer(const PartitionerContainer&) = delete;
  PartitionerContainer& operator=(const PartitionerContainer&) = delete;

  // Deletes the partitioner, then lets the loader unload its library.
  void release();

  log4cxx::LoggerPtr logger;
  PartitionerLoaderImpl* partitionerLoader;
  bool unloadLibrary;
  Partitioner* partitioner = nullptr;
};

}  // namespace partitioner
}  // namespace corvalinthus

#endif  // CORVALINTHUS_PARTITIONER_PARTITIONERCONTAINER_H_
