// The parameters of one operator, as the manager sets them after
// CloudControl::createOperator. The object holds a snapshot of the
// operator's record in the coordination service; each call changes one
// parameter in the snapshot and writes the whole snapshot back into the
// record (every key the snapshot holds replaces the record's), where the
// nodes read it when they deploy the operator's slices. So an object kept
// while the record changes elsewhere (another object, another manager)
// reverts the keys it also holds with its next call: set all parameters
// through one object, soon after createOperator.
//
// "parameters" is the one parameter an operator's code sees: its bytes
// (stored Base64-encoded) reach Operator::init as `parameters` and `size`,
// exactly as given; through the two-argument form that is the text and its
// terminating NUL. Without it init gets size 0. "parametersPartitioner"
// reaches Partitioner::init the same way. Every other key is read by the
// engine.
//
// Errors: a call the record cannot store throws: a null or empty key, a key
// holding "=", "#", "[" or a line break, a value holding a line break or
// "#" (the record's text would read back cut), a negative size or a null
// value with a positive size. The engine throws a pointer to its own
// exception object, not a std::exception; catch (...) catches it. The
// record is unchanged then.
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
