#pragma once

// The C++ front door: the CKKS engine, its configurations and factories, and the keys and texts it returns.
// Link the `velmora::velmora` target (find_package(velmora)) and include this header.

#include "ckks/engine/engine.hpp"
#include "core/data.hpp"
#include "core/keys.hpp"
#include "core/long_text.hpp"
#include "matrix/tarvo_engine.hpp"
#include "params/ckks_config.hpp"
#include "params/config_builders.hpp"
#include "params/engine_factory.hpp"
