// Device functions and the locator of the wgpu-native library.
//
// The locator finds the pinned `wgpu` package through the import machinery
// without importing it (importing would run its Python code and load the
// library through its own path): find_spec gives the package's __init__.py,
// and the library sits next to it in resources/.
#include <string>

#include "ozmir-py/module.h"

namespace ozmir::py {

namespace {

constexpr const char* kLibraryName = "libwgpu_native-release.so";

// The package directory of `wgpu` as the import system locates it (without
// importing it), or "" when not installed.
std::string wgpu_package_dir() {
  Ref util(PyImport_ImportModule("importlib.util"));
  if (!util) return {};
  Ref found(PyObject_CallMethod(util.get(), "find_spec", "s", "wgpu"));
  if (!found || found.get() == Py_None) return {};
  Ref origin(PyObject_GetAttrString(found.get(), "origin"));
  if (!origin || !PyUnicode_Check(origin.get())) return {};
  const char* text = PyUnicode_AsUTF8(origin.get());
  if (!text) return {};
  std::string path(text);
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string locate_wgpu_library() {
  PyGILState_STATE gil = PyGILState_Ensure();
  // Whatever exception the caller has pending survives the lookup.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  std::string dir;
  try {
    dir = wgpu_package_dir();
  } catch (...) {
    dir.clear();
  }
  // A failed lookup only means "no GPU"; it must not leave an exception set.
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  PyGILState_Release(gil);
  if (dir.empty()) return {};
  return dir + "/resources/" + kLibraryName;
}

PyObject* is_available(PyObject*, PyObject*) {
  OZ_PY_GUARD_BEGIN
  return PyBool_FromLong(gpu_is_available() ? 1 : 0);
  OZ_PY_GUARD_END(nullptr)
}

PyObject* device_count(PyObject*, PyObject*) {
  OZ_PY_GUARD_BEGIN
  return PyLong_FromSize_t(gpu_device_count());
  OZ_PY_GUARD_END(nullptr)
}

PyObject* set_default_device_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  OZ_PY_GUARD_BEGIN
  PyObject* a[1] = {nullptr};
  if (!parse_args("set_default_device", {"device"}, 1, args, nargs, kwnames, a)) return nullptr;
  std::string text;
  if (!to_str(a[0], "device", text)) return nullptr;
  auto d = parse_device_setting(text);
  if (!d) {
    PyErr_SetString(PyExc_ValueError, d.error().c_str());
    return nullptr;
  }
  set_default_device(*d);
  Py_RETURN_NONE;
  OZ_PY_GUARD_END(nullptr)
}

PyObject* get_default_device_fn(PyObject*, PyObject*) {
  OZ_PY_GUARD_BEGIN
  std::string text = default_device().text();
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  OZ_PY_GUARD_END(nullptr)
}

}  // namespace

PyMethodDef kDeviceFunctions[] = {
    {"cuda_is_available", is_available, METH_NOARGS, "cuda_is_available()\n--\n\n"},
    {"is_available", is_available, METH_NOARGS, "is_available()\n--\n\n"},
    {"device_count", device_count, METH_NOARGS, "device_count()\n--\n\n"},
    {"set_default_device", as_cfunction(set_default_device_fn), kFastCall,
     "set_default_device(device)\n--\n\n"},
    {"get_default_device", get_default_device_fn, METH_NOARGS, "get_default_device()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

void install_gpu_library_locator() { set_gpu_library_locator(locate_wgpu_library); }

}  // namespace ozmir::py
