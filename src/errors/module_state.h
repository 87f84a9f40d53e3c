// The module's process-wide values.
//
// One set per process.  Only the load steps write them; the functions read
// them.  Once made, none of them is released: the module keeps them until
// the process ends, or until the interpreter ends and a new one loads the
// module again, which starts from nothing.
#ifndef VELMO_ERRORS_MODULE_STATE_H
#define VELMO_ERRORS_MODULE_STATE_H

#include <Python.h>

#include "runtime/global_lookup.h"

#include <cstdint>

namespace velmo::errors {

inline constexpr const char module_full_name[] = "velmo.__internal.connectors.errors";
inline constexpr const char source_path[] = "velmo/__internal/connectors/errors";
// The type of the two function objects, in this module.
inline constexpr const char function_type_name[] =
    "velmo.__internal.connectors.errors.compiled_function";

// Every name and literal the module uses; see fixed_texts in module_state.cpp.
enum class Text : int {
    ImportRelativeName,  // "" (interned)
    EmptyMessages,       // "" (the accumulator's start)
    Space,
    Error,
    ServerError,
    SourcePath,
    ModuleName,
    Exceptions,
    Http,
    HTTPStatus,
    GetErrorMessages,
    RaiseRequestErrors,
    ResponseData,
    StatusCode,
    ErrorMessages,
    ErrorKey,
    ErrorMessage,
    BadRequestMember,
    UnauthorizedMember,
    ForbiddenMember,
    NotFoundMember,
    OkMember,
    BadRequestClass,
    UnauthorizedClass,
    ForbiddenClass,
    NotFoundClass,
    UnknownServerErrorClass,
    Keys,
    ClassGetitem,
    Test,
    CodeRunRefusal,
    Count
};

inline constexpr int text_count = static_cast<int>(Text::Count);

struct ModuleState {
    std::int64_t main_interpreter_id = -1;
    PyObject *module = nullptr;  // held from exec step 2; dropped when the exec step fails
    PyObject *namespace_dict = nullptr;
    PyObject *builtins = nullptr;
    PyObject *empty_tuple = nullptr;
    PyObject *empty_bytes = nullptr;
    PyObject *texts[text_count] = {};
    Py_hash_t hashes[text_count] = {};
    PyObject *get_error_messages_varnames = nullptr;
    PyObject *raise_request_errors_varnames = nullptr;
    PyObject *get_error_messages_code = nullptr;
    PyObject *raise_request_errors_code = nullptr;
    // What both code records are made of besides their names (see
    // make_code_records).
    PyObject *code_record_instructions = nullptr;
    PyObject *code_record_constants = nullptr;
    PyObject *code_record_line_table = nullptr;
};

extern ModuleState state;

inline PyObject *text(Text which) { return state.texts[static_cast<int>(which)]; }

inline GlobalName global_name(Text which)
{
    return GlobalName{state.texts[static_cast<int>(which)], state.hashes[static_cast<int>(which)]};
}

// Makes every fixed text (once per interpreter life); 0, or -1 with an error set.
int make_fixed_texts();

// Back to the state before the first load, the old values unreleased: they
// belong to an interpreter life that has ended.
void forget_module_state();

}  // namespace velmo::errors

#endif  // VELMO_ERRORS_MODULE_STATE_H
