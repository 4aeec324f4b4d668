// The shared-memory metric registry, seen from outside: the file is parsed here byte by byte
// (not through the registry's own structs), as the external monitor would read it.
//
// pm_alloc publishes once per process and ties the process to its file, so every publishing
// call runs in a forked child; each test uses a cluster and service of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "alloc.h"
#include "test_support.h"

namespace {

using std::chrono::milliseconds;

const uint64_t PAGE = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

// A cluster and service of this test only; what it leaves in /dev/shm goes at the end.
struct ShmName {
    std::string cluster;
    std::string service;
    std::string dir;
    std::string file;

    ShmName()
    {
        static int n = 0;
        ++n;
        cluster = "zzt-" + std::to_string(getpid()) + "-" + std::to_string(n);
        service = "zztest-" + std::to_string(getpid()) + "-" + std::to_string(n);
        dir = "/dev/shm/tovi-" + cluster + "." + std::to_string(getuid());
        file = dir + "/" + service;
    }
    ~ShmName()
    {
        unlink(file.c_str());
        rmdir(dir.c_str());   // only when empty
    }
};

// A forked child running body(ready_fd, hold_fd) and exiting with its result. The child
// reports through ready_fd and can wait on hold_fd until the parent lets it go.
class Child {
public:
    explicit Child(const std::function<int(int, int)>& body)
    {
        int ready[2];
        int hold[2];
        if (pipe(ready) != 0 || pipe(hold) != 0) return;
        _pid = fork();
        if (_pid == 0) {
            close(ready[0]);
            close(hold[1]);
            _exit(body(ready[1], hold[0]));
        }
        close(ready[1]);
        close(hold[0]);
        _ready = ready[0];
        _hold = hold[1];
    }
    ~Child()
    {
        if (_pid > 0 && !_reaped) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        if (_ready >= 0) close(_ready);
        if (_hold >= 0) close(_hold);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return _pid; }

    // The next int the child sent, or -1 when none came in time.
    int receive(milliseconds timeout = milliseconds(10000))
    {
        int v = -1;
        pollfd p = {_ready, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
        if (read(_ready, &v, sizeof(v)) != sizeof(v)) return -1;
        return v;
    }
    void release()
    {
        if (_hold >= 0) close(_hold);
        _hold = -1;
    }
    // The wait status, or -1 when the child did not end in time.
    int wait(milliseconds timeout = milliseconds(10000))
    {
        int status = -1;
        const bool done = zz_test::wait_until([&] { return waitpid(_pid, &status, WNOHANG) == _pid; }, timeout);
        _reaped = done;
        return done ? status : -1;
    }

    // In the child.
    static void send(int fd, int v)
    {
        if (write(fd, &v, sizeof(v)) != sizeof(v)) _exit(120);
    }
    static void hold(int fd)
    {
        char c;
        while (read(fd, &c, 1) > 0) {
        }
    }

private:
    pid_t _pid = -1;
    int _ready = -1;
    int _hold = -1;
    bool _reaped = false;
};

int exit_code(int status)
{
    return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One value as the caller describes it.
struct Metric {
    std::string name;
    int16_t type;
};

// pm_fdesc_t for the metrics, their value pointers in ptrs.
std::vector<pm_fdesc_t> describe(const std::vector<Metric>& metrics, std::vector<void*>& ptrs)
{
    ptrs.assign(metrics.size(), nullptr);
    std::vector<pm_fdesc_t> desc(metrics.size());
    for (size_t i = 0; i < metrics.size(); ++i) {
        desc[i].name = metrics[i].name.c_str();
        desc[i].valuep = &ptrs[i];
        desc[i].type = metrics[i].type;
        desc[i].reserved = 0;
    }
    return desc;
}

const std::vector<Metric> PLUGIN_METRICS = {
    {"mrcp.session.total", 15}, {"mrcp.session.current", 15}, {"mrcp.session.success", 15},
    {"mrcp.session.failed", 15}, {"asr.session.total", 15},   {"asr.session.current", 15},
    {"asr.session.success", 15}, {"asr.session.failed", 15},
};

size_t size_of(int16_t type)
{
    return size_t(1) << ((static_cast<uint16_t>(type) >> 2) & 3);
}

// i + 1 in every byte: a value written wider or narrower than its size shows up.
uint64_t pattern(size_t i)
{
    return 0x0101010101010101ull * (i + 1);
}

int64_t rd(const std::string& b, uint64_t off, size_t width)
{
    if (off + width > b.size()) {
        ADD_FAILURE() << "read past the end at " << off;
        return 0;
    }
    if (width == 2) {
        int16_t v;
        memcpy(&v, b.data() + off, 2);
        return v;
    }
    int32_t v;
    memcpy(&v, b.data() + off, 4);
    return v;
}

uint64_t pad8(size_t len)
{
    return (len / 8 + 1) * 8;
}

// The text at off, and that it is NUL-terminated and zero-padded to its multiple of 8.
void expect_text(const std::string& b, uint64_t off, const std::string& text, const char* what)
{
    ASSERT_LE(off + pad8(text.size()), b.size()) << what;
    EXPECT_EQ(b.substr(off, text.size()), text) << what;
    EXPECT_EQ(b.substr(off + text.size(), pad8(text.size()) - text.size()),
              std::string(pad8(text.size()) - text.size(), '\0'))
        << what;
}

// Parses the file as the monitor would and checks it against what was published; values[i]
// is the content expected in value i.
void expect_layout(const std::string& b, pid_t pid, const std::string& service, const std::string& meta,
                   const std::vector<Metric>& metrics, const std::vector<uint64_t>& values)
{
    const size_t count = metrics.size();
    ASSERT_GE(b.size(), 24u);
    EXPECT_EQ(b.substr(0, 4), "KLEZ");
    EXPECT_EQ(rd(b, 0, 4), 0x5A454C4B);
    EXPECT_EQ(rd(b, 4, 4), pid);
    EXPECT_EQ(rd(b, 8, 4), static_cast<int64_t>(count));
    const uint64_t noff = 24 + 8 * count;
    EXPECT_EQ(rd(b, 12, 4), static_cast<int64_t>(noff));
    const uint64_t moff = noff + pad8(service.size());
    EXPECT_EQ(rd(b, 16, 4), static_cast<int64_t>(moff));
    EXPECT_EQ(rd(b, 20, 4), 0);
    expect_text(b, noff, service, "service");
    expect_text(b, moff, meta, "meta");

    uint64_t name_off = moff + pad8(meta.size());
    for (size_t i = 0; i < count; ++i) {
        expect_text(b, name_off, metrics[i].name, metrics[i].name.c_str());
        name_off += pad8(metrics[i].name.size());
    }
    const uint64_t meta_size = (name_off + PAGE - 1) / PAGE * PAGE;
    EXPECT_EQ(b.substr(name_off, meta_size - name_off), std::string(meta_size - name_off, '\0'));

    // 8-byte values first in the order given, then 4, 2 and 1-byte ones, packed.
    std::vector<uint64_t> value_off(count);
    uint64_t voff = meta_size;
    for (size_t size : {8, 4, 2, 1}) {
        for (size_t i = 0; i < count; ++i) {
            if (size_of(metrics[i].type) != size) continue;
            value_off[i] = voff;
            voff += size;
        }
    }
    const uint64_t total = meta_size + (voff - meta_size + PAGE - 1) / PAGE * PAGE;
    ASSERT_EQ(b.size(), total);

    std::string expected_values(total - meta_size, '\0');
    name_off = moff + pad8(meta.size());
    for (size_t i = 0; i < count; ++i) {
        const uint64_t rec = 24 + 8 * i;
        EXPECT_EQ(rd(b, rec, 2), metrics[i].type) << i;
        EXPECT_EQ(rd(b, rec + 2, 2), static_cast<int64_t>(name_off - rec)) << i;
        EXPECT_EQ(rd(b, rec + 4, 2), static_cast<int64_t>(value_off[i] - rec)) << i;
        EXPECT_EQ(rd(b, rec + 6, 2), 0) << i;
        name_off += pad8(metrics[i].name.size());
        memcpy(&expected_values[value_off[i] - meta_size], &values[i], size_of(metrics[i].type));
    }
    EXPECT_EQ(b.substr(meta_size), expected_values);
}

// The type of lock another process would see on the whole file, and who holds it.
short lock_seen(const std::string& path, pid_t* holder)
{
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    struct flock fl;
    memset(&fl, 0, sizeof(fl));
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    const int rc = fcntl(fd, F_GETLK, &fl);
    close(fd);
    *holder = fl.l_pid;
    return rc == 0 ? fl.l_type : -1;
}

// A child that publishes metrics under name, writes pattern(i) through every pointer, sends
// pm_alloc's result and waits to be released.
int publish_and_hold(const ShmName& name, const std::string& meta, const std::vector<Metric>& metrics, int ready,
                     int hold)
{
    umask(0);
    std::vector<void*> ptrs;
    std::vector<pm_fdesc_t> desc = describe(metrics, ptrs);
    const int rc = pm_alloc(name.cluster.c_str(), name.service.c_str(), meta.c_str(), desc.data(),
                           static_cast<int>(desc.size()));
    if (rc == 0) {
        for (size_t i = 0; i < metrics.size(); ++i) {
            const uint64_t v = pattern(i);
            memcpy(ptrs[i], &v, size_of(metrics[i].type));
        }
    }
    Child::send(ready, rc);
    Child::hold(hold);
    return 0;
}

std::vector<Metric> many_long_names(size_t n)
{
    std::vector<Metric> out;
    for (size_t i = 0; i < n; ++i) {
        char name[64];
        snprintf(name, sizeof(name), "zz.metric.%03zu.with-a-name-long-enough-to-need-pages", i);
        out.push_back({name, static_cast<int16_t>(i % 4 * 4 + 3)});
    }
    return out;
}

}  // namespace

TEST(PmCheckName, AcceptsThreeToSixtyFourLettersDigitsDotsHyphensUnderscores)
{
    struct Case {
        const char* name;
        int rc;
    };
    const std::string s64(64, 'a');
    const std::string s65(65, 'a');
    const Case cases[] = {
        {"mrcp", 0},      {"a.b-c_d", 0},    {"abc", 0},          {"Tovi_ASR-09.x", 0}, {s64.c_str(), 0},
        {"ab", -1},       {"", -1},          {s65.c_str(), -1},   {"a/b/c", -1},        {"../x", -1},
        {"abc def", -1},  {"ab\xc3\xa9", -1}, {"abc:1", -1},      {nullptr, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(pm_check_name(c.name), c.rc) << (c.name ? c.name : "(null)");
}

TEST(PmAlloc, WritesTheFileByteForByte)
{
    struct Case {
        const char* label;
        std::string meta;
        std::vector<Metric> metrics;
    };
    const Case cases[] = {
        {"the plugin's eight counters", "", PLUGIN_METRICS},
        // Names of 7 and 8 characters sit either side of a padding step; the high type bits
        // belong to the monitor and are copied; -1 is an 8-byte type too.
        {"every size, mixed",
         "owner=zz;v=1",
         {{"one.b_1", 0}, {"eight.1", 13}, {"two.b_2", 5}, {"four.b_4", 8}, {"four.flagged", 0x7f0b},
          {"eight.b2", 12}, {"one.b_2", 1}, {"eight.neg", -1}}},
        {"metadata over three pages", "m", many_long_names(150)},
        {"no values", "nothing to see", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ShmName name;
        Child child([&](int ready, int hold) { return publish_and_hold(name, c.meta, c.metrics, ready, hold); });
        ASSERT_EQ(child.receive(), 0);

        const std::string bytes = zz_test::read_file(name.file);
        std::vector<uint64_t> values;
        for (size_t i = 0; i < c.metrics.size(); ++i) values.push_back(pattern(i));
        expect_layout(bytes, child.pid(), name.service, c.meta, c.metrics, values);

        struct stat st;
        ASSERT_EQ(stat(name.dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0330u);
        ASSERT_EQ(stat(name.file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        // Laid out under an exclusive lock, then shared: a monitor may lock it for reading.
        pid_t holder = 0;
        EXPECT_EQ(lock_seen(name.file, &holder), F_RDLCK);
        EXPECT_EQ(holder, child.pid());

        child.release();
        EXPECT_EQ(exit_code(child.wait()), 0);
    }
}

TEST(PmAlloc, PluginCountersMatchTheDocumentedExample)
{
    ShmName name;
    Child child([&](int ready, int hold) { return publish_and_hold(name, "", PLUGIN_METRICS, ready, hold); });
    ASSERT_EQ(child.receive(), 0);
    const std::string bytes = zz_test::read_file(name.file);
    ASSERT_EQ(bytes.size(), 2 * PAGE);
    EXPECT_EQ(bytes.substr(0, 4), "KLEZ");
    EXPECT_EQ(rd(bytes, 8, 4), 8);
    EXPECT_EQ(rd(bytes, 12, 4), 88);
    // The first value (mrcp.session.total) at the start of the second page.
    EXPECT_EQ(rd(bytes, 24 + 4, 2), static_cast<int64_t>(PAGE - 24));
    EXPECT_EQ(bytes.substr(PAGE, 8), std::string(8, '\x01'));
    child.release();
    EXPECT_EQ(exit_code(child.wait()), 0);
}

TEST(PmAlloc, MetadataPagesAreReadOnlyInTheProcess)
{
    ShmName name;
    Child child([&](int ready, int) {
        std::vector<void*> ptrs;
        std::vector<pm_fdesc_t> desc = describe(PLUGIN_METRICS, ptrs);
        const int rc = pm_alloc(name.cluster.c_str(), name.service.c_str(), "", desc.data(), 8);
        Child::send(ready, rc);
        if (rc != 0) return 1;
        *static_cast<volatile uint64_t*>(ptrs[0]) = 7;   // values stay writable
        signal(SIGSEGV, SIG_DFL);
        volatile char* header = static_cast<char*>(ptrs[0]) - PAGE;
        header[4] = 0;   // the pid field
        return 0;
    });
    ASSERT_EQ(child.receive(), 0);
    const int status = child.wait();
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << "status " << status;
    const std::string bytes = zz_test::read_file(name.file);
    EXPECT_EQ(rd(bytes, 4, 4), child.pid());
    EXPECT_EQ(bytes[PAGE], 7);
}

TEST(PmAlloc, PublishesOncePerProcess)
{
    ShmName name;
    ShmName other;
    Child child([&](int ready, int) {
        std::vector<void*> ptrs;
        std::vector<pm_fdesc_t> desc = describe(PLUGIN_METRICS, ptrs);
        // A refused name is not a publication.
        Child::send(ready, pm_alloc("x", name.service.c_str(), "", desc.data(), 8));
        Child::send(ready, pm_alloc(name.cluster.c_str(), name.service.c_str(), "", desc.data(), 8));
        void* const first = ptrs[0];
        Child::send(ready, pm_alloc(name.cluster.c_str(), name.service.c_str(), "", desc.data(), 8));
        Child::send(ready, pm_alloc(other.cluster.c_str(), other.service.c_str(), "", desc.data(), 8));
        Child::send(ready, ptrs[0] == first ? 0 : 1);
        return 0;
    });
    EXPECT_EQ(child.receive(), EINVAL);
    EXPECT_EQ(child.receive(), 0);
    EXPECT_EQ(child.receive(), EBUSY);
    EXPECT_EQ(child.receive(), EBUSY);
    EXPECT_EQ(child.receive(), 0) << "a refused call changed a value pointer";
    EXPECT_EQ(exit_code(child.wait()), 0);
    EXPECT_FALSE(zz_test::file_exists(other.file));
}

TEST(PmAlloc, RefusesBadArgumentsWithoutCreatingAnything)
{
    ShmName name;
    Child child([&](int ready, int) {
        std::vector<void*> ptrs;
        std::vector<pm_fdesc_t> good = describe(PLUGIN_METRICS, ptrs);
        std::vector<pm_fdesc_t> no_name = good;
        no_name[3].name = nullptr;
        std::vector<pm_fdesc_t> no_valuep = good;
        no_valuep[7].valuep = nullptr;
        // 4000 values: the last records' offsets no longer fit 16 bits.
        std::vector<Metric> huge_metrics(4000, Metric{"v.huge", 15});
        std::vector<void*> huge_ptrs;
        std::vector<pm_fdesc_t> huge = describe(huge_metrics, huge_ptrs);
        const std::string c = name.cluster;
        const std::string s = name.service;
        const std::string s65(65, 's');
        struct Case {
            const char* cluster;
            const char* service;
            const char* meta;
            const pm_fdesc_t* desc;
            int count;
        };
        const Case cases[] = {
            {"a/b", s.c_str(), "", good.data(), 8},           {nullptr, s.c_str(), "", good.data(), 8},
            {c.c_str(), "..", "", good.data(), 8},            {c.c_str(), s65.c_str(), "", good.data(), 8},
            {c.c_str(), nullptr, "", good.data(), 8},         {c.c_str(), s.c_str(), nullptr, good.data(), 8},
            {c.c_str(), s.c_str(), "", good.data(), -1},      {c.c_str(), s.c_str(), "", nullptr, 8},
            {c.c_str(), s.c_str(), "", no_name.data(), 8},    {c.c_str(), s.c_str(), "", no_valuep.data(), 8},
            {c.c_str(), s.c_str(), "", huge.data(), 4000},
        };
        for (const auto& k : cases) Child::send(ready, pm_alloc(k.cluster, k.service, k.meta, k.desc, k.count));
        Child::send(ready, access(name.dir.c_str(), F_OK) == 0 ? 1 : 0);
        // None of them counted as the process's publication.
        Child::send(ready, pm_alloc(c.c_str(), s.c_str(), "", good.data(), 8));
        return 0;
    });
    for (int i = 0; i < 11; ++i) EXPECT_EQ(child.receive(), EINVAL) << "case " << i;
    EXPECT_EQ(child.receive(), 0) << "a refused call created the directory";
    EXPECT_EQ(child.receive(), 0);
    EXPECT_EQ(exit_code(child.wait()), 0);
}

TEST(PmAlloc, AnotherProcessPublishingTheSameNameFailsOnTheLock)
{
    ShmName name;
    Child owner([&](int ready, int hold) { return publish_and_hold(name, "", PLUGIN_METRICS, ready, hold); });
    ASSERT_EQ(owner.receive(), 0);

    Child second([&](int ready, int) {
        std::vector<void*> ptrs;
        std::vector<pm_fdesc_t> desc = describe(PLUGIN_METRICS, ptrs);
        Child::send(ready, pm_alloc(name.cluster.c_str(), name.service.c_str(), "", desc.data(), 8));
        Child::send(ready, ptrs[0] == nullptr ? 0 : 1);
        return 0;
    });
    const int rc = second.receive();
    EXPECT_TRUE(rc == EAGAIN || rc == EACCES) << rc;
    EXPECT_EQ(second.receive(), 0);
    EXPECT_EQ(exit_code(second.wait()), 0);

    // The owner's file is untouched and it still runs.
    const std::string bytes = zz_test::read_file(name.file);
    std::vector<uint64_t> values;
    for (size_t i = 0; i < PLUGIN_METRICS.size(); ++i) values.push_back(pattern(i));
    expect_layout(bytes, owner.pid(), name.service, "", PLUGIN_METRICS, values);
    owner.release();
    EXPECT_EQ(exit_code(owner.wait()), 0);
}

TEST(PmAlloc, NeverWritesThroughLinksOrIntoAnotherUsersDirectory)
{
    // The path is predictable in a world-writable place: whatever is planted there must not
    // get truncated or written.
    zz_test::TempDir tmp;
    const std::string victim = tmp.write("victim", "precious");
    enum class Plant { FileLink, DirLink, ForeignDir };
    struct Case {
        const char* label;
        Plant plant;
    };
    const Case cases[] = {
        {"the file is a symbolic link", Plant::FileLink},
        {"the directory is a symbolic link", Plant::DirLink},
        {"the directory belongs to another user", Plant::ForeignDir},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ShmName name;
        std::string link;
        if (c.plant == Plant::FileLink) {
            ASSERT_EQ(mkdir(name.dir.c_str(), 0700), 0);
            ASSERT_EQ(symlink(victim.c_str(), name.file.c_str()), 0);
        } else if (c.plant == Plant::DirLink) {
            ASSERT_EQ(symlink(tmp.path().c_str(), name.dir.c_str()), 0);
            link = name.dir;
        } else {
            if (geteuid() != 0) continue;   // only root can give a directory away
            ASSERT_EQ(mkdir(name.dir.c_str(), 0777), 0);
            ASSERT_EQ(chown(name.dir.c_str(), 65534, 65534), 0);
        }
        Child child([&](int ready, int) {
            std::vector<void*> ptrs;
            std::vector<pm_fdesc_t> desc = describe(PLUGIN_METRICS, ptrs);
            Child::send(ready, pm_alloc(name.cluster.c_str(), name.service.c_str(), "", desc.data(), 8));
            return 0;
        });
        const int rc = child.receive();
        EXPECT_TRUE(rc == ELOOP || rc == ENOTDIR || rc == EPERM) << rc;
        EXPECT_EQ(exit_code(child.wait()), 0);
        EXPECT_TRUE(zz_test::read_file(victim) == "precious") << "the planted target was written";
        EXPECT_FALSE(zz_test::file_exists(tmp.file(name.service)));
        if (!link.empty()) unlink(link.c_str());
    }
}

TEST(PmAlloc, RemovingOrReplacingTheFileEndsTheProcessWithStatus63)
{
    const char* const how[] = {"removed", "replaced"};
    for (const char* h : how) {
        SCOPED_TRACE(h);
        ShmName name;
        Child child([&](int ready, int hold) { return publish_and_hold(name, "", PLUGIN_METRICS, ready, hold); });
        ASSERT_EQ(child.receive(), 0);
        if (std::string(h) == "removed") {
            ASSERT_EQ(unlink(name.file.c_str()), 0);
        } else {
            const std::string tmp = name.file + ".new";
            zz_test::write_file(tmp, zz_test::read_file(name.file));
            ASSERT_EQ(rename(tmp.c_str(), name.file.c_str()), 0);
        }
        // The watchdog looks every 2 seconds; the child itself would wait for ever.
        EXPECT_EQ(exit_code(child.wait(milliseconds(15000))), 63);
    }
}
