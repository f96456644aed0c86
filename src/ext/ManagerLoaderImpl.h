// The manager loader: opens the manager library with RTLD_NOW, finds the
// factory (normally "managerInstance") and logs under
// "corvalinthus.ManagerContainer". Failures are core::lang::RuntimeException*
// with "Error while loading manager: " or "Error while locating
// classLoader: " and the loader's reason.
//
// unloadManager closes the library (an ERROR "Error while unloading
// manager: " when that fails), so the manager object must be deleted before.
// Threads: the manager container's creating and deleting thread only.
#ifndef CORVALINTHUS_EXT_MANAGERLOADERIMPL_H_
#define CORVALINTHUS_EXT_MANAGERLOADERIMPL_H_

#include "ext/ManagerLoader.h"
#include "ext/PluginLoader.h"

namespace corvalinthus {

class ManagerLoaderImpl : public ManagerLoader {
 public:
  ManagerLoaderImpl();
  ~ManagerLoaderImpl() override;

  void loadManager(char* library, char* symbol) override;
  Manager* instantiateManager() override;
  void unloadManager() override;

 private:
  PluginLoader<Manager> loader;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_EXT_MANAGERLOADERIMPL_H_
