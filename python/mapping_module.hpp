#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>

namespace quillmere {
namespace mapping {
struct MapperOutput;
}
}  // namespace quillmere

namespace bindings {

// The native mapper callback. As a parameter it converts from Python through pybind11's function
// caster: None (on the conversion pass only) gives an empty callback; any callable a callback
// that takes the interpreter lock for each call, copy and destruction, and passes the output as
// a `quillmere.mapping.MapperOutput` sharing it. Wrap it with reportingCallbackErrors before
// handing it to the engine.
using MapperCallback = std::function<void(std::shared_ptr<const quillmere::mapping::MapperOutput>)>;

// Registers the classes of the submodule `quillmere.mapping` in `mapping`: MapperOutput, Map,
// KeyFrame, Mesh, FrameSet, Frame and PointCloud, in this order, all before any member, so that
// every signature names them by their Python names. Needs Vector3f, CameraPose and Bitmap
// registered first.
void bindMapping(pybind11::module_& mapping);

}  // namespace bindings
