#pragma once
// Refusal of objects whose __init__ never ran. Python lets a caller make an instance with
// cls.__new__(cls) and skip __init__; pybind11 would then hand every method a block of
// unconstructed memory as `this`, and the interpreter crashes. The guard wraps the methods and
// properties of a module's classes so that such an instance raises RuntimeError instead.

#include <pybind11/pybind11.h>

#include <map>
#include <string>

namespace zv::py {

namespace pyb = pybind11;

// Guards every pybind11 class that module `m` exposes as an attribute and defines itself
// (its __module__ is the module's name). `messages` maps a class name to the RuntimeError text
// for it; a class not named takes the text of its nearest named base, else
// "<class name> not initialized". Call it last in the module initialiser, after every method
// and property is defined. The wrapper costs one extra native call per method call.
void refuse_uninitialized(pyb::module_& m, const std::map<std::string, std::string>& messages = {});

}  // namespace zv::py
