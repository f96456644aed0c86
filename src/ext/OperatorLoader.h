// Loads an operator library and creates operator objects through its
// factory function. The operator container owns its loader.
//
// The operations are in slot order; the destructor follows them.
#ifndef CORVALINTHUS_EXT_OPERATORLOADER_H_
#define CORVALINTHUS_EXT_OPERATORLOADER_H_

namespace corvalinthus {

class Operator;

class OperatorLoader {
 public:
  // Library path, factory symbol, whether the library is closed on unload.
  virtual void loadOperator(char* libraryPath, char* instanceMethodName, bool unloadLibrary) = 0;
  // A new operator object (the caller owns it), or null.
  virtual Operator* instantiateOperator() = 0;
  virtual void unloadOperator() = 0;
  virtual ~OperatorLoader() {}
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_EXT_OPERATORLOADER_H_
