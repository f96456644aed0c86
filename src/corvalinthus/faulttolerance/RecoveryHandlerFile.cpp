#include "corvalinthus/faulttolerance/RecoveryHandlerFile.h"

#include <list>
#include <memory>

#include "core/util/Logging.h"
#include "corvalinthus/Buffer.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/faulttolerance/CheckpointDirectory.h"
#include "corvalinthus/faulttolerance/StorageContainer.h"
#include "corvalinthus/layers/LayerLogging.h"
#include "corvalinthus/layers/RecordWalk.h"

namespace corvalinthus {
namespace faulttolerance {

RecoveryHandlerFile::RecoveryHandlerFile(layers::LayerLogging* layer, int transactionToken, int operatorId,
                                         int sliceId, int sliceUId, int bucketCount, char* filepathTemplate,
                                         StorageContainer* storageAccessHandler)
    : logger(core::util::getLogger("corvalinthus.faulttolerance.RecoveryHandlerFile")),
      layer(layer),
      transactionToken(transactionToken),
      operatorId(operatorId),
      sliceId(sliceId),
      sliceUId(sliceUId),
      bucketCount(bucketCount),
      filepathTemplate(filepathTemplate),
      storageAccessHandler(storageAccessHandler) {}

void RecoveryHandlerFile::executeRecovery() {
  for (int i = 0; i < bucketCount; ++i) deserializeStateBucket(i);
}

void RecoveryHandlerFile::completed() { layer->sliceRecoveryCompleted(transactionToken, sliceUId); }

std::string RecoveryHandlerFile::searchForCheckpoints(int bucketIndex, char* filepath) {
  CORV_LOG_DEBUG(logger, "Searching " << filepath << " for checkpoints for operator "
                                      << Directory::getInstance()->getOperatorName(operatorId) << "/" << sliceId << "/"
                                      << sliceUId << " and bucket: " << bucketIndex);
  if (!storageAccessHandler->checkIfDirExist(filepath)) return "";
  std::unique_ptr<std::list<std::string>> names(storageAccessHandler->getFilesInDir(filepath));
  if (!names) return "";
  return CheckpointDirectory::newest(*names, bucketIndex, nullptr);
}

void RecoveryHandlerFile::deserializeStateBucket(int bucketIndex) {
  std::string dir;
  std::string problem;
  std::string path;
  std::unique_ptr<Buffer> file;
  if (!CheckpointDirectory::form(filepathTemplate, Directory::getInstance()->getOperatorName(operatorId), sliceId, &dir,
                                 &problem)) {
    CORV_LOG_ERROR(logger, "No checkpoint directory for operator " << operatorId << " slice " << sliceId << ": "
                                                                   << problem);
  } else {
    std::string name = searchForCheckpoints(bucketIndex, &dir[0]);
    if (!name.empty()) {
      path = dir + name;
      file.reset(storageAccessHandler->readFile(&path[0]));
      if (!file) CORV_LOG_ERROR(logger, "Cannot read checkpoint file " << path);
    }
    if (file) {
      // Every record must lie inside the file: a bucket restored from a
      // damaged file would also never report the recovery done.
      layers::StateRecordWalk walk(file->getData(), file->getSize());
      while (walk.next()) {
      }
      if (walk.failed()) {
        CORV_LOG_ERROR(logger, "Ignoring malformed checkpoint file " << path << ": " << walk.error());
        delete[] static_cast<char*>(file->getData());
        file.reset();
      }
    }
  }
  if (!file) {
    layer->updateState(this, sliceUId, bucketIndex, nullptr, 0, nullptr);
    return;
  }
  void* data = file->getData();
  int size = file->getSize();
  file.reset();  // the bytes become the received block; only the object goes
  layer->updateState(this, sliceUId, bucketIndex, data, size, data);
}

}  // namespace faulttolerance
}  // namespace corvalinthus
