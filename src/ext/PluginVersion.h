// The version rule every plug-in (operator, partitioner, manager, storage)
// must pass before the engine uses it: version() returns "major.minor.patch",
// three non-empty parts; major and minor must equal the engine's as texts,
// a different patch is accepted with an INFO line on the checking
// container's logger.
//
// Stateless; any thread. Failures are core::lang::RuntimeException*.
#ifndef CORVALINTHUS_EXT_PLUGINVERSION_H_
#define CORVALINTHUS_EXT_PLUGINVERSION_H_

#include <string>

#include <log4cxx/logger.h>

#include "core/lang/RuntimeException.h"
#include "core/lang/Throwable.h"

namespace corvalinthus {

class PluginVersion {
 public:
  // The engine's plug-in version, also the node protocol's.
  static const char* const kVersion;

  // kind is the word that opens the texts: "Operator", "Partitioner",
  // "Manager" or "Storage". A null version is a format failure.
  static void check(const std::string& kind, const char* version, const log4cxx::LoggerPtr& logger);

  // The checks a container applies to an object it got from a plug-in's
  // factory: a null object fails with "Error while instantiating <kind in
  // lower case>", then the version rule. On a version failure, and when
  // version() throws, the object is deleted (while its library is still
  // open) before the exception goes on.
  template <class T>
  static void accept(T* plugin, const std::string& kind, const log4cxx::LoggerPtr& logger) {
    if (plugin == nullptr) throw new core::lang::RuntimeException("Error while instantiating " + lowerCase(kind));
    try {
      check(kind, plugin->version(), logger);
    } catch (...) {
      // A refused text or whatever version() itself threw.
      delete plugin;
      throw;
    }
  }

  static std::string lowerCase(const std::string& text);

 private:
  PluginVersion() = delete;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_EXT_PLUGINVERSION_H_
