// The host package, imported in this binary, must reach the extension module
// linked into it. A second copy (the installed extension, loaded as a shared
// object) would carry its own process-wide state, so what the host package
// set through it would not be what the code under test reads.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "embedded_python.h"
#include "runtime/thread_hooks.h"

namespace vemo::testing {
namespace {

// The mapped files of this process whose name starts with "_vemo" and that
// are shared objects.
std::string mapped_vemo_objects() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    std::string found;
    while (std::getline(maps, line)) {
        std::size_t slash = line.rfind('/');
        if (slash == std::string::npos) {
            continue;
        }
        std::string name = line.substr(slash + 1);
        if (name.rfind("_vemo", 0) == 0 && name.find(".so") != std::string::npos) {
            found += line + "\n";
        }
    }
    return found;
}

TEST(LinkedModule, HostPackageImportsTheLinkedModule) {
    // vemo.serialize imports from vemo._vemo at import time; vemo.monitoring
    // imports it when a recording starts.
    exec("import vemo.serialize, vemo.monitoring\nimport vemo._vemo as _linked_vemo");
    PyRef origin = eval("_linked_vemo.__spec__.origin");
    ASSERT_TRUE(origin);
    EXPECT_STREQ(PyUnicode_AsUTF8(origin.get()), "built-in");
    EXPECT_EQ(mapped_vemo_objects(), "");
}

TEST(LinkedModule, ModuleFunctionsChangeTheLinkedState) {
    exec("import vemo._vemo as _linked_vemo");
    std::uint8_t before = thread_hooks::STATE;
    PyRef was = eval("_linked_vemo.set_current_thread_vemo_worker(True)");
    ASSERT_TRUE(was);
    EXPECT_EQ(was.get(), Py_False);
    EXPECT_EQ(thread_hooks::STATE, before | thread_hooks::WORKER);
    eval("_linked_vemo.set_current_thread_vemo_worker(False)");
    EXPECT_EQ(thread_hooks::STATE, before);
}

}  // namespace
}  // namespace vemo::testing
