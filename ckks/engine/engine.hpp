#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmora/ckks/engine/abstract_engine.hpp"
#include "velmora/ckks/engine/bootstrap_dft.hpp"
#include "velmora/ckks/engine/engine_checks.hpp"
#include "velmora/ckks/engine/polynomial_bases.hpp"
#include "velmora/core/encoded_matrix.hpp"
#include "velmora/params/ckks_config.hpp"

namespace tamrel::fhe {

class CKKSEngineContext;
struct RandomSeed;

/// The CKKS engine: a parameter set with its checks, an engine context that runs the work, and the operations.
///
/// Every public operation runs the same steps: build its display name; run its checks (the first failure throws
/// before anything is moved or computed); place its operands on the engine's device; issue the work through the
/// context, a long text unit by unit on successive lanes; flush the context; release the operation's
/// temporaries; return a new object owned by the caller.
///
/// One call at a time, on the calling thread; the context's workers or streams finish before a call returns.
class CKKSEngine : public AbstractEngine, public CKKSEngineChecks {
public:
    /// The configuration is not validated here (the factories validate it first).
    explicit CKKSEngine(const CKKSConfig& config);
    /// `seed` makes the sampler reproducible, for tests and mode comparisons only: keys drawn from a known seed
    /// protect nothing.
    CKKSEngine(const CKKSConfig& config, const RandomSeed* seed);
    ~CKKSEngine() override;
    CKKSEngine(const CKKSEngine&) = delete;
    CKKSEngine& operator=(const CKKSEngine&) = delete;

    CKKSEngineContext& context() const { return *context_; }

    // ---- Secret and public keys ------------------------------------------------------------------------------

    std::unique_ptr<SecretKey> create_secret_key() override;
    std::unique_ptr<SecretKey> create_secret_key(int level) override;
    std::unique_ptr<SecretKey> create_secret_key(const std::vector<std::int64_t>& coefficients) override;
    std::unique_ptr<SecretKey> create_secret_key(const std::vector<std::int64_t>& coefficients, int level) override;
    std::unique_ptr<PublicKey> create_public_key(SecretKey& secret_key) override;
    std::unique_ptr<PublicKey> create_public_key(SecretKey& secret_key, int level) override;
    std::unique_ptr<PublicKeyA> create_public_key_a() override;
    std::unique_ptr<PublicKeyA> create_public_key_a(int level) override;
    std::unique_ptr<PublicKeyB> create_public_key_b(SecretKey& secret_key, PublicKeyA& a) override;
    std::unique_ptr<PublicKeyB> create_public_key_b(SecretKey& secret_key, PublicKeyA& a, int level) override;
    std::unique_ptr<PublicKey> create_multiparty_public_key(const std::vector<PublicKeyB*>& parts,
                                                            PublicKeyA& a) override;
    std::unique_ptr<PublicKey> create_multiparty_public_key(const std::vector<PublicKeyB*>& parts, PublicKeyA& a,
                                                            int level) override;

    // ---- Key-switching keys ----------------------------------------------------------------------------------

    std::unique_ptr<ConjugationKey> create_conjugation_key(SecretKey& secret_key) override;
    std::unique_ptr<ConjugationKey> create_conjugation_key(SecretKey& secret_key, int level) override;
    std::unique_ptr<ConjugationKey> create_individual_conjugation_key(SecretKey& secret_key,
                                                                      PublicKey& public_key) override;
    std::unique_ptr<ConjugationKey> create_individual_conjugation_key(SecretKey& secret_key, PublicKey& public_key,
                                                                      int level) override;
    std::unique_ptr<ConjugationKey> create_multiparty_conjugation_key(
        const std::vector<ConjugationKey*>& keys) override;
    std::unique_ptr<ConjugationKey> create_multiparty_conjugation_key(const std::vector<ConjugationKey*>& keys,
                                                                      int level) override;
    std::unique_ptr<RelinearizationKey> create_relinearization_key(SecretKey& secret_key) override;
    std::unique_ptr<RelinearizationKey> create_relinearization_key(SecretKey& secret_key, int level) override;
    std::unique_ptr<RelinearizationKey> create_individual_relinearization_key(SecretKey& secret_key,
                                                                              PublicKey& public_key) override;
    std::unique_ptr<RelinearizationKey> create_individual_relinearization_key(SecretKey& secret_key,
                                                                              PublicKey& public_key,
                                                                              int level) override;
    std::unique_ptr<RelinearizationKey> create_multiparty_relinearization_key(
        const std::vector<RelinearizationKey*>& keys) override;
    std::unique_ptr<RelinearizationKey> create_multiparty_relinearization_key(
        const std::vector<RelinearizationKey*>& keys, int level) override;
    std::unique_ptr<FixedRotationKey> create_fixed_rotation_key(SecretKey& secret_key, int delta) override;
    std::unique_ptr<FixedRotationKey> create_fixed_rotation_key(SecretKey& secret_key, int delta, int level) override;
    /// The shared body: delta is taken modulo the slot count (`within_slots`) or N/2.
    std::unique_ptr<FixedRotationKey> create_fixed_rotation_key(SecretKey& secret_key, int delta, int level,
                                                                bool within_slots);
    std::unique_ptr<FixedRotationKey> create_individual_fixed_rotation_key(SecretKey& secret_key,
                                                                           PublicKey& public_key,
                                                                           int delta) override;
    std::unique_ptr<FixedRotationKey> create_individual_fixed_rotation_key(SecretKey& secret_key,
                                                                           PublicKey& public_key, int delta,
                                                                           int level) override;
    std::unique_ptr<FixedRotationKey> create_multiparty_fixed_rotation_key(
        const std::vector<FixedRotationKey*>& keys) override;
    std::unique_ptr<FixedRotationKey> create_multiparty_fixed_rotation_key(const std::vector<FixedRotationKey*>& keys,
                                                                           int level) override;
    std::unique_ptr<RotationKey> create_rotation_key(SecretKey& secret_key) override;
    std::unique_ptr<RotationKey> create_rotation_key(SecretKey& secret_key, int level) override;
    std::unique_ptr<RotationKey> create_individual_rotation_key(SecretKey& secret_key, PublicKey& public_key) override;
    std::unique_ptr<RotationKey> create_individual_rotation_key(SecretKey& secret_key, PublicKey& public_key,
                                                                int level) override;
    std::unique_ptr<RotationKey> create_multiparty_rotation_key(const std::vector<RotationKey*>& keys) override;
    std::unique_ptr<RotationKey> create_multiparty_rotation_key(const std::vector<RotationKey*>& keys,
                                                                int level) override;
    std::unique_ptr<SmallBootstrapKey> create_small_bootstrap_key(SecretKey& secret_key) override;
    std::unique_ptr<MatrixMultiplicationKey> create_matrix_multiplication_key(SecretKey& secret_key) override;
    std::unique_ptr<MatrixMultiplicationKey> create_matrix_multiplication_key(SecretKey& secret_key,
                                                                              int level) override;
    std::unique_ptr<BootstrapKey> create_bootstrap_key(SecretKey& secret_key, int stage_count,
                                                       const std::string& size) override;
    std::unique_ptr<LossyBootstrapKey> create_lossy_bootstrap_key(SecretKey& secret_key, int stage_count,
                                                                  const std::string& size) override;
    /// SlotToCoeff carries half the full key's scale: the merge forms split one refresh into two real results.
    std::unique_ptr<MergeBootstrapKey> create_merge_bootstrap_key(SecretKey& secret_key, int stage_count,
                                                                  const std::string& size);

    // ---- Bootstrap transform matrices ------------------------------------------------------------------------

    /// One stage's m diagonals encoded for the hoisted baby-step giant-step product: grid bsgs_split(m, size),
    /// diagonal (g, i) = D_j with j = (g - G/2)·B + i, shifted by the giant rotation, as an extended NTT-form
    /// plaintext rescaled from `level`.
    std::unique_ptr<EncodedMatrix<UnitPlaintext>> precompute_bootstrap_transforms(
        const std::vector<ComplexVector>& diagonals, int stride, int level, int size_code);
    /// Stage i encoded from level - i.
    TransformMatrices make_coeff_to_slot_matrices(int stage_count, int size_code, int level);
    TransformMatrices make_slot_to_coeff_matrices(int stage_count, int size_code, int level, double scale);
    /// (CoeffToSlot level, SlotToCoeff level): (L, L - s - 9) for the full and merge keys, (L, s) for the lossy.
    std::pair<int, int> bootstrap_transform_levels(int stage_count) const;
    std::pair<int, int> lossy_bootstrap_transform_levels(int stage_count) const;
    /// slot count, 2·slot count, ... below N/2: the rotations that fold sparse slots.
    std::vector<int> sparse_slot_sum_deltas() const;

    // ---- Encoding --------------------------------------------------------------------------------------------

    std::unique_ptr<Plaintext> encode(const std::vector<double>& values) override;
    std::unique_ptr<Plaintext> encode(const std::vector<double>& values, int level) override;
    std::unique_ptr<Plaintext> encode(const std::vector<Complex>& values) override;
    std::unique_ptr<Plaintext> encode(const std::vector<Complex>& values, int level) override;
    std::unique_ptr<Plaintext> encode(const double* data, int count) override;
    std::unique_ptr<Plaintext> encode(const double* data, int count, int level) override;
    std::unique_ptr<Plaintext> encode(const Complex* data, int count) override;
    std::unique_ptr<Plaintext> encode(const Complex* data, int count, int level) override;
    std::unique_ptr<LightPlaintext> encode_to_light_plaintext(const std::vector<double>& values) override;
    std::unique_ptr<LightPlaintext> encode_to_light_plaintext(const std::vector<double>& values, int level) override;
    std::unique_ptr<LightPlaintext> encode_to_light_plaintext(const std::vector<Complex>& values) override;
    std::unique_ptr<LightPlaintext> encode_to_light_plaintext(const std::vector<Complex>& values,
                                                              int level) override;
    std::unique_ptr<LightPlaintext> encode_to_light_plaintext(const double* data, int count) override;
    std::unique_ptr<LightPlaintext> encode_to_light_plaintext(const double* data, int count, int level) override;
    std::unique_ptr<LightPlaintext> encode_to_light_plaintext(const Complex* data, int count) override;
    std::unique_ptr<LightPlaintext> encode_to_light_plaintext(const Complex* data, int count, int level) override;

    /// At most one unit of values into one unit plaintext, left queued for the caller's flush. With `user_level`
    /// the level is a text level (up to max_level), else one the engine chose (up to max_key_level).
    std::unique_ptr<UnitPlaintext> encode_to_unit_plaintext(const std::vector<double>& values);
    std::unique_ptr<UnitPlaintext> encode_to_unit_plaintext(const std::vector<double>& values, int level,
                                                            bool user_level);
    std::unique_ptr<UnitPlaintext> encode_to_unit_plaintext(const std::vector<Complex>& values);
    std::unique_ptr<UnitPlaintext> encode_to_unit_plaintext(const std::vector<Complex>& values, int level,
                                                            bool user_level);

    // ---- Plain matrices --------------------------------------------------------------------------------------

    std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const double* matrix, int level, bool extended) override;
    std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const double* matrix, bool extended) override;
    std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const Complex* matrix, int level, bool extended) override;
    std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const Complex* matrix, bool extended) override;
    std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const std::vector<double>& matrix, int level,
                                                        bool extended) override;
    std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const std::vector<double>& matrix, bool extended) override;
    std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const std::vector<Complex>& matrix, int level,
                                                        bool extended) override;
    std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const std::vector<Complex>& matrix, bool extended) override;
    std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(const double* matrix, int level) override;
    std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(const double* matrix) override;
    std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(const Complex* matrix, int level) override;
    std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(const Complex* matrix) override;
    std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(const std::vector<double>& matrix,
                                                                   int level) override;
    std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(const std::vector<double>& matrix) override;
    std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(const std::vector<Complex>& matrix,
                                                                   int level) override;
    std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(const std::vector<Complex>& matrix) override;
    std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const double* matrix, int level,
                                                        const std::vector<int>& diagonal_indices) override;
    std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const double* matrix,
                                                        const std::vector<int>& diagonal_indices) override;
    std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const Complex* matrix, int level,
                                                        const std::vector<int>& diagonal_indices) override;
    std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const Complex* matrix,
                                                        const std::vector<int>& diagonal_indices) override;
    std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const std::vector<double>& matrix, int level,
                                                        const std::vector<int>& diagonal_indices) override;
    std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const std::vector<double>& matrix,
                                                        const std::vector<int>& diagonal_indices) override;
    std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const std::vector<Complex>& matrix, int level,
                                                        const std::vector<int>& diagonal_indices) override;
    std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const std::vector<Complex>& matrix,
                                                        const std::vector<int>& diagonal_indices) override;
    std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(
        const double* matrix, int level, const std::vector<int>& diagonal_indices) override;
    std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(
        const double* matrix, const std::vector<int>& diagonal_indices) override;
    std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(
        const Complex* matrix, int level, const std::vector<int>& diagonal_indices) override;
    std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(
        const Complex* matrix, const std::vector<int>& diagonal_indices) override;
    std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(
        const std::vector<double>& matrix, int level, const std::vector<int>& diagonal_indices) override;
    std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(
        const std::vector<double>& matrix, const std::vector<int>& diagonal_indices) override;
    std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(
        const std::vector<Complex>& matrix, int level, const std::vector<int>& diagonal_indices) override;
    std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(
        const std::vector<Complex>& matrix, const std::vector<int>& diagonal_indices) override;

    /// 0, 1, ..., slot_count - 1.
    std::vector<int> all_diagonal_indices() const;
    /// The workers behind the encoders: no checks; `diagonals` within [0, slot_count). A repeated index is
    /// encoded once and listed once.
    template <class Matrix>
    std::unique_ptr<PlainMatrix> encode_diagonals(const Matrix& matrix, int level, bool extended,
                                                  const std::vector<int>& diagonals);
    template <class Matrix>
    std::unique_ptr<LightPlainMatrix> encode_light_diagonals(const Matrix& matrix, int level,
                                                             const std::vector<int>& diagonals);

    // ---- Decoding --------------------------------------------------------------------------------------------

    std::vector<double> decode(Plaintext& plaintext) override;
    std::vector<Complex> decode_complex(Plaintext& plaintext) override;
    void decode(Plaintext& plaintext, double* out) override;
    void decode(Plaintext& plaintext, Complex* out) override;
    std::vector<double> decode_unit(UnitPlaintext& plaintext);
    std::vector<Complex> decode_unit_complex(UnitPlaintext& plaintext);
    std::vector<double> decode_light(LightPlaintext& plaintext);
    std::vector<Complex> decode_light_complex(LightPlaintext& plaintext);
    void decode_light(LightPlaintext& plaintext, double* out);
    void decode_light(LightPlaintext& plaintext, Complex* out);

    // ---- Encryption ------------------------------------------------------------------------------------------

    std::unique_ptr<Ciphertext> encrypt(const std::vector<double>& values, PublicKey& key) override;
    std::unique_ptr<Ciphertext> encrypt(const std::vector<double>& values, PublicKey& key, int level) override;
    std::unique_ptr<Ciphertext> encrypt(const std::vector<Complex>& values, PublicKey& key) override;
    std::unique_ptr<Ciphertext> encrypt(const std::vector<Complex>& values, PublicKey& key, int level) override;
    std::unique_ptr<Ciphertext> encrypt(const double* data, PublicKey& key, int count) override;
    std::unique_ptr<Ciphertext> encrypt(const double* data, PublicKey& key, int count, int level) override;
    std::unique_ptr<Ciphertext> encrypt(const Complex* data, PublicKey& key, int count) override;
    std::unique_ptr<Ciphertext> encrypt(const Complex* data, PublicKey& key, int count, int level) override;
    std::unique_ptr<Ciphertext> encrypt(Plaintext& plaintext, PublicKey& key) override;
    std::unique_ptr<Ciphertext> encrypt(const std::vector<double>& values, SecretKey& key) override;
    std::unique_ptr<Ciphertext> encrypt(const std::vector<double>& values, SecretKey& key, int level) override;
    std::unique_ptr<Ciphertext> encrypt(const std::vector<Complex>& values, SecretKey& key) override;
    std::unique_ptr<Ciphertext> encrypt(const std::vector<Complex>& values, SecretKey& key, int level) override;
    std::unique_ptr<Ciphertext> encrypt(const double* data, SecretKey& key, int count) override;
    std::unique_ptr<Ciphertext> encrypt(const double* data, SecretKey& key, int count, int level) override;
    std::unique_ptr<Ciphertext> encrypt(const Complex* data, SecretKey& key, int count) override;
    std::unique_ptr<Ciphertext> encrypt(const Complex* data, SecretKey& key, int count, int level) override;
    std::unique_ptr<Ciphertext> encrypt(Plaintext& plaintext, SecretKey& key) override;

    /// At most one unit of values, encoded and encrypted into one unit ciphertext.
    std::unique_ptr<UnitCiphertext> encode_to_unit_ciphertext(const std::vector<double>& values, PublicKey& key);
    std::unique_ptr<UnitCiphertext> encode_to_unit_ciphertext(const std::vector<double>& values, PublicKey& key,
                                                              int level);
    std::unique_ptr<UnitCiphertext> encode_to_unit_ciphertext(const std::vector<Complex>& values, PublicKey& key);
    std::unique_ptr<UnitCiphertext> encode_to_unit_ciphertext(const std::vector<Complex>& values, PublicKey& key,
                                                              int level);
    std::unique_ptr<UnitCiphertext> encode_to_unit_ciphertext_with_secret_key(const std::vector<double>& values,
                                                                              SecretKey& key);
    std::unique_ptr<UnitCiphertext> encode_to_unit_ciphertext_with_secret_key(const std::vector<double>& values,
                                                                              SecretKey& key, int level);
    std::unique_ptr<UnitCiphertext> encode_to_unit_ciphertext_with_secret_key(const std::vector<Complex>& values,
                                                                              SecretKey& key);
    std::unique_ptr<UnitCiphertext> encode_to_unit_ciphertext_with_secret_key(const std::vector<Complex>& values,
                                                                              SecretKey& key, int level);
    std::unique_ptr<UnitCiphertext> encrypt_unit_plaintext(UnitPlaintext& plaintext, PublicKey& key);
    std::unique_ptr<UnitCiphertext> encrypt_unit_plaintext_with_secret_key(UnitPlaintext& plaintext,
                                                                           SecretKey& key);

    // ---- Decryption ------------------------------------------------------------------------------------------

    std::vector<double> decrypt(Ciphertext& ciphertext, SecretKey& key) override;
    std::vector<Complex> decrypt_complex(Ciphertext& ciphertext, SecretKey& key) override;
    void decrypt(Ciphertext& ciphertext, double* out, SecretKey& key) override;
    void decrypt(Ciphertext& ciphertext, Complex* out, SecretKey& key) override;
    std::unique_ptr<Plaintext> decrypt_to_plaintext(Ciphertext& ciphertext, SecretKey& key) override;
    std::unique_ptr<DecryptedShare> individual_decrypt(Ciphertext& ciphertext, SecretKey& key) override;
    std::vector<double> multiparty_decrypt(Ciphertext& ciphertext,
                                           const std::vector<DecryptedShare*>& shares) override;
    std::vector<Complex> multiparty_decrypt_complex(Ciphertext& ciphertext,
                                                    const std::vector<DecryptedShare*>& shares) override;
    std::unique_ptr<Plaintext> multiparty_decrypt_to_plaintext(Ciphertext& ciphertext,
                                                               const std::vector<DecryptedShare*>& shares) override;

    // ---- Addition and subtraction ----------------------------------------------------------------------------

    std::unique_ptr<Ciphertext> add(Ciphertext& a, Ciphertext& b) override;
    std::unique_ptr<Ciphertext> add(Ciphertext& ciphertext, Plaintext& plaintext) override;
    std::unique_ptr<Ciphertext> add(Plaintext& plaintext, Ciphertext& ciphertext) override;
    std::unique_ptr<Ciphertext> add(Ciphertext& ciphertext, const std::vector<double>& values) override;
    std::unique_ptr<Ciphertext> add(const std::vector<double>& values, Ciphertext& ciphertext) override;
    std::unique_ptr<Ciphertext> add(Ciphertext& ciphertext, const std::vector<Complex>& values) override;
    std::unique_ptr<Ciphertext> add(const std::vector<Complex>& values, Ciphertext& ciphertext) override;
    std::unique_ptr<Ciphertext> add(Ciphertext& ciphertext, const double* data, int count) override;
    std::unique_ptr<Ciphertext> add(const double* data, Ciphertext& ciphertext, int count) override;
    std::unique_ptr<Ciphertext> add(Ciphertext& ciphertext, const Complex* data, int count) override;
    std::unique_ptr<Ciphertext> add(const Complex* data, Ciphertext& ciphertext, int count) override;
    std::unique_ptr<Ciphertext> add(Ciphertext& ciphertext, double constant) override;
    std::unique_ptr<Ciphertext> add(double constant, Ciphertext& ciphertext) override;
    void add_inplace(Ciphertext& target, Ciphertext& other) override;
    void add_inplace(Ciphertext& target, Plaintext& plaintext) override;
    void add_inplace(Plaintext& plaintext, Ciphertext& target) override;

    std::unique_ptr<UnitCiphertext> add(UnitCiphertext& a, UnitCiphertext& b);
    std::unique_ptr<UnitCiphertext> add(UnitCiphertext& ciphertext, UnitPlaintext& plaintext);
    std::unique_ptr<UnitCiphertext> add(UnitPlaintext& plaintext, UnitCiphertext& ciphertext);
    std::unique_ptr<UnitCiphertext> add(UnitCiphertext& ciphertext, const std::vector<double>& values);
    std::unique_ptr<UnitCiphertext> add(const std::vector<double>& values, UnitCiphertext& ciphertext);
    std::unique_ptr<UnitCiphertext> add(UnitCiphertext& ciphertext, const std::vector<Complex>& values);
    std::unique_ptr<UnitCiphertext> add(const std::vector<Complex>& values, UnitCiphertext& ciphertext);
    std::unique_ptr<UnitCiphertext> add(UnitCiphertext& ciphertext, double constant);
    std::unique_ptr<UnitCiphertext> add(double constant, UnitCiphertext& ciphertext);
    void add_inplace(UnitCiphertext& target, UnitCiphertext& other);
    void add_inplace(UnitCiphertext& target, UnitPlaintext& plaintext);
    void add_inplace(UnitPlaintext& plaintext, UnitCiphertext& target);

    std::unique_ptr<UnitCiphertext> subtract(UnitCiphertext& a, UnitCiphertext& b) override;
    std::unique_ptr<UnitCiphertext> subtract(UnitCiphertext& ciphertext, UnitPlaintext& plaintext) override;
    std::unique_ptr<UnitCiphertext> subtract(UnitPlaintext& plaintext, UnitCiphertext& ciphertext) override;
    std::unique_ptr<UnitCiphertext> subtract(UnitCiphertext& ciphertext, const std::vector<double>& values) override;
    std::unique_ptr<UnitCiphertext> subtract(const std::vector<double>& values, UnitCiphertext& ciphertext) override;
    std::unique_ptr<UnitCiphertext> subtract(UnitCiphertext& ciphertext,
                                             const std::vector<Complex>& values) override;
    std::unique_ptr<UnitCiphertext> subtract(const std::vector<Complex>& values,
                                             UnitCiphertext& ciphertext) override;
    std::unique_ptr<UnitCiphertext> subtract(UnitCiphertext& ciphertext, double constant) override;
    std::unique_ptr<UnitCiphertext> subtract(double constant, UnitCiphertext& ciphertext) override;
    std::unique_ptr<Ciphertext> subtract(Ciphertext& a, Ciphertext& b) override;
    std::unique_ptr<Ciphertext> subtract(Ciphertext& ciphertext, Plaintext& plaintext) override;
    std::unique_ptr<Ciphertext> subtract(Plaintext& plaintext, Ciphertext& ciphertext) override;
    std::unique_ptr<Ciphertext> subtract(Ciphertext& ciphertext, const std::vector<double>& values) override;
    std::unique_ptr<Ciphertext> subtract(const std::vector<double>& values, Ciphertext& ciphertext) override;
    std::unique_ptr<Ciphertext> subtract(Ciphertext& ciphertext, const std::vector<Complex>& values) override;
    std::unique_ptr<Ciphertext> subtract(const std::vector<Complex>& values, Ciphertext& ciphertext) override;
    std::unique_ptr<Ciphertext> subtract(Ciphertext& ciphertext, const double* data, int count) override;
    std::unique_ptr<Ciphertext> subtract(const double* data, Ciphertext& ciphertext, int count) override;
    std::unique_ptr<Ciphertext> subtract(Ciphertext& ciphertext, const Complex* data, int count) override;
    std::unique_ptr<Ciphertext> subtract(const Complex* data, Ciphertext& ciphertext, int count) override;
    std::unique_ptr<Ciphertext> subtract(Ciphertext& ciphertext, double constant) override;
    std::unique_ptr<Ciphertext> subtract(double constant, Ciphertext& ciphertext) override;
    void subtract_inplace(Ciphertext& target, Ciphertext& other) override;
    void subtract_inplace(UnitCiphertext& target, UnitCiphertext& other);

    // ---- Multiplication --------------------------------------------------------------------------------------

    std::unique_ptr<Ciphertext> multiply(Ciphertext& a, Ciphertext& b) override;
    /// The combined forms accept an operand one level above the key and report anything higher under their own
    /// name. Key levels compare chains: an operand one level above, rescaled or not, gives a product on a chain
    /// the key covers, so the inner relinearization never refuses what the combined check let through.
    std::unique_ptr<Ciphertext> multiply(Ciphertext& a, Ciphertext& b, RelinearizationKey& key) override;
    std::unique_ptr<Ciphertext> square(Ciphertext& ciphertext) override;
    std::unique_ptr<Ciphertext> square(Ciphertext& ciphertext, RelinearizationKey& key) override;
    std::unique_ptr<Ciphertext> multiply(Ciphertext& ciphertext, Plaintext& plaintext) override;
    std::unique_ptr<Ciphertext> multiply(Plaintext& plaintext, Ciphertext& ciphertext) override;
    std::unique_ptr<Ciphertext> multiply(Ciphertext& ciphertext, LightPlaintext& plaintext) override;
    std::unique_ptr<Ciphertext> multiply(LightPlaintext& plaintext, Ciphertext& ciphertext) override;
    std::unique_ptr<Ciphertext> multiply(Ciphertext& ciphertext, const std::vector<double>& values) override;
    std::unique_ptr<Ciphertext> multiply(const std::vector<double>& values, Ciphertext& ciphertext) override;
    std::unique_ptr<Ciphertext> multiply(Ciphertext& ciphertext, const std::vector<Complex>& values) override;
    std::unique_ptr<Ciphertext> multiply(const std::vector<Complex>& values, Ciphertext& ciphertext) override;
    std::unique_ptr<Ciphertext> multiply(Ciphertext& ciphertext, const double* data, int count) override;
    std::unique_ptr<Ciphertext> multiply(const double* data, Ciphertext& ciphertext, int count) override;
    std::unique_ptr<Ciphertext> multiply(Ciphertext& ciphertext, const Complex* data, int count) override;
    std::unique_ptr<Ciphertext> multiply(const Complex* data, Ciphertext& ciphertext, int count) override;
    std::unique_ptr<Ciphertext> multiply(Ciphertext& ciphertext, double constant) override;
    std::unique_ptr<Ciphertext> multiply(double constant, Ciphertext& ciphertext) override;
    std::unique_ptr<Ciphertext> multiply(Ciphertext& ciphertext, std::int64_t constant) override;
    std::unique_ptr<Ciphertext> multiply(std::int64_t constant, Ciphertext& ciphertext) override;
    std::unique_ptr<Ciphertext> multiply_imaginary_integer(Ciphertext& ciphertext, std::int64_t constant) override;
    std::unique_ptr<Ciphertext> multiply_imaginary_integer(std::int64_t constant, Ciphertext& ciphertext) override;
    std::unique_ptr<Ciphertext> relinearize(Ciphertext& ciphertext, RelinearizationKey& key) override;

    std::unique_ptr<UnitCiphertext> multiply(UnitCiphertext& a, UnitCiphertext& b);
    std::unique_ptr<UnitCiphertext> multiply(UnitCiphertext& a, UnitCiphertext& b, RelinearizationKey& key);
    std::unique_ptr<UnitCiphertext> square(UnitCiphertext& ciphertext);
    std::unique_ptr<UnitCiphertext> square(UnitCiphertext& ciphertext, RelinearizationKey& key);
    std::unique_ptr<UnitCiphertext> relinearize(UnitCiphertext& ciphertext, RelinearizationKey& key);
    std::unique_ptr<UnitCiphertext> multiply(UnitCiphertext& ciphertext, UnitPlaintext& plaintext);
    std::unique_ptr<UnitCiphertext> multiply(UnitPlaintext& plaintext, UnitCiphertext& ciphertext);
    std::unique_ptr<UnitCiphertext> multiply(UnitCiphertext& ciphertext, const std::vector<double>& values);
    std::unique_ptr<UnitCiphertext> multiply(const std::vector<double>& values, UnitCiphertext& ciphertext);
    std::unique_ptr<UnitCiphertext> multiply(UnitCiphertext& ciphertext, const std::vector<Complex>& values);
    std::unique_ptr<UnitCiphertext> multiply(const std::vector<Complex>& values, UnitCiphertext& ciphertext);
    std::unique_ptr<UnitCiphertext> multiply(UnitCiphertext& ciphertext, double constant);
    std::unique_ptr<UnitCiphertext> multiply(double constant, UnitCiphertext& ciphertext);
    std::unique_ptr<UnitCiphertext> multiply(UnitCiphertext& ciphertext, std::int64_t constant);
    std::unique_ptr<UnitCiphertext> multiply(std::int64_t constant, UnitCiphertext& ciphertext);
    std::unique_ptr<UnitCiphertext> multiply_imaginary_integer(UnitCiphertext& ciphertext, std::int64_t constant);
    std::unique_ptr<UnitCiphertext> multiply_imaginary_integer(std::int64_t constant, UnitCiphertext& ciphertext);

    // ---- Matrix products -------------------------------------------------------------------------------------

    std::unique_ptr<Ciphertext> multiply_matrix(const double* matrix, Ciphertext& ciphertext,
                                                RotationKey& key) override;
    std::unique_ptr<Ciphertext> multiply_matrix(const Complex* matrix, Ciphertext& ciphertext,
                                                RotationKey& key) override;
    std::unique_ptr<Ciphertext> multiply_matrix(const std::vector<double>& matrix, Ciphertext& ciphertext,
                                                RotationKey& key) override;
    std::unique_ptr<Ciphertext> multiply_matrix(const std::vector<Complex>& matrix, Ciphertext& ciphertext,
                                                RotationKey& key) override;
    std::unique_ptr<Ciphertext> multiply_matrix(PlainMatrix& matrix, Ciphertext& ciphertext,
                                                MatrixMultiplicationKey& key) override;
    std::unique_ptr<Ciphertext> multiply_matrix(LightPlainMatrix& matrix, Ciphertext& ciphertext,
                                                MatrixMultiplicationKey& key) override;
    std::unique_ptr<UnitCiphertext> multiply_matrix(const double* matrix, UnitCiphertext& ciphertext,
                                                    RotationKey& key);
    std::unique_ptr<UnitCiphertext> multiply_matrix(const Complex* matrix, UnitCiphertext& ciphertext,
                                                    RotationKey& key);
    std::unique_ptr<UnitCiphertext> multiply_matrix(const std::vector<double>& matrix, UnitCiphertext& ciphertext,
                                                    RotationKey& key);
    std::unique_ptr<UnitCiphertext> multiply_matrix(const std::vector<Complex>& matrix, UnitCiphertext& ciphertext,
                                                    RotationKey& key);
    std::unique_ptr<UnitCiphertext> multiply_matrix(PlainMatrix& matrix, UnitCiphertext& ciphertext,
                                                    MatrixMultiplicationKey& key);

    /// Baby rotations in one batch, plaintext products per giant group, one rotation per group. For checked
    /// operands; the matrix holds every diagonal at the ciphertext's level or below.
    std::unique_ptr<UnitCiphertext> multiply_matrix_bsgs(UnitCiphertext& x, PlainMatrix& matrix, RotationKey& key);
    /// One decomposition and raise for every baby rotation; products and sums stay on the extended chain; one
    /// division by the special primes at the end. Operands aligned by align_for_plain_matrix.
    template <class Matrix>
    std::unique_ptr<UnitCiphertext> multiply_plain_matrix_hoisted(Matrix& matrix, UnitCiphertext& x,
                                                                  MatrixMultiplicationKey& key);
    /// Codes 1 and 17, then the rotation key's compatibility and level; places x and the key.
    void check_matrix_product_inputs(const std::string& op, UnitCiphertext& x, RotationKey& key);
    void check_matrix_product_inputs(const std::string& op, Ciphertext& x, RotationKey& key);
    /// To level m (coefficient form first when m is below x's level), then rescaled. Tracked, keep set.
    UnitCiphertext* align_for_plain_matrix(UnitCiphertext* x, int level);
    Ciphertext* align_for_plain_matrix(Ciphertext* x, int level);

    /// The stored (fixed key, NTT permutation) of normalised amount c; throws with op and the key's message.
    const RotationKeyEntry& find_rotation_context(const std::string& op, const MatrixMultiplicationKey& key,
                                                  int c) const;
    /// x in NTT form (hoisted or not) rotated by delta with `digits`, its decomposition; stays in x's form.
    std::unique_ptr<UnitCiphertext> rotate_ntt(UnitCiphertext& x, DecomposedUnitCiphertext& digits,
                                               MatrixMultiplicationKey& key, int delta);

    // ---- Conjugation and rotation ----------------------------------------------------------------------------

    std::unique_ptr<UnitPlaintext> conjugate(UnitPlaintext& plaintext) override;
    std::unique_ptr<UnitCiphertext> conjugate(UnitCiphertext& ciphertext, ConjugationKey& key) override;
    std::unique_ptr<Plaintext> conjugate(Plaintext& plaintext) override;
    std::unique_ptr<Ciphertext> conjugate(Ciphertext& ciphertext, ConjugationKey& key) override;
    std::unique_ptr<Plaintext> rotate(Plaintext& plaintext, int delta) override;
    std::unique_ptr<Ciphertext> rotate(Ciphertext& ciphertext, FixedRotationKey& key) override;
    std::unique_ptr<Ciphertext> rotate(Ciphertext& ciphertext, RotationKey& key, int delta) override;
    std::vector<std::unique_ptr<Ciphertext>> rotate_batch(Ciphertext& ciphertext,
                                                          const std::vector<FixedRotationKey*>& keys) override;
    std::vector<std::unique_ptr<Ciphertext>> rotate_batch(Ciphertext& ciphertext, RotationKey& key,
                                                          const std::vector<int>& deltas) override;

    std::unique_ptr<Ciphertext> rotate(Ciphertext& ciphertext, BootstrapKey& key, int delta) override;
    std::unique_ptr<Ciphertext> rotate(Ciphertext& ciphertext, LossyBootstrapKey& key, int delta) override;
    std::unique_ptr<Ciphertext> rotate(Ciphertext& ciphertext, MergeBootstrapKey& key, int delta);

    std::unique_ptr<UnitPlaintext> rotate(UnitPlaintext& plaintext, int delta);
    std::unique_ptr<UnitCiphertext> rotate(UnitCiphertext& ciphertext, FixedRotationKey& key);
    /// `within_slots` false rotates across all N/2 slot positions.
    std::unique_ptr<UnitCiphertext> rotate(UnitCiphertext& ciphertext, RotationKey& key, int delta,
                                           bool within_slots);
    /// Only an amount the key holds exactly (no composition from powers of two); 0 gives a clone.
    std::unique_ptr<UnitCiphertext> rotate(UnitCiphertext& ciphertext, FullBootstrapKey& key, int delta,
                                           bool within_slots);
    /// A unit in NTT form (hoisted or not) rotated with its decomposition; keeps its form and basis.
    std::unique_ptr<UnitCiphertext> rotate_ntt(UnitCiphertext& ciphertext, DecomposedUnitCiphertext& digits,
                                               FullBootstrapKey& key, int delta);
    /// `rotate_ntt` without the flush, for callers that queue independent rotations in lanes of one flush.
    std::unique_ptr<UnitCiphertext> submit_rotate_ntt(UnitCiphertext& ciphertext, DecomposedUnitCiphertext& digits,
                                                      FullBootstrapKey& key, int delta);
    /// A hoisted unit rotated once, its digits lifted row by row into the key products and never stored. The
    /// words are below 2q with the residues of `submit_rotate_ntt` with its decomposition, for callers whose
    /// results only go on into a division by P. No flush.
    /// `submit_rotate_ntt` for every amount with one decomposition (none of them 0), the products of all the
    /// amounts taken together so that the digits are read once; the same words.
    std::vector<std::unique_ptr<UnitCiphertext>> submit_rotate_ntt_amounts(UnitCiphertext& ciphertext,
                                                                           DecomposedUnitCiphertext& digits,
                                                                           FullBootstrapKey& key,
                                                                           const std::vector<int>& deltas);
    std::unique_ptr<UnitCiphertext> submit_rotate_hoisted_once(UnitCiphertext& hoisted, FullBootstrapKey& key,
                                                               int delta);
    /// The context of amount c (already normalised); throws naming the key and the amount when it is missing.
    const RotationKeyEntry& find_rotation_context(const std::string& op, const FullBootstrapKey& key, int c) const;
    /// For callers that have checked the unit and the key; the amounts must not be empty.
    std::vector<std::unique_ptr<UnitCiphertext>> rotate_batch(UnitCiphertext& ciphertext, RotationKey& key,
                                                              const std::vector<int>& deltas);

    std::unique_ptr<UnitPlaintext> decrypt_unit_ciphertext(UnitCiphertext& ciphertext, SecretKey& key);
    std::vector<double> decrypt_unit_ciphertext_to_vector(UnitCiphertext& ciphertext, SecretKey& key);
    std::vector<Complex> decrypt_unit_ciphertext_to_complex_vector(UnitCiphertext& ciphertext, SecretKey& key);
    std::unique_ptr<UnitDecryptedShare> individual_decrypt_unit_ciphertext(UnitCiphertext& ciphertext,
                                                                           SecretKey& key);
    std::unique_ptr<UnitPlaintext> multiparty_decrypt_unit_ciphertext(UnitCiphertext& ciphertext,
                                                                      const std::vector<UnitDecryptedShare*>& shares);
    std::vector<double> multiparty_decrypt_unit_ciphertext_to_vector(UnitCiphertext& ciphertext,
                                                                     const std::vector<UnitDecryptedShare*>& shares);
    std::vector<Complex> multiparty_decrypt_unit_ciphertext_to_complex_vector(
        UnitCiphertext& ciphertext, const std::vector<UnitDecryptedShare*>& shares);

    // ---- Bootstrap linear transforms (no checks of their own; inputs in coefficient form) --------------------

    /// One stage with a rotation key: B batched baby rotations, B·G - 1 diagonal products, G giant rotations.
    std::unique_ptr<UnitCiphertext> bsgs_linear_transform(UnitCiphertext& x, const std::vector<ComplexVector>& diagonals,
                                                          RotationKey& key, int stride);
    /// One encoded stage, hoisted: one decomposition for the baby rotations, one per giant group, one division
    /// by the special primes at the end.
    std::unique_ptr<UnitCiphertext> hoisted_linear_transform(UnitCiphertext& x, FullBootstrapKey& key,
                                                             EncodedMatrix<UnitPlaintext>& matrix);
    /// The terms (baby, diagonal) of one giant group's baby-step sum, appended in the order the sum takes them.
    void hoisted_group_terms(const std::vector<UnitCiphertext*>& babies, EncodedMatrix<UnitPlaintext>& matrix,
                             const std::vector<int>& giants, std::vector<const UnitCiphertext*>& terms,
                             std::vector<const UnitPlaintext*>& diagonals);
    /// The baby-step sum of one giant group over the hoisted babies (index = baby step), queued, not flushed.
    std::unique_ptr<UnitCiphertext> hoisted_group_sum(const std::vector<UnitCiphertext*>& babies,
                                                      EncodedMatrix<UnitPlaintext>& matrix,
                                                      const std::vector<int>& giants);
    /// (2·Re z, 2·Im z) of the slots z the stages leave.
    std::pair<std::unique_ptr<UnitCiphertext>, std::unique_ptr<UnitCiphertext>> coeff_to_slot(
        UnitCiphertext& x, ConjugationKey& conjugation, RotationKey& key, int stage_count);
    std::pair<std::unique_ptr<UnitCiphertext>, std::unique_ptr<UnitCiphertext>> coeff_to_slot(
        UnitCiphertext& x, ConjugationKey& conjugation, FullBootstrapKey& key);
    /// 2·Re z only, marked real.
    std::unique_ptr<UnitCiphertext> coeff_to_slot_real(UnitCiphertext& x, ConjugationKey& conjugation,
                                                       RotationKey& key, int stage_count);
    std::unique_ptr<UnitCiphertext> coeff_to_slot_real(UnitCiphertext& x, ConjugationKey& conjugation,
                                                       FullBootstrapKey& key);
    /// From real + i·imaginary; the rotation-key form scales by bootstrap_stage_scale(s), the key form carries
    /// the scale in its matrices.
    std::unique_ptr<UnitCiphertext> slot_to_coeff(UnitCiphertext& real, UnitCiphertext& imaginary,
                                                  ConjugationKey& conjugation, RotationKey& key, int stage_count);
    std::unique_ptr<UnitCiphertext> slot_to_coeff(UnitCiphertext& real, UnitCiphertext& imaginary,
                                                  ConjugationKey& conjugation, FullBootstrapKey& key);
    /// The SlotToCoeff stages with scale 1.
    std::unique_ptr<UnitCiphertext> lossy_slot_to_coeff(UnitCiphertext& x, ConjugationKey& conjugation,
                                                        RotationKey& key, int stage_count);
    std::unique_ptr<UnitCiphertext> lossy_slot_to_coeff(UnitCiphertext& x, ConjugationKey& conjugation,
                                                        FullBootstrapKey& key);
    /// x += rot(x, d) for d = slot count, 2·slot count, ... below N/2, in place.
    void sum_sparse_slots(UnitCiphertext& x, RotationKey& key);
    void sum_sparse_slots(UnitCiphertext& x, FullBootstrapKey& key);

    // ---- Modular reduction (no checks of their own) -----------------------------------------------------------

    /// The full reduction polynomial (degree 49 over the basis T_1..T_7, T_14, T_28, T_49).
    std::unique_ptr<UnitCiphertext> eval_mod_polynomial(UnitCiphertext& x, RelinearizationKey& key);
    /// The lossy reduction polynomial (degree 28 over T_1..T_4, T_8, T_16, T_28).
    std::unique_ptr<UnitCiphertext> lossy_eval_mod_polynomial(UnitCiphertext& x, RelinearizationKey& key);
    /// (giant + w(rows[0]))·w(rows[1]) + w(rows[2]), relinearized when a key is given, else three polynomials.
    std::unique_ptr<UnitCiphertext> giant_step_term(const std::vector<UnitCiphertext*>& baby, UnitCiphertext& giant,
                                                    RelinearizationKey* key,
                                                    std::span<const std::span<const double>> rows);
    /// `steps` times y <- 2y² - (2π)^(-2^(i - steps)); a copy for steps <= 0.
    std::unique_ptr<UnitCiphertext> scaled_double_angle(UnitCiphertext& y, RelinearizationKey& key, int steps);
    /// `steps` times y <- 2y² - 1; a copy for steps <= 0.
    std::unique_ptr<UnitCiphertext> double_angle(UnitCiphertext& y, RelinearizationKey& key, int steps);
    std::unique_ptr<UnitCiphertext> eval_mod(UnitCiphertext& x, RelinearizationKey& key);
    std::unique_ptr<UnitCiphertext> lossy_eval_mod(UnitCiphertext& x, RelinearizationKey& key);
    /// 28·x - eval_mod(x): the integer part that full bootstrapping removes (nine levels).
    std::unique_ptr<UnitCiphertext> eval_integer_part(UnitCiphertext& x, RelinearizationKey& key);
    std::unique_ptr<UnitCiphertext> sign_eval(UnitCiphertext& x, RelinearizationKey& key);

    // ---- Bootstrapping ---------------------------------------------------------------------------------------

    /// The keys of one refresh: a rotation key with its small key and stage count, or a bootstrap-family key
    /// (its stage count is its CoeffToSlot matrix count).
    struct BootstrapKeys {
        RelinearizationKey& relinearization;
        ConjugationKey& conjugation;
        RotationKey* rotation;
        SmallBootstrapKey* small;
        FullBootstrapKey* key;
        int stage_count;
    };

    std::unique_ptr<Ciphertext> bootstrap(Ciphertext& ciphertext, RelinearizationKey& relinearization,
                                          ConjugationKey& conjugation, RotationKey& rotation, SmallBootstrapKey& small,
                                          int stage_count) override;
    std::unique_ptr<Ciphertext> bootstrap(Ciphertext& ciphertext, RelinearizationKey& relinearization,
                                          ConjugationKey& conjugation, BootstrapKey& key) override;
    std::unique_ptr<UnitCiphertext> bootstrap_unit(UnitCiphertext& ciphertext, RelinearizationKey& relinearization,
                                                   ConjugationKey& conjugation, RotationKey& rotation,
                                                   SmallBootstrapKey& small, int stage_count);
    std::unique_ptr<UnitCiphertext> bootstrap_unit(UnitCiphertext& ciphertext, RelinearizationKey& relinearization,
                                                   ConjugationKey& conjugation, BootstrapKey& key);
    /// Two real units refreshed together; (refreshed second, refreshed first). Nothing calls it yet.
    std::pair<std::unique_ptr<UnitCiphertext>, std::unique_ptr<UnitCiphertext>> merge_bootstrap_unit(
        UnitCiphertext& first, UnitCiphertext& second, RelinearizationKey& relinearization,
        ConjugationKey& conjugation, MergeBootstrapKey& key);
    /// Support, two polynomials in coefficient form, key levels (L - s, L - s, L), stage count; then placement.
    void check_bootstrap_inputs(const std::string& op, TextInterface& ciphertext, const BootstrapKeys& keys);
    /// The key checks of both refresh families, in order (key levels, the rotation key with its small key and
    /// stage count, or the family's key and its layout); then the keys' placement.
    template <class Key>
    void check_bootstrap_keys(const std::string& op, const BootstrapKeys& keys);

    std::unique_ptr<Ciphertext> lossy_bootstrap(Ciphertext& ciphertext, RelinearizationKey& relinearization,
                                                ConjugationKey& conjugation, RotationKey& rotation,
                                                SmallBootstrapKey& small, int stage_count) override;
    std::unique_ptr<Ciphertext> lossy_bootstrap(Ciphertext& ciphertext, RelinearizationKey& relinearization,
                                                ConjugationKey& conjugation, LossyBootstrapKey& key) override;
    std::unique_ptr<Ciphertext> sign_bootstrap(Ciphertext& ciphertext, RelinearizationKey& relinearization,
                                               ConjugationKey& conjugation, RotationKey& rotation,
                                               SmallBootstrapKey& small, int stage_count) override;
    std::unique_ptr<Ciphertext> sign_bootstrap(Ciphertext& ciphertext, RelinearizationKey& relinearization,
                                               ConjugationKey& conjugation, LossyBootstrapKey& key) override;
    /// One unit, the real or complex variant by its complex-message flag.
    std::unique_ptr<UnitCiphertext> lossy_bootstrap_unit(UnitCiphertext& ciphertext, const BootstrapKeys& keys,
                                                         bool sign);
    /// One unit through the named variant: the real one refuses a complex message, the complex one takes both halves.
    std::unique_ptr<UnitCiphertext> lossy_bootstrap_unit(UnitCiphertext& ciphertext, const BootstrapKeys& keys,
                                                         bool sign, bool complex);
    /// The unit variants by name, each with a rotation key and a small bootstrap key or with a lossy bootstrap key.
    std::unique_ptr<UnitCiphertext> lossy_bootstrap_real_unit(UnitCiphertext& ciphertext,
                                                              RelinearizationKey& relinearization,
                                                              ConjugationKey& conjugation, RotationKey& rotation,
                                                              SmallBootstrapKey& small, int stage_count);
    std::unique_ptr<UnitCiphertext> lossy_bootstrap_real_unit(UnitCiphertext& ciphertext,
                                                              RelinearizationKey& relinearization,
                                                              ConjugationKey& conjugation, LossyBootstrapKey& key);
    std::unique_ptr<UnitCiphertext> lossy_bootstrap_complex_unit(UnitCiphertext& ciphertext,
                                                                 RelinearizationKey& relinearization,
                                                                 ConjugationKey& conjugation, RotationKey& rotation,
                                                                 SmallBootstrapKey& small, int stage_count);
    std::unique_ptr<UnitCiphertext> lossy_bootstrap_complex_unit(UnitCiphertext& ciphertext,
                                                                 RelinearizationKey& relinearization,
                                                                 ConjugationKey& conjugation, LossyBootstrapKey& key);
    std::unique_ptr<UnitCiphertext> sign_bootstrap_real_unit(UnitCiphertext& ciphertext,
                                                             RelinearizationKey& relinearization,
                                                             ConjugationKey& conjugation, RotationKey& rotation,
                                                             SmallBootstrapKey& small, int stage_count);
    std::unique_ptr<UnitCiphertext> sign_bootstrap_real_unit(UnitCiphertext& ciphertext,
                                                             RelinearizationKey& relinearization,
                                                             ConjugationKey& conjugation, LossyBootstrapKey& key);
    std::unique_ptr<UnitCiphertext> sign_bootstrap_complex_unit(UnitCiphertext& ciphertext,
                                                                RelinearizationKey& relinearization,
                                                                ConjugationKey& conjugation, RotationKey& rotation,
                                                                SmallBootstrapKey& small, int stage_count);
    std::unique_ptr<UnitCiphertext> sign_bootstrap_complex_unit(UnitCiphertext& ciphertext,
                                                                RelinearizationKey& relinearization,
                                                                ConjugationKey& conjugation, LossyBootstrapKey& key);
    /// Two real units as first + i·second; (refreshed second, refreshed first).
    std::pair<std::unique_ptr<UnitCiphertext>, std::unique_ptr<UnitCiphertext>> lossy_merge_bootstrap_unit(
        UnitCiphertext& first, UnitCiphertext& second, RelinearizationKey& relinearization,
        ConjugationKey& conjugation, LossyBootstrapKey& key);
    std::pair<std::unique_ptr<UnitCiphertext>, std::unique_ptr<UnitCiphertext>> sign_merge_bootstrap_unit(
        UnitCiphertext& first, UnitCiphertext& second, RelinearizationKey& relinearization,
        ConjugationKey& conjugation, LossyBootstrapKey& key);
    /// Two real ciphertexts refreshed as first + i·second; (refreshed second, refreshed first).
    std::pair<std::unique_ptr<Ciphertext>, std::unique_ptr<Ciphertext>> lossy_merge_bootstrap(
        Ciphertext& first, Ciphertext& second, RelinearizationKey& relinearization, ConjugationKey& conjugation,
        LossyBootstrapKey& key);
    std::pair<std::unique_ptr<Ciphertext>, std::unique_ptr<Ciphertext>> sign_merge_bootstrap(
        Ciphertext& first, Ciphertext& second, RelinearizationKey& relinearization, ConjugationKey& conjugation,
        LossyBootstrapKey& key);
    std::pair<std::unique_ptr<UnitCiphertext>, std::unique_ptr<UnitCiphertext>> merge_lossy_bootstrap_unit(
        UnitCiphertext& first, UnitCiphertext& second, const BootstrapKeys& keys, bool sign);
    /// Support (preset 21 refused), the input at level s or above, two polynomials in coefficient form (and a
    /// real message for a real unit), key levels, the key; then placement.
    void check_lossy_bootstrap_inputs(const std::string& op, TextInterface& ciphertext, const BootstrapKeys& keys,
                                      bool real_unit);
    void check_merge_bootstrap_inputs(const std::string& op, TextInterface& first, TextInterface& second,
                                      const BootstrapKeys& keys);

    // ---- Modulus raising -------------------------------------------------------------------------------------

    std::unique_ptr<Ciphertext> mod_raise(Ciphertext& ciphertext, SmallBootstrapKey& key) override;
    std::unique_ptr<Ciphertext> mod_raise(Ciphertext& ciphertext, BootstrapKey& key) override;
    std::unique_ptr<Ciphertext> mod_raise(Ciphertext& ciphertext, LossyBootstrapKey& key) override;
    /// A unit at level 0, unchecked, raised to the effective max level. With `keep` the intermediates go to the
    /// operation's temporaries.
    std::unique_ptr<UnitCiphertext> mod_raise_unit(UnitCiphertext& ciphertext, SmallBootstrapKey& key,
                                                   int stage_count, bool keep);

    // ---- NTT form, rescaling, level down ---------------------------------------------------------------------

    std::unique_ptr<Plaintext> ntt(Plaintext& plaintext) override;
    std::unique_ptr<Ciphertext> ntt(Ciphertext& ciphertext) override;
    std::unique_ptr<Plaintext> intt(Plaintext& plaintext) override;
    std::unique_ptr<Ciphertext> intt(Ciphertext& ciphertext) override;
    std::unique_ptr<UnitPlaintext> ntt(UnitPlaintext& plaintext);
    std::unique_ptr<UnitCiphertext> ntt(UnitCiphertext& ciphertext);
    std::unique_ptr<UnitPlaintext> intt(UnitPlaintext& plaintext);
    std::unique_ptr<UnitCiphertext> intt(UnitCiphertext& ciphertext);

    std::unique_ptr<Plaintext> rescale(Plaintext& plaintext) override;
    std::unique_ptr<Ciphertext> rescale(Ciphertext& ciphertext) override;
    std::unique_ptr<UnitPlaintext> rescale(UnitPlaintext& plaintext);
    std::unique_ptr<UnitCiphertext> rescale(UnitCiphertext& ciphertext);

    std::unique_ptr<Plaintext> level_down(Plaintext& plaintext, int level) override;
    std::unique_ptr<Ciphertext> level_down(Ciphertext& ciphertext, int level) override;
    std::unique_ptr<UnitPlaintext> level_down(UnitPlaintext& plaintext, int level);
    std::unique_ptr<UnitCiphertext> level_down(UnitCiphertext& ciphertext, int level);
    std::unique_ptr<PlainMatrix> level_down(PlainMatrix& matrix, int level) override;
    std::unique_ptr<LightPlaintext> change_level(LightPlaintext& plaintext, int level) override;
    std::unique_ptr<EncodedMatrix<UnitLightPlaintext>> change_level(EncodedMatrix<UnitLightPlaintext>& matrix,
                                                                     int level) override;

    // ---- Negation and clones ---------------------------------------------------------------------------------

    std::unique_ptr<Ciphertext> negate(Ciphertext& ciphertext) override;
    std::unique_ptr<UnitCiphertext> negate(UnitCiphertext& ciphertext);
    std::unique_ptr<Plaintext> clone(Plaintext& plaintext) override;
    std::unique_ptr<Ciphertext> clone(Ciphertext& ciphertext) override;
    std::unique_ptr<UnitPlaintext> clone(UnitPlaintext& plaintext);
    std::unique_ptr<UnitCiphertext> clone(UnitCiphertext& ciphertext);
    std::unique_ptr<LightPlaintext> clone(LightPlaintext& plaintext);

    // ---- Bases, weighted sums, polynomials, sums and stacking ------------------------------------------------

    std::vector<std::unique_ptr<Ciphertext>> make_power_basis(Ciphertext& ciphertext, int max_power,
                                                              RelinearizationKey& key) override;
    std::vector<std::unique_ptr<UnitCiphertext>> make_power_basis(UnitCiphertext& ciphertext, int max_power,
                                                                  RelinearizationKey& key);
    std::vector<std::unique_ptr<Ciphertext>> make_chebyshev_basis(Ciphertext& ciphertext, int max_power,
                                                                  RelinearizationKey& key) override;
    std::vector<std::unique_ptr<UnitCiphertext>> make_chebyshev_basis(UnitCiphertext& ciphertext, int max_power,
                                                                      RelinearizationKey& key);
    /// T_d for every wanted degree (ascending, distinct, >= 1), in that order. No checks. With `align_levels`
    /// the terms up to each power of two are levelled down to it as it is made, and the terms up to the highest
    /// power of two to the last degree's level.
    std::vector<std::unique_ptr<UnitCiphertext>> make_chebyshev_terms(UnitCiphertext& x, const std::vector<int>& wanted,
                                                                      RelinearizationKey& key, bool align_levels);
    std::vector<std::unique_ptr<Ciphertext>> make_chebyshev_terms(Ciphertext& x, const std::vector<int>& wanted,
                                                                  RelinearizationKey& key, bool align_levels);
    OddBabyGiantChebyshevBasis make_odd_baby_giant_chebyshev_basis(UnitCiphertext& x, int max_odd_baby_degree,
                                                                   int giant_depth, RelinearizationKey& key);
    /// No checks; n >= 1.
    ModReductionBasis make_mod_reduction_basis(UnitCiphertext& x, int n, RelinearizationKey& key);

    std::unique_ptr<Ciphertext> weighted_sum(const std::vector<Ciphertext*>& ciphertexts,
                                             const std::vector<std::int64_t>& weights) override;
    std::unique_ptr<Ciphertext> weighted_sum(const std::vector<Ciphertext*>& ciphertexts,
                                             const std::vector<double>& weights) override;
    std::unique_ptr<UnitCiphertext> weighted_sum(const std::vector<UnitCiphertext*>& ciphertexts,
                                                 const std::vector<std::int64_t>& weights);
    std::unique_ptr<UnitCiphertext> weighted_sum(const std::vector<UnitCiphertext*>& ciphertexts,
                                                 const std::vector<double>& weights);

    std::unique_ptr<Ciphertext> evaluate_polynomial(Ciphertext& ciphertext,
                                                    const std::vector<std::int64_t>& coefficients,
                                                    RelinearizationKey& key) override;
    std::unique_ptr<Ciphertext> evaluate_polynomial(Ciphertext& ciphertext, const std::vector<double>& coefficients,
                                                    RelinearizationKey& key) override;
    std::unique_ptr<Ciphertext> evaluate_chebyshev_polynomial(Ciphertext& ciphertext,
                                                              const std::vector<std::int64_t>& coefficients,
                                                              RelinearizationKey& key) override;
    std::unique_ptr<Ciphertext> evaluate_chebyshev_polynomial(Ciphertext& ciphertext,
                                                              const std::vector<double>& coefficients,
                                                              RelinearizationKey& key) override;
    std::unique_ptr<UnitCiphertext> evaluate_polynomial(UnitCiphertext& ciphertext,
                                                        const std::vector<std::int64_t>& coefficients,
                                                        RelinearizationKey& key);
    std::unique_ptr<UnitCiphertext> evaluate_polynomial(UnitCiphertext& ciphertext,
                                                        const std::vector<double>& coefficients,
                                                        RelinearizationKey& key);
    std::unique_ptr<UnitCiphertext> evaluate_chebyshev_polynomial(UnitCiphertext& ciphertext,
                                                                  const std::vector<std::int64_t>& coefficients,
                                                                  RelinearizationKey& key);
    std::unique_ptr<UnitCiphertext> evaluate_chebyshev_polynomial(UnitCiphertext& ciphertext,
                                                                  const std::vector<double>& coefficients,
                                                                  RelinearizationKey& key);

    std::unique_ptr<Ciphertext> sum_axis_1(Ciphertext& ciphertext, RotationKey& key) override;
    std::unique_ptr<Ciphertext> sum_axis_0(Ciphertext& ciphertext) override;
    std::unique_ptr<Ciphertext> sum(Ciphertext& ciphertext, RotationKey& key) override;
    std::unique_ptr<Ciphertext> vstack(const std::vector<Ciphertext*>& ciphertexts) override;

    // ---- Tracked helpers -------------------------------------------------------------------------------------
    // With `keep` true: the input itself when nothing changes, else a new object held in the operation's
    // temporaries (the caller must not delete it). With `keep` false: always a new object the caller owns.
    // They queue work without flushing and make no checks.

    UnitPlaintext* ntt_tracked(UnitPlaintext* x, bool keep);
    UnitCiphertext* ntt_tracked(UnitCiphertext* x, bool keep);
    Plaintext* ntt_tracked(Plaintext* x, bool keep);
    Ciphertext* ntt_tracked(Ciphertext* x, bool keep);
    UnitPlaintext* intt_tracked(UnitPlaintext* x, bool keep);
    UnitCiphertext* intt_tracked(UnitCiphertext* x, bool keep);
    Plaintext* intt_tracked(Plaintext* x, bool keep);
    Ciphertext* intt_tracked(Ciphertext* x, bool keep);
    UnitPlaintext* level_down_tracked(UnitPlaintext* x, int level, bool keep);
    UnitCiphertext* level_down_tracked(UnitCiphertext* x, int level, bool keep);
    Plaintext* level_down_tracked(Plaintext* x, int level, bool keep);
    Ciphertext* level_down_tracked(Ciphertext* x, int level, bool keep);
    /// Diagonals to `level` in coefficient form, rescaled, back to NTT form.
    PlainMatrix* level_down_tracked(PlainMatrix* x, int level, bool keep);
    UnitPlaintext* rescale_tracked(UnitPlaintext* x, bool keep);
    UnitCiphertext* rescale_tracked(UnitCiphertext* x, bool keep);
    Plaintext* rescale_tracked(Plaintext* x, bool keep);
    Ciphertext* rescale_tracked(Ciphertext* x, bool keep);
    /// rescale_tracked then ntt_tracked: a unit in coefficient form not yet rescaled in one step.
    UnitPlaintext* rescale_ntt_tracked(UnitPlaintext* x, bool keep);
    UnitCiphertext* rescale_ntt_tracked(UnitCiphertext* x, bool keep);
    Plaintext* rescale_ntt_tracked(Plaintext* x, bool keep);
    Ciphertext* rescale_ntt_tracked(Ciphertext* x, bool keep);
    LightPlaintext* change_level_tracked(LightPlaintext* x, int level, bool keep);
    EncodedMatrix<UnitLightPlaintext>* change_level_tracked(EncodedMatrix<UnitLightPlaintext>* x, int level,
                                                            bool keep);

    // ---- Alignment of operands (tracked, keep set) -----------------------------------------------------------

    /// Both to the lower level and one rescaled state, in the first operand's form.
    std::pair<UnitCiphertext*, UnitCiphertext*> align_for_addition(UnitCiphertext* a, UnitCiphertext* b);
    std::pair<Ciphertext*, Ciphertext*> align_for_addition(Ciphertext* a, Ciphertext* b);
    /// The plaintext to coefficient form, both to the lower level and one rescaled state, then the ciphertext's
    /// form.
    std::pair<UnitCiphertext*, UnitPlaintext*> align_plaintext_for_addition(UnitCiphertext* c, UnitPlaintext* p);
    std::pair<Ciphertext*, Plaintext*> align_plaintext_for_addition(Ciphertext* c, Plaintext* p);
    /// The plaintext in the target's form.
    UnitPlaintext* match_plaintext_form(UnitCiphertext* target, UnitPlaintext* p);
    Plaintext* match_plaintext_form(Ciphertext* target, Plaintext* p);
    /// Level m, rescaled unless the preset raises the maximum level, NTT form.
    UnitCiphertext* prepare_for_multiplication(UnitCiphertext* x, int level);
    Ciphertext* prepare_for_multiplication(Ciphertext* x, int level);
    UnitPlaintext* prepare_for_multiplication(UnitPlaintext* x, int level);
    Plaintext* prepare_for_multiplication(Plaintext* x, int level);

    // ---- Loading and saving ----------------------------------------------------------------------------------

    std::unique_ptr<SecretKey> read_secret_key(const std::string& file_path) override;
    std::unique_ptr<SecretKey> deserialize_secret_key(const void* data, std::size_t size) override;
    void write_secret_key(SecretKey& secret_key, const std::string& file_path) override;
    void serialize_secret_key(SecretKey& secret_key, void* data, std::size_t size) override;
    std::unique_ptr<PublicKey> read_public_key(const std::string& file_path) override;
    std::unique_ptr<PublicKey> deserialize_public_key(const void* data, std::size_t size) override;
    void write_public_key(PublicKey& public_key, const std::string& file_path) override;
    void serialize_public_key(PublicKey& public_key, void* data, std::size_t size) override;
    std::unique_ptr<PublicKeyA> read_public_key_a(const std::string& file_path) override;
    std::unique_ptr<PublicKeyA> deserialize_public_key_a(const void* data, std::size_t size) override;
    void write_public_key_a(PublicKeyA& public_key_a, const std::string& file_path) override;
    void serialize_public_key_a(PublicKeyA& public_key_a, void* data, std::size_t size) override;
    std::unique_ptr<PublicKeyB> read_public_key_b(const std::string& file_path) override;
    std::unique_ptr<PublicKeyB> deserialize_public_key_b(const void* data, std::size_t size) override;
    void write_public_key_b(PublicKeyB& public_key_b, const std::string& file_path) override;
    void serialize_public_key_b(PublicKeyB& public_key_b, void* data, std::size_t size) override;
    std::unique_ptr<ConjugationKey> read_conjugation_key(const std::string& file_path) override;
    std::unique_ptr<ConjugationKey> deserialize_conjugation_key(const void* data, std::size_t size) override;
    void write_conjugation_key(ConjugationKey& conjugation_key, const std::string& file_path) override;
    void serialize_conjugation_key(ConjugationKey& conjugation_key, void* data, std::size_t size) override;
    std::unique_ptr<FixedRotationKey> read_fixed_rotation_key(const std::string& file_path) override;
    std::unique_ptr<FixedRotationKey> deserialize_fixed_rotation_key(const void* data, std::size_t size) override;
    void write_fixed_rotation_key(FixedRotationKey& fixed_rotation_key, const std::string& file_path) override;
    void serialize_fixed_rotation_key(FixedRotationKey& fixed_rotation_key, void* data, std::size_t size) override;
    std::unique_ptr<RotationKey> read_rotation_key(const std::string& file_path) override;
    std::unique_ptr<RotationKey> deserialize_rotation_key(const void* data, std::size_t size) override;
    void write_rotation_key(RotationKey& rotation_key, const std::string& file_path) override;
    void serialize_rotation_key(RotationKey& rotation_key, void* data, std::size_t size) override;
    std::unique_ptr<RelinearizationKey> read_relinearization_key(const std::string& file_path) override;
    std::unique_ptr<RelinearizationKey> deserialize_relinearization_key(const void* data, std::size_t size) override;
    void write_relinearization_key(RelinearizationKey& relinearization_key, const std::string& file_path) override;
    void serialize_relinearization_key(RelinearizationKey& relinearization_key, void* data, std::size_t size) override;
    std::unique_ptr<SmallBootstrapKey> read_small_bootstrap_key(const std::string& file_path) override;
    std::unique_ptr<SmallBootstrapKey> deserialize_small_bootstrap_key(const void* data, std::size_t size) override;
    void write_small_bootstrap_key(SmallBootstrapKey& small_bootstrap_key, const std::string& file_path) override;
    void serialize_small_bootstrap_key(SmallBootstrapKey& small_bootstrap_key, void* data, std::size_t size) override;
    std::unique_ptr<BootstrapKey> read_bootstrap_key(const std::string& file_path) override;
    std::unique_ptr<BootstrapKey> deserialize_bootstrap_key(const void* data, std::size_t size) override;
    void write_bootstrap_key(BootstrapKey& bootstrap_key, const std::string& file_path) override;
    void serialize_bootstrap_key(BootstrapKey& bootstrap_key, void* data, std::size_t size) override;
    std::unique_ptr<LossyBootstrapKey> read_lossy_bootstrap_key(const std::string& file_path) override;
    std::unique_ptr<LossyBootstrapKey> deserialize_lossy_bootstrap_key(const void* data, std::size_t size) override;
    void write_lossy_bootstrap_key(LossyBootstrapKey& lossy_bootstrap_key, const std::string& file_path) override;
    void serialize_lossy_bootstrap_key(LossyBootstrapKey& lossy_bootstrap_key, void* data, std::size_t size) override;
    std::unique_ptr<MatrixMultiplicationKey> read_matrix_multiplication_key(const std::string& file_path) override;
    std::unique_ptr<MatrixMultiplicationKey> deserialize_matrix_multiplication_key(const void* data, std::size_t size) override;
    void write_matrix_multiplication_key(MatrixMultiplicationKey& matrix_multiplication_key, const std::string& file_path) override;
    void serialize_matrix_multiplication_key(MatrixMultiplicationKey& matrix_multiplication_key, void* data, std::size_t size) override;
    std::unique_ptr<Plaintext> read_plaintext(const std::string& file_path) override;
    std::unique_ptr<Plaintext> deserialize_plaintext(const void* data, std::size_t size) override;
    void write_plaintext(Plaintext& plaintext, const std::string& file_path) override;
    void serialize_plaintext(Plaintext& plaintext, void* data, std::size_t size) override;
    std::unique_ptr<LightPlaintext> read_light_plaintext(const std::string& file_path) override;
    std::unique_ptr<LightPlaintext> deserialize_light_plaintext(const void* data, std::size_t size) override;
    void write_light_plaintext(LightPlaintext& light_plaintext, const std::string& file_path) override;
    void serialize_light_plaintext(LightPlaintext& light_plaintext, void* data, std::size_t size) override;
    std::unique_ptr<Ciphertext> read_ciphertext(const std::string& file_path) override;
    std::unique_ptr<Ciphertext> deserialize_ciphertext(const void* data, std::size_t size) override;
    void write_ciphertext(Ciphertext& ciphertext, const std::string& file_path) override;
    void serialize_ciphertext(Ciphertext& ciphertext, void* data, std::size_t size) override;
    std::unique_ptr<DecryptedShare> read_decrypted_share(const std::string& file_path) override;
    std::unique_ptr<DecryptedShare> deserialize_decrypted_share(const void* data, std::size_t size) override;
    void write_decrypted_share(DecryptedShare& decrypted_share, const std::string& file_path) override;
    void serialize_decrypted_share(DecryptedShare& decrypted_share, void* data, std::size_t size) override;
    std::unique_ptr<PlainMatrix> read_plain_matrix(const std::string& file_path) override;
    std::unique_ptr<PlainMatrix> deserialize_plain_matrix(const void* data, std::size_t size) override;
    void write_plain_matrix(PlainMatrix& plain_matrix, const std::string& file_path) override;
    void serialize_plain_matrix(PlainMatrix& plain_matrix, void* data, std::size_t size) override;
    std::unique_ptr<LightPlainMatrix> read_light_plain_matrix(const std::string& file_path) override;
    std::unique_ptr<LightPlainMatrix> deserialize_light_plain_matrix(const void* data, std::size_t size) override;
    void write_light_plain_matrix(LightPlainMatrix& light_plain_matrix, const std::string& file_path) override;
    void serialize_light_plain_matrix(LightPlainMatrix& light_plain_matrix, void* data, std::size_t size) override;

    /// The merge bootstrap key's four operations: the same image as the full key's, under its own type.
    std::unique_ptr<MergeBootstrapKey> read_merge_bootstrap_key(const std::string& file_path);
    std::unique_ptr<MergeBootstrapKey> deserialize_merge_bootstrap_key(const void* data, std::size_t size);
    void write_merge_bootstrap_key(MergeBootstrapKey& merge_bootstrap_key, const std::string& file_path);
    void serialize_merge_bootstrap_key(MergeBootstrapKey& merge_bootstrap_key, void* data, std::size_t size);
    /// The format bytes this engine writes into every image it builds.
    DataFormat image_format() const;

    // ---- The engine ------------------------------------------------------------------------------------------

    int slot_count() const override { return CKKSEngineChecks::slot_count(); }
    int max_level() const override { return CKKSEngineChecks::max_level(); }
    /// Throws "Engine is not in GPU mode" in the other modes, which have no device.
    int device_id() const override;
    void to_cpu(CudaData& object) override;
    /// Throws "Engine is not in GPU mode" in the other modes.
    void to_cuda(CudaData& object) override;
    std::string mode() const override;
    bool graph_mode() const { return graph_mode_; }
    bool gpu_mode() const { return gpu_mode_; }

    // ---- Call forms (as AbstractEngine's, over this class's overloads, the unit forms included) -------------
    VELMORA_ENGINE_CALL_FORMS

    /// Moves every operand to the engine's device: to_cuda in "gpu" mode, to_cpu otherwise.
    void place_inputs_on_device(std::initializer_list<CudaData*> objects);
    template <class T>
    void place_inputs_on_device(const std::vector<T*>& objects) {
        const bool gpu = mode() == "gpu";
        for (T* object : objects) {
            if (gpu) {
                to_cuda(*object);
            } else {
                to_cpu(*object);
            }
        }
    }

    /// Deletes what the current operation held as temporaries; the last step of every operation that made any.
    /// Inside a TemporaryScope only what was made since the scope opened goes: an operation called by another
    /// never frees its caller's temporaries.
    void release_operation_temporaries();

    /// The temporaries of one operation. Every operation that releases temporaries opens one first; closing it
    /// leaves any remainder (after a failure) to the enclosing operation's release.
    class TemporaryScope {
    public:
        explicit TemporaryScope(CKKSEngine& engine);
        ~TemporaryScope();
        TemporaryScope(const TemporaryScope&) = delete;
        TemporaryScope& operator=(const TemporaryScope&) = delete;

    private:
        CKKSEngine& engine_;
    };
    /// The number of temporaries held; zero between operations that completed.
    std::size_t temporary_count() const;

private:
    // The frames shared by the switching-key creators: checks, placement, the context's call, one flush.
    template <class Make>
    auto single_party_key(const std::string& op, SecretKey& secret_key, int level, Make make);
    template <class Make>
    auto individual_key(const std::string& op, SecretKey& secret_key, PublicKey& public_key, int level,
                        bool secret_key_first, Make make);
    template <class Key, class Check, class Make>
    auto multiparty_key(const std::string& op, const std::vector<Key*>& keys, int level, Check extra_check,
                        Make make);

    template <class Key>
    std::unique_ptr<Key> load_bootstrap_key(const std::string& op, DataImage image);
    std::unique_ptr<MatrixMultiplicationKey> load_matrix_multiplication_key(const std::string& op, DataImage image);
    /// The permutation maker of loaded rotation entries: refuses a delta outside [0, N/2) before any table is made.
    PermutationMaker loaded_permutation_maker(const std::string& op);
    template <class Key>
    std::unique_ptr<Key> create_bootstrap_key_of_kind(const std::string& op, SecretKey& secret_key, int stage_count,
                                                      const std::string& size);
    std::unique_ptr<Ciphertext> rotate_with_bootstrap_key(const std::string& op, Ciphertext& ciphertext,
                                                          FullBootstrapKey& key, int delta);
    std::unique_ptr<UnitCiphertext> coeff_to_slot_stages(UnitCiphertext& x, RotationKey& key, int stage_count);
    std::unique_ptr<UnitCiphertext> coeff_to_slot_stages(UnitCiphertext& x, FullBootstrapKey& key);
    std::unique_ptr<UnitCiphertext> slot_to_coeff_stages(UnitCiphertext& x, RotationKey& key, int stage_count,
                                                         double scale);
    std::unique_ptr<UnitCiphertext> slot_to_coeff_stages(UnitCiphertext& x, FullBootstrapKey& key);
    std::pair<std::unique_ptr<UnitCiphertext>, std::unique_ptr<UnitCiphertext>> split_real_imaginary(
        UnitCiphertext& y, ConjugationKey& conjugation);
    template <class Key>
    void sum_sparse_slots_with(UnitCiphertext& x, Key& key);
    void sum_sparse_slots(UnitCiphertext& x, const BootstrapKeys& keys);
    std::pair<std::unique_ptr<UnitCiphertext>, std::unique_ptr<UnitCiphertext>> coeff_to_slot(
        UnitCiphertext& x, const BootstrapKeys& keys);
    std::unique_ptr<UnitCiphertext> coeff_to_slot_real(UnitCiphertext& x, const BootstrapKeys& keys);
    static SmallBootstrapKey& small_key_of(const BootstrapKeys& keys);
    std::unique_ptr<UnitCiphertext> bootstrap_unit(UnitCiphertext& x, const BootstrapKeys& keys);
    std::unique_ptr<Ciphertext> bootstrap_text(const std::string& op, Ciphertext& ciphertext,
                                               const BootstrapKeys& keys);
    std::unique_ptr<UnitCiphertext> lossy_bootstrap_start(UnitCiphertext& x, const BootstrapKeys& keys, bool sign);
    std::unique_ptr<UnitCiphertext> reduce_half(UnitCiphertext& x, const BootstrapKeys& keys, bool sign);
    std::unique_ptr<Ciphertext> lossy_bootstrap_text(Ciphertext& ciphertext, const BootstrapKeys& keys, bool sign);
    std::pair<std::unique_ptr<Ciphertext>, std::unique_ptr<Ciphertext>> merge_lossy_bootstrap_text(
        Ciphertext& first, Ciphertext& second, const BootstrapKeys& keys, bool sign);
    std::unique_ptr<UnitCiphertext> weighted_sum_of(const std::vector<UnitCiphertext*>& baby,
                                                    std::span<const double> row);
    template <std::size_t Size>
    std::unique_ptr<UnitCiphertext> reduction_polynomial(UnitCiphertext& x, RelinearizationKey& key,
                                                         const std::array<double, Size>& a,
                                                         const std::array<std::array<double, Size>, 3>& v,
                                                         const std::array<std::array<double, Size>, 3>& w);
    std::unique_ptr<UnitCiphertext> double_angle_steps(UnitCiphertext& y, RelinearizationKey& key, int steps,
                                                       bool scaled);

    // The rotations of one unit by the normalised amounts of a batch (see rotate_batch).
    std::vector<UnitCiphertext*> rotate_unit_by_amounts(
        UnitCiphertext* unit, const RotationKey& key, const std::vector<int>& amounts, const std::set<int>& requested,
        bool skip_zero, std::unordered_map<UnitCiphertext*, std::unique_ptr<UnitCiphertext>>& owned);

    template <class Unit>
    Unit* keep_temporary(std::unique_ptr<Unit> unit);
    template <class Text>
    Text* keep_temporary_text(std::unique_ptr<Text> text);
    /// Operands as a product prepares them (level, rescale, NTT form), kept for the same text's next product at
    /// that level: a term that enters several products of a basis is prepared once, to the same words. One form
    /// per text, the latest; a text must be forgotten before it is freed or replaced.
    class PreparedOperands {
    public:
        PreparedOperands() = default;
        PreparedOperands(const PreparedOperands&) = delete;
        PreparedOperands& operator=(const PreparedOperands&) = delete;
        ~PreparedOperands();
        UnitCiphertext* find(const UnitCiphertext* text, int level) const;
        void keep(const UnitCiphertext* text, int level, std::unique_ptr<UnitCiphertext> form);
        void forget(const UnitCiphertext* text);

    private:
        struct Entry {
            const UnitCiphertext* text;
            int level;
            std::unique_ptr<UnitCiphertext> form;
        };
        std::vector<Entry> entries_;
    };
    /// The temporary `unit` of the open scope handed to the caller, or null where it is none.
    std::unique_ptr<UnitCiphertext> take_temporary(UnitCiphertext* unit);
    UnitCiphertext* prepared_operand(UnitCiphertext* x, int level, PreparedOperands* prepared);
    std::unique_ptr<UnitCiphertext> multiply_units(UnitCiphertext& a, UnitCiphertext& b, PreparedOperands* prepared);
    std::unique_ptr<UnitCiphertext> square_unit(UnitCiphertext& ciphertext, PreparedOperands* prepared);
    /// multiply(a, b, key) and square(x, key), under the same checks and to the same words, with the operands'
    /// prepared forms taken from and left in `prepared` where it is given.
    std::unique_ptr<UnitCiphertext> multiply_relinearized(UnitCiphertext& a, UnitCiphertext& b,
                                                          RelinearizationKey& key, PreparedOperands* prepared);
    std::unique_ptr<UnitCiphertext> square_relinearized(UnitCiphertext& ciphertext, RelinearizationKey& key,
                                                        PreparedOperands* prepared);

    template <class Unit>
    Unit* ntt_unit(Unit* x, bool keep, bool to_ntt);
    template <class Unit>
    LongText<Unit>* ntt_text(LongText<Unit>* x, bool keep, bool to_ntt);
    template <class Unit>
    std::unique_ptr<Unit> level_down_unit(Unit* x, int level);
    template <class Unit>
    Unit* level_down_unit_tracked(Unit* x, int level, bool keep);
    template <class Unit>
    LongText<Unit>* level_down_text(LongText<Unit>* x, int level, bool keep);
    template <class Unit>
    std::unique_ptr<Unit> rescale_unit(Unit* x);
    template <class Unit>
    Unit* rescale_unit_tracked(Unit* x, bool keep);
    template <class Unit>
    LongText<Unit>* rescale_text(LongText<Unit>* x, bool keep);
    template <class Unit>
    Unit* rescale_ntt_unit_tracked(Unit* x, bool keep);
    template <class Unit>
    LongText<Unit>* rescale_ntt_text(LongText<Unit>* x, bool keep);
    /// A new text of convert(unit) for each unit of x, one lane each; kept as a temporary when `keep`. Defined in
    /// evaluation_frame.hpp, beside the context.
    template <class Unit, class Convert>
    LongText<Unit>* convert_text(LongText<Unit>* x, bool keep, Convert convert);

    template <class Value>
    std::unique_ptr<Plaintext> encode_units(const std::vector<Value>& values, int level);
    template <class Value>
    std::unique_ptr<Plaintext> encode_units(const Value* data, int count, int level);
    template <class Value>
    std::unique_ptr<LightPlaintext> encode_light_units(const std::vector<Value>& values, int level);
    template <class Value>
    std::unique_ptr<LightPlaintext> encode_light_units(const Value* data, int count, int level);
    template <class Value>
    std::unique_ptr<UnitPlaintext> encode_unit(const std::string& op, const std::vector<Value>& values, int level,
                                               bool user_level);

    template <class Value, class Key>
    void check_encrypt_inputs(const std::string& op, const std::vector<Value>& values, Key& key, int level,
                              bool one_unit);
    template <class Key>
    void check_encrypt_buffer_inputs(const std::string& op, Key& key, int level);
    template <class Key>
    std::unique_ptr<Ciphertext> encrypt_plaintext(const std::string& op, Plaintext& plaintext, Key& key);
    template <class Key>
    std::unique_ptr<UnitCiphertext> encrypt_unit(const std::string& op, UnitPlaintext& plaintext, Key& key);
    template <class Value, class Key>
    std::unique_ptr<UnitCiphertext> encode_and_encrypt_unit(const std::string& op, const std::vector<Value>& values,
                                                            Key& key, int level);

    void check_decrypt_inputs(const std::string& op, Ciphertext& ciphertext, SecretKey& key);
    void check_decrypt_unit_inputs(const std::string& op, UnitCiphertext& ciphertext, SecretKey& key);
    void check_individual_decrypt_inputs(const std::string& op, TextInterface& ciphertext, SecretKey& key);
    void check_multiparty_decrypt_inputs(const std::string& op, Ciphertext& ciphertext,
                                         const std::vector<DecryptedShare*>& shares);
    void check_multiparty_decrypt_unit_inputs(const std::string& op, UnitCiphertext& ciphertext,
                                              const std::vector<UnitDecryptedShare*>& shares);
    template <class Unit>
    Unit* prepare_for_decryption(Unit* unit, bool rescaled, int level, int polynomial_count);

    template <class Text>
    std::unique_ptr<Text> clone_text(const std::string& op, Text& text, bool spread_lanes);

    bool graph_mode_;
    bool gpu_mode_;
    // Declared before the context so that they are destroyed after it: queued work may still name them.
    std::vector<std::unique_ptr<Data>> temporary_data_;
    std::vector<std::unique_ptr<TextInterface>> temporary_texts_;
    std::vector<std::unique_ptr<EncodedMatrix<UnitPlaintext>>> temporary_plain_matrices_;
    std::vector<std::unique_ptr<EncodedMatrix<UnitLightPlaintext>>> temporary_light_plain_matrices_;
    // Where each open TemporaryScope began in the four lists.
    std::vector<std::array<std::size_t, 4>> temporary_marks_;
    std::unique_ptr<CKKSEngineContext> context_;
};

template <class Unit>
Unit* CKKSEngine::keep_temporary(std::unique_ptr<Unit> unit) {
    Unit* raw = unit.get();
    temporary_data_.push_back(std::move(unit));
    return raw;
}

template <class Text>
Text* CKKSEngine::keep_temporary_text(std::unique_ptr<Text> text) {
    Text* raw = text.get();
    temporary_texts_.push_back(std::move(text));
    return raw;
}

}  // namespace tamrel::fhe
