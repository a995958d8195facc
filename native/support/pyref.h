// The owning reference handle. Every strong reference held by C++ code sits
// in a PyRef; plain PyObject* means a borrowed reference whose owner is
// obvious from the surrounding code.
#pragma once

#include <utility>

#include "support/python.h"

namespace vemo {

class PyRef {
public:
    PyRef() noexcept = default;
    PyRef(std::nullptr_t) noexcept {}

    // Takes over a new reference (the result of most C API calls); null is
    // allowed and means "no object" (usually: an exception is set).
    static PyRef steal(PyObject* obj) noexcept { return PyRef(obj); }
    // Takes a new strong reference to a borrowed object.
    static PyRef borrow(PyObject* obj) noexcept {
        Py_XINCREF(obj);
        return PyRef(obj);
    }

    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : obj_(other.obj_) { other.obj_ = nullptr; }
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            PyObject* old = obj_;
            obj_ = other.obj_;
            other.obj_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~PyRef() { Py_XDECREF(obj_); }

    // A second strong reference to the same object.
    PyRef clone() const noexcept { return borrow(obj_); }

    PyObject* get() const noexcept { return obj_; }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

    // Hands the reference over to the caller (for returning to CPython).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }

    // Drops the current reference and takes over `stolen`.
    void reset(PyObject* stolen = nullptr) noexcept {
        PyObject* old = obj_;
        obj_ = stolen;
        Py_XDECREF(old);
    }

private:
    explicit PyRef(PyObject* obj) noexcept : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

}  // namespace vemo
