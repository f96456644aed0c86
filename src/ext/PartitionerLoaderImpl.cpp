/*
 * Forwards each partitioner loader operation to a PluginLoader<Partitioner>, logging under the
 * partitioner container's logger.
 */
#include "ext/PartitionerLoaderImpl.h"

namespace corvalinthus {

PartitionerLoaderImpl::PartitionerLoaderImpl() : loader("partitioner", "corvalinthus.PartitionerContainer") {}

// The loader's share of the library goes with it.
PartitionerLoaderImpl::~PartitionerLoaderImpl() {}

void PartitionerLoaderImpl::loadPartitioner(char* libraryPath, char* instanceMethodName, bool unloadLibrary) {
  loader.load(libraryPath, instanceMethodName, unloadLibrary);
}

// Null until a load succeeds, and again after unloadPartitioner.
Partitioner* PartitionerLoaderImpl::instantiatePartitioner() { return loader.instantiate(); }

void PartitionerLoaderImpl::unloadPartitioner() { loader.release(); }

}  // namespace corvalinthus
