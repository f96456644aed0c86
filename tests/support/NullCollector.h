// A Collector on which every operation does nothing: allocEvent gives no
// payload, the adapter operations give port id -1. Test collectors derive
// from it and override only the operations they record. Header only; one
// test thread per object, like the engine's collectors.
#ifndef CORVALINTHUS_TESTS_SUPPORT_NULLCOLLECTOR_H_
#define CORVALINTHUS_TESTS_SUPPORT_NULLCOLLECTOR_H_

#include <cstdint>

#include "corvalinthus/Collector.h"

namespace corvtest {

class NullCollector : public corvalinthus::Collector {
 public:
  void* allocEvent(int key, int64_t timestamp, int size) override { return nullptr; }
  void emitEvent(int key, int64_t timestamp, void* buf, int size) override {}
  void commit() override {}
  void flush() override {}
  int connectToAdapter(char* hostname, int port) override { return -1; }
  int bindAdapter(char* hostname, int port) override { return -1; }
  void disconnectAdapter(int sourceId) override {}
  void writeAdapter(void* buf, int size, int sourceId) override {}
  void readAdapter(void* buf, int size, int sourceId) override {}
  void sendCustomProbe(void* buf, int size) override {}
};

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_SUPPORT_NULLCOLLECTOR_H_
