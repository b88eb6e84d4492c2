#pragma once

#include "replay/replay.hpp"

#include <pybind11/pybind11.h>

#include <memory>

namespace bindings {

using ReplayClass = pybind11::class_<quillmere::Replay, std::shared_ptr<quillmere::Replay>>;

// Registers the class Replay, whose docstring lists the configuration keys, without members: the
// signatures of its members name the mapping records, which are registered in between.
ReplayClass declareReplay(pybind11::module_& module);

// Adds Replay's members. Needs VioOutput, Frame and quillmere.mapping.MapperOutput registered.
void bindReplay(ReplayClass& replayClass);

}  // namespace bindings
