// The checkpoint handler of the event-logging layer: at a slice's checkpoint
// point it writes each modified state bucket to a file of its own in the
// slice's checkpoint directory (under a ".tmp" name first), commits the
// files by renaming them once every bucket is written, removes each bucket's
// older files, acknowledges the checkpoint to the slice's upstream slices
// and then reports the request done, or, for the periodic checkpoint
// (transaction token -1), queues the next periodic one.
//
// Ownership: created by the layer for one checkpoint and owned by the
// layer's waiting list until the checkpoint point deletes it after
// onCompleted(). The layer, the path template and the storage container are
// not owned. Threads: the slice's processing thread at its checkpoint point.
#ifndef CORVALINTHUS_FAULTTOLERANCE_CHECKPOINTHANDLERFILE_H_
#define CORVALINTHUS_FAULTTOLERANCE_CHECKPOINTHANDLERFILE_H_

#include <log4cxx/logger.h>

#include <list>
#include <map>
#include <string>

#include "corvalinthus/faulttolerance/CheckpointHandler.h"

namespace corvalinthus {
namespace layers {
class LayerLogging;
}  // namespace layers

namespace faulttolerance {

class StorageContainer;

class CheckpointHandlerFile : public CheckpointHandler {
 public:
  CheckpointHandlerFile(layers::LayerLogging* layer, int operatorId, int sliceId, int sliceUId, int bucketCount,
                        char* filepathTemplate, StorageContainer* storageAccessHandler, int transactionToken);

  // Writes the bucket's records to "<bucket>-<timestamp>-<uid>.dat.tmp";
  // a bucket whose highest timestamp is not above 0 writes nothing.
  void checkpointStateBucket(int bucketIndex, std::list<utils::BufferGC*>* buffersGC, int totalSize,
                             StateTimestamp* stateTimestamp) override;
  void onStart() override;
  // Commits, prunes, acknowledges upstream, then reports or re-queues.
  void onCompleted() override;
  bool invalidateTimestamps() override;

  int getTransactionToken() const { return transactionToken; }

 private:
  // Deletes every file of the bucket but its newest committed one, whatever
  // slice uid wrote them.
  void pruneOutdatedCheckpointFiles(int bucketIndex);
  // The slice's checkpoint directory; false (logged) when it cannot be formed.
  bool directory(std::string* path);

  log4cxx::LoggerPtr logger;
  layers::LayerLogging* layer;  // not owned
  int operatorId;
  int sliceId;
  int sliceUId;
  int bucketCount;
  char* filepathTemplate;  // the layer's; not owned
  // Temporary path -> final path of the files written in this checkpoint,
  // committed in this order by onCompleted().
  std::map<std::string, std::string> renameFilenameMap;
  // A bucket's file could not be written (or its directory formed): the
  // commit is reported as failed.
  bool writeFailed;
  StorageContainer* storageAccessHandler;  // the layer's; not owned
  int transactionToken;  // -1 for the periodic checkpoint
};

}  // namespace faulttolerance
}  // namespace corvalinthus

#endif  // CORVALINTHUS_FAULTTOLERANCE_CHECKPOINTHANDLERFILE_H_
