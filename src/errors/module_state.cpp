// The module state: its lifecycle and the table of fixed texts.
#include "errors/module_state.h"

#include "errors/module_functions.h"

#include "runtime/compat.h"
#include "runtime/function_object.h"
#include "runtime/owned_ref.h"

#include <utility>

namespace velmo::errors {

ModuleState detail::the_state;

namespace {

#ifndef VELMO_SUPPORT_EMAIL
#error "VELMO_SUPPORT_EMAIL must be set by the build"
#endif

struct FixedText {
    Text id;
    bool interned;
    const char *utf8;
};

// In Text order; the id column lets the load check that the two agree.
constexpr FixedText fixed_texts[] = {
    {Text::ImportRelativeName, true, ""},
    {Text::EmptyMessages, false, ""},
    {Text::Space, false, " "},
    {Text::Error, true, "error"},
    {Text::ServerError, false,
     "an unkown error occured in our servers. If this keeps happening, "
     "please contact us at " VELMO_SUPPORT_EMAIL},
    {Text::SourcePath, false, source_path},
    {Text::ModuleName, true, module_full_name},
    {Text::Exceptions, true, "exceptions"},
    {Text::Http, true, "http"},
    {Text::HTTPStatus, true, "HTTPStatus"},
    {Text::GetErrorMessages, true, "__get_error_messages"},
    {Text::RaiseRequestErrors, true, "__raise_request_errors_if_present"},
    {Text::ErrorMessages, true, "error_messages"},
    {Text::ErrorKey, true, "error_key"},
    {Text::ErrorMessage, true, "error_message"},
    {Text::StatusCode, true, "status_code"},
    {Text::ResponseData, true, "response_data"},
    {Text::Keys, true, "keys"},
    {Text::ClassGetitem, true, "__class_getitem__"},
    {Text::Test, true, "__test__"},
    {Text::CodeRunRefusal, false,
     "the code of a compiled function cannot be run on its own; call the function itself"},
};

static_assert(sizeof(fixed_texts) / sizeof(fixed_texts[0]) == text_count,
              "one fixed text per Text id");

constexpr bool texts_in_id_order()
{
    for (int i = 0; i < text_count; ++i) {
        if (static_cast<int>(fixed_texts[i].id) != i) {
            return false;
        }
    }
    return true;
}

static_assert(texts_in_id_order(), "fixed_texts must list the Text ids in order");

PyObject *make_text(const FixedText &fixed)
{
    if (fixed.interned) {
        return PyUnicode_InternFromString(fixed.utf8);
    }
    return PyUnicode_FromStringAndSize(fixed.utf8,
                                       static_cast<Py_ssize_t>(__builtin_strlen(fixed.utf8)));
}

ModuleState &state = detail::the_state;

// --- interpreter lives ----------------------------------------------------------
//
// A program that embeds the interpreter may end it (Py_FinalizeEx) and start
// it again in the same process.  The library stays loaded across that, with
// the state it made, but that state belongs to the old life: its namespace
// has been emptied by finalization, and its objects must not be used or
// released by the new one.  The create step leaves a marker in the main
// interpreter's own dictionary, which only C code reaches and which each
// life makes anew; a create step that finds the marker gone knows it runs in
// a new life.  Only interpreters that share the main interpreter's allocator
// come here (the others are turned away first), so what they make in that
// dictionary is the main interpreter's memory.

constexpr const char life_marker_key[] = "velmo.__internal.connectors.errors: loaded in this life";

// Borrowed; null with an error set when the interpreter has none to give
// (it makes the dictionary on first use and drops the reason it could not).
PyObject *main_interpreter_dict()
{
    PyObject *dict = PyInterpreterState_GetDict(PyInterpreterState_Main());
    if (dict == nullptr) {
        PyErr_NoMemory();
    }
    return dict;
}

// Marks the current life; 0, or -1 with an error set.
int mark_interpreter_life()
{
    PyObject *dict = main_interpreter_dict();
    if (dict == nullptr) {
        return -1;
    }
    return PyDict_SetItemString(dict, life_marker_key, Py_True);
}

// Whether the life that was marked has ended: 1 or 0, or -1 with an error
// set when that cannot be told; then neither life's values may be used, and
// the caller fails.  Runs no Python code.
int interpreter_life_ended()
{
    PyObject *dict = main_interpreter_dict();
    if (dict == nullptr) {
        return -1;
    }
    // The dict holds text keys only (C code's own), so the search runs no code.
    OwnedRef key = OwnedRef::steal(PyUnicode_FromString(life_marker_key));
    if (!key) {
        return -1;
    }
    if (PyDict_GetItemWithError(dict, key.get()) != nullptr) {
        return 0;
    }
    return PyErr_Occurred() ? -1 : 1;
}

VELMO_COLD int refuse_interpreter_change()
{
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return -1;
}

// --- the values the exec step makes ----------------------------------------------
//
// Each is kept once made, so a load that fails later on and is retried
// makes only what is missing.

int make_fixed_texts()
{
    for (int i = 0; i < text_count; ++i) {
        if (state.texts.get(i) != nullptr) {
            continue;
        }
        OwnedRef made = OwnedRef::steal(make_text(fixed_texts[i]));
        if (!made) {
            return -1;
        }
        Py_hash_t hash = PyObject_Hash(made.get());
        if (hash == -1) {
            return -1;
        }
        state.hashes[i] = hash;
        state.texts.replace(i, std::move(made));
    }
    return 0;
}

// The names each status row reads, interned as attribute names are.
int make_row_texts()
{
    for (int i = 0; i < status_row_count; ++i) {
        const StatusRow &row = status_rows[i];
        const std::pair<StrongRefArray<status_row_count> *, const char *> names[] = {
            {&state.row_members, row.member},
            {&state.row_classes, row.exception_class},
        };
        for (const auto &[texts, utf8] : names) {
            if (texts->get(i) != nullptr) {
                continue;
            }
            OwnedRef made = OwnedRef::steal(PyUnicode_InternFromString(utf8));
            if (!made) {
                return -1;
            }
            texts->replace(i, std::move(made));
        }
    }
    return 0;
}

// One new object for an empty slot: 0, or -1 with an error set.
int fill(PyObject *&slot, PyObject *made)
{
    if (made == nullptr) {
        return -1;
    }
    slot = made;
    return 0;
}

int make_shared_empties()
{
    if (state.runtime.empty_tuple == nullptr &&
        fill(state.runtime.empty_tuple, PyTuple_New(0)) < 0) {
        return -1;
    }
    if (state.runtime.empty_bytes == nullptr &&
        fill(state.runtime.empty_bytes, PyBytes_FromStringAndSize(nullptr, 0)) < 0) {
        return -1;
    }
    return 0;
}

int make_function_type()
{
    if (state.runtime.function_type == nullptr) {
        state.runtime.function_type = function_type_new(function_type_name);
    }
    return state.runtime.function_type != nullptr ? 0 : -1;
}

// What both records run if a caller runs them: instructions that raise
// TypeError with a fixed text (see compat.h).
int make_code_record_parts()
{
    if (state.code_record_instructions == nullptr &&
        fill(state.code_record_instructions, compat::new_refusal_instructions()) < 0) {
        return -1;
    }
    if (state.code_record_line_table == nullptr &&
        fill(state.code_record_line_table, compat::new_refusal_line_table()) < 0) {
        return -1;
    }
    static_assert(compat::refusal_class == 0 && compat::refusal_text == 1,
                  "the constants in the order the instructions load them");
    if (state.code_record_constants == nullptr &&
        fill(state.code_record_constants,
             PyTuple_Pack(2, PyExc_TypeError, text(Text::CodeRunRefusal))) < 0) {
        return -1;
    }
    return 0;
}

// One row per function: what its code record says of it.
struct CodeRecordRow {
    PyObject *ModuleState::*varnames;
    PyObject *ModuleState::*code;
    Text name;
    int argcount;
    int first_line;
};

constexpr CodeRecordRow code_record_rows[] = {
    {&ModuleState::get_error_messages_varnames, &ModuleState::get_error_messages_code,
     Text::GetErrorMessages, 1, 4},
    {&ModuleState::raise_request_errors_varnames, &ModuleState::raise_request_errors_code,
     Text::RaiseRequestErrors, 2, status_check_def_line},
};

// The local-name tuples first, then the records over them.
int make_code_records()
{
    if (state.get_error_messages_varnames == nullptr &&
        fill(state.get_error_messages_varnames,
             PyTuple_Pack(4, text(Text::ResponseData), text(Text::ErrorMessages),
                          text(Text::ErrorKey), text(Text::ErrorMessage))) < 0) {
        return -1;
    }
    if (state.raise_request_errors_varnames == nullptr &&
        fill(state.raise_request_errors_varnames,
             PyTuple_Pack(2, text(Text::StatusCode), text(Text::ResponseData))) < 0) {
        return -1;
    }
    if (make_code_record_parts() < 0) {
        return -1;
    }
    for (const CodeRecordRow &row : code_record_rows) {
        PyObject *&code = state.*(row.code);
        if (code != nullptr) {
            continue;
        }
        PyObject *varnames = state.*(row.varnames);
        compat::CodeRecordSpec spec{};
        spec.argcount = row.argcount;
        spec.nlocals = static_cast<int>(PyTuple_GET_SIZE(varnames));
        spec.flags = CO_OPTIMIZED | CO_NEWLOCALS;
        spec.first_line = row.first_line;
        spec.varnames = varnames;
        spec.filename = text(Text::SourcePath);
        spec.name = text(row.name);
        spec.empty_bytes = state.runtime.empty_bytes;
        spec.empty_tuple = state.runtime.empty_tuple;
        spec.instructions = state.code_record_instructions;
        spec.constants = state.code_record_constants;
        spec.line_table = state.code_record_line_table;
        spec.stack_size = compat::refusal_stack_size;
        if (fill(code, compat::new_code_record(spec)) < 0) {
            return -1;
        }
    }
    return 0;
}

// One record per line each function's traceback entries can name, and the
// exec step's.
int make_traceback_records()
{
    const ReportingFunction functions[] = {
        exec_step_reporting,
        get_error_messages_reporting,
        raise_request_errors_reporting,
    };
    const CodeRecordParts parts{source_path, state.runtime.empty_tuple, state.runtime.empty_bytes};
    return code_record_table_setup(state.runtime.code_records, functions,
                                   sizeof functions / sizeof functions[0], parts);
}

// --- the dict watcher ----------------------------------------------------------
//
// Where kept reads of dictionaries are proved by a watcher (class_state.h),
// the module has a dict watcher of the interpreter, made at exec.  The
// interpreter has few (8, some its own): when none is free the load fails
// with the interpreter's error, and the next load asks again.  Its callback
// only counts a change, making every kept dictionary state stale: it runs
// no code and raises nothing.  The interpreter clears its watchers as it
// ends; until then (its finalization frees watched dicts, which tells the
// callback) it touches only the state, which is never freed.  Watched dicts
// stay watched: the state holds each, so they live as long as it does, and
// a change to one the state no longer names only costs a kept read.

#if VELMO_DICTS_WATCHED

int count_dict_change(compat::DictWatchEvent /*event*/, PyObject * /*dict*/, PyObject * /*key*/,
                      PyObject * /*new_value*/)
{
    ++state.runtime.change_watch.changes;
    return 0;
}

int make_dict_watcher()
{
    ChangeWatch &watch = state.runtime.change_watch;
    if (watch.dict_watcher < 0) {
        int made = compat::add_dict_watcher(count_dict_change);
        if (made < 0) {
            return -1;
        }
        watch.dict_watcher = made;
    }
    // This load's namespace may be another than a failed load's: what was
    // kept of that one is stale.
    ++watch.changes;
    return compat::watch_dict(watch.dict_watcher, state.runtime.namespace_dict);
}

#else

int make_dict_watcher() { return 0; }

#endif

}  // namespace

int state_setup_create()
{
    // What a load makes is kept for the rest of the process, past the end of
    // any subinterpreter, and the function type is the process's own; made
    // in a subinterpreter with an allocator of its own, it would be that
    // allocator's memory, gone with it or released by another.  Such an
    // interpreter is turned away before anything is read, made or recorded,
    // so that the main one can still load the module.
    int own_allocator = compat::uses_own_allocator();
    if (own_allocator != 0) {
        return own_allocator > 0 ? refuse_interpreter_change() : -1;
    }
    if (state.main_interpreter_id != -1) {
        int ended = interpreter_life_ended();
        if (ended < 0) {
            return -1;  // neither life's values can be trusted: nothing is used
        }
        if (ended > 0) {
            state_teardown();
        }
    }
    std::int64_t current_id = compat::current_interpreter_id();
    if (state.main_interpreter_id == -1) {
        if (current_id == -1) {
            return -1;
        }
        if (mark_interpreter_life() < 0) {
            return -1;  // nothing recorded: the next create step tries again
        }
        state.main_interpreter_id = current_id;
        return 0;
    }
    return current_id == state.main_interpreter_id ? 0 : refuse_interpreter_change();
}

int state_setup_exec()
{
    if (make_shared_empties() < 0 || make_function_type() < 0 ||
        attribute_read_ready(state.runtime.attribute_names) < 0 ||
        member_descriptor_ready(state.runtime.member_descriptors.names) < 0 ||
        make_fixed_texts() < 0 || make_row_texts() < 0 || make_code_records() < 0 ||
        make_traceback_records() < 0) {
        return -1;
    }
    return make_dict_watcher();
}

void state_teardown() { state = ModuleState{}; }

}  // namespace velmo::errors

// The runtime's part of the one state, for its accessor.
velmo::RuntimeState *const velmo::detail::the_runtime_state =
    &velmo::errors::detail::the_state.runtime;
