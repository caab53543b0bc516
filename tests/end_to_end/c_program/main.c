/* A caller in strict C99. The test that runs it looks at what it leaves in the cluster. */
#include <hdfs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The condition is evaluated exactly once in every build, so calls with side effects can stand
   inside it, which assert would drop under NDEBUG. */
#define CHECK(condition)                                               \
  do {                                                                 \
    if (!(condition)) {                                                \
      printf("line %d: %s (errno %d)\n", __LINE__, #condition, errno); \
      exit(EXIT_FAILURE);                                              \
    }                                                                  \
  } while (0)

/* Without O_APPEND in the flags the text replaces what the file held. The terminating NUL is not
   written. */
static void Put(hdfsFS fs, const char* path, int flags, const char* text) {
  hdfsFile file = hdfsOpenFile(fs, path, flags, 0, 0, 0);
  CHECK(file != NULL);
  CHECK(hdfsWrite(fs, file, text, (tSize)strlen(text)) == (tSize)strlen(text));
  CHECK(hdfsCloseFile(fs, file) == 0);
}

static void SeekAndRead(hdfsFS fs) {
  /* Zeroed because hdfsRead adds no terminator, and strcmp needs one. */
  char text[16] = {0};
  hdfsFile file = hdfsOpenFile(fs, "/work/a/b/log", O_RDONLY, 0, 0, 0);
  CHECK(file != NULL);
  CHECK(hdfsSeek(fs, file, 4) == 0);
  /* The file holds "one two", 7 bytes: from offset 4 a read of 16 gets the last 3, and the next
     gets 0, the end of the file. */
  CHECK(hdfsRead(fs, file, text, sizeof text) == 3 && strcmp(text, "two") == 0);
  CHECK(hdfsTell(fs, file) == 7);
  CHECK(hdfsRead(fs, file, text, sizeof text) == 0);
  CHECK(hdfsCloseFile(fs, file) == 0);
}

static void List(hdfsFS fs, const char* path) {
  int count = -1;
  hdfsFileInfo* entries = hdfsListDirectory(fs, path, &count);
  /* An empty directory must also give a non-null array, as /work/empty does. */
  CHECK(entries != NULL);
  for (int i = 0; i < count; ++i) {
    printf("%c %o %s\n", entries[i].mKind, entries[i].mPermissions, entries[i].mName);
  }
  hdfsFreeFileInfo(entries, count);
}

int main(void) {
  hdfsFS fs = hdfsConnect("default", 0);
  CHECK(fs != NULL);

  Put(fs, "/work/a/b/log", O_WRONLY, "a longer text that is replaced");
  Put(fs, "/work/a/b/log", O_WRONLY, "one ");
  Put(fs, "/work/a/b/log", O_WRONLY | O_APPEND, "two");
  /* Appending to a file that does not exist yet creates it, along with its parent directories. */
  Put(fs, "/work/a/b/c/other", O_WRONLY | O_APPEND, "new");
  SeekAndRead(fs);

  /* Moved out of /work/a first, so that the recursive delete below spares it. */
  CHECK(hdfsRename(fs, "/work/a/b/log", "/work/kept") == 0);
  CHECK(hdfsChmod(fs, "/work/kept", 0640) == 0);
  /* b/c/other is still inside, so a delete that is not recursive must fail. */
  CHECK(hdfsDelete(fs, "/work/a", 0) == -1 && errno == ENOTEMPTY);
  CHECK(hdfsDelete(fs, "/work/a/", 1) == 0);
  CHECK(hdfsExists(fs, "/work/a/b/c/other") == -1);
  CHECK(hdfsCreateDirectory(fs, "/work//empty///") == 0);
  List(fs, "/work/empty");
  List(fs, "/work/");

  CHECK(hdfsDisconnect(fs) == 0);
  return EXIT_SUCCESS;
}
