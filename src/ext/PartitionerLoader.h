// Loads a partitioner library and creates partitioner objects through its
// factory function. The partitioner container owns its loader.
//
// The operations are in slot order; the destructor follows them.
#ifndef CORVALINTHUS_EXT_PARTITIONERLOADER_H_
#define CORVALINTHUS_EXT_PARTITIONERLOADER_H_

namespace corvalinthus {

class Partitioner;

class PartitionerLoader {
 public:
  // Library path, factory symbol, whether the library is closed on unload.
  virtual void loadPartitioner(char* libraryPath, char* instanceMethodName, bool unloadLibrary) = 0;
  // A new partitioner object (the caller owns it), or null.
  virtual Partitioner* instantiatePartitioner() = 0;
  virtual void unloadPartitioner() = 0;
  virtual ~PartitionerLoader() {}
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_EXT_PARTITIONERLOADER_H_
