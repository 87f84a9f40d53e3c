// The code records of traceback entries, made once per interpreter life.
//
// Every (function, statement line) the module can name in an entry is known
// when it loads: the exec step makes one record for each, and an entry finds
// its record by the function's row and the line, with no search and no
// growth.  An entry the table has no record for (one made before the table
// exists, while the exec step fails early) makes a record of its own.
//
// A plain struct with no storage of its own, a part of the module state:
// made by the state's exec setup, dropped unreleased with the state when
// the interpreter life ends.
#ifndef VELMO_RUNTIME_CODE_RECORD_TABLE_H
#define VELMO_RUNTIME_CODE_RECORD_TABLE_H

#include <Python.h>

#include "runtime/strong_ref_array.h"

#include <cstdint>

namespace velmo {

// A function whose failures leave traceback entries: its qualified name, the
// very pointer its entries are made with, and every line they can name.
struct ReportingFunction {
    const char *qualified_name;
    const std::int32_t *lines;
    int line_count;
};

// What every record is made of besides its name and line.  Null empties are
// made for the record (a failure before the exec step has made them).
struct CodeRecordParts {
    const char *source_path;
    PyObject *empty_tuple;  // borrowed
    PyObject *empty_bytes;  // borrowed
};

// A new record for an entry of `qualified_name` at `line`, or null with an
// error set.
PyObject *new_traceback_code_record(const char *qualified_name, std::int32_t line,
                                    const CodeRecordParts &parts);

struct CodeRecordTable {
    static constexpr int max_functions = 4;
    static constexpr int max_line = 63;
    static constexpr int max_records = 32;

    int function_count = 0;  // 0 until set up
    const char *functions[max_functions] = {};
    // 1 + the slot in `records` of a function's line, 0 where it has none.
    std::uint8_t record_at[max_functions][max_line + 1] = {};
    StrongRefArray<max_records> records;
};

// Makes a record for each line of each function; 0, or -1 with an error set
// (nothing kept).  Done once: a table already set up is left as it is.
int code_record_table_setup(CodeRecordTable &table, const ReportingFunction *functions,
                            int function_count, const CodeRecordParts &parts);

// Releases every record; the table is as before its setup.  What a setup
// that fails made goes through here.
void code_record_table_teardown(CodeRecordTable &table);

// The record of an entry, borrowed, or null when the table has none for it.
inline PyObject *code_record_table_find(const CodeRecordTable &table, const char *qualified_name,
                                        std::int32_t line)
{
    if (line < 0 || line > CodeRecordTable::max_line) {
        return nullptr;
    }
    for (int function = 0; function < table.function_count; ++function) {
        if (table.functions[function] == qualified_name) {
            int at = table.record_at[function][line];
            return at == 0 ? nullptr : table.records.get(at - 1);
        }
    }
    return nullptr;
}

}  // namespace velmo

#endif  // VELMO_RUNTIME_CODE_RECORD_TABLE_H
