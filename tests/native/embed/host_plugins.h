// Replaces vemo.plugins.load_plugin_data for the life of one object with a
// function returning the value of a Python expression (evaluated with
// `config` bound), for tests of the plugin loader and processors.
#pragma once

#include <string>

#include "embedded_python.h"

namespace vemo::testing {

class HostPlugins {
public:
    explicit HostPlugins(const std::string& expression) {
        exec("import vemo.plugins as _plugins\n"
             "_original_load_plugin_data = _plugins.load_plugin_data\n"
             "_plugins.load_plugin_data = lambda config: " +
             expression + "\n");
    }
    ~HostPlugins() { exec("_plugins.load_plugin_data = _original_load_plugin_data\n"); }
    HostPlugins(const HostPlugins&) = delete;
    HostPlugins& operator=(const HostPlugins&) = delete;
};

}  // namespace vemo::testing
