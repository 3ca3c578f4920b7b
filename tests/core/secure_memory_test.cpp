#include "core/secure_memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/polynomial.hpp"
#include "exec/gpu/runtime/cuda_compat.hpp"
#include "tests/ckks/engine/engine_fixtures.hpp"
#if VELMORA_HOST_RUNTIME
#include "exec/gpu/runtime/host_inspect.hpp"
#endif

namespace tamrel::fhe {
namespace {

// What the release hook saw: each row's byte count and whether it was all zero when it went back.
struct Releases {
    std::map<const void*, std::size_t> bytes;
    std::size_t not_wiped = 0;
};
Releases* releases = nullptr;
std::mutex releases_mutex;  // worker threads release rows too

void record_release(const void* row, std::size_t bytes) {
    std::lock_guard lock(releases_mutex);
    if (releases == nullptr) return;
    releases->bytes[row] = bytes;
    const auto* words = static_cast<const unsigned char*>(row);
    for (std::size_t i = 0; i < bytes; ++i) {
        if (words[i] != 0) {
            ++releases->not_wiped;
            break;
        }
    }
}

// Watches the row releases of one scope.
class ReleaseWatch {
public:
    ReleaseWatch() {
        releases = &seen_;
        detail::set_row_release_observer(record_release);
    }
    ~ReleaseWatch() {
        detail::set_row_release_observer(nullptr);
        std::lock_guard lock(releases_mutex);
        releases = nullptr;
    }
    const Releases& seen() const { return seen_; }

private:
    Releases seen_;
};

TEST(SecureMemory, AReleasedRowIsWipedToItsLastByte) {
    ReleaseWatch watch;
    for (std::size_t count : {std::size_t{1}, std::size_t{7}, std::size_t{8192}}) {
        std::uint64_t* row = allocate_row<std::uint64_t>(count);
        ASSERT_EQ(reinterpret_cast<std::uintptr_t>(row) % 64, 0u);
        std::memset(row, 0xA5, count * sizeof(std::uint64_t));
        free_row(row);
        EXPECT_EQ(watch.seen().bytes.at(row), count * sizeof(std::uint64_t));
    }
    free_row<std::uint64_t>(nullptr);
    EXPECT_EQ(watch.seen().not_wiped, 0u);
}

// The keys, their squares and automorphisms, the errors and masks of key making and encryption: every row an
// engine frees goes back zeroed, and a released secret key's rows no longer hold its words.
class SecretRelease : public ::testing::TestWithParam<std::string> {};

TEST_P(SecretRelease, EveryReleasedRowIsWiped) {
    auto engine = testing_engine::make_engine(6, GetParam());
    ReleaseWatch watch;
    std::set<const void*> key_rows;
    {
        auto sk = engine->create_secret_key();
        for (const auto& polynomial : sk->polynomials()) {
            for (std::uint64_t* row : polynomial->rows()) key_rows.insert(row);
        }
        auto pk = engine->create_public_key(*sk);
        auto rlk = engine->create_relinearization_key(*sk);
        auto rotation = engine->create_fixed_rotation_key(*sk, 3);
        auto conjugation = engine->create_conjugation_key(*sk);
        auto ct = engine->encrypt(testing_engine::random_reals(8, 1), *pk);
        auto by_secret = engine->encrypt(testing_engine::random_reals(8, 2), *sk);
        auto custom = engine->create_secret_key(std::vector<std::int64_t>{1, -1, 0, 1});
        engine->decrypt(*engine->rotate(*ct, *rotation), *sk);
    }
    ASSERT_FALSE(key_rows.empty());
    for (const void* row : key_rows) EXPECT_EQ(watch.seen().bytes.count(row), 1u) << "a key row was not released";
    EXPECT_GT(watch.seen().bytes.size(), key_rows.size());
    EXPECT_EQ(watch.seen().not_wiped, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, SecretRelease, ::testing::Values("cpu", "parallel"));

#if VELMORA_HOST_RUNTIME
TEST(SecureMemory, HostRuntimeWipesDeviceMemoryItFrees) {
    std::size_t wiped_bytes = 0;
    static std::size_t* counter = nullptr;
    counter = &wiped_bytes;
    gpu::runtime::set_device_release_observer([](const void* pointer, std::size_t bytes) {
        const auto* data = static_cast<const unsigned char*>(pointer);
        for (std::size_t i = 0; i < bytes; ++i) {
            if (data[i] != 0) return;
        }
        *counter += bytes;
    });
    void* device = nullptr;
    ASSERT_EQ(cudaMalloc(&device, 4096), cudaSuccess);
    ASSERT_EQ(cudaMemset(device, 0x5A, 4096), cudaSuccess);
    ASSERT_EQ(cudaFree(device), cudaSuccess);
    gpu::runtime::set_device_release_observer(nullptr);
    EXPECT_EQ(wiped_bytes, 4096u);
}
#endif

}  // namespace
}  // namespace tamrel::fhe
