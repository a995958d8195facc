/*
 * Hands traces to the host package and saves detached frame stores as a new trace.
 * save_v3_trace_from_parts assigns fresh tokens and prepares the metadata with the interpreter
 * lock held. It then releases the lock while write_parts copies the values and frames into a new
 * TraceCapture and finishes its file. With the lock held again, it registers the file through
 * save_trace_metadata and deletes the file if registration fails. The other two entry points build
 * a positional tuple and a keyword dict and call a vemo.db function, turning a failure at any step
 * into false with the exception set.
 */
#include "saving/trace_persistence.h"

#include <unistd.h>

#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/internal_error.h"
#include "storage/chunk_sums.h"
#include "storage/trace_capture.h"
#include "support/gil_lock.h"
#include "support/storage_error_py.h"

namespace vemo {
namespace {

PyRef host_function(const char* module_name, const char* name) {
    PyRef module = PyRef::steal(PyImport_ImportModule(module_name));
    if (!module) {
        return module;
    }
    return PyRef::steal(PyObject_GetAttrString(module.get(), name));
}

// Decoded with the filesystem encoding and error handler, so the path's bytes reach pathlib as the
// OS gave them.
PyRef path_object(std::string_view db_path) {
    PyRef path_type = host_function("pathlib", "Path");
    if (!path_type) {
        return path_type;
    }
    PyRef text = PyRef::steal(PyUnicode_DecodeFSDefaultAndSize(db_path.data(), static_cast<Py_ssize_t>(db_path.size())));
    if (!text) {
        return text;
    }
    return PyRef::steal(PyObject_CallOneArg(path_type.get(), text.get()));
}

PyRef str_object(std::string_view text) {
    return PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

bool set_item(PyObject* dict, const char* key, PyRef value) {
    // A null value means creating it failed and its exception is set. PyDict_SetItemString adds
    // its own reference, and the PyRef releases the one passed in.
    return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// Calls `function(*args, **kwargs)` and drops the result.
bool call_host(PyObject* function, PyObject* args, PyObject* kwargs) {
    // The host's return value is ignored; only whether the call raised matters.
    PyRef result = PyRef::steal(PyObject_Call(function, args, kwargs));
    return static_cast<bool>(result);
}

// Publishes the values, copies every frame of `stores` into new stores of a
// fresh capture, and finishes its file. Runs without the interpreter lock;
// the capture and the copies are dropped here too, so abandoning a writer
// never waits with the lock held.
std::optional<StorageError> write_parts(std::string_view db_path, std::string_view trace_id, double timestamp,
                                        const DetachedStores& stores, const ThreadTokens& tokens,
                                        std::span<const SharedValue> values, PreparedTrace prepared) {
    // Every early return below releases this shared_ptr.
    std::shared_ptr<TraceCapture> capture = TraceCapture::for_trace(db_path, trace_id, timestamp);
    for (const SharedValue& value : values) {
        if (StorageResult<void> published = capture->publish_value(value.id, value.bytes); !published) {
            return std::move(published).error();
        }
    }
    std::vector<ThreadLayout> layouts;
    layouts.reserve(stores.size());
    // One buffer is reused for every frame read from every store.
    ByteBuffer scratch;
    for (const auto& [key, source] : stores) {
        auto token = tokens.find(key);
        // The caller assigns a token to every store key before this runs, so a missing token is an
        // internal error, not a Python exception.
        ensure(token != tokens.end(), "every frame sequence was assigned a token");
        FrameStore copy(capture, token->second);
        StorageResult<std::uint64_t> count = source.readable_frame_count();
        if (!count) {
            return std::move(count).error();
        }
        for (std::uint64_t i = 0; i < *count; ++i) {
            auto frame = source.frame(i, scratch);
            if (!frame) {
                return std::move(frame).error();
            }
            if (auto appended = copy.append_serialized(*frame); !appended) {
                return std::move(appended).error();
            }
        }
        StorageResult<ThreadLayout> layout = copy.layout();
        if (!layout) {
            return std::move(layout).error();
        }
        // Layouts follow the stores' key order.
        layouts.push_back(std::move(layout.value()));
    }
    // prepared was taken by value, so its thread records and metadata are moved into the writer
    // here.
    StorageResult<void> finished =
        capture->finish(std::move(prepared.threads), std::move(prepared.metadata), std::move(layouts));
    if (!finished) {
        return std::move(finished).error();
    }
    return std::nullopt;
}

}  // namespace

bool save_v3_container_bytes(std::string_view db_path, std::string_view trace_id,
                             std::span<const std::uint8_t> container, std::size_t timeout) {
    PyRef save = host_function("vemo.db", "save_v3_trace_chunks");
    if (!save) {
        return false;
    }
    PyRef path = path_object(db_path);
    if (!path) {
        return false;
    }
    PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(container.data()),
                                                         static_cast<Py_ssize_t>(container.size())));
    if (!bytes) {
        return false;
    }
    PyRef id = str_object(trace_id);
    PyRef chunks = PyRef::steal(PyTuple_Pack(1, bytes.get()));
    if (!id || !chunks) {
        return false;
    }
    PyRef args = PyRef::steal(PyTuple_Pack(2, id.get(), chunks.get()));
    PyRef kwargs = PyRef::steal(PyDict_New());
    // The chain stops at the first failing step, and that step's exception is the one left set.
    if (!args || !kwargs || !set_item(kwargs.get(), "db_path", std::move(path)) ||
        !set_item(kwargs.get(), "ignore_errors", PyRef::borrow(Py_True)) ||
        !set_item(kwargs.get(), "timeout", PyRef::steal(PyLong_FromSize_t(timeout)))) {
        return false;
    }
    return call_host(save.get(), args.get(), kwargs.get());
}

bool save_trace_metadata(std::string_view db_path, std::string_view trace_id, std::size_t timeout,
                         bool ignore_errors) {
    PyRef save = host_function("vemo.db", "_save_trace_metadata");
    if (!save) {
        return false;
    }
    PyRef path = path_object(db_path);
    if (!path) {
        return false;
    }
    PyRef id = str_object(trace_id);
    if (!id) {
        return false;
    }
    PyRef args = PyRef::steal(PyTuple_Pack(1, id.get()));
    PyRef kwargs = PyRef::steal(PyDict_New());
    if (!args || !kwargs || !set_item(kwargs.get(), "db_path", std::move(path)) ||
        !set_item(kwargs.get(), "ignore_errors", PyRef::borrow(ignore_errors ? Py_True : Py_False)) ||
        !set_item(kwargs.get(), "created_at", PyRef::borrow(Py_None)) ||
        !set_item(kwargs.get(), "timeout", PyRef::steal(PyLong_FromSize_t(timeout)))) {
        return false;
    }
    return call_host(save.get(), args.get(), kwargs.get());
}

bool save_v3_trace_from_parts(std::string_view db_path, const DetachedStores& stores, const ThreadTable& threads,
                              std::span<const SharedValue> values, const TraceMetadataInputs& inputs,
                              std::size_t timeout) {
    // Tokens of the new trace, from 1, whatever the frames had in their
    // parent trace.
    ThreadTokens tokens;
    // Duplicate keys keep their first token. For example, stores {"A"} and threads {"A", "B"} give
    // A = 1 and B = 2.
    std::uint64_t next_token = 1;
    auto assign = [&](const std::string& key) {
        if (tokens.contains(key)) {
            return true;
        }
        // At most 2^32 − 1 distinct keys can be numbered, because a token must fit in 32 bits.
        if (next_token > std::numeric_limits<std::uint32_t>::max()) {
            PyErr_SetString(PyExc_RuntimeError, "Vemo exhausted its per-capture thread token space");
            return false;
        }
        tokens.emplace(key, static_cast<std::uint32_t>(next_token++));
        return true;
    };
    for (const auto& entry : stores) {
        if (!assign(entry.first)) {
            return false;
        }
    }
    for (const auto& entry : threads) {
        if (!assign(entry.first)) {
            return false;
        }
    }

    // Runs with the lock held because it reads Python objects.
    std::optional<PreparedTrace> prepared = prepare_v3_trace_from_parts(inputs, threads, tokens);
    if (!prepared) {
        return false;
    }
    std::optional<StorageError> failure;
    {
        // The lock is released only for this scope. The failure is raised after it ends, because
        // raise_storage_error sets a Python exception and needs the lock.
        GilReleased released;
        failure = write_parts(db_path, inputs.trace_id, inputs.timestamp, stores, tokens, values,
                              std::move(*prepared));
    }
    if (failure) {
        raise_storage_error(*failure);
        return false;
    }
    // Errors are not ignored here, so a refusal by the index reaches this check as false.
    if (!save_trace_metadata(db_path, inputs.trace_id, timeout, false)) {
        // A trace the index does not know must not turn up later beside
        // the frames it was cut from: its finished file goes too.
        const std::string final_path = trace_paths(db_path, inputs.trace_id, 0).final_path;
        ::unlink(final_path.c_str());
        ::unlink((final_path + std::string(CHUNK_SUMS_SUFFIX)).c_str());
        return false;
    }
    return true;
}

}  // namespace vemo
