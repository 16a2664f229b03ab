// run_program.h - runs a built program as a child process and collects what
// it wrote to standard output and its exit status.
#ifndef TESTS_TOOLS_RUN_PROGRAM_H
#define TESTS_TOOLS_RUN_PROGRAM_H

#include <string>
#include <vector>

namespace kl::testing {

struct ProgramRun {
  std::string out;  // everything written to standard output
  int status = -1;  // exit status, or -1 when the program did not exit normally
};

// Runs path with args in directory cwd, feeding input to its standard input.
ProgramRun RunProgram(const std::string &path, const std::vector<std::string> &args,
                      const std::string &cwd, const std::string &input = "");

}  // namespace kl::testing

#endif  // TESTS_TOOLS_RUN_PROGRAM_H
