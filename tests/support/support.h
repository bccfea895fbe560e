// What the tests, the benchmarks and the soak share below the gtest rig:
// counting a process's descriptors, and catching this process's standard
// output. Nothing here knows gtest, so the benchmarks link it as they are.
#ifndef TEST_SUPPORT_H
#define TEST_SUPPORT_H

#include <sys/types.h>

#include <string>

namespace support {

// The open descriptors of the process whose /proc folder is `proc`
// ("/proc/self", "/proc/1234"), or -1 when it cannot be read. For
// "/proc/self" the descriptor of the count itself is one of them.
int count_fds(const std::string &proc);

// The open descriptors of process `pid`, or -1.
int open_fds(pid_t pid);

// The open descriptors of this process, the count's own not counted.
int open_fds();

// This process's standard output or standard error (`fd` 1 or 2), from
// construction until take() (or the end of the object), in a file instead
// of where it went: what the service's code writes with printf, puts and
// its reason lines when a test runs it in-process. Writes of other threads
// in that time are caught as well.
class Capture {
  public:
    explicit Capture(int fd);
    ~Capture();
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    // Whether the capture is in place.
    bool ok() const { return saved_ >= 0; }
    // Puts the stream back and returns what was written meanwhile ("" the
    // second time).
    std::string take();

  private:
    void flush() const;

    int fd_;
    int saved_ = -1; // the stream's descriptor to put back
    int file_ = -1;  // where it goes meanwhile
};

} // namespace support

#endif // TEST_SUPPORT_H
