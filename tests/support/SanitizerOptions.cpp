// Defaults for the sanitizer build of the tests; the sanitizer runtimes look these up at start.
// In the plain build nothing calls them.

extern "C" {

const char* __asan_default_options()
{
    return "detect_leaks=1:abort_on_error=0:strict_string_checks=1";
}

const char* __ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}

// Leaks that belong to the platform's libraries, not to Kestrava, each with whose it is.
const char* __lsan_default_suppressions()
{
    return
        // fontconfig keeps its parsed configuration for the life of the process.
        "leak:libfontconfig.so\n"
        // Qt's platform plugins allocate once per process and are never unloaded.
        "leak:libqoffscreen.so\n"
        "leak:libqxcb.so\n";
}
}
