#include "standin/cluster/installation.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/server_address.h"
#include "base/string_printf.h"
#include "security.pb.h"
#include "security/key_file.h"
#include "standin/cluster/control_socket.h"
#include "standin/cluster/failure.h"

namespace vesk::fs::standin {
namespace {

namespace files = std::filesystem;

constexpr char kClusterList[] = "conf/vesk-clusters.conf";
// Empty, so that the table APIs start with their defaults.
constexpr char kDbClientConf[] = "conf/dbclient.conf";
constexpr char kCoreSite[] = "hadoop/hadoop-0.20.2/conf/core-site.xml";
constexpr char kFileKey[] = "conf/filekey";
constexpr char kUserTickets[] = "conf/userticket";
constexpr char kServerTickets[] = "conf/veskserverticket";

void Check(int err) { FailIf(err != 0, err); }

bool IsSecret(std::string_view file) {
  return file != kClusterList && file != kCoreSite && file != kDbClientConf;
}

// Makes the directory if need be. The lock lasts as long as the descriptor, which is not valid when
// `operation` does not wait and another process has the lock.
UniqueFd LockDirectory(const std::string& path, int operation = LOCK_EX) {
  files::create_directories(path);
  UniqueFd directory(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) throw std::system_error(errno, std::generic_category(), path);
  if (flock(directory.get(), operation) != 0 && errno == EWOULDBLOCK) directory.reset();
  return directory;
}

TicketTerms TermsOfThisUser() {
  TicketTerms terms = {.uid = getuid(),
                       .gids = {getegid()},
                       .expiryTime = Security::MAX_EXPIRY_TIME,
                       .canUserImpersonate = true};
  if (const passwd* user = getpwuid(terms.uid)) terms.userName = user->pw_name;
  std::vector<gid_t> groups(getgroups(0, nullptr));
  groups.resize(getgroups(static_cast<int>(groups.size()), groups.data()));
  std::erase(groups, getegid());
  terms.gids.insert(terms.gids.end(), groups.begin(), groups.end());
  return terms;
}

std::string RandomKeyInHex() {
  Key key;
  Security::GenerateRandomKey(&key);
  std::string hex;
  for (const uint8_t byte : key.key()) hex += StringPrintf("%02x", byte);
  return hex;
}

std::string XmlText(std::string_view text) {
  std::string escaped;
  for (const char c : text) escaped += c == '&' ? "&amp;" : c == '<' ? "&lt;" : std::string(1, c);
  return escaped;
}

}  // namespace

Installation::Installation(const Options& options)
    : options_(options),
      stateDirectory_(StateDirectory(options.home, options.name)),
      stateLock_(LockDirectory(stateDirectory_, LOCK_EX | LOCK_NB)) {
  if (!stateLock_) {
    throw std::runtime_error("cluster '" + options.name + "' already runs in " + options.home);
  }
  // What a killed forerunner has left.
  for (const auto& entry : files::directory_iterator(stateDirectory_)) files::remove_all(entry);
  files::permissions(stateDirectory_, files::perms::owner_all);
  setenv("VESK_HOME", options.home.c_str(), 1);
  setenv("VESK_TICKETFILE_LOCATION", Path(kUserTickets).c_str(), 1);
  if (!files::exists(Path(kCoreSite))) WriteCoreSite({{"fs.default.name", "veskfs:///"}});

  Check(ParseClusterOptions(options.name.c_str(), options.secure ? "secure=true" : "secure=false"));
  SetClusterConfParsingDone();
  if (options.secure) MakeKeysAndTickets();
}

void Installation::WriteClusterList(std::span<const uint64_t> radis) const {
  std::string fields = options_.secure ? "secure=true" : "secure=false";
  for (const uint64_t radi : radis) fields += " " + FormatServerAddress(radi);
  SetOwnLine(kClusterList, fields);
  if (!files::exists(Path(kDbClientConf))) Replace(kDbClientConf, "");
}

void Installation::WriteCoreSite(const std::map<std::string, std::string>& properties) const {
  std::string xml = "<?xml version=\"1.0\"?>\n<configuration>\n";
  for (const auto& [name, value] : properties) {
    xml += "  <property>\n    <name>" + XmlText(name) + "</name>\n    <value>" + XmlText(value) +
           "</value>\n  </property>\n";
  }
  Replace(kCoreSite, xml + "</configuration>\n");
}

void Installation::WriteUserTicket(const TicketTerms& terms) const {
  WriteTicket(kUserTickets, ServerKey, terms);
}

void Installation::RemoveState() const {
  std::error_code ignored;
  files::remove_all(stateDirectory_, ignored);
}

std::string Installation::Path(std::string_view relative) const {
  return files::path(options_.home) / relative;
}

void Installation::MakeKeysAndTickets() const {
  if (const UniqueFd shared = LockDirectory(options_.home); !files::exists(Path(kFileKey))) {
    Replace(kFileKey, RandomKeyInHex() + "\n");
  }
  for (const ServerKeyType keyType : {RadiKey, ServerKey, VkfsUtilKey, ClusterKey}) {
    Key key;
    Security::GenerateRandomKey(&key);
    Check(Security::GetSecurityInstance()->SetKey(keyType, &key));
  }
  const TicketTerms terms = TermsOfThisUser();
  WriteUserTicket(terms);
  WriteTicket(kServerTickets, RadiKey, terms);
}

void Installation::WriteTicket(const char* file, ServerKeyType keyType,
                               const TicketTerms& terms) const {
  TicketAndKey ticket;
  Check(Security::GetSecurityInstance()->GenerateTicketAndKey(keyType, terms, &ticket));
  std::string record;
  Check(EncodeDataForWritingToKeyFile(ticket.SerializeAsString(), &record));
  SetOwnLine(file, record);
}

void Installation::SetOwnLine(const char* file, const std::string& rest) const {
  const std::string start = options_.name + " ";
  std::string own = start + rest + "\n";
  std::string contents;
  const UniqueFd shared = LockDirectory(options_.home);
  std::ifstream old(Path(file));
  for (std::string line; std::getline(old, line);) {
    contents += line.starts_with(start) ? std::exchange(own, {}) : line + "\n";
  }
  Replace(file, contents + own);
}

// Clients never see half a file, and they compare whole seconds to notice a newer one.
void Installation::Replace(const char* file, const std::string& contents) const {
  const files::path path = Path(file);
  const files::path fresh = stateDirectory_ + "/fresh";
  files::create_directories(path.parent_path());
  if (!(std::ofstream(fresh) << contents << std::flush)) {
    throw std::runtime_error("cannot write " + path.string());
  }
  if (IsSecret(file)) {
    files::permissions(fresh, files::perms::owner_read | files::perms::owner_write);
  }
  if (files::exists(path)) {
    const auto later = files::last_write_time(path) + std::chrono::seconds(1);
    files::last_write_time(fresh, std::max(later, files::last_write_time(fresh)));
  }
  files::rename(fresh, path);
}

}  // namespace vesk::fs::standin
