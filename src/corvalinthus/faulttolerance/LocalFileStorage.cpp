#include "corvalinthus/faulttolerance/LocalFileStorage.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <string>
#include <limits>
#include <new>
#include <vector>

#include "core/util/Logging.h"
#include "ext/PluginVersion.h"

namespace corvalinthus {
namespace faulttolerance {

namespace {

bool isDirectory(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}


// The most I/O vector entries one writev takes.
size_t maxIoVectors() {
  long limit = sysconf(_SC_IOV_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : static_cast<size_t>(IOV_MAX);
}

// Writes every vector's bytes, as many at a time as one writev takes, and
// goes on after a short write where it ended.
bool writeAll(int fd, std::vector<struct iovec>* vectors) {
  const size_t most = maxIoVectors();
  size_t first = 0;
  while (first < vectors->size()) {
    if ((*vectors)[first].iov_len == 0) {
      ++first;
      continue;
    }
    int count = static_cast<int>(std::min(most, vectors->size() - first));
    ssize_t transferred = writev(fd, vectors->data() + first, count);
    if (transferred < 0 && errno == EINTR) continue;
    if (transferred <= 0) return false;
    size_t left = static_cast<size_t>(transferred);
    while (left > 0 && left >= (*vectors)[first].iov_len) {
      left -= (*vectors)[first].iov_len;
      ++first;
    }
    if (left > 0) {
      (*vectors)[first].iov_base = static_cast<char*>((*vectors)[first].iov_base) + left;
      (*vectors)[first].iov_len -= left;
    }
  }
  return true;
}

// Brings the directory entry of `path` (a rename or unlink in it) to stable
// storage.
bool syncDirectoryOf(const char* path) {
  std::string directory(path);
  std::string::size_type slash = directory.rfind('/');
  directory = slash == std::string::npos ? "." : slash == 0 ? "/" : directory.substr(0, slash);
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  bool synced = fsync(fd) == 0;
  return close(fd) == 0 && synced;
}

// mkdir that counts an existing directory as success; created tells
// whether this call made it. A directory it makes has its entry in the
// parent synced, so that files committed in it later survive a power loss.
bool makeOne(const std::string& path, bool* created) {
  if (mkdir(path.c_str(), 0777) == 0) {
    *created = true;
    return syncDirectoryOf(path.c_str());
  }
  return errno == EEXIST && isDirectory(path.c_str());
}

}  // namespace

LocalFileStorage::LocalFileStorage() : logger(core::util::getLogger("corvalinthus.faulttolerance.LocalFileStorage")) {}

LocalFileStorage::~LocalFileStorage() {}

char* LocalFileStorage::version() { return const_cast<char*>(PluginVersion::kVersion); }

bool LocalFileStorage::checkIfDirExist(char* dirPath) { return isDirectory(dirPath); }

bool LocalFileStorage::createDir(char* dirPath) {
  std::string path(dirPath);
  if (path.empty()) return false;
  bool created = false;
  // Every parent, from the root down, then the directory itself; repeated
  // and trailing "/" name no further directory.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (path[slash - 1] == '/') continue;
    if (!makeOne(path.substr(0, slash), &created)) return false;
  }
  if (path.back() != '/' && !makeOne(path, &created)) return false;
  return created;
}

bool LocalFileStorage::writeToFile(char* filepath, std::list<Buffer*>* buffers) {
  CORV_LOG_DEBUG(logger, "Started writing to file:  " << filepath);
  std::vector<struct iovec> vectors;
  vectors.reserve(buffers->size());
  for (Buffer* buffer : *buffers) {
    struct iovec entry;
    entry.iov_base = buffer->getData();
    entry.iov_len = static_cast<size_t>(buffer->getSize());
    vectors.push_back(entry);
  }
  int fd = open(filepath, O_WRONLY | O_CREAT | O_TRUNC | O_SYNC, 0644);
  if (fd < 0) return false;
  bool written = writeAll(fd, &vectors);
  bool synced = written && fsync(fd) == 0;
  bool closed = close(fd) == 0;
  if (!(written && synced && closed)) return false;
  CORV_LOG_DEBUG(logger, "Finished writing to file: " << filepath);
  return true;
}

bool LocalFileStorage::renameFile(char* oldFilepath, char* newFilepath) {
  CORV_LOG_DEBUG(logger, "Renaming file " << oldFilepath << " to " << newFilepath);
  // Synced, so that a committed name survives a power loss.
  return rename(oldFilepath, newFilepath) == 0 && syncDirectoryOf(newFilepath);
}

bool LocalFileStorage::deleteFile(char* filepath) {
  struct stat info;
  if (lstat(filepath, &info) != 0 && errno == ENOENT) return true;
  if (remove(filepath) != 0) return errno == ENOENT;  // gone meanwhile
  CORV_LOG_DEBUG(logger, "Removed file: " << filepath);
  return syncDirectoryOf(filepath);
}

Buffer* LocalFileStorage::readFile(char* filepath) {
  CORV_LOG_DEBUG(logger, "Started reading file:  " << filepath);
  int fd = open(filepath, O_RDONLY);
  if (fd < 0) return nullptr;
  struct stat info;
  // A Buffer counts its bytes in an int32, and the array has one byte more.
  if (fstat(fd, &info) != 0 || info.st_size < 0 ||
      info.st_size > static_cast<off_t>(std::numeric_limits<int32_t>::max() - 1)) {
    close(fd);
    return nullptr;
  }
  size_t size = static_cast<size_t>(info.st_size);
  char* data = new (std::nothrow) char[size + 1];
  if (data == nullptr) {
    close(fd);
    return nullptr;
  }
  size_t done = 0;
  while (done < size) {
    ssize_t got = read(fd, data + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // an error, or the file shrank since it was sized
    done += static_cast<size_t>(got);
  }
  close(fd);
  if (done != size) {
    delete[] data;
    return nullptr;
  }
  CORV_LOG_DEBUG(logger, "Finished reading file: " << filepath);
  return new Buffer(data, static_cast<int>(size));
}

std::list<std::string>* LocalFileStorage::getFilesInDir(char* dirPath) {
  CORV_LOG_DEBUG(logger, "Locating files in directory: " << dirPath);
  std::list<std::string>* names = new std::list<std::string>();
  DIR* dir = opendir(dirPath);
  if (dir == nullptr) {
    CORV_LOG_ERROR(logger, "Error while accessing directory: " << dirPath);
    return names;
  }
  while (struct dirent* entry = readdir(dir)) names->push_back(entry->d_name);
  closedir(dir);
  return names;
}

}  // namespace faulttolerance
}  // namespace corvalinthus
