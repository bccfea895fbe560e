/*
 * The private rendezvous directory and the emulated physical memory in it.
 */
#include "rtsim.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rtsim {

namespace {

const char kDirEnv[] = "AMBAIPC_DIR";

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    if (::remove(path) != 0 && errno != ENOENT)
        std::fprintf(stderr, "rtsim: cannot remove %s: %s\n", path, std::strerror(errno));
    return 0;
}

} // namespace

RendezvousDir::RendezvousDir() {
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = (tmp && *tmp) ? tmp : "/tmp";
    tmpl += "/rtsim-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    /* mkdtemp creates the directory with mode 0700, as the stand-in wants. */
    if (!::mkdtemp(buf.data())) {
        std::fprintf(stderr, "rtsim: cannot create a directory %s: %s\n", tmpl.c_str(),
                     std::strerror(errno));
        return;
    }
    path_ = buf.data();
    if (const char *prev = std::getenv(kDirEnv)) {
        had_prev_ = true;
        prev_ = prev;
    }
    ::setenv(kDirEnv, path_.c_str(), 1);
}

RendezvousDir::~RendezvousDir() {
    if (path_.empty())
        return;
    ::nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (had_prev_)
        ::setenv(kDirEnv, prev_.c_str(), 1);
    else
        ::unsetenv(kDirEnv);
}

PhysMem::PhysMem(const std::string &dir, uint32_t addr) : addr_(addr), path_(dir + "/physmem") {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        err_ = "cannot open " + path_ + ": " + std::strerror(errno);
        return;
    }
    /* The service opens the file like /dev/mem; keep it private to us. */
    ::fchmod(fd_, 0600);

    const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    const uint64_t base = uint64_t(addr) & ~(page - 1);
    const uint64_t delta = uint64_t(addr) - base;
    const uint64_t end = (uint64_t(addr) + RTMP_YUV_MAP_SIZE + page - 1) & ~(page - 1);

    /* Grow only: another window in the same file (or a service that already
     * mapped one) must keep its bytes. A sparse file costs nothing for the
     * gigabytes below the window. */
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        err_ = "cannot stat " + path_ + ": " + std::strerror(errno);
        return;
    }
    if (uint64_t(st.st_size) < end && ::ftruncate(fd_, off_t(end)) != 0) {
        err_ = "cannot grow " + path_ + ": " + std::strerror(errno);
        return;
    }

    map_len_ = size_t(delta) + RTMP_YUV_MAP_SIZE;
    void *p = ::mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, off_t(base));
    if (p == MAP_FAILED) {
        map_len_ = 0;
        err_ = "cannot map " + path_ + ": " + std::strerror(errno);
        return;
    }
    map_base_ = static_cast<uint8_t *>(p);
    map_ = map_base_ + delta;
}

PhysMem::~PhysMem() {
    if (map_base_)
        ::munmap(map_base_, map_len_);
    if (fd_ >= 0)
        ::close(fd_);
}

void PhysMem::write_plane(const uint8_t *plane) {
    if (map_)
        std::memcpy(map_, plane, RTMP_YUV_SIZE);
}

} // namespace rtsim
