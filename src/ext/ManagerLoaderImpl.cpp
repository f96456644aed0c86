#include "ext/ManagerLoaderImpl.h"

#include "corvalinthus/Manager.h"

namespace corvalinthus {

ManagerLoaderImpl::ManagerLoaderImpl() : loader("manager", "corvalinthus.ManagerContainer") {}

// A library still held closes with the loader.
ManagerLoaderImpl::~ManagerLoaderImpl() {}

void ManagerLoaderImpl::loadManager(char* library, char* symbol) { loader.load(library, symbol, true); }

Manager* ManagerLoaderImpl::instantiateManager() { return loader.instantiate(); }

void ManagerLoaderImpl::unloadManager() { loader.release(); }

}  // namespace corvalinthus
