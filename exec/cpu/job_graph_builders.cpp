#include "exec/cpu/job_graph.hpp"

namespace tamrel::fhe {

// Each builder makes its job with the graph's row length where the operation does not take one, and
// submits it to the stage kind of its table row.

void JobGraph::mont_mult(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* q, const Word* k,
                         int limbs, int offset_a, int offset_b) {
    submit(std::make_unique<MontMultJob>(a, b, out, q, k, limbs, coeff_count_, offset_a, offset_b),
           stage_type::compute);
}

void JobGraph::mont_mult_add(PolyInterface* a, PolyInterface* b, PolyInterface* acc, const Word* twice_q,
                             const Word* q, const Word* k, int limbs, int offset_a, int offset_b) {
    submit(std::make_unique<MontMultAddJob>(a, b, acc, twice_q, q, k, limbs, coeff_count_, offset_a, offset_b),
           stage_type::compute);
}

void JobGraph::mont_enter(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q, const Word* k,
                          int limbs, int n, int offset_in, int offset_out) {
    submit(std::make_unique<MontEnterJob>(in, out, c, q, k, limbs, n, offset_in, offset_out), stage_type::compute);
}

void JobGraph::mont_enter_tiled(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q, const Word* k,
                                int limbs, int row_in, int offset_out) {
    submit(std::make_unique<MontEnterTiledJob>(in, out, c, q, k, limbs, coeff_count_, row_in, offset_out),
           stage_type::compute);
}

void JobGraph::mont_enter_exit(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q, const Word* k,
                               int limbs, int offset_in, int offset_out) {
    submit(std::make_unique<MontEnterExitJob>(in, out, c, q, k, limbs, coeff_count_, offset_in, offset_out),
           stage_type::compute);
}

void JobGraph::mont_enter_exit_reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* c, const Word* q,
                                              const Word* k, int limbs) {
    submit(std::make_unique<MontEnterExitReduce2QToQJob>(in, out, c, q, k, limbs, coeff_count_),
           stage_type::compute);
}

void JobGraph::mont_enter_tiled_add(PolyInterface* in, PolyInterface* acc, const Word* c, const Word* twice_q,
                                    const Word* q, const Word* k, int limbs, int row_in, int offset_out) {
    submit(std::make_unique<MontEnterTiledAddJob>(in, acc, c, twice_q, q, k, limbs, coeff_count_, row_in,
                                                  offset_out),
           stage_type::compute);
}

void JobGraph::mont_enter_tiled_add_reduce_2q_to_q(PolyInterface* in, PolyInterface* acc, const Word* c,
                                                   const Word* twice_q, const Word* q, const Word* k, int limbs,
                                                   int row_in, int offset_out) {
    submit(std::make_unique<MontEnterTiledAddReduce2QToQJob>(in, acc, c, twice_q, q, k, limbs, coeff_count_, row_in,
                                                             offset_out),
           stage_type::compute);
}

void JobGraph::mont_sub_tiled_enter(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* c,
                                    const Word* twice_q, const Word* q, const Word* k, int limbs, int offset_a,
                                    int row_b, int offset_out) {
    submit(std::make_unique<MontSubTiledEnterJob>(a, b, out, c, twice_q, q, k, limbs, coeff_count_, offset_a, row_b,
                                                  offset_out),
           stage_type::compute);
}

void JobGraph::mont_sub_enter_reduce_2q_to_q(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* c,
                                             const Word* twice_q, const Word* q, const Word* k, int limbs,
                                             int offset_a, int offset_b, int offset_out) {
    submit(std::make_unique<MontSubEnterReduce2QToQJob>(a, b, out, c, twice_q, q, k, limbs, coeff_count_, offset_a,
                                                        offset_b, offset_out),
           stage_type::compute);
}

void JobGraph::mont_add(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q, int limbs) {
    submit(std::make_unique<MontAddJob>(a, b, out, twice_q, limbs, coeff_count_), stage_type::compute);
}

void JobGraph::add_tiled(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q, int limbs) {
    submit(std::make_unique<AddTiledJob>(a, b, out, twice_q, limbs, coeff_count_), stage_type::compute);
}

void JobGraph::sub_tiled(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q, int limbs,
                         int offset_a, int row_b, int offset_out) {
    submit(std::make_unique<SubTiledJob>(a, b, out, twice_q, limbs, coeff_count_, offset_a, row_b, offset_out),
           stage_type::compute);
}

void JobGraph::mont_add_reduce_2q_to_q(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q,
                                       const Word* q, int limbs, int offset_a, int offset_b, int offset_out) {
    submit(std::make_unique<MontAddReduce2QToQJob>(a, b, out, twice_q, q, limbs, coeff_count_, offset_a, offset_b,
                                                   offset_out),
           stage_type::compute);
}

void JobGraph::mont_sub_reduce_2q_to_q(PolyInterface* a, PolyInterface* b, PolyInterface* out, const Word* twice_q,
                                       const Word* q, int limbs) {
    submit(std::make_unique<MontSubReduce2QToQJob>(a, b, out, twice_q, q, limbs, coeff_count_), stage_type::compute);
}

void JobGraph::reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* q, int limbs, int offset_in,
                              int offset_out) {
    submit(std::make_unique<Reduce2QToQJob>(in, out, q, limbs, coeff_count_, offset_in, offset_out),
           stage_type::compute);
}

void JobGraph::make_signed(PolyInterface* in, PolyInterface* out, const Word* q, const Word* half_q, int limbs,
                           int n) {
    submit(std::make_unique<MakeSignedJob>(in, out, q, half_q, limbs, n), stage_type::compute);
}

void JobGraph::tile_unsigned(PolyInterface* in, PolyInterface* out, const Word* q, int limbs) {
    submit(std::make_unique<TileUnsignedJob>(in, out, q, limbs, coeff_count_), stage_type::compute);
}

void JobGraph::make_unsigned_reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* q, int limbs, int n) {
    submit(std::make_unique<MakeUnsignedReduce2QToQJob>(in, out, q, limbs, n), stage_type::compute);
}

void JobGraph::tile_unsigned_reduce_2q_to_q(PolyInterface* in, PolyInterface* out, const Word* q, int limbs, int n,
                                            int row_in, int offset_out) {
    submit(std::make_unique<TileUnsignedReduce2QToQJob>(in, out, q, limbs, n, row_in, offset_out),
           stage_type::compute);
}

void JobGraph::negate_make_unsigned(PolyInterface* in, PolyInterface* out, const Word* q, int limbs) {
    submit(std::make_unique<NegateMakeUnsignedJob>(in, out, q, limbs, coeff_count_), stage_type::compute);
}

void JobGraph::concatenate_tile_unsigned(PolyInterface* hi, PolyInterface* lo, PolyInterface* out, const Word* q,
                                         int limbs) {
    submit(std::make_unique<ConcatenateTileUnsignedJob>(hi, lo, out, q, limbs, coeff_count_), stage_type::compute);
}

void JobGraph::ntt(PolyInterface* in, PolyInterface* out, const Word* twiddles, const Word* twice_q, const Word* q,
                   const Word* k, int limbs, int offset_in, int offset_out) {
    submit_ntt(std::make_unique<NTTJob>(in, out, twiddles, twice_q, q, k, limbs, coeff_count_, log_coeff_count_,
                                        offset_in, offset_out));
}

void JobGraph::intt(PolyInterface* in, PolyInterface* out, const Word* inverse_twiddles, const Word* twice_q,
                    const Word* q, const Word* k, int limbs, int offset_in, int offset_out) {
    submit_intt(std::make_unique<INTTJob>(in, out, inverse_twiddles, twice_q, q, k, limbs, coeff_count_,
                                          log_coeff_count_, offset_in, offset_out));
}

void JobGraph::uniform_distribution(const RandomContext& context, PolyInterface* out, Word range,
                                    std::int32_t offset, int row_out) {
    submit(std::make_unique<UniformDistributionJob>(context, out, range, offset, row_out), stage_type::sampling);
}

void JobGraph::discrete_gaussian(const RandomContext& context, Polynomial* out) {
    submit(std::make_unique<DiscreteGaussianJob>(context, out), stage_type::sampling);
}

void JobGraph::fft(Complex* in, Complex* out, const Complex* roots) {
    submit_fft(std::make_unique<FFTJob>(in, out, roots, fft_size_, log_fft_size_));
}

}  // namespace tamrel::fhe
