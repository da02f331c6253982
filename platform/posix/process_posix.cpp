/*
 * Starts other programs and covers a few needs of the process itself: its signal setup, path,
 * arguments and heap. hidden and startProcess both build their arguments with argumentVector and
 * use posix_spawn, but hidden waits and turns the exit status into a result, while startProcess
 * reports only whether the start worked.
 */
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/platform.h"

extern char** environ;

namespace kelvane::platform {
namespace {

// The pointers borrow from program and args, so both must outlive the vector and stay unchanged
// while it is used. The closing null is what marks the end for posix_spawn.
std::vector<char*> argumentVector(const std::string& program,
                                  const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

// With SIGPIPE ignored, writing to a connection the peer has closed fails with EPIPE instead of
// ending the process.
void prepareProcess() { ::signal(SIGPIPE, SIG_IGN); }

Result<std::filesystem::path> executablePath() {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return systemError("readlink /proc/self/exe", errno);
  // readlink cuts a long path without an error and adds no terminator, so a completely full buffer
  // is treated as too long.
  if (static_cast<std::size_t>(n) == buffer.size())
    return systemError("readlink /proc/self/exe", ENAMETOOLONG);
  buffer.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(buffer);
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

Status hidden(std::string_view program, const std::vector<std::string>& args) {
  const std::string name(program);
  auto argv = argumentVector(name, args);
  pid_t pid = 0;
  // Searches PATH for the name. The spawn functions return the error code instead of setting
  // errno.
  if (const int err = ::posix_spawnp(&pid, name.c_str(), nullptr, nullptr, argv.data(), environ);
      err != 0) {
    return systemError("start " + name, err);
  }
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR waits again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return systemError("wait " + name, errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status))
    return internal(name + ": exit status " + std::to_string(WEXITSTATUS(status)));
  return internal(name + ": signal " + std::to_string(WTERMSIG(status)));
}

Status startProcess(const std::filesystem::path& program, const std::filesystem::path& workDir) {
  posix_spawn_file_actions_t actions;
  if (const int err = ::posix_spawn_file_actions_init(&actions); err != 0) {
    return systemError("start " + program.string(), err);
  }
  const std::string name = program.string();
  auto argv = argumentVector(name, {});
  pid_t pid = 0;
  // The change of folder happens in the child, and this process keeps its own. It comes before the
  // program is run, so a relative program path is resolved against workDir.
  int err = ::posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  if (err == 0) err = ::posix_spawn(&pid, name.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return systemError("start " + name, err);
  // Not waited for: the setup program ends right after and the child is handed to init.
  return {};
}

void releaseFreedMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace kelvane::platform
