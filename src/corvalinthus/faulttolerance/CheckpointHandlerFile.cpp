#include "corvalinthus/faulttolerance/CheckpointHandlerFile.h"

#include <algorithm>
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
      maxTimestamp(0),
      skipped(false),
      fenced(false),
      writeFailed(false),
      storageAccessHandler(storageAccessHandler),
      transactionToken(transactionToken) {}

void CheckpointHandlerFile::onStart() {
  skipped = layer->isAwaitingRecovery(sliceUId);
  if (skipped) return;
  fenced = layer->isNodeFenced();
  if (fenced) return;
  std::string dir;
  if (!directory(&dir)) return;
  CheckpointDirectory::removeTemporaryFiles(storageAccessHandler, dir, sliceUId);
  // The files of the committed checkpoint are never overwritten (see
  // checkpointStateBucket).
  if (CheckpointDirectory::readCommit(storageAccessHandler, dir, &committed) != CheckpointDirectory::kCommitRead) {
    committed = CheckpointDirectory::Commit();
  }
}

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
  if (skipped || fenced) return;
  // Checked for every bucket: the node may have been stopped since the
  // last one (frozen past its session, say).
  fenced = layer->isNodeFenced();
  if (fenced) return;
  // Called with the bucket locked: these are the positions of the state
  // that is written, whatever the slice processes after the call.
  layer->addPositions(stateTimestamp, &positions);
  int64_t timestamp = stateTimestamp->getMaxTimestamp();
  maxTimestamp = std::max(maxTimestamp, timestamp);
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
  CheckpointDirectory::CommitFile file;
  file.name = CheckpointDirectory::fileName(bucketIndex, timestamp, sliceUId);
  file.checksum = CheckpointDirectory::checksum(*buffersGC, &file.length);
  // A bucket whose highest timestamp has not moved since the committed
  // checkpoint has the committed file's name. The same bytes are that file
  // again; other bytes go under the bucket's other name, since renamed over
  // the committed file they would leave its record naming bytes the file
  // no longer holds until the new record is in place.
  auto previous = committed.files.find(bucketIndex);
  if (previous != committed.files.end() && previous->second.name == file.name) {
    if (previous->second == file) {
      writtenFiles[bucketIndex] = file;
      return;
    }
    file.name = CheckpointDirectory::freshName(file.name, previous->second.name);
  }
  const std::string name = file.name;
  std::string finalPath = dir + name;
  std::string temporaryPath = dir + CheckpointDirectory::temporaryName(name, sliceUId);
  if (!storageAccessHandler->checkIfDirExist(&dir[0])) storageAccessHandler->createDir(&dir[0]);
  if (!storageAccessHandler->writeToFile(&temporaryPath[0], buffersGC)) {
    CORV_LOG_ERROR(logger, "Cannot write checkpoint file " << temporaryPath);
    storageAccessHandler->deleteFile(&temporaryPath[0]);
    writeFailed = true;
    return;
  }
  renameFilenameMap[temporaryPath] = finalPath;
  writtenFiles[bucketIndex] = file;
}

bool CheckpointHandlerFile::commit(CheckpointDirectory::Commit* record) {
  // Dropped meanwhile: the directory may be another slice uid's now, so
  // nothing is renamed, committed or cleaned up in it.
  if (layer->isNodeFenced()) {
    fenced = true;
    renameFilenameMap.clear();
    return false;
  }
  std::string dir;
  bool ok = !writeFailed && directory(&dir);
  // Checked before every step: the node may be stopped between any two.
  for (auto entry = renameFilenameMap.begin(); ok && entry != renameFilenameMap.end(); ++entry) {
    fenced = layer->isNodeFenced();
    if (fenced) break;
    std::string from = entry->first;
    std::string to = entry->second;
    ok = storageAccessHandler->renameFile(&from[0], &to[0]);
  }
  if (ok && !fenced) fenced = layer->isNodeFenced();
  if (fenced) {
    // Dropped meanwhile: no commit record, and nothing cleaned up either.
    renameFilenameMap.clear();
    return false;
  }
  if (ok) {
    record->sliceUId = sliceUId;
    record->files = writtenFiles;
    ok = CheckpointDirectory::writeCommit(storageAccessHandler, dir, *record);
  }
  if (!ok) {
    // Files renamed already are named by no commit record: the next
    // committed checkpoint prunes them.
    for (auto& entry : renameFilenameMap) {
      std::string from = entry.first;
      storageAccessHandler->deleteFile(&from[0]);
    }
  }
  renameFilenameMap.clear();
  return ok;
}

void CheckpointHandlerFile::onCompleted() {
  if (skipped) {
    CORV_LOG_INFO(logger, "No checkpoint of slice w/ sliceUId: " << sliceUId << " before it has been recovered");
    finish(false);
    return;
  }
  CheckpointDirectory::Commit record;
  bool committed = !fenced && commit(&record);
  if (fenced) {
    CORV_LOG_WARN(logger, "No checkpoint of slice w/ sliceUId: " << sliceUId
                                                                 << ": this node may have been dropped by the cluster");
    finish(false);
    return;
  }
  if (!committed) {
    CORV_LOG_ERROR(logger, "Error while committing (renaming) state checkpoint files.");
    finish(false);
    return;
  }
  CORV_LOG_DEBUG(logger, "Successfully committed (renamed) state checkpoint files.");
  if (layer->isNodeFenced()) {
    // Committed before the node was dropped; what its replacement
    // recovered from is not this node's to prune or acknowledge any more.
    CORV_LOG_WARN(logger, "No acknowledgement of the checkpoint of slice w/ sliceUId: "
                              << sliceUId << ": this node may have been dropped by the cluster");
    finish(false);
    return;
  }
  pruneOutdatedCheckpointFiles(record);
  // The commit record and its directory entry are on stable storage: the
  // upstream slices may drop what the written state holds.
  layer->acknowledgeCheckpoint(sliceUId, positions, maxTimestamp);
  finish(true);
}

void CheckpointHandlerFile::finish(bool committed) {
  if (transactionToken == -1) {
    layer->checkpointSlice(sliceUId, -1);
  } else if (committed) {
    layer->checkpointCompleted(transactionToken, sliceUId);
  } else {
    layer->checkpointFailed(transactionToken, sliceUId);
  }
}

void CheckpointHandlerFile::pruneOutdatedCheckpointFiles(const CheckpointDirectory::Commit& record) {
  std::string dir;
  if (!directory(&dir)) return;
  CORV_LOG_TRACE(logger, "Searching " << dir << " for out-dated checkpoints for operator "
                                      << Directory::getInstance()->getOperatorName(operatorId) << "/" << sliceId << "/"
                                      << sliceUId);
  if (!storageAccessHandler->checkIfDirExist(&dir[0])) return;
  std::unique_ptr<std::list<std::string>> names(storageAccessHandler->getFilesInDir(&dir[0]));
  if (!names) return;
  for (const std::string& name : *names) {
    int index = 0;
    int64_t timestamp = 0;
    if (!CheckpointDirectory::parseName(name, &index, &timestamp)) continue;
    auto kept = record.files.find(index);
    if (kept != record.files.end() && kept->second.name == name) continue;
    std::string path = dir + name;
    storageAccessHandler->deleteFile(&path[0]);
  }
}

}  // namespace faulttolerance
}  // namespace corvalinthus
