/*
 * Forks a child whose standard input and output are pipes, feeds it the input, collects its output
 * until end of file and then reaps it. Standard error is left as it is. A failed pipe or fork
 * returns the initial status of -1.
 */
#include "run_program.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kl::testing {

ProgramRun RunProgram(const std::string &path, const std::vector<std::string> &args,
                      const std::string &cwd, const std::string &input) {
  ProgramRun run;
  int outPipe[2];
  int inPipe[2];
  // Close-on-exec matters for the input pipe: a program that inherited its write end would wait
  // for more input forever. The dup2 copies do not carry the flag.
  if (pipe2(outPipe, O_CLOEXEC) != 0) return run;
  if (pipe2(inPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return run;
  }
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(path.c_str()));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(inPipe[0], STDIN_FILENO);
    dup2(outPipe[1], STDOUT_FILENO);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(inPipe[0]);
  close(outPipe[1]);
  if (pid < 0) {
    close(inPipe[1]);
    close(outPipe[0]);
    return run;
  }
  // The inputs are small: the pipe takes them whole before the child reads.
  if (!input.empty()) {
    ssize_t ignored = write(inPipe[1], input.data(), input.size());
    (void)ignored;
  }
  close(inPipe[1]);
  char buf[65536];
  // The output is drained before waitpid, because a child that fills the pipe blocks until someone
  // reads.
  for (;;) {
    const ssize_t n = read(outPipe[0], buf, sizeof buf);
    if (n > 0) {
      run.out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(outPipe[0]);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

}  // namespace kl::testing
