// Loads the manager library and creates the manager object through its
// factory function. The manager container owns its loader.
//
// The operations are in slot order; the destructor follows them.
#ifndef CORVALINTHUS_EXT_MANAGERLOADER_H_
#define CORVALINTHUS_EXT_MANAGERLOADER_H_

namespace corvalinthus {

class Manager;

class ManagerLoader {
 public:
  // Library path, factory symbol.
  virtual void loadManager(char* library, char* symbol) = 0;
  // A new manager object (the caller owns it), or null.
  virtual Manager* instantiateManager() = 0;
  virtual void unloadManager() = 0;
  virtual ~ManagerLoader() {}
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_EXT_MANAGERLOADER_H_
