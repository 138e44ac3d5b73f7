/* A write-fault library for the functional tests, loaded with LD_PRELOAD.
 *
 * It counts the writes a process makes to files whose path holds a chosen
 * text, and makes the k-th of them fail as a full disk does (ENOSPC), or
 * every one from the k-th on, or kills the process with SIGKILL just before
 * the k-th reaches the file. A test arms it through a control file whose path
 * is in QUENDAL_WRITE_FAULT; a line "<mode> <k> <text>" arms it, an empty file
 * disarms it. Each change of the file restarts the count, and the count of
 * matching writes seen since then is kept in "<control file>.count".
 * Modes: "once", "from", "kill"; and "free", for which k is a number of
 * bytes: statvfs of a path that holds the text then reports only that much
 * room, as on a nearly full disk (writes are left alone). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum mode { MODE_OFF, MODE_ONCE, MODE_FROM, MODE_KILL, MODE_FREE };

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static struct timespec g_mtime;
static ino_t g_ino;
static off_t g_size = -1;
static enum mode g_mode = MODE_OFF;
static long g_k;
static long g_seen;
static char g_text[1024];

/* Raw system calls: the library's own I/O must not count or recurse. */
static ssize_t raw_read(int fd, void* buf, size_t n) { return syscall(SYS_read, fd, buf, n); }
static ssize_t raw_write(int fd, const void* buf, size_t n) { return syscall(SYS_write, fd, buf, n); }
static int raw_open(const char* path, int flags) { return (int)syscall(SYS_openat, AT_FDCWD, path, flags, 0644); }
static int raw_close(int fd) { return (int)syscall(SYS_close, fd); }

/* Reloads the control file when it changed; called with g_lock held. */
static void reload(const char* ctl)
{
    struct stat st;
    if (syscall(SYS_newfstatat, AT_FDCWD, ctl, &st, 0) != 0) {
        if (g_size != -1) { g_mode = MODE_OFF; g_size = -1; g_seen = 0; }
        return;
    }
    if (st.st_ino == g_ino && st.st_size == g_size && st.st_mtim.tv_sec == g_mtime.tv_sec &&
        st.st_mtim.tv_nsec == g_mtime.tv_nsec) return;
    g_ino = st.st_ino;
    g_size = st.st_size;
    g_mtime = st.st_mtim;
    g_mode = MODE_OFF;
    g_seen = 0;
    char buf[1100];
    int fd = raw_open(ctl, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = raw_read(fd, buf, sizeof(buf) - 1);
    raw_close(fd);
    if (n <= 0) return;
    buf[n] = '\0';
    char mode[16];
    int used = 0;
    if (sscanf(buf, "%15s %ld %n", mode, &g_k, &used) < 2 || g_k < 1) return;
    size_t len = strcspn(buf + used, "\n");
    if (len == 0 || len >= sizeof(g_text)) return;
    memcpy(g_text, buf + used, len);
    g_text[len] = '\0';
    if (strcmp(mode, "once") == 0) g_mode = MODE_ONCE;
    else if (strcmp(mode, "from") == 0) g_mode = MODE_FROM;
    else if (strcmp(mode, "kill") == 0) g_mode = MODE_KILL;
    else if (strcmp(mode, "free") == 0) g_mode = MODE_FREE;
}

static void store_count(const char* ctl)
{
    char path[4200], num[32];
    if (snprintf(path, sizeof(path), "%s.count", ctl) >= (int)sizeof(path)) return;
    int fd = raw_open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return;
    int len = snprintf(num, sizeof(num), "%ld\n", g_seen);
    (void)!raw_write(fd, num, (size_t)len);
    raw_close(fd);
}

/* Whether this write to fd must fail; it may not return at all (kill). */
static int must_fail(int fd)
{
    const char* ctl = getenv("QUENDAL_WRITE_FAULT");
    if (!ctl || !*ctl) return 0;
    int saved = errno, fail = 0;
    pthread_mutex_lock(&g_lock);
    reload(ctl);
    if (g_mode != MODE_OFF) {
        char link[64], path[4096];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
        ssize_t n = syscall(SYS_readlinkat, AT_FDCWD, link, path, sizeof(path) - 1);
        if (n > 0) {
            path[n] = '\0';
            if (strstr(path, g_text)) {
                ++g_seen;
                store_count(ctl);
                if (g_mode == MODE_KILL && g_seen == g_k) kill(getpid(), SIGKILL);
                fail = (g_mode == MODE_ONCE && g_seen == g_k) || (g_mode == MODE_FROM && g_seen >= g_k);
            }
        }
    }
    pthread_mutex_unlock(&g_lock);
    errno = saved;
    return fail;
}

#define NEXT(name) static __typeof__(name)* next; if (!next) next = (__typeof__(name)*)dlsym(RTLD_NEXT, #name)

ssize_t write(int fd, const void* buf, size_t n)
{
    NEXT(write);
    if (must_fail(fd)) { errno = ENOSPC; return -1; }
    return next(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off)
{
    NEXT(pwrite);
    if (must_fail(fd)) { errno = ENOSPC; return -1; }
    return next(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off)
{
    NEXT(pwrite64);
    if (must_fail(fd)) { errno = ENOSPC; return -1; }
    return next(fd, buf, n, off);
}

ssize_t writev(int fd, const struct iovec* iov, int cnt)
{
    NEXT(writev);
    if (must_fail(fd)) { errno = ENOSPC; return -1; }
    return next(fd, iov, cnt);
}

ssize_t pwritev(int fd, const struct iovec* iov, int cnt, off_t off)
{
    NEXT(pwritev);
    if (must_fail(fd)) { errno = ENOSPC; return -1; }
    return next(fd, iov, cnt, off);
}

size_t fwrite(const void* buf, size_t size, size_t n, FILE* f)
{
    NEXT(fwrite);
    if (size && n && must_fail(fileno(f))) { errno = ENOSPC; return 0; }
    return next(buf, size, n, f);
}

/* In "free" mode, the room statvfs reports for a path holding the text. */
static void cap_free(const char* path, struct statvfs* st)
{
    const char* ctl = getenv("QUENDAL_WRITE_FAULT");
    if (!ctl || !*ctl || !path) return;
    pthread_mutex_lock(&g_lock);
    reload(ctl);
    if (g_mode == MODE_FREE && strstr(path, g_text) && st->f_frsize > 0) {
        st->f_bavail = st->f_bfree = (fsblkcnt_t)((unsigned long)g_k / st->f_frsize);
    }
    pthread_mutex_unlock(&g_lock);
}

int statvfs(const char* path, struct statvfs* st)
{
    NEXT(statvfs);
    int res = next(path, st);
    if (res == 0) cap_free(path, st);
    return res;
}

int statvfs64(const char* path, struct statvfs64* st)
{
    NEXT(statvfs64);
    int res = next(path, st);
    if (res == 0) cap_free(path, (struct statvfs*)st);
    return res;
}
