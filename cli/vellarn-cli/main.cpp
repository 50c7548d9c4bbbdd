// vellarn-cli: Vellarn Tarnwick in a terminal, the program the rescue folder carries and the
// evidence report names for its check.
#include "terminal/command.h"

int main(int argc, char** argv) {
  return vl::terminal::run_tool(
      argc, argv,
      {"vellarn-cli",
       "Vellarn Tarnwick in a terminal: finds lost files on a disk, partition or disk image and copies\n"
       "them to another disk, checks and repairs damaged files, and verifies evidence reports.\n"
       "Sources are only read, never written. Each command prints JSON lines; the last one holds \"seconds\"."});
}
