// The content worker itself, driven through the component's runInWorker: it
// serves its calls confined (no_new_privs, the parent's seccomp filter and
// its own, only descriptors 0 to 3), forked by a parent that is confined
// too, and the reference files it digests are opened by the component and
// passed to it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gpki_component/GpkiWorker.h"
#include "xmldsig/XMLDSigAlgorithms.h"

namespace brix::gpki {
namespace {

constexpr int kRefusal = 5080;

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The field's value on a "Name:\tvalue" line of a status file.
std::string statusField(const std::string& status, const std::string& name) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, name.size() + 1, name + ":") == 0) {
      const std::size_t v = line.find_first_not_of(" \t", name.size() + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
  return "";
}

// The pids listed in /proc/<pid>/task/*/children.
std::vector<pid_t> childrenOf(const std::string& pid) {
  std::vector<pid_t> found;
  DIR* tasks = ::opendir(("/proc/" + pid + "/task").c_str());
  if (tasks == nullptr) return found;
  while (const dirent* t = ::readdir(tasks)) {
    if (t->d_name[0] == '.') continue;
    std::istringstream children(readText("/proc/" + pid + "/task/" + t->d_name + "/children"));
    for (pid_t child = 0; children >> child;) found.push_back(child);
  }
  ::closedir(tasks);
  return found;
}

// This process's child that runs the content worker program: the worker
// parent; -1 when there is none.
pid_t workerParent() {
  for (const pid_t pid : childrenOf("self")) {
    char exe[PATH_MAX] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    if (::readlink(link.c_str(), exe, sizeof exe - 1) > 0 && std::string(exe).find("/BrixContentWorker") != std::string::npos)
      return pid;
  }
  return -1;
}

// The workers: the worker parent's children.
std::vector<pid_t> workers() {
  const pid_t parent = workerParent();
  return parent > 0 ? childrenOf(std::to_string(parent)) : std::vector<pid_t>();
}

// The worker at work on a call: the one whose CPU limit is set (the one
// started ahead has none until a call takes it).
pid_t workerAtWork() {
  for (const pid_t pid : workers()) {
    const std::string limits = readText("/proc/" + std::to_string(pid) + "/limits");
    const std::size_t line = limits.find("Max cpu time");
    if (line != std::string::npos && limits.compare(line + 26, 9, "unlimited") != 0) return pid;
  }
  return -1;
}

std::set<std::string> descriptors(pid_t pid) {
  std::set<std::string> fds;
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return fds;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') fds.insert(e->d_name);
  ::closedir(d);
  return fds;
}

std::string templateWith(const std::string& uri) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Order no=\"1\"><Amount>1000</Amount>"
         "<ds:Signature xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\" Id=\"s1\"><ds:SignedInfo>"
         "<ds:CanonicalizationMethod Algorithm=\"http://www.w3.org/TR/2001/REC-xml-c14n-20010315\"/>"
         "<ds:SignatureMethod Algorithm=\"http://www.w3.org/2001/04/xmldsig-more#rsa-sha256\"/>"
         "<ds:Reference URI=\"" + uri + "\"><ds:DigestMethod Algorithm=\"http://www.w3.org/2001/04/xmlenc#sha256\"/>"
         "<ds:DigestValue/></ds:Reference></ds:SignedInfo><ds:SignatureValue/></ds:Signature></Order>\n";
}

wire::Message xmlRequest(int flow, const std::string& document, const std::vector<std::string>& folders = {}) {
  wire::Message m;
  m.kind = wire::Kind::Xml;
  m.addNumber(flow);
  m.add("s1");
  m.add(document);
  m.addNumber(0);
  m.add(flow == 0 ? "" : "MIIBszCCAVmgAwIBAgIUQUJD");
  for (const std::string& f : folders) m.add(f);
  return m;
}

TEST(ContentWorkerSandbox, TheWorkerSignsConfinedWithOnlyItsFourDescriptors) {
  std::string status;
  std::string parentStatus;
  std::set<std::string> fds;
  std::set<std::string> parentFds;
  std::string signedBytes;
  const WorkerSigner signer(XMLDSig_RSA_SHA256, [&](int, const SecretBuffer& data, SecretBuffer& signature) {
    // The worker waits for this answer, in the middle of its call.
    const pid_t pid = workerAtWork();
    if (pid > 0) {
      status = readText("/proc/" + std::to_string(pid) + "/status");
      fds = descriptors(pid);
    }
    if (const pid_t parent = workerParent(); parent > 0) {
      parentStatus = readText("/proc/" + std::to_string(parent) + "/status");
      parentFds = descriptors(parent);
    }
    signedBytes.assign(data.view());
    signature.assign("signature", 9);
    return 0;
  });
  SecretBuffer result;
  ASSERT_EQ(runInWorker(xmlRequest(1, templateWith("")), kRefusal, "test", signer, result), 0);
  EXPECT_NE(result.view().find("<ds:SignatureValue>c2lnbmF0dXJl</ds:SignatureValue>"), std::string_view::npos)
      << result.view();
  EXPECT_EQ(signedBytes.rfind("<ds:SignedInfo xmlns:ds=\"http://www.w3.org/2000/09/xmldsig#\">", 0), 0u);
  ASSERT_FALSE(status.empty()) << "no worker at work was found";
  EXPECT_EQ(statusField(status, "NoNewPrivs"), "1");
  EXPECT_EQ(statusField(status, "Seccomp"), "2");
  EXPECT_EQ(statusField(status, "Seccomp_filters"), "2");  // the parent's and its own
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
  // The parent that forked it is confined too, and holds only its socket
  // to the component.
  ASSERT_FALSE(parentStatus.empty()) << "no worker parent was found";
  EXPECT_EQ(statusField(parentStatus, "NoNewPrivs"), "1");
  EXPECT_EQ(statusField(parentStatus, "Seccomp"), "2");
  EXPECT_EQ(parentFds, (std::set<std::string>{"0", "1", "2", "3"}));
}

// A Reference to a file of a reference folder: the worker, which may open
// nothing, digests the file the component opened for it.
TEST(ContentWorkerSandbox, AReferenceFileIsDigestedThroughTheComponent) {
  char folder[] = "/tmp/brix-worker-folder-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  std::ofstream(std::string(folder) + "/data.txt") << "abc";
  SecretBuffer result;
  const int rc = runInWorker(xmlRequest(0, templateWith("data.txt"), {folder}), kRefusal, "test", nullptr, result);
  EXPECT_EQ(rc, 0);
  // SHA-256 of "abc".
  EXPECT_NE(result.view().find("ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0="), std::string_view::npos)
      << result.view();
  ::unlink((std::string(folder) + "/data.txt").c_str());
  ::rmdir(folder);
}

}  // namespace
}  // namespace brix::gpki
