#pragma once

#include <span>
#include <string>
#include <vector>

namespace vesk::fs::standin {

extern const char kUsage[];

// What the command line says.
struct Options {
  // Throws std::invalid_argument with a message for the user.
  static Options Parse(std::span<char* const> arguments);

  std::string home;  // Absolute.
  std::string name = "standin";
  int radis = 1;
  int fileServers = 3;
  int replicas = 3;
  bool secure = false;
  bool remote = false;
  // fs0 takes the port of a node's own file server, and the root container is container 1.
  bool localNode = false;
  bool record = false;
  bool help = false;
  std::vector<std::string> command;  // After "--".
  std::vector<std::string> tell;     // After "--tell".
};

}  // namespace vesk::fs::standin
