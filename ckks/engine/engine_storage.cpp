// Loading and saving of engine objects: the data format's readers and writers, the loaded-object checks and the
// placement on the engine's device. Every kind goes through the same four bodies.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "ckks/engine/engine.hpp"

namespace tamrel::fhe {

namespace {

// A loaded object is checked before anything else sees it, then placed on the engine's device.
template <class T>
std::unique_ptr<T> accept_loaded(CKKSEngine& engine, const std::string& op, std::unique_ptr<T> object) {
    engine.check_loaded(op, *object);
    engine.place_inputs_on_device({object.get()});
    return object;
}

template <class T>
std::unique_ptr<T> read_object(CKKSEngine& engine, const std::string& op, const std::string& file_path) {
    return accept_loaded(engine, op, T::read(file_path));
}

template <class T>
std::unique_ptr<T> deserialize_object(CKKSEngine& engine, const std::string& op, const void* data,
                                      std::size_t size) {
    if (data == nullptr && size > 0) throw std::runtime_error(op + ": the byte region has no memory.");
    return accept_loaded(engine, op, T::deserialize(data, size));
}

// The write runs on the host copy; the object goes back to the engine's device whether or not it succeeds.
template <class T, class Write>
void save_object(CKKSEngine& engine, T& object, Write&& write) {
    engine.to_cpu(object);
    try {
        write();
    } catch (...) {
        try {
            engine.place_inputs_on_device({&object});
        } catch (...) {
            // The write's failure is the one to report.
        }
        throw;
    }
    engine.place_inputs_on_device({&object});
}

template <class T>
void write_object(CKKSEngine& engine, T& object, const std::string& file_path) {
    save_object(engine, object, [&] { object.write(file_path); });
}

// The region must be exactly the image: a larger one would hand on bytes the image never wrote.
template <class T>
void serialize_object(CKKSEngine& engine, const std::string& op, T& object, void* data, std::size_t size) {
    const std::size_t needed = object.serialized_nbytes();
    if (size != needed || (data == nullptr && size > 0)) {
        throw std::runtime_error(op + ": the byte region holds " + std::to_string(size) + " bytes, the image " +
                                 std::to_string(needed) + ".");
    }
    save_object(engine, object, [&] { object.serialize(data, size); });
}

}  // namespace

std::unique_ptr<SecretKey> CKKSEngine::read_secret_key(const std::string& file_path) {
    return read_object<SecretKey>(*this, "Read Secret Key", file_path);
}
std::unique_ptr<SecretKey> CKKSEngine::deserialize_secret_key(const void* data, std::size_t size) {
    return deserialize_object<SecretKey>(*this, "Deserialize Secret Key", data, size);
}
void CKKSEngine::write_secret_key(SecretKey& secret_key, const std::string& file_path) { write_object(*this, secret_key, file_path); }
void CKKSEngine::serialize_secret_key(SecretKey& secret_key, void* data, std::size_t size) {
    serialize_object(*this, "Serialize Secret Key", secret_key, data, size);
}

std::unique_ptr<PublicKey> CKKSEngine::read_public_key(const std::string& file_path) {
    return read_object<PublicKey>(*this, "Read Public Key", file_path);
}
std::unique_ptr<PublicKey> CKKSEngine::deserialize_public_key(const void* data, std::size_t size) {
    return deserialize_object<PublicKey>(*this, "Deserialize Public Key", data, size);
}
void CKKSEngine::write_public_key(PublicKey& public_key, const std::string& file_path) { write_object(*this, public_key, file_path); }
void CKKSEngine::serialize_public_key(PublicKey& public_key, void* data, std::size_t size) {
    serialize_object(*this, "Serialize Public Key", public_key, data, size);
}

std::unique_ptr<PublicKeyA> CKKSEngine::read_public_key_a(const std::string& file_path) {
    return read_object<PublicKeyA>(*this, "Read Public Key A", file_path);
}
std::unique_ptr<PublicKeyA> CKKSEngine::deserialize_public_key_a(const void* data, std::size_t size) {
    return deserialize_object<PublicKeyA>(*this, "Deserialize Public Key A", data, size);
}
void CKKSEngine::write_public_key_a(PublicKeyA& public_key_a, const std::string& file_path) { write_object(*this, public_key_a, file_path); }
void CKKSEngine::serialize_public_key_a(PublicKeyA& public_key_a, void* data, std::size_t size) {
    serialize_object(*this, "Serialize Public Key A", public_key_a, data, size);
}

std::unique_ptr<PublicKeyB> CKKSEngine::read_public_key_b(const std::string& file_path) {
    return read_object<PublicKeyB>(*this, "Read Public Key B", file_path);
}
std::unique_ptr<PublicKeyB> CKKSEngine::deserialize_public_key_b(const void* data, std::size_t size) {
    return deserialize_object<PublicKeyB>(*this, "Deserialize Public Key B", data, size);
}
void CKKSEngine::write_public_key_b(PublicKeyB& public_key_b, const std::string& file_path) { write_object(*this, public_key_b, file_path); }
void CKKSEngine::serialize_public_key_b(PublicKeyB& public_key_b, void* data, std::size_t size) {
    serialize_object(*this, "Serialize Public Key B", public_key_b, data, size);
}

std::unique_ptr<ConjugationKey> CKKSEngine::read_conjugation_key(const std::string& file_path) {
    return read_object<ConjugationKey>(*this, "Read Conjugation Key", file_path);
}
std::unique_ptr<ConjugationKey> CKKSEngine::deserialize_conjugation_key(const void* data, std::size_t size) {
    return deserialize_object<ConjugationKey>(*this, "Deserialize Conjugation Key", data, size);
}
void CKKSEngine::write_conjugation_key(ConjugationKey& conjugation_key, const std::string& file_path) { write_object(*this, conjugation_key, file_path); }
void CKKSEngine::serialize_conjugation_key(ConjugationKey& conjugation_key, void* data, std::size_t size) {
    serialize_object(*this, "Serialize Conjugation Key", conjugation_key, data, size);
}

std::unique_ptr<FixedRotationKey> CKKSEngine::read_fixed_rotation_key(const std::string& file_path) {
    return read_object<FixedRotationKey>(*this, "Read Fixed Rotation Key", file_path);
}
std::unique_ptr<FixedRotationKey> CKKSEngine::deserialize_fixed_rotation_key(const void* data, std::size_t size) {
    return deserialize_object<FixedRotationKey>(*this, "Deserialize Fixed Rotation Key", data, size);
}
void CKKSEngine::write_fixed_rotation_key(FixedRotationKey& fixed_rotation_key, const std::string& file_path) { write_object(*this, fixed_rotation_key, file_path); }
void CKKSEngine::serialize_fixed_rotation_key(FixedRotationKey& fixed_rotation_key, void* data, std::size_t size) {
    serialize_object(*this, "Serialize Fixed Rotation Key", fixed_rotation_key, data, size);
}

std::unique_ptr<RotationKey> CKKSEngine::read_rotation_key(const std::string& file_path) {
    return read_object<RotationKey>(*this, "Read Rotation Key", file_path);
}
std::unique_ptr<RotationKey> CKKSEngine::deserialize_rotation_key(const void* data, std::size_t size) {
    return deserialize_object<RotationKey>(*this, "Deserialize Rotation Key", data, size);
}
void CKKSEngine::write_rotation_key(RotationKey& rotation_key, const std::string& file_path) { write_object(*this, rotation_key, file_path); }
void CKKSEngine::serialize_rotation_key(RotationKey& rotation_key, void* data, std::size_t size) {
    serialize_object(*this, "Serialize Rotation Key", rotation_key, data, size);
}

std::unique_ptr<RelinearizationKey> CKKSEngine::read_relinearization_key(const std::string& file_path) {
    return read_object<RelinearizationKey>(*this, "Read Relinearization Key", file_path);
}
std::unique_ptr<RelinearizationKey> CKKSEngine::deserialize_relinearization_key(const void* data, std::size_t size) {
    return deserialize_object<RelinearizationKey>(*this, "Deserialize Relinearization Key", data, size);
}
void CKKSEngine::write_relinearization_key(RelinearizationKey& relinearization_key, const std::string& file_path) { write_object(*this, relinearization_key, file_path); }
void CKKSEngine::serialize_relinearization_key(RelinearizationKey& relinearization_key, void* data, std::size_t size) {
    serialize_object(*this, "Serialize Relinearization Key", relinearization_key, data, size);
}

std::unique_ptr<SmallBootstrapKey> CKKSEngine::read_small_bootstrap_key(const std::string& file_path) {
    return read_object<SmallBootstrapKey>(*this, "Read Small Bootstrap Key", file_path);
}
std::unique_ptr<SmallBootstrapKey> CKKSEngine::deserialize_small_bootstrap_key(const void* data, std::size_t size) {
    return deserialize_object<SmallBootstrapKey>(*this, "Deserialize Small Bootstrap Key", data, size);
}
void CKKSEngine::write_small_bootstrap_key(SmallBootstrapKey& small_bootstrap_key, const std::string& file_path) { write_object(*this, small_bootstrap_key, file_path); }
void CKKSEngine::serialize_small_bootstrap_key(SmallBootstrapKey& small_bootstrap_key, void* data, std::size_t size) {
    serialize_object(*this, "Serialize Small Bootstrap Key", small_bootstrap_key, data, size);
}

std::unique_ptr<CKKSEngine::Plaintext> CKKSEngine::read_plaintext(const std::string& file_path) {
    return read_object<Plaintext>(*this, "Read Plaintext", file_path);
}
std::unique_ptr<CKKSEngine::Plaintext> CKKSEngine::deserialize_plaintext(const void* data, std::size_t size) {
    return deserialize_object<Plaintext>(*this, "Deserialize Plaintext", data, size);
}
void CKKSEngine::write_plaintext(Plaintext& plaintext, const std::string& file_path) { write_object(*this, plaintext, file_path); }
void CKKSEngine::serialize_plaintext(Plaintext& plaintext, void* data, std::size_t size) {
    serialize_object(*this, "Serialize Plaintext", plaintext, data, size);
}

std::unique_ptr<CKKSEngine::LightPlaintext> CKKSEngine::read_light_plaintext(const std::string& file_path) {
    return read_object<LightPlaintext>(*this, "Read Light Plaintext", file_path);
}
std::unique_ptr<CKKSEngine::LightPlaintext> CKKSEngine::deserialize_light_plaintext(const void* data, std::size_t size) {
    return deserialize_object<LightPlaintext>(*this, "Deserialize Light Plaintext", data, size);
}
void CKKSEngine::write_light_plaintext(LightPlaintext& light_plaintext, const std::string& file_path) { write_object(*this, light_plaintext, file_path); }
void CKKSEngine::serialize_light_plaintext(LightPlaintext& light_plaintext, void* data, std::size_t size) {
    serialize_object(*this, "Serialize Light Plaintext", light_plaintext, data, size);
}

std::unique_ptr<CKKSEngine::Ciphertext> CKKSEngine::read_ciphertext(const std::string& file_path) {
    return read_object<Ciphertext>(*this, "Read Ciphertext", file_path);
}
std::unique_ptr<CKKSEngine::Ciphertext> CKKSEngine::deserialize_ciphertext(const void* data, std::size_t size) {
    return deserialize_object<Ciphertext>(*this, "Deserialize Ciphertext", data, size);
}
void CKKSEngine::write_ciphertext(Ciphertext& ciphertext, const std::string& file_path) { write_object(*this, ciphertext, file_path); }
void CKKSEngine::serialize_ciphertext(Ciphertext& ciphertext, void* data, std::size_t size) {
    serialize_object(*this, "Serialize Ciphertext", ciphertext, data, size);
}

std::unique_ptr<CKKSEngine::DecryptedShare> CKKSEngine::read_decrypted_share(const std::string& file_path) {
    return read_object<DecryptedShare>(*this, "Read Decrypted Share", file_path);
}
std::unique_ptr<CKKSEngine::DecryptedShare> CKKSEngine::deserialize_decrypted_share(const void* data, std::size_t size) {
    return deserialize_object<DecryptedShare>(*this, "Deserialize Decrypted Share", data, size);
}
void CKKSEngine::write_decrypted_share(DecryptedShare& decrypted_share, const std::string& file_path) { write_object(*this, decrypted_share, file_path); }
void CKKSEngine::serialize_decrypted_share(DecryptedShare& decrypted_share, void* data, std::size_t size) {
    serialize_object(*this, "Serialize Decrypted Share", decrypted_share, data, size);
}

}  // namespace tamrel::fhe
