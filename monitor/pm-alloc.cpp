// The shared-memory metric registry (layout and rules in alloc.h).
#include "alloc.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Calls of pm_alloc that got past the name checks: only the first one may publish.
std::atomic<int> g_alloc_calls{0};

// What the watchdog looks at. Written by the one pm_alloc that publishes, before the watchdog
// thread starts (pthread_create orders the writes before the thread); read only by the
// watchdog afterwards and never freed: the thread runs until the process ends.
struct Watch {
    int tfd = -1;
    ino_t ino = 0;
    char path[256] = {0};
};
Watch g_watch;

const uint64_t HEAD_SIZE = sizeof(pm_head_t);
const uint64_t FIELD_SIZE = sizeof(pm_field_t);
static_assert(sizeof(pm_head_t) == 24, "pm_head_t is 24 bytes in the file");
static_assert(sizeof(pm_field_t) == 8, "pm_field_t is 8 bytes in the file");

// Bytes a NUL-terminated text of length len takes: the next multiple of 8 above len.
uint64_t padded(uint64_t len)
{
    return (len / 8 + 1) * 8;
}

uint64_t round_up(uint64_t n, uint64_t unit)
{
    return (n + unit - 1) / unit * unit;
}

// Where everything goes, worked out before anything is created.
struct Layout {
    uint64_t moff = 0;                  // meta text
    std::vector<uint64_t> name_off;     // each value's name
    std::vector<uint64_t> value_off;    // each value
    uint64_t meta_size = 0;             // whole pages
    uint64_t total = 0;                 // meta_size + the value pages
};

// false when an offset does not fit its field in the file.
bool plan(const char* service, const char* meta, const pm_fdesc_t* desc, int count, uint64_t page, Layout& lay)
{
    const uint64_t noff = HEAD_SIZE + FIELD_SIZE * static_cast<uint64_t>(count);
    lay.moff = noff + padded(strlen(service));
    uint64_t off = lay.moff + padded(strlen(meta));
    lay.name_off.resize(count);
    for (int i = 0; i < count; ++i) {
        lay.name_off[i] = off;
        off += padded(strlen(desc[i].name));
    }
    lay.meta_size = round_up(off, page);

    lay.value_off.resize(count);
    uint64_t voff = lay.meta_size;
    for (int size = 8; size >= 1; size /= 2) {
        for (int i = 0; i < count; ++i) {
            if (PM_TYPE_SIZE(desc[i].type) != size) continue;
            lay.value_off[i] = voff;
            voff += size;
        }
    }
    lay.total = lay.meta_size + round_up(voff - lay.meta_size, page);

    if (lay.moff > INT32_MAX) return false;
    for (int i = 0; i < count; ++i) {
        const uint64_t rec = HEAD_SIZE + FIELD_SIZE * i;
        if (lay.name_off[i] - rec > INT16_MAX || lay.value_off[i] - rec > INT16_MAX) return false;
    }
    return true;
}

void copy_text(char* dst, const char* text)
{
    memcpy(dst, text, strlen(text));   // the padding is already zero
}

void put_i16(char* dst, int64_t v)
{
    const int16_t x = static_cast<int16_t>(v);
    memcpy(dst, &x, sizeof(x));
}

void put_i32(char* dst, int64_t v)
{
    const int32_t x = static_cast<int32_t>(v);
    memcpy(dst, &x, sizeof(x));
}

// Ties the process to its file: the first look at once, then every 2 seconds. A removed or
// replaced file, or a timer that cannot be waited on, ends the process on the spot.
void* watchdog(void* arg)
{
    const Watch* w = static_cast<const Watch*>(arg);
    for (;;) {
        uint64_t expirations = 0;
        if (read(w->tfd, &expirations, sizeof(expirations)) < 0) {
            if (errno == EINTR) continue;
            _exit(PM_EXIT_STATUS);
        }
        struct stat st;
        if (stat(w->path, &st) != 0 || st.st_ino != w->ino) _exit(PM_EXIT_STATUS);
    }
    return nullptr;
}

// The watchdog starts with every signal blocked, so signals meant for the process are
// handled by its own threads and never interrupt the watch.
int start_watchdog()
{
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t tid;
        rc = pthread_create(&tid, &attr, watchdog, &g_watch);
        pthread_attr_destroy(&attr);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return rc;
}

int set_lock(int fd, short type)
{
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;   // the whole file, however long it grows
    return fcntl(fd, F_SETLK, &fl) == 0 ? 0 : errno;
}

// The directory is created if missing and must then be a real directory of this user: the
// path is predictable under a world-writable /dev/shm, and a directory planted by someone
// else could point the file (which gets truncated) anywhere.
int open_dir(const char* dir)
{
    if (mkdir(dir, 0330) != 0 && errno != EEXIST) return -errno;
    const int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return -errno;
    struct stat st;
    if (fstat(dfd, &st) != 0) {
        const int err = errno;
        close(dfd);
        return -err;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        close(dfd);
        return -EPERM;
    }
    return dfd;
}

struct Resources {
    int fd = -1;
    int tfd = -1;
    void* base = MAP_FAILED;
    uint64_t size = 0;

    // On failure everything goes, except the file: it may well be another process's.
    int fail(int err)
    {
        if (base != MAP_FAILED) munmap(base, size);
        if (tfd >= 0) close(tfd);
        if (fd >= 0) close(fd);
        return err;
    }
};

}  // namespace

extern "C" int pm_check_name(const char* name)
{
    if (name == nullptr) return -1;
    size_t n = 0;
    for (const char* p = name; *p; ++p, ++n) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok || n >= 64) return -1;
    }
    return n >= 3 ? 0 : -1;
}

extern "C" int pm_alloc(const char* cluster, const char* service, const char* meta, const pm_fdesc_t* desc, int count)
{
    if (pm_check_name(cluster) != 0 || pm_check_name(service) != 0) return EINVAL;
    if (meta == nullptr || count < 0 || (count > 0 && desc == nullptr)) return EINVAL;
    for (int i = 0; i < count; ++i) {
        if (desc[i].name == nullptr || desc[i].valuep == nullptr) return EINVAL;
    }
    const long page_size = sysconf(_SC_PAGESIZE);
    const uint64_t page = page_size > 0 ? static_cast<uint64_t>(page_size) : 4096;
    Layout lay;
    if (!plan(service, meta, desc, count, page, lay)) return EINVAL;

    if (g_alloc_calls.fetch_add(1) != 0) return EBUSY;

    // At most 64-character names: "/dev/shm/tovi-" + 64 + "." + uid fits in 128 bytes.
    char dir[128];
    snprintf(dir, sizeof(dir), "/dev/shm/tovi-%s.%d", cluster, static_cast<int>(getuid()));
    snprintf(g_watch.path, sizeof(g_watch.path), "%s/%s", dir, service);

    Resources res;
    const int dfd = open_dir(dir);
    if (dfd < 0) return -dfd;
    res.fd = openat(dfd, service, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    const int open_err = errno;
    close(dfd);
    if (res.fd < 0) return open_err;

    struct stat st;
    if (fstat(res.fd, &st) != 0) return res.fail(errno);
    if (!S_ISREG(st.st_mode)) return res.fail(EPERM);
    g_watch.ino = st.st_ino;

    // Exclusive while the file is laid out; nothing has been changed in it yet.
    if (int err = set_lock(res.fd, F_WRLCK)) return res.fail(err);

    res.size = lay.total;
    if (ftruncate(res.fd, static_cast<off_t>(lay.total)) != 0) return res.fail(errno);
    res.base = mmap(nullptr, lay.total, PROT_READ | PROT_WRITE, MAP_SHARED, res.fd, 0);
    if (res.base == MAP_FAILED) return res.fail(errno);

    // A file left by an earlier process keeps its old bytes: start from zero everywhere.
    char* const base = static_cast<char*>(res.base);
    memset(base, 0, lay.total);
    put_i32(base + 0, PM_TAG);
    put_i32(base + 4, getpid());
    put_i32(base + 8, count);
    put_i32(base + 12, HEAD_SIZE + FIELD_SIZE * count);
    put_i32(base + 16, lay.moff);
    copy_text(base + HEAD_SIZE + FIELD_SIZE * count, service);
    copy_text(base + lay.moff, meta);
    for (int i = 0; i < count; ++i) {
        const uint64_t rec = HEAD_SIZE + FIELD_SIZE * i;
        copy_text(base + lay.name_off[i], desc[i].name);
        put_i16(base + rec + 0, desc[i].type);
        put_i16(base + rec + 2, lay.name_off[i] - rec);
        put_i16(base + rec + 4, lay.value_off[i] - rec);
    }
    if (mprotect(base, lay.meta_size, PROT_READ) != 0) return res.fail(errno);

    // The first look at once (a zero value would disarm the timer), then every 2 seconds.
    res.tfd = timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC);
    if (res.tfd < 0) return res.fail(errno);
    struct itimerspec its;
    memset(&its, 0, sizeof(its));
    its.it_value.tv_nsec = 1;
    its.it_interval.tv_sec = 2;
    if (timerfd_settime(res.tfd, 0, &its, nullptr) != 0) return res.fail(errno);
    g_watch.tfd = res.tfd;
    if (int err = start_watchdog()) return res.fail(err);

    for (int i = 0; i < count; ++i) {
        void* slot = base + lay.value_off[i];
        // Through memcpy: the caller's variable may be any object pointer type.
        memcpy(desc[i].valuep, &slot, sizeof(slot));
    }
    // Others may read along now; should the change fail, the exclusive lock simply stays.
    set_lock(res.fd, F_RDLCK);
    return 0;
}
