// Keeps one processor busy, as another program on the robot computer would: spins
// until SIGINT or SIGTERM, or for at most MAX_SECONDS.
//
//   bench_cpu_hog MAX_SECONDS
// Prints "cpu_hog: spinning" when it starts.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::atof(argv[1]) <= 0) {
    fprintf(stderr, "usage: bench_cpu_hog MAX_SECONDS\n");
    return 2;
  }
  std::signal(SIGINT, request_stop);
  std::signal(SIGTERM, request_stop);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::atof(argv[1]));
  printf("cpu_hog: spinning\n");
  fflush(stdout);
  volatile unsigned long spins = 0;
  while (!stop_requested && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 100000; ++i) spins = spins + 1;
  }
  return 0;
}
