// The operator loader: opens the library with RTLD_NOW, finds the factory
// (normally "operatorInstance") and logs under "corvalinthus.OperatorContainer".
//
// unloadOperator gives up the loader's share of the library; operator
// objects created through getLibrary()'s share keep it open until they are
// deleted. Threads: the operator container's callers, one at a time.
#ifndef CORVALINTHUS_EXT_OPERATORLOADERIMPL_H_
#define CORVALINTHUS_EXT_OPERATORLOADERIMPL_H_

#include <memory>

#include "ext/OperatorLoader.h"
#include "ext/PluginLoader.h"

namespace corvalinthus {

class OperatorLoaderImpl : public OperatorLoader {
 public:
  OperatorLoaderImpl();
  ~OperatorLoaderImpl() override;

  void loadOperator(char* libraryPath, char* instanceMethodName, bool unloadLibrary) override;
  Operator* instantiateOperator() override;
  void unloadOperator() override;

  // A share of the loaded library (empty before a successful load).
  std::shared_ptr<PluginLibrary> getLibrary() const { return loader.getLibrary(); }

 private:
  PluginLoader<Operator> loader;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_EXT_OPERATORLOADERIMPL_H_
