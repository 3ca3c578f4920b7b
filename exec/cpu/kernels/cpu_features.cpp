/*
 * Decides at run time whether the AVX-512 and IFMA code paths may be used. Hardware detection runs
 * once and is cached, while two relaxed atomic flags let callers switch each path off and on
 * again.
 */
#include "velmora/exec/cpu/kernels/cpu_features.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace tamrel::fhe {
namespace {

bool detect_avx512() {
#if VELMORA_HAVE_AVX512_KERNELS
    const char* off = std::getenv("VELMORA_NO_AVX512");
    // Only the exact value "1" turns detection off.
    if (off != nullptr && std::strcmp(off, "1") == 0) return false;
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw");
#else
    return false;
#endif
}

std::atomic<bool>& vector_flag() {
    static std::atomic<bool> flag{cpu_has_avx512()};
    return flag;
}

std::atomic<bool> ifma_flag{true};

}  // namespace

bool cpu_has_avx512() {
    static const bool has = detect_avx512();
    return has;
}

bool cpu_has_avx512_ifma() {
#if VELMORA_HAVE_AVX512_KERNELS
    // Calling cpu_has_avx512 first makes the environment switch disable IFMA too.
    static const bool has = cpu_has_avx512() && __builtin_cpu_supports("avx512ifma");
    return has;
#else
    return false;
#endif
}

namespace detail {

bool vector_path_enabled() { return vector_flag().load(std::memory_order_relaxed); }

void set_vector_path_enabled(bool enabled) {
    // A request to enable has no effect where the CPU check failed.
    vector_flag().store(enabled && cpu_has_avx512(), std::memory_order_relaxed);
}

// The hardware check is made on reading, so the setter can store its argument unfiltered.
bool ifma_path_enabled() { return cpu_has_avx512_ifma() && ifma_flag.load(std::memory_order_relaxed); }

void set_ifma_path_enabled(bool enabled) { ifma_flag.store(enabled, std::memory_order_relaxed); }

}  // namespace detail
}  // namespace tamrel::fhe
