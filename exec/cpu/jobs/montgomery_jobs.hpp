/*
 * Describes arithmetic on residue polynomials as job objects: a constructor records the operands,
 * the per-limb tables and the rows to use, and the arithmetic waits until the job is carried out.
 * It can then go two ways, through make_tasks as pieces for the CPU or through run_cuda as a
 * kernel launch, and both work from the same public fields. Operands reach RnsJob in constructor
 * order, so in[0] is a, hi or the sole input and in[1] is b or lo. Sums and differences may stay
 * lazily in [0, 2q); the jobs named Reduce2QToQ finish in [0, q).
 */
#pragma once

#include "velmora/exec/cpu/jobs/integer_tasks.hpp"
#include "velmora/exec/cpu/jobs/limb_job.hpp"

namespace tamrel::fhe {

// Montgomery and element-wise jobs over residue rows. Fields follow the operands: per-limb tables (q,
// twice_q = 2q, half_q = floor(q/2), k = -q^-1 mod 2^62, c = multipliers in Montgomery form), each
// positioned at the job's first prime so that entry i serves limb i; the limb count; the words per row
// n; then row offsets (limb i reads row i + offset) or fixed rows (one row serves every limb). Each job
// cuts by limb and chunk; the accumulating jobs read and write their output rows.

/// out = M(a, b) per limb.
class MontMultJob final : public RnsJob {
public:
    // Each input has its own offset while the output has none, so limb i writes row i. With limbs
    // = 3, offset_a = 2 and offset_b = 0, limb 1 multiplies row 3 of a by row 1 of b into row 1.
    MontMultJob(PolyInterface* a, PolyInterface* b, PolyInterface* written, const Word* q, const Word* k, int limbs,
                int n, int offset_a, int offset_b)
        : RnsJob({a, b}, written), q(q), k(k), limbs(limbs), n(n), offset_a(offset_a), offset_b(offset_b) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    // The definition leaves grid_size_multiplier unnamed, as the other jobs here do, so its value
    // has no effect on the launch.
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    // Belongs with the run_cuda override above: both must change together if a job ever loses its
    // GPU kernel.
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;

    // Held by pointer, neither copied nor freed here, so the tables must stay valid until the job
    // has run.
    const Word* q;
    // Lets Montgomery reduction clear the low 62 bits and divide by 2^62 without a division by q.
    // In small, with radix 8 and q = 5, k is 3: for 3·4 = 12, 12·3 mod 8 = 4 and (12 + 4·5)/8 = 4,
    // which is 12/8 modulo 5. With operands below 2q the result stays below 2q while 4q <= 2^62.
    const Word* k;
    int limbs;
    int n;
    int offset_a;
    int offset_b;
};

/// out += M(a, b) mod 2q per limb (accumulates).
class MontMultAddJob final : public RnsJob {
public:
    // The accumulator comes in only as `written` and is not listed among the inputs, although its
    // old values are read. Its rows must be filled beforehand, and running the job twice adds the
    // product twice.
    MontMultAddJob(PolyInterface* a, PolyInterface* b, PolyInterface* written, const Word* twice_q, const Word* q,
                   const Word* k, int limbs, int n, int offset_a, int offset_b)
        : RnsJob({a, b}, written), twice_q(twice_q), q(q), k(k), limbs(limbs), n(n), offset_a(offset_a),
          offset_b(offset_b) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;

    // Two terms below 2q sum to less than 4q, so taking off 2q at most once is enough. With q =
    // 17, 30 + 20 = 50 becomes 16.
    const Word* twice_q;
    const Word* q;
    const Word* k;
    int limbs;
    int n;
    int offset_a;
    int offset_b;
};

/// out row i + oo = M(c, in row i + oi).
class MontEnterJob final : public RnsJob {
public:
    // Input and output rows shift independently: with limbs = 2, offset_in = 1 and offset_out = 4,
    // row 1 goes to row 4 and row 2 to row 5.
    MontEnterJob(PolyInterface* in, PolyInterface* written, const Word* c, const Word* q, const Word* k, int limbs,
                 int n, int offset_in, int offset_out)
        : RnsJob({in}, written), c(c), q(q), k(k), limbs(limbs), n(n), offset_in(offset_in), offset_out(offset_out) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;

    // One multiplier per limb, shared by the n words of its row. In Montgomery form x is stored as
    // x·2^62 mod q, and M divides by 2^62, so the result is congruent to x·in.
    const Word* c;
    const Word* q;
    const Word* k;
    int limbs;
    int n;
    int offset_in;
    int offset_out;
};

/// out row i + oo = M(c, in row ri): one input row serves every limb.
class MontEnterTiledJob final : public RnsJob {
public:
    // Each limb multiplies the same words by its own c under its own q, spreading one row over
    // several. With row_in = 5, limbs = 3 and offset_out = 2, row 5 yields rows 2, 3 and 4.
    MontEnterTiledJob(PolyInterface* in, PolyInterface* written, const Word* c, const Word* q, const Word* k,
                      int limbs, int n, int row_in, int offset_out)
        : RnsJob({in}, written), c(c), q(q), k(k), limbs(limbs), n(n), row_in(row_in), offset_out(offset_out) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;

    const Word* c;
    const Word* q;
    const Word* k;
    int limbs;
    int n;
    // Must keep its contents until the last limb has read it. If input and output are one
    // polynomial, a row_in from offset_out to offset_out + limbs − 1 is an output row as well.
    int row_in;
    int offset_out;
};

/// out row i + oo = E(M(c, in row i + oi)).
class MontEnterExitJob final : public RnsJob {
public:
    // Both steps belong to one job, so the intermediate M(c, in) has no polynomial of its own that
    // another job could read.
    MontEnterExitJob(PolyInterface* in, PolyInterface* written, const Word* c, const Word* q, const Word* k,
                     int limbs, int n, int offset_in, int offset_out)
        : RnsJob({in}, written), c(c), q(q), k(k), limbs(limbs), n(n), offset_in(offset_in), offset_out(offset_out) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;

    const Word* c;
    const Word* q;
    const Word* k;
    int limbs;
    int n;
    int offset_in;
    int offset_out;
};

/// out = E(M(c, in)) reduced to [0, q).
class MontEnterExitReduce2QToQJob final : public RnsJob {
public:
    // Without offsets, row i of the input gives row i of the output. The closing reduction takes q
    // off at most once: with q = 17, 20 becomes 3, 17 becomes 0 and 16 stays.
    MontEnterExitReduce2QToQJob(PolyInterface* in, PolyInterface* written, const Word* c, const Word* q,
                                const Word* k, int limbs, int n)
        : RnsJob({in}, written), c(c), q(q), k(k), limbs(limbs), n(n) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;

    const Word* c;
    const Word* q;
    const Word* k;
    int limbs;
    int n;
};

/// out row i + oo += M(c, in row ri) mod 2q (accumulates).
class MontEnterTiledAddJob final : public RnsJob {
public:
    // Adds to rows offset_out onwards, which must already hold values in [0, 2q) for the sum to
    // return to that range. With q = 17, an old value of 25 and a product of 30 give 55, stored as
    // 21.
    MontEnterTiledAddJob(PolyInterface* in, PolyInterface* written, const Word* c, const Word* twice_q,
                         const Word* q, const Word* k, int limbs, int n, int row_in, int offset_out)
        : RnsJob({in}, written), c(c), twice_q(twice_q), q(q), k(k), limbs(limbs), n(n), row_in(row_in),
          offset_out(offset_out) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;

    const Word* c;
    const Word* twice_q;
    const Word* q;
    const Word* k;
    int limbs;
    int n;
    int row_in;
    int offset_out;
};

/// As `MontEnterTiledAddJob`, reduced to [0, q).
class MontEnterTiledAddReduce2QToQJob final : public RnsJob {
public:
    // Suits the last term of a running sum: the old values may still be lazy, but the result is
    // not.
    MontEnterTiledAddReduce2QToQJob(PolyInterface* in, PolyInterface* written, const Word* c, const Word* twice_q,
                                    const Word* q, const Word* k, int limbs, int n, int row_in, int offset_out)
        : RnsJob({in}, written), c(c), twice_q(twice_q), q(q), k(k), limbs(limbs), n(n), row_in(row_in),
          offset_out(offset_out) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;

    const Word* c;
    // Brings the sum under 2q before q brings it under q. With q = 17, 25 + 30 = 55 goes to 21 and
    // then to 4.
    const Word* twice_q;
    const Word* q;
    const Word* k;
    int limbs;
    int n;
    int row_in;
    int offset_out;
};

/// out row i + oo = M(a row i + oa − b row rb mod 2q, c).
class MontSubTiledEnterJob final : public RnsJob {
public:
    // The subtraction comes before the multiplication, so a single M per word yields c·(a − b).
    // Only a has a row per limb; b supplies the same row to each limb.
    MontSubTiledEnterJob(PolyInterface* a, PolyInterface* b, PolyInterface* written, const Word* c,
                         const Word* twice_q, const Word* q, const Word* k, int limbs, int n, int offset_a,
                         int row_b, int offset_out)
        : RnsJob({a, b}, written), c(c), twice_q(twice_q), q(q), k(k), limbs(limbs), n(n), offset_a(offset_a),
          row_b(row_b), offset_out(offset_out) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;

    const Word* c;
    // Added when the difference is negative: with q = 17, 5 − 20 = −15 becomes 19, the same
    // residue. One addition is enough only if b is below 2q, and as row_b is shared, that must
    // hold for each limb's prime.
    const Word* twice_q;
    const Word* q;
    const Word* k;
    int limbs;
    int n;
    int offset_a;
    int row_b;
    int offset_out;
};

/// out row i + oo = M(a row i + oa − b row i + ob mod 2q, c), reduced to [0, q).
class MontSubEnterReduce2QToQJob final : public RnsJob {
public:
    // Unlike MontSubTiledEnterJob, b also has a row per limb. The trailing arguments are five
    // plain ints, so exchanging two of them compiles and silently picks the wrong rows or sizes.
    MontSubEnterReduce2QToQJob(PolyInterface* a, PolyInterface* b, PolyInterface* written, const Word* c,
                               const Word* twice_q, const Word* q, const Word* k, int limbs, int n, int offset_a,
                               int offset_b, int offset_out)
        : RnsJob({a, b}, written), c(c), twice_q(twice_q), q(q), k(k), limbs(limbs), n(n), offset_a(offset_a),
          offset_b(offset_b), offset_out(offset_out) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;

    const Word* c;
    const Word* twice_q;
    const Word* q;
    const Word* k;
    int limbs;
    int n;
    int offset_a;
    int offset_b;
    int offset_out;
};

/// out = a + b mod 2q.
class MontAddJob final : public RnsJob {
public:
    // The result is a valid residue but not always the smallest: with q = 17, 10 + 12 = 22 stays
    // 22, although 22 is 5 modulo 17. Use MontAddReduce2QToQJob where the smallest value is
    // needed.
    MontAddJob(PolyInterface* a, PolyInterface* b, PolyInterface* written, const Word* twice_q, int limbs, int n)
        : RnsJob({a, b}, written), twice_q(twice_q), limbs(limbs), n(n) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;

    const Word* twice_q;
    int limbs;
    int n;
};

/// out row i = a row i + b row 0 mod 2q.
class AddTiledJob final : public RnsJob {
public:
    // Holds the same fields as MontAddJob and differs in how b is read. The words of its row 0 are
    // added under several primes, so they have to fit below 2q for each of them.
    AddTiledJob(PolyInterface* a, PolyInterface* b, PolyInterface* written, const Word* twice_q, int limbs, int n)
        : RnsJob({a, b}, written), twice_q(twice_q), limbs(limbs), n(n) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;

    const Word* twice_q;
    int limbs;
    int n;
};

/// out row i + oo = a row i + oa − b row rb mod 2q.
class SubTiledJob final : public RnsJob {
public:
    // Subtracts one shared row without any multiplication. With q = 17, 3 − 30 = −27 is lifted by
    // 34 to 7, so the output stays in [0, 2q).
    SubTiledJob(PolyInterface* a, PolyInterface* b, PolyInterface* written, const Word* twice_q, int limbs, int n,
                int offset_a, int row_b, int offset_out)
        : RnsJob({a, b}, written), twice_q(twice_q), limbs(limbs), n(n), offset_a(offset_a), row_b(row_b),
          offset_out(offset_out) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;

    const Word* twice_q;
    int limbs;
    int n;
    int offset_a;
    int row_b;
    int offset_out;
};

/// out row i + oo = a row i + oa + b row i + ob, reduced to [0, q).
class MontAddReduce2QToQJob final : public RnsJob {
public:
    // Reduces in two stages, by 2q and then by q, so that lazy operands are allowed. With q = 17,
    // 30 + 30 = 60 goes to 26 and then to 9.
    MontAddReduce2QToQJob(PolyInterface* a, PolyInterface* b, PolyInterface* written, const Word* twice_q,
                          const Word* q, int limbs, int n, int offset_a, int offset_b, int offset_out)
        : RnsJob({a, b}, written), twice_q(twice_q), q(q), limbs(limbs), n(n), offset_a(offset_a),
          offset_b(offset_b), offset_out(offset_out) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;

    const Word* twice_q;
    const Word* q;
    int limbs;
    int n;
    int offset_a;
    int offset_b;
    int offset_out;
};

/// out = a − b, reduced to [0, q).
class MontSubReduce2QToQJob final : public RnsJob {
public:
    // Operand order sets the sign. With q = 17, a = 5 and b = 20 give −15, which 2q lifts to 19
    // and q lowers to 2.
    MontSubReduce2QToQJob(PolyInterface* a, PolyInterface* b, PolyInterface* written, const Word* twice_q,
                          const Word* q, int limbs, int n)
        : RnsJob({a, b}, written), twice_q(twice_q), q(q), limbs(limbs), n(n) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;

    const Word* twice_q;
    const Word* q;
    int limbs;
    int n;
};

/// out row i + oo = in row i + oi reduced to [0, q).
class Reduce2QToQJob final : public RnsJob {
public:
    // Only q is needed because the input is taken to be below 2q already. With q = 17, 33 becomes
    // 16, but 40 would become 23, which is still not reduced.
    Reduce2QToQJob(PolyInterface* in, PolyInterface* written, const Word* q, int limbs, int n, int offset_in,
                   int offset_out)
        : RnsJob({in}, written), q(q), limbs(limbs), n(n), offset_in(offset_in), offset_out(offset_out) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;

    const Word* q;
    int limbs;
    int n;
    int offset_in;
    int offset_out;
};

/// Reduced to signed.
class MakeSignedJob final : public RnsJob {
public:
    MakeSignedJob(PolyInterface* in, PolyInterface* written, const Word* q, const Word* half_q, int limbs, int n)
        : RnsJob({in}, written), q(q), half_q(half_q), limbs(limbs), n(n) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;

    const Word* q;
    // Largest value that stays positive; anything above it has q taken off. With q = 17 it is 8,
    // so 8 stays 8, 9 becomes −8 and 16 becomes −1, giving the range −8 to 8.
    const Word* half_q;
    int limbs;
    int n;
};

/// out row i = in row 0 made unsigned modulo q[i].
class TileUnsignedJob final : public RnsJob {
public:
    // Gives one signed row a residue per prime by adding q[i] to negative words: −3 becomes 14 for
    // q = 17 and 10 for q = 13, while 5 stays 5 in both. The magnitudes must be below each q[i].
    TileUnsignedJob(PolyInterface* in, PolyInterface* written, const Word* q, int limbs, int n)
        : RnsJob({in}, written), q(q), limbs(limbs), n(n) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;

    const Word* q;
    int limbs;
    int n;
};

/// (−q, 2q) to reduced.
class MakeUnsignedReduce2QToQJob final : public RnsJob {
public:
    // Corrects both ends of the range: with q = 17, −5 gains q and becomes 12, 20 loses q and
    // becomes 3, and 9 stays.
    MakeUnsignedReduce2QToQJob(PolyInterface* in, PolyInterface* written, const Word* q, int limbs, int n)
        : RnsJob({in}, written), q(q), limbs(limbs), n(n) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;

    const Word* q;
    int limbs;
    int n;
};

/// out row i + oo = in row ri, from (−q, 2q) to reduced modulo q[i].
class TileUnsignedReduce2QToQJob final : public RnsJob {
public:
    // The input range has to hold for each q[i], as all limbs share the row. For primes 17 and 13,
    // 25 gives 8 and 12, but 30 would already be beyond 2·13.
    TileUnsignedReduce2QToQJob(PolyInterface* in, PolyInterface* written, const Word* q, int limbs, int n,
                               int row_in, int offset_out)
        : RnsJob({in}, written), q(q), limbs(limbs), n(n), row_in(row_in), offset_out(offset_out) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;

    const Word* q;
    int limbs;
    int n;
    int row_in;
    int offset_out;
};

/// out = q − in.
class NegateMakeUnsignedJob final : public RnsJob {
public:
    // By this formula 0 gives q rather than 0, and a negative input gives more than q: with q =
    // 17, 5 becomes 12, 0 becomes 17 and −5 becomes 22. The output can thus need a further
    // reduction.
    NegateMakeUnsignedJob(PolyInterface* in, PolyInterface* written, const Word* q, int limbs, int n)
        : RnsJob({in}, written), q(q), limbs(limbs), n(n) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;

    const Word* q;
    int limbs;
    int n;
};

/// out row i = the two-word value of rows 0 of hi and lo, reduced modulo q[i].
class ConcatenateTileUnsignedJob final : public RnsJob {
public:
    // hi and lo have the same type, so swapping them compiles but forms another number. Each limb
    // reduces the same wide value, which makes the output rows residues of one integer.
    ConcatenateTileUnsignedJob(PolyInterface* hi, PolyInterface* lo, PolyInterface* written, const Word* q,
                               int limbs, int n)
        : RnsJob({hi, lo}, written), q(q), limbs(limbs), n(n) {}
    std::vector<std::unique_ptr<Task>> make_tasks(int chunk) const override;
    void run_cuda(int threads_per_block, int grid_size_multiplier, CudaStream* stream) override;
    bool has_cuda_form() const override { return true; }
    bool writes_by_row() const override;

    const Word* q;
    int limbs;
    int n;
};

}  // namespace tamrel::fhe
