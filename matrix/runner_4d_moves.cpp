// Runner4D: the permutations of whole slices and their reductions in one pass.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "velmora/core/polynomial_4d.hpp"
#include "velmora/exec/cpu/kernels/matrix_layout.hpp"
#include "velmora/exec/cpu/kernels/montgomery.hpp"
#include "velmora/matrix/runner_4d.hpp"

namespace tamrel::fhe {

namespace {

// One move of one slice from `from` into `to` (distinct), with the row pass's kernel.
void move_slice(const Runner4D::SliceMove& m, const std::uint64_t* from, std::uint64_t* to, std::uint64_t q,
                int dimension, int height) {
    using Kind = Runner4D::SliceMove::Kind;
    switch (m.kind) {
        case Kind::width:
            cpu_width_rotate_polynomial(from, to, m.index, m.sign, dimension, height);
            break;
        case Kind::height:
            cpu_height_rotate_polynomial(from, to, m.index, m.sign, dimension, height);
            break;
        case Kind::transpose:
            cpu_transpose_matrix(from, to, dimension, height, 1);
            break;
        case Kind::unsigned_reduce:
            cpu_make_unsigned_reduce_2q_to_q(from, to, q, dimension * height);
            break;
    }
}

}  // namespace

void Runner4D::move_slices(const Poly& in, const Poly& out, const std::int32_t* depth_index,
                           const std::vector<SliceMove>& moves, const Word* q, int limbs) const {
    if (limbs <= 0) return;
    if (on_device_) {
        if (moves.empty()) {
            if (depth_index != nullptr) return depth_rotate_polynomial(in, out, depth_index, limbs);
            return copy(in, out, limbs);
        }
        // Pass by pass through two scratch polynomials, the last move into out.
        const std::unique_ptr<Polynomial4D> scratch_a = scratch(limbs), scratch_b = scratch(limbs);
        const Poly* from = &in;
        if (depth_index != nullptr) {
            depth_rotate_polynomial(in, *scratch_a, depth_index, limbs);
            from = scratch_a.get();
        }
        for (std::size_t j = 0; j < moves.size(); ++j) {
            const Poly& to = j + 1 == moves.size() ? out : (from == scratch_a.get() ? *scratch_b : *scratch_a);
            switch (moves[j].kind) {
                case SliceMove::Kind::width:
                    width_rotate_polynomial(*from, to, moves[j].index, moves[j].sign, limbs);
                    break;
                case SliceMove::Kind::height:
                    height_rotate_polynomial(*from, to, moves[j].index, moves[j].sign, limbs);
                    break;
                case SliceMove::Kind::transpose:
                    transpose_matrix(*from, to, limbs);
                    break;
                case SliceMove::Kind::unsigned_reduce:
                    make_unsigned_reduce_2q_to_q(*from, to, q, limbs, coeff_count_);
                    break;
            }
            from = &to;
        }
        return;
    }
    const auto slice = static_cast<std::size_t>(dimension_) * static_cast<std::size_t>(height_);
    each_chunk_range(limbs, depth_size_, out, [&](int i, int first, int end) {
        // Two slices of scratch per thread, kept between calls: the moves between them stay in the cache.
        thread_local std::vector<Word> scratch;
        scratch.resize(2 * slice);
        for (int z = first; z < end; ++z) {
            const Word* from = in.row(i) + static_cast<std::size_t>(depth_index ? depth_index[z] : z) * slice;
            Word* last = out.row(i) + static_cast<std::size_t>(z) * slice;
            if (moves.empty()) {
                std::copy_n(from, slice, last);
                continue;
            }
            for (std::size_t j = 0; j < moves.size(); ++j) {
                Word* to = j + 1 == moves.size() ? last : scratch.data() + (j % 2) * slice;
                move_slice(moves[j], from, to, q[i], dimension_, height_);
                from = to;
            }
        }
    });
}

}  // namespace tamrel::fhe
