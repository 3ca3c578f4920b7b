#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/data.hpp"
#include "core/keys.hpp"
#include "core/long_text.hpp"
#include "core/unit_text.hpp"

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

    // Key-switching keys (conjugation, relinearization, rotation, their individual and multiparty forms),
    // bootstrap keys and the matrix multiplication key come here.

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

    // Plain matrices and light plain matrices come here.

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

    // Addition, subtraction, multiplication, relinearization, conjugation and rotations come here.

    // ---- NTT form, rescaling, level down ---------------------------------------------------------------------

    virtual std::unique_ptr<Plaintext> ntt(Plaintext& plaintext) = 0;
    virtual std::unique_ptr<Ciphertext> ntt(Ciphertext& ciphertext) = 0;
    virtual std::unique_ptr<Plaintext> intt(Plaintext& plaintext) = 0;
    virtual std::unique_ptr<Ciphertext> intt(Ciphertext& ciphertext) = 0;
    virtual std::unique_ptr<Plaintext> rescale(Plaintext& plaintext) = 0;
    virtual std::unique_ptr<Ciphertext> rescale(Ciphertext& ciphertext) = 0;
    virtual std::unique_ptr<Plaintext> level_down(Plaintext& plaintext, int level) = 0;
    virtual std::unique_ptr<Ciphertext> level_down(Ciphertext& ciphertext, int level) = 0;
    // The level down of a plain matrix comes here, then change_level.

    // ---- Negation and clones ---------------------------------------------------------------------------------

    virtual std::unique_ptr<Ciphertext> negate(Ciphertext& ciphertext) = 0;
    virtual std::unique_ptr<Plaintext> clone(Plaintext& plaintext) = 0;
    virtual std::unique_ptr<Ciphertext> clone(Ciphertext& ciphertext) = 0;

    // Bootstrapping, modulus raising, polynomial evaluation, sums and vstack, then the loading and saving of every
    // object kind come here.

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
};

}  // namespace tamrel::fhe
