// A sample storage back end that keeps its directories and files in memory:
// checkpoints that last as long as the node process, for tests and for
// operators whose state need not survive the node. Paths are absolute;
// "/" always exists, a file can only be written into an existing directory,
// and repeated or trailing "/" characters are ignored. STORAGE_VERSION and
// STORAGE_NULL_FACTORY build the variants the loader checks refuse or log.
//
// Threads: every operation takes the one lock over the tree, so calls may
// come from several threads at once.
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "corvalinthus/Storage.h"
#include "corvalinthus/Version.h"

#ifndef STORAGE_VERSION
#define STORAGE_VERSION CORVALINTHUS_VERSION
#endif

namespace {

class MemoryStorage : public corvalinthus::Storage {
 public:
  MemoryStorage() { dirs.insert("/"); }

  char* version() override { return const_cast<char*>(STORAGE_VERSION); }

  bool checkIfDirExist(char* dirPath) override {
    std::lock_guard<std::mutex> hold(lock);
    return dirs.count(normal(dirPath)) != 0;
  }

  bool createDir(char* dirPath) override {
    std::string path = normal(dirPath);
    if (path.empty()) return false;
    std::lock_guard<std::mutex> hold(lock);
    if (dirs.count(path) != 0) return false;
    // Every missing parent; a file in the way stops it before anything
    // is added.
    std::vector<std::string> missing;
    for (std::string at = path; dirs.count(at) == 0; at = parentOf(at)) {
      if (files.count(at) != 0) return false;
      missing.push_back(at);
    }
    dirs.insert(missing.begin(), missing.end());
    return true;
  }

  bool writeToFile(char* filepath, std::list<corvalinthus::Buffer*>* buffers) override {
    std::string path = normal(filepath);
    std::vector<char> bytes;
    for (corvalinthus::Buffer* buffer : *buffers) {
      const char* data = static_cast<const char*>(buffer->getData());
      if (buffer->getSize() > 0) bytes.insert(bytes.end(), data, data + buffer->getSize());
    }
    std::lock_guard<std::mutex> hold(lock);
    if (path.empty() || dirs.count(path) != 0 || dirs.count(parentOf(path)) == 0) return false;
    files[path].swap(bytes);
    return true;
  }

  bool renameFile(char* oldFilepath, char* newFilepath) override {
    std::string from = normal(oldFilepath);
    std::string to = normal(newFilepath);
    std::lock_guard<std::mutex> hold(lock);
    auto found = files.find(from);
    if (found == files.end() || to.empty() || dirs.count(to) != 0 || dirs.count(parentOf(to)) == 0) return false;
    if (from == to) return true;
    std::vector<char> bytes;
    bytes.swap(found->second);
    files.erase(found);
    files[to].swap(bytes);
    return true;
  }

  bool deleteFile(char* filepath) override {
    std::string path = normal(filepath);
    std::lock_guard<std::mutex> hold(lock);
    if (dirs.count(path) != 0) return false;  // directories stay
    files.erase(path);
    return true;
  }

  corvalinthus::Buffer* readFile(char* filepath) override {
    std::string path = normal(filepath);
    std::lock_guard<std::mutex> hold(lock);
    auto found = files.find(path);
    if (found == files.end()) return nullptr;
    // The caller frees the array with delete[].
    size_t size = found->second.size();
    char* data = new char[size + 1];
    if (size > 0) memcpy(data, found->second.data(), size);
    return new corvalinthus::Buffer(data, static_cast<int>(size));
  }

  std::list<std::string>* getFilesInDir(char* dirPath) override {
    std::string path = normal(dirPath);
    std::list<std::string>* names = new std::list<std::string>();
    std::lock_guard<std::mutex> hold(lock);
    if (dirs.count(path) == 0) return names;
    names->push_back(".");
    names->push_back("..");
    for (const std::string& dir : dirs) {
      if (dir != "/" && parentOf(dir) == path) names->push_back(nameOf(dir));
    }
    for (const auto& file : files) {
      if (parentOf(file.first) == path) names->push_back(nameOf(file.first));
    }
    return names;
  }

 private:
  // The path with repeated "/" made one and without a trailing "/" ("/"
  // itself stays); empty when it is not absolute.
  static std::string normal(const char* text) {
    std::string path;
    for (const char* at = text == nullptr ? "" : text; *at != '\0'; ++at) {
      if (*at != '/' || path.empty() || path.back() != '/') path += *at;
    }
    if (path.empty() || path[0] != '/') return std::string();
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
  }

  static std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
  }

  static std::string nameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

  std::mutex lock;
  std::set<std::string> dirs;                     // normal paths, "/" included
  std::map<std::string, std::vector<char>> files;  // normal path -> content
};

}  // namespace

extern "C" corvalinthus::Storage* storageInstance() {
#ifdef STORAGE_NULL_FACTORY
  return nullptr;
#else
  return new MemoryStorage();
#endif
}
