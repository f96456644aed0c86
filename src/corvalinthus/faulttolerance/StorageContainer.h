// The storage back end of one operator on this node: the built-in local
// file storage, or the Storage object of the library the operator's
// "storageLibrary" parameter names (found through
// "storageInstanceMethodName" and checked with the plug-in version rule).
// The checkpoint and recovery handlers reach their files only through it.
//
// Ownership: owns the back end and, when one was loaded, the library; the
// destructor deletes the back end before the library is closed. Paths and
// buffers passed in stay the caller's; what readFile and getFilesInDir
// return is the caller's.
//
// Threads: built and deleted by the layer's thread; every file operation
// only forwards, so they may run on several threads at once (checkpoints on
// processing threads, recoveries on I/O threads).
#ifndef CORVALINTHUS_FAULTTOLERANCE_STORAGECONTAINER_H_
#define CORVALINTHUS_FAULTTOLERANCE_STORAGECONTAINER_H_

#include <list>
#include <memory>
#include <string>

#include <log4cxx/logger.h>

namespace corvalinthus {

class Buffer;
class OperatorConfigSource;
class PluginLibrary;
class Storage;

namespace utils {
class BufferGC;
}  // namespace utils

namespace faulttolerance {

class StorageContainer {
 public:
  // The "storageLibrary" value that selects the built-in local file
  // storage (the default).
  static const char* const kLocalFileStorageName;

  // Reads the operator's parameters once. Throws
  // core::lang::RuntimeException* when the library cannot be opened, its
  // factory is missing, returns null or throws, or its version is refused
  // (or version() throws); nothing of the container remains then. What the
  // library threw is carried as the text only, so nothing of the closed
  // library is touched afterwards.
  StorageContainer(OperatorConfigSource* node, int operatorId);
  virtual ~StorageContainer();

  bool checkIfDirExist(char* filepath);
  bool createDir(char* filepath);
  // Hands the views to the back end as plain buffers, in the same order;
  // the views stay the caller's.
  bool writeToFile(char* filepath, std::list<utils::BufferGC*>* buffersGC);
  bool renameFile(char* path1, char* path2);
  bool deleteFile(char* filepath);
  Buffer* readFile(char* filepath);
  std::list<std::string>* getFilesInDir(char* filepath);

 private:
  StorageContainer(const StorageContainer&) = delete;
  StorageContainer& operator=(const StorageContainer&) = delete;

  log4cxx::LoggerPtr logger;
  // The storage library; none for the built-in back end. Closed only after
  // storage is deleted, since the back end's code lives in it.
  std::unique_ptr<PluginLibrary> sharedObjectHandle;
  Storage* storage = nullptr;  // owned
};

}  // namespace faulttolerance
}  // namespace corvalinthus

#endif  // CORVALINTHUS_FAULTTOLERANCE_STORAGECONTAINER_H_
