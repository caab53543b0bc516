// Mounts a cluster through the library's fid entry points, in place of the platform's FUSE daemon.

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "standin/fuse/request.h"

namespace vesk::fs::standin {
namespace {

constexpr char kUsage[] =
    "usage: standin-fuse [--cluster=NAME] [--log=FILE] [-o OPTION,...] MOUNTPOINT\n";
constexpr uint32_t kReadAheadSessions = 16;

// The texts are from malloc.
struct Options {
  char* cluster = nullptr;
  char* log = nullptr;
  char* mountPoint = nullptr;
};

int TakeMountPoint(void* data, const char* argument, int key, fuse_args*) {
  constexpr int kTaken = 0;
  constexpr int kForLibfuse = 1;
  auto* options = static_cast<Options*>(data);
  if (key != FUSE_OPT_KEY_NONOPT || options->mountPoint != nullptr) return kForLibfuse;
  options->mountPoint = strdup(argument);
  return kTaken;
}

bool Parse(fuse_args* arguments, Options* options) {
  static constexpr fuse_opt kKnown[] = {{"--cluster=%s", offsetof(Options, cluster), 0},
                                        {"--log=%s", offsetof(Options, log), 0},
                                        FUSE_OPT_END};
  return fuse_opt_parse(arguments, options, kKnown, TakeMountPoint) == 0 && options->mountPoint;
}

// Returns a code. Without a name the cluster is the first of the cluster list.
int Connect(Options* options, hdfsFS* fs, fuse_fid* root) {
  init_params_t params{.ra_sessions = kReadAheadSessions};
  if (fuseInit(options->log, &params) != 0) return errno;
  int count = 0;
  if (options->cluster == nullptr && fuseGetClusters(&options->cluster, 1, &count) != 0) {
    return errno;
  }
  if (fuseConnectCluster(options->cluster, fs) != 0) return errno;
  fuse_file_attr attr{};
  return getattrpath_ll(*fs, "/", root, &attr);
}

// Until the file system is unmounted, or a signal asks for that.
bool Serve(fuse_args* arguments, const char* mountPoint, Mount* mount) {
  fuse_lowlevel_ops operations{};
  operations.init = [](void*, fuse_conn_info* connection) {
    // The library leaves set-id bits to the kernel when a file is truncated or given away.
    connection->want &= ~FUSE_CAP_HANDLE_KILLPRIV;
  };
  AddNameOperations(&operations);
  AddFileOperations(&operations);

  // The kernel checks every step of a path from the attributes it holds, which it keeps up to
  // date with what it changes, and so also where the daemon never hears of the step: a name it
  // has cached, or the open of a FIFO.
  if (fuse_opt_add_arg(arguments, "-odefault_permissions") != 0) return false;
  const std::unique_ptr<fuse_session, decltype(&fuse_session_destroy)> session(
      fuse_session_new(arguments, &operations, sizeof(operations), mount), fuse_session_destroy);
  if (!session || fuse_set_signal_handlers(session.get()) != 0) return false;
  bool served = fuse_session_mount(session.get(), mountPoint) == 0;
  if (served) {
    std::printf("mounted %s\n", mountPoint);
    std::fflush(stdout);
    served = fuse_session_loop_mt(session.get(), nullptr) >= 0;
    fuse_session_unmount(session.get());
    CloseUnreleasedFiles();
  }
  fuse_remove_signal_handlers(session.get());
  return served;
}

// The ticket codes are the platform's own, which strerror() does not know.
const char* ErrorText(int code) {
  if (code == VESK_ENOTICKET) return "no ticket for this secure cluster (VESK_ENOTICKET)";
  if (code == VESK_EBADTICKET) return "the ticket is not valid (VESK_EBADTICKET)";
  return std::strerror(code);
}

int Main(int argc, char** argv) {
  // Like the handle, these serve until the process ends.
  static fuse_args arguments = FUSE_ARGS_INIT(argc, argv);
  static Options options;
  static hdfsFS fs = nullptr;
  if (!Parse(&arguments, &options)) {
    std::fputs(kUsage, stderr);
    return EXIT_FAILURE;
  }
  fuse_fid root{};
  if (int code = Connect(&options, &fs, &root)) {
    std::fprintf(stderr, "standin-fuse: cannot reach the cluster: %s\n", ErrorText(code));
    return EXIT_FAILURE;
  }
  Mount mount{fs, Nodes(root)};
  return Serve(&arguments, options.mountPoint, &mount) ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace
}  // namespace vesk::fs::standin

int main(int argc, char** argv) { return vesk::fs::standin::Main(argc, argv); }
