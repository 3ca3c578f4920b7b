// TarvoEngineCore: rotations along width, height and depth, conjugation, transposition and the permutation
// that prepares the right operand of a matrix product. All work on coefficient form.

#include "velmora/core/secure_memory.hpp"
#include "velmora/matrix/tarvo_engine_core.hpp"
#include "velmora/matrix/text_row_scope.hpp"

namespace tamrel::fhe {
namespace {

// The % operator keeps the sign of v, so a second step is needed to land in 0 to m - 1. For v = -3
// and m = 8: -3 % 8 is -3, adding 8 gives 5, and 5 % 8 stays 5. Requires m > 0.
int remainder(int v, int m) { return ((v % m) + m) % m; }

}  // namespace

// Moves the words of every polynomial along one axis and flips signs by table. One pair of tables
// serves all polynomials and rows; height chooses the axis.
template <class Text>
std::unique_ptr<Text> TarvoEngineCore::signed_permute(const Text& x, const PermutationParameters4D& sign,
                                                      const PermutationParameters4D& index, bool height) const {
    const int a = x.chain_index(), rows = x.row_count();
    // The sign table comes first in this method's parameters, but the runner takes the index table
    // first, hence v before s in the calls below.
    const std::int32_t *v = placed(index).data(gpu()), *s = placed(sign).data(gpu());
    // The result goes to a new object, so no source word is overwritten before it has been moved.
    auto y = new_text<Text>(x.flags(), a, x.polynomial_count());
    for (int i = 0; i < x.polynomial_count(); ++i) {
        if (height) {
            runner_.height_rotate_polynomial(poly(x, i), poly(*y, i), v, s, rows);
        } else {
            runner_.width_rotate_polynomial(poly(x, i), poly(*y, i), v, s, rows);
        }
        // The moves leave negated words signed: lift them back below q.
        runner_.make_unsigned_reduce_2q_to_q(poly(*y, i), poly(*y, i), parameters_.moduli.at(a, gpu()), rows,
                                             parameters_.coefficient_count());
    }
    return y;
}

// There is no sign table on this axis. Words only change place and keep their range, so the
// lifting step of signed_permute is not needed.
template <class Text>
std::unique_ptr<Text> TarvoEngineCore::depth_permute(const Text& x, const PermutationParameters4D& index) const {
    auto y = new_text<Text>(x.flags(), x.chain_index(), x.polynomial_count());
    for (int i = 0; i < x.polynomial_count(); ++i) {
        runner_.depth_rotate_polynomial(poly(x, i), poly(*y, i), placed(index).data(gpu()), x.row_count());
    }
    return y;
}

template <class Text>
std::unique_ptr<Text> TarvoEngineCore::transpose_permute(const Text& x) const {
    auto y = new_text<Text>(x.flags(), x.chain_index(), x.polynomial_count());
    for (int i = 0; i < x.polynomial_count(); ++i) {
        runner_.transpose_matrix(poly(x, i), poly(*y, i), x.row_count());
    }
    return y;
}

// Composes three moves, along depth, width and height, each reading the result of the one before.
// In both table pairs, first holds the signs and second the indices.
template <class Text>
std::unique_ptr<Text> TarvoEngineCore::conjugate_permute(const Text& x) const {
    const TarvoPrecomputedParameters& p = parameters_;
    const auto t1 = depth_permute(x, *p.depth_negation_table());
    const auto width = p.width_conjugation_tables();
    const auto t2 = signed_permute(*t1, *width.first, *width.second, false);
    const auto height = p.height_conjugation_tables();
    return signed_permute(*t2, *height.first, *height.second, true);
}

// Takes the first two steps of conjugate_permute and leaves out the height step. The transposition
// of the right operand is not done here either: the runner's mont_mat_mul does it block by block.
template <class Text>
std::unique_ptr<Text> TarvoEngineCore::prepare_matrix_operand(const Text& x) const {
    // The scope object needs its name: an unnamed temporary would be destroyed at the end of this
    // statement instead of lasting through both moves.
    const TextRowScope<Text> public_rows;
    const auto t = depth_permute(x, *parameters_.depth_negation_table());
    const auto width = parameters_.width_conjugation_tables();
    return signed_permute(*t, *width.first, *width.second, false);
}
// The template body is in this source file, so callers in other translation units link against
// these two instantiations.
template std::unique_ptr<Plaintext4D> TarvoEngineCore::prepare_matrix_operand(const Plaintext4D&) const;
template std::unique_ptr<Ciphertext4D> TarvoEngineCore::prepare_matrix_operand(const Ciphertext4D&) const;

// The key is switched before the words move, the reverse of conjugate and transpose, so a key has
// to be generated for this order. The shift is fixed by the key's own tables.
std::unique_ptr<Ciphertext4D> TarvoEngineCore::width_rotate(const Ciphertext4D& x,
                                                            const WidthFixedRotationKey4D& key) const {
    const PublicRowScope public_rows;  // a ciphertext moved and switched by an evaluation key
    const auto t = switch_key(x, key.key());
    return signed_permute(*t, *key.sign_table(), key.index_table(), false);
}

std::unique_ptr<Ciphertext4D> TarvoEngineCore::depth_rotate(const Ciphertext4D& x,
                                                            const DepthFixedRotationKey4D& key) const {
    const PublicRowScope public_rows;  // a ciphertext moved and switched by an evaluation key
    const auto t = switch_key(x, key.key());
    return depth_permute(*t, key.index_table());
}

// Takes no key, as no key switch follows the move. The shift is negated and wrapped into the table
// range: with a height of 8, shift 3 asks for table 5 and shift -3 for table 3.
std::unique_ptr<Ciphertext4D> TarvoEngineCore::height_rotate(const Ciphertext4D& x, int shift) const {
    const PublicRowScope public_rows;  // a ciphertext moved
    const auto tables = parameters_.height_rotation_tables(remainder(-shift, parameters_.height()));
    return signed_permute(x, *tables.first, *tables.second, true);
}

// The shift wraps at the height, not at the dimension, so two shifts that differ by a multiple of
// the height give the same result.
std::unique_ptr<Plaintext4D> TarvoEngineCore::width_rotate(const Plaintext4D& p, int shift) const {
    const auto tables = parameters_.width_rotation_tables(remainder(-shift, parameters_.height()));
    return signed_permute(p, *tables.first, *tables.second, false);
}

std::unique_ptr<Plaintext4D> TarvoEngineCore::height_rotate(const Plaintext4D& p, int shift) const {
    const auto tables = parameters_.height_rotation_tables(remainder(-shift, parameters_.height()));
    return signed_permute(p, *tables.first, *tables.second, true);
}

// Wraps at depth_count(), which is not the same as the depth_size() used for the storage layout.
std::unique_ptr<Plaintext4D> TarvoEngineCore::depth_rotate(const Plaintext4D& p, int shift) const {
    const auto table = parameters_.depth_rotation_table(remainder(-shift, parameters_.depth_count()));
    return depth_permute(p, *table);
}

// The move comes first and the key switch last, so the key must lead from the conjugated secret
// back to the original one.
std::unique_ptr<Ciphertext4D> TarvoEngineCore::conjugate(const Ciphertext4D& x, const ConjugationKey4D& key) const {
    const PublicRowScope public_rows;  // a ciphertext moved and switched by an evaluation key
    const auto t = conjugate_permute(x);
    return switch_key(*t, key.key());
}

std::unique_ptr<Plaintext4D> TarvoEngineCore::conjugate(const Plaintext4D& p) const { return conjugate_permute(p); }

std::unique_ptr<Ciphertext4D> TarvoEngineCore::transpose(const Ciphertext4D& x, const TranspositionKey4D& key) const {
    const PublicRowScope public_rows;  // a ciphertext moved and switched by an evaluation key
    const auto t = transpose_permute(x);
    return switch_key(*t, key.key());
}

std::unique_ptr<Plaintext4D> TarvoEngineCore::transpose(const Plaintext4D& p) const { return transpose_permute(p); }

// Both moves are done before a single key switch, so one key covers the combination. The plaintext
// overload applies the same two moves in the same order, which keeps the two results consistent.
std::unique_ptr<Ciphertext4D> TarvoEngineCore::conjugate_transpose(const Ciphertext4D& x,
                                                                   const ConjugateTranspositionKey4D& key) const {
    const PublicRowScope public_rows;  // a ciphertext moved and switched by an evaluation key
    const auto t1 = conjugate_permute(x);
    const auto t2 = transpose_permute(*t1);
    return switch_key(*t2, key.key());
}

std::unique_ptr<Plaintext4D> TarvoEngineCore::conjugate_transpose(const Plaintext4D& p) const {
    const auto t = conjugate_permute(p);
    return transpose_permute(*t);
}

}  // namespace tamrel::fhe
