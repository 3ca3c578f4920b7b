// Key creation: conjugation, relinearization, fixed rotation and rotation keys in their single-party, individual
// and multiparty forms, and the small bootstrap key.
#include "velmora/python/bindings.hpp"
#include "velmora/python/convert_constants.hpp"
#include "velmora/python/convert_sequences.hpp"
#include "velmora/python/docstring.hpp"

namespace tamrel::fhe::python {

namespace {

namespace py = pybind11;

/// The six overloads of one key kind: single-party, individual (one party's share), multiparty (the sum of every
/// party's share), each without and with a level.
template <class Key>
void bind_key_family(EngineClass& engine, const char* kind, const char* shares_name,
                     std::unique_ptr<Key> (AbstractEngine::*single)(SecretKey&),
                     std::unique_ptr<Key> (AbstractEngine::*single_at)(SecretKey&, int),
                     std::unique_ptr<Key> (AbstractEngine::*individual)(SecretKey&, PublicKey&),
                     std::unique_ptr<Key> (AbstractEngine::*individual_at)(SecretKey&, PublicKey&, int),
                     std::unique_ptr<Key> (AbstractEngine::*multiparty)(const std::vector<Key*>&),
                     std::unique_ptr<Key> (AbstractEngine::*multiparty_at)(const std::vector<Key*>&, int),
                     const char* single_doc, const char* individual_doc, const char* multiparty_doc) {
    const std::string name = std::string("create_") + kind;
    const std::string individual_name = std::string("create_individual_") + kind;
    const std::string multiparty_name = std::string("create_multiparty_") + kind;
    engine
        .def(
            name.c_str(), [single](AbstractEngine& self, SecretKey& secret_key) { return (self.*single)(secret_key); },
            py::arg("secret_key").none(false), single_doc)
        .def(
            name.c_str(),
            [single_at](AbstractEngine& self, SecretKey& secret_key, Level level) {
                return (self.*single_at)(secret_key, level.value);
            },
            py::arg("secret_key").none(false), py::arg("level"));
    engine
        .def(
            individual_name.c_str(),
            [individual](AbstractEngine& self, SecretKey& secret_key, PublicKey& public_key) {
                return (self.*individual)(secret_key, public_key);
            },
            py::arg("secret_key").none(false), py::arg("public_key").none(false), individual_doc)
        .def(
            individual_name.c_str(),
            [individual_at](AbstractEngine& self, SecretKey& secret_key, PublicKey& public_key, Level level) {
                return (self.*individual_at)(secret_key, public_key, level.value);
            },
            py::arg("secret_key").none(false), py::arg("public_key").none(false), py::arg("level"));
    engine
        .def(
            multiparty_name.c_str(),
            [multiparty](AbstractEngine& self, const ObjectList<Key>& keys) { return (self.*multiparty)(keys.items); },
            py::arg(shares_name), multiparty_doc)
        .def(
            multiparty_name.c_str(),
            [multiparty_at](AbstractEngine& self, const ObjectList<Key>& keys, Level level) {
                return (self.*multiparty_at)(keys.items, level.value);
            },
            py::arg(shares_name), py::arg("level"));
}

}  // namespace

void bind_switching_keys(EngineClass& engine) {
    bind_key_family<ConjugationKey>(
        engine, "conjugation_key", "individual_conjugation_keys", &AbstractEngine::create_conjugation_key,
        &AbstractEngine::create_conjugation_key, &AbstractEngine::create_individual_conjugation_key,
        &AbstractEngine::create_individual_conjugation_key, &AbstractEngine::create_multiparty_conjugation_key,
        &AbstractEngine::create_multiparty_conjugation_key,
        doc("Engine.create_conjugation_key"),
        doc("Engine.create_individual_conjugation_key"),
        doc("Engine.create_multiparty_conjugation_key"));
    bind_key_family<RelinearizationKey>(
        engine, "relinearization_key", "individual_relinearization_keys",
        &AbstractEngine::create_relinearization_key, &AbstractEngine::create_relinearization_key,
        &AbstractEngine::create_individual_relinearization_key, &AbstractEngine::create_individual_relinearization_key,
        &AbstractEngine::create_multiparty_relinearization_key,
        &AbstractEngine::create_multiparty_relinearization_key,
        doc("Engine.create_relinearization_key"),
        doc("Engine.create_individual_relinearization_key"),
        doc("Engine.create_multiparty_relinearization_key"));

    engine
        .def(
            "create_fixed_rotation_key",
            [](AbstractEngine& self, SecretKey& secret_key, int delta) {
                return self.create_fixed_rotation_key(secret_key, delta);
            },
            py::arg("secret_key").none(false), py::arg("delta"),
            doc("Engine.create_fixed_rotation_key"))
        .def(
            "create_fixed_rotation_key",
            [](AbstractEngine& self, SecretKey& secret_key, int delta, Level level) {
                return self.create_fixed_rotation_key(secret_key, delta, level.value);
            },
            py::arg("secret_key").none(false), py::arg("delta"), py::arg("level"));
    engine
        .def(
            "create_individual_fixed_rotation_key",
            [](AbstractEngine& self, SecretKey& secret_key, PublicKey& public_key, int delta) {
                return self.create_individual_fixed_rotation_key(secret_key, public_key, delta);
            },
            py::arg("secret_key").none(false), py::arg("public_key").none(false), py::arg("delta"),
            doc("Engine.create_individual_fixed_rotation_key"))
        .def(
            "create_individual_fixed_rotation_key",
            [](AbstractEngine& self, SecretKey& secret_key, PublicKey& public_key, int delta, Level level) {
                return self.create_individual_fixed_rotation_key(secret_key, public_key, delta, level.value);
            },
            py::arg("secret_key").none(false), py::arg("public_key").none(false), py::arg("delta"),
            py::arg("level"));
    engine
        .def(
            "create_multiparty_fixed_rotation_key",
            [](AbstractEngine& self, const ObjectList<FixedRotationKey>& keys) {
                return self.create_multiparty_fixed_rotation_key(keys.items);
            },
            py::arg("individual_fixed_rotation_keys"),
            doc("Engine.create_multiparty_fixed_rotation_key"))
        .def(
            "create_multiparty_fixed_rotation_key",
            [](AbstractEngine& self, const ObjectList<FixedRotationKey>& keys, Level level) {
                return self.create_multiparty_fixed_rotation_key(keys.items, level.value);
            },
            py::arg("individual_fixed_rotation_keys"), py::arg("level"));

    bind_key_family<RotationKey>(
        engine, "rotation_key", "individual_rotation_keys", &AbstractEngine::create_rotation_key,
        &AbstractEngine::create_rotation_key, &AbstractEngine::create_individual_rotation_key,
        &AbstractEngine::create_individual_rotation_key, &AbstractEngine::create_multiparty_rotation_key,
        &AbstractEngine::create_multiparty_rotation_key,
        doc("Engine.create_rotation_key"),
        doc("Engine.create_individual_rotation_key"),
        doc("Engine.create_multiparty_rotation_key"));

    engine.def(
        "create_small_bootstrap_key",
        [](AbstractEngine& self, SecretKey& secret_key) { return self.create_small_bootstrap_key(secret_key); },
        py::arg("secret_key").none(false),
        doc("Engine.create_small_bootstrap_key"));
    engine
        .def(
            "create_bootstrap_key",
            [](AbstractEngine& self, SecretKey& secret_key, int stage_count, const std::string& size) {
                return self.create_bootstrap_key(secret_key, stage_count, size);
            },
            py::arg("secret_key").none(false), py::arg("stage_count") = 3, py::arg("size") = "medium",
            doc("Engine.create_bootstrap_key"))
        .def(
            "create_lossy_bootstrap_key",
            [](AbstractEngine& self, SecretKey& secret_key, int stage_count, const std::string& size) {
                return self.create_lossy_bootstrap_key(secret_key, stage_count, size);
            },
            py::arg("secret_key").none(false), py::arg("stage_count") = 3, py::arg("size") = "medium",
            doc("Engine.create_lossy_bootstrap_key"));
    // The matrix multiplication key comes here.
}

}  // namespace tamrel::fhe::python
