// Loading: PyInit_errors, the module definition and its create and exec steps.
//
// Multi-phase initialisation.  The create step makes the module object from
// the import spec (or hands back the one already held); the exec step builds
// the process-wide values and runs the module body, whose statement lines
// are those of the bindings: 1 exceptions, 2 HTTPStatus, 4 and 16 the two
// functions.  A load that succeeded is never undone; a failed one drops the
// held module so the next import starts afresh.
#include "errors/module_functions.h"
#include "errors/module_state.h"

#include "runtime/argument_binding.h"
#include "runtime/attribute_read.h"
#include "runtime/compat.h"
#include "runtime/function_object.h"
#include "runtime/interpreter_life.h"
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

// What an ended interpreter life left: forgotten, never released.
void forget_previous_life()
{
    forget_module_state();
    forget_traceback_records();
    forget_attribute_read_names();
    forget_binding_texts();
    forget_function_type();
    forget_status_sites();
}

VELMO_COLD PyObject *refuse_interpreter_change()
{
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
}

PyObject *module_create(PyObject *spec, PyModuleDef * /*def*/)
{
    // What a load makes is kept for the rest of the process, past the end of
    // any subinterpreter, and the function type is the process's own; made
    // in a subinterpreter with an allocator of its own, it would be that
    // allocator's memory, gone with it or released by another.  Such an
    // interpreter is turned away before anything is read, made or recorded,
    // so that the main one can still load the module.
    int own_allocator = compat::uses_own_allocator();
    if (own_allocator != 0) {
        return own_allocator > 0 ? refuse_interpreter_change() : nullptr;
    }
    if (state.main_interpreter_id != -1) {
        int ended = interpreter_life_ended();
        if (ended < 0) {
            return nullptr;  // neither life's values can be trusted: nothing is used
        }
        if (ended > 0) {
            forget_previous_life();
        }
    }
    std::int64_t current_id = compat::current_interpreter_id();
    if (state.main_interpreter_id == -1) {
        if (current_id == -1) {
            return nullptr;
        }
        if (mark_interpreter_life() < 0) {
            return nullptr;  // nothing recorded: the next create step tries again
        }
        state.main_interpreter_id = current_id;
    }
    else if (current_id != state.main_interpreter_id) {
        return refuse_interpreter_change();
    }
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

int make_shared_empties()
{
    if (state.empty_tuple == nullptr) {
        state.empty_tuple = PyTuple_New(0);
        if (state.empty_tuple == nullptr) {
            return -1;
        }
    }
    if (state.empty_bytes == nullptr) {
        state.empty_bytes = PyBytes_FromStringAndSize(nullptr, 0);
        if (state.empty_bytes == nullptr) {
            return -1;
        }
    }
    traceback_setting.empty_tuple = state.empty_tuple;
    traceback_setting.empty_bytes = state.empty_bytes;
    return 0;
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
// empty module.  The pending failure is set aside meanwhile and stands.
void unregister_module(PyObject *module)
{
    PendingException pending;
    OwnedRef modules = OwnedRef::borrow(PyImport_GetModuleDict());
    PyObject *key = text(Text::ModuleName);  // made before the entry was added
    if (PyDict_GetItemWithError(modules.get(), key) == module) {
        (void)PyDict_DelItem(modules.get(), key);
    }
}

// One row per function: what its code record says of it.
struct CodeRecordRow {
    PyObject **varnames;
    PyObject **code;
    Text name;
    int argcount;
    int first_line;
};

// What both records run if a caller runs them: instructions that raise
// TypeError with a fixed text (see compat.h).  Each is kept once made, so a
// load that fails later on and is retried makes only what is missing.
int make_code_record_parts()
{
    if (state.code_record_instructions == nullptr) {
        state.code_record_instructions = compat::new_refusal_instructions();
        if (state.code_record_instructions == nullptr) {
            return -1;
        }
    }
    if (state.code_record_line_table == nullptr) {
        state.code_record_line_table = compat::new_refusal_line_table();
        if (state.code_record_line_table == nullptr) {
            return -1;
        }
    }
    if (state.code_record_constants == nullptr) {
        static_assert(compat::refusal_class == 0 && compat::refusal_text == 1,
                      "the constants in the order the instructions load them");
        state.code_record_constants = PyTuple_Pack(2, PyExc_TypeError, text(Text::CodeRunRefusal));
        if (state.code_record_constants == nullptr) {
            return -1;
        }
    }
    return 0;
}

// The local-name tuples first, then the records over them.
int make_code_records()
{
    if (state.get_error_messages_varnames == nullptr) {
        state.get_error_messages_varnames =
            PyTuple_Pack(4, text(Text::ResponseData), text(Text::ErrorMessages),
                         text(Text::ErrorKey), text(Text::ErrorMessage));
        if (state.get_error_messages_varnames == nullptr) {
            return -1;
        }
    }
    if (state.raise_request_errors_varnames == nullptr) {
        state.raise_request_errors_varnames =
            PyTuple_Pack(2, text(Text::StatusCode), text(Text::ResponseData));
        if (state.raise_request_errors_varnames == nullptr) {
            return -1;
        }
    }
    if (make_code_record_parts() < 0) {
        return -1;
    }
    const CodeRecordRow rows[] = {
        {&state.get_error_messages_varnames, &state.get_error_messages_code, Text::GetErrorMessages,
         1, 4},
        {&state.raise_request_errors_varnames, &state.raise_request_errors_code,
         Text::RaiseRequestErrors, 2, 16},
    };
    for (const CodeRecordRow &row : rows) {
        if (*row.code != nullptr) {
            continue;
        }
        compat::CodeRecordSpec spec{};
        spec.argcount = row.argcount;
        spec.nlocals = static_cast<int>(PyTuple_GET_SIZE(*row.varnames));
        spec.flags = CO_OPTIMIZED | CO_NEWLOCALS;
        spec.first_line = row.first_line;
        spec.varnames = *row.varnames;
        spec.filename = text(Text::SourcePath);
        spec.name = text(row.name);
        spec.empty_bytes = state.empty_bytes;
        spec.empty_tuple = state.empty_tuple;
        spec.instructions = state.code_record_instructions;
        spec.constants = state.code_record_constants;
        spec.line_table = state.code_record_line_table;
        spec.stack_size = compat::refusal_stack_size;
        *row.code = compat::new_code_record(spec);
        if (*row.code == nullptr) {
            return -1;
        }
    }
    return 0;
}

// Binds `value` (stolen) under `key`; 0, or -1 with an error set.
int bind(Text key, OwnedRef value)
{
    if (!value) {
        return -1;
    }
    return PyDict_SetItem(state.namespace_dict, text(key), value.get());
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
    OwnedRef module = OwnedRef::steal(PyImport_ImportModuleLevelObject(
        text(module_name), state.namespace_dict, locals.get(), fromlist.get(), level));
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
    return OwnedRef::steal(
        function_new(method, text(name), text(name), state.namespace_dict, code));
}

// The module body; on failure, `line` names the failing statement (0: none).
int exec_body(PyObject *module, StatementLine &line, bool &registered)
{
    PyObject *namespace_dict = PyModule_GetDict(module);
    if (namespace_dict == nullptr) {
        return -1;
    }
    hold(state.namespace_dict, namespace_dict);
    traceback_setting.globals = state.namespace_dict;

    PyObject *builtins = PyImport_AddModule("builtins");
    if (builtins == nullptr) {
        return fail_status_at(line, 1);
    }
    hold(state.builtins, builtins);
    if (PyObject_SetAttrString(module, "__builtins__", state.builtins) < 0 ||
        check_runtime_version() < 0 || make_shared_empties() < 0 ||
        function_type_ready(function_type_name) < 0 || attribute_read_ready() < 0 ||
        make_fixed_texts() < 0 || register_module(module, registered) < 0 ||
        make_code_records() < 0) {
        return fail_status_at(line, 1);
    }
    set_get_error_messages_parameters();
    set_raise_request_errors_parameters();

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

}  // namespace velmo::errors

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_errors(void)
{
    return PyModuleDef_Init(&velmo::errors::module_definition);
}
