/*
 * Wraps a ZooKeeper C client handle in blocking calls that return false and set error text on
 * failure. The constructor polls the session state until it connects or the deadline passes. Each
 * operation clears the error first, and fail stores both the client's code and its text, so
 * removeTree can tell a missing record from a real failure. put creates the parents one by one
 * before writing the record.
 */
#include "CoordinationClient.h"

#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace corvtools {

namespace {

// Silences the C client's own log on standard error.
FILE* quietLog() {
  // Opened once and kept for the whole process; if it cannot be opened, the client keeps its
  // default log stream.
  static FILE* sink = fopen("/dev/null", "w");
  return sink;
}

}  // namespace

CoordinationClient::CoordinationClient(const std::string& servers, int timeoutMs) {
  zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
  if (FILE* sink = quietLog()) zoo_set_log_stream(sink);
  // No watcher is passed, so connection is detected by polling zoo_state every 10 ms until
  // timeoutMs has elapsed.
  handle_ = zookeeper_init(servers.c_str(), nullptr, 10000, nullptr, nullptr, 0);
  if (handle_ == nullptr) {
    error_ = "cannot start a session with " + servers;
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (zoo_state(handle_) != ZOO_CONNECTED_STATE) {
    if (std::chrono::steady_clock::now() >= deadline) {
      error_ = "no answer from the coordination service at " + servers;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  connected_ = true;
}

CoordinationClient::~CoordinationClient() {
  if (handle_ != nullptr) zookeeper_close(handle_);
}

bool CoordinationClient::fail(const std::string& what, int rc) {
  lastRc_ = rc;
  error_ = what + ": " + zerror(rc);
  return false;
}

bool CoordinationClient::get(const std::string& path, std::string* data) {
  error_.clear();
  std::vector<char> buffer(1 << 20);
  int size = static_cast<int>(buffer.size());
  struct Stat stat;
  int rc = zoo_get(handle_, path.c_str(), 0, buffer.data(), &size, &stat);
  if (rc != ZOK) return fail(path, rc);
  // zoo_get reports a size of -1 for a record without data, and such a record reads as empty.
  data->assign(buffer.data(), size > 0 ? static_cast<size_t>(size) : 0);
  return true;
}

bool CoordinationClient::exists(const std::string& path) {
  struct Stat stat;
  return zoo_exists(handle_, path.c_str(), 0, &stat) == ZOK;
}

bool CoordinationClient::put(const std::string& path, const std::string& data) {
  error_.clear();
  // Every prefix that ends before a later slash is created without data; for "/a/b/c" that is
  // "/a", then "/a/b". An existing parent is accepted.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string parent = path.substr(0, slash);
    int rc = zoo_create(handle_, parent.c_str(), nullptr, -1, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
    if (rc != ZOK && rc != ZNODEEXISTS) return fail(parent, rc);
  }
  int rc = zoo_create(handle_, path.c_str(), data.data(), static_cast<int>(data.size()), &ZOO_OPEN_ACL_UNSAFE, 0,
                      nullptr, 0);
  if (rc == ZNODEEXISTS) rc = zoo_set(handle_, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
  return rc == ZOK || fail(path, rc);
}

bool CoordinationClient::children(const std::string& path, std::vector<std::string>* names) {
  error_.clear();
  names->clear();
  struct String_vector list;
  int rc = zoo_get_children(handle_, path.c_str(), 0, &list);
  if (rc != ZOK) return fail(path, rc);
  for (int i = 0; i < list.count; ++i) names->push_back(list.data[i]);
  deallocate_String_vector(&list);
  std::sort(names->begin(), names->end());
  return true;
}

bool CoordinationClient::removeTree(const std::string& path) {
  std::vector<std::string> names;
  if (!children(path, &names)) {
    // children reaches fail and sets lastRc_, and only a missing record counts as success.
    if (lastRc_ != ZNONODE) return false;
    error_.clear();
    return true;
  }
  for (const std::string& name : names) {
    if (!removeTree(path + "/" + name)) return false;
  }
  // Children go first because a record with children cannot be deleted; a record that vanished in
  // the meantime still counts as removed.
  int rc = zoo_delete(handle_, path.c_str(), -1);
  return rc == ZOK || rc == ZNONODE || fail(path, rc);
}

}  // namespace corvtools
