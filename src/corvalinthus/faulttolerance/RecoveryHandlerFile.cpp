#include "corvalinthus/faulttolerance/RecoveryHandlerFile.h"

#include <list>
#include <map>
#include <memory>
#include <utility>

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
  std::string dir;
  std::string problem;
  std::map<int, std::string> files;  // bucket -> file name
  if (!CheckpointDirectory::form(filepathTemplate, Directory::getInstance()->getOperatorName(operatorId), sliceId, &dir,
                                 &problem)) {
    CORV_LOG_ERROR(logger, "No checkpoint directory for operator " << operatorId << " slice " << sliceId << ": "
                                                                   << problem);
  } else {
    CheckpointDirectory::removeTemporaryFiles(storageAccessHandler, dir);
    CheckpointDirectory::Commit commit;
    switch (CheckpointDirectory::readCommit(storageAccessHandler, dir, &commit)) {
      case CheckpointDirectory::kCommitRead:
        for (auto& file : commit.files) {
          if (file.first >= 0 && file.first < bucketCount) files.insert(file);
        }
        break;
      case CheckpointDirectory::kCommitMalformed:
        failureText = "checkpoint commit record \"" + dir + CheckpointDirectory::kCommitName + "\" cannot be read";
        break;
      case CheckpointDirectory::kNoCommit:
        for (int i = 0; i < bucketCount; ++i) {
          std::string name = searchForCheckpoints(i, &dir[0]);
          if (!name.empty()) files[i] = name;
        }
        break;
    }
  }
  // Every file is read and checked first: a failure leaves every bucket as
  // it is.
  std::map<int, std::pair<char*, int>> contents;
  for (auto& file : files) {
    if (!failureText.empty()) break;
    std::string path = dir + file.second;
    std::unique_ptr<Buffer> read(storageAccessHandler->readFile(&path[0]));
    if (!read) {
      failureText = "checkpoint file \"" + path + "\" cannot be read";
      break;
    }
    char* data = static_cast<char*>(read->getData());
    layers::StateRecordWalk walk(data, read->getSize());
    while (walk.next()) {
    }
    if (walk.failed()) {
      failureText = "checkpoint file \"" + path + "\" is malformed: " + walk.error();
      delete[] data;
      break;
    }
    contents[file.first] = std::make_pair(data, read->getSize());
  }
  if (!failureText.empty()) {
    for (auto& content : contents) delete[] content.second.first;
    CORV_LOG_ERROR(logger, "Cannot recover slice w/ sliceUId: " << sliceUId << ": " << failureText);
    layer->sliceRecoveryFailed(transactionToken, sliceUId, failureText);
    return;
  }
  for (int i = 0; i < bucketCount; ++i) {
    auto content = contents.find(i);
    if (content == contents.end()) {
      deserializeStateBucket(i, nullptr, 0);
    } else {
      char* data = content->second.first;
      content->second.first = nullptr;
      deserializeStateBucket(i, data, content->second.second);
    }
  }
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

void RecoveryHandlerFile::deserializeStateBucket(int bucketIndex, char* data, int size) {
  if (data == nullptr) {
    layer->restoreFreshBucket(this, sliceUId, bucketIndex);
    return;
  }
  // The bytes become the received block.
  layer->updateState(this, sliceUId, bucketIndex, data, size, data);
}

}  // namespace faulttolerance
}  // namespace corvalinthus
