#include "corvalinthus/Directory.h"

#include <stdio.h>

namespace corvalinthus {

namespace {

template <typename K, typename V>
void put(core::lang::SpinLock* lock, std::map<K, V>* forward, std::map<V, K>* backward,
         const K& key, const V& value) {
  lock->lock();
  (*forward)[key] = value;
  (*backward)[value] = key;
  lock->unlock();
}

template <typename K, typename V>
V lookUp(core::lang::SpinLock* lock, std::map<K, V>* map, const K& key, const V& unknown) {
  lock->lock();
  auto it = map->find(key);
  V value = it == map->end() ? unknown : it->second;
  lock->unlock();
  return value;
}

}  // namespace

Directory* Directory::instance = nullptr;

void Directory::init() { instance = new Directory(); }

void Directory::release() {
  delete instance;
  instance = nullptr;
}

void Directory::registerNode(char* nodeName, int nodeId) {
  put(&lock, &nodeNameNodeIdMap, &nodeIdNodeNameMap, std::string(nodeName), nodeId);
}

void Directory::registerOperator(char* operatorName, int operatorId) {
  put(&lock, &operatorNameOperatorIdMap, &operatorIdOperatorNameMap, std::string(operatorName),
      operatorId);
}

int Directory::getNodeId(char* nodeName) {
  return lookUp(&lock, &nodeNameNodeIdMap, std::string(nodeName), -1);
}

int Directory::getOperatorId(char* operatorName) {
  return lookUp(&lock, &operatorNameOperatorIdMap, std::string(operatorName), -1);
}

std::string Directory::getNodeName(int nodeId) {
  return lookUp(&lock, &nodeIdNodeNameMap, nodeId, std::string());
}

std::string Directory::getOperatorName(int operatorId) {
  return lookUp(&lock, &operatorIdOperatorNameMap, operatorId, std::string());
}

std::string Directory::formatNodeId(int nodeId) { return getNodeName(nodeId); }

std::string Directory::formatOperatorId(int operatorId) { return getOperatorName(operatorId); }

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
  snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned int>(i));
  return std::string(text);
}

}  // namespace corvalinthus
