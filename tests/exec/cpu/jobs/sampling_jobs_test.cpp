#include "velmora/exec/cpu/jobs/sampling_jobs.hpp"

#include <gtest/gtest.h>

#include "velmora/exec/cpu/executors/job_graph.hpp"
#include "velmora/exec/cpu/random/random_context.hpp"
#include "tests/exec/cpu/jobs/sampling_fixtures.hpp"

namespace tamrel::fhe {
namespace {

using testing::kKey;
using testing::kNonce;

TEST(SamplingJobs, CutByStreamWithShortenedLastRounds) {
    Polynomial out(0, 2, DataFlag::none, 4096);
    std::vector<Word> states(3 * 16);
    testing::expect_cut_into_three_streams(UniformDistributionJob(states.data(), &out, 97, 0, 4096, 1, 3), out.row(1),
                                           states.data());
    EXPECT_EQ(UniformDistributionJob(states.data(), &out, 97, 0, 4096, 0, 1).make_tasks(8).size(), 1u);
    EXPECT_TRUE(UniformDistributionJob(states.data(), &out, 97, 0, 4096, 0, 0).make_tasks(8).empty());
}

// Draws through the graph match the direct draws of a context with the same seed, also when a later draw
// is placed from a lane whose baseline would let it overtake an earlier one.
TEST(SamplingJobs, GraphDrawsEqualDirectDrawsInSubmissionOrder) {
    constexpr int kN = 64;
    const Word twice_q[1] = {Word{1} << 61};
    for (int workers : {1, 3, 4}) {
        RandomContext direct(workers, kN, kKey, kNonce);
        RandomContext parallel(workers, kN, kKey, kNonce);
        std::vector<Word> uniform_a(kN), uniform_b(kN);
        direct.sample_uniform(uniform_a.data(), 1000003, -5);
        direct.sample_uniform(uniform_b.data(), Word{1} << 40, 0);
        SampleRow gaussian = direct.sample_discrete_gaussian();

        JobGraph graph(workers, 6, 5);
        Polynomial a(0, 1, DataFlag::none, kN), sum(0, 1, DataFlag::none, kN), b(0, 2, DataFlag::none, kN),
            e(0, 1, DataFlag::none, kN);
        graph.uniform_distribution(parallel, &a, 1000003, -5, 0);  // stage 0
        graph.mont_add(&a, &a, &sum, twice_q, 1);                    // stage 1
        graph.switch_lane(1);
        graph.set_barrier();
        graph.uniform_distribution(parallel, &b, Word{1} << 40, 0, 1);  // stage 2
        graph.switch_lane(0);
        graph.discrete_gaussian(parallel, &e);  // lane 0's baseline is 0, yet it must follow the draw of b
        EXPECT_EQ(graph.last_writer().at(e.data()), 2);
        graph.flush();
        EXPECT_EQ(std::vector<Word>(a.row(0), a.row(0) + kN), uniform_a) << workers;
        EXPECT_EQ(std::vector<Word>(b.row(1), b.row(1) + kN), uniform_b) << workers;
        EXPECT_EQ(std::vector<Word>(e.row(0), e.row(0) + kN), std::vector<Word>(gaussian.get(), gaussian.get() + kN))
            << workers;
    }
}

TEST(SamplingJobs, StreamCountMustBeAMultipleOfTheWorkerCount) {
    RandomContext context(3, 64, kKey, kNonce);
    Polynomial out(0, 1, DataFlag::none, 64);
    JobGraph graph(2, 6, 5);
    try {
        graph.discrete_gaussian(context, &out);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "the random context has 3 streams, not a multiple of the job graph's 2 workers");
    }
    EXPECT_TRUE(graph.stages().empty());
}

}  // namespace
}  // namespace tamrel::fhe
