// The code records of traceback entries: how one is made, and the table of them.
#include "runtime/code_record_table.h"

#include "runtime/compat.h"
#include "runtime/owned_ref.h"

#include <utility>

namespace velmo {

PyObject *new_traceback_code_record(const char *qualified_name, std::int32_t line,
                                    const CodeRecordParts &parts)
{
    if (compat::traceback_record_needs_instructions) {
        return compat::new_traceback_code_record_with_instructions(parts.source_path,
                                                                   qualified_name, line);
    }
    OwnedRef filename = OwnedRef::steal(PyUnicode_FromString(parts.source_path));
    if (!filename) {
        return nullptr;
    }
    OwnedRef name = OwnedRef::steal(PyUnicode_FromString(qualified_name));
    if (!name) {
        return nullptr;
    }
    OwnedRef own_tuple;
    OwnedRef own_bytes;
    PyObject *empty_tuple = parts.empty_tuple;
    PyObject *empty_bytes = parts.empty_bytes;
    if (empty_tuple == nullptr) {
        own_tuple = OwnedRef::steal(PyTuple_New(0));
        empty_tuple = own_tuple.get();
    }
    if (empty_bytes == nullptr) {
        own_bytes = OwnedRef::steal(PyBytes_FromStringAndSize(nullptr, 0));
        empty_bytes = own_bytes.get();
    }
    if (empty_tuple == nullptr || empty_bytes == nullptr) {
        return nullptr;
    }
    compat::CodeRecordSpec spec{};
    spec.first_line = line;
    spec.varnames = empty_tuple;
    spec.filename = filename.get();
    spec.name = name.get();
    spec.empty_bytes = empty_bytes;
    spec.empty_tuple = empty_tuple;
    return compat::new_code_record(spec);
}

namespace {

VELMO_COLD int refuse_table_shape(const char *what)
{
    PyErr_Format(PyExc_SystemError, "traceback record table: %s", what);
    return -1;
}

// Lays out the rows and slots, making nothing; 0, or -1 with an error set.
int lay_out(CodeRecordTable &table, const ReportingFunction *functions, int function_count)
{
    if (function_count > CodeRecordTable::max_functions) {
        return refuse_table_shape("too many functions");
    }
    int records = 0;
    for (int function = 0; function < function_count; ++function) {
        const ReportingFunction &row = functions[function];
        table.functions[function] = row.qualified_name;
        for (int i = 0; i < row.line_count; ++i) {
            std::int32_t line = row.lines[i];
            if (line < 0 || line > CodeRecordTable::max_line) {
                return refuse_table_shape("a line past the table");
            }
            if (table.record_at[function][line] != 0) {
                continue;  // named twice: one record serves
            }
            if (records == CodeRecordTable::max_records) {
                return refuse_table_shape("too many lines");
            }
            table.record_at[function][line] = static_cast<std::uint8_t>(++records);
        }
    }
    table.function_count = function_count;
    return 0;
}

}  // namespace

int code_record_table_setup(CodeRecordTable &table, const ReportingFunction *functions,
                            int function_count, const CodeRecordParts &parts)
{
    if (table.function_count != 0) {
        return 0;
    }
    // Made aside and published whole: making a record can run code (a
    // collection's finalizers), which may fail here too and look for one.
    CodeRecordTable made;
    if (lay_out(made, functions, function_count) < 0) {
        return -1;
    }
    for (int function = 0; function < function_count; ++function) {
        const ReportingFunction &row = functions[function];
        for (int i = 0; i < row.line_count; ++i) {
            std::int32_t line = row.lines[i];
            int slot = made.record_at[function][line] - 1;
            if (made.records.get(slot) != nullptr) {
                continue;
            }
            OwnedRef record =
                OwnedRef::steal(new_traceback_code_record(row.qualified_name, line, parts));
            if (!record) {
                code_record_table_teardown(made);
                return -1;
            }
            made.records.replace(slot, std::move(record));
        }
    }
    if (table.function_count != 0) {
        code_record_table_teardown(made);  // set up meanwhile, by code a record's making ran
        return 0;
    }
    table = made;  // the references pass to the table
    return 0;
}

void code_record_table_teardown(CodeRecordTable &table)
{
    // Found no more from here on, then released.
    CodeRecordTable held = table;
    table = CodeRecordTable{};
    held.records.clear();
}

}  // namespace velmo
