// The partitioner loader: opens the library with RTLD_NOW, finds the
// factory (normally "partitionerInstance") and logs under
// "corvalinthus.PartitionerContainer". Threads: the partitioner container's
// creator, one at a time.
#ifndef CORVALINTHUS_EXT_PARTITIONERLOADERIMPL_H_
#define CORVALINTHUS_EXT_PARTITIONERLOADERIMPL_H_

#include "ext/PartitionerLoader.h"
#include "ext/PluginLoader.h"

namespace corvalinthus {

class PartitionerLoaderImpl : public PartitionerLoader {
 public:
  PartitionerLoaderImpl();
  ~PartitionerLoaderImpl() override;

  void loadPartitioner(char* libraryPath, char* instanceMethodName, bool unloadLibrary) override;
  Partitioner* instantiatePartitioner() override;
  void unloadPartitioner() override;

 private:
  PluginLoader<Partitioner> loader;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_EXT_PARTITIONERLOADERIMPL_H_
