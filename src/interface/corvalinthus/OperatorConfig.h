// The parameters of one operator, as the manager sets them after
// CloudControl::createOperator. Each call stores one parameter in the
// operator's record in the coordination service, where the nodes read it
// when they deploy the operator's slices.
//
// Ownership: createOperator returns a new object; the caller (the manager)
// owns it and deletes it through the virtual destructor. The key and value
// are copied during the call. Threads: any one thread at a time.
//
// The operations below are in virtual slot order, which every compiled
// plug-in depends on: never reorder, insert or remove one.
#ifndef CORVALINTHUS_OPERATORCONFIG_H_
#define CORVALINTHUS_OPERATORCONFIG_H_

namespace corvalinthus {

class OperatorConfig {
 public:
  OperatorConfig();

  // Slot 0. key and value are NUL-terminated texts.
  virtual void setParameter(char* key, char* value) = 0;
  // Slot 1. key is NUL-terminated; value is `size` bytes.
  virtual void setParameter(char* key, char* value, int size) = 0;

  virtual ~OperatorConfig();
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_OPERATORCONFIG_H_
