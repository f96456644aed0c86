// The interface a storage library implements (the engine's built-in local
// file storage implements it too): where an operator's checkpoint files are
// written, renamed, listed, read back and removed.
//
// Lifetime: the engine obtains one object per operator and node through the
// library's factory function (exported without name decoration, no
// arguments, returning a new Storage; "storageInstance" unless the
// operator's "storageInstanceMethodName" parameter names another), checks
// version(), and deletes the object through the virtual destructor before it
// unloads the library.
//
// Memory: paths and buffers passed in stay the caller's. What readFile and
// getFilesInDir return is the caller's: readFile's Buffer object and its
// byte array, which the caller frees with delete[] (so allocate it with
// new char[]), and getFilesInDir's list.
//
// Failures: every operation reports failure through its result (false, null,
// an empty list) and never throws. Whatever the factory or version() throws
// (a std::exception or any other value) fails the deploy of the operator's
// slice with the exception's text, and nothing of the slice is kept.
//
// Threads: any operation may be called from several threads at once
// (checkpoints on processing threads, recoveries on I/O threads), on
// different files; an implementation protects whatever state it shares.
//
// The operations below are in virtual slot order, which every compiled
// plug-in depends on: never reorder, insert or remove one.
#ifndef CORVALINTHUS_STORAGE_H_
#define CORVALINTHUS_STORAGE_H_

#include <list>
#include <string>

#include "corvalinthus/Buffer.h"

namespace corvalinthus {

class Storage {
 public:
  Storage();

  // Slot 0. Three numbers joined by "." (major.minor.patch); major and minor
  // must equal the engine's or loading fails. The text stays the storage's.
  virtual char* version() = 0;
  // Slot 1. True when dirPath is an existing directory.
  virtual bool checkIfDirExist(char* dirPath) = 0;
  // Slot 2. Creates dirPath with every missing parent; true when the
  // directory was created by this call.
  virtual bool createDir(char* dirPath) = 0;
  // Slot 3. The file holds exactly the buffers' bytes, in list order, and
  // is on stable storage when this returns true.
  virtual bool writeToFile(char* filepath, std::list<Buffer*>* buffers) = 0;
  // Slot 4. Renames the file, replacing an existing newFilepath. Checkpoints
  // are committed by renames and acknowledged right after them, so a back
  // end returns true only once the new name is on stable storage (the
  // built-in one syncs the directory); the same holds for slot 5.
  virtual bool renameFile(char* oldFilepath, char* newFilepath) = 0;
  // Slot 5. True when the file is gone, also when it never existed.
  virtual bool deleteFile(char* filepath) = 0;
  // Slot 6. A new Buffer over a new byte array (new char[]) holding the
  // file's whole content, or null.
  virtual Buffer* readFile(char* filepath) = 0;
  // Slot 7. A new list of the directory's entry names; empty when the
  // directory cannot be read.
  virtual std::list<std::string>* getFilesInDir(char* dirPath) = 0;

  virtual ~Storage();
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_STORAGE_H_
