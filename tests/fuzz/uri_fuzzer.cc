// Input: a URI or path, as a C caller gives it.

#include <cstring>

#include "api/posix/path_names.h"
#include "cluster/client_conf.h"
#include "cluster/init_params.h"
#include "fuzz/fuzz_target.h"

namespace vesk::fs::test {
namespace {

void TryAsPath(const char* uri) {
  // The working directory outlasts a call, so each input starts again from /start and does not
  // depend on earlier ones.
  VESK_CHECK(posix::setWorkingDirectory("/start") == 0);
  // The result is ignored, as the URI may be refused; either way the directory must stay absolute.
  posix::setWorkingDirectory(uri);
  VESK_CHECK(posix::getWorkingDirectory().starts_with('/'));

  const char* path = posix::parsePath(uri);
  if (path == nullptr) return;
  // The path must point into the caller's own string. Its end is allowed too, where the path is
  // empty.
  VESK_CHECK(uri <= path && path <= uri + strlen(uri));
  std::string absolute;
  if (posix::MakeAbsolute(path, &absolute) != 0) return;
  VESK_CHECK(posix::normalize(&absolute) == 0);
  VESK_CHECK(absolute.starts_with('/') && absolute.find("//") == absolute.npos);
}

}  // namespace

std::vector<std::string> Seeds() {
  return {"veskfs://host:7222/a//b/", "VESKFS://u@10.0.0.1/%41?q#f",
          "veskfs://[::1]:7/",        "veskfs:/vesk/c1/$USERNAME",
          "other://host/a",           "../a/."};
}

void TryInput(std::string_view input) {
  // The copy supplies the terminating null; a null byte inside the input ends the C string early.
  const std::string uri(input);
  FCClusterConfParser clusters("/dev/null", /*initGT=*/false, /*parseConfOptions=*/false);
  clusters.ParseURI(uri.c_str());
  TryAsPath(uri.c_str());
}

}  // namespace vesk::fs::test
