/*
 * Checks the file in which the clients of a node share the RADIs they could not reach, one line
 * per cluster. The tests write and read through UnreachableRadiFile and compare the raw text and
 * modes on disk. Several put links, a FIFO or odd lines in place first, because the directory is
 * open to every user.
 */
#include "location/unreachable_radi_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/server_address.h"
#include "security/security.h"
#include "support/temp_dir.h"

namespace vesk::fs::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint64_t kAddresses[] = {MakeServerAddress(0x0A000001, 7222),
                                   MakeServerAddress(0xC0A80102, 7000)};

mode_t ModeOf(const std::string& path) {
  return static_cast<mode_t>(std::filesystem::status(path).permissions());
}

class UnreachableRadiFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // The directory does not exist yet: some tests make it, the others leave that to Write.
  const UnreachableRadiFile file_{dir_.Path("info")};
};

TEST_F(UnreachableRadiFileTest, IsCreatedForEveryUserWhateverTheUmask) {
  // This mask would cut a plain creation with 0777 down to 0700, so the modes have to be set
  // explicitly.
  umask(077);
  file_.Write("c1", kAddresses);
  EXPECT_EQ(ReadFile(file_.path()), "c1 10.0.0.1:7222 192.168.1.2:7000\n");
  EXPECT_EQ(ModeOf(dir_.Path("info")), 0777u);
  EXPECT_EQ(ModeOf(file_.path()), 0777u);
  EXPECT_THAT(file_.Read("c1"), ElementsAre(kAddresses[0], kAddresses[1]));
  EXPECT_THAT(file_.Read("c2"), IsEmpty());
}

TEST_F(UnreachableRadiFileTest, OnlyTheOwnLineIsReplacedOrRemoved) {
  // Holds names that contain c1, a blank line and a last line without a newline. The rewrite drops
  // the blank line, ends the last one and puts c1 at the end.
  dir_.Write("info/unreachableRadis", "c10 1.1.1.1:1\nc1 2.2.2.2:2\n\nxc1 3.3.3.3:3");
  file_.Write("c1", {kAddresses, 1});
  EXPECT_EQ(ReadFile(file_.path()), "c10 1.1.1.1:1\nxc1 3.3.3.3:3\nc1 10.0.0.1:7222\n");
  // An empty list removes the cluster's line altogether.
  file_.Write("c1", {});
  EXPECT_EQ(ReadFile(file_.path()), "c10 1.1.1.1:1\nxc1 3.3.3.3:3\n");
}

TEST_F(UnreachableRadiFileTest, ANameIsTheSameClusterInAnyCase) {
  dir_.Write("info/unreachableRadis", "C1 2.2.2.2:2\n");
  file_.Write("c1", {kAddresses, 1});
  // The old line is replaced, not joined by a second one, and takes the spelling of the latest
  // write.
  EXPECT_EQ(ReadFile(file_.path()), "c1 10.0.0.1:7222\n");
  EXPECT_THAT(file_.Read("C1"), ElementsAre(kAddresses[0]));
}

TEST_F(UnreachableRadiFileTest, AddressesThatDoNotFitAreLeftOffTheLine) {
  file_.Write("c1", std::vector<uint64_t>(100, kAddresses[0]));
  // The name takes 2 bytes, each address 14 with its space, and the newline 1. So 72 addresses
  // make 1011 bytes, and a 73rd would make 1025.
  EXPECT_EQ(ReadFile(file_.path()).size(), 2u + 72 * 14 + 1);
}

TEST_F(UnreachableRadiFileTest, PlantedLinksAreNeitherWrittenNorCopied) {
  const std::string secret = dir_.Write("secret", "password\n");
  chmod(secret.c_str(), 0600);
  std::filesystem::create_directory(dir_.Path("info"));
  std::filesystem::create_symlink(secret, file_.path());
  std::filesystem::create_symlink(
      secret, file_.path() + "." + std::to_string(getuid()) + "." + std::to_string(getpid()));

  file_.Write("c1", {kAddresses, 1});
  // Neither link was written through, and the mode below shows that none was followed to change
  // permissions.
  EXPECT_EQ(ReadFile(secret), "password\n");
  EXPECT_EQ(ModeOf(secret), 0600u);
  // The link at the list's path has given way to a real file. Had the old content been read
  // through it, the password line would have been kept as another cluster's.
  EXPECT_EQ(ReadFile(file_.path()), "c1 10.0.0.1:7222\n");
}

TEST_F(UnreachableRadiFileTest, ALinkInPlaceOfTheDirectoryIsNotFollowed) {
  std::filesystem::create_directory(dir_.Path("victim"));
  std::filesystem::create_symlink(dir_.Path("victim"), dir_.Path("info"));
  file_.Write("c1", kAddresses);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.Path("victim")));
}

TEST_F(UnreachableRadiFileTest, APlantedFifoDoesNotBlock) {
  std::filesystem::create_directory(dir_.Path("info"));
  ASSERT_EQ(mkfifo(file_.path().c_str(), 0777), 0);
  // Opening a FIFO for reading normally waits for a writer. None comes here, so such a wait would
  // hang the test.
  EXPECT_THAT(file_.Read("c1"), IsEmpty());
}

TEST_F(UnreachableRadiFileTest, OptionsAreNotAppliedAndNamesNotResolved) {
  dir_.Write("info/unreachableRadis", "planted secure=true localhost:7222 10.0.0.1:7222\n");
  // Of the three words after the name only the numeric address counts; localhost is not looked up.
  EXPECT_THAT(file_.Read("planted"), ElementsAre(kAddresses[0]));
  EXPECT_FALSE(Security::GetSecurityInstance()->clusterOptions().IsSecurityEnabled("planted"));
}

}  // namespace
}  // namespace vesk::fs::test
