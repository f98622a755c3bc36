// Starts one thread and prints "joined" once it has ended: run with the thread
// probe preloaded, it must end at the thread instead (scripts/check-thread-labels).

#include <cstdio>
#include <thread>

int main() {
  std::thread([] {}).join();
  std::puts("joined");
  return 0;
}
