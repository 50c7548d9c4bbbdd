// vl-bench: the benchmark and inspection tool. It runs vellarn-cli's commands (built once, under
// cli/terminal) and its own, which measure and inspect what the libraries compute.
#include "terminal/command.h"

int main(int argc, char** argv) {
  return vl::terminal::run_tool(
      argc, argv,
      {"vl-bench",
       "Benchmarks and inspects the program's libraries on sources and files, through the same jobs and\n"
       "functions the application runs. Each command prints JSON lines; the last one holds \"seconds\"."});
}
