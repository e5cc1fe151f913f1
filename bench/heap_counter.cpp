// The heap counter's replacements of malloc and its relatives, counting every block.
#include "heap_counter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

// glibc's own allocator under its exported internal names.
extern "C" {
// The replacements below must call these names: calling malloc from inside malloc would recurse
// without end.
void* __libc_malloc(std::size_t size);
void __libc_free(void* block);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

// Constant-initialized, so blocks allocated before main or by other static constructors are
// counted correctly.
std::atomic<std::ptrdiff_t> inUseBytes{0};
std::atomic<std::ptrdiff_t> peakBytes{0};

void added(void* block)
{
    if (block == nullptr) {
        return;
    }
    // The usable size can exceed the size asked for; removed() reads the same figure, so a block's
    // two entries cancel out.
    const auto size = static_cast<std::ptrdiff_t>(malloc_usable_size(block));
    const std::ptrdiff_t now = inUseBytes.fetch_add(size, std::memory_order_relaxed) + size;
    std::ptrdiff_t high = peakBytes.load(std::memory_order_relaxed);
    // A failed exchange reloads high, so a larger peak from another thread is never lowered. With
    // high 120 and now 150 it stores 150, but if another thread has stored 160 meanwhile, the loop
    // ends.
    while (now > high && !peakBytes.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
    }
}

void removed(void* block)
{
    if (block != nullptr) {
        inUseBytes.fetch_sub(static_cast<std::ptrdiff_t>(malloc_usable_size(block)),
                             std::memory_order_relaxed);
    }
}

}  // namespace

namespace heap_counter {

std::ptrdiff_t inUse() { return inUseBytes.load(); }

void resetPeak() { peakBytes.store(inUseBytes.load()); }

std::ptrdiff_t peak() { return peakBytes.load(); }

}  // namespace heap_counter

extern "C" {

void* malloc(std::size_t size)
{
    void* block = __libc_malloc(size);
    added(block);
    return block;
}

void free(void* block)
{
    // Must come before the release, because the size is read from the block itself.
    removed(block);
    __libc_free(block);
}

void* calloc(std::size_t count, std::size_t size)
{
    void* block = __libc_calloc(count, size);
    added(block);
    return block;
}

void* realloc(void* block, std::size_t size)
{
    // Read up front, since the old block may be gone after the call.
    const auto before = static_cast<std::ptrdiff_t>(block != nullptr ? malloc_usable_size(block) : 0);
    void* moved = __libc_realloc(block, size);
    if (moved == nullptr) {
        // Freed for size 0, untouched on failure.
        if (size == 0) {
            inUseBytes.fetch_sub(before, std::memory_order_relaxed);
        }
        return nullptr;
    }
    // Taking the old size off first means growing 100 bytes to 200 lifts the count, and at most
    // the peak, by 100 rather than 200.
    inUseBytes.fetch_sub(before, std::memory_order_relaxed);
    added(moved);
    return moved;
}

void* reallocarray(void* block, std::size_t count, std::size_t size)
{
    std::size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    // realloc does the counting, so nothing is added here.
    return realloc(block, total);
}

void* memalign(std::size_t alignment, std::size_t size)
{
    void* block = __libc_memalign(alignment, size);
    added(block);
    return block;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, std::size_t alignment, std::size_t size)
{
    // A power of two shares no bit with its predecessor: 16 & 15 is 0, while 24 & 23 is 16 and is
    // refused.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    void* block = memalign(alignment, size);
    if (block == nullptr) {
        // Errors are returned as the result, and *out is written only on success.
        return ENOMEM;
    }
    *out = block;
    return 0;
}

void* valloc(std::size_t size) { return memalign(4096, size); }

// Rounds up to whole 4096-byte units: 5000 becomes 8192, and 4096 stays as it is.
void* pvalloc(std::size_t size) { return memalign(4096, (size + 4095) & ~std::size_t{4095}); }

}  // extern "C"
