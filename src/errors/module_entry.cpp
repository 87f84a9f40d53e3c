// Loading: PyInit_errors, the module definition and its create and exec steps.
//
// Multi-phase initialisation.  The create step makes the module object from
// the import spec (or hands back the one already held); the exec step builds
// the module state (module_state.h) and runs the module body, whose
// statement lines are those of the bindings: 1 exceptions, 2 HTTPStatus, 4
// and 16 the two functions.  A load that succeeded is never undone; a failed
// one drops the held module so the next import starts afresh.
#include "errors/module_functions.h"
#include "errors/module_state.h"

#include "runtime/compat.h"
#include "runtime/function_object.h"
#include "runtime/member_descriptor.h"
#include "runtime/owned_ref.h"
#include "runtime/pending_exception.h"
#include "runtime/traceback_entry.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace velmo::errors {

namespace {

constexpr const char init_qualified_name[] = "init velmo.__internal.connectors.errors";

// The statement lines exec_body can report.
constexpr std::int32_t init_reported_lines[] = {1, 2, 4, 16};

// --- create step ---------------------------------------------------------------

struct SpecCopy {
    const char *attribute;
    const char *key;
    bool allow_none;
};

constexpr SpecCopy spec_copies[] = {
    {"loader", "__loader__", true},
    {"origin", "__file__", true},
    {"parent", "__package__", true},
    {"submodule_search_locations", "__path__", false},
};

// 0, or -1 with an error set.
int copy_spec_attribute(PyObject *spec, PyObject *moddict, const SpecCopy &copy)
{
    OwnedRef value = OwnedRef::steal(PyObject_GetAttrString(spec, copy.attribute));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return -1;
        }
        PyErr_Clear();
        return 0;
    }
    if (value.get() == Py_None && !copy.allow_none) {
        return 0;
    }
    return PyDict_SetItemString(moddict, copy.key, value.get());
}

PyObject *module_create(PyObject *spec, PyModuleDef * /*def*/)
{
    if (state_setup_create() < 0) {
        return nullptr;
    }
    ModuleState &state = module_state();
    if (state.module != nullptr) {
        Py_INCREF(state.module);
        return state.module;
    }
    // Held: its attribute reads run code, which could drop the caller's reference.
    OwnedRef held_spec = OwnedRef::borrow(spec);
    OwnedRef modname = OwnedRef::steal(PyObject_GetAttrString(spec, "name"));
    if (!modname) {
        return nullptr;
    }
    OwnedRef module = OwnedRef::steal(PyModule_NewObject(modname.get()));
    modname.reset();
    if (!module) {
        return nullptr;
    }
    // Borrowed from the module, which this step owns and which no code run
    // here can reach.
    PyObject *moddict = PyModule_GetDict(module.get());
    if (moddict == nullptr) {
        return nullptr;
    }
    for (const SpecCopy &copy : spec_copies) {
        if (copy_spec_attribute(spec, moddict, copy) < 0) {
            return nullptr;
        }
    }
    return module.release();
}

// --- exec step: the parts of its body --------------------------------------------

// Replaces a process-wide reference (the old one may belong to a failed load).
void hold(PyObject *&slot, PyObject *object)
{
    Py_INCREF(object);
    Py_XSETREF(slot, object);
}

// 0, or -1 with an error set when a warnings filter made the warning an error.
int check_runtime_version()
{
    char built_for[16];
    std::snprintf(built_for, sizeof built_for, "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    const char *version = Py_GetVersion();
    char *rest = nullptr;
    long major = std::strtol(version, &rest, 10);
    long minor = *rest == '.' ? std::strtol(rest + 1, nullptr, 10) : 0;
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) {
        return 0;
    }
    char running[32];
    std::snprintf(running, sizeof running, "%ld.%ld", major, minor);
    char message[200];
    std::snprintf(message, sizeof message,
                  "compiletime version %s of module '%.100s' does not match runtime version %s",
                  built_for, module_full_name, running);
    return PyErr_WarnEx(nullptr, message, 1);
}

// Enters the module under its full name when that is free; `added` tells
// whether it did, so that a failed load can take the entry back.
int register_module(PyObject *module, bool &added)
{
    OwnedRef modules = OwnedRef::borrow(PyImport_GetModuleDict());
    PyObject *key = text(Text::ModuleName);
    if (PyDict_GetItemWithError(modules.get(), key) != nullptr) {
        return 0;  // whatever it holds stays
    }
    if (PyErr_Occurred() || PyDict_SetItem(modules.get(), key, module) < 0) {
        return -1;
    }
    added = true;
    return 0;
}

// A failed load takes back the entry it added, if it still holds this
// module: else every later import of the full name would get the failed,
// empty module.  The pending failure is set aside meanwhile; an error of
// the lookup or the removal goes out over it.
void unregister_module(PyObject *module)
{
    PendingException pending;
    OwnedRef modules = OwnedRef::borrow(PyImport_GetModuleDict());
    PyObject *key = text(Text::ModuleName);  // made before the entry was added
    if (PyDict_GetItemWithError(modules.get(), key) == module) {
        (void)PyDict_DelItem(modules.get(), key);
    }
}

// Binds `value` (stolen) under `key`; 0, or -1 with an error set.
int bind(Text key, OwnedRef value)
{
    if (!value) {
        return -1;
    }
    return PyDict_SetItem(module_state().runtime.namespace_dict, text(key), value.get());
}

// `from <module> import <name>` and its binding.
int import_and_bind(Text module_name, Text name, int level)
{
    OwnedRef locals = OwnedRef::steal(PyDict_New());
    if (!locals) {
        return -1;
    }
    OwnedRef fromlist = OwnedRef::steal(PyList_New(1));
    if (!fromlist) {
        return -1;
    }
    Py_INCREF(text(name));
    PyList_SET_ITEM(fromlist.get(), 0, text(name));
    OwnedRef module = OwnedRef::steal(
        PyImport_ImportModuleLevelObject(text(module_name), module_state().runtime.namespace_dict,
                                         locals.get(), fromlist.get(), level));
    locals.reset();
    fromlist.reset();
    if (!module) {
        return -1;
    }
    OwnedRef value = OwnedRef::steal(PyObject_GetAttr(module.get(), text(name)));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name %S", text(name));
        }
        return -1;
    }
    module.reset();
    return bind(name, std::move(value));
}

OwnedRef new_function(PyMethodDef *method, Text name, PyObject *code)
{
    const ModuleState &state = module_state();
    return OwnedRef::steal(function_new(state.runtime.function_type, method, text(name), text(name),
                                        state.runtime.namespace_dict, code));
}

// The module body; on failure, `line` names the failing statement (0: none).
int exec_body(PyObject *module, StatementLine &line, bool &registered)
{
    ModuleState &state = module_state();
    PyObject *namespace_dict = PyModule_GetDict(module);
    if (namespace_dict == nullptr) {
        return -1;
    }
    hold(state.runtime.namespace_dict, namespace_dict);

    PyObject *builtins = PyImport_AddModule("builtins");
    if (builtins == nullptr) {
        return fail_status_at(line, 1);
    }
    hold(state.builtins, builtins);
    if (PyObject_SetAttrString(module, "__builtins__", state.builtins) < 0 ||
        check_runtime_version() < 0 || state_setup_exec() < 0 ||
        register_module(module, registered) < 0) {
        return fail_status_at(line, 1);
    }

    if (import_and_bind(Text::ImportRelativeName, Text::Exceptions, 1) < 0) {
        return fail_status_at(line, 1);
    }
    // What kept member reads trust is learnt here, with the enumeration
    // module just imported, so that no call runs its loader.
    if (import_and_bind(Text::Http, Text::HTTPStatus, 0) < 0 || member_descriptor_learn() < 0) {
        return fail_status_at(line, 2);
    }
    if (bind(Text::GetErrorMessages,
             new_function(&get_error_messages_method, Text::GetErrorMessages,
                          state.get_error_messages_code)) < 0) {
        return fail_status_at(line, 4);
    }
    if (bind(Text::RaiseRequestErrors,
             new_function(&raise_request_errors_method, Text::RaiseRequestErrors,
                          state.raise_request_errors_code)) < 0) {
        return fail_status_at(line, 16);
    }
    if (bind(Text::Test, OwnedRef::steal(PyDict_New())) < 0) {
        return fail_status_at(line, 1);
    }
    return 0;
}

int module_exec(PyObject *module)
{
    ModuleState &state = module_state();
    if (state.module != nullptr) {
        if (state.module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'errors' has already been imported. Re-initialisation is not "
                        "supported.");
        return -1;
    }
    Py_INCREF(module);
    state.module = module;
    StatementLine line;
    bool registered = false;
    if (exec_body(module, line, registered) == 0) {
        return 0;
    }
    if (line.value != 0) {
        add_traceback_entry(init_qualified_name, line.value, source_path);
    }
    if (registered) {
        unregister_module(module);
    }
    Py_CLEAR(state.module);
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(module_create)},
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    compat::interpreters_slot,  // where the version has it; else an end
    {0, nullptr},
};

PyMethodDef module_methods[] = {
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "errors",        // m_name
    nullptr,         // m_doc
    0,               // m_size
    module_methods,  // m_methods
    module_slots,    // m_slots
    nullptr,         // m_traverse
    nullptr,         // m_clear
    nullptr,         // m_free
};

}  // namespace

const ReportingFunction exec_step_reporting = {init_qualified_name, init_reported_lines,
                                               sizeof init_reported_lines /
                                                   sizeof init_reported_lines[0]};

}  // namespace velmo::errors

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_errors(void)
{
    return PyModuleDef_Init(&velmo::errors::module_definition);
}
