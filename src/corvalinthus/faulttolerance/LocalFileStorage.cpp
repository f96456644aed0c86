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
#include <cstdio>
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

// mkdir that counts an existing directory as success; created tells
// whether this call made it.
bool makeOne(const std::string& path, bool* created) {
  if (mkdir(path.c_str(), 0777) == 0) {
    *created = true;
    return true;
  }
  return errno == EEXIST && isDirectory(path.c_str());
}

// The most I/O vector entries one writev takes.
size_t maxIoVectors() {
  long limit = sysconf(_SC_IOV_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : static_cast<size_t>(IOV_MAX);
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
  // Refused before the open, so a file that would not be written is not
  // truncated either.
  if (buffers->size() > maxIoVectors()) return false;
  std::vector<struct iovec> vectors;
  vectors.reserve(buffers->size());
  size_t total = 0;
  for (Buffer* buffer : *buffers) {
    struct iovec entry;
    entry.iov_base = buffer->getData();
    entry.iov_len = static_cast<size_t>(buffer->getSize());
    total += entry.iov_len;
    vectors.push_back(entry);
  }
  int fd = open(filepath, O_WRONLY | O_CREAT | O_TRUNC | O_SYNC, 0644);
  if (fd < 0) return false;
  bool written = true;
  if (!vectors.empty()) {
    ssize_t transferred = writev(fd, vectors.data(), static_cast<int>(vectors.size()));
    written = transferred >= 0 && static_cast<size_t>(transferred) == total;
  }
  bool synced = written && fsync(fd) == 0;
  bool closed = close(fd) == 0;
  if (!(written && synced && closed)) return false;
  CORV_LOG_DEBUG(logger, "Finished writing to file: " << filepath);
  return true;
}

bool LocalFileStorage::renameFile(char* oldFilepath, char* newFilepath) {
  CORV_LOG_DEBUG(logger, "Renaming file " << oldFilepath << " to " << newFilepath);
  return rename(oldFilepath, newFilepath) == 0;
}

bool LocalFileStorage::deleteFile(char* filepath) {
  struct stat info;
  if (lstat(filepath, &info) != 0 && errno == ENOENT) return true;
  if (remove(filepath) != 0) return errno == ENOENT;  // gone meanwhile
  CORV_LOG_DEBUG(logger, "Removed file: " << filepath);
  return true;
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
