/*
 * Walks the exact lists and dicts under a value with an explicit stack instead of recursion,
 * counting each arrival and stopping at the limit.
 */
#include "values/plain_containers.h"

#include "base/inline_stack.h"

namespace vemo::values {

namespace {

inline bool plain_container(PyObject* obj) noexcept { return PyList_CheckExact(obj) || PyDict_CheckExact(obj); }

}  // namespace

std::size_t count_plain_containers(PyObject* value, std::size_t limit) {
    if (limit == 0) {
        limit = 1;
    }
    if (!plain_container(value)) {
        return 0;
    }
    // Borrowed pointers: nothing here runs Python code, so nothing reached
    // can be freed or changed during the walk.
    InlineStack<PyObject*, 32> stack;
    stack.push(value);
    std::size_t count = 0;
    while (!stack.empty()) {
        PyObject* container = stack.pop();
        // Counting before expanding ends the walk at the limit even for a list that holds itself.
        // [[], {}] with limit 2 returns 2 after the second pop; with limit 10 it returns 3.
        if (++count >= limit) {
            return limit;
        }
        if (PyList_CheckExact(container)) {
            Py_ssize_t n = PyList_GET_SIZE(container);
            // Pushed in reverse so the first item is popped first.
            for (Py_ssize_t i = n; i > 0; --i) {
                PyObject* item = PyList_GET_ITEM(container, i - 1);
                if (plain_container(item)) {
                    stack.push(item);
                }
            }
        } else {
            Py_ssize_t pos = 0;
            PyObject* key = nullptr;
            PyObject* item = nullptr;
            while (PyDict_Next(container, &pos, &key, &item)) {
                if (plain_container(item)) {
                    stack.push(item);
                }
            }
        }
    }
    return count;
}

}  // namespace vemo::values
