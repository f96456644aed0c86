// The sample plug-in libraries the build made, and whether the process has
// one of them mapped right now (dlopen with RTLD_NOLOAD, which neither
// loads nor keeps a reference). Any thread.
#ifndef CORVALINTHUS_TESTS_SUPPORT_PLUGINLIBRARIES_H_
#define CORVALINTHUS_TESTS_SUPPORT_PLUGINLIBRARIES_H_

#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "support/Environment.h"

namespace corvtest {

// Full path of lib<name>.so among the sample plug-ins.
inline std::string exampleLibrary(const std::string& name) { return examplesDir() + "/lib" + name + ".so"; }

// False in builds without the sample plug-ins (the ThreadSanitizer build);
// tests that load them skip there.
inline bool examplesBuilt() { return access(exampleLibrary("TracedOperator").c_str(), R_OK) == 0; }

inline bool isLoaded(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_SUPPORT_PLUGINLIBRARIES_H_
