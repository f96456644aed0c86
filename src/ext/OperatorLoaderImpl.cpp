/*
 * Forwards each operator loader operation to a PluginLoader<Operator>, which holds one share of
 * the opened library.
 */
#include "ext/OperatorLoaderImpl.h"

#include "corvalinthus/Operator.h"

namespace corvalinthus {

OperatorLoaderImpl::OperatorLoaderImpl() : loader("operator", "corvalinthus.OperatorContainer") {}

// The loader's share of the library goes with it.
OperatorLoaderImpl::~OperatorLoaderImpl() {}

void OperatorLoaderImpl::loadOperator(char* libraryPath, char* instanceMethodName, bool unloadLibrary) {
  // The caller's unloadLibrary flag decides whether the library is ever closed.
  loader.load(libraryPath, instanceMethodName, unloadLibrary);
}

Operator* OperatorLoaderImpl::instantiateOperator() { return loader.instantiate(); }

void OperatorLoaderImpl::unloadOperator() { loader.release(); }

}  // namespace corvalinthus
