// The recovery handler of the event-logging layer: restores every state
// bucket of a slice from the slice directory's committed checkpoint, the
// files its commit record names (a directory of an earlier build, without a
// record: each bucket's newest file), and after the last bucket reports the
// recovery done. A bucket without a file gets a fresh operator state. Every
// file is read and checked before any bucket is touched: its length and
// checksum against the record, its state records for their bounds, its last
// record for a state timestamp that decodes. When one cannot be used (or
// the record itself cannot), nothing is restored and the recovery fails,
// naming the file. The slice's own leftover temporary files are removed
// first.
//
// Ownership: created by the layer's recoverSlice and deleted by the layer
// when the slice leaves its recovery mode. The layer, the path template and
// the storage container are not owned. Threads: the thread of the recover
// request runs executeRecovery(); completed() is called on it by the slice
// container after the last bucket.
#ifndef CORVALINTHUS_FAULTTOLERANCE_RECOVERYHANDLERFILE_H_
#define CORVALINTHUS_FAULTTOLERANCE_RECOVERYHANDLERFILE_H_

#include <log4cxx/logger.h>

#include <map>
#include <string>

#include "corvalinthus/faulttolerance/CheckpointDirectory.h"
#include "corvalinthus/faulttolerance/RecoveryHandler.h"

namespace corvalinthus {
namespace layers {
class LayerLogging;
}  // namespace layers

namespace faulttolerance {

class StorageContainer;

class RecoveryHandlerFile : public RecoveryHandler {
 public:
  RecoveryHandlerFile(layers::LayerLogging* layer, int transactionToken, int operatorId, int sliceId, int sliceUId,
                      int bucketCount, char* filepathTemplate, StorageContainer* storageAccessHandler);

  // Restores buckets 0 to bucketCount - 1 in order, or fails (see
  // failure()) with nothing restored.
  void executeRecovery() override;
  // Reports the recovery to the manager through the layer.
  void completed() override;

  // Restores one bucket from the records in `data` (an array of size
  // bytes, taken over) or, when data is null, a fresh state.
  void deserializeStateBucket(int bucketIndex, char* data, int size);
  // The name of the bucket's newest file in `filepath`; empty when there is
  // none (or no such directory).
  std::string searchForCheckpoints(int bucketIndex, char* filepath);
  // After executeRecovery: empty when the state was restored, else why not
  // (the caller reports the recovery FAILED with it).
  const std::string& failure() const { return failureText; }

 private:
  // The files to restore from `dir`, into *files: "" or why there are none
  // that can be trusted.
  std::string committedFiles(const std::string& dir, std::map<int, CheckpointDirectory::CommitFile>* files);
  // "" when the file's `size` bytes at `data` are state records whose last
  // one is a state timestamp that decodes, else why not.
  static std::string checkRecords(char* data, int size);

  log4cxx::LoggerPtr logger;
  layers::LayerLogging* layer;  // not owned
  int transactionToken;         // of the recover request
  int operatorId;
  int sliceId;
  int sliceUId;
  int bucketCount;
  char* filepathTemplate;                  // the layer's; not owned
  StorageContainer* storageAccessHandler;  // the layer's; not owned
  std::string failureText;
};

}  // namespace faulttolerance
}  // namespace corvalinthus

#endif  // CORVALINTHUS_FAULTTOLERANCE_RECOVERYHANDLERFILE_H_
