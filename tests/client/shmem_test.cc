/*
 * Checks the pool of shared memory pages: who may attach to it, which sizes it accepts, and how
 * pages are divided between ordinary use and read-ahead.
 */
#include "client/shmem.h"

#include <gtest/gtest.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "client/user_database.h"
#include "support/temp_dir.h"

namespace vesk::fs {
namespace {

TEST(ShmemTest, AnotherProcessOfTheDaemonGroupReadsAPageByItsIndex) {
  // Root may give a segment to any group, so it takes one other than its own; other users must use
  // theirs.
  const int group = getgid() == 0 ? 1 : static_cast<int>(getgid());
  const test::TempDir home;
  home.Write("conf/daemon.conf",
             "\nvesk.daemon.groups=x\nvesk.daemon.group=" + GetGroupName(group) + "\n");
  setenv("VESK_HOME", home.path().c_str(), 1);
  Shmem pool;
  ASSERT_EQ(pool.Init(2560, 0), 0);

  shmid_ds status{};
  ASSERT_EQ(shmctl(pool.GetShmid(), IPC_STAT, &status), 0);
  EXPECT_EQ(status.shm_perm.gid, group);
  // The segment is already marked for removal, so the system frees it once the last process
  // detaches.
  EXPECT_EQ(status.shm_perm.mode, 0660 | SHM_DEST);

  uint8_t* page = pool.AllocPage();
  // Pages are handed out from the end: the first of 2560 has index 2559.
  EXPECT_EQ(pool.GetPageIndex(page), 2559);
  memcpy(page, "page", 4);
  const pid_t child = fork();
  if (child == 0) {
    // Drops the inherited mapping, so the child must attach by identifier.
    shmdt(pool.GetShmBase());
    const auto* base = static_cast<const char*>(shmat(pool.GetShmid(), nullptr, SHM_RDONLY));
    _exit(memcmp(base + 2559 * 8192, "page", 4));
  }
  int result = -1;
  waitpid(child, &result, 0);
  EXPECT_EQ(result, 0);
}

TEST(ShmemTest, NoPagesOrTooManyMeanNoPool) {
  // At 8192 bytes a page, the last size is 4 GiB plus 20 MiB, which 32-bit arithmetic would reduce
  // to 2560 pages.
  for (const int pages : {0, 262144, 524288 + 2560}) {
    Shmem pool;
    ASSERT_EQ(pool.Init(pages, 10), 0);
    EXPECT_EQ(pool.TotalPages(), 0);
    EXPECT_EQ(pool.AllocPage(), nullptr);
    EXPECT_EQ(pool.AllocRAPage(), nullptr);
    EXPECT_FALSE(pool.Contains(&pool));
  }
}

TEST(ShmemTest, ReadAheadKeepsToItsShareAndListsGetAllOrNothing) {
  Shmem pool;
  ASSERT_EQ(pool.Init(8, 1), 0);
  uint8_t* readAhead = pool.AllocRAPage();
  EXPECT_EQ(pool.AllocRAPage(), nullptr);

  std::array<iovec, 8> iov{};
  // Eight pages are needed but read-ahead holds one, so none is handed out.
  EXPECT_FALSE(pool.AllocIov(iov));
  pool.FreeRAPage(readAhead);
  EXPECT_EQ(pool.GetNumAvailRAPages(), 1);
  ASSERT_TRUE(pool.AllocIov(iov));

  iov[2].iov_base = nullptr;
  pool.FreeIov(iov);
  // FreeIov stops at the first null base, so only pages 0 and 1 come back.
  EXPECT_EQ(pool.GetNumAvailPages(), 2);
  EXPECT_EQ(iov[1].iov_base, nullptr);
}

}  // namespace
}  // namespace vesk::fs
