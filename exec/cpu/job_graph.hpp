#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "exec/cpu/conversion_jobs.hpp"
#include "exec/cpu/fft_job.hpp"
#include "exec/cpu/job.hpp"
#include "exec/cpu/layout_jobs.hpp"
#include "exec/cpu/montgomery_jobs.hpp"
#include "exec/cpu/ntt_jobs.hpp"
#include "exec/cpu/power_of_two_jobs.hpp"
#include "exec/cpu/release_job.hpp"
#include "exec/cpu/sampling_jobs.hpp"
#include "exec/cpu/slot_jobs.hpp"
#include "exec/cpu/task_router.hpp"
#include "exec/cpu/worker_pool.hpp"

namespace tamrel::fhe {

/// Kinds of stage. Jobs join only a stage of their own kind; the flush runs each kind its own way.
namespace stage_type {
inline constexpr std::uint8_t compute = 0;
inline constexpr std::uint8_t release = 1;
inline constexpr std::uint8_t sampling = 2;
inline constexpr std::uint8_t ntt = 3;
inline constexpr std::uint8_t intt = 4;
inline constexpr std::uint8_t fft = 5;
inline constexpr std::uint8_t double_domain = 6;
}  // namespace stage_type

/// A job in a stage list, with the lane that was current when it was submitted.
template <class J>
struct StageEntry {
    std::unique_ptr<J> job;
    int lane = 0;
};

/// Grows `list` so that the next push_back cannot throw.
template <class Entry>
void reserve_one_more(std::vector<Entry>& list) {
    if (list.size() == list.capacity()) list.reserve(list.empty() ? 4 : 2 * list.size());
}

/// One stage: jobs whose tasks run together in one pool batch (one per plan entry for transforms).
/// Only the list of the stage's own type is used. Destroying a stage deletes its jobs, run or not.
struct JobStage {
    int index = 0;
    std::uint8_t type = stage_type::compute;
    std::vector<StageEntry<Job>> jobs;  // compute and sampling
    std::vector<StageEntry<ReleaseJobInterface>> releases;
    std::vector<StageEntry<NTTJob>> ntt_jobs;
    std::vector<StageEntry<INTTJob>> intt_jobs;
    std::vector<StageEntry<FFTJob>> fft_jobs;
    std::vector<StageEntry<Job>> double_jobs;
};

/// The executor of "parallel" mode. Builders place jobs into stages by data dependency; `flush` runs
/// the stages in order, cutting each job into tasks and waiting for the pool after every batch, then
/// forgets everything.
///
/// Ordering rests on storage identities only. A job goes after the last writer of each input, after the
/// last reader of its output (a writer never overtakes an earlier reader), after the last writer of its
/// output, and not below its lane's baseline. A job may share the stage of its output's last writer when
/// both write that object row by row (`Job::writes_by_row`): their tasks on one slice share an output
/// pointer and so run on one worker in submission order. A sampling job also advances its stream
/// states, so draws keep their submission order across lanes. A release goes after every stage that
/// holds jobs, whatever their lane. These rules only add order to what a lane barrier gives, so the
/// words computed never depend on the placement.
///
/// Everything here runs on the owner's thread; workers run only the tasks of the current batch.
class JobGraph : public TaskRouter {
public:
    JobGraph(int thread_count, int log_coeff_count, int log_fft_size);
    JobGraph(const JobGraph&) = delete;
    JobGraph& operator=(const JobGraph&) = delete;
    /// Jobs still staged are deleted without running; the pool stops and joins its threads.
    ~JobGraph() = default;

    /// Places and records a compute (0) or sampling (2) job. Throws `std::invalid_argument` for another
    /// stage type and `std::runtime_error` for a job without a CPU form; the job is then deleted.
    void submit(std::unique_ptr<Job> job, std::uint8_t type);
    /// The same for a double-domain job (stage type 6).
    void submit_double(std::unique_ptr<Job> job);
    /// Transform jobs go to stages of their own kind (3, 4, 5), cut by the level plans at the flush.
    void submit_ntt(std::unique_ptr<NTTJob> job);
    void submit_intt(std::unique_ptr<INTTJob> job);
    void submit_fft(std::unique_ptr<FFTJob> job);
    /// Defers the deletion of `payload` (null accepted) until every job submitted so far has run.
    template <class T>
    void release(T* payload);

    /// The index of the stage a job of `type` would join, appending a stage when none fits. Updates
    /// the current lane's highest stage; does not take the job.
    int place(const Job& job, std::uint8_t type);

    /// Runs every stage in index order, then resets. When a task throws, the graph still resets (jobs
    /// of the stages not run are deleted unrun, their releases freeing the payloads) and rethrows.
    void flush();

    /// No later job of the current lane goes below the current stage count.
    void set_barrier();
    /// `set_barrier` for the current lane and for every lane that has a saved baseline.
    void set_barrier_all_lanes();
    /// Saves the current lane's baseline, makes `lane` current and returns its baseline (0 when new).
    int switch_lane(int lane);

    // Builders: one per operation of the executor vocabulary. Operands come first (inputs, then the
    // output), then the job's fields in declared order without those the graph fills: the row length n
    // is N unless the operation takes it. Per-limb tables are positioned at the job's first prime.

    void mont_mult(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* q, const Word* k, int limbs,
                   int offset_a, int offset_b);
    void mont_mult_add(PolyInterface* a, PolyInterface* b, PolyInterface* acc, const Word* twice_q, const Word* q,
                       const Word* k, int limbs, int offset_a, int offset_b);
    void mont_enter(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q, const Word* k, int limbs,
                    int n, int offset_in, int offset_out);
    void mont_enter_tiled(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q, const Word* k,
                          int limbs, int row_in, int offset_out);
    void mont_enter_exit(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q, const Word* k,
                         int limbs, int offset_in, int offset_out);
    void mont_enter_exit_reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q,
                                        const Word* k, int limbs);
    void mont_enter_tiled_add(PolyInterface* in, PolyInterface* acc, const Word* c, const Word* twice_q,
                              const Word* q, const Word* k, int limbs, int row_in, int offset_out);
    void mont_enter_tiled_add_reduce_2q_to_q(PolyInterface* in, PolyInterface* acc, const Word* c,
                                             const Word* twice_q, const Word* q, const Word* k, int limbs, int row_in,
                                             int offset_out);
    void mont_sub_tiled_enter(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* c,
                              const Word* twice_q, const Word* q, const Word* k, int limbs, int offset_a, int row_b,
                              int offset_out);
    void mont_sub_enter_reduce_2q_to_q(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* c,
                                       const Word* twice_q, const Word* q, const Word* k, int limbs, int offset_a,
                                       int offset_b, int offset_out);
    void mont_add(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q, int limbs);
    void add_tiled(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q, int limbs);
    void sub_tiled(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q, int limbs,
                   int offset_a, int row_b, int offset_out);
    void mont_add_reduce_2q_to_q(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q,
                                 const Word* q, int limbs, int offset_a, int offset_b, int offset_out);
    void mont_sub_reduce_2q_to_q(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q,
                                 const Word* q, int limbs);
    void reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* q, int limbs, int offset_in,
                        int offset_out);
    void make_signed(PolyInterface* in, PolyInterface* out, const Word* q, const Word* half_q, int limbs, int n);
    void tile_unsigned(PolyInterface* in, PolyInterface* out, const Word* q, int limbs);
    void make_unsigned_reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* q, int limbs, int n);
    void tile_unsigned_reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* q, int limbs, int n,
                                      int row_in, int offset_out);
    void negate_make_unsigned(PolyInterface* in, PolyInterface* out, const Word* q, int limbs);
    void concatenate_tile_unsigned(PolyInterface* hi, PolyInterface* lo, PolyInterface* out, const Word* q,
                                   int limbs);

    /// Once over N words: out row 0 = (in row `row_in` > threshold).
    void get_rounder(PolyInterface* in, PolyInterface* out, Word threshold, int row_in);

    void copy(PolyInterface* in, PolyInterface* out, int limbs, int offset_in, int offset_out);
    /// The one polynomial is read and written: n words of rows first_row + i set to zero.
    void zero_fill(PolyInterface* out, int limbs, int n, int first_row);
    /// Row i = the N words at source + i·N.
    void copy_to_polynomial(const Word* source, PolyInterface* out, int limbs);
    /// Row i = in row i with scalars[i] added to word 0.
    void add_scalar(PolyInterface* in, PolyInterface* out, const Word* scalars, int limbs);
    void rotate_polynomial(PolyInterface* in, PolyInterface* out, const std::int32_t* index,
                           const std::int32_t* sign, int limbs);
    void permute_polynomial(PolyInterface* in, PolyInterface* out, const std::int32_t* index, int limbs);
    /// Row i: the M = fft_size leading words spread over N with N/M − 1 zeros after each.
    void decompress_polynomial(PolyInterface* in, PolyInterface* out, int limbs);
    /// Row i: every (N/M)-th word, M words.
    void compress_polynomial(PolyInterface* in, PolyInterface* out, int limbs);

    // One row modulo a power of two m = 2^k; m is the chain's first modulus and the offset its 2m entry.
    void power_of_two_left_shift(PolyInterface* in, PolyInterface* out, int k, int shift, int n);
    void power_of_two_right_shift(PolyInterface* in, PolyInterface* out, int shift);
    void power_of_two_mask(PolyInterface* in, PolyInterface* out, int k);
    void power_of_two_get_rounder(PolyInterface* in, PolyInterface* out, int k);
    void power_of_two_enter(PolyInterface* in, PolyInterface* out, const Word* multiplier, Word m, int n, int row_in);
    void power_of_two_enter_add(PolyInterface* in, PolyInterface* acc, const Word* multiplier, Word m, int row_in,
                                int row_out);
    void power_of_two_subtract(PolyInterface* a, PolyInterface* b, PolyInterface* out, Word m, Word offset,
                               int row_b);
    void power_of_two_subtract_enter(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* multiplier,
                                     Word m, Word offset, int row_a, int row_b, int row_out);
    /// Row 0 of `out` = rows first_row .. of `in` (one, two or three limbs) lifted modulo *m.
    void power_of_two_from_1_rns_chain(PolyInterface* in, PolyInterface* out, const Word* m, const Word* q,
                                       const Word* half_q, int first_row);
    void power_of_two_from_2_rns_chains(PolyInterface* in, PolyInterface* out, const Word* m, const Word* moduli,
                                        const Word* montgomery_constants, const Word* half_moduli,
                                        const Word* constants, const Word* multipliers, int first_row);
    void power_of_two_from_3_rns_chains(PolyInterface* in, PolyInterface* out, const Word* m, const Word* moduli,
                                        const Word* montgomery_constants, const Word* half_moduli,
                                        const Word* constants, const Word* multipliers, int first_row);
    /// Row 0 = trunc(row 0·scale), N words.
    void apply_scale(PolyInterface* in, PolyInterface* out, long double scale);

    void ntt(PolyInterface* in, PolyInterface* out, const Word* twiddles, const Word* twice_q, const Word* q,
             const Word* k, int limbs, int offset_in, int offset_out);
    void intt(PolyInterface* in, PolyInterface* out, const Word* inverse_twiddles, const Word* twice_q,
              const Word* q, const Word* k, int limbs, int offset_in, int offset_out);
    /// Uniform values into row `row_out` of `out`, drawn from the context's host streams: S tasks, those of
    /// stream j on worker j mod W. Throws `std::invalid_argument` unless S is a multiple of the worker
    /// count W (the engines make them equal).
    void uniform_distribution(const RandomContext& context, PolyInterface* out, Word range, std::int32_t offset,
                              int row_out);
    /// Discrete Gaussian values into row 0 of `out`.
    void discrete_gaussian(const RandomContext& context, Polynomial* out);

    /// One FFT of the graph's FFT length over complex arrays; `roots` is the forward or the inverse table.
    void fft(Complex* in, Complex* out, const Complex* roots);

    // Double domain, over the graph's FFT length M (complex values held as pairs of doubles).

    /// Real slots into the inverse FFT input; the count and mirror size come from the output's length.
    void pre_permute(DoublePolyInterface* in, DoublePolyInterface* out, const Word* index);
    void pre_permute_complex(ComplexPolyInterface* in, DoublePolyInterface* out, const Word* index);
    void bit_reversal_permute(Complex* in, Complex* out);
    /// On the value arrays of the two polynomials.
    void apply_twister(DoublePolyInterface* in, DoublePolyInterface* out, double angle);
    void apply_skewer(DoublePolyInterface* in, DoublePolyInterface* out, double angle);
    void permute_after_ifft_to_double(double* in, double* out, const Word* index, double factor);
    void permute_after_ifft_to_complex_double(double* in, Complex* out, const Word* index, double factor);
    /// Divides M complex values by M (a compute stage).
    void normalize(double* in, double* out);

    // Conversions between residue rows and value arrays of M values per row.
    void cast_int64_to_double(PolyInterface* in, DoublePolyInterface* out, int limbs);
    void round(DoublePolyInterface* in, PolyInterface* out, int limbs);
    /// Residues of the rounded values into rows first_row .. first_row + limbs − 1.
    void double_to_rns(DoublePolyInterface* in, PolyInterface* out, const Word* q, int limbs, int first_row);
    /// Residues of trunc(scale·value) into rows 0 .. limbs − 1 (the scale comes last here).
    void double_to_rns_with_scale(DoublePolyInterface* in, PolyInterface* out, const Word* q, int limbs,
                                  long double scale);
    void cast_double_to_int_with_scale(DoublePolyInterface* in, PolyInterface* out, long double scale);
    /// Centred CRT values of rows 0 .. limbs − 1; Q and the threshold are copied into the job.
    void rns_to_double(PolyInterface* in, DoublePolyInterface* out, const Word* q, const BigInt& modulus_product,
                       const BigInt& threshold, const BigInt* multipliers, Word montgomery_constant, int limbs);
    /// As `rns_to_double` with the power-of-two residue in row 0 and `row_count` rows in all.
    void rns_to_double_with_power_of_two(PolyInterface* in, DoublePolyInterface* out, const Word* q,
                                         const BigInt& modulus_product, const BigInt* multipliers,
                                         Word montgomery_constant, int row_count);

    int thread_count() const { return thread_count_; }
    int coeff_count() const { return coeff_count_; }
    int log_coeff_count() const { return log_coeff_count_; }
    int fft_size() const { return fft_size_; }
    int log_fft_size() const { return log_fft_size_; }
    int lane() const { return lane_; }
    int baseline() const { return baseline_; }
    const std::vector<JobStage>& stages() const { return stages_; }
    const std::map<const void*, int>& last_writer() const { return last_writer_; }
    const std::map<const void*, int>& last_reader() const { return last_reader_; }
    const std::map<int, int>& lane_baselines() const { return lane_baselines_; }
    const std::map<int, int>& lane_highest_stage() const { return lane_highest_stage_; }
    const WorkerPool& pool() const { return pool_; }

private:
    void record(const Job& job, int stage, std::uint8_t type);
    void run_stage(JobStage& stage);
    void run_jobs(std::vector<StageEntry<Job>>& jobs);
    template <class J, class Plan, class Make>
    void run_transforms(std::vector<StageEntry<J>>& jobs, const Plan& plan, int chunk, Make make);
    template <class J>
    void submit_to(std::vector<StageEntry<J>> JobStage::*list, std::unique_ptr<J> job, std::uint8_t type);
    void run_batch();
    void reset() noexcept;
    void check_stream_count(const RandomContext& context) const;

    WorkerPool pool_;
    int thread_count_;
    int coeff_count_;
    int log_coeff_count_;
    int fft_size_;
    int log_fft_size_;
    std::map<const void*, int> last_writer_;
    // Identities whose last writing stage holds a writer that does not write them row by row.
    std::set<const void*> unaligned_writes_;
    // Highest stage that reads each identity without writing it.
    std::map<const void*, int> last_reader_;
    std::vector<JobStage> stages_;
    std::map<int, int> lane_baselines_;
    std::map<int, int> lane_highest_stage_;
    int lane_ = 0;
    int baseline_ = 0;
    // Highest index of a stage that holds jobs other than releases; -1 when there is none.
    int last_job_stage_ = -1;
};

template <class T>
void JobGraph::release(T* payload) {
    const auto highest = lane_highest_stage_.find(lane_);
    if (highest != lane_highest_stage_.end() &&
        stages_[static_cast<std::size_t>(highest->second)].type != stage_type::release) {
        set_barrier();
    }
    auto job = std::make_unique<ReleaseJob<T>>(payload);
    try {
        const int stage = place(*job, stage_type::release);
        record(*job, stage, stage_type::release);
        auto& list = stages_[static_cast<std::size_t>(stage)].releases;
        reserve_one_more(list);
        list.push_back({std::move(job), lane_});
    } catch (...) {
        // Jobs that read the payload may still be staged: leaking it is the only safe outcome.
        if (job) job->disown();
        throw;
    }
}

}  // namespace tamrel::fhe
