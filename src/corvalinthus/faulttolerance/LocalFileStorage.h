// The built-in storage back end: checkpoint files on the local file system.
// A successful writeToFile means the bytes are on stable storage: the file
// is opened with synchronous writes, filled with one vectored write of all
// buffers (nothing is copied into one block) and synced before it is
// closed.
//
// Ownership: owned by its StorageContainer; what readFile and getFilesInDir
// return is the caller's. Threads: keeps no state between calls, so any
// operation may run on several threads at once; two calls on the same file
// are the caller's concern. No operation throws: failures are results.
#ifndef CORVALINTHUS_FAULTTOLERANCE_LOCALFILESTORAGE_H_
#define CORVALINTHUS_FAULTTOLERANCE_LOCALFILESTORAGE_H_

#include <list>
#include <string>

#include <log4cxx/logger.h>

#include "corvalinthus/Storage.h"

namespace corvalinthus {
namespace faulttolerance {

class LocalFileStorage : public Storage {
 public:
  LocalFileStorage();
  ~LocalFileStorage() override;

  // "1.7.3".
  char* version() override;
  // False for a missing path and for anything that is not a directory.
  bool checkIfDirExist(char* dirPath) override;
  // True only when the directory did not exist and now does, each part
  // made here synced into its parent; false when it existed (as a
  // directory or as anything else) or a part of it could not be made or
  // synced.
  bool createDir(char* dirPath) override;
  // Truncates or creates the file (mode 0644). The buffers go out in as
  // many vectored writes as they need (one takes IOV_MAX entries, 1024 on
  // Linux), a short write resumed where it ended; a failed write, sync or
  // close returns false.
  bool writeToFile(char* filepath, std::list<Buffer*>* buffers) override;
  // Both sync the directory afterwards: true means the change of the
  // directory entry is on stable storage.
  bool renameFile(char* oldFilepath, char* newFilepath) override;
  bool deleteFile(char* filepath) override;
  // The buffer's array has one byte more than the file (not counted in its
  // size). Null for a file that cannot be sized or read whole, or that is
  // larger than a Buffer can describe.
  Buffer* readFile(char* filepath) override;
  // Every entry as the system lists it, "." and ".." included.
  std::list<std::string>* getFilesInDir(char* dirPath) override;

 private:
  LocalFileStorage(const LocalFileStorage&) = delete;
  LocalFileStorage& operator=(const LocalFileStorage&) = delete;

  log4cxx::LoggerPtr logger;
};

}  // namespace faulttolerance
}  // namespace corvalinthus

#endif  // CORVALINTHUS_FAULTTOLERANCE_LOCALFILESTORAGE_H_
