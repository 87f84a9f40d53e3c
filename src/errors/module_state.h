// Every value the module keeps between calls, in one state.
//
// One state per process, with one lifecycle: the create step enters the
// interpreter (state_setup_create), the exec step makes the values
// (state_setup_exec) and fills in the references its body takes; calls read
// them and fill the caches.  Once made, nothing in it is released: the
// module keeps it until the process ends, or until the interpreter ends and
// a new one loads the module again (a new interpreter life), when the create
// step drops the old life's state unreleased (state_teardown) and starts
// from nothing.  A load that fails keeps what it made, so that the next one
// makes only what is missing.
#ifndef VELMO_ERRORS_MODULE_STATE_H
#define VELMO_ERRORS_MODULE_STATE_H

#include <Python.h>

#include "errors/status_rows.h"

#include "runtime/attribute_read.h"
#include "runtime/class_state.h"
#include "runtime/global_lookup.h"
#include "runtime/runtime_state.h"
#include "runtime/strong_ref_array.h"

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
    ErrorMessages,
    ErrorKey,
    ErrorMessage,
    StatusCode,  // with ResponseData, the parameters of the status check in order
    ResponseData,
    Keys,
    ClassGetitem,
    Test,
    CodeRunRefusal,
    Count
};

inline constexpr int text_count = static_cast<int>(Text::Count);

static_assert(static_cast<int>(Text::ResponseData) == static_cast<int>(Text::StatusCode) + 1,
              "the status check's parameter names stand in order");

// The lookup sites of one row of the status check, each with its own cache.
struct StatusRowSites {
    GlobalSite http_status;
    AttributeSite member;
    GlobalSite exceptions;
    AttributeSite exception_class;
    GlobalSite get_error_messages;  // unused by rows that do not extract
};

// The members the rows compare with, as C values.  Kept for the first
// `row_count` rows while each one's sites hold over one HTTPStatus class
// and each member is of that class, so that the class's own slots (int's
// comparison, no __get__) are the members'; the members' classes and those
// slots are checked at each call.  While no lookup site has let go of what
// it held since the fill (RuntimeState::site_releases is unchanged), the
// sites hold every member and every object the copied states name.  The states are
// those the rows' sites took: while they match, a read of each member would
// give the same member without running code.
struct StatusTable {
    int row_count = 0;                // 0: empty
    PyObject *http_status = nullptr;  // strong
    DictState namespace_state;        // the namespace binding it
    ClassState class_state;
    ClassState metaclass_state;
    bool behind_descriptors = false;  // each row's member descriptor must hold too
    std::uint64_t site_releases = 0;  // the runtime's count when filled
    long long values[status_row_count] = {};
    PyObject *members[status_row_count] = {};  // held by the rows' sites
};

struct ModuleState {
    // The interpreter the module belongs to, and the references the exec
    // step's body takes (the module from exec step 2, dropped when the exec
    // step fails).
    std::int64_t main_interpreter_id = -1;
    PyObject *module = nullptr;
    PyObject *builtins = nullptr;
    // The runtime's part, with the namespace (the module's dict).
    RuntimeState runtime;

    // Made by state_setup_exec.
    StrongRefArray<text_count> texts;
    Py_hash_t hashes[text_count] = {};
    // Each status row's member and exception class names, interned.
    StrongRefArray<status_row_count> row_members;
    StrongRefArray<status_row_count> row_classes;
    PyObject *get_error_messages_varnames = nullptr;
    PyObject *raise_request_errors_varnames = nullptr;
    PyObject *get_error_messages_code = nullptr;
    PyObject *raise_request_errors_code = nullptr;
    // What both code records are made of besides their names.
    PyObject *code_record_instructions = nullptr;
    PyObject *code_record_constants = nullptr;
    PyObject *code_record_line_table = nullptr;

    // Caches the calls fill.
    StatusRowSites status_sites[status_row_count];
    StatusTable status_table;
};

namespace detail {
// The one instance: reached through module_state().
extern ModuleState the_state;
}  // namespace detail

inline ModuleState &module_state() { return detail::the_state; }

inline PyObject *text(Text which) { return module_state().texts.get(static_cast<int>(which)); }

inline GlobalName global_name(Text which)
{
    const ModuleState &state = module_state();
    return GlobalName{state.texts.get(static_cast<int>(which)),
                      state.hashes[static_cast<int>(which)]};
}

// The parameter names of a function: `count` fixed texts from `first` on,
// as they stand in the state (made at exec, before any call).
constexpr ParameterList parameter_texts(Text first, Py_ssize_t count)
{
    return ParameterList{detail::the_state.texts.data() + static_cast<int>(first), count};
}

// The create step's part: turns away another interpreter (ImportError) and,
// in a new interpreter life, drops the old life's state first.  0, or -1
// with an error set.
int state_setup_create();

// The exec step's part, once the namespace is held: makes every value not
// made yet (empties, the function type, names, fixed texts, code records,
// the traceback entries' record table, the dict watcher) and watches the
// namespace.  0, or -1 with an error set.
int state_setup_exec();

// Back to the state before the first load, the old values unreleased: they
// belong to an interpreter life that has ended.
void state_teardown();

}  // namespace velmo::errors

#endif  // VELMO_ERRORS_MODULE_STATE_H
