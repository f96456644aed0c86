/*
 * Maps node and operator names to ids and back, and renders ids as the text that log lines use.
 * Each registration writes both maps of its kind under one spin lock, and each lookup holds the
 * lock only around its map search. Names are copied into std::string before the lock is taken.
 * init() and release() create and free the single instance; operatorText and sliceTupleText fall
 * back to bare numbers while it is null.
 */
#include "corvalinthus/Directory.h"

#include <stdio.h>

#include "core/lang/Guard.h"

namespace corvalinthus {

namespace {

// Returns a copy of the value stored for key, or unknown when the key is absent; an unregistered
// node id 7 with unknown "" yields "".
template <typename K, typename V>
V lookUp(const std::map<K, V>& map, const K& key, const V& unknown) {
  auto it = map.find(key);
  return it == map.end() ? unknown : it->second;
}

}  // namespace

Directory* Directory::instance = nullptr;

void Directory::init() { instance = new Directory(); }

void Directory::release() {
  delete instance;
  instance = nullptr;
}

void Directory::registerNode(char* nodeName, int nodeId) {
  std::string name(nodeName);
  core::lang::Guard<core::lang::SpinLock> guard(lock);
  nodeNameNodeIdMap[name] = nodeId;
  nodeIdNodeNameMap[nodeId] = name;
}

void Directory::registerOperator(char* operatorName, int operatorId) {
  std::string name(operatorName);
  core::lang::Guard<core::lang::SpinLock> guard(lock);
  operatorNameOperatorIdMap[name] = operatorId;
  operatorIdOperatorNameMap[operatorId] = name;
}

int Directory::getNodeId(char* nodeName) {
  std::string name(nodeName);
  core::lang::Guard<core::lang::SpinLock> guard(lock);
  return lookUp(nodeNameNodeIdMap, name, -1);
}

int Directory::getOperatorId(char* operatorName) {
  std::string name(operatorName);
  core::lang::Guard<core::lang::SpinLock> guard(lock);
  return lookUp(operatorNameOperatorIdMap, name, -1);
}

std::string Directory::getNodeName(int nodeId) {
  std::string unknown;
  core::lang::Guard<core::lang::SpinLock> guard(lock);
  return lookUp(nodeIdNodeNameMap, nodeId, unknown);
}

std::string Directory::getOperatorName(int operatorId) {
  std::string unknown;
  core::lang::Guard<core::lang::SpinLock> guard(lock);
  return lookUp(operatorIdOperatorNameMap, operatorId, unknown);
}

std::string Directory::formatNodeId(int nodeId) { return getNodeName(nodeId); }

std::string Directory::formatOperatorId(int operatorId) { return getOperatorName(operatorId); }

// Each name lookup takes the lock on its own; with node 3 registered as "w1" and operator 5 as
// "map" this gives "(w1/map)", and an unknown node gives "(/map)".
std::string Directory::formatTuple(int nodeId, int operatorId) {
  return "(" + getNodeName(nodeId) + "/" + getOperatorName(operatorId) + ")";
}

std::string Directory::formatTuple(int nodeId, int operatorId, int sliceId) {
  return "(" + getNodeName(nodeId) + "/" + getOperatorName(operatorId) + "/" +
         std::to_string(sliceId) + ")";
}

std::string Directory::formatTuple(int nodeId, int operatorId, int sliceId, int sliceUId) {
  return "(" + getNodeName(nodeId) + "/" + getOperatorName(operatorId) + "/" +
         std::to_string(sliceId) + "/" + std::to_string(sliceUId) + ")";
}

std::string Directory::operatorText(int operatorId) {
  return instance != nullptr ? instance->formatOperatorId(operatorId) : std::to_string(operatorId);
}

std::string Directory::sliceTupleText(int nodeId, int operatorId, int sliceId, int sliceUId) {
  if (instance != nullptr) return instance->formatTuple(nodeId, operatorId, sliceId, sliceUId);
  return "(" + std::to_string(nodeId) + "/" + std::to_string(operatorId) + "/" + std::to_string(sliceId) + "/" +
         std::to_string(sliceUId) + ")";
}

std::string Directory::intToHex(int i) {
  char text[11];
  // Eleven bytes hold "0x", eight hex digits and the terminator; the unsigned cast prints -1 as
  // 0xffffffff.
  snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned int>(i));
  return std::string(text);
}

}  // namespace corvalinthus
