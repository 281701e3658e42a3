// The frame-transform accessors of the manager: global topics merged over every glove that
// computes them, so they hold nothing and need no device.
#pragma once

#include <Python.h>

#include <vector>

#include "kit/kit.hpp"

namespace kova::pymod {

struct PyTfResource {};
struct PyTfStaticResource {};

// SdkManager.tf() and SdkManager.tf_static().
void add_tf_accessors(std::vector<PyMethodDef>& methods);

}  // namespace kova::pymod

namespace kova::pyk {
KOVA_PY_SESSION_CLASS(pymod::PyTfResource, "TfResource", "Dynamic coordinate transforms", nullptr)
KOVA_PY_SESSION_CLASS(pymod::PyTfStaticResource, "TfStaticResource", "Static coordinate transforms", nullptr)
template <>
void define<pymod::PyTfResource>(ClassDef<pymod::PyTfResource>& c);
template <>
void define<pymod::PyTfStaticResource>(ClassDef<pymod::PyTfStaticResource>& c);
}  // namespace kova::pyk
