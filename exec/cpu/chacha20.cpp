/*
 * Fills strided output with uniform or table-driven Gaussian samples. Each block yields four, one
 * per group of four words, and the index then skips ahead by four times stream_count.
 */
#include "exec/cpu/chacha20.hpp"

#include <cstddef>

namespace tamrel::fhe {

void cpu_rand_int(std::uint64_t* state, std::uint64_t* out, std::uint64_t range, std::int32_t offset, int count,
                  int stream_count) {
    // A zero stride would never end the loop.
    if (stream_count <= 0) return;
    const std::size_t advance = 4 * static_cast<std::size_t>(stream_count);
    std::uint64_t block[chacha20_state_words];
    // The signed cast makes a negative count write nothing. Groups are written whole: count 10
    // with one stream starts at 0, 4 and 8 and fills 12 words, so out needs that room.
    for (std::size_t done = 0; static_cast<long long>(done) < count; done += advance) {
        chacha20_block(state, block, static_cast<std::uint64_t>(stream_count));
        for (int g = 0; g < 4; ++g) out[done + g] = uniform_from_group(block + 4 * g, range, offset);
    }
}

void cpu_discrete_gaussian(std::uint64_t* state, std::uint64_t* out, const std::uint64_t* table, int support,
                           int levels, int count, int stream_count) {
    if (stream_count <= 0) return;
    const std::size_t advance = 4 * static_cast<std::size_t>(stream_count);
    std::uint64_t block[chacha20_state_words];
    for (std::size_t done = 0; static_cast<long long>(done) < count; done += advance) {
        chacha20_block(state, block, static_cast<std::uint64_t>(stream_count));
        for (int g = 0; g < 4; ++g) out[done + g] = gaussian_from_group(block + 4 * g, table, support, levels);
    }
}

}  // namespace tamrel::fhe
