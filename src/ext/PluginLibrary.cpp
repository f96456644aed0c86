/*
 * Opens a plug-in library, resolves its factory symbol and gives up the handle at most once,
 * either when the look-up fails or in the destructor.
 */
#include "ext/PluginLibrary.h"

#include <dlfcn.h>

#include "core/lang/RuntimeException.h"
#include "core/util/Logging.h"

namespace corvalinthus {

namespace {

// dlerror returns null when no error is pending, so the result is then empty, which callers take
// as success.
std::string lastError() {
  const char* error = dlerror();
  return error == nullptr ? std::string() : std::string(error);
}

}  // namespace

PluginLibrary::PluginLibrary(const std::string& kind, const log4cxx::LoggerPtr& logger, const char* path,
                             const char* symbol, bool unload, const char* unloadKind)
    : kind(kind), unloadKind(unloadKind == nullptr ? kind : unloadKind), logger(logger), unload(unload) {
  // dlopen(NULL) would hand out the program itself.
  if (path == nullptr) throw new core::lang::RuntimeException("Error while loading " + kind + ": no library path");
  // RTLD_NOW resolves every undefined symbol now, so a library with missing dependencies fails
  // here rather than at a later call.
  handle = dlopen(path, RTLD_NOW);
  if (handle == nullptr) throw new core::lang::RuntimeException("Error while loading " + kind + ": " + lastError());
  std::string error;
  if (symbol == nullptr) {
    error = "no factory symbol";
  } else {
    dlerror();  // a stale error would be taken for this look-up's
    factory = dlsym(handle, symbol);
    error = lastError();
    // A symbol that resolves to address 0 is no function either.
    if (error.empty() && factory == nullptr) error = std::string(symbol) + ": symbol resolves to null";
  }
  if (!error.empty()) {
    // The constructor throws next, so the destructor will not run; the handle has to be given up
    // here.
    close();
    throw new core::lang::RuntimeException("Error while locating classLoader: " + error);
  }
  CORV_LOG_INFO(logger, "Successfully loaded library: " << path);
}

PluginLibrary::~PluginLibrary() { close(); }

void PluginLibrary::close() {
  if (handle == nullptr) return;
  void* h = handle;
  // Clearing the handle first makes any later call a no-op.
  handle = nullptr;
  // With unload false the handle is dropped but the library stays mapped.
  if (!unload) return;
  if (dlclose(h) != 0) CORV_LOG_ERROR(logger, "Error while unloading " << unloadKind << ": " << lastError());
}

}  // namespace corvalinthus
