// The checkpoint handler of the event-logging layer: at a slice's checkpoint
// point it removes the slice's own leftover temporary files, writes
// each modified state bucket to a file of its own (under a ".tmp" name
// first), renames the files once every bucket is written and commits the
// checkpoint as a whole with the directory's commit record
// (CheckpointDirectory). Only then are the files of earlier checkpoints
// removed and the checkpoint acknowledged to the slice's upstream slices,
// with the positions the written buckets hold; then the request is reported
// done or, for the periodic checkpoint (transaction token -1), the next
// periodic one is queued. The commit record names each written file with
// its length and checksum. A checkpoint that fails anywhere commits nothing,
// removes its temporary files, prunes and acknowledges nothing: the previous
// committed checkpoint stays whole. A slice that waits for its recovery
// takes no checkpoint at all.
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

#include "corvalinthus/faulttolerance/CheckpointDirectory.h"

#include "corvalinthus/faulttolerance/CheckpointHandler.h"
#include "corvalinthus/layers/LayerLogging.h"

namespace corvalinthus {
namespace faulttolerance {

class StorageContainer;

class CheckpointHandlerFile : public CheckpointHandler {
 public:
  CheckpointHandlerFile(layers::LayerLogging* layer, int operatorId, int sliceId, int sliceUId, int bucketCount,
                        char* filepathTemplate, StorageContainer* storageAccessHandler, int transactionToken);

  // Writes the bucket's records to "<bucket>-<timestamp>-<uid>.dat.tmp"
  // and notes their length and checksum for the commit record. When the
  // committed checkpoint names that file already, the same bytes are not
  // written again and other bytes go to "<bucket>-<timestamp>-<uid>.1.dat"
  // (see CheckpointDirectory::freshName). A bucket whose highest timestamp
  // is not above 0 writes nothing.
  void checkpointStateBucket(int bucketIndex, std::list<utils::BufferGC*>* buffersGC, int totalSize,
                             StateTimestamp* stateTimestamp) override;
  // Removes the slice's own leftover temporary files and reads the
  // directory's committed record; nothing at all for a slice that waits
  // for its recovery.
  void onStart() override;
  // Commits, prunes, acknowledges upstream, then reports or re-queues.
  void onCompleted() override;
  bool invalidateTimestamps() override;

  int getTransactionToken() const { return transactionToken; }

 private:
  // Deletes every bucket file of the directory that `commit` does not name,
  // whatever slice uid wrote it.
  void pruneOutdatedCheckpointFiles(const CheckpointDirectory::Commit& commit);
  // The slice's checkpoint directory; false (logged) when it cannot be formed.
  bool directory(std::string* path);
  // Renames the written files and writes the commit record; false (nothing
  // committed, temporary files removed) on any failure.
  bool commit(CheckpointDirectory::Commit* commit);
  // Reports or re-queues: the end of every checkpoint, whatever its fate.
  void finish(bool committed);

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
  // Bucket index -> final name, length and checksum of the buckets written.
  std::map<int, CheckpointDirectory::CommitFile> writtenFiles;
  // The directory's committed checkpoint when this one started (empty when
  // there is none or it cannot be read).
  CheckpointDirectory::Commit committed;
  // The upstream positions the written state holds, taken from each
  // bucket's state timestamp as it was serialized.
  layers::LayerLogging::Positions positions;
  int64_t maxTimestamp;
  // The slice waits for its recovery: this checkpoint does nothing.
  bool skipped;
  // The node may have been dropped by the cluster (the layer's
  // isNodeFenced, at the start or at the commit): nothing is written into
  // the directory, and the checkpoint is reported as failed.
  bool fenced;
  // A bucket's file could not be written (or its directory formed): the
  // commit is reported as failed.
  bool writeFailed;
  StorageContainer* storageAccessHandler;  // the layer's; not owned
  int transactionToken;  // -1 for the periodic checkpoint
};

}  // namespace faulttolerance
}  // namespace corvalinthus

#endif  // CORVALINTHUS_FAULTTOLERANCE_CHECKPOINTHANDLERFILE_H_
