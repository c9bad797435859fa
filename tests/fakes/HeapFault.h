#pragma once
// A fault inside the allocator, for the tests of the crash path: heap corruption that makes free
// fault while it holds its arena's lock. A free chunk's link is overwritten, and freeing its
// neighbour follows that link when it merges the two. (The C library's allocator; the sanitizer
// builds have their own, where nothing of this happens.) From then on every allocation blocks.
#include <cstdint>
#include <cstdlib>

namespace zavo_test {

[[gnu::noinline, gnu::no_sanitize_address, gnu::no_sanitize_undefined]] inline void
FreeCorrupted() {
    // Too large for the per-thread caches: freed chunks go to the arena's own lists.
    constexpr std::size_t kSize = 0x500;
    char* volatile first = static_cast<char*>(std::malloc(kSize));
    char* volatile second = static_cast<char*>(std::malloc(kSize));
    // Keeps the second from merging with the top; as large, so that it is not served from
    // the small chunks that are free elsewhere.
    void* volatile fence = std::malloc(kSize);
    std::free(second);
    *reinterpret_cast<volatile std::uintptr_t*>(second) = 0x10;  // its forward link
    std::free(first);
    (void)fence;
}

}  // namespace zavo_test
