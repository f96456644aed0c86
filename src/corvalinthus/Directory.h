// Node names <-> node ids and operator names <-> operator ids, and the forms
// in which every log line names nodes, operators and slices. A singleton
// that the program entry creates before the node and releases after it.
// Any thread; each operation holds the lock only for its map accesses.
// Unknown ids format as empty names.
#ifndef CORVALINTHUS_DIRECTORY_H_
#define CORVALINTHUS_DIRECTORY_H_

#include <map>
#include <string>

#include "core/lang/SpinLock.h"

namespace corvalinthus {

class Directory {
 public:
  static void init();
  // Deletes the singleton and clears the pointer.
  static void release();
  // Null before init() and after release().
  static Directory* getInstance() { return instance; }

  // A repeated name or id overwrites its entry in that direction only.
  void registerNode(char* nodeName, int nodeId);
  void registerOperator(char* operatorName, int operatorId);
  // -1 when unknown.
  int getNodeId(char* nodeName);
  int getOperatorId(char* operatorName);
  // "" when unknown.
  std::string getNodeName(int nodeId);
  std::string getOperatorName(int operatorId);

  std::string formatNodeId(int nodeId);
  std::string formatOperatorId(int operatorId);
  // "(node/operator)", "(node/operator/slice)", "(node/operator/slice/uid)".
  std::string formatTuple(int nodeId, int operatorId);
  std::string formatTuple(int nodeId, int operatorId, int sliceId);
  std::string formatTuple(int nodeId, int operatorId, int sliceId, int sliceUId);
  // formatOperatorId and the four-part formatTuple through the singleton,
  // or with bare numbers for names when there is none (before init(), in
  // tests of single classes).
  static std::string operatorText(int operatorId);
  static std::string sliceTupleText(int nodeId, int operatorId, int sliceId, int sliceUId);
  // "0x" and eight lower-case hex digits.
  std::string intToHex(int i);

 private:
  Directory() {}
  virtual ~Directory() {}

  static Directory* instance;

  std::map<std::string, int> nodeNameNodeIdMap GUARDED_BY(lock);
  std::map<std::string, int> operatorNameOperatorIdMap GUARDED_BY(lock);
  std::map<int, std::string> nodeIdNodeNameMap GUARDED_BY(lock);
  std::map<int, std::string> operatorIdOperatorNameMap GUARDED_BY(lock);
  core::lang::SpinLock lock;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_DIRECTORY_H_
