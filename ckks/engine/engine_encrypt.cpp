// Encryption of values, plaintexts and single units with a public or a secret key.

#include "velmora/ckks/context/context.hpp"
#include "velmora/ckks/engine/engine.hpp"

namespace tamrel::fhe {

namespace {

using Complex = std::complex<double>;

// The two overloads differ only in the key type, so the templates below can call encrypt_with for
// either Key and overload resolution picks the matching context function at compile time. The call
// queues work or computes on the context; callers still have to call execute() before handing the
// result out.
std::unique_ptr<UnitCiphertext> encrypt_with(CKKSEngineContext& context, const UnitPlaintext* plaintext,
                                             const PublicKey& key) {
    return context.encrypt(plaintext, &key);
}

// The context names its secret-key function differently, and this overload hides that difference
// from the templates.
std::unique_ptr<UnitCiphertext> encrypt_with(CKKSEngineContext& context, const UnitPlaintext* plaintext,
                                             const SecretKey& key) {
    return context.encrypt_with_secret_key(plaintext, &key);
}

}  // namespace

// Every check before the key is placed: a refused call leaves it where it was.
template <class Value, class Key>
void CKKSEngine::check_encrypt_inputs(const std::string& op, const std::vector<Value>& values, Key& key, int level,
                                      bool one_unit) {
    // Only the single-unit path passes one_unit as true. The multi-unit overloads pass false, so
    // their vectors go to encode() without a length check at this point.
    if (one_unit) check_vector_length(op, values);
    check_encrypt_buffer_inputs(op, key, level);
}

// Holds the part of the checks that needs no values, which is why the raw-pointer overloads call
// it directly while the vector overloads come through check_encrypt_inputs.
template <class Key>
void CKKSEngine::check_encrypt_buffer_inputs(const std::string& op, Key& key, int level) {
    check_key_compatibility(op, key);
    // No plaintext exists yet, so the requested level itself is checked against the key. Once
    // there is a plaintext, encrypt_plaintext and encrypt_unit use check_key_level instead.
    check_text_target_level(op, {&key}, level);
    place_inputs_on_device({&key});
}

// Every multi-unit encrypt overload ends here, for both key types. Units are encrypted in order,
// so unit i of the result comes from unit i of the plaintext. A plaintext of 3 units gives three
// encrypt_with calls, three lane advances and one execute().
template <class Key>
std::unique_ptr<AbstractEngine::Ciphertext> CKKSEngine::encrypt_plaintext(const std::string& op,
                                                                          Plaintext& plaintext, Key& key) {
    check_inputs(op, plaintext, {requirement::not_rescaled});
    check_key_compatibility(op, key);
    check_key_level(op, plaintext, key);
    // Plaintext and key are placed together, after the last check and before the first unit is
    // encrypted. For callers that started from raw values the key was already passed to placement
    // once, before encoding.
    place_inputs_on_device({&plaintext, &key});
    std::vector<std::unique_ptr<UnitCiphertext>> units;
    units.reserve(static_cast<std::size_t>(plaintext.size()));
    // Lane selection is state kept in the context, so it is reset here to keep the assignment of
    // units independent of what ran before.
    context_->reset_lane();
    for (int i = 0; i < plaintext.size(); ++i) {
        units.push_back(encrypt_with(*context_, plaintext[i], key));
        // Advancing after each unit moves the next one to the following lane; it also happens
        // after the last unit, so the lane is not back at its start when the loop ends.
        context_->next_lane();
    }
    // One execute() covers all units, so it belongs after the loop. With an empty plaintext the
    // loop is skipped, but execute() still runs and the result is built from an empty vector.
    context_->execute();
    return std::make_unique<Ciphertext>(std::move(units));
}

// Single-unit counterpart of encrypt_plaintext: the same checks in the same order, but no lane
// calls of its own and a bare unit returned instead of a Ciphertext wrapper.
template <class Key>
std::unique_ptr<UnitCiphertext> CKKSEngine::encrypt_unit(const std::string& op, UnitPlaintext& plaintext,
                                                         Key& key) {
    check_inputs(op, plaintext, {requirement::not_rescaled});
    check_key_compatibility(op, key);
    check_key_level(op, plaintext, key);
    place_inputs_on_device({&plaintext, &key});
    auto ciphertext = encrypt_with(*context_, &plaintext, key);
    context_->execute();
    return ciphertext;
}

// Encodes and encrypts in one pass, with a single execute() after both steps. The plaintext is
// made here at the level just checked, so the checks encrypt_unit applies to a caller's plaintext
// are not repeated.
template <class Value, class Key>
std::unique_ptr<UnitCiphertext> CKKSEngine::encode_and_encrypt_unit(const std::string& op,
                                                                    const std::vector<Value>& values, Key& key,
                                                                    int level) {
    check_encrypt_inputs(op, values, key, level, true);
    auto plaintext = encode_to_unit_plaintext(values, level, true);
    auto ciphertext = encrypt_with(*context_, plaintext.get(), key);
    // The local plaintext is destroyed when this function returns, so execute() has to be called
    // here, while it is still alive, and not be left to the caller.
    context_->execute();
    return ciphertext;
}

// ---- Public key ----------------------------------------------------------------------------------------------

std::unique_ptr<AbstractEngine::Ciphertext> CKKSEngine::encrypt(const std::vector<double>& values, PublicKey& key) {
    return encrypt(values, key, max_level());
}

std::unique_ptr<AbstractEngine::Ciphertext> CKKSEngine::encrypt(const std::vector<double>& values, PublicKey& key,
                                                                int level) {
    // Checking before encode() refuses an unsuitable key or level before any encoding work, and
    // under this overload's own operation name. The encrypt call below checks again under the name
    // "Encrypt Plaintext".
    check_encrypt_inputs("Encrypt Double Vector", values, key, level, false);
    auto plaintext = encode(values, level);
    return encrypt(*plaintext, key);
}

std::unique_ptr<AbstractEngine::Ciphertext> CKKSEngine::encrypt(const std::vector<Complex>& values,
                                                                PublicKey& key) {
    return encrypt(values, key, max_level());
}

std::unique_ptr<AbstractEngine::Ciphertext> CKKSEngine::encrypt(const std::vector<Complex>& values, PublicKey& key,
                                                                int level) {
    check_encrypt_inputs("Encrypt Complex Double Vector", values, key, level, false);
    auto plaintext = encode(values, level);
    return encrypt(*plaintext, key);
}

// The third argument is a count here but a level in the vector overloads: encrypt(data, key, 8)
// takes 8 values at max_level(), while encrypt(values, key, 8) takes the whole vector at level 8.
std::unique_ptr<AbstractEngine::Ciphertext> CKKSEngine::encrypt(const double* data, PublicKey& key, int count) {
    return encrypt(data, key, count, max_level());
}

std::unique_ptr<AbstractEngine::Ciphertext> CKKSEngine::encrypt(const double* data, PublicKey& key, int count,
                                                                int level) {
    // Neither data nor count is examined by this check; both go unchanged to encode().
    check_encrypt_buffer_inputs("Encrypt Double Buffer", key, level);
    auto plaintext = encode(data, count, level);
    return encrypt(*plaintext, key);
}

std::unique_ptr<AbstractEngine::Ciphertext> CKKSEngine::encrypt(const Complex* data, PublicKey& key, int count) {
    return encrypt(data, key, count, max_level());
}

std::unique_ptr<AbstractEngine::Ciphertext> CKKSEngine::encrypt(const Complex* data, PublicKey& key, int count,
                                                                int level) {
    check_encrypt_buffer_inputs("Encrypt Complex Double Buffer", key, level);
    auto plaintext = encode(data, count, level);
    return encrypt(*plaintext, key);
}

std::unique_ptr<AbstractEngine::Ciphertext> CKKSEngine::encrypt(Plaintext& plaintext, PublicKey& key) {
    return encrypt_plaintext("Encrypt Plaintext", plaintext, key);
}

// ---- Secret key ----------------------------------------------------------------------------------------------

std::unique_ptr<AbstractEngine::Ciphertext> CKKSEngine::encrypt(const std::vector<double>& values, SecretKey& key) {
    return encrypt(values, key, max_level());
}

// Same path as the public-key overload; the type of key alone selects the secret-key branch, down
// to encrypt_with.
std::unique_ptr<AbstractEngine::Ciphertext> CKKSEngine::encrypt(const std::vector<double>& values, SecretKey& key,
                                                                int level) {
    check_encrypt_inputs("Encrypt Double Vector With Secret Key", values, key, level, false);
    auto plaintext = encode(values, level);
    return encrypt(*plaintext, key);
}

std::unique_ptr<AbstractEngine::Ciphertext> CKKSEngine::encrypt(const std::vector<Complex>& values,
                                                                SecretKey& key) {
    return encrypt(values, key, max_level());
}

std::unique_ptr<AbstractEngine::Ciphertext> CKKSEngine::encrypt(const std::vector<Complex>& values, SecretKey& key,
                                                                int level) {
    check_encrypt_inputs("Encrypt Complex Double Vector With Secret Key", values, key, level, false);
    auto plaintext = encode(values, level);
    return encrypt(*plaintext, key);
}

std::unique_ptr<AbstractEngine::Ciphertext> CKKSEngine::encrypt(const double* data, SecretKey& key, int count) {
    return encrypt(data, key, count, max_level());
}

std::unique_ptr<AbstractEngine::Ciphertext> CKKSEngine::encrypt(const double* data, SecretKey& key, int count,
                                                                int level) {
    check_encrypt_buffer_inputs("Encrypt Double Buffer With Secret Key", key, level);
    auto plaintext = encode(data, count, level);
    return encrypt(*plaintext, key);
}

std::unique_ptr<AbstractEngine::Ciphertext> CKKSEngine::encrypt(const Complex* data, SecretKey& key, int count) {
    return encrypt(data, key, count, max_level());
}

std::unique_ptr<AbstractEngine::Ciphertext> CKKSEngine::encrypt(const Complex* data, SecretKey& key, int count,
                                                                int level) {
    check_encrypt_buffer_inputs("Encrypt Complex Double Buffer With Secret Key", key, level);
    auto plaintext = encode(data, count, level);
    return encrypt(*plaintext, key);
}

// The key is taken by non-const reference, as in the other overloads, because its address is
// passed on to device placement.
std::unique_ptr<AbstractEngine::Ciphertext> CKKSEngine::encrypt(Plaintext& plaintext, SecretKey& key) {
    return encrypt_plaintext("Encrypt Plaintext With Secret Key", plaintext, key);
}

// ---- One unit ------------------------------------------------------------------------------------------------

std::unique_ptr<UnitCiphertext> CKKSEngine::encode_to_unit_ciphertext(const std::vector<double>& values,
                                                                      PublicKey& key) {
    return encode_to_unit_ciphertext(values, key, max_level());
}

std::unique_ptr<UnitCiphertext> CKKSEngine::encode_to_unit_ciphertext(const std::vector<double>& values,
                                                                      PublicKey& key, int level) {
    // Key and Value are deduced from the arguments, so all four explicit-level unit functions
    // share one template and differ only in the operation name they pass.
    return encode_and_encrypt_unit("Encode Double Vector To Unit Ciphertext", values, key, level);
}

std::unique_ptr<UnitCiphertext> CKKSEngine::encode_to_unit_ciphertext(const std::vector<Complex>& values,
                                                                      PublicKey& key) {
    return encode_to_unit_ciphertext(values, key, max_level());
}

std::unique_ptr<UnitCiphertext> CKKSEngine::encode_to_unit_ciphertext(const std::vector<Complex>& values,
                                                                      PublicKey& key, int level) {
    return encode_and_encrypt_unit("Encode Complex Double Vector To Unit Ciphertext", values, key, level);
}

// Unlike encrypt, the unit functions put the secret key in the name instead of overloading on the
// key type, so a call site shows which kind of key it uses.
std::unique_ptr<UnitCiphertext> CKKSEngine::encode_to_unit_ciphertext_with_secret_key(
    const std::vector<double>& values, SecretKey& key) {
    return encode_to_unit_ciphertext_with_secret_key(values, key, max_level());
}

std::unique_ptr<UnitCiphertext> CKKSEngine::encode_to_unit_ciphertext_with_secret_key(
    const std::vector<double>& values, SecretKey& key, int level) {
    return encode_and_encrypt_unit("Encode Double Vector To Unit Ciphertext With Secret Key", values, key, level);
}

std::unique_ptr<UnitCiphertext> CKKSEngine::encode_to_unit_ciphertext_with_secret_key(
    const std::vector<Complex>& values, SecretKey& key) {
    return encode_to_unit_ciphertext_with_secret_key(values, key, max_level());
}

std::unique_ptr<UnitCiphertext> CKKSEngine::encode_to_unit_ciphertext_with_secret_key(
    const std::vector<Complex>& values, SecretKey& key, int level) {
    return encode_and_encrypt_unit("Encode Complex Double Vector To Unit Ciphertext With Secret Key", values, key,
                                   level);
}

// Takes an already encoded unit, so there is no level parameter: the plaintext's own level is
// checked against the key.
std::unique_ptr<UnitCiphertext> CKKSEngine::encrypt_unit_plaintext(UnitPlaintext& plaintext, PublicKey& key) {
    return encrypt_unit("Encrypt Unit Plaintext", plaintext, key);
}

std::unique_ptr<UnitCiphertext> CKKSEngine::encrypt_unit_plaintext_with_secret_key(UnitPlaintext& plaintext,
                                                                                   SecretKey& key) {
    return encrypt_unit("Encrypt Unit Plaintext With Secret Key", plaintext, key);
}

}  // namespace tamrel::fhe
