#include "corvalinthus/faulttolerance/CheckpointHandlerFile.h"

#include <memory>

#include "core/util/Logging.h"
#include "corvalinthus/Directory.h"
#include "corvalinthus/layers/StateTimestamp.h"
#include "corvalinthus/faulttolerance/CheckpointDirectory.h"
#include "corvalinthus/faulttolerance/StorageContainer.h"
#include "corvalinthus/layers/LayerLogging.h"

namespace corvalinthus {
namespace faulttolerance {

CheckpointHandlerFile::CheckpointHandlerFile(layers::LayerLogging* layer, int operatorId, int sliceId, int sliceUId,
                                             int bucketCount, char* filepathTemplate,
                                             StorageContainer* storageAccessHandler, int transactionToken)
    : logger(core::util::getLogger("corvalinthus.faulttolerance.CheckpointHandlerFile")),
      layer(layer),
      operatorId(operatorId),
      sliceId(sliceId),
      sliceUId(sliceUId),
      bucketCount(bucketCount),
      filepathTemplate(filepathTemplate),
      writeFailed(false),
      storageAccessHandler(storageAccessHandler),
      transactionToken(transactionToken) {}

void CheckpointHandlerFile::onStart() {}

bool CheckpointHandlerFile::invalidateTimestamps() { return false; }

bool CheckpointHandlerFile::directory(std::string* path) {
  std::string problem;
  if (CheckpointDirectory::form(filepathTemplate, Directory::getInstance()->getOperatorName(operatorId), sliceId, path,
                                &problem)) {
    return true;
  }
  CORV_LOG_ERROR(logger, "No checkpoint directory for operator " << operatorId << " slice " << sliceId << ": "
                                                                 << problem);
  return false;
}

void CheckpointHandlerFile::checkpointStateBucket(int bucketIndex, std::list<utils::BufferGC*>* buffersGC, int,
                                                  StateTimestamp* stateTimestamp) {
  int64_t timestamp = stateTimestamp->getMaxTimestamp();
  if (timestamp <= 0) {
    CORV_LOG_DEBUG(logger, "Skipping to persistently store state as state bucket has not been modified - timestamp: "
                               << timestamp);
    return;
  }
  std::string dir;
  if (!directory(&dir)) {
    writeFailed = true;
    return;
  }
  std::string finalPath = dir + CheckpointDirectory::fileName(bucketIndex, timestamp, sliceUId);
  std::string temporaryPath = finalPath + ".tmp";
  if (!storageAccessHandler->checkIfDirExist(&dir[0])) storageAccessHandler->createDir(&dir[0]);
  renameFilenameMap[temporaryPath] = finalPath;
  if (!storageAccessHandler->writeToFile(&temporaryPath[0], buffersGC)) {
    renameFilenameMap.erase(temporaryPath);
    writeFailed = true;
  }
}

void CheckpointHandlerFile::onCompleted() {
  bool committed = !writeFailed;
  for (auto& entry : renameFilenameMap) {
    std::string from = entry.first;
    std::string to = entry.second;
    if (!storageAccessHandler->renameFile(&from[0], &to[0])) committed = false;
  }
  if (committed) {
    CORV_LOG_DEBUG(logger, "Successfully committed (renamed) state checkpoint files.");
  } else {
    CORV_LOG_ERROR(logger, "Error while committing (renaming) state checkpoint files.");
  }
  renameFilenameMap.clear();
  for (int i = 0; i < bucketCount; ++i) pruneOutdatedCheckpointFiles(i);
  // Acknowledged, the upstream slices would drop the events that only the
  // missing files reflect: a failed checkpoint keeps their logs whole and
  // is answered as failed.
  if (committed) layer->notifyUpstreamSlicesAboutAckOrReplay(layers::LayerLogging::ACKNOWLEDGE, sliceUId);
  if (transactionToken == -1) {
    layer->checkpointSlice(sliceUId, -1);
  } else if (committed) {
    layer->checkpointCompleted(transactionToken, sliceUId);
  } else {
    layer->checkpointFailed(transactionToken, sliceUId);
  }
}

void CheckpointHandlerFile::pruneOutdatedCheckpointFiles(int bucketIndex) {
  std::string dir;
  if (!directory(&dir)) return;
  CORV_LOG_TRACE(logger, "Searching " << dir << " for out-dated checkpoints for operator "
                                      << Directory::getInstance()->getOperatorName(operatorId) << "/" << sliceId << "/"
                                      << sliceUId << " and bucket: " << bucketIndex);
  if (!storageAccessHandler->checkIfDirExist(&dir[0])) return;
  std::unique_ptr<std::list<std::string>> names(storageAccessHandler->getFilesInDir(&dir[0]));
  if (!names) return;
  std::list<std::string> outdated;
  CheckpointDirectory::newest(*names, bucketIndex, &outdated);
  for (const std::string& name : outdated) {
    std::string path = dir + name;
    storageAccessHandler->deleteFile(&path[0]);
  }
}

}  // namespace faulttolerance
}  // namespace corvalinthus
