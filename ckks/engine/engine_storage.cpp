// Loading and saving of engine objects: the data format's readers and writers, the loaded-object checks and the
// placement on the engine's device. Every kind goes through the same four bodies.

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "velmora/ckks/context/context.hpp"
#include "velmora/ckks/engine/engine.hpp"
#include "velmora/core/image_io.hpp"

namespace tamrel::fhe {

namespace {

// A loaded object is checked before anything else sees it, then placed on the engine's device.
template <class T>
std::unique_ptr<T> accept_loaded(CKKSEngine& engine, const std::string& op, std::unique_ptr<T> object) {
    // The local unique_ptr still owns the object here, so an exception from the check or from the
    // placement destroys it, and the caller never receives an object that passed only one of the
    // two steps.
    engine.check_loaded(op, *object);
    engine.place_inputs_on_device({object.get()});
    return object;
}

// Readers run under the engine's row bounds: a word outside its row's bound is refused in the checksum pass.
template <class T>
std::unique_ptr<T> read_object(CKKSEngine& engine, const std::string& op, const std::string& file_path) {
    // Declared outside the block so that the object outlives the guard: the row bounds cover the
    // parse alone and are lifted before the check and the placement run.
    std::unique_ptr<T> object;
    {
        // T::read is handed only the path, so this guard is what brings the engine into the parse.
        // It has to be constructed before the read and stay alive until the read returns.
        const ScopedRowBounds bounds(engine);
        object = T::read(file_path);
    }
    return accept_loaded(engine, op, std::move(object));
}

// The counterpart of read_object for bytes in the caller's memory. The region is taken as const
// and stays the caller's.
template <class T>
std::unique_ptr<T> deserialize_object(CKKSEngine& engine, const std::string& op, const void* data,
                                      std::size_t size) {
    // A null pointer is refused only when bytes are claimed: (nullptr, 8) throws here under the
    // caller's operation name, while (nullptr, 0) goes on as an empty region for T::deserialize to
    // judge.
    if (data == nullptr && size > 0) throw std::runtime_error(op + ": the byte region has no memory.");
    std::unique_ptr<T> object;
    {
        const ScopedRowBounds bounds(engine);
        object = T::deserialize(data, size);
    }
    return accept_loaded(engine, op, std::move(object));
}

// The write runs on the host copy; the object goes back to the engine's device whether or not it succeeds.
template <class T, class Write>
void save_object(CKKSEngine& engine, T& object, Write&& write) {
    // This move stands outside the try block: if it throws, the write never starts and no
    // placement is attempted. Because the object moves to the host and back, saving takes a
    // non-const reference, and the object must not be in use elsewhere during the call.
    engine.to_cpu(object);
    try {
        write();
    } catch (...) {
        // Without this inner try, an exception from the placement would leave the handler in place
        // of the write's own exception, and the caller would see the wrong cause.
        try {
            engine.place_inputs_on_device({&object});
        } catch (...) {
            // The write's failure is the one to report.
        }
        // The inner handler has finished by now, so a bare throw passes on the write's exception
        // with its original type.
        throw;
    }
    // On the success path a placement failure does reach the caller, even though the bytes have
    // been written by then. An exception from a save therefore does not prove that the output is
    // absent.
    engine.place_inputs_on_device({&object});
}

// The lambda captures by reference, which holds because save_object runs it before returning and
// does not keep it.
template <class T>
void write_object(CKKSEngine& engine, T& object, const std::string& file_path) {
    save_object(engine, object, [&] { object.write(file_path); });
}

// The region must be exactly the image: a larger one would hand on bytes the image never wrote.
template <class T>
void serialize_object(CKKSEngine& engine, const std::string& op, T& object, void* data, std::size_t size) {
    // The size is taken before save_object is entered, so a refused region costs no device move
    // and leaves the object where it was.
    const std::size_t needed = object.serialized_nbytes();
    // The test is for equality, not for room: with an image of 1000 bytes, regions of 999 and 1001
    // bytes both throw, and so does a null region of 1000.
    if (size != needed || (data == nullptr && size > 0)) {
        throw std::runtime_error(op + ": the byte region holds " + std::to_string(size) + " bytes, the image " +
                                 std::to_string(needed) + ".");
    }
    save_object(engine, object, [&] { object.serialize(data, size); });
}

// Images the engine builds itself (composite keys, plain matrices): the same steps over an image.
DataImage read_image_file(const CKKSEngine& engine, const std::string& file_path, DataType type) {
    // The guard lives until the function returns, so the whole file is parsed under the bounds.
    // What comes back is still a plain image: the format check and the building of the object are
    // left to the loader that receives it.
    const ScopedRowBounds bounds(engine);
    return read_from_file(file_path, type);
}

// The type is the kind the caller expects. The reader compares it with the one in the image's
// header and throws on a mismatch, so an image of another kind stops before its records are
// parsed.
DataImage read_image_region(const CKKSEngine& engine, const std::string& op, const void* data, std::size_t size,
                            DataType type) {
    if (data == nullptr && size > 0) throw std::runtime_error(op + ": the byte region has no memory.");
    const ScopedRowBounds bounds(engine);
    return read_from_buffer(data, size, type);
}

// Runs inside save_object's callback, with an image the caller has just made from the host copy.
// It moves nothing itself and leaves the object's placement to save_object.
void write_image_file(const DataImage& image, const std::string& file_path) {
    write_to_file(file_path, image.header, image.records);
}

// The needed size comes from the object, while write_to_buffer computes its own from the header
// and records, so the two counts must agree. If the object said 500 and the image came to 496, a
// region of 500 would pass here and then be refused there as too large.
void write_image_region(const std::string& op, const DataImage& image, std::size_t needed, void* data,
                        std::size_t size) {
    // Unlike in serialize_object, this test runs after the move to the host. A refusal therefore
    // travels through save_object's catch block, which places the object back before the exception
    // goes on.
    if (size != needed || (data == nullptr && size > 0)) {
        throw std::runtime_error(op + ": the byte region holds " + std::to_string(size) + " bytes, the image " +
                                 std::to_string(needed) + ".");
    }
    write_to_buffer(data, size, image.header, image.records);
}

// The format bytes before the matrix is built; the grid is this engine's slot count's.
template <class Unit>
std::unique_ptr<EncodedMatrix<Unit>> load_matrix(CKKSEngine& engine, const std::string& op, DataImage& image) {
    // The unit type picks only the wording of the kind in the message. The check precedes
    // from_image, so a matrix is not built from an image whose header was refused.
    engine.check_image_format(op, image.header,
                              std::is_same_v<Unit, UnitPlaintext> ? "plain matrix" : "light plain matrix");
    return EncodedMatrix<Unit>::from_image(image, engine.slot_count());
}

}  // namespace

// Gives the format bytes that the composite keys and the plain matrices put into their images. The
// slot and coefficient counts go in as logarithms, so 65536 coefficients take the single value 16.
// Each cast keeps only the low eight bits, so the values must stay within 0 to 255.
DataFormat CKKSEngine::image_format() const {
    const CKKSParameters& p = parameters();
    return {p.preset(), static_cast<std::uint8_t>(p.log_slot_count()), static_cast<std::uint8_t>(p.log_coeff_count()),
            static_cast<std::uint8_t>(p.special_prime_count())};
}

// Returns a callback that rebuilds the permutation parameters of a fixed rotation key from its
// stored delta. It copies the operation name, so the caller's string may go away first, but it
// holds a bare pointer to the engine, which must outlive it.
PermutationMaker CKKSEngine::loaded_permutation_maker(const std::string& op) {
    return [this, op](int delta) {
        // The valid deltas run from 0 to half the coefficient count, the end excluded: with 65536
        // coefficients, 32767 is accepted and 32768 throws. The test stands before the context
        // call because the delta comes straight from loaded data.
        const int half = parameters().coeff_count() / 2;
        if (delta < 0 || delta >= half) {
            throw std::runtime_error(op + ": the loaded fixed rotation key has delta " + std::to_string(delta) +
                                     ", outside [0, " + std::to_string(half) + ").");
        }
        return context_->make_permutation_parameters(delta);
    };
}

// The format bytes first, then every record must be a fixed rotation key: nothing else is built from it.
std::unique_ptr<MatrixMultiplicationKey> CKKSEngine::load_matrix_multiplication_key(const std::string& op,
                                                                                   DataImage image) {
    check_image_format(op, image.header, "matrix multiplication key");
    // The reader produces one record for each header type, in the same order, so looking at the
    // types covers all the records without opening them. An empty list passes this loop.
    for (const DataType type : image.header.types) {
        if (type != DataType::fixed_rotation_key) {
            throw std::runtime_error(op + ": the loaded matrix multiplication key holds a record that is not a "
                                          "fixed rotation key.");
        }
    }
    // The callback applies the delta range while the key is being built, so a delta out of range
    // ends the load here, before the check of the finished key and before any placement.
    auto key = MatrixMultiplicationKey::from_image(image, loaded_permutation_maker(op));
    check_loaded(op, *key);
    place_inputs_on_device({key.get()});
    return key;
}

// The stage count and size option pass the creation checks before the transforms are rebuilt from them; the
// rotations and the small key are checked as every loaded key is.
template <class Key>
std::unique_ptr<Key> CKKSEngine::load_bootstrap_key(const std::string& op, DataImage image) {
    // The key type decides the variant at compile time. This flag is false for both BootstrapKey
    // and MergeBootstrapKey, so those two share the message text, the layout check and the
    // transform levels, and differ later only in the scale.
    const bool lossy = std::is_same_v<Key, LossyBootstrapKey>;
    // Unlike the lossy flag, the second argument is true for BootstrapKey alone: a merge key
    // passes false here, as a lossy key does.
    check_bootstrap_support(op, std::is_same_v<Key, BootstrapKey>);
    check_image_format(op, image.header, lossy ? "lossy bootstrap key" : "bootstrap key");
    // The extras are positional: the stage count first, then the size code. The emptiness test has
    // to come before the first element is read.
    const std::vector<std::int32_t>& extras = image.header.extras;
    if (extras.empty()) throw std::runtime_error(op + ": the loaded bootstrap key has no stage count.");
    const int stage_count = extras[0];
    // A missing size code counts as 0. Extras of {3} therefore mean three stages at medium size,
    // and {3, 1} three stages at large size.
    const int size_code = extras.size() > 1 ? extras[1] : 0;
    // Called for its check only, as the result is dropped. Codes 0 and 1 are turned into their
    // option names, while any other code is passed as its digits, so a stored 2 reaches the parser
    // as the text "2".
    parse_bootstrap_key_size(op, size_code == 0 ? "medium" : size_code == 1 ? "large" : std::to_string(size_code));
    check_stage_count(op, stage_count, size_code);
    check_bootstrap_layout(op, stage_count, size_code, !lossy);

    // Parsing waits until the stage count, the size code and the layout have been checked, since
    // it is the first step that builds key objects from the records.
    BootstrapKeyImage parts = parse_bootstrap_key_image(image, loaded_permutation_maker(op));
    // Each rotation and then the small key is checked on its own, ahead of the transforms, so a
    // key that fails costs no matrix building.
    for (const auto& [fixed, table] : parts.rotations) check_loaded(op, *fixed);
    check_loaded(op, *parts.small_key);

    // The starting levels of the two transforms depend on the stage count and on whether the key
    // is lossy. They must match the variant being loaded, because both matrix builders below take
    // them as given.
    const auto [coeff_level, slot_level] =
        lossy ? lossy_bootstrap_transform_levels(stage_count) : bootstrap_transform_levels(stage_count);
    // The transform matrices are computed again rather than taken from the image. They follow from
    // the stage count, the size code and the level, which is why those values had to be checked
    // first.
    TransformMatrices coeff_to_slot = make_coeff_to_slot_matrices(stage_count, size_code, coeff_level);
    // Only the slot-to-coefficient transform takes this factor. A lossy key keeps 1.0, the other
    // two start from the context's stage scale, and a merge key halves it: a stage scale of 0.5
    // gives 0.5 for a bootstrap key and 0.25 for a merge key.
    double scale = 1.0;
    if (!lossy) scale = context_->bootstrap_stage_scale(stage_count);
    if (std::is_same_v<Key, MergeBootstrapKey>) scale /= 2.0;
    TransformMatrices slot_to_coeff = make_slot_to_coeff_matrices(stage_count, size_code, slot_level, scale);
    // The rotations, both transforms and the small key are moved into the new key, so neither
    // parts nor the local matrices may be used after this statement.
    auto key = std::make_unique<Key>(stage_count, size_code, std::move(parts.rotations), std::move(coeff_to_slot),
                                     std::move(slot_to_coeff), std::move(parts.small_key));
    // The parts were left where they were built until now, so one placement call covers the
    // complete key.
    place_inputs_on_device({key.get()});
    return key;
}

// The wrappers from here to the decrypted shares only choose the object type and the operation
// name that begins the error messages. Reading and deserializing return a new object that the
// caller owns.
std::unique_ptr<SecretKey> CKKSEngine::read_secret_key(const std::string& file_path) {
    return read_object<SecretKey>(*this, "Read Secret Key", file_path);
}
std::unique_ptr<SecretKey> CKKSEngine::deserialize_secret_key(const void* data, std::size_t size) {
    return deserialize_object<SecretKey>(*this, "Deserialize Secret Key", data, size);
}
// No operation name is passed, because write_object raises no error of its own: failures come from
// the moves or from the object's writer.
void CKKSEngine::write_secret_key(SecretKey& secret_key, const std::string& file_path) { write_object(*this, secret_key, file_path); }
// The caller must size the region with the key's own serialized_nbytes, as neither a shorter nor a
// longer one is accepted.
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

// Handles a small bootstrap key stored as an image of its own. The one inside a full bootstrap key
// is loaded and checked by load_bootstrap_key instead and does not pass through here.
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

// Plaintext is a name inside CKKSEngine, so the return type has to be qualified. After the
// function's own qualified name the class scope applies and the short form is enough.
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
// The ciphertext is not const because it leaves the device for the length of the write. Its
// contents are only read, but its placement changes twice.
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

// Loading takes two stages: the image is read under the row bounds, then handed over by value to
// the loader, which applies the format, stage and key checks. The bounds are already lifted when
// the loader starts.
std::unique_ptr<BootstrapKey> CKKSEngine::read_bootstrap_key(const std::string& file_path) {
    return load_bootstrap_key<BootstrapKey>("Read Bootstrap Key",
                                            read_image_file(*this, file_path, BootstrapKey::type));
}
std::unique_ptr<BootstrapKey> CKKSEngine::deserialize_bootstrap_key(const void* data, std::size_t size) {
    // Named once because two steps report under it: the region reader for a null region, and the
    // loader for everything after that.
    const std::string op = "Deserialize Bootstrap Key";
    return load_bootstrap_key<BootstrapKey>(op, read_image_region(*this, op, data, size, BootstrapKey::type));
}
void CKKSEngine::write_bootstrap_key(BootstrapKey& bootstrap_key, const std::string& file_path) {
    // The image is made inside the callback, hence after the move to the host. Building it before
    // save_object would take the records from wherever the key happened to be.
    save_object(*this, bootstrap_key, [&] { write_image_file(bootstrap_key.make_image(image_format()), file_path); });
}
void CKKSEngine::serialize_bootstrap_key(BootstrapKey& bootstrap_key, void* data, std::size_t size) {
    // The needed size is also asked for inside the callback, so a region of the wrong size is
    // found only once the key is on the host and its image has been built.
    save_object(*this, bootstrap_key, [&] {
        write_image_region("Serialize Bootstrap Key", bootstrap_key.make_image(image_format()), bootstrap_key.serialized_nbytes(), data, size);
    });
}

// The template argument and the expected type constant must name the same class: the constant
// guards the header, and the argument selects the levels and the scale of the rebuilt transforms.
std::unique_ptr<LossyBootstrapKey> CKKSEngine::read_lossy_bootstrap_key(const std::string& file_path) {
    return load_bootstrap_key<LossyBootstrapKey>("Read Lossy Bootstrap Key",
                                                 read_image_file(*this, file_path, LossyBootstrapKey::type));
}
std::unique_ptr<LossyBootstrapKey> CKKSEngine::deserialize_lossy_bootstrap_key(const void* data, std::size_t size) {
    const std::string op = "Deserialize Lossy Bootstrap Key";
    return load_bootstrap_key<LossyBootstrapKey>(op, read_image_region(*this, op, data, size, LossyBootstrapKey::type));
}
void CKKSEngine::write_lossy_bootstrap_key(LossyBootstrapKey& lossy_bootstrap_key, const std::string& file_path) {
    save_object(*this, lossy_bootstrap_key, [&] { write_image_file(lossy_bootstrap_key.make_image(image_format()), file_path); });
}
void CKKSEngine::serialize_lossy_bootstrap_key(LossyBootstrapKey& lossy_bootstrap_key, void* data, std::size_t size) {
    save_object(*this, lossy_bootstrap_key, [&] {
        write_image_region("Serialize Lossy Bootstrap Key", lossy_bootstrap_key.make_image(image_format()), lossy_bootstrap_key.serialized_nbytes(), data, size);
    });
}

std::unique_ptr<MergeBootstrapKey> CKKSEngine::read_merge_bootstrap_key(const std::string& file_path) {
    return load_bootstrap_key<MergeBootstrapKey>("Read Merge Bootstrap Key",
                                                 read_image_file(*this, file_path, MergeBootstrapKey::type));
}
// A merge key has its own type constant, which is what separates its images from those of a plain
// bootstrap key: the loader uses the same kind text for both.
std::unique_ptr<MergeBootstrapKey> CKKSEngine::deserialize_merge_bootstrap_key(const void* data, std::size_t size) {
    const std::string op = "Deserialize Merge Bootstrap Key";
    return load_bootstrap_key<MergeBootstrapKey>(op, read_image_region(*this, op, data, size, MergeBootstrapKey::type));
}
void CKKSEngine::write_merge_bootstrap_key(MergeBootstrapKey& merge_bootstrap_key, const std::string& file_path) {
    save_object(*this, merge_bootstrap_key, [&] { write_image_file(merge_bootstrap_key.make_image(image_format()), file_path); });
}
void CKKSEngine::serialize_merge_bootstrap_key(MergeBootstrapKey& merge_bootstrap_key, void* data, std::size_t size) {
    save_object(*this, merge_bootstrap_key, [&] {
        write_image_region("Serialize Merge Bootstrap Key", merge_bootstrap_key.make_image(image_format()), merge_bootstrap_key.serialized_nbytes(), data, size);
    });
}

std::unique_ptr<MatrixMultiplicationKey> CKKSEngine::read_matrix_multiplication_key(const std::string& file_path) {
    return load_matrix_multiplication_key("Read Matrix Multiplication Key",
                                          read_image_file(*this, file_path, DataType::matrix_multiplication_key));
}
std::unique_ptr<MatrixMultiplicationKey> CKKSEngine::deserialize_matrix_multiplication_key(const void* data,
                                                                                         std::size_t size) {
    const std::string op = "Deserialize Matrix Multiplication Key";
    return load_matrix_multiplication_key(op,
                                          read_image_region(*this, op, data, size, DataType::matrix_multiplication_key));
}
void CKKSEngine::write_matrix_multiplication_key(MatrixMultiplicationKey& matrix_multiplication_key,
                                                 const std::string& file_path) {
    // The image carries this engine's format bytes, the ones the loader compares when the key is
    // read back.
    save_object(*this, matrix_multiplication_key,
                [&] { write_image_file(matrix_multiplication_key.make_image(image_format()), file_path); });
}
void CKKSEngine::serialize_matrix_multiplication_key(MatrixMultiplicationKey& matrix_multiplication_key, void* data,
                                                     std::size_t size) {
    save_object(*this, matrix_multiplication_key, [&] {
        write_image_region("Serialize Matrix Multiplication Key",
                           matrix_multiplication_key.make_image(image_format()),
                           matrix_multiplication_key.serialized_nbytes(), data, size);
    });
}

std::unique_ptr<CKKSEngine::PlainMatrix> CKKSEngine::read_plain_matrix(const std::string& file_path) {
    // Plain and light plain matrices share this one data type, so the header's type does not tell
    // them apart. The unit type given to load_matrix decides which is built. The image needs a
    // name because load_matrix takes it by non-const reference.
    DataImage image = read_image_file(*this, file_path, DataType::encoded_matrix);
    return accept_loaded(*this, "Read Plain Matrix", load_matrix<UnitPlaintext>(*this, "Read Plain Matrix", image));
}
std::unique_ptr<CKKSEngine::PlainMatrix> CKKSEngine::deserialize_plain_matrix(const void* data, std::size_t size) {
    const std::string op = "Deserialize Plain Matrix";
    DataImage image = read_image_region(*this, op, data, size, DataType::encoded_matrix);
    // load_matrix has checked the format and built the matrix by now; accept_loaded adds the
    // object check and the device placement that it leaves out.
    return accept_loaded(*this, op, load_matrix<UnitPlaintext>(*this, op, image));
}
void CKKSEngine::write_plain_matrix(PlainMatrix& plain_matrix, const std::string& file_path) {
    save_object(*this, plain_matrix, [&] { write_image_file(plain_matrix.make_image(image_format()), file_path); });
}
void CKKSEngine::serialize_plain_matrix(PlainMatrix& plain_matrix, void* data, std::size_t size) {
    save_object(*this, plain_matrix, [&] {
        write_image_region("Serialize Plain Matrix", plain_matrix.make_image(image_format()), plain_matrix.serialized_nbytes(), data, size);
    });
}

std::unique_ptr<CKKSEngine::LightPlainMatrix> CKKSEngine::read_light_plain_matrix(const std::string& file_path) {
    DataImage image = read_image_file(*this, file_path, DataType::encoded_matrix);
    return accept_loaded(*this, "Read Light Plain Matrix", load_matrix<UnitLightPlaintext>(*this, "Read Light Plain Matrix", image));
}
std::unique_ptr<CKKSEngine::LightPlainMatrix> CKKSEngine::deserialize_light_plain_matrix(const void* data, std::size_t size) {
    const std::string op = "Deserialize Light Plain Matrix";
    // The same expected type as for a plain matrix; only the light unit type in the next statement
    // makes the result a light one.
    DataImage image = read_image_region(*this, op, data, size, DataType::encoded_matrix);
    return accept_loaded(*this, op, load_matrix<UnitLightPlaintext>(*this, op, image));
}
void CKKSEngine::write_light_plain_matrix(LightPlainMatrix& light_plain_matrix, const std::string& file_path) {
    save_object(*this, light_plain_matrix, [&] { write_image_file(light_plain_matrix.make_image(image_format()), file_path); });
}
void CKKSEngine::serialize_light_plain_matrix(LightPlainMatrix& light_plain_matrix, void* data, std::size_t size) {
    // The format, the image and the size are all evaluated while the matrix is on the host, and
    // the matrix is placed back even when the region is refused.
    save_object(*this, light_plain_matrix, [&] {
        write_image_region("Serialize Light Plain Matrix", light_plain_matrix.make_image(image_format()), light_plain_matrix.serialized_nbytes(), data, size);
    });
}

}  // namespace tamrel::fhe
