// One opened plug-in library and the factory function found in it. Loaders
// hold it through a shared owner, and so does every object its factory made
// (through the deleter of that object's handle), so the library is closed
// only after the last such object is gone: no destructor or callback ever
// runs in unmapped code.
//
// Ownership: the handle is the library's own; with `unload` false it is
// never closed. Threads: created on one thread; the destructor runs on
// whichever thread drops the last owner, and logs on the given logger.
#ifndef CORVALINTHUS_EXT_PLUGINLIBRARY_H_
#define CORVALINTHUS_EXT_PLUGINLIBRARY_H_

#include <string>

#include <log4cxx/logger.h>

namespace corvalinthus {

class PluginLibrary {
 public:
  // Opens path with RTLD_NOW and looks symbol up. kind, in lower case
  // ("operator", "partitioner", ...), names the plug-in in failure texts.
  // Throws core::lang::RuntimeException*: "Error while loading <kind>: "
  // or "Error while locating classLoader: " with the loader's reason. A
  // library whose symbol is missing is closed again (when unload is true).
  // unloadKind, when given, is the word of the unloading failure text
  // instead of kind (the storage container's text differs from its loading
  // text).
  PluginLibrary(const std::string& kind, const log4cxx::LoggerPtr& logger, const char* path, const char* symbol,
                bool unload, const char* unloadKind = nullptr);
  // Closes the library when unload was true; a failure is an ERROR line.
  ~PluginLibrary();

  // The symbol's address, never null.
  void* getFactory() const { return factory; }

 private:
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // dlclose when unload; logs a failure.
  void close();

  std::string kind;
  std::string unloadKind;  // the word in "Error while unloading <word>: "
  log4cxx::LoggerPtr logger;  // the owning container's logger
  bool unload;
  void* handle = nullptr;
  void* factory = nullptr;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_EXT_PLUGINLIBRARY_H_
