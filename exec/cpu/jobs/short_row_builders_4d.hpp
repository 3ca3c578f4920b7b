#pragma once

// The residue builders of the matrix-scheme executors over short rows of depth_size x dimension words (the key
// layout). Each executor hands over where its jobs go; the builders are written once for all of them.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "velmora/exec/cpu/jobs/job.hpp"
#include "velmora/exec/cpu/jobs/job_builders.hpp"

namespace tamrel::fhe {

class ShortRowBuilders4D : public JobBuilders<ShortRowBuilders4D> {
public:
    /// Jobs go to `sink` (with their stage type); `length` words a row.
    using Sink = std::function<void(std::unique_ptr<Job>, std::uint8_t)>;
    ShortRowBuilders4D(Sink sink, int length) : sink_(std::move(sink)), length_(length) {}
    ShortRowBuilders4D(const ShortRowBuilders4D&) = delete;
    ShortRowBuilders4D& operator=(const ShortRowBuilders4D&) = delete;

    int coeff_count() const { return length_; }

private:
    friend class JobBuilders<ShortRowBuilders4D>;
    void take_job(std::unique_ptr<Job> job, std::uint8_t type) { sink_(std::move(job), type); }

    Sink sink_;
    int length_;
};

extern template class JobBuilders<ShortRowBuilders4D>;

}  // namespace tamrel::fhe
