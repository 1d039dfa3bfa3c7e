#pragma once
// Counts the bytes the program holds on the heap and their peak, by replacing the global
// allocation functions, so that a benchmark can state the memory an operation needs beside its
// time. Include it in one source file of a benchmark program only.
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace tovu::bench {

inline std::atomic<std::size_t> g_heap_now{0};
inline std::atomic<std::size_t> g_heap_peak{0};

inline void* counted(void* p) {
    if (!p) throw std::bad_alloc();
    const std::size_t now = g_heap_now.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t peak = g_heap_peak.load();
    while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
    }
    return p;
}

inline void uncounted(void* p) {
    if (!p) return;
    g_heap_now.fetch_sub(malloc_usable_size(p));
    std::free(p);
}

// The peak bytes held above what was held when it started, over the run of `work`.
template <typename Work>
std::size_t peak_heap_of(Work&& work) {
    const std::size_t before = g_heap_now.load();
    g_heap_peak.store(before);
    work();
    return g_heap_peak.load() - before;
}

}  // namespace tovu::bench

void* operator new(std::size_t n) { return tovu::bench::counted(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n) { return tovu::bench::counted(std::malloc(n ? n : 1)); }
void* operator new(std::size_t n, std::align_val_t a) {
    return tovu::bench::counted(std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) & ~(static_cast<std::size_t>(a) - 1)));
}
void operator delete(void* p) noexcept { tovu::bench::uncounted(p); }
void operator delete[](void* p) noexcept { tovu::bench::uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { tovu::bench::uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { tovu::bench::uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { tovu::bench::uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { tovu::bench::uncounted(p); }
