// Every test process ends with no device memory and no stream left: whatever a test builds on the host
// runtime (streams, device polynomials, tables, queues, engines in "gpu" mode) must give back what it took.
#include <gtest/gtest.h>

#include "velmora/runtime/host_inspect.hpp"

namespace tamrel::fhe {
namespace {

class DeviceLeakCheck : public ::testing::Environment {
public:
    void TearDown() override {
        const auto stats = gpu::runtime::device_memory_stats();
        EXPECT_EQ(stats.live_allocations, 0u) << stats.live_bytes << " bytes of device memory were never freed";
        EXPECT_EQ(gpu::runtime::live_stream_count(), 0u) << "streams were never destroyed";
    }
};

[[maybe_unused]] ::testing::Environment* const leak_check = ::testing::AddGlobalTestEnvironment(new DeviceLeakCheck);

}  // namespace
}  // namespace tamrel::fhe
