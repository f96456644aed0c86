// What every plug-in loader does, for a plug-in interface T: open the
// library, find its factory, call the factory, let go of the library. The
// operator and partitioner loaders (and the manager and storage loaders)
// are this template behind their own interfaces and texts.
//
// Ownership: the loader holds one share of the opened library; getLibrary()
// hands out more, so that objects made by the factory can keep the library
// open beyond the loader's unload. Threads: one thread at a time (the
// owning container's callers serialise it).
#ifndef CORVALINTHUS_EXT_PLUGINLOADER_H_
#define CORVALINTHUS_EXT_PLUGINLOADER_H_

#include <memory>
#include <string>

#include <log4cxx/logger.h>

#include "core/util/Logging.h"
#include "ext/PluginLibrary.h"

namespace corvalinthus {

template <class T>
class PluginLoader {
 public:
  // kind in lower case ("operator"), loggerName that of the container the
  // loader serves.
  PluginLoader(const char* kind, const char* loggerName) : kind(kind), logger(core::util::getLogger(loggerName)) {}

  // Failures as PluginLibrary's; a loader that fails keeps no library.
  void load(char* path, char* symbol, bool unload) {
    this->unload = unload;
    factory = nullptr;
    library.reset();
    library = std::make_shared<PluginLibrary>(kind, logger, path, symbol, unload);
    factory = reinterpret_cast<Factory>(library->getFactory());
  }

  // A new object from the factory; null when nothing is loaded or the
  // factory returned null.
  T* instantiate() { return factory == nullptr ? nullptr : factory(); }

  // Gives up the loader's share: the library closes (when the unload flag
  // is set) once no object made from it keeps it.
  void release() {
    factory = nullptr;
    library.reset();
  }

  std::shared_ptr<PluginLibrary> getLibrary() const { return library; }
  bool getUnload() const { return unload; }
  const log4cxx::LoggerPtr& getLogger() const { return logger; }

 private:
  PluginLoader(const PluginLoader&) = delete;
  PluginLoader& operator=(const PluginLoader&) = delete;

  using Factory = T* (*)();

  std::string kind;
  log4cxx::LoggerPtr logger;
  std::shared_ptr<PluginLibrary> library;  // none until load succeeds
  Factory factory = nullptr;
  bool unload = true;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_EXT_PLUGINLOADER_H_
