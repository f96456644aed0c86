// The recovery handler of the event-logging layer: restores every state
// bucket of a slice from the bucket's newest checkpoint file in the slice's
// directory (a bucket without a readable, well-formed file gets a fresh
// operator state) and, after the last bucket, reports the recovery done.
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

  // Restores buckets 0 to bucketCount - 1 in order.
  void executeRecovery() override;
  // Reports the recovery to the manager through the layer.
  void completed() override;

  void deserializeStateBucket(int bucketIndex);
  // The name of the bucket's newest file in `filepath`; empty when there is
  // none (or no such directory).
  std::string searchForCheckpoints(int bucketIndex, char* filepath);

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
};

}  // namespace faulttolerance
}  // namespace corvalinthus

#endif  // CORVALINTHUS_FAULTTOLERANCE_RECOVERYHANDLERFILE_H_
