// The module's two functions, as the exec step binds them.
#ifndef VELMO_ERRORS_MODULE_FUNCTIONS_H
#define VELMO_ERRORS_MODULE_FUNCTIONS_H

#include <Python.h>

#include "runtime/code_record_table.h"
#include "runtime/compat.h"

namespace velmo::errors {

// Method records: plain name, entry, METH_FASTCALL | METH_KEYWORDS.
extern PyMethodDef get_error_messages_method;
extern PyMethodDef raise_request_errors_method;

// __get_error_messages(response_data) called by the other function, which
// holds response_data: as through its function object, without binding.
PyObject *run_get_error_messages(PyObject *response_data, compat::CallDepth &depth);

// The qualified name and the lines the traceback entries can name, of each
// function and of the exec step (module_entry.cpp): the state's code-record
// table has one record for each.
extern const ReportingFunction get_error_messages_reporting;
extern const ReportingFunction raise_request_errors_reporting;
extern const ReportingFunction exec_step_reporting;

}  // namespace velmo::errors

#endif  // VELMO_ERRORS_MODULE_FUNCTIONS_H
