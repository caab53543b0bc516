// Another client process of the node: `location-peer SHARED_DIRECTORY` starts up and exits with the
// result.

#include "../node_client.h"

int main(int argc, char** argv) {
  return argc == 2 ? vesk::fs::test::NodeClient(argv[1]).Start() : 1;
}
