// Thread-locals that the per-event path reads are declared with the
// initial-exec TLS model: the extension is a shared object, so by default
// each access to one of its thread-locals goes through a __tls_get_addr
// call; initial-exec reaches it with one thread-pointer-relative load.
// With one such variable the module's whole TLS block goes into the static
// TLS area, of which the loader keeps only a small surplus (512 bytes by
// default in glibc) for modules opened with dlopen; so the module's
// thread-locals stay small (under 300 bytes in all): larger per-thread state
// is allocated on first use and reached through an initial-exec pointer.
#pragma once

#define VEMO_INITIAL_EXEC __attribute__((tls_model("initial-exec")))
