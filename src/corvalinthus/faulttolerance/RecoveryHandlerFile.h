// The recovery handler of the event-logging layer: restores every state
// bucket of a slice from the slice directory's committed checkpoint, the
// files its commit record names (a directory of an earlier build, without a
// record: each bucket's newest file), and after the last bucket reports the
// recovery done. A bucket without a file gets a fresh operator state. Every
// file is read and checked before any bucket is touched: when one cannot be
// used, nothing is restored and the recovery fails, naming the file.
// Leftover temporary files of the directory are removed first.
//
// Ownership: created by the layer's recoverSlice and deleted by the layer
// when the slice leaves its recovery mode. The layer, the path template and
// the storage container are not owned. Threads: the thread of the recover
// request runs executeRecovery(); completed() is called on it by the slice
// container after the last bucket.
#ifndef CORVALINTHUS_FAULTTOLERANCE_RECOVERYHANDLERFILE_H_
#define CORVALINTHUS_FAULTTOLERANCE_RECOVERYHANDLERFILE_H_

#include <log4cxx/logger.h>

#include <string>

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

  // Restores buckets 0 to bucketCount - 1 in order, or fails (see failed()).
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
  // (the recovery has been reported FAILED with it).
  const std::string& failure() const { return failureText; }

 private:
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
