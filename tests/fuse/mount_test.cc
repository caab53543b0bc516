// Ordinary tools on a real mount of the stand-in daemon.
//
// Only child processes touch the mount. A request that the daemon has taken cannot be interrupted,
// so what ends a test that is stuck is the death of the daemon.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "cluster_fixture/cluster.h"
#include "common.pb.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace vesk::fs::test {
namespace {

constexpr std::chrono::seconds kTimeLimit{240};

class MountTest : public testing::Test {
 protected:
  void SetUp() override {
    if (UniqueFd(open("/dev/fuse", O_RDWR | O_CLOEXEC)).get() < 0) {
      GTEST_SKIP() << "/dev/fuse cannot be opened";
    }
    std::filesystem::create_directory(mountPoint_);
    // With auto_unmount the mount goes with the daemon, even if this process is killed.
    const char* options = IsRoot() ? "auto_unmount,allow_other" : "auto_unmount";
    // The daemon acts for the users of the mount, which needs the right to act for others.
    const std::filesystem::path grant =
        cluster_.home().Write("conf/proxy/" + std::string(getpwuid(getuid())->pw_name), "");
    std::filesystem::permissions(grant.parent_path(), std::filesystem::perms(0755));
    std::vector<std::string> environment = cluster_.environment();
    environment.push_back("VESK_IMPERSONATION_ENABLED=1");
    daemon_.emplace(
        std::vector<std::string>{BuildPath("bin/standin-fuse"), "--log=" + local_.Path("log"), "-o",
                                 options, mountPoint_},
        environment);
    watchdog_ = std::async(std::launch::async, [pid = daemon_->pid(), end = ended_.get_future()] {
      if (end.wait_for(kTimeLimit) == std::future_status::timeout) kill(pid, SIGKILL);
    });
    ASSERT_EQ(daemon_->ReadLine(), "mounted " + mountPoint_);
  }

  void TearDown() override {
    if (!daemon_) return;
    EXPECT_EQ(daemon_->Kill(SIGTERM), 0);
    ended_.set_value();
    watchdog_.get();
    umount2(mountPoint_.c_str(), MNT_DETACH);
    if (HasFailure()) std::cerr << ReadFile(local_.Path("log"));
  }

  static bool IsRoot() { return geteuid() == 0; }

  // Runs shell commands on the mount, with a local directory in $LOCAL. The first that fails,
  // unless an && follows it, fails the test. Returns what they print.
  std::string Run(const std::string& script) {
    ChildProcess shell(
        {"/bin/bash", "-euo", "pipefail", "-c", "exec 2>&1; cd $MOUNT\n" + script},
        {"MOUNT=" + mountPoint_, "LOCAL=" + local_.path(), "HOME=" + local_.path(), "LC_ALL=C"});
    const std::string output = shell.ReadAll();
    EXPECT_EQ(shell.Wait(), 0) << script << "\n" << output;
    return output;
  }

  // Whether `command` succeeds on the mount as the user nobody, to whom the way to it is closed.
  bool SucceedsAsNobody(const std::string& command) {
    ChildProcess shell({"/bin/sh", "-c",
                        "cd $MOUNT && exec setpriv --reuid=nobody --regid=nogroup --clear-groups " +
                            command + " >/dev/null 2>&1"},
                       {"MOUNT=" + mountPoint_});
    shell.ReadAll();
    return shell.Wait() == 0;
  }

  // $LOCAL/tree: files of the sizes at which the data path changes its road, links, and modes.
  void MakeSourceTree() {
    Run(R"(mkdir -p $LOCAL/tree/{src/{a,b}/{x,y},empty,'with space'}; cd $LOCAL/tree
           for dir in src/?/?; do for n in {1..12}; do seq $((n * n * 50)) > $dir/$n.txt; done; done
           for size in 0 1 8192 65535 65536 65537 1048576 3000001; do
             head -c $size /dev/urandom > $size.bin
           done
           truncate -s 2500000 sparse; echo end >> sparse
           chmod 444 1.bin; chmod 755 8192.bin; touch -d 2001-02-03 65536.bin
           ln -s src/a/x/1.txt relative; ln 65537.bin 'with space/second name')");
  }

  Cluster cluster_{{.chunkSize = 1 << 20, .compressor = FCT_LZ4, .recordRequests = false}};

 private:
  TempDir local_;
  const std::string mountPoint_ = local_.Path("mount");
  std::optional<ChildProcess> daemon_;
  std::promise<void> ended_;
  std::future<void> watchdog_;
};

TEST_F(MountTest, ATreeIsCopiedArchivedMovedAndRemoved) {
  MakeSourceTree();
  Run(R"(describe() { find $1 ! -type d -printf '%P %y %m %n %s %Ts %l\n' | sort; }
         same() { diff -r $LOCAL/tree $1; diff <(describe $LOCAL/tree) <(describe $1); }
         cp -a $LOCAL/tree copy; same copy
         tar cf tree.tar -C copy .; mkdir untarred; tar xpf tree.tar -C untarred; same untarred
         mkdir deeper; mv untarred deeper/moved; same deeper/moved)");
  EXPECT_EQ(cluster_.ReadFile("/deeper/moved/src/a/x/1.txt").substr(0, 6), "1\n2\n3\n");
  EXPECT_EQ(Run("rm -rf copy deeper tree.tar; ls -A"), "");
}

TEST_F(MountTest, GitCommitsAndPacks) {
  MakeSourceTree();
  // Nothing of git's may run on in the background once the script is done.
  EXPECT_EQ(Run(R"(git config --global user.name Tester; git config --global user.email t@localhost
                   git config --global gc.autoDetach false
                   git config --global maintenance.autoDetach false
                   git init -q -b main repo; cd repo; cp -a $LOCAL/tree/. .
                   git add .; git commit -qm first
                   echo more >> sparse; git mv src lib; git commit -qam second
                   git gc -q; git fsck --strict; git checkout -q HEAD~
                   diff -r -x .git -x empty . $LOCAL/tree
                   git status --short; git log --format=%s main)"),
            "second\nfirst\n");
}

TEST_F(MountTest, FioFindsWhatItWrote) {
  Run(R"(fio --verify=crc32c --verify_fatal=1 --verify_state_save=0 --size=4m \
           --name=sequential --rw=write --bs=128k --size=20m \
           --name=random --rw=randwrite --bsrange=512-96k --numjobs=2 \
           --name=mixed --rw=randrw --bs=16k --verify_backlog=16 --fsync=32 \
           --name=direct --rw=randwrite --bs=32k --direct=1 \
           --name=mapped --rw=randwrite --bs=16k --ioengine=mmap)");
}

TEST_F(MountTest, AFileRemovedWhileOpenStaysUntilItsLastClose) {
  EXPECT_EQ(Run(R"sh(exec 3> f; echo kept >&3; exec 4< f; rm f
                     exec 3>&-; ls -A; cat <&4; exec 4<&-
                     until [ -z "$(ls -A)" ]; do sleep 0.01; done)sh"),
            ".fusef\nkept\n");
}

TEST_F(MountTest, DirectoriesListInFullAndShowTheirAttributes) {
  cluster_.MakeFiles("/big", 5000);
  EXPECT_EQ(Run("ls big | sort -u | wc -l; ls big | wc -l; cat big/.dfs_attributes"),
            "5000\n5000\ncompression=true\nchunksize=1048576\n");
}

// The kernel may release a file once it has a read's reply, while the daemon's thread is still
// sending it; many short reads of a described directory, each closed at once, make that overlap.
TEST_F(MountTest, AnAttributesFileStaysUntilTheReplyOfItsLastReadIsSent) {
  EXPECT_EQ(Run(R"sh(mkdir d
                     for j in 1 2 3 4; do
                       (for i in $(seq 500); do echo "$(< d/.dfs_attributes)"; done) &
                     done | sort | uniq -c)sh"),
            "   2000 chunksize=1048576\n   2000 compression=true\n");
}

TEST_F(MountTest, NamesTimesAndLinkCountsAreThoseOfALocalDisk) {
  EXPECT_EQ(Run(R"sh(why() { if out=$("$@" 2>&1); then echo done; else echo "${out##*: }"; fi; }
                     long=$(printf 'n%.0s' {1..256}); touch f
                     why stat $long; why mv f $long; why rm $long; why mkdir $long
                     touch -d @1000000 f; touch f; [ $(stat -c %X f) -gt 1000000 ] && echo touched
                     exec 3> g; rm g; echo x >&3; stat -L -c %h /dev/fd/3
                     chmod 0600 /dev/fd/3; stat -L -c %h /dev/fd/3)sh"),
            "File name too long\nFile name too long\nFile name too long\nFile name too long\n"
            "touched\n0\n0\n");
}

// Each check happens at once, however recently the kernel was told about the objects.
TEST_F(MountTest, RightsAreThoseThatPosixGives) {
  if (!IsRoot()) GTEST_SKIP() << "only root can act as other users";
  EXPECT_EQ(Run(R"sh(as() { setpriv --reuid=$1 --regid=$1 --clear-groups sh -c "$2"; }
                     why() { if out=$(as "$@" 2>&1); then echo done; else echo "${out##*: }"; fi; }
                     as daemon 'mkdir d p; touch d/f; ls d; chmod 0644 d; chmod 0700 p; mkfifo -m 0600 q
                                echo a > s; echo b > t; chmod 04777 s; chmod 06777 t
                                touch -d @1000000 w; chmod 0666 w'
                     mkdir -m 1777 sticky; as daemon 'mkdir -m 0555 sticky/mine'
                     why daemon 'truncate -s 0 d/f'; why bin 'exec 3< p'; why bin 'exec 3<> q'
                     why daemon 'mv sticky/mine mine'
                     why bin 'echo hi >> s'; why bin 'truncate -s 2 t'; stat -c %a s t; cat s t
                     why bin 'touch w'
                     [ $(stat -c %X w) -gt 1000000 ] && [ $(stat -c %Y w) -gt 1000000 ] && echo touched
                     why bin 'chmod 0777 w')sh"),
            "f\nPermission denied\nPermission denied\nPermission denied\nPermission denied\n"
            "done\ndone\n777\n777\na\nhi\nb\ndone\ntouched\nOperation not permitted\n");
}

// A right taken away by another client ends within the time that the kernel keeps attributes plus
// that of the library's caches, however often the path is used; one taken away through the mount
// ends at once.
TEST_F(MountTest, ARightTakenAwayEndsForAnotherUser) {
  if (!IsRoot()) GTEST_SKIP() << "only root can act as other users";
  constexpr auto kKernelTime = std::chrono::seconds(1);
  constexpr auto kLibraryTime = std::chrono::seconds(3);
  constexpr auto kSlack = std::chrono::seconds(1);  // For the processes that each try starts.
  Run("mkdir -p elsewhere here/sub mine; chmod 0755 elsewhere here here/sub\n"
      "for d in elsewhere here here/sub mine; do echo data > $d/f; done\n"
      "chown nobody mine; chmod 0700 mine");
  for (const char* file : {"elsewhere/f", "here/f", "here/sub/f", "mine/f"}) {
    ASSERT_TRUE(SucceedsAsNobody(std::string("cat ") + file)) << file;
  }

  cluster_.SetAttributes("/elsewhere", {.mode = 0700});
  const auto revoked = std::chrono::steady_clock::now();
  while (SucceedsAsNobody("cat elsewhere/f")) {
    ASSERT_LT(std::chrono::steady_clock::now() - revoked, 4 * (kKernelTime + kLibraryTime));
  }
  EXPECT_LE(std::chrono::steady_clock::now() - revoked, kKernelTime + kLibraryTime + kSlack);

  Run("chmod 0700 here; chown daemon mine");
  for (const char* file : {"here/f", "here/sub/f", "mine/f"}) {
    EXPECT_FALSE(SucceedsAsNobody(std::string("cat ") + file)) << file;
  }
  EXPECT_EQ(Run("cat elsewhere/f here/sub/f mine/f"), "data\ndata\ndata\n");
}

TEST_F(MountTest, ASecondUserIsKeptOutOfAPrivateFile) {
  if (!IsRoot()) GTEST_SKIP() << "only root can act as other users";
  EXPECT_EQ(Run(R"(as() { setpriv --reuid=$1 --regid=$1 --clear-groups sh -c "$2"; }
                   as daemon 'umask 077; echo secret > f; cat f'
                   ! as bin 'cat f')"),
            "secret\ncat: f: Permission denied\n");
  EXPECT_EQ(cluster_.Stat("/f").uid, 1u);
}

// The daemon is where a user of a mount first looks: its last line names the code, not a number.
TEST(MountStartTest, AMissingTicketIsToldAsNoTicket) {
  const Cluster cluster({.secure = true});
  const TempDir local;
  std::vector<std::string> environment = cluster.environment();
  environment.push_back("VESK_TICKETFILE_LOCATION=" + local.Path("no-ticket"));
  ChildProcess daemon({"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>\"$2\"",
                       BuildPath("bin/standin-fuse"), local.Path("mount"), local.Path("stderr")},
                      environment);
  daemon.ReadAll();
  EXPECT_NE(daemon.Wait(), 0);
  EXPECT_THAT(ReadFile(local.Path("stderr")),
              testing::HasSubstr("standin-fuse: cannot reach the cluster: no ticket for this "
                                 "secure cluster (VESK_ENOTICKET)\n"));
}

}  // namespace
}  // namespace vesk::fs::test
