/*
 * Restores a slice's buckets from one checkpoint directory in three steps. It first gathers the
 * files to use: the commit record's list or, without a record, each bucket's newest file. It then
 * reads and validates every file into memory. Only after that does it hand buckets 0 to
 * bucketCount - 1 to the layer in order, and a bucket without a file gets a fresh state. Any
 * failure sets failureText, frees what was read and restores nothing. completed() comes later,
 * from the slice container, and reports through the layer.
 */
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
#include "corvalinthus/layers/StateTimestampSimple.h"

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
  std::map<int, CheckpointDirectory::CommitFile> files;  // bucket -> its file
  if (!CheckpointDirectory::form(filepathTemplate, Directory::getInstance()->getOperatorName(operatorId), sliceId, &dir,
                                 &problem)) {
    CORV_LOG_ERROR(logger, "No checkpoint directory for operator " << operatorId << " slice " << sliceId << ": "
                                                                   << problem);
  } else {
    CheckpointDirectory::removeTemporaryFiles(storageAccessHandler, dir, sliceUId);
    failureText = committedFiles(dir, &files);
  }
  // Every file is read and checked first: a failure leaves every bucket as
  // it is.
  std::map<int, std::pair<char*, int>> contents;
  // The map iterates by bucket index, so the failure named is that of the lowest-numbered bad
  // file.
  for (auto& file : files) {
    if (!failureText.empty()) break;
    std::string path = dir + file.second.name;
    std::unique_ptr<Buffer> read(storageAccessHandler->readFile(&path[0]));
    // Rejects a null result, a negative size, or a null array that claims bytes. A null array of
    // size 0 goes on to the checks below.
    if (!read || read->getSize() < 0 || (read->getData() == nullptr && read->getSize() > 0)) {
      failureText = "checkpoint file \"" + path + "\" cannot be read";
      break;
    }
    char* data = static_cast<char*>(read->getData());
    std::string why = CheckpointDirectory::checkFile(file.second, data, static_cast<size_t>(read->getSize()));
    if (!why.empty()) {
      failureText = "checkpoint file \"" + path + "\" does not match its commit record: " + why;
    } else {
      // The records are walked only once the length and checksum match, so a file that fails both
      // is reported against its commit record.
      why = checkRecords(data, read->getSize());
      if (!why.empty()) failureText = "checkpoint file \"" + path + "\" is malformed: " + why;
    }
    if (!failureText.empty()) {
      delete[] data;
      break;
    }
    // From here `contents` holds the array until it is handed to a bucket or freed on a later
    // failure.
    contents[file.first] = std::make_pair(data, read->getSize());
  }
  if (!failureText.empty()) {
    // The arrays of the files already accepted are freed; the one that failed was freed in the
    // loop.
    for (auto& content : contents) delete[] content.second.first;
    CORV_LOG_ERROR(logger, "Cannot recover slice w/ sliceUId: " << sliceUId << ": " << failureText);
    return;
  }
  // For example, with bucketCount 4 and files for buckets 0 and 2, buckets 0 and 2 are restored
  // from their files and buckets 1 and 3 get a fresh state.
  for (int i = 0; i < bucketCount; ++i) {
    auto content = contents.find(i);
    if (content == contents.end()) {
      deserializeStateBucket(i, nullptr, 0);
    } else {
      char* data = content->second.first;
      // The array passes to deserializeStateBucket, and the entry no longer points at it.
      content->second.first = nullptr;
      deserializeStateBucket(i, data, content->second.second);
    }
  }
}

std::string RecoveryHandlerFile::committedFiles(const std::string& dir,
                                                std::map<int, CheckpointDirectory::CommitFile>* files) {
  // Prefix of every failure text this method returns.
  const std::string record = "checkpoint commit record \"" + dir + CheckpointDirectory::kCommitName + "\"";
  CheckpointDirectory::Commit commit;
  switch (CheckpointDirectory::readCommit(storageAccessHandler, dir, &commit)) {
    case CheckpointDirectory::kCommitRead:
      for (auto& file : commit.files) {
        // A bucket beyond this slice's would be lost without a word.
        if (file.first >= bucketCount) {
          return record + " names bucket " + std::to_string(file.first) + ", but the slice has " +
                 std::to_string(bucketCount) + " buckets";
        }
        files->insert(file);
      }
      // The warning is logged only when an older-format record actually names files.
      if (commit.format < CheckpointDirectory::kCommitFormat && !commit.files.empty()) {
        CORV_LOG_WARN(logger, record << " of an earlier build names no lengths or checksums: its files are checked "
                                        "for their form only");
      }
      return "";
    case CheckpointDirectory::kCommitMalformed:
      return record + " cannot be read or does not decode";
    case CheckpointDirectory::kNoCommit:
      break;
  }
  // Without a record, each bucket gets its newest file by name, with no length or checksum set. A
  // bucket with none stays out of `files` and is restored fresh. The copy of dir gives
  // searchForCheckpoints the mutable char* it takes.
  for (int i = 0; i < bucketCount; ++i) {
    std::string name = searchForCheckpoints(i, &std::string(dir)[0]);
    if (!name.empty()) (*files)[i].name = name;
  }
  return "";
}

std::string RecoveryHandlerFile::checkRecords(char* data, int size) {
  // Walks every record to keep the last one's payload. failed() after the loop tells a bounds
  // error apart from a clean end.
  layers::StateRecordWalk walk(data, size);
  const void* last = nullptr;
  int lastSize = 0;
  while (walk.next()) {
    last = walk.payload();
    lastSize = walk.payloadSize();
  }
  if (walk.failed()) return walk.error();
  // An empty file ends here.
  if (last == nullptr) return "it holds no state record";
  // The event-logging layer's slices keep simple state timestamps (it
  // refuses the vector form), the last record of every bucket file.
  layers::StateTimestampSimple timestamp;
  if (!timestamp.deserializeFromBlob(last, static_cast<size_t>(lastSize))) {
    return "its last record, of " + std::to_string(lastSize) + " bytes, is not a state timestamp that decodes";
  }
  return "";
}

void RecoveryHandlerFile::completed() { layer->sliceRecoveryCompleted(transactionToken, sliceUId); }

std::string RecoveryHandlerFile::searchForCheckpoints(int bucketIndex, char* filepath) {
  CORV_LOG_DEBUG(logger, "Searching " << filepath << " for checkpoints for operator "
                                      << Directory::getInstance()->getOperatorName(operatorId) << "/" << sliceId << "/"
                                      << sliceUId << " and bucket: " << bucketIndex);
  // A missing directory or a null listing both mean this bucket has no file.
  if (!storageAccessHandler->checkIfDirExist(filepath)) return "";
  std::unique_ptr<std::list<std::string>> names(storageAccessHandler->getFilesInDir(filepath));
  if (!names) return "";
  return CheckpointDirectory::newest(*names, bucketIndex, nullptr);
}

void RecoveryHandlerFile::deserializeStateBucket(int bucketIndex, char* data, int size) {
  if (data == nullptr) {
    // The bucket gets a fresh operator state instead of file contents.
    layer->restoreFreshBucket(this, sliceUId, bucketIndex);
    return;
  }
  // The bytes become the received block.
  layer->updateState(this, sliceUId, bucketIndex, data, size, data);
}

}  // namespace faulttolerance
}  // namespace corvalinthus
