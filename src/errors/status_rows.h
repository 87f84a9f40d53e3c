// The status check's rows: the one table the module, its state and its
// traceback records are built from.
//
// Each row compares status_code (the left operand) with a member of
// HTTPStatus and raises a class of the exceptions module, with the
// extraction's text or the fixed server-error text.  The pure module states
// the same rows as statements, a test line and a raise line each, right
// after the def on line 16; the lines below are those statements' lines, and
// the tests read the rows from there.  Adding a status is a row here (before
// the last, whose lines move down by two), its two statements there and its
// class in the exceptions module: CONTRIBUTING lists the rest.
#ifndef VELMO_ERRORS_STATUS_ROWS_H
#define VELMO_ERRORS_STATUS_ROWS_H

#include <Python.h>

#include <cstdint>

namespace velmo::errors {

inline constexpr std::int32_t status_check_def_line = 16;

struct StatusRow {
    const char *member;  // of HTTPStatus
    int compare_op;      // Py_EQ or Py_NE
    std::int32_t test_line;
    const char *exception_class;  // of exceptions
    bool extracts_messages;       // else the class gets the fixed server-error text
    std::int32_t raise_line;
};

inline constexpr StatusRow status_rows[] = {
    // if status_code == HTTPStatus.BAD_REQUEST:
    //     raise exceptions.BadRequest(__get_error_messages(response_data))
    {"BAD_REQUEST", Py_EQ, 17, "BadRequest", true, 18},
    // if status_code == HTTPStatus.UNAUTHORIZED:
    //     raise exceptions.Unauthorized(__get_error_messages(response_data))
    {"UNAUTHORIZED", Py_EQ, 19, "Unauthorized", true, 20},
    // if status_code == HTTPStatus.FORBIDDEN:
    //     raise exceptions.Forbidden(__get_error_messages(response_data))
    {"FORBIDDEN", Py_EQ, 21, "Forbidden", true, 22},
    // if status_code == HTTPStatus.NOT_FOUND:
    //     raise exceptions.NotFound(__get_error_messages(response_data))
    {"NOT_FOUND", Py_EQ, 23, "NotFound", true, 24},
    // if status_code != HTTPStatus.OK:
    //     raise exceptions.UnkownServerError("an unkown error occured ...")
    {"OK", Py_NE, 25, "UnkownServerError", false, 26},
};

inline constexpr int status_row_count = sizeof(status_rows) / sizeof(status_rows[0]);

// The statements stand one after another, a test line and its raise line per
// row, and only the last row is true for every status but one (200), so the
// walk always ends in it.
constexpr bool rows_in_statement_order()
{
    for (int i = 0; i < status_row_count; ++i) {
        const StatusRow &row = status_rows[i];
        if (row.test_line != status_check_def_line + 1 + 2 * i ||
            row.raise_line != row.test_line + 1 ||
            (row.compare_op == Py_NE) != (i == status_row_count - 1) ||
            (row.compare_op != Py_EQ && row.compare_op != Py_NE)) {
            return false;
        }
    }
    return true;
}

static_assert(rows_in_statement_order(),
              "rows on consecutive statement pairs after the def, only the last one \"!=\"");

}  // namespace velmo::errors

#endif  // VELMO_ERRORS_STATUS_ROWS_H
