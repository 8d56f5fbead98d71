// Known leak outside the device core, kept out of the device tests' leak reports: a read that the
// link layer answers in the same moment the link closes loses its moved packet.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:dispatcherLocalEventGetResponse\n";
}
