// Traceback entries and the cache of their code records.
#include "runtime/traceback_entry.h"

#include "errors/module_state.h"

#include "runtime/compat.h"
#include "runtime/owned_ref.h"
#include "runtime/pending_exception.h"

#include <cstring>

namespace velmo {

namespace {

// --- code-record cache (traceback_entry.h) -------------------------------------

constexpr std::int32_t cache_growth = 64;

CodeRecordCache &cache_of_records() { return errors::module_state().code_records; }

// The index of the entry for `line`, or where it would be inserted.
std::int32_t cache_position(std::int32_t line)
{
    std::int32_t low = 0;
    const CodeRecordCache &cache = cache_of_records();
    std::int32_t high = cache.count;
    while (low < high) {
        std::int32_t middle = low + (high - low) / 2;
        if (cache.entries[middle].code_line < line) {
            low = middle + 1;
        }
        else {
            high = middle;
        }
    }
    return low;
}

bool cache_holds(std::int32_t position, std::int32_t line)
{
    const CodeRecordCache &cache = cache_of_records();
    return position < cache.count && cache.entries[position].code_line == line;
}

// Takes a reference of its own to `code` when there is room; a failed
// allocation leaves the record uncached and raises nothing.
void cache_insert(std::int32_t position, std::int32_t line, PyObject *code, const char *made_for)
{
    CodeRecordCache &cache = cache_of_records();
    if (cache.entries == nullptr) {
        auto *entries =
            static_cast<CodeRecordEntry *>(PyMem_Malloc(sizeof(CodeRecordEntry) * cache_growth));
        if (entries == nullptr) {
            return;
        }
        cache.entries = entries;
        cache.max_count = cache_growth;
    }
    else if (cache.count == cache.max_count) {
        auto *entries = static_cast<CodeRecordEntry *>(PyMem_Realloc(
            cache.entries, sizeof(CodeRecordEntry) * (cache.max_count + cache_growth)));
        if (entries == nullptr) {
            return;
        }
        cache.entries = entries;
        cache.max_count += cache_growth;
    }
    std::memmove(&cache.entries[position + 1], &cache.entries[position],
                 sizeof(CodeRecordEntry) * (cache.count - position));
    Py_INCREF(code);
    cache.entries[position] = CodeRecordEntry{code, line, made_for};
    cache.count += 1;
}

OwnedRef new_traceback_code_record(const char *qualified_name, std::int32_t line,
                                   const char *source_path)
{
    if (compat::traceback_record_needs_instructions) {
        return OwnedRef::steal(
            compat::new_traceback_code_record_with_instructions(source_path, qualified_name, line));
    }
    OwnedRef filename = OwnedRef::steal(PyUnicode_FromString(source_path));
    if (!filename) {
        return OwnedRef();
    }
    OwnedRef name = OwnedRef::steal(PyUnicode_FromString(qualified_name));
    if (!name) {
        return OwnedRef();
    }
    // A failure before the exec step has made the shared empties (a version
    // warning turned error, say) still gets its entry, over empties of its own.
    OwnedRef own_tuple;
    OwnedRef own_bytes;
    PyObject *empty_tuple = errors::module_state().empty_tuple;
    PyObject *empty_bytes = errors::module_state().empty_bytes;
    if (empty_tuple == nullptr) {
        own_tuple = OwnedRef::steal(PyTuple_New(0));
        empty_tuple = own_tuple.get();
    }
    if (empty_bytes == nullptr) {
        own_bytes = OwnedRef::steal(PyBytes_FromStringAndSize(nullptr, 0));
        empty_bytes = own_bytes.get();
    }
    if (empty_tuple == nullptr || empty_bytes == nullptr) {
        return OwnedRef();
    }
    compat::CodeRecordSpec spec{};
    spec.first_line = line;
    spec.varnames = empty_tuple;
    spec.filename = filename.get();
    spec.name = name.get();
    spec.empty_bytes = empty_bytes;
    spec.empty_tuple = empty_tuple;
    return OwnedRef::steal(compat::new_code_record(spec));
}

// The frame an entry links: over the cached record for the line, or one
// made now.  Empty with an error set when a step fails.
OwnedRef new_traceback_frame(const char *qualified_name, std::int32_t line, const char *source_path)
{
    OwnedRef code;
    std::int32_t position = cache_position(line);
    if (cache_holds(position, line)) {
        const CodeRecordEntry &entry = cache_of_records().entries[position];
        if (entry.made_for == qualified_name ||
            PyUnicode_CompareWithASCIIString(compat::code_name(entry.code_object),
                                             qualified_name) == 0) {
            code = OwnedRef::borrow(entry.code_object);
        }
    }
    if (!code) {
        code = new_traceback_code_record(qualified_name, line, source_path);
        if (!code) {
            return OwnedRef();
        }
        // Making the record may have run a collection, and with it code that
        // failed here too and filled the cache: find the place afresh.  A line
        // cached for another function keeps its record; this one serves this
        // entry only.
        position = cache_position(line);
        if (!cache_holds(position, line)) {
            cache_insert(position, line, code.get(), qualified_name);
        }
    }
    // Held: a finalizer run by making the frame could reload the module and
    // replace the namespace.
    OwnedRef globals = OwnedRef::borrow(errors::module_state().namespace_dict);
    return OwnedRef::steal(compat::new_frame_at_line(code.get(), globals.get(), line));
}

}  // namespace

void add_traceback_entry(const char *qualified_name, std::int32_t line, const char *source_path)
{
    // An entry goes only in front of a pending exception.
    if (!PyErr_Occurred()) {
        return;
    }
    // Making the record and the frame can run code (a collection's
    // finalizers, a namespace key's __eq__ while the frame looks up
    // __builtins__), which must not run with the failure pending.  When the
    // entry cannot be made, its own error goes out over the failure.
    PendingException pending;
    OwnedRef frame = new_traceback_frame(qualified_name, line, source_path);
    pending.restore();
    if (frame) {
        (void)PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get()));
    }
}

}  // namespace velmo
