/*
 * Writes a file, lists its directory and reads the file back.
 *
 *     example-files [HOST [PORT]]
 *
 * HOST and PORT name a RADI of the cluster. Without them it is the first cluster of
 * $VESK_HOME/conf/vesk-clusters.conf. The file goes below the user's working directory.
 */
#include <hdfs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "error_text.h"

static const char kDirectory[] = "demo";
static const char kPath[] = "demo/greeting.txt";
static const char kText[] = "Hello, cluster!";

static void Check(int ok, const char* what) {
  if (ok) return;
  fprintf(stderr, "Could not %s: %s (%d)\n", what, ErrorText(errno), errno);
  exit(EXIT_FAILURE);
}

static void Write(hdfsFS fs) {
  const tSize length = (tSize)strlen(kText);
  hdfsFile file = hdfsOpenFile(fs, kPath, O_WRONLY, 0, 0, 0); /* Makes the parents too. */
  Check(file != NULL, "open for writing");
  Check(hdfsWrite(fs, file, kText, length) == length, "write");
  /* Writes are sent in the background, so it is the close that tells whether they arrived. */
  Check(hdfsCloseFile(fs, file) == 0, "close");
  printf("Wrote %d bytes to %s\n", length, kPath);
}

static void List(hdfsFS fs) {
  int count = 0;
  hdfsFileInfo* entries = hdfsListDirectory(fs, kDirectory, &count);
  Check(entries != NULL, "list");
  printf("Listed %s:\n", kDirectory);
  for (int i = 0; i < count; ++i) {
    const hdfsFileInfo* entry = &entries[i];
    printf("  %c %04o %s:%s %lld %s\n", entry->mKind, entry->mPermissions, entry->mOwner,
           entry->mGroup, (long long)entry->mSize, entry->mName);
  }
  hdfsFreeFileInfo(entries, count);
}

static void Read(hdfsFS fs) {
  char text[64];
  hdfsFile file = hdfsOpenFile(fs, kPath, O_RDONLY, 0, 0, 0);
  Check(file != NULL, "open for reading");
  const tSize length = hdfsRead(fs, file, text, sizeof text);
  Check(length >= 0, "read");
  Check(hdfsCloseFile(fs, file) == 0, "close");
  printf("Read back: %.*s\n", length, text);
}

int main(int argc, char** argv) {
  const char* host = argc > 1 ? argv[1] : "default";
  hdfsFS fs = hdfsConnect(host, argc > 2 ? (tPort)atoi(argv[2]) : 0);
  Check(fs != NULL, "connect");
  printf("Connected to %s, with room for %lld GiB\n", host, (long long)hdfsGetCapacity(fs) >> 30);

  Write(fs);
  List(fs);
  Read(fs);

  Check(hdfsDisconnect(fs) == 0, "disconnect");
  return EXIT_SUCCESS;
}
