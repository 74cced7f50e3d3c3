// Preloaded (LD_PRELOAD) into a command the benchmarks measure: counts the
// bytes of the blocks the allocator has handed out and not taken back (their
// malloc_usable_size) and, at exit, writes their peak in bytes to the file
// that SORVEL_HEAP_PEAK_FILE names. Every allocation of the process comes
// through here, glibc's own and those of the libraries it loads; the blocks
// themselves are glibc's.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);
extern void __libc_free(void *block);
extern void *__libc_memalign(size_t alignment, size_t size);
extern void *__libc_valloc(size_t size);
extern void *__libc_pvalloc(size_t size);

static atomic_llong in_use;
static atomic_llong peak;

static void *counted(void *block) {
    if (block) {
        long long now = atomic_fetch_add(&in_use, (long long)malloc_usable_size(block)) +
                        (long long)malloc_usable_size(block);
        long long seen = atomic_load(&peak);
        while (now > seen && !atomic_compare_exchange_weak(&peak, &seen, now)) {
        }
    }
    return block;
}

static void uncount(void *block) {
    if (block)
        atomic_fetch_sub(&in_use, (long long)malloc_usable_size(block));
}

void *malloc(size_t size) { return counted(__libc_malloc(size)); }

void *calloc(size_t count, size_t size) { return counted(__libc_calloc(count, size)); }

void free(void *block) {
    uncount(block);
    __libc_free(block);
}

void *realloc(void *block, size_t size) {
    long long old_size = block ? (long long)malloc_usable_size(block) : 0;
    void *resized = __libc_realloc(block, size);
    if (!resized) {
        // realloc(block, 0) frees block; a failure leaves it as it was.
        if (size == 0)
            atomic_fetch_sub(&in_use, old_size);
        return NULL;
    }
    if (resized == block) {
        atomic_fetch_sub(&in_use, old_size);
        return counted(resized);
    }
    // A moved block: the new one was taken before the old one went back.
    counted(resized);
    atomic_fetch_sub(&in_use, old_size);
    return resized;
}

void *reallocarray(void *block, size_t count, size_t size) {
    size_t bytes;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return NULL;
    }
    return realloc(block, bytes);
}

void *memalign(size_t alignment, size_t size) { return counted(__libc_memalign(alignment, size)); }

void *aligned_alloc(size_t alignment, size_t size) {
    return counted(__libc_memalign(alignment, size));
}

int posix_memalign(void **result, size_t alignment, size_t size) {
    if (alignment % sizeof(void *) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0)
        return EINVAL;
    void *block = counted(__libc_memalign(alignment, size));
    if (!block)
        return ENOMEM;
    *result = block;
    return 0;
}

void *valloc(size_t size) { return counted(__libc_valloc(size)); }

void *pvalloc(size_t size) { return counted(__libc_pvalloc(size)); }

// Only calls that allocate nothing: the process is ending.
__attribute__((destructor)) static void write_peak(void) {
    const char *path = getenv("SORVEL_HEAP_PEAK_FILE");
    if (!path)
        return;
    char digits[24];
    char *end = digits + sizeof digits;
    char *start = end;
    unsigned long long bytes = (unsigned long long)atomic_load(&peak);
    do
        *--start = (char)('0' + bytes % 10);
    while ((bytes /= 10) != 0);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // A failed write leaves the file empty, which the bench reports.
    ssize_t written = write(fd, start, (size_t)(end - start));
    (void)written;
    close(fd);
}
