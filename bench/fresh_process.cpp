/*
 * Runs the measurement in a forked child, which sends its doubles back as raw bytes through a pipe
 * and reports by exit status whether all were written.
 */
#include "fresh_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "lib/lib.hpp"

namespace tolvane::bench {

std::optional<std::vector<double>> in_fresh_process(const std::function<std::vector<double>()>& measure) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    close(fds[0]);
    shape_heap();
    const std::vector<double> figures = measure();
    const auto bytes = static_cast<ssize_t>(figures.size() * sizeof(double));
    const bool sent = write(fds[1], figures.data(), static_cast<std::size_t>(bytes)) == bytes;
    std::fflush(nullptr);
    // Skips the exit handlers and static destructors inherited from the parent, hence the explicit
    // flush.
    _exit(sent ? 0 : 1);
  }
  // With this write end left open, the read loop would never reach end of file.
  close(fds[1]);
  std::vector<double> figures;
  double figure;
  while (read(fds[0], &figure, sizeof figure) == static_cast<ssize_t>(sizeof figure)) figures.push_back(figure);
  close(fds[0]);
  int status = 0;
  // Reaped only after draining, since a child blocked on a full pipe would never exit.
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || figures.empty()) return std::nullopt;
  return figures;
}

}  // namespace tolvane::bench
