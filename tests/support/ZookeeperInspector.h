// A raw session with the test ZooKeeper server, beside the engine's own
// client: tests read and write records with it to check what the engine
// wrote or to prepare what it reads. One test thread uses it.
#ifndef CORVALINTHUS_TESTS_SUPPORT_ZOOKEEPERINSPECTOR_H_
#define CORVALINTHUS_TESTS_SUPPORT_ZOOKEEPERINSPECTOR_H_

#include <gtest/gtest.h>
#include <zookeeper/zookeeper.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace corvtest {

class ZookeeperInspector {
 public:
  explicit ZookeeperInspector(const std::string& address) {
    zh = zookeeper_init(address.c_str(), &ZookeeperInspector::onEvent, 10000, nullptr, this, 0);
    std::unique_lock<std::mutex> g(m);
    cv.wait_for(g, std::chrono::seconds(20), [this] { return connected; });
  }
  ~ZookeeperInspector() { zookeeper_close(zh); }

  bool ok() const { return zh != nullptr && connected; }

  bool exists(const std::string& path) {
    struct Stat stat;
    return zoo_exists(zh, path.c_str(), 0, &stat) == ZOK;
  }

  // Data of a record; length -1 (returned as hasData false) for a folder.
  std::string get(const std::string& path, bool* hasData = nullptr) {
    std::vector<char> buffer(1 << 20);
    int length = static_cast<int>(buffer.size());
    int rc = zoo_get(zh, path.c_str(), 0, buffer.data(), &length, nullptr);
    EXPECT_EQ(rc, ZOK) << path;
    if (hasData != nullptr) *hasData = length >= 0;
    return rc == ZOK && length > 0 ? std::string(buffer.data(), length) : std::string();
  }

  std::vector<std::string> children(const std::string& path) {
    struct String_vector v;
    std::vector<std::string> names;
    if (zoo_get_children(zh, path.c_str(), 0, &v) != ZOK) return names;
    names.assign(v.data, v.data + v.count);
    deallocate_String_vector(&v);
    std::sort(names.begin(), names.end());
    return names;
  }

  // Every path below root, relative to it, each level on its own.
  void walk(const std::string& root, const std::string& relative, std::vector<std::string>* paths) {
    for (const std::string& child : children(root + (relative.empty() ? "" : "/" + relative))) {
      std::string path = relative.empty() ? child : relative + "/" + child;
      paths->push_back(path);
      walk(root, path, paths);
    }
  }

  // Every record at and below root by its path: its data with the version
  // and the owning session, so a rewrite with the same bytes or a record
  // created anew shows as well as changed data. A folder's data reads as
  // "(no data)".
  std::map<std::string, std::string> snapshot(const std::string& root) {
    std::vector<std::string> relative{""};
    walk(root, "", &relative);
    std::map<std::string, std::string> records;
    for (const std::string& path : relative) {
      std::string full = path.empty() ? root : root + "/" + path;
      std::vector<char> buffer(1 << 20);
      int length = static_cast<int>(buffer.size());
      struct Stat stat;
      int rc = zoo_get(zh, full.c_str(), 0, buffer.data(), &length, &stat);
      if (rc != ZOK) {
        records[full] = "(unreadable: " + std::to_string(rc) + ")";
        continue;
      }
      records[full] = "version " + std::to_string(stat.version) + " owner " + std::to_string(stat.ephemeralOwner) +
                      " children " + std::to_string(stat.numChildren) + ": " +
                      (length < 0 ? std::string("(no data)") : std::string(buffer.data(), length));
    }
    return records;
  }

  // flags: 0 (persistent) or ZOO_EPHEMERAL (the record goes with this
  // inspector's session).
  int create(const std::string& path, const std::string& data, struct ACL_vector* acl = &ZOO_OPEN_ACL_UNSAFE,
             int flags = 0) {
    return zoo_create(zh, path.c_str(), data.data(), static_cast<int>(data.size()), acl, flags, nullptr, 0);
  }

  // The session that owns an ephemeral record (0: persistent, -1: missing).
  int64_t owner(const std::string& path) {
    struct Stat stat;
    return zoo_exists(zh, path.c_str(), 0, &stat) == ZOK ? stat.ephemeralOwner : -1;
  }

  int remove(const std::string& path) { return zoo_delete(zh, path.c_str(), -1); }

  int set(const std::string& path, const std::string& data) {
    return zoo_set(zh, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
  }

 private:
  static void onEvent(zhandle_t*, int type, int state, const char*, void* ctx) {
    auto* self = static_cast<ZookeeperInspector*>(ctx);
    if (type == ZOO_SESSION_EVENT && state == ZOO_CONNECTED_STATE) {
      std::lock_guard<std::mutex> g(self->m);
      self->connected = true;
      self->cv.notify_all();
    }
  }

  zhandle_t* zh = nullptr;
  std::mutex m;
  std::condition_variable cv;
  bool connected = false;
};

}  // namespace corvtest

#endif  // CORVALINTHUS_TESTS_SUPPORT_ZOOKEEPERINSPECTOR_H_
