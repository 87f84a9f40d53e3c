// Traceback entries, over the state's table of code records.
#include "runtime/traceback_entry.h"

#include "runtime/compat.h"
#include "runtime/owned_ref.h"
#include "runtime/pending_exception.h"
#include "runtime/runtime_state.h"

namespace velmo {

namespace {

// The frame an entry links: over the table's record for the line, or one
// made now.  Empty with an error set when a step fails.  Inlined into both
// callers: out of line, the raising bench paths ("404 NotFound", "500
// server error") take more instructions per call (make bench-check).
[[gnu::always_inline]] inline OwnedRef
new_traceback_frame(const char *qualified_name, std::int32_t line, const char *source_path,
                    PyThreadState *known_thread_state = nullptr)
{
    const RuntimeState &state = runtime_state();
    OwnedRef code =
        OwnedRef::borrow(code_record_table_find(state.code_records, qualified_name, line));
    if (!code) {
        // A failure before the exec step has made the shared empties (a
        // version warning turned error, say) still gets its entry, over
        // empties of its own.
        const CodeRecordParts parts{source_path, state.empty_tuple, state.empty_bytes};
        code = OwnedRef::steal(new_traceback_code_record(qualified_name, line, parts));
        if (!code) {
            return OwnedRef();
        }
    }
    // Held: a finalizer run by making the frame could reload the module and
    // replace the namespace.
    OwnedRef globals = OwnedRef::borrow(state.namespace_dict);
    return OwnedRef::steal(
        compat::new_frame_at_line(code.get(), globals.get(), line, known_thread_state));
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

void raise_with_traceback_entry(PyObject *exception, const char *qualified_name, std::int32_t line,
                                const char *source_path, PyThreadState *known_thread_state)
{
    // Read as the raise reads it, before the frame is made.
    compat::RaisedException raised(exception);
    OwnedRef frame = new_traceback_frame(qualified_name, line, source_path, known_thread_state);
    if (!frame) {
        // The frame's own error goes out with the exception as its context,
        // as add_traceback_entry's does: the exception is raised under it.
        PendingException entry_error;
        raised.set();
        PendingException pending;
        entry_error.restore();
        return;  // pending's restore chains the exception under the entry's error
    }
    raised.set();
    (void)PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get()));
}

}  // namespace velmo
