// A sample partitioner: the slice of an event is its key itself, moved by an
// offset that the partitioner parameters give as decimal text (default 0).
// Key -1 still means every slice and any other negative key is passed on
// unchanged, so an application can address slices directly, or nowhere
// (-2). OFFSET_VERSION and OFFSET_NULL_FACTORY build the variants the
// loader checks refuse or log.
//
// Threads: getPartition only reads the offset set in init.
#include <cstdlib>
#include <string>

#include "corvalinthus/Partitioner.h"
#include "corvalinthus/Version.h"

#ifndef OFFSET_VERSION
#define OFFSET_VERSION CORVALINTHUS_VERSION
#endif

namespace {

class OffsetPartitioner : public corvalinthus::Partitioner {
 public:
  char* version() override { return const_cast<char*>(OFFSET_VERSION); }

  void init(int slicesCount, char* param, int size) override {
    std::string text(param == nullptr ? "" : std::string(param, size > 0 ? size : 0));
    offset = text.empty() ? 0 : atoi(text.c_str());
  }

  int getPartition(int key, void* event, int size) override { return key < 0 ? key : key + offset; }

 private:
  int offset = 0;
};

}  // namespace

extern "C" corvalinthus::Partitioner* partitionerInstance() {
#ifdef OFFSET_NULL_FACTORY
  return nullptr;
#else
  return new OffsetPartitioner();
#endif
}
