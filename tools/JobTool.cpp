// corvalinthus-job: submits a job description to the job manager of a
// cluster, shows the job's status and stops it. It finds the manager
// through the coordination service (the manager's node, and the
// controlPort and controlHost in its managerParameters; a manager bound to
// 0.0.0.0 is reached at its node's host), so it reaches the new manager
// after a fail-over; it tries again until --timeout while no manager
// answers.
//
//   corvalinthus-job [WHERE] [--timeout SECONDS] COMMAND
//     WHERE: --cluster DIR (the cluster.env a cluster script wrote there),
//            --zookeeper HOST:PORT --namespace /NS, or --manager HOST:PORT
//     submit FILE   checks the description (each mistake named by its
//                   line), sends it and waits until the job runs
//     status        the job's operators, slices per node, events and rates
//     stop          stops the job and waits until it is gone
//
// Exit status 0 on success; 1 with the reason on standard error.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Base64Text.h"
#include "CoordinationClient.h"
#include "JobDescription.h"
#include "RecordText.h"

namespace {

using corvtools::Base64Text;
using corvtools::CoordinationClient;
using corvtools::RecordText;
using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: corvalinthus-job [--cluster DIR | --zookeeper HOST:PORT --namespace /NS | --manager HOST:PORT]\n"
    "                        [--timeout SECONDS] submit FILE | status | stop\n";

int failWith(const std::string& why) {
  fprintf(stderr, "corvalinthus-job: %s\n", why.c_str());
  return 1;
}

struct Where {
  std::string zookeeper, ns, manager;
};

// The manager's "host:port", found through the coordination service.
bool locate(const Where& where, std::string* address, std::string* why) {
  if (!where.manager.empty()) {
    *address = where.manager;
    return true;
  }
  CoordinationClient client(where.zookeeper, 5000);
  if (!client.connected()) {
    *why = client.error();
    return false;
  }
  std::string node, record;
  if (!client.get(where.ns + "/manager", &node) || node.empty()) {
    *why = "no manager is registered in namespace " + where.ns;
    return false;
  }
  if (!client.get(where.ns + "/nodes/" + node, &record)) {
    *why = "the manager's node " + node + " has no record";
    return false;
  }
  RecordText settings(record);
  std::string parameters;
  if (!Base64Text::decode(settings.get("managerParameters"), &parameters)) {
    *why = "the managerParameters of node " + node + " are not Base64";
    return false;
  }
  // The manager's parameters: name=value entries separated by blanks,
  // line breaks, "," or ";", as the samples read them.
  std::string port, controlHost = "127.0.0.1";
  for (char& c : parameters) {
    if (c == ',' || c == ';') c = ' ';
  }
  std::istringstream entries(parameters);
  for (std::string entry; entries >> entry;) {
    if (entry.compare(0, 12, "controlPort=") == 0) port = entry.substr(12);
    if (entry.compare(0, 12, "controlHost=") == 0) controlHost = entry.substr(12);
  }
  if (port.empty()) {
    *why = "the manager of node " + node + " has no controlPort in its parameters";
    return false;
  }
  // A manager bound to every address is reached at its node's.
  std::string host = controlHost;
  if (host == "0.0.0.0") host = settings.get("host").empty() ? "127.0.0.1" : settings.get("host");
  *address = host + ":" + port;
  return true;
}

bool sendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool readAll(int fd, size_t size, std::string* out) {
  out->assign(size, '\0');
  size_t done = 0;
  while (done < size) {
    ssize_t n = recv(fd, &(*out)[done], size - done, 0);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One request and its answer; false with *why when no manager answered.
bool ask(const std::string& address, const std::string& request, std::string* reply, std::string* why) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    *why = "not HOST:PORT: " + address;
    return false;
  }
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(address.substr(0, colon).c_str(), address.substr(colon + 1).c_str(), &hints, &found) != 0) {
    *why = "cannot resolve " + address;
    return false;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  bool ok = connect(fd, found->ai_addr, found->ai_addrlen) == 0;
  freeaddrinfo(found);
  if (!ok) {
    *why = "no job manager answers at " + address;
    close(fd);
    return false;
  }
  std::string frame(4, '\0');
  uint32_t length = static_cast<uint32_t>(request.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(length >> (8 * i));
  std::string header;
  ok = sendAll(fd, frame + request) && readAll(fd, 4, &header);
  if (ok) {
    uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size |= static_cast<uint32_t>(static_cast<unsigned char>(header[i])) << (8 * i);
    ok = size <= (1u << 24) && readAll(fd, size, reply);
  }
  close(fd);
  if (!ok) *why = "the job manager at " + address + " did not answer";
  return ok;
}

// Asks until a manager answers or the deadline passes.
bool askUntil(const Where& where, const std::string& request, Clock::time_point deadline, std::string* reply,
              std::string* why) {
  for (;;) {
    std::string address;
    if (locate(where, &address, why) && ask(address, request, reply, why)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

bool starts(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Reads the cluster.env a cluster script wrote (KEY=VALUE lines).
bool readCluster(const std::string& dir, Where* where) {
  std::ifstream in(dir + "/cluster.env");
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "CORVALINTHUS_ZOOKEEPER") where->zookeeper = value;
    if (key == "CORVALINTHUS_NAMESPACE") where->ns = value;
  }
  return !where->zookeeper.empty() && !where->ns.empty();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Where where;
  int timeoutSeconds = 60;
  size_t at = 0;
  while (at < args.size() && starts(args[at], "--")) {
    if (args[at] == "--help") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (at + 1 >= args.size()) return failWith(args[at] + " needs a value\n" + kUsage);
    const std::string& value = args[at + 1];
    if (args[at] == "--cluster") {
      if (!readCluster(value, &where)) return failWith("no cluster.env with the cluster's address in " + value);
    } else if (args[at] == "--zookeeper") {
      where.zookeeper = value;
    } else if (args[at] == "--namespace") {
      where.ns = value;
    } else if (args[at] == "--manager") {
      where.manager = value;
    } else if (args[at] == "--timeout") {
      char* end = nullptr;
      long seconds = strtol(value.c_str(), &end, 10);
      if (*end != '\0' || seconds < 1 || seconds > 86400) return failWith("--timeout takes 1 to 86400 seconds");
      timeoutSeconds = static_cast<int>(seconds);
    } else {
      return failWith("unknown option " + args[at] + "\n" + kUsage);
    }
    at += 2;
  }
  if (where.manager.empty() && (where.zookeeper.empty() || where.ns.empty())) {
    const char* zookeeper = getenv("CORVALINTHUS_ZOOKEEPER");
    const char* ns = getenv("CORVALINTHUS_NAMESPACE");
    if (zookeeper != nullptr && ns != nullptr) {
      where.zookeeper = zookeeper;
      where.ns = ns;
    } else {
      return failWith(std::string("where is the cluster? give --cluster, --zookeeper and --namespace, or --manager\n") +
                      kUsage);
    }
  }
  if (at >= args.size()) return failWith(std::string("no command\n") + kUsage);
  const std::string command = args[at];
  auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
  std::string reply, why;

  if (command == "status" && at + 1 == args.size()) {
    if (!askUntil(where, "status", deadline, &reply, &why)) return failWith(why);
    fputs(reply.c_str(), stdout);
    return starts(reply, "ok") ? 0 : 1;
  }

  if (command == "submit" && at + 2 == args.size()) {
    std::ifstream in(args[at + 1], std::ios::binary);
    if (!in) return failWith("cannot read " + args[at + 1]);
    std::string description((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The manager checks everything (its libraries too, where it runs);
    // the form is checked here already, before any cluster is asked.
    jobs::JobDescription job;
    std::string error;
    if (!jobs::JobDescription::parse(description, nullptr, &job, &error)) return failWith(args[at + 1] + ": " + error);
    if (!askUntil(where, "submit\n" + description, deadline, &reply, &why)) return failWith(why);
    if (!starts(reply, "ok")) return failWith(args[at + 1] + ": " + reply.substr(reply.find(':') + 2));
    printf("%s\n", reply.c_str());
    // Until the job runs, or is gone again (it could not be started).
    for (;;) {
      if (!askUntil(where, "status", deadline, &reply, &why)) return failWith(why);
      std::string line = firstLine(reply);
      if (line.find(" running ") != std::string::npos) {
        printf("%s\n", line.c_str());
        return 0;
      }
      if (line == "ok: no job") return failWith("job " + job.name() + " could not be started (see the manager's output)");
      if (Clock::now() >= deadline) return failWith("job " + job.name() + " is not running yet: " + line);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

  if (command == "stop" && at + 1 == args.size()) {
    if (!askUntil(where, "stop", deadline, &reply, &why)) return failWith(why);
    if (!starts(reply, "ok")) return failWith(reply.substr(reply.find(':') + 2));
    printf("%s\n", reply.c_str());
    for (;;) {
      if (!askUntil(where, "status", deadline, &reply, &why)) return failWith(why);
      if (firstLine(reply) == "ok: no job") {
        printf("stopped\n");
        return 0;
      }
      if (Clock::now() >= deadline) return failWith("the job is still there: " + firstLine(reply));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  return failWith("unknown command or wrong arguments: " + command + "\n" + kUsage);
}
