#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velmora/ckks/engine/call_forms.hpp"
#include "velmora/core/bootstrap_key.hpp"
#include "velmora/core/data.hpp"
#include "velmora/core/encoded_matrix.hpp"
#include "velmora/core/keys.hpp"
#include "velmora/core/level_text.hpp"
#include "velmora/core/long_text.hpp"
#include "velmora/core/unit_text.hpp"

namespace tamrel::fhe {

/// Every CKKS operation the Python `Engine` offers, as virtual operations in their fixed order; `CKKSEngine`
/// implements them. Families are declared together; a family that is not built yet has its place marked.
///
/// Conventions: operands are borrowed and stay owned by the caller (an operation may move them to the engine's
/// device); results are new objects owned by the caller. A form without a level uses the default level and calls
/// the level-taking form through a virtual call. Refused arguments raise std::runtime_error whose text starts with
/// the operation's display name.
class AbstractEngine {
public:
    using Complex = std::complex<double>;
    using Plaintext = LongText<UnitPlaintext>;
    using LightPlaintext = LongText<UnitLightPlaintext>;
    using Ciphertext = LongText<UnitCiphertext>;
    using DecryptedShare = LongText<UnitDecryptedShare>;
    using PlainMatrix = EncodedMatrix<UnitPlaintext>;
    using LightPlainMatrix = EncodedMatrix<UnitLightPlaintext>;

    virtual ~AbstractEngine() = default;

    // ---- Secret and public keys ------------------------------------------------------------------------------

    virtual std::unique_ptr<SecretKey> create_secret_key() = 0;
    virtual std::unique_ptr<SecretKey> create_secret_key(int level) = 0;
    /// At most N signed coefficients, zero-padded to N.
    virtual std::unique_ptr<SecretKey> create_secret_key(const std::vector<std::int64_t>& coefficients) = 0;
    virtual std::unique_ptr<SecretKey> create_secret_key(const std::vector<std::int64_t>& coefficients,
                                                         int level) = 0;
    virtual std::unique_ptr<PublicKey> create_public_key(SecretKey& secret_key) = 0;
    virtual std::unique_ptr<PublicKey> create_public_key(SecretKey& secret_key, int level) = 0;
    virtual std::unique_ptr<PublicKeyA> create_public_key_a() = 0;
    virtual std::unique_ptr<PublicKeyA> create_public_key_a(int level) = 0;
    virtual std::unique_ptr<PublicKeyB> create_public_key_b(SecretKey& secret_key, PublicKeyA& a) = 0;
    virtual std::unique_ptr<PublicKeyB> create_public_key_b(SecretKey& secret_key, PublicKeyA& a, int level) = 0;
    virtual std::unique_ptr<PublicKey> create_multiparty_public_key(const std::vector<PublicKeyB*>& parts,
                                                                    PublicKeyA& a) = 0;
    virtual std::unique_ptr<PublicKey> create_multiparty_public_key(const std::vector<PublicKeyB*>& parts,
                                                                    PublicKeyA& a, int level) = 0;

    // ---- Key-switching keys ----------------------------------------------------------------------------------
    // Single-party keys from a secret key; individual keys: one party's share, from its secret key and the joint
    // public key; multiparty keys: the sum of every party's share. Without a level: the lowest of the evaluation
    // key cap and the given keys' levels.

    virtual std::unique_ptr<ConjugationKey> create_conjugation_key(SecretKey& secret_key) = 0;
    virtual std::unique_ptr<ConjugationKey> create_conjugation_key(SecretKey& secret_key, int level) = 0;
    virtual std::unique_ptr<ConjugationKey> create_individual_conjugation_key(SecretKey& secret_key,
                                                                              PublicKey& public_key) = 0;
    virtual std::unique_ptr<ConjugationKey> create_individual_conjugation_key(SecretKey& secret_key,
                                                                              PublicKey& public_key, int level) = 0;
    virtual std::unique_ptr<ConjugationKey> create_multiparty_conjugation_key(
        const std::vector<ConjugationKey*>& keys) = 0;
    virtual std::unique_ptr<ConjugationKey> create_multiparty_conjugation_key(const std::vector<ConjugationKey*>& keys,
                                                                              int level) = 0;
    virtual std::unique_ptr<RelinearizationKey> create_relinearization_key(SecretKey& secret_key) = 0;
    virtual std::unique_ptr<RelinearizationKey> create_relinearization_key(SecretKey& secret_key, int level) = 0;
    virtual std::unique_ptr<RelinearizationKey> create_individual_relinearization_key(SecretKey& secret_key,
                                                                                      PublicKey& public_key) = 0;
    virtual std::unique_ptr<RelinearizationKey> create_individual_relinearization_key(SecretKey& secret_key,
                                                                                      PublicKey& public_key,
                                                                                      int level) = 0;
    virtual std::unique_ptr<RelinearizationKey> create_multiparty_relinearization_key(
        const std::vector<RelinearizationKey*>& keys) = 0;
    virtual std::unique_ptr<RelinearizationKey> create_multiparty_relinearization_key(
        const std::vector<RelinearizationKey*>& keys, int level) = 0;
    /// The key's delta is `delta` modulo the slot count, in [0, slot count).
    virtual std::unique_ptr<FixedRotationKey> create_fixed_rotation_key(SecretKey& secret_key, int delta) = 0;
    virtual std::unique_ptr<FixedRotationKey> create_fixed_rotation_key(SecretKey& secret_key, int delta,
                                                                        int level) = 0;
    virtual std::unique_ptr<FixedRotationKey> create_individual_fixed_rotation_key(SecretKey& secret_key,
                                                                                   PublicKey& public_key,
                                                                                   int delta) = 0;
    virtual std::unique_ptr<FixedRotationKey> create_individual_fixed_rotation_key(SecretKey& secret_key,
                                                                                   PublicKey& public_key, int delta,
                                                                                   int level) = 0;
    /// Every key must carry the same delta.
    virtual std::unique_ptr<FixedRotationKey> create_multiparty_fixed_rotation_key(
        const std::vector<FixedRotationKey*>& keys) = 0;
    virtual std::unique_ptr<FixedRotationKey> create_multiparty_fixed_rotation_key(
        const std::vector<FixedRotationKey*>& keys, int level) = 0;
    /// One fixed rotation key per power of two below N/2 (individual and multiparty keys: below the slot count).
    virtual std::unique_ptr<RotationKey> create_rotation_key(SecretKey& secret_key) = 0;
    virtual std::unique_ptr<RotationKey> create_rotation_key(SecretKey& secret_key, int level) = 0;
    virtual std::unique_ptr<RotationKey> create_individual_rotation_key(SecretKey& secret_key,
                                                                        PublicKey& public_key) = 0;
    virtual std::unique_ptr<RotationKey> create_individual_rotation_key(SecretKey& secret_key, PublicKey& public_key,
                                                                        int level) = 0;
    virtual std::unique_ptr<RotationKey> create_multiparty_rotation_key(const std::vector<RotationKey*>& keys) = 0;
    virtual std::unique_ptr<RotationKey> create_multiparty_rotation_key(const std::vector<RotationKey*>& keys,
                                                                        int level) = 0;
    /// The encoded transforms for `stage_count` stages ("medium" or "large" baby steps, any letter case), a fixed
    /// rotation key per amount they use, and a small bootstrap key. Several GB at ring 2^16.
    virtual std::unique_ptr<BootstrapKey> create_bootstrap_key(SecretKey& secret_key, int stage_count,
                                                               const std::string& size) = 0;
    virtual std::unique_ptr<LossyBootstrapKey> create_lossy_bootstrap_key(SecretKey& secret_key, int stage_count,
                                                                          const std::string& size) = 0;
    /// The key-switching keys between the secret key and a sparse secret of weight 128; bootstrap presets only.
    virtual std::unique_ptr<SmallBootstrapKey> create_small_bootstrap_key(SecretKey& secret_key) = 0;
    /// The rotations of a plain-matrix product: every baby and giant amount of the slot count's split.
    virtual std::unique_ptr<MatrixMultiplicationKey> create_matrix_multiplication_key(SecretKey& secret_key) = 0;
    virtual std::unique_ptr<MatrixMultiplicationKey> create_matrix_multiplication_key(SecretKey& secret_key,
                                                                                      int level) = 0;

    // ---- Encoding --------------------------------------------------------------------------------------------

    virtual std::unique_ptr<Plaintext> encode(const std::vector<double>& values) = 0;
    virtual std::unique_ptr<Plaintext> encode(const std::vector<double>& values, int level) = 0;
    virtual std::unique_ptr<Plaintext> encode(const std::vector<Complex>& values) = 0;
    virtual std::unique_ptr<Plaintext> encode(const std::vector<Complex>& values, int level) = 0;
    /// `count` values at `data`: host memory, device memory in "gpu" mode.
    virtual std::unique_ptr<Plaintext> encode(const double* data, int count) = 0;
    virtual std::unique_ptr<Plaintext> encode(const double* data, int count, int level) = 0;
    virtual std::unique_ptr<Plaintext> encode(const Complex* data, int count) = 0;
    virtual std::unique_ptr<Plaintext> encode(const Complex* data, int count, int level) = 0;
    virtual std::unique_ptr<LightPlaintext> encode_to_light_plaintext(const std::vector<double>& values) = 0;
    virtual std::unique_ptr<LightPlaintext> encode_to_light_plaintext(const std::vector<double>& values,
                                                                      int level) = 0;
    virtual std::unique_ptr<LightPlaintext> encode_to_light_plaintext(const std::vector<Complex>& values) = 0;
    virtual std::unique_ptr<LightPlaintext> encode_to_light_plaintext(const std::vector<Complex>& values,
                                                                      int level) = 0;
    virtual std::unique_ptr<LightPlaintext> encode_to_light_plaintext(const double* data, int count) = 0;
    virtual std::unique_ptr<LightPlaintext> encode_to_light_plaintext(const double* data, int count,
                                                                      int level) = 0;
    virtual std::unique_ptr<LightPlaintext> encode_to_light_plaintext(const Complex* data, int count) = 0;
    virtual std::unique_ptr<LightPlaintext> encode_to_light_plaintext(const Complex* data, int count,
                                                                      int level) = 0;

    // ---- Plain matrices ---------------------------------------------------------------------------------------
    // A slot_count x slot_count matrix, row-major, stored by its diagonals. Buffers hold slot_count^2 values (host
    // memory, device memory in "gpu" mode); vectors must hold exactly that many. `extended` encodes the plain
    // matrix's diagonals over the special primes too, as the matrix multiplication key's product needs. Without
    // a level: plain_matrix_max_level. Given diagonal indices are encoded once each, whatever their order or
    // repetition.

    virtual std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const double* matrix, int level, bool extended) = 0;
    virtual std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const double* matrix, bool extended) = 0;
    virtual std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const Complex* matrix, int level, bool extended) = 0;
    virtual std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const Complex* matrix, bool extended) = 0;
    virtual std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const std::vector<double>& matrix, int level,
                                                                bool extended) = 0;
    virtual std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const std::vector<double>& matrix, bool extended) = 0;
    virtual std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const std::vector<Complex>& matrix, int level,
                                                                bool extended) = 0;
    virtual std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const std::vector<Complex>& matrix,
                                                                bool extended) = 0;
    virtual std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(const double* matrix, int level) = 0;
    virtual std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(const double* matrix) = 0;
    virtual std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(const Complex* matrix, int level) = 0;
    virtual std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(const Complex* matrix) = 0;
    virtual std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(const std::vector<double>& matrix,
                                                                           int level) = 0;
    virtual std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(const std::vector<double>& matrix) = 0;
    virtual std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(const std::vector<Complex>& matrix,
                                                                           int level) = 0;
    virtual std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(const std::vector<Complex>& matrix) = 0;
    virtual std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const double* matrix, int level,
                                                                const std::vector<int>& diagonal_indices) = 0;
    virtual std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const double* matrix,
                                                                const std::vector<int>& diagonal_indices) = 0;
    virtual std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const Complex* matrix, int level,
                                                                const std::vector<int>& diagonal_indices) = 0;
    virtual std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const Complex* matrix,
                                                                const std::vector<int>& diagonal_indices) = 0;
    virtual std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const std::vector<double>& matrix, int level,
                                                                const std::vector<int>& diagonal_indices) = 0;
    virtual std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const std::vector<double>& matrix,
                                                                const std::vector<int>& diagonal_indices) = 0;
    virtual std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const std::vector<Complex>& matrix, int level,
                                                                const std::vector<int>& diagonal_indices) = 0;
    virtual std::unique_ptr<PlainMatrix> encode_to_plain_matrix(const std::vector<Complex>& matrix,
                                                                const std::vector<int>& diagonal_indices) = 0;
    virtual std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(
        const double* matrix, int level, const std::vector<int>& diagonal_indices) = 0;
    virtual std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(
        const double* matrix, const std::vector<int>& diagonal_indices) = 0;
    virtual std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(
        const Complex* matrix, int level, const std::vector<int>& diagonal_indices) = 0;
    virtual std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(
        const Complex* matrix, const std::vector<int>& diagonal_indices) = 0;
    virtual std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(
        const std::vector<double>& matrix, int level, const std::vector<int>& diagonal_indices) = 0;
    virtual std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(
        const std::vector<double>& matrix, const std::vector<int>& diagonal_indices) = 0;
    virtual std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(
        const std::vector<Complex>& matrix, int level, const std::vector<int>& diagonal_indices) = 0;
    virtual std::unique_ptr<LightPlainMatrix> encode_to_light_plain_matrix(
        const std::vector<Complex>& matrix, const std::vector<int>& diagonal_indices) = 0;

    // ---- Decoding --------------------------------------------------------------------------------------------

    /// units x slot count values, the padding of the last unit included.
    virtual std::vector<double> decode(Plaintext& plaintext) = 0;
    virtual std::vector<Complex> decode_complex(Plaintext& plaintext) = 0;
    /// Writes units x slot count values to `out` (host memory, device memory in "gpu" mode).
    virtual void decode(Plaintext& plaintext, double* out) = 0;
    virtual void decode(Plaintext& plaintext, Complex* out) = 0;

    // ---- Encryption ------------------------------------------------------------------------------------------

    virtual std::unique_ptr<Ciphertext> encrypt(const std::vector<double>& values, PublicKey& key) = 0;
    virtual std::unique_ptr<Ciphertext> encrypt(const std::vector<double>& values, PublicKey& key, int level) = 0;
    virtual std::unique_ptr<Ciphertext> encrypt(const std::vector<Complex>& values, PublicKey& key) = 0;
    virtual std::unique_ptr<Ciphertext> encrypt(const std::vector<Complex>& values, PublicKey& key, int level) = 0;
    virtual std::unique_ptr<Ciphertext> encrypt(const double* data, PublicKey& key, int count) = 0;
    virtual std::unique_ptr<Ciphertext> encrypt(const double* data, PublicKey& key, int count, int level) = 0;
    virtual std::unique_ptr<Ciphertext> encrypt(const Complex* data, PublicKey& key, int count) = 0;
    virtual std::unique_ptr<Ciphertext> encrypt(const Complex* data, PublicKey& key, int count, int level) = 0;
    virtual std::unique_ptr<Ciphertext> encrypt(Plaintext& plaintext, PublicKey& key) = 0;
    virtual std::unique_ptr<Ciphertext> encrypt(const std::vector<double>& values, SecretKey& key) = 0;
    virtual std::unique_ptr<Ciphertext> encrypt(const std::vector<double>& values, SecretKey& key, int level) = 0;
    virtual std::unique_ptr<Ciphertext> encrypt(const std::vector<Complex>& values, SecretKey& key) = 0;
    virtual std::unique_ptr<Ciphertext> encrypt(const std::vector<Complex>& values, SecretKey& key, int level) = 0;
    virtual std::unique_ptr<Ciphertext> encrypt(const double* data, SecretKey& key, int count) = 0;
    virtual std::unique_ptr<Ciphertext> encrypt(const double* data, SecretKey& key, int count, int level) = 0;
    virtual std::unique_ptr<Ciphertext> encrypt(const Complex* data, SecretKey& key, int count) = 0;
    virtual std::unique_ptr<Ciphertext> encrypt(const Complex* data, SecretKey& key, int count, int level) = 0;
    virtual std::unique_ptr<Ciphertext> encrypt(Plaintext& plaintext, SecretKey& key) = 0;

    // ---- Decryption ------------------------------------------------------------------------------------------

    virtual std::vector<double> decrypt(Ciphertext& ciphertext, SecretKey& key) = 0;
    virtual std::vector<Complex> decrypt_complex(Ciphertext& ciphertext, SecretKey& key) = 0;
    virtual void decrypt(Ciphertext& ciphertext, double* out, SecretKey& key) = 0;
    virtual void decrypt(Ciphertext& ciphertext, Complex* out, SecretKey& key) = 0;
    virtual std::unique_ptr<Plaintext> decrypt_to_plaintext(Ciphertext& ciphertext, SecretKey& key) = 0;
    /// One party's share of a multiparty decryption.
    virtual std::unique_ptr<DecryptedShare> individual_decrypt(Ciphertext& ciphertext, SecretKey& key) = 0;
    /// Combines every party's share (in any order) with the ciphertext.
    virtual std::vector<double> multiparty_decrypt(Ciphertext& ciphertext,
                                                   const std::vector<DecryptedShare*>& shares) = 0;
    virtual std::vector<Complex> multiparty_decrypt_complex(Ciphertext& ciphertext,
                                                            const std::vector<DecryptedShare*>& shares) = 0;
    virtual std::unique_ptr<Plaintext> multiparty_decrypt_to_plaintext(
        Ciphertext& ciphertext, const std::vector<DecryptedShare*>& shares) = 0;

    // ---- Addition and subtraction -----------------------------------------------------------------------------
    // Operands are brought to one level, rescaled state and form first; the result has the first ciphertext's
    // units. Vectors and buffers hold at most the ciphertext's units of values and reach its last unit.

    virtual std::unique_ptr<Ciphertext> add(Ciphertext& a, Ciphertext& b) = 0;
    virtual std::unique_ptr<Ciphertext> add(Ciphertext& ciphertext, Plaintext& plaintext) = 0;
    virtual std::unique_ptr<Ciphertext> add(Plaintext& plaintext, Ciphertext& ciphertext) = 0;
    virtual std::unique_ptr<Ciphertext> add(Ciphertext& ciphertext, const std::vector<double>& values) = 0;
    virtual std::unique_ptr<Ciphertext> add(const std::vector<double>& values, Ciphertext& ciphertext) = 0;
    virtual std::unique_ptr<Ciphertext> add(Ciphertext& ciphertext, const std::vector<Complex>& values) = 0;
    virtual std::unique_ptr<Ciphertext> add(const std::vector<Complex>& values, Ciphertext& ciphertext) = 0;
    virtual std::unique_ptr<Ciphertext> add(Ciphertext& ciphertext, const double* data, int count) = 0;
    virtual std::unique_ptr<Ciphertext> add(const double* data, Ciphertext& ciphertext, int count) = 0;
    virtual std::unique_ptr<Ciphertext> add(Ciphertext& ciphertext, const Complex* data, int count) = 0;
    virtual std::unique_ptr<Ciphertext> add(const Complex* data, Ciphertext& ciphertext, int count) = 0;
    virtual std::unique_ptr<Ciphertext> add(Ciphertext& ciphertext, double constant) = 0;
    virtual std::unique_ptr<Ciphertext> add(double constant, Ciphertext& ciphertext) = 0;
    /// In place into `target`; the operands must already agree in level, form and states.
    virtual void add_inplace(Ciphertext& target, Ciphertext& other) = 0;
    virtual void add_inplace(Ciphertext& target, Plaintext& plaintext) = 0;
    virtual void add_inplace(Plaintext& plaintext, Ciphertext& target) = 0;

    /// "By" reads as minus: subtract(a, b) is a - b.
    virtual std::unique_ptr<UnitCiphertext> subtract(UnitCiphertext& a, UnitCiphertext& b) = 0;
    virtual std::unique_ptr<UnitCiphertext> subtract(UnitCiphertext& ciphertext, UnitPlaintext& plaintext) = 0;
    virtual std::unique_ptr<UnitCiphertext> subtract(UnitPlaintext& plaintext, UnitCiphertext& ciphertext) = 0;
    virtual std::unique_ptr<UnitCiphertext> subtract(UnitCiphertext& ciphertext,
                                                     const std::vector<double>& values) = 0;
    virtual std::unique_ptr<UnitCiphertext> subtract(const std::vector<double>& values,
                                                     UnitCiphertext& ciphertext) = 0;
    virtual std::unique_ptr<UnitCiphertext> subtract(UnitCiphertext& ciphertext,
                                                     const std::vector<Complex>& values) = 0;
    virtual std::unique_ptr<UnitCiphertext> subtract(const std::vector<Complex>& values,
                                                     UnitCiphertext& ciphertext) = 0;
    virtual std::unique_ptr<UnitCiphertext> subtract(UnitCiphertext& ciphertext, double constant) = 0;
    virtual std::unique_ptr<UnitCiphertext> subtract(double constant, UnitCiphertext& ciphertext) = 0;
    virtual std::unique_ptr<Ciphertext> subtract(Ciphertext& a, Ciphertext& b) = 0;
    virtual std::unique_ptr<Ciphertext> subtract(Ciphertext& ciphertext, Plaintext& plaintext) = 0;
    virtual std::unique_ptr<Ciphertext> subtract(Plaintext& plaintext, Ciphertext& ciphertext) = 0;
    virtual std::unique_ptr<Ciphertext> subtract(Ciphertext& ciphertext, const std::vector<double>& values) = 0;
    virtual std::unique_ptr<Ciphertext> subtract(const std::vector<double>& values, Ciphertext& ciphertext) = 0;
    virtual std::unique_ptr<Ciphertext> subtract(Ciphertext& ciphertext, const std::vector<Complex>& values) = 0;
    virtual std::unique_ptr<Ciphertext> subtract(const std::vector<Complex>& values, Ciphertext& ciphertext) = 0;
    virtual std::unique_ptr<Ciphertext> subtract(Ciphertext& ciphertext, const double* data, int count) = 0;
    virtual std::unique_ptr<Ciphertext> subtract(const double* data, Ciphertext& ciphertext, int count) = 0;
    virtual std::unique_ptr<Ciphertext> subtract(Ciphertext& ciphertext, const Complex* data, int count) = 0;
    virtual std::unique_ptr<Ciphertext> subtract(const Complex* data, Ciphertext& ciphertext, int count) = 0;
    virtual std::unique_ptr<Ciphertext> subtract(Ciphertext& ciphertext, double constant) = 0;
    virtual std::unique_ptr<Ciphertext> subtract(double constant, Ciphertext& ciphertext) = 0;
    /// target - other, in place.
    virtual void subtract_inplace(Ciphertext& target, Ciphertext& other) = 0;

    // ---- Multiplication -------------------------------------------------------------------------------------

    /// Three polynomials, not relinearized.
    virtual std::unique_ptr<Ciphertext> multiply(Ciphertext& a, Ciphertext& b) = 0;
    virtual std::unique_ptr<Ciphertext> multiply(Ciphertext& a, Ciphertext& b, RelinearizationKey& key) = 0;
    virtual std::unique_ptr<Ciphertext> square(Ciphertext& ciphertext) = 0;
    virtual std::unique_ptr<Ciphertext> square(Ciphertext& ciphertext, RelinearizationKey& key) = 0;
    virtual std::unique_ptr<Ciphertext> multiply(Ciphertext& ciphertext, Plaintext& plaintext) = 0;
    virtual std::unique_ptr<Ciphertext> multiply(Plaintext& plaintext, Ciphertext& ciphertext) = 0;
    virtual std::unique_ptr<Ciphertext> multiply(Ciphertext& ciphertext, LightPlaintext& plaintext) = 0;
    virtual std::unique_ptr<Ciphertext> multiply(LightPlaintext& plaintext, Ciphertext& ciphertext) = 0;
    virtual std::unique_ptr<Ciphertext> multiply(Ciphertext& ciphertext, const std::vector<double>& values) = 0;
    virtual std::unique_ptr<Ciphertext> multiply(const std::vector<double>& values, Ciphertext& ciphertext) = 0;
    virtual std::unique_ptr<Ciphertext> multiply(Ciphertext& ciphertext, const std::vector<Complex>& values) = 0;
    virtual std::unique_ptr<Ciphertext> multiply(const std::vector<Complex>& values, Ciphertext& ciphertext) = 0;
    virtual std::unique_ptr<Ciphertext> multiply(Ciphertext& ciphertext, const double* data, int count) = 0;
    virtual std::unique_ptr<Ciphertext> multiply(const double* data, Ciphertext& ciphertext, int count) = 0;
    virtual std::unique_ptr<Ciphertext> multiply(Ciphertext& ciphertext, const Complex* data, int count) = 0;
    virtual std::unique_ptr<Ciphertext> multiply(const Complex* data, Ciphertext& ciphertext, int count) = 0;
    /// One level lower.
    virtual std::unique_ptr<Ciphertext> multiply(Ciphertext& ciphertext, double constant) = 0;
    virtual std::unique_ptr<Ciphertext> multiply(double constant, Ciphertext& ciphertext) = 0;
    virtual std::unique_ptr<Ciphertext> multiply(Ciphertext& ciphertext, std::int64_t constant) = 0;
    virtual std::unique_ptr<Ciphertext> multiply(std::int64_t constant, Ciphertext& ciphertext) = 0;
    /// By the imaginary unit times `constant`.
    virtual std::unique_ptr<Ciphertext> multiply_imaginary_integer(Ciphertext& ciphertext, std::int64_t constant) = 0;
    virtual std::unique_ptr<Ciphertext> multiply_imaginary_integer(std::int64_t constant, Ciphertext& ciphertext) = 0;
    /// M·x per unit, the matrix encoded at min(plain_matrix_max_level, level of x); slot_count^2 values.
    virtual std::unique_ptr<Ciphertext> multiply_matrix(const double* matrix, Ciphertext& ciphertext,
                                                        RotationKey& key) = 0;
    virtual std::unique_ptr<Ciphertext> multiply_matrix(const Complex* matrix, Ciphertext& ciphertext,
                                                        RotationKey& key) = 0;
    virtual std::unique_ptr<Ciphertext> multiply_matrix(const std::vector<double>& matrix, Ciphertext& ciphertext,
                                                        RotationKey& key) = 0;
    virtual std::unique_ptr<Ciphertext> multiply_matrix(const std::vector<Complex>& matrix, Ciphertext& ciphertext,
                                                        RotationKey& key) = 0;
    /// M·x per unit with hoisted rotations, at the lower of the two levels; a matrix with no diagonal is refused.
    virtual std::unique_ptr<Ciphertext> multiply_matrix(PlainMatrix& matrix, Ciphertext& ciphertext,
                                                        MatrixMultiplicationKey& key) = 0;
    virtual std::unique_ptr<Ciphertext> multiply_matrix(LightPlainMatrix& matrix, Ciphertext& ciphertext,
                                                        MatrixMultiplicationKey& key) = 0;
    virtual std::unique_ptr<Ciphertext> relinearize(Ciphertext& ciphertext, RelinearizationKey& key) = 0;

    // ---- Conjugation and rotation ---------------------------------------------------------------------------
    // Rotating by delta moves slot i to slot (i + delta) mod n; a ciphertext comes back in coefficient form.

    virtual std::unique_ptr<UnitPlaintext> conjugate(UnitPlaintext& plaintext) = 0;
    virtual std::unique_ptr<UnitCiphertext> conjugate(UnitCiphertext& ciphertext, ConjugationKey& key) = 0;
    virtual std::unique_ptr<Plaintext> conjugate(Plaintext& plaintext) = 0;
    virtual std::unique_ptr<Ciphertext> conjugate(Ciphertext& ciphertext, ConjugationKey& key) = 0;
    virtual std::unique_ptr<Plaintext> rotate(Plaintext& plaintext, int delta) = 0;
    virtual std::unique_ptr<Ciphertext> rotate(Ciphertext& ciphertext, FixedRotationKey& key) = 0;
    /// One key switch per set bit of delta modulo the slot count.
    virtual std::unique_ptr<Ciphertext> rotate(Ciphertext& ciphertext, RotationKey& key, int delta) = 0;
    /// The key's exact amount when it holds one, else one rotation per set bit of delta modulo the slot count.
    virtual std::unique_ptr<Ciphertext> rotate(Ciphertext& ciphertext, BootstrapKey& key, int delta) = 0;
    virtual std::unique_ptr<Ciphertext> rotate(Ciphertext& ciphertext, LossyBootstrapKey& key, int delta) = 0;
    /// One result per key, in the keys' order, sharing one decomposition per unit.
    virtual std::vector<std::unique_ptr<Ciphertext>> rotate_batch(Ciphertext& ciphertext,
                                                                  const std::vector<FixedRotationKey*>& keys) = 0;
    /// One result per amount, in the amounts' order, sharing decompositions and partial rotations.
    virtual std::vector<std::unique_ptr<Ciphertext>> rotate_batch(Ciphertext& ciphertext, RotationKey& key,
                                                                  const std::vector<int>& deltas) = 0;

    // ---- NTT form, rescaling, level down ---------------------------------------------------------------------

    virtual std::unique_ptr<Plaintext> ntt(Plaintext& plaintext) = 0;
    virtual std::unique_ptr<Ciphertext> ntt(Ciphertext& ciphertext) = 0;
    virtual std::unique_ptr<Plaintext> intt(Plaintext& plaintext) = 0;
    virtual std::unique_ptr<Ciphertext> intt(Ciphertext& ciphertext) = 0;
    virtual std::unique_ptr<Plaintext> rescale(Plaintext& plaintext) = 0;
    virtual std::unique_ptr<Ciphertext> rescale(Ciphertext& ciphertext) = 0;
    virtual std::unique_ptr<Plaintext> level_down(Plaintext& plaintext, int level) = 0;
    virtual std::unique_ptr<Ciphertext> level_down(Ciphertext& ciphertext, int level) = 0;
    virtual std::unique_ptr<PlainMatrix> level_down(PlainMatrix& matrix, int level) = 0;
    /// Light data hold one prime: the level is a label of the scale, re-encoded here (1 to max_level).
    virtual std::unique_ptr<LightPlaintext> change_level(LightPlaintext& plaintext, int level) = 0;
    virtual std::unique_ptr<EncodedMatrix<UnitLightPlaintext>> change_level(EncodedMatrix<UnitLightPlaintext>& matrix,
                                                                             int level) = 0;

    // ---- Negation and clones ---------------------------------------------------------------------------------

    virtual std::unique_ptr<Ciphertext> negate(Ciphertext& ciphertext) = 0;
    virtual std::unique_ptr<Plaintext> clone(Plaintext& plaintext) = 0;
    virtual std::unique_ptr<Ciphertext> clone(Ciphertext& ciphertext) = 0;

    // ---- Bootstrapping ---------------------------------------------------------------------------------------
    // Two polynomials in coefficient form in, a refreshed ciphertext out; a real input stays real.

    /// Full refresh with transforms built per call (stage_count in the engine's range for "medium").
    virtual std::unique_ptr<Ciphertext> bootstrap(Ciphertext& ciphertext, RelinearizationKey& relinearization,
                                                  ConjugationKey& conjugation, RotationKey& rotation,
                                                  SmallBootstrapKey& small, int stage_count) = 0;
    /// Full refresh through the key's encoded transforms and hoisted rotations.
    virtual std::unique_ptr<Ciphertext> bootstrap(Ciphertext& ciphertext, RelinearizationKey& relinearization,
                                                  ConjugationKey& conjugation, BootstrapKey& key) = 0;
    /// SlotToCoeff first from level stage_count (the input must reach it), then the raise and a degree-28
    /// reduction: cheaper, for values in a narrower range. Refused under the bootstrap-to-14-levels preset.
    virtual std::unique_ptr<Ciphertext> lossy_bootstrap(Ciphertext& ciphertext, RelinearizationKey& relinearization,
                                                        ConjugationKey& conjugation, RotationKey& rotation,
                                                        SmallBootstrapKey& small, int stage_count) = 0;
    virtual std::unique_ptr<Ciphertext> lossy_bootstrap(Ciphertext& ciphertext, RelinearizationKey& relinearization,
                                                        ConjugationKey& conjugation, LossyBootstrapKey& key) = 0;
    /// As lossy_bootstrap, ending with the sign polynomial.
    virtual std::unique_ptr<Ciphertext> sign_bootstrap(Ciphertext& ciphertext, RelinearizationKey& relinearization,
                                                       ConjugationKey& conjugation, RotationKey& rotation,
                                                       SmallBootstrapKey& small, int stage_count) = 0;
    virtual std::unique_ptr<Ciphertext> sign_bootstrap(Ciphertext& ciphertext, RelinearizationKey& relinearization,
                                                       ConjugationKey& conjugation, LossyBootstrapKey& key) = 0;

    // ---- Modulus raising -------------------------------------------------------------------------------------

    /// Every unit taken to level 0, then raised to the effective max level through the small key.
    virtual std::unique_ptr<Ciphertext> mod_raise(Ciphertext& ciphertext, SmallBootstrapKey& key) = 0;
    virtual std::unique_ptr<Ciphertext> mod_raise(Ciphertext& ciphertext, BootstrapKey& key) = 0;
    virtual std::unique_ptr<Ciphertext> mod_raise(Ciphertext& ciphertext, LossyBootstrapKey& key) = 0;

    // ---- Bases, weighted sums, polynomials, sums and stacking ------------------------------------------------
    // The input must have two polynomials, in coefficient form and not rescaled; products are relinearized.

    /// x, x^2, ..., x^max_power, each a new ciphertext; needs level ceil(log2(max_power)).
    virtual std::vector<std::unique_ptr<Ciphertext>> make_power_basis(Ciphertext& ciphertext, int max_power,
                                                                      RelinearizationKey& key) = 0;
    /// T_1(x), ..., T_max_power(x) (Chebyshev polynomials of the first kind), without level alignment.
    virtual std::vector<std::unique_ptr<Ciphertext>> make_chebyshev_basis(Ciphertext& ciphertext, int max_power,
                                                                          RelinearizationKey& key) = 0;
    /// weights[0] + Σ weights[i]·ciphertexts[i - 1]; zero weights are skipped.
    virtual std::unique_ptr<Ciphertext> weighted_sum(const std::vector<Ciphertext*>& ciphertexts,
                                                     const std::vector<std::int64_t>& weights) = 0;
    virtual std::unique_ptr<Ciphertext> weighted_sum(const std::vector<Ciphertext*>& ciphertexts,
                                                     const std::vector<double>& weights) = 0;
    /// Σ c_i·x^i: the power basis of the full degree, then the weighted sum.
    virtual std::unique_ptr<Ciphertext> evaluate_polynomial(Ciphertext& ciphertext,
                                                            const std::vector<std::int64_t>& coefficients,
                                                            RelinearizationKey& key) = 0;
    virtual std::unique_ptr<Ciphertext> evaluate_polynomial(Ciphertext& ciphertext,
                                                            const std::vector<double>& coefficients,
                                                            RelinearizationKey& key) = 0;
    /// Σ c_i·T_i(x).
    virtual std::unique_ptr<Ciphertext> evaluate_chebyshev_polynomial(Ciphertext& ciphertext,
                                                                      const std::vector<std::int64_t>& coefficients,
                                                                      RelinearizationKey& key) = 0;
    virtual std::unique_ptr<Ciphertext> evaluate_chebyshev_polynomial(Ciphertext& ciphertext,
                                                                      const std::vector<double>& coefficients,
                                                                      RelinearizationKey& key) = 0;
    /// Every slot of each unit becomes the sum of that unit's slots.
    virtual std::unique_ptr<Ciphertext> sum_axis_1(Ciphertext& ciphertext, RotationKey& key) = 0;
    /// One unit: the sum of all units.
    virtual std::unique_ptr<Ciphertext> sum_axis_0(Ciphertext& ciphertext) = 0;
    /// One unit whose every slot holds the total of all slots of all units.
    virtual std::unique_ptr<Ciphertext> sum(Ciphertext& ciphertext, RotationKey& key) = 0;
    /// The units of every ciphertext, in order; the ciphertexts must agree in level and state.
    virtual std::unique_ptr<Ciphertext> vstack(const std::vector<Ciphertext*>& ciphertexts) = 0;

    // ---- Loading and saving ----------------------------------------------------------------------------------
    // Four operations per kind: read from a file, build from a byte region, write to a file, write into a byte
    // region of exactly the object's serialized_nbytes. A loaded object is checked against this engine (format,
    // chain, rows, level, flags, polynomial count, scale) before it is returned on the engine's device; a saved
    // one is moved to the host for the write and placed on the engine's device again. Failures raise
    // std::runtime_error: the data format's texts, or the operation's display name and what was refused; a file
    // that cannot be written raises with its path. Secret-key files are created readable by their owner only.
    virtual std::unique_ptr<SecretKey> read_secret_key(const std::string& file_path) = 0;
    virtual std::unique_ptr<SecretKey> deserialize_secret_key(const void* data, std::size_t size) = 0;
    virtual void write_secret_key(SecretKey& secret_key, const std::string& file_path) = 0;
    virtual void serialize_secret_key(SecretKey& secret_key, void* data, std::size_t size) = 0;
    virtual std::unique_ptr<PublicKey> read_public_key(const std::string& file_path) = 0;
    virtual std::unique_ptr<PublicKey> deserialize_public_key(const void* data, std::size_t size) = 0;
    virtual void write_public_key(PublicKey& public_key, const std::string& file_path) = 0;
    virtual void serialize_public_key(PublicKey& public_key, void* data, std::size_t size) = 0;
    virtual std::unique_ptr<PublicKeyA> read_public_key_a(const std::string& file_path) = 0;
    virtual std::unique_ptr<PublicKeyA> deserialize_public_key_a(const void* data, std::size_t size) = 0;
    virtual void write_public_key_a(PublicKeyA& public_key_a, const std::string& file_path) = 0;
    virtual void serialize_public_key_a(PublicKeyA& public_key_a, void* data, std::size_t size) = 0;
    virtual std::unique_ptr<PublicKeyB> read_public_key_b(const std::string& file_path) = 0;
    virtual std::unique_ptr<PublicKeyB> deserialize_public_key_b(const void* data, std::size_t size) = 0;
    virtual void write_public_key_b(PublicKeyB& public_key_b, const std::string& file_path) = 0;
    virtual void serialize_public_key_b(PublicKeyB& public_key_b, void* data, std::size_t size) = 0;
    virtual std::unique_ptr<ConjugationKey> read_conjugation_key(const std::string& file_path) = 0;
    virtual std::unique_ptr<ConjugationKey> deserialize_conjugation_key(const void* data, std::size_t size) = 0;
    virtual void write_conjugation_key(ConjugationKey& conjugation_key, const std::string& file_path) = 0;
    virtual void serialize_conjugation_key(ConjugationKey& conjugation_key, void* data, std::size_t size) = 0;
    virtual std::unique_ptr<FixedRotationKey> read_fixed_rotation_key(const std::string& file_path) = 0;
    virtual std::unique_ptr<FixedRotationKey> deserialize_fixed_rotation_key(const void* data, std::size_t size) = 0;
    virtual void write_fixed_rotation_key(FixedRotationKey& fixed_rotation_key, const std::string& file_path) = 0;
    virtual void serialize_fixed_rotation_key(FixedRotationKey& fixed_rotation_key, void* data, std::size_t size) = 0;
    virtual std::unique_ptr<RotationKey> read_rotation_key(const std::string& file_path) = 0;
    virtual std::unique_ptr<RotationKey> deserialize_rotation_key(const void* data, std::size_t size) = 0;
    virtual void write_rotation_key(RotationKey& rotation_key, const std::string& file_path) = 0;
    virtual void serialize_rotation_key(RotationKey& rotation_key, void* data, std::size_t size) = 0;
    virtual std::unique_ptr<RelinearizationKey> read_relinearization_key(const std::string& file_path) = 0;
    virtual std::unique_ptr<RelinearizationKey> deserialize_relinearization_key(const void* data, std::size_t size) = 0;
    virtual void write_relinearization_key(RelinearizationKey& relinearization_key, const std::string& file_path) = 0;
    virtual void serialize_relinearization_key(RelinearizationKey& relinearization_key, void* data, std::size_t size) = 0;
    virtual std::unique_ptr<SmallBootstrapKey> read_small_bootstrap_key(const std::string& file_path) = 0;
    virtual std::unique_ptr<SmallBootstrapKey> deserialize_small_bootstrap_key(const void* data, std::size_t size) = 0;
    virtual void write_small_bootstrap_key(SmallBootstrapKey& small_bootstrap_key, const std::string& file_path) = 0;
    virtual void serialize_small_bootstrap_key(SmallBootstrapKey& small_bootstrap_key, void* data, std::size_t size) = 0;
    virtual std::unique_ptr<BootstrapKey> read_bootstrap_key(const std::string& file_path) = 0;
    virtual std::unique_ptr<BootstrapKey> deserialize_bootstrap_key(const void* data, std::size_t size) = 0;
    virtual void write_bootstrap_key(BootstrapKey& bootstrap_key, const std::string& file_path) = 0;
    virtual void serialize_bootstrap_key(BootstrapKey& bootstrap_key, void* data, std::size_t size) = 0;
    virtual std::unique_ptr<LossyBootstrapKey> read_lossy_bootstrap_key(const std::string& file_path) = 0;
    virtual std::unique_ptr<LossyBootstrapKey> deserialize_lossy_bootstrap_key(const void* data, std::size_t size) = 0;
    virtual void write_lossy_bootstrap_key(LossyBootstrapKey& lossy_bootstrap_key, const std::string& file_path) = 0;
    virtual void serialize_lossy_bootstrap_key(LossyBootstrapKey& lossy_bootstrap_key, void* data, std::size_t size) = 0;
    virtual std::unique_ptr<MatrixMultiplicationKey> read_matrix_multiplication_key(const std::string& file_path) = 0;
    virtual std::unique_ptr<MatrixMultiplicationKey> deserialize_matrix_multiplication_key(const void* data, std::size_t size) = 0;
    virtual void write_matrix_multiplication_key(MatrixMultiplicationKey& matrix_multiplication_key, const std::string& file_path) = 0;
    virtual void serialize_matrix_multiplication_key(MatrixMultiplicationKey& matrix_multiplication_key, void* data, std::size_t size) = 0;
    virtual std::unique_ptr<Plaintext> read_plaintext(const std::string& file_path) = 0;
    virtual std::unique_ptr<Plaintext> deserialize_plaintext(const void* data, std::size_t size) = 0;
    virtual void write_plaintext(Plaintext& plaintext, const std::string& file_path) = 0;
    virtual void serialize_plaintext(Plaintext& plaintext, void* data, std::size_t size) = 0;
    virtual std::unique_ptr<LightPlaintext> read_light_plaintext(const std::string& file_path) = 0;
    virtual std::unique_ptr<LightPlaintext> deserialize_light_plaintext(const void* data, std::size_t size) = 0;
    virtual void write_light_plaintext(LightPlaintext& light_plaintext, const std::string& file_path) = 0;
    virtual void serialize_light_plaintext(LightPlaintext& light_plaintext, void* data, std::size_t size) = 0;
    virtual std::unique_ptr<Ciphertext> read_ciphertext(const std::string& file_path) = 0;
    virtual std::unique_ptr<Ciphertext> deserialize_ciphertext(const void* data, std::size_t size) = 0;
    virtual void write_ciphertext(Ciphertext& ciphertext, const std::string& file_path) = 0;
    virtual void serialize_ciphertext(Ciphertext& ciphertext, void* data, std::size_t size) = 0;
    virtual std::unique_ptr<DecryptedShare> read_decrypted_share(const std::string& file_path) = 0;
    virtual std::unique_ptr<DecryptedShare> deserialize_decrypted_share(const void* data, std::size_t size) = 0;
    virtual void write_decrypted_share(DecryptedShare& decrypted_share, const std::string& file_path) = 0;
    virtual void serialize_decrypted_share(DecryptedShare& decrypted_share, void* data, std::size_t size) = 0;
    virtual std::unique_ptr<PlainMatrix> read_plain_matrix(const std::string& file_path) = 0;
    virtual std::unique_ptr<PlainMatrix> deserialize_plain_matrix(const void* data, std::size_t size) = 0;
    virtual void write_plain_matrix(PlainMatrix& plain_matrix, const std::string& file_path) = 0;
    virtual void serialize_plain_matrix(PlainMatrix& plain_matrix, void* data, std::size_t size) = 0;
    virtual std::unique_ptr<LightPlainMatrix> read_light_plain_matrix(const std::string& file_path) = 0;
    virtual std::unique_ptr<LightPlainMatrix> deserialize_light_plain_matrix(const void* data, std::size_t size) = 0;
    virtual void write_light_plain_matrix(LightPlainMatrix& light_plain_matrix, const std::string& file_path) = 0;
    virtual void serialize_light_plain_matrix(LightPlainMatrix& light_plain_matrix, void* data, std::size_t size) = 0;

    // ---- The engine ------------------------------------------------------------------------------------------

    virtual int slot_count() const = 0;
    /// The highest level a plaintext or ciphertext can be made at; the default level of encoding and encryption.
    virtual int max_level() const = 0;
    /// The device of the current lane; "gpu" mode only.
    virtual int device_id() const = 0;
    /// Moves the object to host memory; an object already there is left alone.
    virtual void to_cpu(CudaData& object) = 0;
    /// "gpu" mode only: moves a host object to the engine's device; one already on a device stays there.
    virtual void to_cuda(CudaData& object) = 0;
    /// "cpu", "parallel" or "gpu".
    virtual std::string mode() const = 0;

    // ---- Call forms ------------------------------------------------------------------------------------------
    // Operands as const references (the in-place targets excepted), multiply(x, 2) and multiply(2, x) with an
    // integer constant (the std::int64_t overloads, which keep the level), and braced lists of reals as real
    // vectors: encode({1.0, 2.0}), encrypt({1.0, 2.0}, key), add(x, {1.0, 2.0}). Each forwards to an overload above.
    VELMORA_ENGINE_CALL_FORMS
};

}  // namespace tamrel::fhe
