// Preloaded (LD_PRELOAD) into the tests registered as starting no thread
// (SINGLE_THREADED; see the top CMakeLists.txt), in the plain build: the
// first thread their process, or a program it starts, asks for ends that
// process with a message that names it. So such a test cannot start a
// thread and still stay out of the ThreadSanitizer step.
//
// The definition below takes the place of the C library's pthread_create for
// the whole process (std::thread, Qt's and libcurl's threads all go through
// it); it never starts the thread.

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

extern "C" int pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  exe[n > 0 ? n : 0] = '\0';
  std::fprintf(stderr,
               "thread_probe: %s starts a thread, but its tests are registered as starting "
               "none (SINGLE_THREADED): drop the mark, so that ThreadSanitizer runs them\n",
               n > 0 ? exe : "this process");
  std::fflush(stderr);
  ::_exit(86);
}
