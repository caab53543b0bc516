// Input: the options file.

#include <regex.h>

#include <cstdlib>
#include <cstring>

#include "cluster/client_conf.h"
#include "cluster/init_params.h"
#include "fuzz/fuzz_target.h"
#include "support/temp_dir.h"

extern "C" {

// With the linker's --wrap=regcomp option, calls to regcomp go to __wrap_regcomp, and this name
// reaches the C library's own function.
int __real_regcomp(regex_t* compiled, const char* pattern, int flags);

// The C library takes time and memory without bound for nested repetitions, as the author of the
// file is free to ask it to.
int __wrap_regcomp(regex_t* compiled, const char* pattern, int flags) {
  // Bounds the pattern's length and keeps out counted repetitions and escapes. "t.*" has three
  // characters and is compiled, while "a{9}" is as short but has a brace, so the caller gets
  // REG_ESPACE, the code for running out of memory.
  const bool simple = strlen(pattern) <= 8 && strpbrk(pattern, "{\\") == nullptr;
  return simple ? __real_regcomp(compiled, pattern, flags) : REG_ESPACE;
}

}  // extern "C"

namespace vesk::fs::test {
namespace {

// Seeds pastes these values into XML as they stand, so an ampersand must already be written as its
// entity.
constexpr std::pair<const char*, const char*> kProperties[] = {
    {"fs.default.name", "veskfs://host:7222/"},
    {"fs.vesk.aggregate.writes", "false"},
    {"fs.vesk.block.size", "65536"},
    {"fs.vesk.disable.namecache", "true"},
    {"fs.vesk.fuseshard.chunksize", "1048576"},
    {"fs.vesk.hardmount", "false"},
    {"fs.vesk.rpc.timeout", "60"},
    {"fs.vesk.shmpool.size", "2560"},
    {"fs.vesk.threads", "4"},
    {"fs.vesk.trace", "ERROR"},
    {"fs.vesk.working.dir", "/a&amp;b"},
    {"fs.vesk.write.idleflush.timeout", "0"},
    {"dfs.umask", "18"},
    {"hbase.available", "true"},
    {"hbase.mappingrule.impl", "com.vesk.fs.VeskTableMappingRules"},
    {"hbase.table.namespace.mappings", "t.*:/tables/,u:/u,*:/rest"},
};

}  // namespace

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  for (const auto& [name, value] : kProperties) {
    seeds.push_back(std::string("<c><p><name>") + name + "</name><value>" + value +
                    "</value></p></c>");
  }
  seeds.push_back(
      "<?xml version='1.0'?><!-- note --><c a='b'><p><name><![CDATA[n]]></name></p></c>");
  return seeds;
}

void TryInput(std::string_view input) {
  // One directory serves the whole process, and each input overwrites the same core-site.xml in
  // it. The directory must be declared before the list, which is written into it.
  static const TempDir home;
  static const std::string list = home.Write("list", "");
  // Must be set before the parser is built below, so that it can find the file under this
  // directory.
  setenv("VESK_HOME", home.path().c_str(), 1);
  home.Write("hadoop/hadoop-0.20.2/conf/core-site.xml", input);
  const FCClusterConfParser options(list, /*initGT=*/false, /*parseConfOptions=*/true);
  // The rules may be null, depending on the options; when present, they are run on a table name as
  // well as parsed.
  if (options.tableMappingRules) options.tableMappingRules->getTablePath("table");
}

}  // namespace vesk::fs::test
