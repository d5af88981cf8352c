// Linked into the module only in the engine's coverage build. The module links
// no C runtime, so it has no __dso_handle of its own, which the profile
// runtime's exit hook (atexit) registers under; this gives it one. The
// module is opened once per process and never closed, so the hook runs at
// the process's exit and writes the counts to LLVM_PROFILE_FILE.
extern "C" {
[[gnu::visibility("hidden")]] void *__dso_handle = &__dso_handle;
}
