// __raise_request_errors_if_present(status_code, response_data): the status check.
//
// Walks the status rows (status_rows.h) in order, comparing status_code
// (always the left operand) with a member of HTTPStatus read afresh for each
// row; the first true test raises the row's exception.  The last row tests
// "not equal to OK", so it is true for every status the others did not take
// but 200, which ends the walk with None.
//
// Statement lines: the def (binding), then a test line and a raise line per row.
#include "errors/module_functions.h"
#include "errors/module_state.h"
#include "errors/status_rows.h"

#include "runtime/attribute_read.h"
#include "runtime/compat.h"
#include "runtime/function_object.h"
#include "runtime/global_lookup.h"
#include "runtime/module_function.h"
#include "runtime/owned_ref.h"
#include "runtime/raise_with_entry.h"

namespace velmo::errors {

namespace {

// The def line, then each row's test and raise lines.
struct ReportedLines {
    std::int32_t lines[1 + 2 * status_row_count] = {};
};

constexpr ReportedLines make_reported_lines()
{
    ReportedLines reported;
    reported.lines[0] = status_check_def_line;
    for (int i = 0; i < status_row_count; ++i) {
        reported.lines[1 + 2 * i] = status_rows[i].test_line;
        reported.lines[2 + 2 * i] = status_rows[i].raise_line;
    }
    return reported;
}

constexpr ReportedLines reported_lines = make_reported_lines();

constexpr char qualified_name[] =
    "velmo.__internal.connectors.errors.__raise_request_errors_if_present";

// A global read through its own site (each read of a global has one).
PyObject *read_global(GlobalSite &site, Text name)
{
    const ModuleState &state = module_state();
    return lookup_global(site, state.runtime.namespace_dict, state.builtins, global_name(name),
                         state.runtime.change_watch);
}

// int's answer for two values.
bool values_compare(long long a, long long b, int op)
{
    switch (op) {
    case Py_LT:
        return a < b;
    case Py_LE:
        return a <= b;
    case Py_EQ:
        return a == b;
    case Py_NE:
        return a != b;
    case Py_GT:
        return a > b;
    case Py_GE:
        return a >= b;
    default:
        return false;
    }
}

// What a comparison becomes with its operands swapped, by operator code
// (Py_LT .. Py_GE): a < b is b > a.
constexpr int swapped_operator[] = {Py_GT, Py_GE, Py_EQ, Py_NE, Py_LT, Py_LE};

// Whether PyObject_RichCompare(status_code, member, op) comes down to int's
// own comparison: an exact int against an int (or an int enumeration
// member) that keeps it.  It then runs no code.
bool compares_as_ints(PyObject *status_code, PyObject *member)
{
    return PyLong_CheckExact(status_code) && PyLong_Check(member) &&
           Py_TYPE(member)->tp_richcompare == PyLong_Type.tp_richcompare;
}

// int's comparison called as the interpreter would: the member's first when
// its type derives from int.  1, 0, or -1 with an error set.
VELMO_COLD int int_compare_truth(PyObject *status_code, PyObject *member, int op)
{
    richcmpfunc int_compare = PyLong_Type.tp_richcompare;
    PyObject *result = PyLong_CheckExact(member)
                           ? int_compare(status_code, member, op)
                           : int_compare(member, status_code, swapped_operator[op]);
    int truth = result == nullptr ? -1 : result == Py_True ? 1 : 0;
    Py_XDECREF(result);  // a bool: never freed
    return truth;
}

// The truth of that comparison where compares_as_ints holds: 1, 0, or -1
// with an error set.  Comparing the values where both fit in a machine word
// gives int's answer; the recursion check is the interpreter's.
inline int int_comparison_truth(PyObject *status_code, PyObject *member, int op,
                                compat::CallDepth &depth)
{
    // int's comparison runs no code that could go deeper: the interpreter's
    // check at its entry is all that can fail.
    if (depth.check(" in comparison")) {
        return -1;
    }
    long long status_value = 0;
    long long member_value = 0;
    return compat::compact_int_value(status_code, status_value) &&
                   compat::compact_int_value(member, member_value)
               ? (values_compare(status_value, member_value, op) ? 1 : 0)
               : int_compare_truth(status_code, member, op);
}

// The truth of a comparison result: 1, 0, or -1 with an error set.
int comparison_truth(PyObject *result)
{
    if (result == Py_True) {
        return 1;
    }
    if (result == Py_False || result == Py_None) {
        return 0;
    }
    return PyObject_IsTrue(result);
}

// Sets the exception that `built` (the class call's result) stands for.
VELMO_COLD void raise_object(PyObject *built)
{
    if (PyExceptionInstance_Check(built)) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(built)), built);
        return;
    }
    if (PyExceptionClass_Check(built)) {
        OwnedRef instance =
            OwnedRef::steal(PyObject_Call(built, module_state().runtime.empty_tuple, nullptr));
        if (!instance) {
            return;
        }
        if (PyExceptionInstance_Check(instance.get())) {
            PyErr_SetObject(built, instance.get());
        }
        else {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %R",
                         built, reinterpret_cast<PyObject *>(Py_TYPE(instance.get())));
        }
        return;
    }
    PyErr_SetString(PyExc_TypeError, "raise: exception class must be a subclass of BaseException");
}

// --- the status table --------------------------------------------------------------
// Invariant: the table serves a call only while no lookup site has let go of
// what it held since the fill (the runtime counts each release before it
// happens), so its members and the objects its copied states name are still
// held by the rows' sites.  Checked first, before anything it borrowed is read.

// Releases what the table holds and leaves it empty; the table is empty
// before the release, which can run code that calls the module.
void status_table_empty(StatusTable &table)
{
    OwnedRef held = OwnedRef::steal(table.http_status);
    table = StatusTable{};
}

// Whether the table serves this call: while its states match, each kept
// member is still what a read would give, the reads run no code, and
// comparing with a member is int's comparison.  Reads only.
bool status_table_holds(const ModuleState &state, PyThreadState *thread_state)
{
    const StatusTable &table = state.status_table;
    if (table.row_count == 0 || table.site_releases != state.runtime.site_releases ||
        !dict_state_matches_known(state.runtime.namespace_dict, state.runtime.change_watch,
                                  table.namespace_state)) {
        return false;
    }
    auto *status_class = reinterpret_cast<PyTypeObject *>(table.http_status);
    // The slots come from the bases too, which the class's own state may not
    // cover: they are read as they are now.
    if (!class_state_matches(status_class, table.class_state) ||
        !class_state_matches(Py_TYPE(status_class), table.metaclass_state) ||
        status_class->tp_richcompare != PyLong_Type.tp_richcompare ||
        status_class->tp_descr_get != nullptr) {
        return false;
    }
    // A member's class can be assigned (where the layouts agree).
    for (int i = 0; i < table.row_count; ++i) {
        if (Py_TYPE(table.members[i]) != status_class) {
            return false;
        }
    }
    if (table.behind_descriptors) {
        if (thread_state == nullptr) {
            thread_state = compat::current_thread_state();
        }
        for (int i = 0; i < table.row_count; ++i) {
            if (!member_descriptor_holds(state.status_sites[i].member.member,
                                         state.runtime.change_watch, thread_state)) {
                return false;
            }
        }
    }
    return true;
}

// Whether row `index`'s sites hold now over `status_class` in the states the
// table copies (those of `first`, the first row's member site), with a
// member of that class whose value is compact; the value goes to `value`.
bool row_keepable(const ModuleState &state, int index, PyObject *status_class,
                  const AttributeSite &first, PyThreadState *thread_state, long long &value)
{
    const StatusRowSites &sites = state.status_sites[index];
    const AttributeSite &member_site = sites.member;
    if (peek_global(sites.http_status, state.runtime.namespace_dict, state.runtime.change_watch) !=
            status_class ||
        member_site.kind != first.kind ||
        !site_holds(member_site, status_class, state.runtime.change_watch, thread_state) ||
        !same_class_state(member_site.state.owner, first.state.owner) ||
        !same_class_state(member_site.state.type, first.state.type)) {
        return false;
    }
    PyObject *member = member_site.value;
    return Py_TYPE(member) == reinterpret_cast<PyTypeObject *>(status_class) &&
           PyLong_Check(member) && compat::compact_int_value(member, value);
}

// Keeps, from the first row on, every row whose sites hold now over one
// HTTPStatus class.  Reads only, but for the release of what the table held
// before, once the new table is in place.
void status_table_fill(ModuleState &state, PyThreadState *thread_state)
{
    const AttributeSite &first = state.status_sites[0].member;
    PyObject *status_class = peek_global(state.status_sites[0].http_status,
                                         state.runtime.namespace_dict, state.runtime.change_watch);
    StatusTable filled;
    if (status_class != nullptr && PyType_Check(status_class) &&
        (first.kind == AttributeSite::Kind::class_attribute ||
         first.kind == AttributeSite::Kind::member_descriptor)) {
        while (filled.row_count < status_row_count &&
               row_keepable(state, filled.row_count, status_class, first, thread_state,
                            filled.values[filled.row_count])) {
            filled.members[filled.row_count] = state.status_sites[filled.row_count].member.value;
            ++filled.row_count;
        }
    }
    if (filled.row_count == 0) {
        status_table_empty(state.status_table);
        return;
    }
    Py_INCREF(status_class);
    filled.http_status = status_class;
    filled.namespace_state = state.status_sites[0].http_status.namespace_state;
    filled.class_state = first.state.owner;
    filled.metaclass_state = first.state.type;
    filled.behind_descriptors = first.kind == AttributeSite::Kind::member_descriptor;
    filled.site_releases = state.runtime.site_releases;
    OwnedRef held = OwnedRef::steal(state.status_table.http_status);
    state.status_table = filled;
}

// --- the rows ---------------------------------------------------------------------

// What a row's test gave.
enum class RowTest {
    is_false,
    is_true,
    failed,           // an error is set
    needs_full_test,  // test_row_in_place only: nothing done
};

// A truth (1, 0, or -1 with an error set) as a row's test.
RowTest row_test_of(int truth)
{
    return truth < 0 ? RowTest::failed : truth != 0 ? RowTest::is_true : RowTest::is_false;
}

// The row's test when no step can run code or needs a reference of its own:
// the global and the member served by their sites, then int's own
// comparison (failed only with RecursionError at the limit).
RowTest test_row_in_place(const StatusRow &row, StatusRowSites &sites, PyObject *status_code,
                          compat::CallDepth &depth)
{
    const ModuleState &state = module_state();
    PyObject *http_status =
        peek_global(sites.http_status, state.runtime.namespace_dict, state.runtime.change_watch);
    if (http_status == nullptr || !site_holds(sites.member, http_status, state.runtime.change_watch,
                                              depth.known_thread_state())) {
        return RowTest::needs_full_test;
    }
    PyObject *member = sites.member.value;
    if (!compares_as_ints(status_code, member)) {
        return RowTest::needs_full_test;
    }
    return row_test_of(int_comparison_truth(status_code, member, row.compare_op, depth));
}

// Row `index`'s test: never needs_full_test.
RowTest test_row(int index, PyObject *status_code, compat::CallDepth &depth)
{
    const StatusRow &row = status_rows[index];
    StatusRowSites &sites = module_state().status_sites[index];
    RowTest in_place = test_row_in_place(row, sites, status_code, depth);
    if (in_place != RowTest::needs_full_test) {
        return in_place;
    }
    OwnedRef http_status = OwnedRef::steal(read_global(sites.http_status, Text::HTTPStatus));
    if (!http_status) {
        return RowTest::failed;
    }
    OwnedRef member =
        OwnedRef::steal(read_attribute(http_status.get(), module_state().row_members.get(index),
                                       sites.member, module_state().runtime.change_watch));
    http_status.reset();
    if (!member) {
        return RowTest::failed;
    }
    if (compares_as_ints(status_code, member.get())) {
        return row_test_of(int_comparison_truth(status_code, member.get(), row.compare_op, depth));
    }
    OwnedRef result =
        OwnedRef::steal(PyObject_RichCompare(status_code, member.get(), row.compare_op));
    member.reset();
    if (!result) {
        return RowTest::failed;
    }
    return row_test_of(comparison_truth(result.get()));
}

// Builds and raises row `index`'s exception; always leaves an error set.
// True when the raise left with its traceback entry already added.
VELMO_COLD bool raise_row(int index, PyObject *response_data, compat::CallDepth &depth)
{
    const StatusRow &row = status_rows[index];
    StatusRowSites &sites = module_state().status_sites[index];
    OwnedRef exceptions = OwnedRef::steal(read_global(sites.exceptions, Text::Exceptions));
    if (!exceptions) {
        return false;
    }
    OwnedRef exception_class =
        OwnedRef::steal(read_attribute(exceptions.get(), module_state().row_classes.get(index),
                                       sites.exception_class, module_state().runtime.change_watch));
    exceptions.reset();
    if (!exception_class) {
        return false;
    }
    OwnedRef error_value;
    if (row.extracts_messages) {
        OwnedRef extract =
            OwnedRef::steal(read_global(sites.get_error_messages, Text::GetErrorMessages));
        if (!extract) {
            return false;
        }
        // The module's own function, as the namespace usually holds it, is
        // entered directly; anything else bound there is called.
        error_value = OwnedRef::steal(vectorcall_method(module_state().runtime.function_type,
                                                        extract.get()) == &get_error_messages_method
                                          ? run_get_error_messages(response_data, depth)
                                          : compat::call_one_arg(extract.get(), response_data));
        extract.reset();
        if (!error_value) {
            return false;
        }
    }
    else {
        error_value = OwnedRef::borrow(text(Text::ServerError));
    }
    RaiseOutcome outcome =
        raise_new_with_entry(exception_class, error_value, depth,
                             RaiseSite{qualified_name, row.raise_line, source_path});
    if (outcome != RaiseOutcome::not_taken) {
        return outcome == RaiseOutcome::raised_with_entry;
    }
    OwnedRef built =
        OwnedRef::steal(compat::call_one_arg(exception_class.get(), error_value.get()));
    error_value.reset();
    exception_class.reset();
    if (!built) {
        return false;
    }
    raise_object(built.get());
    return false;
}

PyObject *raise_request_errors_body(PyObject *const *arguments, compat::CallDepth &depth,
                                    StatementLine &line)
{
    PyObject *status_code = arguments[0];
    PyObject *response_data = arguments[1];
    ModuleState &state = module_state();
    // An exact int of one machine word is compared with the table's values:
    // the first rows the table keeps are tested at once, the rest one by one.
    long long status_value = 0;
    bool exact_status =
        PyLong_CheckExact(status_code) && compat::compact_int_value(status_code, status_value);
    int first_untested = 0;
    if (exact_status && status_table_holds(state, depth.known_thread_state())) {
        // Every comparison the rows make passes the same recursion check.
        if (depth.check(" in comparison")) {
            return fail_at(line, status_rows[0].test_line);
        }
        const StatusTable &table = state.status_table;
        for (; first_untested < table.row_count; ++first_untested) {
            const StatusRow &row = status_rows[first_untested];
            if (values_compare(status_value, table.values[first_untested], row.compare_op)) {
                if (raise_row(first_untested, response_data, depth)) {
                    return fail_with_entry_added(line);
                }
                return fail_at(line, row.raise_line);
            }
        }
    }
    for (int i = first_untested; i < status_row_count; ++i) {
        const StatusRow &row = status_rows[i];
        RowTest truth = test_row(i, status_code, depth);
        if (truth == RowTest::failed) {
            return fail_at(line, row.test_line);
        }
        if (truth == RowTest::is_true) {
            if (exact_status) {
                status_table_fill(state, depth.known_thread_state());
            }
            if (raise_row(i, response_data, depth)) {
                return fail_with_entry_added(line);
            }
            return fail_at(line, row.raise_line);
        }
    }
    if (exact_status && first_untested < status_row_count) {
        status_table_fill(state, depth.known_thread_state());
    }
    Py_RETURN_NONE;
}

const ModuleFunction raise_request_errors_function = {
    "__raise_request_errors_if_present",
    qualified_name,
    source_path,
    status_check_def_line,
    parameter_texts(Text::StatusCode, 2),
    raise_request_errors_body,
};

PyObject *raise_request_errors_entry(PyObject * /*self*/, PyObject *const *args, Py_ssize_t nargs,
                                     PyObject *kwnames)
{
    return enter_module_function(raise_request_errors_function, args, nargs, kwnames);
}

}  // namespace

PyMethodDef raise_request_errors_method = {
    "__raise_request_errors_if_present",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(raise_request_errors_entry)),
    METH_FASTCALL | METH_KEYWORDS,
    nullptr,
};

const ReportingFunction raise_request_errors_reporting = {qualified_name, reported_lines.lines,
                                                          1 + 2 * status_row_count};

}  // namespace velmo::errors
