// The stand-in cluster as a program: its arguments, its command and its end.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "base/unique_fd.h"
#include "cluster_fixture/cluster.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vesk::fs::test {
namespace {

using testing::HasSubstr;

// Runs a script in which $0 is the program and $1 a home for it.
ChildProcess RunScript(const TempDir& home, const std::string& script) {
  return ChildProcess({"sh", "-c", script, BuildPath("bin/standin-cluster"), home.path()});
}

// An IPv4 address of this host that is not on the loopback interface.
std::optional<in_addr> AddressBeyondTheLoopback() {
  // Walks the interface list until the first match. The address is copied out, since freeifaddrs
  // releases the list that it was found in.
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return std::nullopt;
  std::optional<in_addr> found;
  for (const ifaddrs* each = all; each && !found; each = each->ifa_next) {
    // An interface without an address has a null ifa_addr, and other families have entries of
    // their own in the list.
    if (!each->ifa_addr || each->ifa_addr->sa_family != AF_INET) continue;
    const in_addr address = reinterpret_cast<const sockaddr_in*>(each->ifa_addr)->sin_addr;
    if ((ntohl(address.s_addr) >> 24) != 127) found = address;
  }
  freeifaddrs(all);
  return found;
}

// The single quotes keep the outer shell from expanding the VESK_ variables, so the inner one must
// find them in the environment that the program gives its command. "text" appears only if the
// ticket file has contents and both the write and the read succeed.
TEST(StandinProgram, RunsACommandThatCanSteerItAndPassesItsStatusOn) {
  TempDir home;
  ChildProcess shell = RunScript(home, R"("$0" --home "$1" --secure -- sh -c '
      tell() { "$VESK_STANDIN" --home "$VESK_HOME" --tell "$@"; }
      test -s "$VESK_TICKETFILE_LOCATION" && tell write /a/b text >/dev/null && tell read /a/b
      exit 7')");
  EXPECT_EQ(shell.ReadAll(), "text\n");
  EXPECT_EQ(shell.Wait(), 7);
  EXPECT_TRUE(std::filesystem::is_empty(home.Path("standin")));
}

// The arguments are pasted into the script unquoted, so the shell splits them into words and
// expands $1. Mistakes in the arguments end with status 2, while the well-formed --tell that finds
// no cluster ends with 1.
TEST(StandinProgram, SaysWhatIsWrongWithItsArguments) {
  const struct {
    std::string arguments, message;
    int status = 2;
  } cases[] = {
      {"", "--home is missing"},
      {"--home $1 --radis", "something must follow '--radis'"},
      {"--home $1 --radis 0", "--radis takes 1 to 100"},
      {"--home $1 --file-servers many", "'many' is not a number"},
      {"--home $1 --fast", "unknown option '--fast'"},
      {"--home $1 --name ..", "'..' cannot be a cluster's name"},
      {"--home $1 --tell help", "no cluster 'standin' runs in /", 1},
  };
  TempDir home;
  for (const auto& [arguments, message, status] : cases) {
    ChildProcess shell = RunScript(home, "\"$0\" " + arguments + " 2>&1");
    EXPECT_THAT(shell.ReadAll(), HasSubstr(message));
    EXPECT_EQ(shell.Wait(), status) << arguments;
  }
}

// The program runs in the background of a shell that waits, so killing that shell takes away the
// program's parent. Waiting for "running" first makes sure that the command has started. The sleep
// inherits the output, so if it survived, ReadAll would block for up to 600 s.
TEST(StandinProgram, EndsWithAllThatItsCommandStartedWhenItsParentIsKilled) {
  TempDir home;
  ChildProcess parent =
      RunScript(home, R"("$0" --home "$1" -- sh -c 'sleep 600 & echo running; wait' & wait)");
  ASSERT_EQ(parent.ReadLine(), "running");
  parent.Kill();
  EXPECT_EQ(parent.ReadAll(), "");  // The output ends once nobody holds it.
  EXPECT_TRUE(std::filesystem::is_empty(home.Path("standin")));
}

// It listens on every address, so it must turn away whoever does not come over the loopback.
TEST(StandinProgram, ClosesConnectionsFromBeyondTheLoopback) {
  const std::optional<in_addr> outside = AddressBeyondTheLoopback();
  if (!outside) GTEST_SKIP() << "this host has no address beyond the loopback";
  Cluster cluster({.secure = false});
  for (const ClusterServer& server : {cluster.Radi(), cluster.FileServer()}) {
    const UniqueFd peer(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const timeval patience = {.tv_sec = 20, .tv_usec = 0};  // Against a hang, not a measure.
    setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    sockaddr_in to = {
        .sin_family = AF_INET, .sin_port = htons(server.port()), .sin_addr = *outside};
    // The connect succeeds even though the peer is unwelcome, because the kernel completes the
    // handshake for a listening socket. The refusal shows only in the read.
    ASSERT_EQ(connect(peer.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    char byte;
    const ssize_t got = read(peer.get(), &byte, 1);
    const int cause = errno;
    // An orderly close reads as 0 and an abrupt one as ECONNRESET. A server that merely keeps
    // silent runs into the receive timeout, whose EAGAIN fails the test.
    EXPECT_TRUE(got == 0 || (got < 0 && cause == ECONNRESET))
        << server.name() << ": " << (got < 0 ? strerror(cause) : "it sent something");
  }
}

TEST(StandinProgram, LeavesARunningClusterOfItsNameAlone) {
  Cluster running;
  running.WriteFile("/file", "text");
  ChildProcess shell = RunScript(running.home(), R"("$0" --home "$1" --name c1 -- true 2>&1)");
  EXPECT_THAT(shell.ReadAll(), HasSubstr("cluster 'c1' already runs in"));
  EXPECT_EQ(shell.Wait(), 1);
  // The refused start must not clean up the directory that belongs to the running cluster.
  EXPECT_TRUE(std::filesystem::exists(running.home().Path("standin/c1/control")));
}

TEST(StandinProgram, TwentyRunSideBySideAndMayShareAHome) {
  Cluster first({.name = "c1", .secure = true});
  std::vector<std::unique_ptr<Cluster>> others;
  // Nineteen clusters, c10 to c28, join the first one in its home. Each stores its own name under
  // the same paths, so that a mix-up between two of them shows as a wrong name.
  for (int i = 10; i < 29; ++i) {
    others.push_back(std::make_unique<Cluster>(first, ClusterOptions{"c" + std::to_string(i)}));
    others.back()->WriteFile("/name", others.back()->name());
    others.back()->MakeTable("/table", {.splitKeys = {others.back()->name()}});
  }
  std::set<uint64_t> addresses;
  const std::string list = ReadFile(first.home().Path("conf/vesk-clusters.conf"));
  EXPECT_THAT(list, testing::StartsWith("c1 secure=true "));
  for (const auto& cluster : others) {
    EXPECT_EQ(cluster->ReadFile("/name"), cluster->name());
    // One split key cuts the table into two tablets, and the second, at index 1, starts at the
    // key.
    EXPECT_EQ(cluster->TabletsOf("/table").at(1).start, cluster->name());
    EXPECT_THAT(list, HasSubstr(FormatServerAddress(cluster->Radi().address())));
    // The insert reports false for an address already in the set, so two clusters with one file
    // server address fail here.
    EXPECT_TRUE(addresses.insert(cluster->FileServer().address()).second);
  }
  EXPECT_FALSE(first.Exists("/name"));
  // The table APIs find their settings beside the cluster list, and take their defaults.
  EXPECT_EQ(ReadFile(first.home().Path("conf/dbclient.conf")), "");
}

}  // namespace
}  // namespace vesk::fs::test
